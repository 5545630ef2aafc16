// The whole program without a window: a song of the library is loaded and
// played on a native deck through the headless web-message channel, and the
// simulated speakers play it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <map>
#include <regex>
#include <thread>

#include <nlohmann/json.hpp>

#include "os/audio_sim.h"
#include "os/shell.h"
#include "os/tests/loopback_client.h"
#include "program_home.h"
#include "test_folder.h"
#include "vt-audio/tests/wav_fixture.h"
#include "vt-library/library.h"

namespace vt::app {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr double kToneHz = 440.0;

// `seconds` of the tone at 44.1 kHz, and a library that knows it as "d_e2e".
void prepare_library(const fs::path& data_dir, const fs::path& music, int seconds = 3) {
  fs::create_directories(music);
  std::vector<float> samples(2 * size_t(seconds) * 44100);
  for (size_t i = 0; i < samples.size() / 2; ++i)
    samples[2 * i] = samples[2 * i + 1] = 0.5f * float(std::sin(2 * M_PI * kToneHz * double(i) / 44100.0));
  write_float_wav(music / "tone.wav", 44100, 2, samples);
  auto lib = library::open_library(data_dir);
  ASSERT_TRUE(lib) << lib.error_text();
  auto conn = (*lib)->lock();
  auto done = conn->exec(
      "INSERT INTO volumes (id, volume_key, label, kind, last_mount, mounted) VALUES (1, 'test:e2e', NULL, 'fixed', '" +
      music.string() +
      "', 1); INSERT INTO tracks (id, volume_id, rel_path, file_name, ext, file_size, mtime_ms, date_added, "
      "last_scanned) VALUES ('d_e2e', 1, 'tone.wav', 'tone.wav', 'wav', 1, 1, 1, 1)");
  ASSERT_TRUE(done) << done.error_text();
}

pid_t launch_headless(const test::TestFolder& home) {
  std::fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    test::point_program_home_at(home);
    setenv(os::kSimTapDirVariable, (home / "tap").c_str(), 1);
    unsetenv("DISPLAY");
    if (FILE* f = freopen((home / "out.txt").c_str(), "w", stdout)) dup2(fileno(f), 2);
    execl(VT_APP_EXE, VT_APP_EXE, "--headless", "--port", "0", static_cast<char*>(nullptr));
    _exit(127);
  }
  return pid;
}

uint16_t wait_for_port(const test::TestFolder& home, Clock::time_point deadline) {
  static const std::regex listening("listening on 127\\.0\\.0\\.1:(\\d+)");
  while (Clock::now() < deadline) {
    std::smatch m;
    std::string out = home.read("out.txt");
    if (std::regex_search(out, m, listening)) return uint16_t(std::stoi(m[1]));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return 0;
}

// Reads the page's frames until one carries a message `want` accepts.
bool wait_for_message(test::Conn& ws, Clock::time_point deadline, const std::function<bool(const json&)>& want) {
  while (Clock::now() < deadline) {
    auto frame = ws.read_text();
    if (!frame) {  // closed, or quiet for the socket's timeout
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    json f = json::parse(*frame, nullptr, false);
    if (!f.is_object() || !f.contains("m") || !f["m"].is_string()) continue;
    json m = json::parse(f["m"].get<std::string>(), nullptr, false);
    if (want(m)) return true;
  }
  return false;
}

void post(test::Conn& ws, const json& message) { ws.send_text(json{{"m", message.dump()}}.dump()); }

// The level and pitch of the last half second the speakers played
// (48 kHz stereo float, left channel).
struct Heard {
  double rms = 0;
  double hz = 0;
};
Heard listen(const fs::path& tap) {
  std::ifstream in(tap, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  const size_t frames = bytes.size() / 8, window = 24000;
  if (frames < window) return {};
  std::vector<float> left(window);
  for (size_t i = 0; i < window; ++i) std::memcpy(&left[i], bytes.data() + (frames - window + i) * 8, 4);
  Heard h;
  size_t crossings = 0;
  for (size_t i = 0; i < window; ++i) {
    h.rms += double(left[i]) * left[i];
    if (i && (left[i - 1] < 0) != (left[i] < 0)) ++crossings;
  }
  h.rms = std::sqrt(h.rms / window);
  h.hz = crossings / 2.0 / (double(window) / 48000.0);
  return h;
}

// The program, started in `home` with the page's message channel open: the
// channel is live once a clock ping comes back; a socket opened before the
// main window exists is closed, so it is opened again until then.
struct RunningProgram {
  pid_t pid = -1;
  std::unique_ptr<test::Conn> ws;
  ~RunningProgram() {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
  }
  bool start(const test::TestFolder& home, Clock::time_point deadline) {
    pid = launch_headless(home);
    if (pid <= 0) return false;
    uint16_t port = wait_for_port(home, deadline);
    if (port == 0) return false;
    while (Clock::now() < deadline) {
      ws = std::make_unique<test::Conn>(port);
      if (!ws->upgrade(std::string(os::kHeadlessSocketPath) + "?label=main")) continue;
      post(*ws, {{"vantzMidiClock", 1}});
      if (wait_for_message(*ws, std::min(deadline, Clock::now() + std::chrono::seconds(1)),
                           [](const json& m) { return m.contains("vantzMidi") && m["vantzMidi"].contains("clock"); }))
        return true;
    }
    return false;
  }
};

void make_home(const test::TestFolder& home) {
  fs::create_directories(home / "run");
  fs::permissions(home / "run", fs::perms::owner_all, fs::perm_options::replace);
  fs::create_directories(home / "tap");
}

// The headless program with the song "d_e2e" loaded on deck 0 and playing,
// heard on the simulated speakers; its page socket is `ws()`.
struct PlayingProgram {
  test::TestFolder home;
  // Generous: a loaded machine starts the program and decodes the song late.
  Clock::time_point deadline = Clock::now() + std::chrono::seconds(60);
  RunningProgram program;

  test::Conn& ws() { return *program.ws; }
  fs::path tap() const { return home / "tap/speakers.raw"; }

  // Waits until the speakers play the tone; the last half second heard.
  Heard wait_heard() {
    Heard heard;
    while (Clock::now() < deadline) {
      heard = listen(tap());
      if (heard.rms > 0.05 && std::abs(heard.hz - kToneHz) < 20) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return heard;
  }

  void start() {
    make_home(home);
    prepare_library(home / "data/com.vantztolve.dj", home / "music");
    if (::testing::Test::HasFatalFailure()) return;
    ASSERT_TRUE(program.start(home, deadline)) << home.read("out.txt");

    post(ws(), {{"vantzDeck", {{"d", 0}, {"load", {{"trackId", "d_e2e"}, {"at", 0}, {"gen", 1}}}}}});
    json loaded;
    ASSERT_TRUE(wait_for_message(ws(), deadline, [&](const json& m) {
      if (!m.contains("vantzAudio") || m["vantzAudio"].value("type", "") != "deckLoaded") return false;
      loaded = m["vantzAudio"];
      return true;
    })) << home.read("out.txt");
    ASSERT_EQ(loaded["ok"], true) << loaded;
    EXPECT_EQ(loaded["info"]["sampleRate"], 44100);
    post(ws(), {{"vantzDeck", {{"d", 0}, {"c", "loop"}, {"in", 0}, {"out", 3}, {"on", true}}}});
    post(ws(), {{"vantzDeck", {{"d", 0}, {"c", "play"}}}});
  }
};

// The samples of the tap from byte `from` on, once at least `frames` have come.
std::vector<float> tap_after(const fs::path& tap, size_t from, size_t frames, Clock::time_point deadline) {
  std::string bytes;
  while (Clock::now() < deadline) {
    std::ifstream in(tap, std::ios::binary);
    bytes.assign((std::istreambuf_iterator<char>(in)), {});
    if (bytes.size() >= from + frames * 8) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::vector<float> out(bytes.size() > from ? (bytes.size() - from) / 4 : 0);
  if (!out.empty()) std::memcpy(out.data(), bytes.data() + from, out.size() * 4);
  return out;
}

TEST(DeckProgram, ALibrarySongLoadedAndPlayedThroughWebMessagesIsHeard) {
  PlayingProgram program;
  program.start();
  if (HasFatalFailure()) return;
  const Heard heard = program.wait_heard();
  EXPECT_GT(heard.rms, 0.05);
  EXPECT_NEAR(heard.hz, kToneHz, 20);
}

// Numbers far outside a control's range, from a page or a controller, never
// put an infinity or NaN on the master, and leave the deck playing as it
// should once the controls are back.
TEST(DeckProgram, NumbersOutsideTheControlsNeverSpoilTheMaster) {
  PlayingProgram program;
  program.start();
  if (HasFatalFailure()) return;
  ASSERT_GT(program.wait_heard().rms, 0.05) << program.home.read("out.txt");

  struct Case {
    const char* what;
    json command;
  };
  const Case cases[] = {
      {"trim", {{"c", "gains"}, {"trim", 1e39}}},
      {"fader", {{"c", "gains"}, {"fader", 1e39}}},
      {"eq", {{"c", "gains"}, {"eq", {1e39, -1e39, 1e39}}}},
      {"filter", {{"c", "gains"}, {"filter", 1e39}}},
      {"every gain", {{"c", "gains"}, {"trim", 1e39}, {"eq", {1e39, 1e39, 1e39}}, {"filter", -1e39}, {"fader", 1e39}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const size_t from = fs::file_size(program.tap()) / 8 * 8;
    json command = c.command;
    command["d"] = 0;
    post(program.ws(), {{"vantzDeck", command}});
    // A second and a half of what the speakers played after it.
    const std::vector<float> heard = tap_after(program.tap(), from, 72'000, program.deadline);
    ASSERT_GE(heard.size(), 2u * 72'000);
    size_t spoiled = 0;
    for (float x : heard) spoiled += std::isfinite(x) ? 0 : 1;
    EXPECT_EQ(spoiled, 0u) << "of " << heard.size() << " samples";

    post(program.ws(), {{"vantzDeck", {{"d", 0}, {"c", "gains"}}}});
    const size_t back = fs::file_size(program.tap()) / 8 * 8;
    (void)tap_after(program.tap(), back, 24'000, program.deadline);
    const Heard after = program.wait_heard();
    EXPECT_GT(after.rms, 0.05) << "the deck is heard again at its normal gains";
    EXPECT_NEAR(after.hz, kToneHz, 20);
  }
}

// The program's threads named `name` now.
size_t threads_named(pid_t pid, const std::string& name) {
  size_t n = 0;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == name) ++n;
  }
  return n;
}

// A page that sends hundreds of loads of a long song: the loads of a deck
// take one thread between them, each load still gets its answer, and the
// load sent last on each deck is the one that plays.
TEST(DeckProgram, HundredsOfLoadsTakeOneThreadPerDeck) {
  test::TestFolder home;
  make_home(home);
  prepare_library(home / "data/com.vantztolve.dj", home / "music", 180);
  if (HasFatalFailure()) return;
  const auto deadline = Clock::now() + std::chrono::seconds(120);
  RunningProgram program;
  ASSERT_TRUE(program.start(home, deadline)) << home.read("out.txt");

  std::atomic<bool> done{false};
  std::atomic<size_t> most{0};
  std::thread watch([&] {
    // A load thread lives seconds past its last load: a sample a millisecond
    // sees it, and leaves the cores to the loads.
    while (!done) {
      most = std::max(most.load(), threads_named(program.pid, "deck-load"));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  constexpr int kLoads = 300;
  for (int i = 1; i <= kLoads; ++i)
    post(*program.ws, {{"vantzDeck", {{"d", i % 4}, {"load", {{"trackId", "d_e2e"}, {"at", 0}, {"gen", i}}}}}});
  std::map<int, json> answers;  // by generation
  wait_for_message(*program.ws, deadline, [&](const json& m) {
    if (m.contains("vantzAudio") && m["vantzAudio"].value("type", "") == "deckLoaded")
      answers[m["vantzAudio"].value("gen", 0)] = m["vantzAudio"];
    return answers.size() == size_t(kLoads);
  });
  done = true;
  watch.join();
  EXPECT_EQ(answers.size(), size_t(kLoads));
  // One per deck, and a decoder a load starts, which goes by its starter's
  // name until it is given its own.
  EXPECT_LE(most.load(), 8u) << "threads loading songs at once";
  for (int gen = kLoads - 3; gen <= kLoads; ++gen) EXPECT_EQ(answers[gen].value("ok", false), true) << answers[gen];
}

}  // namespace
}  // namespace vt::app
