/*
 * Tests the program from the outside and the hooks that join it to the system. The first tests
 * call window options, network and power hooks in this process. The Program tests fork and start
 * the real executable in a home folder of its own, wait for its session marker, signal it, and
 * then read its exit code, output and saved files. Those that need a window use a private X server
 * and are skipped without one. The last test runs a headless shell to follow a second launch
 * through the event queue.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/app_run.h"
#include "app/account/auth.h"
#include "app/desktop/main_window.h"
#include "app/store/session.h"
#include "app/desktop/system_hooks.h"
#include "os/tests/xvfb.h"
#include "program_home.h"
#include "test_folder.h"

using namespace vt::app;
using vt::test::TestFolder;
namespace fs = std::filesystem;

TEST(MainWindow, SettingsAndPermissionAnswers) {
  EXPECT_EQ(start_address(false), "vantztolve://localhost/");
  EXPECT_EQ(start_address(true), "vantztolve://localhost/online/");
  // An empty handle is enough: the options are built, and permission questions answered, without
  // any app state.
  auto o = main_window_options(start_address(false), AppHandle{});
  EXPECT_EQ(o.label, "main");
  EXPECT_EQ(o.title, "Vantz Tolve DJ");
  EXPECT_EQ(o.url, "vantztolve://localhost/");
  EXPECT_EQ(std::make_pair(o.width, o.height), std::make_pair(1440.0, 900.0));
  EXPECT_EQ(std::make_pair(o.min_width, o.min_height), std::make_pair(1024, 640));
  // Pins the length of the argument string, so adding or dropping a character there means updating
  // this number.
  EXPECT_EQ(o.browser_args.size(), 217u);
  EXPECT_FALSE(o.webview_drop_handling);

  using K = vt::os::PermissionKind;
  using A = vt::os::PermissionAnswer;
  // One permission kind and its expected answer. Autoplay is allowed and MIDI with
  // system-exclusive messages denied; the other kinds listed get no decision.
  struct Case {
    K kind;
    A answer;
  } cases[] = {
      {K::autoplay, A::allow},         {K::midi_sysex, A::deny},      {K::midi, A::no_decision},
      {K::microphone, A::no_decision}, {K::camera, A::no_decision},   {K::camera_and_microphone, A::no_decision},
      {K::geolocation, A::no_decision},
      {K::notifications, A::no_decision}, {K::clipboard_read, A::no_decision}, {K::other, A::no_decision},
  };
  for (const auto& c : cases) EXPECT_EQ(o.on_permission(c.kind), c.answer) << int(c.kind);
  vt::os::MemoryCredentialStore nothing_stored;
  EXPECT_FALSE(has_stored_refresh_token(nothing_stored));
}

TEST(SystemHooks, ConnectivityChangesWakeTheProbeOnce) {
  auto& probe = net_check_now();
  // Steps build on each other: a level wakes the probe only if it differs from the one before. So
  // 3, 3, 1 gives wake, nothing, wake, and a drop to 0 wakes it too.
  struct Step {
    int level;
    bool wakes;
  } steps[] = {{3, true}, {3, false}, {1, true}, {1, false}, {3, true}, {0, true}};
  for (const auto& s : steps) {
    uint64_t before = probe.notifications();
    on_network_hint_change(s.level);
    EXPECT_EQ(probe.notifications() - before, s.wakes ? 1u : 0u) << s.level;
    EXPECT_EQ(connectivity_level(), uint32_t(s.level));
  }
  // A wake-up given while nobody waits is kept for the next wait.
  probe.notify();
  // Wake-ups do not add up: four came from the steps and one from the line above, yet the first
  // wait takes them all and the second runs into its timeout.
  EXPECT_TRUE(probe.wait_for(std::chrono::milliseconds(1)));
  EXPECT_FALSE(probe.wait_for(std::chrono::milliseconds(1)));
}

TEST(SystemHooks, SuspendBeforeReturnResumeOnAThreadOfItsOwn) {
  std::mutex mu;
  std::vector<std::pair<bool, std::thread::id>> seen;
  set_power_event_handler([&](bool suspend) {
    // The sleep makes a suspend that returned too early visible, as the list would still be empty.
    // It also keeps the first resume thread alive while the second starts; a thread id may be
    // reused once its thread has ended.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::lock_guard lock(mu);
    seen.emplace_back(suspend, std::this_thread::get_id());
  });
  using E = vt::os::PowerEvent;
  on_power_notification(E::suspend);
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(seen.size(), 1u);  // done before the call returned
    EXPECT_TRUE(seen[0].first);
    EXPECT_EQ(seen[0].second, std::this_thread::get_id());
  }
  // A user's resume brings both kinds; only the automatic one is handled.
  on_power_notification(E::resume_user);
  on_power_notification(E::power_status_change);
  on_power_notification(E::resume_automatic);
  on_power_notification(E::resume_automatic);
  // Resumes finish on other threads, so poll for up to 200 times 10 ms, taking the lock only for
  // each look to let the handlers add their entries.
  for (int i = 0; i < 200; ++i) {
    {
      std::lock_guard lock(mu);
      if (seen.size() >= 3) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Leaves time for a wrongly handled event to show up as a fourth entry before the exact count is
  // checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::lock_guard lock(mu);
  ASSERT_EQ(seen.size(), 3u);
  std::set<std::thread::id> threads;
  for (size_t i = 1; i < 3; ++i) {
    EXPECT_FALSE(seen[i].first);
    EXPECT_NE(seen[i].second, std::this_thread::get_id());
    threads.insert(seen[i].second);
  }
  EXPECT_EQ(threads.size(), 2u);
}

namespace {

// Starts the program in a child process and returns its pid, which the caller must wait for. An
// empty display removes DISPLAY, so the child cannot pick up the one of the machine running the
// tests. Standard output and error both go to the file named by out inside the home folder.
pid_t launch(const TestFolder& home, std::vector<std::string> args, const std::string& display,
             const std::string& out) {
  // Without this, text still buffered in the parent would be copied into the child and could be
  // written twice.
  std::fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    vt::test::point_program_home_at(home);
    if (display.empty()) unsetenv("DISPLAY");
    else setenv("DISPLAY", display.c_str(), 1);
    FILE* f = freopen((home / out).c_str(), "w", stdout);
    if (f) dup2(fileno(stdout), 2);
    // execv wants a null-terminated array of non-const pointers, with the program's own path
    // first. The pointers refer to args, which lives until the exec replaces the process.
    std::vector<char*> argv{const_cast<char*>(VT_APP_EXE)};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(VT_APP_EXE, argv.data());
    // Reached only if execv failed. _exit leaves without running the exit handlers copied from the
    // test program, and 127 is the shell's usual code for a command that could not be run.
    _exit(127);
  }
  return pid;
}

// Blocks until the child ends. An end by signal gives -1, which no exit code can be, so an
// expected 0 after SIGTERM proves that the program shut itself down.
int wait_code(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TestFolder program_home() {
  TestFolder home;
  fs::create_directories(home / "run");
  // Replaces whatever mode the umask left with access for the owner alone.
  fs::permissions(home / "run", fs::perms::owner_all, fs::perm_options::replace);
  return home;
}

// Waits up to 15 seconds (1500 times 10 ms) for a marker with this pid. The pid matters when a
// home is used twice: the marker of the former run is still there and must not be taken for the
// new one.
bool wait_for_marker(const TestFolder& home, pid_t pid) {
  for (int i = 0; i < 1500; ++i) {
    if (auto m = read_marker(home.read("data/com.vantztolve.dj/session.json")); m && m->pid == uint32_t(pid))
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace

TEST(Program, SecondHeadlessLaunchHandsOverAndExits0) {
  auto home = program_home();
  pid_t first = launch(home, {"--headless", "--port", "0"}, "", "first.txt");
  // The second launch has to wait for this; started at the same time, either process could become
  // the first.
  ASSERT_TRUE(wait_for_marker(home, first));
  pid_t second = launch(home, {"--headless", "--port", "0", "some-file.mp3"}, "", "second.txt");
  EXPECT_EQ(wait_code(second), 0);
  EXPECT_EQ(home.read("second.txt"), "");  // no listener, no window
  kill(first, SIGTERM);
  EXPECT_EQ(wait_code(first), 0);
}

TEST(Program, WithoutADisplayTheShellCannotStart) {
  auto home = program_home();
  pid_t pid = launch(home, {}, "", "out.txt");
  // Output and error share one file, so the comparison below covers everything the program
  // printed, to the final newline.
  EXPECT_EQ(wait_code(pid), 101);
  EXPECT_EQ(home.read("out.txt"), "error while starting Vantz Tolve DJ: cannot open the display\n");
}

// The real program with its window on a private X display.
TEST(Program, DesktopWindowUnderXvfbKeepsItsStateAndOneInstance) {
  vt::test::Xvfb x;
  if (!x.ok()) GTEST_SKIP() << "Xvfb is not available";
  auto home = program_home();
  auto state_file = "data/com.vantztolve.dj/.window-state.json";

  pid_t first = launch(home, {}, x.display(), "first.txt");
  ASSERT_TRUE(wait_for_marker(home, first)) << home.read("first.txt");
  // The marker says that the session was recorded, not that the window is up, so give it a moment
  // more.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  pid_t second = launch(home, {"--another", "arg"}, x.display(), "second.txt");
  EXPECT_EQ(wait_code(second), 0);
  kill(first, SIGTERM);
  EXPECT_EQ(wait_code(first), 0) << home.read("first.txt");
  // Read only after the first process has ended, so the file is complete. The size is the default
  // from the window options.
  auto saved = nlohmann::json::parse(home.read(state_file), nullptr, false);
  ASSERT_TRUE(saved.is_object()) << home.read(state_file);
  EXPECT_EQ(saved["main"]["width"], 1440);
  EXPECT_EQ(saved["main"]["height"], 900);
  auto marker = read_marker(home.read("data/com.vantztolve.dj/session.json"));
  ASSERT_TRUE(marker);
  EXPECT_TRUE(marker->closed);

  // The size of the last run comes back.
  home.write(state_file, R"({"main":{"width":1200,"height":700,"x":10,"y":10,"maximized":false}})");
  // The size written above is over the minimum of 1024 by 640. A run that ignored it would save
  // 1440 by 900 at its end, as the first one did.
  pid_t again = launch(home, {}, x.display(), "again.txt");
  ASSERT_TRUE(wait_for_marker(home, again));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  kill(again, SIGTERM);
  EXPECT_EQ(wait_code(again), 0);
  saved = nlohmann::json::parse(home.read(state_file), nullptr, false);
  EXPECT_EQ(saved["main"]["width"], 1200);
  EXPECT_EQ(saved["main"]["height"], 700);
}

namespace {

// What `xdotool` prints for these arguments on `display`; empty when it fails.
std::string xdotool(const std::string& display, const std::string& args) {
  // The line goes through a shell, so callers quote patterns themselves. Error text is dropped and
  // a failed search looks the same as an empty one.
  std::string command = "DISPLAY=" + display + " xdotool " + args + " 2>/dev/null";
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[256];
    while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    pclose(p);
  }
  return out;
}

}  // namespace

// A library the program cannot open ends the start as before (101, the reason
// on standard error), but the windowed program, which has no console, first
// shows the reason in a dialog.
TEST(Program, ADamagedLibraryIsExplainedInADialogBeforeTheProgramEnds) {
  vt::test::Xvfb x;
  if (!x.ok()) GTEST_SKIP() << "Xvfb is not available";
  if (std::system("command -v xdotool >/dev/null") != 0) GTEST_SKIP() << "xdotool is not available";
  auto home = program_home();
  fs::create_directories(home / "data/com.vantztolve.dj/library");
  // Two blocks of 4096 bytes of plain text stand where the database should be, so the file exists
  // but cannot be opened as one.
  home.write("data/com.vantztolve.dj/library/library.db", std::string(8192, 'x'));

  pid_t pid = launch(home, {}, x.display(), "out.txt");
  std::string dialog;
  int status = 0;
  bool ended = false;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (dialog.empty() && !ended && std::chrono::steady_clock::now() < until) {
    // With WNOHANG this returns 0 while the child runs and its pid once it has ended. That call
    // also collects the child, so status must be kept and no later wait made; the ended flag
    // guards this.
    ended = waitpid(pid, &status, WNOHANG) == pid;
    dialog = xdotool(x.display(), "search --name '^Vantz Tolve DJ$'");
    if (dialog.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_FALSE(ended) << "it ended without a word: " << home.read("out.txt");
  ASSERT_FALSE(dialog.empty()) << home.read("out.txt");
  // A search prints one window id per line; the first is enough.
  dialog = dialog.substr(0, dialog.find('\n'));
  // Closing it ends the program.
  const auto closing = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // A key press can be lost while the dialog is not ready for it, so Escape is sent again about
  // once a second (20 times 50 ms) until the program ends or a minute has passed.
  while (!ended && std::chrono::steady_clock::now() < closing) {
    xdotool(x.display(), "windowfocus --sync " + dialog + " key Escape");
    for (int i = 0; i < 20 && !ended; ++i) {
      ended = waitpid(pid, &status, WNOHANG) == pid;
      if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  // Leaves no process behind, but ended stays false, so the assertion below still fails.
  if (!ended) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  ASSERT_TRUE(ended) << "the dialog did not close";
  EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 101);
  // A line of its own: GTK can warn before it (a machine without the
  // accessibility bus does).
  const std::string out = "\n" + home.read("out.txt");
  EXPECT_NE(out.find("\nFailed to setup app: error encountered during setup hook: "), std::string::npos) << out;
}

TEST(SecondInstance, BringsTheMainWindowBackAndFocusesIt) {
  auto made = vt::os::make_headless_shell({});
  ASSERT_TRUE(made.ok());
  auto& shell = **made;
  vt::os::WindowGeometry before, after;
  shell.run([&] {
    // The callback sets up the window and queues the rest; run returns only after the exit call,
    // so the expectations stand behind it. The window handle is captured by value because the
    // queued steps run after this callback has returned.
    auto main = *shell.build_window(main_window_options(start_address(false), AppHandle{}));
    main->minimize();
    shell.dispatch([&, main] {
      before = main->geometry();
      on_second_instance(&shell);
      // The hand-over queues its window operations; look after them.
      shell.dispatch([&, main] {
        // Two turns of the queue: the first comes after the operations the hand-over queued, the
        // second after whatever those queued in turn. Reading the geometry sooner could still show
        // the minimized window.
        shell.dispatch([&, main] {
          after = main->geometry();
          shell.exit(0);
        });
      });
    });
  });
  EXPECT_TRUE(before.minimized);
  EXPECT_FALSE(after.minimized);
  EXPECT_TRUE(after.focused);
  on_second_instance(nullptr);  // no shell yet: nothing happens
}
