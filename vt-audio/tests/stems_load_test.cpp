// Loading a song's stems onto a deck of an engine with no output (the main
// mixer stays parked, so commands apply at once and the mix renders offline).
// Fixtures: four stems, each a tone of its own over a little noise, and the
// song made of their sum, written as WAV files.
#include "vt-audio/stems/stems_load.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cmath>
#include <csignal>
#include <fstream>
#include <future>
#include <numbers>
#include <random>
#include <thread>

#include "engine_rig.h"
#include "wait_for.h"
#include "vt-audio/decks/deck.h"
#include "vt-audio/decks/deck_decode.h"
#include "wav_fixture.h"

using namespace vt::audio;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr double kTones[4] = {440, 1000, 150, 2500};  // vocals, drums, bass, other
const std::string kSha(64, 'a');

// Stem i of `seconds` at `rate`, stereo.
std::vector<float> stem(size_t i, uint32_t rate, double seconds) {
  std::mt19937 noise(uint32_t(i + 1));
  std::uniform_real_distribution<float> u(-0.02f, 0.02f);
  const size_t frames = size_t(seconds * rate);
  std::vector<float> x(2 * frames);
  for (size_t f = 0; f < frames; ++f) {
    const float v = float(0.1 * std::sin(2 * std::numbers::pi * kTones[i] * double(f) / rate)) + u(noise);
    x[2 * f] = x[2 * f + 1] = v;
  }
  return x;
}

// Power of one frequency in the left channel of interleaved stereo.
double tone_power(const std::vector<float>& x, double hz, uint32_t rate) {
  double re = 0, im = 0;
  for (size_t f = 0; 2 * f < x.size(); ++f) {
    const double w = 2 * std::numbers::pi * hz * double(f) / rate;
    re += x[2 * f] * std::cos(w);
    im += x[2 * f] * std::sin(w);
  }
  return re * re + im * im;
}

struct StemsRig : EngineRig {
  TempDir dir;
  fs::path folder = dir.path / kSha;
  std::shared_ptr<TrackAudio> song;
  uint32_t gen = 7;

  StemsRig() { fs::create_directories(folder); }

  void write_stems(uint32_t rate, double seconds = 3.0, const std::string& ext = "wav") {
    for (size_t i = 0; i < 4; ++i)
      write_float_wav(folder / (std::string(kStemParts[i]) + "." + ext), rate, 2, stem(i, rate, seconds));
  }
  // The song on deck 0, as a deck load leaves it.
  void load_song(uint32_t song_rate = 48000, double seconds = 3.0) {
    std::vector<float> sum = stem(0, song_rate, seconds);
    for (size_t i = 1; i < 4; ++i) {
      const auto s = stem(i, song_rate, seconds);
      for (size_t k = 0; k < sum.size(); ++k) sum[k] += s[k];
    }
    write_float_wav(dir.path / "song.wav", song_rate, 2, sum);
    auto opened = open_deck_file(dir.path / "song.wav");
    ASSERT_TRUE(opened) << opened.error_text();
    song = *opened;
    ASSERT_TRUE(wait_for([&] { return song->finished.load(); }));
    auto st = engine.lock();
    st->deck_slots[0] = DeckSlot{"d_1", gen, song, std::nullopt};
    st->load_generations[0] = gen;
    ASSERT_TRUE(send_to_main_mixer(*st, MixerCommand::for_deck(deck_cmd::kLoad, 0, LoadPayload{0, gen}, song)));
  }
  vt::Result<json> load(std::array<float, 4> gains = {1, 1, 1, 1}, bool on = true, uint64_t deck = 0,
                    const StemsWaitClock& clock = {}) {
    return load_deck_stems(engine, deck, folder, kSha, gen, gains, on, clock);
  }
  // Plays deck 0 and renders `seconds` of the mix offline; the master bus.
  std::vector<float> render(double seconds) {
    auto st = engine.lock();
    (void)send_to_main_mixer(*st, MixerCommand::for_deck(deck_cmd::kMotor, 0, MotorPayload{0, 120, true, false}));
    (void)send_to_main_mixer(*st, MixerCommand::for_deck(deck_cmd::kPlay, 0, PlayPayload{false, 0, 1.0}));
    std::vector<float> out, master(1024), cue(1024);
    for (size_t n = 0; n < size_t(seconds * 48000 / 512); ++n) {
      std::fill(master.begin(), master.end(), 0.0f);
      std::fill(cue.begin(), cue.end(), 0.0f);
      render_mix(*st->parked_mixer, master, cue, 48000);
      out.insert(out.end(), master.begin(), master.end());
    }
    return out;
  }
};

TEST(FindStemFile, NamesAndExtensions) {
  struct Case {
    std::vector<fs::path> entries;
    std::string found;  // empty: missing
  };
  const Case cases[] = {
      {{"/s/vocals.part", "/s/vocals.wav"}, "/s/vocals.wav"},
      {{"/s/vocals.part"}, ""},
      {{"/s/vocals"}, ""},
      {{"/s/vocals."}, "/s/vocals."},  // an empty extension counts
      {{"/s/Vocals.wav"}, ""},         // case counts
      {{"/s/.vocals"}, ""},            // a leading dot is no extension
      {{"/s/vocals.x.wav"}, ""},
      {{"/s/drums.wav", "/s/vocals.flac", "/s/vocals.wav"}, "/s/vocals.flac"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entries.back().string());
    auto r = find_stem_file(c.entries, "vocals");
    if (c.found.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error_text(), "The vocals stem is missing.");
    } else {
      ASSERT_TRUE(r);
      EXPECT_EQ(*r, c.found);
    }
  }
}

TEST(StemsLoad, ADeckPlaysItsStemsWithTheirGainsAndAReuseOnlySendsGains) {
  StemsRig r;
  r.write_stems(48000);
  r.load_song();
  auto first = r.load({1, 0, 0, 0});
  ASSERT_TRUE(first) << first.error_text();
  EXPECT_EQ((*first)["deck"], 0);
  EXPECT_EQ((*first)["gen"], 7);
  EXPECT_EQ((*first)["sha"], kSha);
  EXPECT_FALSE(first->contains("reused"));
  EXPECT_NEAR((*first)["seconds"].get<double>(), 3.0, 1e-9);
  // Each store holds 3 s plus one second of room: 4 x 4 x 192000 bytes.
  EXPECT_EQ((*first)["memoryMb"], 2.9);
  EXPECT_EQ((*first)["align"]["stemRate"], 48000);
  EXPECT_NEAR((*first)["align"]["offsetMs"].get<double>(), 0.0, 0.1);
  {
    auto st = r.engine.lock();
    ASSERT_TRUE(st->deck_slots[0]->stems);
    EXPECT_EQ(st->deck_slots[0]->stems->key, kSha);
  }

  // Only the vocals sound.
  auto heard = r.render(0.5);
  EXPECT_GT(tone_power(heard, 440, 48000), 100 * tone_power(heard, 1000, 48000));

  auto again = r.load({0, 1, 0, 0});
  ASSERT_TRUE(again);
  json expected = *first;
  expected["reused"] = true;
  EXPECT_EQ(*again, expected);
  heard = r.render(0.5);
  EXPECT_GT(tone_power(heard, 1000, 48000), 100 * tone_power(heard, 440, 48000));
  auto st = r.engine.lock();
  EXPECT_FALSE(st->deck_slots[0]->stems->report.contains("reused"));  // the stored report stays plain
}

TEST(StemsLoad, StemsAtAnotherRateThanTheSongAreAligned) {
  StemsRig r;
  r.write_stems(48000);
  r.load_song(44100);
  auto report = r.load();
  ASSERT_TRUE(report) << report.error_text();
  EXPECT_EQ((*report)["align"]["stemRate"], 48000);
  EXPECT_EQ((*report)["align"]["songRate"], 44100);
  auto st = r.engine.lock();
  EXPECT_NEAR(st->deck_slots[0]->stems->stems->ratio, 48000.0 / 44100.0, 1e-4);
}

TEST(StemsLoad, Refusals) {
  struct Case {
    const char* what;
    std::function<void(StemsRig&)> arrange;
    uint64_t deck;
    std::string text;
  };
  const Case cases[] = {
      {"deck 4", [](StemsRig&) {}, 4, "No such deck."},
      {"another generation", [](StemsRig& r) { r.gen = 8; }, 0, "A newer song was loaded on this deck."},
      {"no song on the deck",
       [](StemsRig& r) { r.engine.lock()->deck_slots[0].reset(); }, 0, "A newer song was loaded on this deck."},
      {"no folder", [](StemsRig& r) { fs::remove_all(r.folder); }, 0,
       "The stems aren't on this PC: No such file or directory"},
      {"first missing part named in order",
       [](StemsRig& r) {
         fs::remove(r.folder / "bass.wav");
         fs::remove(r.folder / "drums.wav");
       },
       0, "The drums stem is missing."},
      {"only a part file", [](StemsRig& r) { fs::rename(r.folder / "vocals.wav", r.folder / "vocals.part"); }, 0,
       "The vocals stem is missing."},
      {"an unreadable stem", [](StemsRig& r) { std::ofstream(r.folder / "other.wav") << "no audio here"; }, 0,
       "A stem file can't be read: This format can't be played by the native decks yet."},
      {"stems at different rates",
       [](StemsRig& r) { write_float_wav(r.folder / "bass.wav", 44100, 2, stem(2, 44100, 3.0)); }, 0,
       "The stems don't match each other (different sample rates)."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    StemsRig r;
    r.write_stems(48000);
    r.load_song();
    c.arrange(r);
    auto report = load_deck_stems(r.engine, c.deck, r.folder, kSha, r.gen, {1, 1, 1, 1}, true);
    ASSERT_FALSE(report);
    EXPECT_EQ(report.error_text(), c.text);
    auto st = r.engine.lock();
    if (st->deck_slots[0]) {
      EXPECT_FALSE(st->deck_slots[0]->stems);
    }
  }
}

TEST(StemsLoad, AFullCommandRingIsAFailureAndTheNextRequestLoadsAgain) {
  StemsRig r;
  r.write_stems(48000);
  r.load_song();
  {
    auto st = r.engine.lock();
    for (uint64_t i = 0; i < kCommandRingCapacity; ++i)
      ASSERT_TRUE(push_mixer_command(*st->mixer_handle, MixerCommand::for_deck(deck_cmd::kReport, 0, OnPayload{})));
  }
  auto refused = r.load();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error_text(), "The audio thread isn't responding.");
  EXPECT_FALSE(r.engine.lock()->deck_slots[0]->stems);

  auto loaded = r.load();
  ASSERT_TRUE(loaded) << loaded.error_text();
  EXPECT_FALSE(loaded->contains("reused"));
}

// A stem that keeps decoding: a pipe that gets 1.5 s of audio, then nothing
// more until the test lets it end.
struct SlowStem {
  std::promise<void> release;
  std::thread writer;
  explicit SlowStem(const fs::path& path) {
    // The load may stop reading before everything is written.
    std::signal(SIGPIPE, SIG_IGN);
    EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
    writer = std::thread([path, done = release.get_future()]() mutable {
      std::ofstream out(path, std::ios::binary);
      const auto x = stem(3, 48000, 1.5);
      // The header announces 3 s; the rest only comes as the pipe closes.
      write_wav_header(out, 48000, 2, 3, uint32_t(2 * 4 * 48000 * 3));
      out.write(reinterpret_cast<const char*>(x.data()), std::streamsize(x.size() * 4));
      out.flush();
      done.wait();
    });
  }
  ~SlowStem() {
    release.set_value();
    writer.join();
  }
};

// A loaded song whose "other" stem keeps decoding.
struct SlowStemsRig : StemsRig {
  std::unique_ptr<SlowStem> slow;
  SlowStemsRig() {
    write_stems(48000);
    fs::remove(folder / "other.wav");
    slow = std::make_unique<SlowStem>(folder / "other.wav");
    load_song();
  }
};

TEST(StemsLoad, ANewerSongEndsTheWait) {
  SlowStemsRig r;
  // The load's first pause says it has opened the stems and waits on the slow one.
  std::atomic<bool> waiting{false};
  StemsWaitClock clock;
  clock.sleep = [&](std::chrono::milliseconds d) {
    waiting = true;
    std::this_thread::sleep_for(d);
  };
  auto load = std::async(std::launch::async, [&] { return r.load({1, 1, 1, 1}, true, 0, clock); });
  ASSERT_TRUE(wait_for([&] { return waiting.load(); }, 60s));
  r.engine.lock()->load_generations[0] = 8;
  ASSERT_EQ(load.wait_for(60s), std::future_status::ready);
  auto report = load.get();
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error_text(), "A newer song was loaded on this deck.");
  EXPECT_FALSE(r.engine.lock()->deck_slots[0]->stems);
}

TEST(StemsLoad, GivesUpAfterThreeMinutesOfDecoding) {
  SlowStemsRig r;
  // Each look at the clock is a minute later; exactly 180 s still waits.
  auto t = std::chrono::steady_clock::time_point{};
  int sleeps = 0;
  StemsWaitClock clock{[&] { return t += 60s; }, [&](std::chrono::milliseconds) { ++sleeps; }};
  auto report = r.load({1, 1, 1, 1}, true, 0, clock);
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error_text(), "The stems took too long to decode.");
  EXPECT_EQ(sleeps, 3);  // at 60, 120 and 180 s waited; at 240 s given up
}

}  // namespace
