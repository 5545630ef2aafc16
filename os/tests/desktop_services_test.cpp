#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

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

TEST(Opener, PassesTheAddressAsOneArgumentNeverThroughAShell) {
  auto dir = private_dir("opener");
  auto log = dir / "args.txt";
  {
    std::ofstream s(dir / "xdg-open");
    s << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" << log.string() << "'; done\n";
  }
  ::chmod((dir / "xdg-open").c_str(), 0755);
  std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (dir.string() + ":" + old_path).c_str(), 1);
  const std::string url = "https://example.com/a b?x=$(touch " + (dir / "pwned").string() + ");`id`";
  ASSERT_TRUE(open_url(url));
  EXPECT_FALSE(open_url("--help").ok());
  EXPECT_FALSE(open_url("").ok());
  for (int i = 0; i < 100 && !fs::exists(log); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ::setenv("PATH", old_path.c_str(), 1);
  auto text = read_file(log);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, url + "\n");
  EXPECT_FALSE(fs::exists(dir / "pwned"));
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
