// WAV answers for the page: the header and both sample forms, and whole-file
// decoding of fixtures written here (WAV by our own writer, FLAC transcoded
// from it by the ffmpeg command-line tool).
#include "vt-audio/media/decode_to_wav.h"
#include "vt-audio/media/wav_encode.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace vt::audio;

namespace {

// The process id keeps test programs running side by side apart, and the static counter does the
// same for several directories within one process. The destructor deletes the directory with its
// contents, so a path handed out by write() is good only while the TempDir lives.
struct TempDir {
  fs::path path;
  TempDir() {
    static int n = 0;
    path = fs::temp_directory_path() / ("vt-wav-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
    fs::create_directories(path);
  }
  ~TempDir() { fs::remove_all(path); }
  fs::path write(const std::string& name, const std::string& bytes) const {
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the path goes back to a caller that reads the file. Binary mode keeps the bytes unchanged.
    std::ofstream(path / name, std::ios::binary) << bytes;
    return path / name;
  }
};

// Little-endian read that starts from the highest byte: 44 AC 00 00 gives 0xAC44, which is 44100.
// The cast to uint8_t stops a char of 0x80 or more from being sign-extended into the upper bits.
// The caller must make sure that four bytes exist at `at`.
uint32_t u32_at(const std::string& b, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(b[at + i]);
  return v;
}
uint16_t u16_at(const std::string& b, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(b[at]) | static_cast<uint8_t>(b[at + 1]) << 8);
}

struct Header {
  uint32_t riff_size, rate, byte_rate, data_length;
  uint16_t tag, channels, block_align, bits;
};
// Reads the fixed 44-byte layout. A format chunk of 16 bytes starting at offset 20 puts the "data"
// tag at 36 and the samples at 44, so these offsets hold only while the checks here pass. The
// checks are EXPECT because ASSERT cannot be used in a function that returns a value.
Header header_of(const std::string& b) {
  EXPECT_GE(b.size(), 44u);
  EXPECT_EQ(b.substr(0, 4), "RIFF");
  EXPECT_EQ(b.substr(8, 8), "WAVEfmt ");
  EXPECT_EQ(u32_at(b, 16), 16u);
  EXPECT_EQ(b.substr(36, 4), "data");
  return {u32_at(b, 4), u32_at(b, 24), u32_at(b, 28), u32_at(b, 40),
          u16_at(b, 20), u16_at(b, 22), u16_at(b, 32), u16_at(b, 34)};
}

// A stereo sine at half scale, `frames` long.
std::vector<float> sine(size_t frames, uint32_t rate) {
  std::vector<float> out;
  for (size_t i = 0; i < frames; ++i) {
    const float v = 0.5f * static_cast<float>(std::sin(2.0 * M_PI * 441.0 * double(i) / rate));
    out.push_back(v);
    // The right channel is the negated left, so the result holds 2 * frames interleaved values.
    out.push_back(-v);
  }
  return out;
}

// A 24-bit PCM WAV of the samples.
std::string wav24(const std::vector<float>& samples, uint32_t rate) {
  std::string out;
  // The size counts samples of both channels at three bytes each, so 4410 frames give 8820 * 3 =
  // 26460 bytes.
  write_wav_header(out, kWavFormatPcm, 24, rate, 2, static_cast<uint32_t>(samples.size() * 3));
  for (float x : samples) {
    // Full scale is 2^23 - 1, so 0.5 becomes 4194303.5 and rounds to 4194304, stored as the bytes
    // 00 00 40.
    const auto v = static_cast<int32_t>(std::lround(double(x) * 8388607.0));
    for (int i = 0; i < 3; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  }
  return out;
}

// Returns 0 when the command succeeds. Its output is thrown away, so a failed ffmpeg call, or a
// machine without ffmpeg, shows up just as a non-zero status.
int run(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }
// The quotes keep a temp path with spaces in one shell argument; the path itself must hold no
// single quote.
std::string q(const fs::path& p) { return "'" + p.string() + "'"; }

}  // namespace

// One second is 48000 frames * 2 channels * 4 bytes = 384000 bytes of data, which is also the byte
// rate. The RIFF size leaves out its own first 8 bytes: 384000 + 44 - 8 = 384036. Tag 3 marks IEEE
// float samples.
TEST(WavEncode, HeaderOfOneSecondStereoFloatAt48k) {
  std::vector<float> samples(96000, 0.25f);
  const std::string wav = encode_wav_f32(samples.data(), samples.size(), 48000, 2);
  ASSERT_EQ(wav.size(), 44u + 384000u);
  const Header h = header_of(wav);
  EXPECT_EQ(h.data_length, 384000u);
  EXPECT_EQ(h.riff_size, 384036u);
  EXPECT_EQ(h.byte_rate, 384000u);
  EXPECT_EQ(h.block_align, 8);
  EXPECT_EQ(h.tag, 3);
  EXPECT_EQ(h.bits, 32);
  float first;
  std::memcpy(&first, wav.data() + 44, 4);
  EXPECT_EQ(first, 0.25f);
}

TEST(WavEncode, SixteenBitConversionTable) {
  const struct {
    float in;
    int16_t out;
  } rows[] = {{1.0f, 32767}, {-1.0f, -32767}, {0.5f, 16384}, {2.0f, 32767}, {-3.0f, -32767},
              {0.0f, 0},     {NAN, 0},        {INFINITY, 32767}, {-INFINITY, -32767}, {0.25f, 8192}, {-0.25f, -8192}};
  std::vector<float> in;
  for (const auto& r : rows) in.push_back(r.in);
  const std::string wav = encode_wav_i16(in.data(), in.size(), 44100, 1);
  const Header h = header_of(wav);
  EXPECT_EQ(h.tag, 1);
  EXPECT_EQ(h.bits, 16);
  EXPECT_EQ(h.block_align, 2);
  EXPECT_EQ(h.byte_rate, 88200u);
  ASSERT_EQ(h.data_length, 2 * in.size());
  for (size_t i = 0; i < in.size(); ++i)
    EXPECT_EQ(static_cast<int16_t>(u16_at(wav, 44 + 2 * i)), rows[i].out) << "row " << i;
}

TEST(DecodeToWav, PassesTheFileThroughWhenNoConversionIsAsked) {
  TempDir dir;
  // The explicit length of 19 takes in the embedded NUL, the 0xff byte and the literal's own
  // terminator. Without it the string would end at the first NUL, and the test would not cover
  // binary content.
  const std::string bytes = std::string("not audio at all\0\xff", 19);
  auto out = decode_to_wav_task(dir.write("song.mp3", bytes), false);
  ASSERT_TRUE(out) << out.error_text();
  EXPECT_EQ(*out, bytes);
  EXPECT_FALSE(decode_to_wav_task(dir.path / "gone.mp3", false));
  EXPECT_EQ(decode_to_wav_task(dir.path / "gone.mp3", false).error_text(), "No such file or directory");
}

// A 16-bit source is answered as 16-bit PCM; 24-bit and float sources are answered as 32-bit
// float, which keeps the detail 16 bits would lose. The FLAC rows show that the depth counts, not
// the container.
TEST(DecodeToWav, FormFollowsTheSourceDepth) {
  TempDir dir;
  const uint32_t rate = 44100;
  const std::vector<float> samples = sine(4410, rate);
  const fs::path w16 = dir.write("a16.wav", encode_wav_i16(samples.data(), samples.size(), rate, 2));
  const fs::path w24 = dir.write("a24.wav", wav24(samples, rate));
  const fs::path wf = dir.write("af.wav", encode_wav_f32(samples.data(), samples.size(), rate, 2));
  // A name of a leading dot only gives the prober no hint; it finds the format by content.
  const fs::path dotted = dir.write(".hidden", encode_wav_i16(samples.data(), samples.size(), rate, 2));
  ASSERT_EQ(run("ffmpeg -v error -y -i " + q(w16) + " -c:a flac " + q(dir.path / "f16.flac")), 0);
  ASSERT_EQ(run("ffmpeg -v error -y -i " + q(w24) + " -c:a flac " + q(dir.path / "f24.flac")), 0);

  const struct {
    fs::path file;
    uint16_t tag, bits, align;
  } rows[] = {{w16, 1, 16, 4},
              {dir.path / "f16.flac", 1, 16, 4},
              {dotted, 1, 16, 4},
              {w24, 3, 32, 8},
              {dir.path / "f24.flac", 3, 32, 8},
              {wf, 3, 32, 8}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.file.filename().string());
    auto out = decode_to_wav_task(r.file, true);
    ASSERT_TRUE(out) << out.error_text();
    const Header h = header_of(*out);
    EXPECT_EQ(h.tag, r.tag);
    EXPECT_EQ(h.bits, r.bits);
    EXPECT_EQ(h.block_align, r.align);
    EXPECT_EQ(h.channels, 2);
    EXPECT_EQ(h.rate, rate);
    EXPECT_EQ(h.data_length, samples.size() * r.bits / 8);
    EXPECT_EQ(out->size(), 44u + h.data_length);
    // The middle of the song comes back as it went in, within the 16-bit step.
    const size_t i = 1001;
    // The float is copied out of the byte string with memcpy, since a string's bytes can't be read
    // through a float pointer. The 16-bit branch divides by 32767, the scale the encoder
    // multiplied by.
    const float got = r.bits == 32 ? [&] {
      float f;
      std::memcpy(&f, out->data() + 44 + 4 * i, 4);
      return f;
    }()
                                   : static_cast<int16_t>(u16_at(*out, 44 + 2 * i)) / 32767.0f;
    EXPECT_NEAR(got, samples[i], 1.0 / 16000.0);
  }
}

TEST(DecodeToWav, RefusalTexts) {
  TempDir dir;
  // Zero samples give a valid file of a header alone, so opening it succeeds and the refusal comes
  // from finding nothing to decode.
  const fs::path empty_wav = dir.write("empty.wav", encode_wav_i16(nullptr, 0, 44100, 2));
  const fs::path junk = dir.write("junk.mp3", std::string(4096, '\x01'));
  const fs::path text = dir.write("notes.txt", "hello");
  EXPECT_EQ(decode_to_wav_task(empty_wav, true).error_text(), "no audio decoded");
  // A song whose WAV data would pass what the header can hold is refused
  // rather than answered with wrapped sizes.
  const std::vector<float> samples = sine(1000, 44100);
  const fs::path song = dir.write("long.wav", encode_wav_i16(samples.data(), samples.size(), 44100, 2));
  // 1000 frames * 2 channels * 2 bytes make 4000 bytes of data. The limit is inclusive: 3999
  // refuses the song and 4000 lets it through.
  EXPECT_EQ(decode_to_wav_task(song, true, 3999).error_text(), kWavTooLongText);
  EXPECT_TRUE(decode_to_wav_task(song, true, 4000));
  EXPECT_EQ(decode_to_wav_task(dir.path / "gone.aiff", true).error_text(), "No such file or directory");
  // A film with a video stream and no sound: the container is recognised, so the answer differs
  // from the one for junk.
  ASSERT_EQ(run("ffmpeg -v error -y -f lavfi -i color=c=black:s=16x16:d=0.2 -c:v mpeg4 " + q(dir.path / "film.mp4")), 0);
  EXPECT_EQ(decode_to_wav_task(dir.path / "film.mp4", true).error_text(), "no audio track");
  for (const fs::path& p : {junk, text}) {
    auto out = decode_to_wav_task(p, true);
    ASSERT_FALSE(out);
    // rfind with position 0 can match only at the start, so this tests the prefix and leaves the
    // rest of the message open.
    EXPECT_EQ(out.error_text().rfind("not a supported audio file: ", 0), 0u) << out.error_text();
  }
}
