// Song decoding for the decks, on fixtures made at test time: a WAV written
// here sample by sample, and the other formats transcoded from it by the
// ffmpeg command-line tool.
#include "vt-audio/decks/deck_decode.h"

#include <gtest/gtest.h>

#include "wav_fixture.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace vt::audio;

namespace {

// Two seconds of a 441 Hz sine at half scale on the left and a quarter on
// the right, one second of silence, then one more second of the sine.
constexpr uint32_t kRate = 48000;
// Returns interleaved left and right samples, two per frame. The sides differ in level, so swapped
// channels would show up in the comparisons.
std::vector<int16_t> sine_then_silence() {
  std::vector<int16_t> pcm;
  for (uint32_t i = 0; i < 4 * kRate; ++i) {
    const bool silent = i >= 2 * kRate && i < 3 * kRate;
    const double s = silent ? 0.0 : std::sin(2 * M_PI * 441.0 * i / kRate);
    pcm.push_back(static_cast<int16_t>(std::lround(s * 16384)));
    pcm.push_back(static_cast<int16_t>(std::lround(s * 8192)));
  }
  return pcm;
}

int run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

// Quotes a path for the shell commands below; the path must not contain a single quote itself.
std::string q(const fs::path& p) { return "'" + p.string() + "'"; }

// What the ffmpeg tool decodes from a file, as 16-bit stereo.
std::vector<int16_t> reference_decode(const fs::path& file) {
  // Raw little-endian samples on standard output can be read straight into int16_t on a
  // little-endian machine. With two channels the result holds twice as many values as frames.
  const std::string cmd = "ffmpeg -v error -i " + q(file) + " -f s16le -ac 2 -";
  std::vector<int16_t> out;
  FILE* p = ::popen(cmd.c_str(), "r");
  int16_t buf[4096];
  size_t n;
  while ((n = std::fread(buf, sizeof(int16_t), 4096, p)) > 0) out.insert(out.end(), buf, buf + n);
  ::pclose(p);
  return out;
}

// Polls for at most 6000 times 5 ms, about 30 seconds, so a stuck worker gives a failed
// expectation and not a hanging test. The same pointer comes back so that the call can wrap an
// opened song.
std::shared_ptr<TrackAudio> wait_finished(std::shared_ptr<TrackAudio> t) {
  for (int i = 0; i < 6000 && !t->finished.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(t->finished.load());
  return t;
}

// A frame is one 32-bit word with the left sample in the low half and the right in the high half.
// The cast restores the sign: 0x8000FFFF is -1 on the left and -32768 on the right.
int16_t left(uint32_t w) { return static_cast<int16_t>(w & 0xFFFF); }
int16_t right(uint32_t w) { return static_cast<int16_t>(w >> 16); }

}  // namespace

TEST(DeckDecode, EveryNativeFormatDecodesToTheToolsFramesWithItsSineAndSilence) {
  TempDir dir;
  const auto pcm = sine_then_silence();
  const fs::path wav = dir.path / "source.wav";
  write_wav(wav, kRate, 2, 1, pcm.data(), static_cast<uint32_t>(pcm.size() * 2));
  struct Case {
    const char* name;
    const char* codec;  // ffmpeg encoder options
    bool lossless;
  };
  const Case cases[] = {
      {"song.wav", "-c:a pcm_s16le", true},     {"song.flac", "-c:a flac", true},
      {"song.aiff", "-c:a pcm_s16be", true},    {"song.aif", "-c:a pcm_s16be -f aiff", true},
      {"alac.m4a", "-c:a alac", true},          {"aac.m4a", "-c:a aac -b:a 192k", false},
      {"song.mp4", "-c:a aac -b:a 192k", false}, {"song.aac", "-c:a aac -b:a 192k", false},
      {"song.mp3", "-c:a libmp3lame -b:a 192k", false}, {"song.ogg", "-c:a libvorbis -q:a 6", false},
      {"song.oga", "-c:a libvorbis -q:a 6 -f ogg", false}, {"song.opus", "-c:a libopus -b:a 160k", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = dir.path / c.name;
    if (file != wav) {
      ASSERT_EQ(run("ffmpeg -v error -y -i " + q(wav) + " " + c.codec + " " + q(file)), 0);
    }
    auto opened = open_deck_file(file);
    ASSERT_TRUE(opened.ok()) << opened.error_text();
    // Opening can return while a worker is still decoding, so the counts are read after it has
    // finished.
    auto song = wait_finished(*opened);
    EXPECT_EQ(song->rate, kRate);
    EXPECT_FALSE(song->error()) << *song->error();
    EXPECT_EQ(song->cut_frames.load(), 0u);
    const uint64_t n = song->decoded.load();
    const auto ref = reference_decode(file);
    EXPECT_EQ(n, ref.size() / 2) << "every frame the decoder holds back at the end is drained";
    // Zero means that no length is known, so there is nothing to compare. Otherwise kRate / 20
    // allows 2400 frames, or 50 ms, of difference.
    if (song->expected) {
      EXPECT_NEAR(static_cast<double>(song->expected), static_cast<double>(n), kRate / 20) << "declared length";
    }
    if (c.lossless) {
      // Lossless formats must give back the source itself, not just what the tool decodes. This
      // has to be an ASSERT because the loop below uses n to index pcm.
      ASSERT_EQ(n, pcm.size() / 2);
      for (uint64_t i = 0; i < n; ++i) {
        ASSERT_EQ(left(song->frames[i]), pcm[2 * i]) << i;
        ASSERT_EQ(right(song->frames[i]), pcm[2 * i + 1]) << i;
      }
      continue;
    }
    int peak_l = 0, peak_r = 0, silence = 0, off_by = 0;
    for (uint64_t i = 0; i < n; ++i) {
      const int l = left(song->frames[i]), r = right(song->frames[i]);
      // Peaks are taken from 0.5 to 1.5 seconds, well inside the first stretch of sine. The
      // silence check below runs from 2.1 to 2.9 seconds, which leaves out the edges where a lossy
      // codec smears the tone.
      if (i > kRate / 2 && i < 3 * kRate / 2) {
        peak_l = std::max(peak_l, std::abs(l));
        peak_r = std::max(peak_r, std::abs(r));
      }
      if (i > 2 * kRate + kRate / 10 && i < 3 * kRate - kRate / 10) silence = std::max({silence, std::abs(l), std::abs(r)});
      // The bound keeps this from reading past ref when the two lengths differ, which the
      // expectation above reports without ending the test.
      if (2 * i + 1 < ref.size()) off_by = std::max({off_by, std::abs(l - ref[2 * i]), std::abs(r - ref[2 * i + 1])});
    }
    // The sine's level within what the lossy encoders leave of it.
    EXPECT_NEAR(peak_l, 16384, 16384 * 0.08);
    EXPECT_NEAR(peak_r, 8192, 8192 * 0.08);
    EXPECT_LE(silence, 40) << "silence stays silent";
    EXPECT_LE(off_by, 1) << "same samples as the tool, up to rounding";
  }
}

TEST(DeckDecode, SampleConversionMonoAndShortFiles) {
  TempDir dir;
  // Float samples at the edges of the 16-bit range, in a mono file shorter
  // than one second: it returns fully decoded, the same on both sides.
  const std::vector<float> mono = {1.0f, -1.0f, 0.5f, -0.5f, 2.0f, -2.0f, 0.25f / 32768, 1.5f / 32768, 0.0f};
  write_wav(dir.path / "edges.wav", 44100, 1, 3, mono.data(), static_cast<uint32_t>(mono.size() * 4));
  auto opened = open_deck_file(dir.path / "edges.wav");
  ASSERT_TRUE(opened.ok()) << opened.error_text();
  auto song = *opened;
  EXPECT_TRUE(song->finished.load()) << "a short file returns once fully decoded";
  ASSERT_EQ(song->decoded.load(), mono.size());
  EXPECT_EQ(song->rate, 44100u);
  // Samples are scaled by 32768 and then limited, so 1.0 gives 32767 while -1.0 fits exactly. 0.25
  // of a step rounds to 0 and 1.5 steps round to 2.
  const int16_t want[] = {32767, -32768, 16384, -16384, 32767, -32768, 0, 2, 0};
  for (size_t i = 0; i < mono.size(); ++i) {
    EXPECT_EQ(left(song->frames[i]), want[i]) << i;
    EXPECT_EQ(right(song->frames[i]), want[i]) << i;
  }
  EXPECT_EQ(song->expected, mono.size());
  // The buffer has room for the declared length plus one second: 9 + 44100 = 44109 frames.
  EXPECT_EQ(song->capacity, mono.size() + 44100);

  struct Rounding {
    float x;
    int16_t s;
  };
  // Halves round away from zero in both directions. NaN becomes silence, and the infinities stop
  // at the ends of the range.
  for (auto [x, s] : {Rounding{0.5f / 32768, 1}, Rounding{-0.5f / 32768, -1}, Rounding{NAN, 0},
                      Rounding{INFINITY, 32767}, Rounding{-INFINITY, -32768}}) {
    EXPECT_EQ(to_pcm16(x), s) << x;
  }
}

TEST(DeckDecode, ExtensionHints) {
  struct Case {
    const char* path;
    std::optional<std::string> hint;
  };
  // The hint is the text after the last dot with its case kept. A name that merely starts with a
  // dot has no extension, and a dot at the end gives no hint rather than an empty one.
  const Case cases[] = {{"/m/a.mp3", "mp3"}, {"/m/a.b.FLAC", "FLAC"}, {"/m/noext", std::nullopt},
                        {"/m/.hidden", std::nullopt}, {"..", std::nullopt}, {"/m/dot.", std::nullopt}};
  for (const Case& c : cases) EXPECT_EQ(extension_hint(c.path), c.hint) << c.path;
}

TEST(DeckDecode, ABadFileGivesItsSentence) {
  TempDir dir;
  const auto pcm = sine_then_silence();
  const fs::path wav = dir.path / "source.wav";
  write_wav(wav, kRate, 2, 1, pcm.data(), static_cast<uint32_t>(pcm.size() * 2));
  // The three files made here reach different refusals: a picture stream with no sound, a WAV with
  // an unsupported codec, and a container that is not accepted at all.
  ASSERT_EQ(run("ffmpeg -v error -y -f lavfi -i color=c=black:s=16x16:d=1 -c:v mpeg4 " + q(dir.path / "video.mp4")), 0);
  ASSERT_EQ(run("ffmpeg -v error -y -i " + q(wav) + " -c:a adpcm_ms " + q(dir.path / "adpcm.wav")), 0);
  ASSERT_EQ(run("ffmpeg -v error -y -i " + q(wav) + " -c:a wmav2 " + q(dir.path / "song.wma")), 0);
  {
    std::ofstream junk(dir.path / "junk.mp3", std::ios::binary);
    // Computed bytes give the same junk on every run, so the outcome does not depend on chance.
    for (int i = 0; i < 20000; ++i) junk.put(static_cast<char>((i * 7919) % 251));
    std::ofstream(dir.path / "empty.flac");
    std::ofstream(dir.path / "list.m3u") << "#EXTM3U\n" << wav.string() << "\n";
  }
  fs::create_directory(dir.path / "folder.mp3");
  // A file whose name hides nothing but a playlist of another file.
  fs::copy_file(dir.path / "list.m3u", dir.path / "list.mp3");
  struct Case {
    const char* name;
    std::string text;
  };
  const std::string format = "This format can't be played by the native decks yet.";
  // The playlists name a real, playable WAV, so getting the format sentence shows that they were
  // not followed, even under an .mp3 name. A folder gets that sentence too, whereas an empty .flac
  // is refused for its sample rate.
  const Case cases[] = {
      {"missing.mp3", "Can't open the file: No such file or directory"},
      {"junk.mp3", format},
      {"folder.mp3", format},
      {"empty.flac", "Unknown sample rate."},
      {"list.m3u", format},
      {"list.mp3", format},
      {"song.wma", format},
      {"video.mp4", "No audio in this file."},
      {"adpcm.wav", "This codec can't be played by the native decks yet."},
  };
  for (const Case& c : cases) {
    auto r = open_deck_file(dir.path / c.name);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error_text(), c.text) << c.name;
  }
}

TEST(DeckDecode, TruncatedFilesEndWhereTheirDataEnds) {
  TempDir dir;
  const auto pcm = sine_then_silence();
  const fs::path wav = dir.path / "source.wav";
  write_wav(wav, kRate, 2, 1, pcm.data(), static_cast<uint32_t>(pcm.size() * 2));
  for (const char* name : {"cut.flac", "cut.mp3", "cut.m4a", "cut.wav"}) {
    SCOPED_TRACE(name);
    const fs::path file = dir.path / name;
    ASSERT_EQ(run("ffmpeg -v error -y -i " + q(wav) + " " + q(file)), 0);
    // Keeps the first 60 percent of the bytes.
    fs::resize_file(file, fs::file_size(file) * 6 / 10);
    auto r = open_deck_file(file);
    if (!r.ok()) {
      // An index at the file's end (mp4) may be gone with the tail.
      EXPECT_EQ(r.error_text(), "This format can't be played by the native decks yet.");
      continue;
    }
    auto song = wait_finished(*r);
    // The bounds are loose because compressed bytes are not spread evenly over time; the silent
    // second may take up very few of them.
    EXPECT_GT(song->decoded.load(), uint64_t{kRate});
    EXPECT_LT(song->decoded.load(), uint64_t{4 * kRate});
    // Once decoding has finished, the usable length is what was really decoded, even if the header
    // still promises the full four seconds.
    EXPECT_EQ(song->available_frames(), song->decoded.load());
  }
}

TEST(DeckDecode, PlayableWhileDecodingAndDetachStopsTheWorker) {
  TempDir dir;
  const fs::path file = dir.path / "long.flac";
  // At 900 seconds there are 43.2 million frames to decode, so the worker should still be busy
  // when the test detaches it.
  ASSERT_EQ(run("ffmpeg -v error -y -f lavfi -i anullsrc=r=48000:cl=stereo -t 900 -c:a flac " + q(file)), 0);
  auto r = open_deck_file(file);
  ASSERT_TRUE(r.ok()) << r.error_text();
  auto song = *r;
  EXPECT_GE(song->decoded.load(), uint64_t{kRate}) << "at least a second is ready";
  EXPECT_EQ(song->expected, uint64_t{900} * kRate);
  EXPECT_GE(song->available_frames(), song->expected) << "positions up to the declared end are accepted";
  song->detach.store(true);
  // A detached worker also sets finished, so this wait ends early instead of running out.
  wait_finished(song);
  EXPECT_LT(song->decoded.load(), song->expected) << "stopped at its next packet";
  const uint64_t kept = song->decoded.load();
  // The usable length falls from the declared end to what was decoded before the stop.
  EXPECT_EQ(song->available_frames(), kept);
}

TEST(DeckDecode, ASongOfUnknownLengthIsCutAtTwentyMinutesAndSaysSo) {
  TempDir dir;
  const fs::path file = dir.path / "long.mp3";
  // No length header: the length is only estimated from the bit rate.
  ASSERT_EQ(run("ffmpeg -v error -y -f lavfi -i anullsrc=r=8000:cl=mono -t 1230 -c:a libmp3lame -b:a 8k "
                "-write_xing 0 " + q(file)),
            0);
  auto r = open_deck_file(file);
  ASSERT_TRUE(r.ok()) << r.error_text();
  auto song = wait_finished(*r);
  // An estimated length is not taken as a declared one. With none, the capacity is a fixed 1200
  // seconds, here 9,600,000 frames.
  EXPECT_EQ(song->expected, 0u);
  EXPECT_EQ(song->capacity, uint64_t{8000} * 1200);
  EXPECT_EQ(song->decoded.load(), song->capacity);
  // The file runs 30 seconds past the limit; asking for more than 25 leaves room for small
  // differences in the encoded length.
  EXPECT_GT(song->cut_frames.load(), uint64_t{8000} * 25);
  // Being cut is reported through cut_frames and does not count as an error.
  EXPECT_FALSE(song->error());
}
