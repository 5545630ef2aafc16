#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <utility>

#include "os/clock.h"
#include "os/files.h"
#include "os/paths.h"
#include "os/random.h"
#include "os/thread.h"

namespace fs = std::filesystem;

TEST(Clock, MonotonicAndWall) {
  uint64_t a = vt::os::monotonic_us();
  uint64_t b = vt::os::monotonic_us();
  // Two readings may fall in the same microsecond, so equal values must pass.
  EXPECT_LE(a, b);
  // The bound lies in September 2020 when counted in milliseconds; a clock that answered in
  // seconds, about 1.7 billion, would fail it.
  EXPECT_GT(vt::os::unix_ms(), uint64_t(1'600'000'000'000));
  EXPECT_EQ(vt::os::perf_frequency(), 1'000'000'000);
}

TEST(Random, FillsAndDiffers) {
  std::array<uint8_t, 32> x{}, y{};
  vt::os::secure_random_bytes(x);
  vt::os::secure_random_bytes(y);
  // Two random draws of 32 bytes match with a chance of 1 in 2^256, so equality means that the
  // buffers were not filled.
  EXPECT_NE(x, y);
}

TEST(Thread, NamesAreKeptWholeAndJoinedRunsFirst) {
  std::string seen;
  // The lambda writes to a local by reference, which works because the call returns only after the
  // thread has ended.
  ASSERT_TRUE(vt::os::run_joined({"a-rather-long-thread-name", vt::os::kLargeStack},
                                 [&] { seen = vt::os::current_thread_name(); }));
  EXPECT_EQ(seen, "a-rather-long-thread-name");
  char kernel[32] = {};
  std::atomic<bool> done{false};
  ASSERT_TRUE(vt::os::spawn_detached({"deck-reports"}, [&] {
    // Linux keeps at most 15 characters of a thread name: "deck-reports" has 12 and fits, while
    // the 25 of the name above would not.
    pthread_getname_np(pthread_self(), kernel, sizeof kernel);
    // Set last, so that once the waiting loop sees it the name is fully written and the thread no
    // longer touches these locals.
    done = true;
  }));
  while (!done) std::this_thread::yield();
  EXPECT_STREQ(kernel, "deck-reports");
}

// Endless recursion the compiler can neither drop nor turn into a loop.
[[gnu::noinline]] size_t deeper(size_t n) {
  // Each level takes at least 1024 bytes, so an 8 MiB stack runs out within 8192 calls. The
  // volatile read after the call keeps the frame in use until the call returns.
  volatile char frame[1024];
  frame[0] = char(n);
  return n == SIZE_MAX ? 0 : deeper(n + 1) + size_t(frame[0]);
}

// Whichever thread overflows, the report names it before the fault ends the process.
TEST(ThreadDeathTest, StackOverflowIsReportedForEveryThread) {
  // The threadsafe style starts the test binary afresh for each child instead of carrying on from
  // a bare fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::pair<const char*, std::function<void()>> cases[] = {
      {"main", [] {
         vt::os::set_current_thread_name("main");
         deeper(0);
       }},
      {"deck-decode", [] {
         (void)vt::os::spawn_detached({"deck-decode"}, [] { deeper(0); });
         // The main thread must stay alive without doing anything, so that only the other thread's
         // fault can end the process.
         for (;;) pause();
       }},
      {"a-rather-long-thread-name", [] {
         std::thread([] {
           vt::os::set_current_thread_name("a-rather-long-thread-name");
           deeper(0);
         }).detach();
         for (;;) pause();
       }},
  };
  for (const auto& [name, overflow] : cases) {
    EXPECT_EXIT(
        {
          vt::os::install_stack_overflow_report();
          overflow();
        },
        testing::KilledBySignal(SIGSEGV), std::string("thread '") + name + "' \\([0-9]+\\) has overflowed its stack")
        << name;
  }
}

TEST(Files, AtomicWriteReplacesWholeAndLeavesNoTemporary) {
  fs::path dir = fs::temp_directory_path() / ("vt-files-" + std::to_string(getpid()));
  fs::create_directories(dir);
  fs::path f = dir / "a.json";
  ASSERT_TRUE(vt::os::write_file_atomic(f, "first"));
  ASSERT_TRUE(vt::os::write_file_atomic(f, "second"));
  EXPECT_EQ(vt::os::read_file(f).value(), "second");
  // One entry is the target itself; a leftover temporary file would make it two.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
  EXPECT_FALSE(vt::os::read_file(dir / "missing").has_value());
  EXPECT_FALSE(vt::os::write_file_atomic(dir / "no" / "such" / "dir", "x"));
  fs::remove_all(dir);
}

TEST(Paths, FollowXdgVariables) {
  fs::path home = fs::temp_directory_path() / ("vt-home-" + std::to_string(getpid()));
  fs::create_directories(home / "cfg");
  setenv("HOME", home.c_str(), 1);
  unsetenv("XDG_DATA_HOME");
  setenv("XDG_CONFIG_HOME", (home / "cfg").c_str(), 1);
  EXPECT_EQ(vt::os::local_app_data_dir(), home / ".local" / "share");
  EXPECT_EQ(vt::os::music_dir(), home / "Music");
  EXPECT_EQ(vt::os::documents_dir(), home / "Documents");
  EXPECT_EQ(vt::os::downloads_dir(), home / "Downloads");
  {
    std::ofstream(home / "cfg" / "user-dirs.dirs")
        << "XDG_MUSIC_DIR=\"$HOME/Tunes\"\nXDG_DOCUMENTS_DIR=\"/srv/papers\"\nXDG_DOWNLOAD_DIR=\"$HOME/Got\"\n";
  }
  // The same process must see the new file, and below the changed variable, so answers cannot be
  // cached from the earlier calls.
  EXPECT_EQ(vt::os::music_dir(), home / "Tunes");
  EXPECT_EQ(vt::os::downloads_dir(), home / "Got");
  EXPECT_EQ(vt::os::documents_dir(), fs::path("/srv/papers"));
  setenv("XDG_DATA_HOME", "/x/data", 1);
  EXPECT_EQ(vt::os::local_app_data_dir(), fs::path("/x/data"));
  fs::remove_all(home);
}

TEST(Paths, DownloadsNeverReplaceAFileAndKeepTheirNameInTheFolder) {
  fs::path dir = fs::temp_directory_path() / ("vt-dl-" + std::to_string(getpid())) / "Downloads";
  // The rows share one folder and their order matters, since each reservation creates its file.
  // The third "report.json" finds two names taken and becomes "report (2).json"; the empty name
  // becomes "download (1)" because ".." already took "download".
  const struct { const char* suggested; const char* saved; } rows[] = {
      {"report.json", "report.json"},
      {"report.json", "report (1).json"},
      {"report.json", "report (2).json"},
      {"../../outside.json", "outside.json"},
      {"C:\\temp\\win.txt", "win.txt"},
      {"..", "download"},
      {"", "download (1)"},
      {".hidden", "hidden"},
  };
  for (const auto& row : rows) {
    auto path = vt::os::reserve_download_file(dir, row.suggested);
    ASSERT_TRUE(path) << row.suggested;
    EXPECT_EQ(*path, dir / row.saved) << row.suggested;
    EXPECT_TRUE(fs::exists(*path));
  }
  // No folder can be created under /proc, even by root, so the reservation has to fail.
  EXPECT_FALSE(vt::os::reserve_download_file("/proc/vt-no-such/Downloads", "x.json"));
  fs::remove_all(dir.parent_path());
}
