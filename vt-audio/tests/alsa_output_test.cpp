// The output code on the ALSA back end, on a machine that needs no sound
// card: the "null" and "file" PCMs, and "null" standing in for the system
// default where a test needs a listed device.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sched.h>
#include <unistd.h>

#include "engine_rig.h"
#include "os/audio_alsa.h"
#include "os/audio_sim.h"
#include "os/log.h"
#include "os/thread.h"
#include "pulse_server.h"
#include "sine_source.h"
#include "wait_for.h"
#include "vt-audio/engine/engine_start.h"
#include "vt-audio/engine/engine_status.h"
#include "vt-audio/measure/loopback_capture.h"
#include "vt-audio/measure/measurement_tasks.h"
#include "vt-audio/outputs/output_device.h"
#include "vt-audio/outputs/stream.h"

using namespace vt::audio;
using namespace std::chrono_literals;
using vt::os::AlsaCall;

namespace {

// The ALSA back end installed for one test, `named` listed beside the
// cards; `fail_with(call, err)` makes that call of running streams fail
// from then on.
struct FreshAlsa {
  explicit FreshAlsa(std::string default_pcm = "null", std::vector<std::string> named = {"null"}) {
    vt::os::AlsaOptions options;
    options.default_pcm = std::move(default_pcm);
    options.named_pcms = std::move(named);
    options.fault = [this](AlsaCall c) { return int(c) == failing_call.load() ? failing_errno.load() : 0; };
    vt::os::set_audio_backend(vt::os::make_alsa_audio(std::move(options)));
  }
  ~FreshAlsa() { vt::os::set_audio_backend(nullptr); }
  void fail_with(AlsaCall call, int err) {
    failing_errno = err;
    failing_call = int(call);
  }
  std::atomic<int> failing_call{-1};
  std::atomic<int> failing_errno{0};
};

struct Opened {
  std::unique_ptr<OutputStream> stream;
  Mixer* mixer = nullptr;
  std::string failure;
};

// Opens `id` with a sine playing on the master bus.
Opened open_with_sine(const std::string& id, uint8_t preset = 1, Custom custom = {}) {
  MixerParts parts = create_mixer();
  Opened o;
  o.mixer = parts.mixer.get();
  EXPECT_TRUE(push_mixer_command(*parts.handle, MixerCommand::add_source(std::make_unique<SineSource>(), 1, 1.0f, false)));
  auto outcome =
      open_output_stream(id, ChannelPair{0, 1}, std::nullopt, preset, custom, std::move(parts.mixer), parts.handle, true);
  if (auto* f = std::get_if<OpenFailure>(&outcome)) o.failure = f->text;
  else o.stream = std::move(std::get<std::unique_ptr<OutputStream>>(outcome));
  return o;
}

uint64_t frames_of(const OutputStream& s) { return s.counters->frames.load(); }

// The scheduling policy of this process's "audio-render" thread, as /proc
// has it (0 normal, 1 FIFO); -1 when there is none.
int render_thread_policy() {
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name != "audio-render") continue;
    std::ifstream stat_file(task.path() / "stat");
    const std::string stat((std::istreambuf_iterator<char>(stat_file)), std::istreambuf_iterator<char>());
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    for (int i = 0; i <= 38 && fields >> field; ++i) {
    }
    return std::stoi(field);  // the 41st field of the line, policy
  }
  return -1;
}

}  // namespace

TEST(AlsaOutput, NullPlaysInRealTimeAndHandsTheMixerBack) {
  FreshAlsa alsa;
  Opened o = open_with_sine("alsa:null");
  ASSERT_TRUE(o.stream) << o.failure;
  auto& s = *o.stream;
  EXPECT_EQ(s.info.device_id, "alsa:null");
  EXPECT_EQ(s.info.device_name, "null");
  EXPECT_EQ(s.info.format, (WaveFormat{48000, 2, 32, 32, SampleKind::float32}));
  EXPECT_FALSE(s.info.plan.exclusive);

  // One second of sound; a PCM that never blocks still goes no faster than
  // the clock (a loaded machine can only be slower).
  ASSERT_TRUE(wait_for([&] { return frames_of(s) >= 48000; }, 20s));
  const uint64_t frames = frames_of(s);
  const uint64_t wakes = s.counters->callbacks.load();
  const int64_t elapsed_us = now_us() - int64_t(s.counters->start_us.load());
  EXPECT_LE(frames, uint64_t(elapsed_us) * 48 / 1000 + s.info.device_buffer_frames);
  EXPECT_LE(wakes, uint64_t(elapsed_us) / 10'000 + 2);  // one per 10 ms period at most: no spinning

  EXPECT_EQ(shutdown_output_thread(s).kind, StreamExit::Kind::stopped);
  ASSERT_TRUE(s.parked_mixer);
  EXPECT_EQ(s.parked_mixer.get(), o.mixer);
}

// Whether this process may take real-time scheduling, asked on a thread of
// its own.
bool realtime_granted() {
  bool granted = false;
  std::thread([&] { granted = vt::os::try_realtime_priority(); }).join();
  return granted;
}

// ALSA's "pulse" plugin before a PulseAudio server of the test's own: the
// plugin keeps its descriptor readable and grants room only as the server
// asks, yet the stream wakes about once a period and keeps up with the
// clock, so its thread takes real-time scheduling where the system grants it.
TEST(AlsaOutput, ASoundServerStreamSleepsBetweenPeriods) {
  vt::test::PulseServer pulse;
  if (!pulse.ok()) GTEST_SKIP() << pulse.why();
  ::setenv("PULSE_SERVER", pulse.address().c_str(), 1);
  FreshAlsa alsa("null", {"pulse"});
  Opened o = open_with_sine("alsa:pulse");
  ::unsetenv("PULSE_SERVER");
  // ALSA defines "pulse" when it first reads its configuration with a server running.
  if (o.failure == "The audio device isn't available (No such file or directory).")
    GTEST_SKIP() << "ALSA read its configuration before the server ran: run this test on its own";
  ASSERT_TRUE(o.stream) << o.failure;
  auto& s = *o.stream;
  ASSERT_TRUE(wait_for([&] { return frames_of(s) >= 48000; }, 30s));
  const uint64_t frames = frames_of(s);
  const uint64_t wakes = s.counters->callbacks.load();
  const int64_t elapsed_us = now_us() - int64_t(s.counters->start_us.load());
  const uint64_t period_us = uint64_t(s.info.plan.period_frames) * 1'000'000 / s.info.plan.rate;
  EXPECT_LE(wakes, 2 * uint64_t(elapsed_us) / period_us + 10) << frames << " frames in " << elapsed_us << " us";
  EXPECT_EQ(render_thread_policy(), realtime_granted() ? SCHED_FIFO : SCHED_OTHER);
  EXPECT_EQ(shutdown_output_thread(s).kind, StreamExit::Kind::stopped);
}

TEST(AlsaOutput, FileReceivesTheRenderedFloatsBitForBit) {
  const auto path = std::filesystem::temp_directory_path() / ("vt-alsa-file-" + std::to_string(::getpid()) + ".raw");
  std::filesystem::remove(path);
  const std::string pcm = "file:FILE=" + path.string() + ",FORMAT=raw";
  FreshAlsa alsa("null", {pcm});
  Opened o = open_with_sine("alsa:" + pcm);
  ASSERT_TRUE(o.stream) << o.failure;
  ASSERT_TRUE(wait_for([&] { return frames_of(*o.stream) >= 4800; }, 20s));
  EXPECT_EQ(shutdown_output_thread(*o.stream).kind, StreamExit::Kind::stopped);
  const uint64_t rendered = frames_of(*o.stream);
  o.stream.reset();

  std::ifstream in(path, std::ios::binary);
  const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::filesystem::remove(path);
  ASSERT_EQ(bytes.size() % 8, 0u);
  const size_t frames = bytes.size() / 8;
  EXPECT_EQ(frames, rendered);
  size_t mismatches = 0;
  for (size_t i = 0; i < frames; ++i) {
    float l, r;
    std::memcpy(&l, bytes.data() + 8 * i, 4);
    std::memcpy(&r, bytes.data() + 8 * i + 4, 4);
    const float v = SineSource::value(i, 48000);
    if (std::memcmp(&l, &v, 4) != 0 || r != -v) ++mismatches;
  }
  EXPECT_EQ(mismatches, 0u);
}

TEST(AlsaOutput, OnlyHardwareDevicesOpenExclusive) {
  FreshAlsa alsa;
  Custom custom;
  custom.exclusive = true;
  Opened o = open_with_sine("alsa:null", 3, custom);
  EXPECT_FALSE(o.stream);
  EXPECT_EQ(o.failure, "null doesn't accept exclusive mode at 48000 Hz.");
}

// An ALSA name that runs a command when opened, and any other name not
// listed, is not found for playback or capture, and runs nothing.
TEST(AlsaOutput, OnlyListedDevicesOpen) {
  FreshAlsa alsa;
  const auto ran = std::filesystem::temp_directory_path() / ("vt-alsa-ran-" + std::to_string(::getpid()));
  std::filesystem::remove(ran);
  const std::string command = "alsa:file:'|touch " + ran.string() + "'";
  Opened o = open_with_sine(command);
  EXPECT_FALSE(o.stream);
  EXPECT_EQ(o.failure, "The audio device isn't available (Element not found.).");
  for (const std::string& id : {command, std::string("alsa:plughw:0,0")}) {
    SCOPED_TRACE(id);
    auto capture = start_loopback_capture(id, CaptureSettings{std::nullopt, 60'000, 0.001f});
    ASSERT_FALSE(capture);
    EXPECT_EQ(capture.error_text(), "Loopback capture didn't start (Element not found.).");
  }
  EXPECT_FALSE(std::filesystem::exists(ran));
  ASSERT_TRUE(open_with_sine("alsa:null").stream);  // listed: it opens
}

// Only a sound server's monitor records an output: a default with none
// behind it ("null" here) and any other device say so.
TEST(AlsaOutput, LoopbackCaptureWithoutASoundServerSaysWhy) {
  FreshAlsa alsa;
  struct Case {
    const char* id;
    const char* text;
  };
  for (const Case& c :
       {Case{"alsa:default", "the system default output plays through no sound server with a monitor"},
        Case{"alsa:null", "only the system default output can be recorded back, from its sound server's monitor"}}) {
    SCOPED_TRACE(c.id);
    auto capture = start_loopback_capture(c.id, CaptureSettings{std::nullopt, 60'000, 0.001f});
    ASSERT_FALSE(capture);
    EXPECT_EQ(capture.error_text(), std::string("Loopback capture didn't start (") + c.text + ").");
  }
}

// ALSA's default before a PulseAudio server of the test's own: the
// server's monitor hears the clicks of the latency measurement, each a
// little after it was asked for, and the output check's tone on the side it
// was played on.
TEST(AlsaOutput, TheSoundServersMonitorMeasuresTheDefaultOutput) {
  vt::test::PulseServer pulse;
  if (!pulse.ok()) GTEST_SKIP() << pulse.why();
  ::setenv("PULSE_SERVER", pulse.address().c_str(), 1);
  struct Unset {
    ~Unset() { ::unsetenv("PULSE_SERVER"); }
  } unset;
  FreshAlsa alsa("pulse");
  EngineOnBackend rig;
  rig.apply([](AudioConfig& c) { c.master = Route{"default", {0, 1}, {}}; });
  {
    auto st = rig.engine.lock();
    if (st->streams.empty() && st->message.value_or("").find("No such file or directory") != std::string::npos)
      GTEST_SKIP() << "ALSA read its configuration before the server ran: run this test on its own";
    ASSERT_EQ(st->streams.size(), 1u) << st->message.value_or("");
  }
  // The server's stream starts with a long backlog that drains in its first
  // seconds: a DJ measures an output that has been playing.
  ASSERT_TRUE(wait_for([&] { return rig.engine.lock()->streams[0]->counters->frames.load() >= 3 * 48000; }, 60s));

  // More work than processors starves the sound server's own threads, and
  // clicks are lost on their way back: then the measurement is made again
  // and only has to find some of them.
  double load = 0;
  const bool overloaded = ::getloadavg(&load, 1) == 1 && load > double(std::thread::hardware_concurrency());
  const unsigned wanted = overloaded ? 1u : 5u;
  auto latency = native_latency_task(rig.engine, 10);
  for (int attempt = 1; overloaded && attempt < 3 && !(latency && latency->matched >= wanted); ++attempt)
    latency = native_latency_task(rig.engine, 10);
  ASSERT_TRUE(latency) << latency.error_text() << " (load " << load << ")";
  EXPECT_EQ(latency->requests, 10u);
  EXPECT_GE(latency->matched, wanted) << ::testing::PrintToString(latency->samples_ms) << " (load " << load << ")";
  EXPECT_GT(latency->min_ms, 0.0);
  EXPECT_LT(latency->median_ms, 1000.0);

  // A dropout of the output under a busy machine's load spoils the tone;
  // the check is then made again.
  for (int attempt = 0;; ++attempt) {
    const uint64_t dropouts = rig.engine.lock()->streams[0]->counters->dropouts.load();
    auto check = output_check_task(rig.engine, 0);
    ASSERT_TRUE(check) << check.error_text();
    EXPECT_EQ((*check)["deviceId"], "alsa:default");
    if ((*check)["ok"] == true) break;
    const bool dropped = rig.engine.lock()->streams[0]->counters->dropouts.load() != dropouts;
    ASSERT_TRUE(dropped && attempt < 3) << check->dump();
  }
}

TEST(AlsaOutput, ADeviceGoneFromAnyCallEndsTheStreamAsLost) {
  for (AlsaCall call : {AlsaCall::write, AlsaCall::avail, AlsaCall::status, AlsaCall::poll}) {
    SCOPED_TRACE(int(call));
    FreshAlsa alsa;
    Opened o = open_with_sine("alsa:null");
    ASSERT_TRUE(o.stream) << o.failure;
    ASSERT_TRUE(wait_for([&] { return frames_of(*o.stream) >= 4800; }, 20s));
    alsa.fail_with(call, -ENODEV);
    ASSERT_TRUE(wait_for([&] { return output_thread_finished(*o.stream); }, 20s));
    EXPECT_EQ(shutdown_output_thread(*o.stream).kind, StreamExit::Kind::lost);
    EXPECT_EQ(o.stream->parked_mixer.get(), o.mixer);
  }
}

TEST(AlsaOutput, TheSupervisorReportsALostDevice) {
  FreshAlsa alsa;
  EngineOnBackend rig;
  rig.apply([](AudioConfig& c) { c.master = Route{"default", {0, 1}, {}}; });
  {
    auto st = rig.engine.lock();
    ASSERT_EQ(st->streams.size(), 1u) << st->message.value_or("");
    EXPECT_EQ(st->streams[0]->info.device_id, "alsa:default");
  }
  alsa.fail_with(AlsaCall::write, -ENODEV);
  ASSERT_TRUE(wait_for([&] { return output_thread_finished(*rig.engine.lock()->streams[0]); }, 20s));
  auto st = rig.engine.lock();
  const auto events = audio_watch_round(*st, 1, std::chrono::steady_clock::now());
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events[0]["type"], "deviceLost");
  EXPECT_EQ(events[0]["message"],
            "\u201cSystem default\u201d stopped or was disconnected. Native audio is paused; the preview will wait "
            "where it was. Reconnect it, or choose another output in Settings \u2192 Audio.");
  EXPECT_EQ(st->state, uint8_t(EngineRunState::lost));
}

// A sound server that crashes (SIGKILL, its socket file left behind) while
// the engine plays on the default output: the loss is reported, the engine
// waits for the output rather than giving up on it, and plays again when the
// server is back. Every change of state reaches the page with a status.
TEST(AlsaOutput, TheDefaultOutputComesBackAfterItsSoundServerCrashed) {
  vt::test::PulseServer pulse;
  if (!pulse.ok()) GTEST_SKIP() << pulse.why();
  ::setenv("PULSE_SERVER", pulse.address().c_str(), 1);
  FreshAlsa alsa("pulse", {});
  EngineOnBackend rig;
  rig.apply([](AudioConfig& c) { c.master = Route{"default", {0, 1}, {}}; });
  {
    auto st = rig.engine.lock();
    if (!st->default_output_id) {
      ::unsetenv("PULSE_SERVER");
      GTEST_SKIP() << "ALSA's \"pulse\" PCM did not open (ALSA read its configuration before the server ran?): "
                   << st->message.value_or("");
    }
    ASSERT_EQ(st->state, uint8_t(EngineRunState::running)) << st->message.value_or("");
    ASSERT_TRUE(push_mixer_command(*st->mixer_handle,
                                   MixerCommand::add_source(std::make_unique<SineSource>(), 7, 1.0f, false)));
  }
  ASSERT_TRUE(wait_for([&] { return frames_of(*rig.engine.lock()->streams[0]) >= 4800; }, 20s));

  // Supervisor rounds until `done` holds of what the page was sent; every
  // round that changed the state or its message must have sent a status.
  uint64_t round = 0;
  std::vector<std::string> types;
  auto rounds_until = [&](const std::function<bool()>& done, std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(250ms);
      auto st = rig.engine.lock();
      const auto before = std::pair{st->state, st->message};
      const auto events = audio_watch_round(*st, ++round, std::chrono::steady_clock::now());
      bool status_sent = false;
      for (const auto& e : events) {
        types.push_back(e["type"].get<std::string>());
        if (e["type"] == "status") {
          status_sent = true;
          EXPECT_EQ(e["status"]["state"], run_state_text(st->state));
        }
      }
      EXPECT_NE(st->state, uint8_t(EngineRunState::error)) << "round " << round << ": " << st->message.value_or("");
      if (std::pair{st->state, st->message} != before) {
        EXPECT_TRUE(status_sent) << "round " << round << " changed the state to " << int(st->state) << " ("
                                 << st->message.value_or("") << ") without telling the page";
      }
      if (done()) return true;
    }
    return false;
  };
  auto seen = [&](const char* type) { return std::find(types.begin(), types.end(), type) != types.end(); };

  pulse.crash();
  ASSERT_TRUE(rounds_until([&] { return seen("deviceLost"); }, 30s));
  // Long enough for several output checks to find the server gone.
  rounds_until([] { return false; }, 3s);
  EXPECT_EQ(rig.engine.lock()->state, uint8_t(EngineRunState::lost));
  EXPECT_FALSE(seen("recovered"));

  pulse.start();
  ASSERT_TRUE(pulse.ok()) << pulse.why();
  ASSERT_TRUE(rounds_until([&] { return seen("recovered"); }, 30s)) << rig.engine.lock()->message.value_or("");
  const auto st = rig.engine.lock();
  EXPECT_EQ(st->state, uint8_t(EngineRunState::running));
  ASSERT_EQ(st->streams.size(), 1u);
  const uint64_t at = frames_of(*st->streams[0]);
  EXPECT_TRUE(wait_for([&] { return frames_of(*st->streams[0]) >= at + 4800; }, 20s)) << "the output plays again";
  ::unsetenv("PULSE_SERVER");
}

TEST(AlsaOutput, TheListingHasTheDefaultWhenItOpensAndNoAsioDrivers) {
  {
    FreshAlsa alsa("null");
    const auto devices = collect_output_devices();
    ASSERT_FALSE(devices.empty());
    const OutputDevice& d = devices[0];
    EXPECT_EQ(d.id, "alsa:default");
    EXPECT_EQ(d.name, "System default");
    EXPECT_TRUE(d.is_default);
    EXPECT_EQ(d.mix_format, (WaveFormat{48000, 2, 32, 32, SampleKind::float32}));
    ASSERT_TRUE(d.caps);
    EXPECT_EQ(d.caps->default_period_frames, 480u);
    EXPECT_EQ(d.caps->min_period_frames, d.caps->default_period_frames);
    EXPECT_EQ(d.caps->fundamental_period_frames, 0u);
    EXPECT_EQ(d.caps->max_period_frames, 0u);
    EXPECT_TRUE(d.exclusive_rates.empty());
    for (const auto& other : devices) {
      EXPECT_EQ(other.kind, "wasapi");
      EXPECT_TRUE(other.id.starts_with("alsa:")) << other.id;
    }
    EXPECT_EQ(collect_output_ids().default_id, std::optional<std::string>("alsa:default"));
  }
  {
    // Where the default does not open (no sound card), only cards are listed.
    FreshAlsa alsa("vt_no_such_pcm", {});
    for (const auto& d : collect_output_devices()) {
      EXPECT_TRUE(d.id.starts_with("alsa:hw:CARD=")) << d.id;
      EXPECT_FALSE(d.is_default);
    }
    EXPECT_FALSE(collect_output_ids().default_id);
  }
}

// The supervisor's rounds open the default PCM (a sound server's
// connection) once, and again only after a watched folder changed: an entry
// made, one removed, the folder itself gone and back.
TEST(AlsaOutput, TheDefaultIsOpenedAgainOnlyWhenTheDevicesChanged) {
  const auto dir = std::filesystem::temp_directory_path() / ("vt-alsa-watch-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  std::atomic<int> opened{0};
  vt::os::AlsaOptions options;
  options.default_pcm = "null";
  options.watched_dirs = std::vector<std::string>{dir.string()};
  options.probed = [&] { ++opened; };
  vt::os::set_audio_backend(vt::os::make_alsa_audio(std::move(options)));
  auto rounds = [](int n) {
    for (int i = 0; i < n; ++i)
      EXPECT_EQ(collect_output_ids().default_id, std::optional<std::string>("alsa:default"));
  };
  rounds(5);
  EXPECT_EQ(opened.load(), 1);
  struct Step {
    const char* what;
    std::function<void()> change;
  };
  for (const Step& step : {Step{"made", [&] { std::ofstream(dir / "pcmC9D0p").put('x'); }},
                           Step{"removed", [&] { std::filesystem::remove(dir / "pcmC9D0p"); }},
                           Step{"gone", [&] { std::filesystem::remove_all(dir); }},
                           Step{"back", [&] { std::filesystem::create_directories(dir); }}}) {
    SCOPED_TRACE(step.what);
    const int before = opened.load();
    step.change();
    rounds(3);
    EXPECT_EQ(opened.load(), before + 1);
  }
  vt::os::set_audio_backend(nullptr);
  std::filesystem::remove_all(dir);
}

TEST(AlsaOutput, AlsaMessagesGoToTheLog) {
  std::mutex lock;
  std::vector<std::string> lines;
  vt::os::set_log_sink([&](std::string_view source, std::string_view text) {
    std::lock_guard g(lock);
    lines.push_back(std::string(source) + ": " + std::string(text));
  });
  {
    FreshAlsa alsa("null", {"vt_no_such_pcm"});
    Opened o = open_with_sine("alsa:vt_no_such_pcm");
    EXPECT_EQ(o.failure, "No such file or directory");
  }
  vt::os::set_log_sink(nullptr);
  std::lock_guard g(lock);
  bool named = false;
  for (const auto& l : lines) named = named || (l.starts_with("alsa: ") && l.find("vt_no_such_pcm") != std::string::npos);
  EXPECT_TRUE(named) << ::testing::PrintToString(lines);
}

TEST(AlsaOutput, TheProgramSimulatesWithoutAWindowOrWhenAsked) {
  struct Case {
    bool headless;
    const char* variable;
    bool simulated;
  };
  for (const Case& c : {Case{true, nullptr, true}, Case{false, "sim", true}, Case{false, nullptr, false},
                        Case{false, "alsa", false}}) {
    SCOPED_TRACE(std::string(c.headless ? "headless " : "window ") + (c.variable ? c.variable : "-"));
    if (c.variable) ::setenv(vt::os::kAudioBackendVariable, c.variable, 1);
    else ::unsetenv(vt::os::kAudioBackendVariable);
    vt::os::set_audio_backend(vt::os::make_program_audio_backend(c.headless));
    std::vector<std::string> names;
    for (const auto& d : collect_output_devices()) names.push_back(d.name);
    if (c.simulated) EXPECT_EQ(names, (std::vector<std::string>{"Speakers", "Headphones"}));
    else for (const auto& d : collect_output_ids().ids) EXPECT_TRUE(d.starts_with("alsa:")) << d;
  }
  ::unsetenv(vt::os::kAudioBackendVariable);
  vt::os::set_audio_backend(nullptr);
}
