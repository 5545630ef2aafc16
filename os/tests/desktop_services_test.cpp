#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <thread>
#include <vector>

#include "os/files.h"
#include "os/notifications.h"
#include "os/opener.h"
#include "os/single_instance.h"
#include "os/system_events.h"

using namespace vt::os;
namespace fs = std::filesystem;

namespace {

fs::path private_dir(const std::string& name, mode_t mode = 0700) {
  auto d = fs::temp_directory_path() / ("vt-desk-" + name + "-" + std::to_string(::getpid()));
  fs::remove_all(d);
  fs::create_directories(d);
  ::chmod(d.c_str(), mode);
  return d;
}

}  // namespace

TEST(SingleInstance, SecondLaunchHandsOverItsArgumentsAndEnds) {
  auto dir = private_dir("single");
  std::promise<SecondLaunch> seen;
  auto first = SingleInstance::acquire("com.vantztolve.dj", {}, [&](const SecondLaunch& l) { seen.set_value(l); }, dir);
  ASSERT_TRUE(first.ok()) << first.error_text();
  EXPECT_EQ(*first, SingleInstance::Role::primary);
  EXPECT_TRUE(fs::exists(dir / "com.vantztolve.dj.sock"));

  // The lock is per open file, so a second acquire in this process stands in
  // for a second launch.
  auto second = SingleInstance::acquire("com.vantztolve.dj", {{"--flag", "a b"}, "/elsewhere"}, nullptr, dir);
  ASSERT_TRUE(second.ok()) << second.error_text();
  EXPECT_EQ(*second, SingleInstance::Role::handed_over);
  auto f = seen.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  auto launch = f.get();
  EXPECT_EQ(launch.args, (std::vector<std::string>{"--flag", "a b"}));
  EXPECT_EQ(launch.cwd, "/elsewhere");
  SingleInstance::release();

  // Released: the next launch is the first again, even with the old socket file left.
  std::ofstream(dir / "com.vantztolve.dj.sock") << "stale";
  auto again = SingleInstance::acquire("com.vantztolve.dj", {}, nullptr, dir);
  ASSERT_TRUE(again.ok()) << again.error_text();
  EXPECT_EQ(*again, SingleInstance::Role::primary);
  SingleInstance::release();
}

TEST(SingleInstance, RefusesAFolderOthersCanWrite) {
  auto dir = private_dir("open", 0777);
  auto r = SingleInstance::acquire("com.vantztolve.dj", {}, nullptr, dir);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error_text().find("not private"), std::string::npos);
}

namespace {

// Runs this test binary again with `filter` in a clean environment of `env`
// alone; its exit status. GIO reads its handler folders and the session bus
// once per process, so each case gets a process of its own.
int run_self(const std::string& filter, const std::vector<std::string>& env) {
  char exe[4096] = {};
  if (::readlink("/proc/self/exe", exe, sizeof exe - 1) <= 0) return -1;
  std::string filter_arg = "--gtest_filter=" + filter;
  std::vector<char*> argv = {exe, filter_arg.data(), nullptr};
  std::vector<std::string> copy = env;
  std::vector<char*> envp;
  for (auto& e : copy) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::execve(exe, argv.data(), envp.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 400; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return done();
}

void write_script(const fs::path& file, const std::string& body) {
  std::ofstream(file) << "#!/bin/sh\n" << body;
  ::chmod(file.c_str(), 0755);
}

}  // namespace

// What the opener says on machines with and without a browser. A case runs
// in a process of its own with only its PATH and XDG folders: xdg-open is a
// script of the case or missing, and GIO knows one browser (a script
// registered for https) or none, so the machine's own programs never run.
TEST(Opener, SaysWhetherAProgramTookTheAddress) {
  if (const char* url = std::getenv("VT_OPENER_URL")) {
    vt::Status st = open_url(url);
    std::ofstream(std::getenv("VT_OPENER_RESULT")) << (st ? "opened" : "failed: " + st.error_text());
    return;
  }
  struct Case {
    const char* name;
    const char* xdg_open;  // its script, or null: none on PATH
    bool gio_browser;
    const char* result;    // what the call answers (its beginning)
    const char* log;       // who was handed the address
  };
  const Case cases[] = {
      {"xdg-open opens it", "printf 'xdg %s\\n' \"$@\" >> \"$HOME/log\"\n", false, "opened", "xdg "},
      {"no browser anywhere", "echo \"xdg-open: no method available for opening '$1'\" >&2\nexit 3\n", false,
       "failed: xdg-open could not open it (exit status 3); ", ""},
      {"xdg-open fails, GIO's browser opens it", "exit 3\n", true, "opened", "gio "},
      {"no xdg-open, GIO's browser opens it", nullptr, true, "opened", "gio "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto home = private_dir("opener");
    for (const char* d : {"bin", "data/applications", "config", "none", "run"}) fs::create_directories(home / d);
    const std::string url = "https://example.com/a b?x=$(touch " + (home / "pwned").string() + ");`id`";
    if (c.xdg_open) write_script(home / "bin" / "xdg-open", c.xdg_open);
    if (c.gio_browser) {
      write_script(home / "browser", "printf 'gio %s\\n' \"$@\" >> \"$HOME/log\"\n");
      std::ofstream(home / "data/applications/test-browser.desktop")
          << "[Desktop Entry]\nType=Application\nName=Test Browser\nExec=" << (home / "browser").string()
          << " %u\nMimeType=x-scheme-handler/https;\n";
      std::ofstream(home / "config/mimeapps.list")
          << "[Default Applications]\nx-scheme-handler/https=test-browser.desktop\n";
    }
    const fs::path result = home / "result";
    int rc = run_self("Opener.SaysWhetherAProgramTookTheAddress",
                      {"HOME=" + home.string(), "PATH=" + (home / "bin").string(),
                       "XDG_DATA_HOME=" + (home / "data").string(), "XDG_DATA_DIRS=" + (home / "none").string(),
                       "XDG_CONFIG_HOME=" + (home / "config").string(), "XDG_CONFIG_DIRS=" + (home / "none").string(),
                       "XDG_RUNTIME_DIR=" + (home / "run").string(), "VT_OPENER_URL=" + url,
                       "VT_OPENER_RESULT=" + result.string()});
    ASSERT_EQ(rc, 0);
    EXPECT_TRUE(read_file(result).value_or("").starts_with(c.result)) << read_file(result).value_or("<none>");
    if (*c.log) {
      // GIO's browser is started, not waited for.
      ASSERT_TRUE(eventually([&] { return read_file(home / "log").has_value(); }));
      EXPECT_EQ(*read_file(home / "log"), c.log + url + "\n");
    } else {
      EXPECT_FALSE(fs::exists(home / "log"));
    }
    EXPECT_FALSE(fs::exists(home / "pwned"));
    fs::remove_all(home);
  }
  // Nothing that xdg-open would read as its own option.
  EXPECT_FALSE(open_url("--help").ok());
  EXPECT_FALSE(open_url("").ok());
}

TEST(Notifier, WithoutADaemonNotificationsAreRecordedNotShown) {
  // The test machine has no session bus; libnotify then finds no daemon.
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  Notifier n("Vantz Tolve DJ");
  if (n.daemon_available()) GTEST_SKIP() << "a notification daemon answers here";
  EXPECT_FALSE(n.show({"Recording stopped", "The disk is full."}));
  auto rec = n.recorded();
  ASSERT_FALSE(rec.empty());
  EXPECT_EQ(rec.back().title, "Recording stopped");
  EXPECT_EQ(rec.back().body, "The disk is full.");
}

TEST(SystemEvents, RegistrationReportsTheLevelAndRaisesReachTheCallbacks) {
  std::vector<int> levels;
  std::vector<PowerEvent> power;
  raise_connectivity_hint(3);
  register_connectivity_hint([&](int level) { levels.push_back(level); });
  register_power_events([&](PowerEvent e) { power.push_back(e); });
  raise_connectivity_hint(1);
  raise_power_event(PowerEvent::suspend);
  raise_power_event(PowerEvent::resume_automatic);
  EXPECT_EQ(levels, (std::vector<int>{3, 1}));
  EXPECT_EQ(power, (std::vector<PowerEvent>{PowerEvent::suspend, PowerEvent::resume_automatic}));
  register_connectivity_hint(nullptr);
  register_power_events(nullptr);
}
