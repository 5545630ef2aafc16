// The mix recorder end to end: blocks through the tap into WAV parts, the
// conversions bit for bit, part and name rules, free space and write faults,
// start refusals, pause, stop, discard, and the page's own sound.
#include <fcntl.h>
#include <signal.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <fstream>
#include <limits>
#include <mutex>

#include <gtest/gtest.h>

#include "os/disk.h"
#include "vt-audio/recorder/recorder.h"
#include "vt-audio/recorder/recorder_wav.h"
#include "vt-audio/tests/recorder_fixture.h"

namespace vt::audio {
namespace {

using test::engine_with_master;
using test::eventually;
using test::feed_block;
using test::read_wav;
using test::RecorderFolder;
using test::sine_block;
using test::StepClock;
namespace fs = std::filesystem;

// Drives the mix recorder from blocks handed to its tap down to the bytes in the WAV files. The
// end-to-end tests build a Recording, start it, feed blocks, stop it, then compare its status and
// files with numbers worked out by hand or by ExpectedPcm. Others call the WAV and page-queue
// functions directly. Disk faults and time are set through a disk and a clock shared with the
// running recorder, which works on its own thread, so tests wait for a status with `eventually`
// before they change either. Two tests fork: one to kill the child mid-recording, one to fill a
// small real disk.
constexpr uint64_t kGiB = 1ull << 30;

// The expected PCM of `x`, computed from the rules directly: 24-bit rounds
// halves away from zero; 16-bit adds triangular dither from two xorshift32
// steps per sample.
struct ExpectedPcm {
  // Dither state carried from sample to sample. It has to begin at the same seed as the recording
  // under test and walk its samples in file order, so a new instance goes with each recording.
  // 24-bit samples leave it untouched.
  uint32_t s = 0x9e3779b9u;
  // One xorshift32 step. Zero would map to zero for good, so the state must start out nonzero.
  static uint32_t step(uint32_t v) {
    v ^= v << 13;
    v ^= v >> 17;
    v ^= v << 5;
    return v;
  }
  // Left and right samples draw from one dither sequence, so this is called once per interleaved
  // sample, not once per frame. The result is the signed integer that WavFile::sample reads back.
  int32_t next(float x, bool wav24) {
    if (wav24) {
      // The order of the arguments lets a NaN through: std::max(x, -1.0f) returns its first
      // argument when the comparison is false, and std::min does the same. Swapped, a NaN would
      // turn into full scale before the check below saw it. As an example, 2.0 clamps to 1.0 and
      // gives 8388607.
      float v = std::min(std::max(x, -1.0f), 1.0f) * 8388607.0f;
      if (std::isnan(v)) return 0;
      return static_cast<int32_t>(std::round(v));
    }
    uint32_t u1 = step(s), u2 = step(u1);
    // Saved before the NaN return below, so a NaN sample uses up its two steps like any other and
    // the dither of the samples after it stays in line.
    s = u2;
    // The difference of two values in 0..1 is triangular around zero. Divided by 32768, it moves a
    // sample by at most about one 16-bit step either way.
    float d = (float(u1) * (1.0f / 4294967296.0f) - float(u2) * (1.0f / 4294967296.0f)) * (1.0f / 32768.0f);
    float v = x + d;
    if (std::isnan(v)) return 0;
    // The clamp comes after the dither is added, so a full-scale sample pushed past 1.0 ends at
    // 32767 and does not wrap when stored in 16 bits.
    v = std::min(std::max(v, -1.0f), 1.0f) * 32767.0f;
    return static_cast<int32_t>(std::min(32767.0f, std::max(-32768.0f, std::round(v))));
  }
};

// One engine with a recorder, on a disk and a clock the test controls. The order of the members
// matters: `dir` comes first because the engine is built from its path and the folder must be
// removed last, and `engine` comes last so that it is destroyed while the sink's lock and records
// still exist.
struct Recording {
  RecorderFolder dir;
  std::shared_ptr<os::FakeDisk> disk = std::make_shared<os::FakeDisk>();
  StepClock clock;
  // The sink's records outlive the engine, whose recorder may still send.
  std::mutex events_lock;
  // Guarded by events_lock, since the sink can be called from the recorder's thread while the test
  // reads.
  std::vector<nlohmann::json> events;
  AudioEngine engine;

  // Free space starts at 10 GiB, well above both the 500 MiB a start needs and the 200 MiB below
  // which a recording ends, so only tests that lower it meet those limits. The sink captures
  // `this`, so the object has to stay where it was built.
  explicit Recording(uint32_t rate = 48000) : engine(engine_with_master(dir.path(), rate)) {
    disk->set_free_bytes(10 * kGiB);
    install_event_sink(*engine.event_sink,
                       std::make_shared<const std::function<void(nlohmann::json)>>([this](nlohmann::json e) {
                         std::lock_guard lock(events_lock);
                         events.push_back(std::move(e));
                       }));
  }
  // Not created here, so the first start in a test also has to make the folder.
  fs::path folder() const { return dir.path() / "Recordings"; }
  // A request that tests may still alter before starting, for example its folder or part limit. It
  // shares the disk and the clock's offset with this object, so set_file_limit or advance called
  // later reach a recording already under way.
  RecorderStartRequest request(bool wav24 = false, std::string name = "Mix") {
    RecorderStartRequest r;
    r.engine = engine;
    r.folder = folder();
    r.name = std::move(name);
    r.wav24 = wav24;
    r.disk = disk;
    r.clock = clock.fn();
    return r;
  }
  Result<RecorderStatus> start(bool wav24 = false) { return recorder_start_task(request(wav24)); }
  std::string state() { return recorder_status_snapshot(engine).state; }
  // Returns copies taken under the lock, so callers can look through them while more events
  // arrive.
  std::vector<nlohmann::json> events_of(const std::string& type) {
    std::lock_guard lock(events_lock);
    std::vector<nlohmann::json> out;
    for (const auto& e : events)
      if (e["type"] == type) out.push_back(e);
    return out;
  }
};

// Ten blocks of 480 frames and four frames of edge values make 4804 frames. That is 44 + 4804 * 4
// = 19260 bytes at 16 bits and 44 + 4804 * 6 = 28868 at 24. The samples are compared exactly, so a
// changed rounding, clamp or dither order shows at the index printed.
TEST(RecorderWav, SamplesMatchTheSignalBitForBit) {
  for (bool wav24 : {false, true}) {
    SCOPED_TRACE(wav24 ? "24-bit" : "16-bit");
    Recording rec;
    ASSERT_TRUE(rec.start(wav24));
    std::vector<float> signal;
    for (uint64_t b = 0; b < 10; ++b) {
      auto block = sine_block(b * 480, 480);
      signal.insert(signal.end(), block.begin(), block.end());
      ASSERT_TRUE(feed_block(rec.engine, block, 1'000'000 + b * 10'000, 48000));
    }
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The checks below go by position in this list: full scale at 0 and 1, the NaN at 2, and -2.0,
    // which must clamp, at 4. The count has to stay even, as the values are fed as stereo frames.
    std::vector<float> edges = {1.0f, -1.0f, nan, 2.0f, -2.0f, 0.5f, 1e-6f, -0.999f};
    signal.insert(signal.end(), edges.begin(), edges.end());
    ASSERT_TRUE(feed_block(rec.engine, edges, 1'100'000, 48000));
    RecorderStatus done = recorder_stop_task(rec.engine, false);
    EXPECT_EQ(done.state, "done");
    ASSERT_EQ(done.files.size(), 1u);
    EXPECT_EQ(done.frames, signal.size() / 2);
    const uint32_t align = wav24 ? 6 : 4;
    EXPECT_EQ(done.bytes, 44 + signal.size() / 2 * align);
    EXPECT_DOUBLE_EQ(done.saved_seconds, double(signal.size() / 2) / 48000.0);

    auto wav = read_wav(done.files[0]);
    ASSERT_TRUE(wav.valid());
    EXPECT_EQ(wav.rate(), 48000u);
    EXPECT_EQ(wav.block_align(), align);
    ASSERT_EQ(wav.samples(), signal.size());
    ExpectedPcm expected;
    // A single ExpectedPcm runs over the whole signal, because the dither goes on across block
    // borders.
    for (size_t i = 0; i < signal.size(); ++i) ASSERT_EQ(wav.sample(i), expected.next(signal[i], wav24)) << i;
    // Full scale stays inside the range and a NaN is silence.
    const size_t e = signal.size() - edges.size();
    if (wav24) {
      EXPECT_EQ(wav.sample(e), 8388607);
      EXPECT_EQ(wav.sample(e + 1), -8388607);
    } else {
      // Dither can take one step off full scale: (1 - 1/32768) * 32767 rounds to 32766. The clamp
      // to -1.0 scales to -32767, so even -2.0 stays above -32768.
      EXPECT_GE(wav.sample(e), 32766);
      EXPECT_LE(wav.sample(e + 1), -32766);
      EXPECT_GT(wav.sample(e + 4), -32768);
    }
    EXPECT_EQ(wav.sample(e + 2), 0);
  }
}

TEST(RecorderWav, HeaderFieldsForEachWidth) {
  auto h24 = wav_header(44100, true, 600);
  // The 600 data bytes are appended because valid() also asks that the file hold as much data as
  // its header claims.
  test::WavFile w24{std::string(h24.begin(), h24.end()) + std::string(600, '\0')};
  EXPECT_TRUE(w24.valid());
  // The byte rate is 44100 frames of 6 bytes.
  EXPECT_EQ(w24.u32(28), 264600u);
  EXPECT_EQ(w24.block_align(), 6);
  EXPECT_EQ(w24.u16(34), 24);
  // The sizes in the header are 32-bit. 5,000,000,000 does not fit, so the data size is held at
  // 0xFFFFFFFF - 36 = 0xFFFFFFDB, which leaves the RIFF size, 36 larger, exactly at the 32-bit
  // maximum.
  auto big = wav_header(48000, false, 5'000'000'000ull);
  test::WavFile wb{std::string(big.begin(), big.end())};
  EXPECT_EQ(wb.data_size(), 0xFFFFFFDBu);
  EXPECT_EQ(wb.u32(4), 0xFFFFFFFFu);
}

// A name counts as taken when either a .wav or an .mp3 has it, and the number goes up until both
// are free. For later parts the part number belongs to the base name, so the number that avoids a
// clash follows it: "Mix (part 2) (2).wav".
TEST(RecorderWav, NamesNeverTouchAnExistingWavOrMp3) {
  struct Case {
    std::vector<std::string> present;
    bool later;
    uint32_t part;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {{}, false, 1, "Mix.wav"},
      {{"Mix.wav"}, false, 1, "Mix (2).wav"},
      {{"Mix.mp3"}, false, 1, "Mix (2).wav"},
      {{"Mix.wav", "Mix (2).mp3"}, false, 1, "Mix (3).wav"},
      {{}, true, 2, "Mix (part 2).wav"},
      {{"Mix (part 2).wav"}, true, 2, "Mix (part 2) (2).wav"},
      {{"Mix (part 3).mp3"}, true, 3, "Mix (part 3) (2).wav"},
  };
  for (const auto& c : cases) {
    RecorderFolder dir;
    for (const auto& f : c.present) std::ofstream(dir.path() / f) << "x";
    EXPECT_EQ(unique_recording_name(dir.path(), "Mix", c.later, c.part), dir.path() / c.expected);
  }
}

// Creation itself has to be exclusive: a file that turns up after a free name was picked must
// still not be overwritten. The old content is read back to show that the refused attempt did not
// truncate it.
TEST(RecorderWav, CreationRefusesAnExistingFile) {
  RecorderFolder dir;
  std::ofstream(dir.path() / "a.wav") << "keep";
  auto made = create_recording_wav(nullptr, dir.path() / "a.wav", 48000, false);
  ASSERT_TRUE(std::holds_alternative<IoError>(made));
  EXPECT_EQ(std::get<IoError>(made).code, EEXIST);
  EXPECT_EQ(classify_write_error(std::get<IoError>(made)).kind, "io");
  EXPECT_EQ(test::read_wav(dir.path() / "a.wav").bytes, "keep");
}

TEST(RecorderWav, SalvageCutsToWholeFramesWithAValidHeader) {
  RecorderFolder dir;
  // A 24-bit part that got half a frame past its last whole one.
  {
    auto made = create_recording_wav(nullptr, dir.path() / "a.wav", 44100, true);
    auto& w = std::get<RecordingWriter>(made);
    // A 24-bit stereo frame takes 6 bytes, so 63 bytes are ten frames and 3 bytes over. Salvage
    // keeps 60, and the file ends at 44 + 60 = 104.
    std::vector<uint8_t> bytes(63, 7);
    ASSERT_FALSE(w.write(bytes));
    w.data_bytes += 63;
    ASSERT_FALSE(patch_wav_header(w));
    // The writer is moved into the salvage and not used afterwards; the file is then read back by
    // its path.
    EXPECT_EQ(salvage_recording_file(std::move(w)), 60u);
    auto wav = read_wav(dir.path() / "a.wav");
    EXPECT_TRUE(wav.valid());
    EXPECT_EQ(wav.data_size(), 60u);
    EXPECT_EQ(wav.bytes.size(), 104u);
  }
  // The disk filled up after 30 bytes of the header: the file is mended to 44.
  {
    auto disk = std::make_shared<os::FakeDisk>();
    auto made = create_recording_wav(disk, dir.path() / "b.wav", 48000, false);
    auto& w = std::get<RecordingWriter>(made);
    // Lets only the first 30 of the 44 header bytes through, which leaves a file that no player
    // could open.
    disk->set_file_limit(30, ENOSPC);
    auto e = patch_wav_header(w);
    ASSERT_TRUE(e);
    EXPECT_EQ(classify_write_error(*e).kind, "diskFull");
    EXPECT_EQ(fs::file_size(dir.path() / "b.wav"), 30u);
    // The limit has to go before the salvage, which needs room to write the whole header. What
    // remains is a valid WAV with no sound: 44 bytes and a data size of 0.
    disk->set_file_limit(UINT64_MAX, 0);
    EXPECT_EQ(salvage_recording_file(std::move(w)), 0u);
    auto wav = read_wav(dir.path() / "b.wav");
    EXPECT_TRUE(wav.valid());
    EXPECT_EQ(wav.bytes.size(), 44u);
  }
}

// The kind depends on the error code alone. Codes outside the three named groups, such as EEXIST
// and EINVAL, fall to "io", whose message carries the error's own text.
TEST(RecorderWav, WriteErrorsAreClassifiedByTheirCode) {
  struct Case {
    int code;
    const char* kind;
  };
  const Case cases[] = {{ENOSPC, "diskFull"},  {EDQUOT, "diskFull"},  {EACCES, "permission"}, {EPERM, "permission"},
                        {EROFS, "permission"}, {ENOENT, "driveGone"}, {ENODEV, "driveGone"},  {ENXIO, "driveGone"},
                        {EIO, "driveGone"},    {EEXIST, "io"},        {EINVAL, "io"}};
  for (const auto& c : cases) EXPECT_EQ(classify_write_error(os_io_error(c.code)).kind, c.kind) << c.code;
  EXPECT_EQ(classify_write_error(os_io_error(ENOSPC)).message, "The disk is full.");
  // An error with code 0 did not come from the system, so its text is quoted without the "(os
  // error N)" that system codes get.
  auto own = classify_write_error(IoError{0, "failed to write whole buffer"});
  EXPECT_EQ(own.kind, "io");
  EXPECT_EQ(own.message, "Writing the recording failed: failed to write whole buffer.");
  auto sys = classify_write_error(os_io_error(EINVAL));
  EXPECT_EQ(sys.message, "Writing the recording failed: Invalid argument (os error 22).");
}

// The whole text can be compared because nlohmann::json keeps object keys sorted, whatever order
// they were set in. Keys without a value must be present as null, not left out.
TEST(RecorderStatusJson, KeysAndValues) {
  RecorderStatus s;
  auto j = recorder_status_to_json(s);
  EXPECT_EQ(j.dump(),
            R"({"bytes":0,"error":null,"files":[],"format":"wav16","frames":0,"freeBytes":null,"lostMs":0.0,)"
            R"("note":null,"page":false,"pageLateMs":0.0,"peak":0.0,"rate":0,"savedSeconds":0.0,"seconds":0.0,)"
            R"("state":"idle"})");
  s.wav24 = true;
  s.error = RecorderError{"diskFull", "The disk is full."};
  // JSON has no infinity or NaN. The check below looks at the value itself and not at its printed
  // text, so the conversion has to store a null and cannot leave that to dump().
  s.peak = std::numeric_limits<float>::infinity();
  s.free_bytes = 7;
  j = recorder_status_to_json(s);
  EXPECT_EQ(j["format"], "wav24");
  EXPECT_EQ(j["error"].dump(), R"({"kind":"diskFull","message":"The disk is full."})");
  EXPECT_TRUE(j["peak"].is_null());
  EXPECT_EQ(j["freeBytes"], 7);
  EXPECT_EQ(rec_level_event(0.0f, 1.5f).dump(), R"({"l":0.0,"r":1.5,"type":"recLevel"})");
  EXPECT_TRUE(rec_level_event(std::nanf(""), 0)["l"].is_null());
}

TEST(RecorderStart, RefusalsInOrder) {
  // No master output: refused before anything is made.
  {
    RecorderFolder dir;
    AudioEngine engine = engine_with_master(dir.path(), 48000, false);
    RecorderStartRequest r;
    r.engine = engine;
    r.folder = dir.path() / "R";
    r.name = "Mix";
    auto started = recorder_start_task(r);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error_text(),
              "Recording needs the native audio output: turn it on in Settings → Audio Output.");
    EXPECT_FALSE(engine.recorder->bundle);
  }
  // Free space: exactly 500 MiB starts, one byte less is refused.
  {
    Recording rec;
    // 500 MiB is 500 * 1048576 = 524,288,000 bytes. One byte less is refused, and the message
    // rounds down, so it says 499 MB and not 500.
    rec.disk->set_free_bytes(524'288'000ull - 1);
    auto refused = rec.start();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error_text(), "Only 499 MB free on that drive: free some space or choose another folder.");
    rec.disk->set_free_bytes(524'288'000ull);
    auto started = rec.start();
    ASSERT_TRUE(started);
    EXPECT_EQ(started->free_bytes, 524'288'000ull);
    // The refused second start must leave the first recording running, which the state check after
    // it confirms.
    auto again = rec.start();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error_text(), "A recording is already running.");
    EXPECT_EQ(rec.state(), "recording");
  }
  // A free-space reading that fails does not stop the start.
  {
    Recording rec;
    rec.disk->set_free_bytes(std::nullopt);
    auto started = rec.start();
    ASSERT_TRUE(started);
    EXPECT_FALSE(started->free_bytes);
  }
  // A folder that cannot be made.
  {
    Recording rec;
    // A plain file used as a parent folder makes creation fail with ENOTDIR, even when the tests
    // run as root, where a folder without write permission would not stop them.
    std::ofstream(rec.dir.path() / "file") << "x";
    auto r = rec.request();
    r.folder = rec.dir.path() / "file" / "sub";
    auto refused = recorder_start_task(r);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error_text(),
              "The recordings folder can't be used: Writing the recording failed: Not a directory (os error 20).");
  }
}

// With no block fed, nothing replaces the rate the output had at the start. The status reports
// that 0 as it is, while the header gets 1.
TEST(RecorderStart, RateZeroGivesHeaderRateOne) {
  Recording rec(0);
  auto started = rec.start();
  ASSERT_TRUE(started);
  EXPECT_EQ(started->rate, 0u);
  auto done = recorder_stop_task(rec.engine, false);
  EXPECT_EQ(read_wav(done.files[0]).rate(), 1u);
}

// Stop can be called in any of these states: before a start it reports idle, and a second call
// returns the same files as the first. Discard works after a normal stop too, and then takes the
// state back to idle.
TEST(RecorderStop, NeverStartedStopTwiceAndDiscard) {
  Recording rec;
  EXPECT_EQ(recorder_stop_task(rec.engine, false).state, "idle");
  ASSERT_TRUE(rec.start());
  ASSERT_TRUE(feed_block(rec.engine, sine_block(0, 480), 1, 48000));
  auto first = recorder_stop_task(rec.engine, false);
  EXPECT_EQ(first.state, "done");
  EXPECT_EQ(first.frames, 480u);
  auto second = recorder_stop_task(rec.engine, false);
  EXPECT_EQ(second.state, "done");
  EXPECT_EQ(second.files, first.files);
  EXPECT_TRUE(fs::exists(first.files[0]));
  // A discard deletes whatever the files are now (an MP3 swapped in too).
  std::ofstream(rec.folder() / "Mix.mp3") << "mp3";
  // Puts the MP3 in the WAV's place in the list of files. Discard goes by that list and not by the
  // names first created, which is why the WAV survives below and the MP3 does not.
  recorder_replace_file(rec.engine, first.files[0], (rec.folder() / "Mix.mp3").string());
  auto gone = recorder_stop_task(rec.engine, true);
  EXPECT_EQ(gone.state, "idle");
  EXPECT_EQ(gone.note, kNoteDiscarded);
  EXPECT_TRUE(gone.files.empty());
  EXPECT_TRUE(fs::exists(first.files[0]));  // the WAV was no longer listed
  EXPECT_FALSE(fs::exists(rec.folder() / "Mix.mp3"));
}

// Feeding goes on without waiting for the recorder's thread, so blocks may still be queued when
// the stop arrives. The stop has to write them out before it closes the file: 200 * 256 = 51200
// frames.
TEST(RecorderStop, StopWritesEveryBlockStillWaiting) {
  Recording rec;
  ASSERT_TRUE(rec.start());
  for (int b = 0; b < 200; ++b) ASSERT_TRUE(feed_block(rec.engine, sine_block(b * 256, 256), b, 48000));
  auto done = recorder_stop_task(rec.engine, false);
  EXPECT_EQ(done.frames, 200u * 256u);
  EXPECT_EQ(read_wav(done.files[0]).samples(), 200u * 256u * 2u);
}

TEST(RecorderPause, ResumeLeavesNoGapOrRepeat) {
  Recording rec;
  ASSERT_TRUE(rec.start(true));
  std::vector<float> signal;
  uint64_t frame = 0;
  // `frame` moves on only for blocks that were taken, so the first block after the pause carries
  // on the sine where the last recorded one ended. A gap or a repeated block would then show as a
  // sample that differs.
  auto feed = [&](bool expect_taken) {
    auto block = sine_block(frame, 480);
    bool taken = feed_block(rec.engine, block, frame * 1000000 / 48000, 48000);
    EXPECT_EQ(taken, expect_taken);
    if (taken) {
      signal.insert(signal.end(), block.begin(), block.end());
      frame += 480;
    }
  };
  for (int i = 0; i < 5; ++i) feed(true);
  auto paused = recorder_set_paused(rec.engine, true);
  EXPECT_EQ(paused.state, "paused");
  EXPECT_EQ(recorder_set_paused(rec.engine, true).state, "paused");
  for (int i = 0; i < 3; ++i) feed(false);
  // An anchor ties a page frame to a moment of the master's time. One added during the pause must
  // be gone after the resume, so that page sound is not placed by it.
  recorder_add_anchor(rec.engine, 1.0, 2);
  EXPECT_EQ(recorder_set_paused(rec.engine, false).state, "recording");
  {
    std::lock_guard lock(rec.engine.recorder->bundle->page->lock);
    EXPECT_TRUE(rec.engine.recorder->bundle->page->value.anchors.empty());
  }
  for (int i = 0; i < 5; ++i) feed(true);
  auto done = recorder_stop_task(rec.engine, false);
  // Pausing a finished recording changes nothing and leaves the tap disarmed.
  EXPECT_EQ(recorder_set_paused(rec.engine, false).state, "done");
  EXPECT_EQ(rec.engine.recorder->bundle->tap->armed.load(), 0);
  auto wav = read_wav(done.files[0]);
  ASSERT_EQ(wav.samples(), signal.size());
  ExpectedPcm expected;
  for (size_t i = 0; i < signal.size(); ++i) ASSERT_EQ(wav.sample(i), expected.next(signal[i], true)) << i;
}

// A disk already full when the recording starts: its first write out fails
// before the header is on the disk, and no empty file that does not play is
// left behind.
TEST(RecorderFaults, ADiskFullBeforeTheFirstWriteLeavesNoEmptyFile) {
  Recording rec;
  auto started = rec.start();
  ASSERT_TRUE(started);
  // Set only after the start has succeeded, so the failure meets the first write out of the buffer
  // and not the creation of the file.
  rec.disk->set_file_limit(0, ENOSPC);
  // Copied now, because the status after the fault lists no files and the path is still needed to
  // check that the file is gone.
  const std::string first = started->files.at(0);
  // 2.5 MB of audio, past the 1 MiB buffer.
  for (int b = 0; b < 140; ++b) feed_block(rec.engine, sine_block(b * 4800, 4800), b, 48000);
  ASSERT_TRUE(eventually([&] { return rec.state() == "error"; }));
  auto status = recorder_stop_task(rec.engine, false);
  ASSERT_TRUE(status.error);
  EXPECT_EQ(status.error->kind, "diskFull");
  EXPECT_TRUE(status.files.empty());
  EXPECT_FALSE(fs::exists(first));
  EXPECT_EQ(status.saved_seconds, 0.0);
}

TEST(RecorderFaults, DiskFullStopsWithAValidFile) {
  Recording rec;
  ASSERT_TRUE(rec.start());
  // Lets through the header and 100,003 bytes of sound: 25,000 whole 4-byte frames and 3 bytes
  // that salvage must cut off. The 70 blocks below come to 1,344,000 bytes, more than the 1 MiB
  // buffer, so the write that fails happens without moving the clock.
  rec.disk->set_file_limit(44 + 100'003, ENOSPC);
  // The recorder may fail and disarm the tap before every block is in.
  for (int b = 0; b < 70; ++b) feed_block(rec.engine, sine_block(b * 4800, 4800), b, 48000);
  ASSERT_TRUE(eventually([&] { return rec.state() == "error"; }));
  auto status = recorder_stop_task(rec.engine, false);
  EXPECT_EQ(status.state, "error");
  ASSERT_TRUE(status.error);
  EXPECT_EQ(status.error->kind, "diskFull");
  EXPECT_EQ(status.error->message, "The disk is full.");
  EXPECT_DOUBLE_EQ(status.saved_seconds, 25'000.0 / 48'000.0);
  auto wav = read_wav(status.files[0]);
  EXPECT_TRUE(wav.valid());
  EXPECT_EQ(wav.data_size(), 100'000u);
  EXPECT_EQ(wav.bytes.size(), 100'044u);
  auto recs = rec.events_of("rec");
  ASSERT_FALSE(recs.empty());
  EXPECT_EQ(recs.back()["status"]["error"]["kind"], "diskFull");
  // The next start works with the same tap.
  rec.disk->set_file_limit(UINT64_MAX, 0);
  ASSERT_TRUE(rec.start());
  EXPECT_TRUE(feed_block(rec.engine, sine_block(0, 480), 0, 48000));
  EXPECT_EQ(recorder_stop_task(rec.engine, false).frames, 480u);
}

TEST(RecorderFaults, DriveGoneWhilePatchingTheHeader) {
  Recording rec;
  ASSERT_TRUE(rec.start(true));
  ASSERT_TRUE(feed_block(rec.engine, sine_block(0, 480), 0, 48000));
  // The block is counted but still in memory: 480 * 6 = 2880 bytes do not fill the buffer. The
  // fault has to be set at this point, before anything is written out.
  ASSERT_TRUE(eventually([&] { return recorder_status_snapshot(rec.engine).frames == 480; }));
  rec.disk->fail_writes(EIO);
  // Passes the 2 s mark for rewriting the header, which brings on the write that meets EIO.
  rec.clock.advance(std::chrono::seconds(3));
  ASSERT_TRUE(eventually([&] { return rec.state() == "error"; }));
  auto status = recorder_stop_task(rec.engine, false);
  ASSERT_TRUE(status.error);
  EXPECT_EQ(status.error->kind, "driveGone");
  // Nothing reached the disk before the fault: the salvage could not mend it either.
  EXPECT_DOUBLE_EQ(status.saved_seconds, 0.0);
}

TEST(RecorderFaults, LowFreeSpaceStopsByItselfBelow200MiB) {
  Recording rec;
  ASSERT_TRUE(rec.start());
  ASSERT_TRUE(feed_block(rec.engine, sine_block(0, 480), 0, 48000));
  // The thread has read its clock once it wrote the block; only then move it on.
  ASSERT_TRUE(eventually([&] { return recorder_status_snapshot(rec.engine).frames == 480; }));
  // Exactly 200 MiB, which must not end the recording; the value set further down is one byte less
  // and must.
  rec.disk->set_free_bytes(209'715'200ull);
  // Read before the clock moves. The wait below then shows that a new reading took place, and the
  // state is checked only once that reading has reached the status.
  uint64_t probes = rec.disk->free_space_probes();
  rec.clock.advance(std::chrono::seconds(6));
  ASSERT_TRUE(eventually([&] { return rec.disk->free_space_probes() > probes; }));
  ASSERT_TRUE(eventually([&] { return recorder_status_snapshot(rec.engine).free_bytes == 209'715'200ull; }));
  EXPECT_EQ(rec.state(), "recording");
  rec.disk->set_free_bytes(209'715'199ull);
  rec.clock.advance(std::chrono::seconds(6));
  ASSERT_TRUE(eventually([&] { return rec.state() == "done"; }));
  auto status = recorder_stop_task(rec.engine, false);
  EXPECT_EQ(status.state, "done");
  EXPECT_EQ(status.note, kNoteDiskNearlyFull);
  EXPECT_DOUBLE_EQ(status.saved_seconds, 480.0 / 48000.0);
  EXPECT_TRUE(read_wav(status.files[0]).valid());
  // A start after a recording that ended by itself joins it and goes on.
  rec.disk->set_free_bytes(kGiB);
  // The first recording's file is still in the folder, so the same name now gives "Mix (2).wav".
  auto next = rec.start();
  ASSERT_TRUE(next);
  EXPECT_EQ(fs::path(next->files[0]).filename(), "Mix (2).wav");
}

TEST(RecorderParts, RateChangeAndPartLimit) {
  Recording rec;
  auto r = rec.request();
  r.part_data_limit = 4 * 1000;  // 1000 frames of 16-bit stereo
  ASSERT_TRUE(recorder_start_task(r));
  // The first block sets the part's rate; no new part.
  ASSERT_TRUE(feed_block(rec.engine, sine_block(0, 600, 44100), 0, 44100));
  // A later rate starts part 2; a block that would pass the limit goes whole into part 3.
  ASSERT_TRUE(feed_block(rec.engine, sine_block(0, 600), 1, 48000));
  // Part 2 already holds 600 frames, 2400 bytes. Another 2400 would make 4800, over the limit of
  // 4000, so this block opens part 3 and is not split.
  ASSERT_TRUE(feed_block(rec.engine, sine_block(600, 600), 2, 48000));
  auto done = recorder_stop_task(rec.engine, false);
  ASSERT_EQ(done.files.size(), 3u);
  EXPECT_EQ(fs::path(done.files[1]).filename(), "Mix (part 2).wav");
  EXPECT_EQ(fs::path(done.files[2]).filename(), "Mix (part 3).wav");
  const uint32_t rates[] = {44100, 48000, 48000};
  for (int i = 0; i < 3; ++i) {
    auto wav = read_wav(done.files[i]);
    EXPECT_TRUE(wav.valid());
    EXPECT_EQ(wav.rate(), rates[i]);
    EXPECT_EQ(wav.data_size(), 2400u);
  }
  // The totals cover all parts, headers included: three times 2400 + 44. The saved time adds each
  // part at its own rate, while `rate` is that of the last part.
  EXPECT_EQ(done.bytes, 3u * 2444u);
  EXPECT_EQ(done.rate, 48000u);
  EXPECT_NEAR(done.saved_seconds, 600.0 / 44100 + 1200.0 / 48000, 1e-12);
}

TEST(RecorderPage, PositionFollowsTheAnchors) {
  PageQueue q;
  q.rate = 48000;
  // Page frame 0 is heard at 1.0 s, so a block at 1.5 s falls on frame 0.5 * 48000 = 24000, the
  // target the cases below start from.
  q.anchors.push_back({0.0, 1'000'000});
  EXPECT_DOUBLE_EQ(*page_position_for_block(q, false, 0, 1'500'000), 24000.0);
  struct Case {
    double position;
    double last_loud;
    double expected;
  };
  // Target 24000: 30 ms off jumps, 1 ms stays, 10 ms stays while loud and jumps after 100 ms quiet.
  const Case cases[] = {{24000 + 1440, 25440, 24000},
                        {24000 + 48, 24048, 24048},
                        {24000 + 480, 24480, 24480},
                        {24000 + 480, 24480 - 4801, 24000}};
  for (const auto& c : cases) {
    q.last_loud = c.last_loud;
    EXPECT_DOUBLE_EQ(*page_position_for_block(q, true, c.position, 1'500'000), c.expected) << c.position;
  }
  // The median of an even count is the upper middle value.
  q.anchors = {{0.0, 1'000'000}, {0.0, 1'000'100}, {0.0, 1'000'200}, {0.0, 5'000'000}};
  // Each anchor gives a time for page frame 0, here 1,000,000, 1,000,100, 1,000,200 and 5,000,000.
  // The third in order is taken, so a block at 1,000,200 sits at frame 0. An average would have
  // been dragged far off by the last one.
  EXPECT_DOUBLE_EQ(*page_position_for_block(q, false, 0, 1'000'200), 0.0);
  q.rate = 0;
  EXPECT_FALSE(page_position_for_block(q, false, 0, 0));
}

TEST(RecorderPage, PlacementOfChunks) {
  auto frames_of = [](size_t n, float v) { return std::vector<float>(2 * n, v); };
  PageQueue q;
  // A chunk without a rate or without frames is ignored. It must not set the queue's first frame,
  // which the next real chunk does.
  place_page_chunk(q, 100, 0, 10, nullptr);
  place_page_chunk(q, 100, 48000, 0, nullptr);
  EXPECT_FALSE(q.placed);
  auto a = frames_of(4000, 1.0f);
  place_page_chunk(q, 100, 48000, 4000, &a);
  EXPECT_EQ(q.base_frame, 100u);
  EXPECT_EQ(q.samples.size(), 8000u);
  // Overlap: 1000 frames before the end are skipped.
  auto b = frames_of(4000, 2.0f);
  // The queue ends at frame 100 + 4000 = 4100, so a chunk from 3100 repeats 1000 frames. What is
  // already queued wins, and the other 3000 frames bring the size from 8000 to 14000 samples.
  place_page_chunk(q, 3100, 48000, 4000, &b);
  EXPECT_EQ(q.overlap_frames, 1000u);
  EXPECT_EQ(q.samples.size(), 14000u);
  EXPECT_EQ(q.samples[8000], 2.0f);
  // Entirely before the end: nothing appended.
  place_page_chunk(q, 100, 48000, 50, &b);
  EXPECT_EQ(q.overlap_frames, 1050u);
  EXPECT_EQ(q.samples.size(), 14000u);
  // A gap of exactly 30 s fills with silence and then drops the oldest past 30 s.
  const uint64_t end = q.base_frame + q.samples.size() / 2;
  // The queue holds at most 30 s, 1,440,000 frames. The gap alone fills that, so the 10 new frames
  // push out the oldest ones: base_frame moves up while the end stays right.
  place_page_chunk(q, end + 48000 * 30, 48000, 10, nullptr);
  EXPECT_EQ(q.samples.size(), 2u * 48000u * 30u);
  EXPECT_EQ(q.base_frame + q.samples.size() / 2, end + 48000 * 30 + 10);
  // One frame more than 30 s starts the queue anew.
  place_page_chunk(q, end + 48000 * 90 + 11, 48000, 10, nullptr);
  EXPECT_EQ(q.base_frame, end + 48000 * 90 + 11);
  EXPECT_EQ(q.samples.size(), 20u);
  // A new rate empties the queue and keeps the anchors.
  q.anchors.push_back({1, 2});
  place_page_chunk(q, 5, 44100, 3, nullptr);
  EXPECT_EQ(q.base_frame, 5u);
  EXPECT_EQ(q.samples.size(), 6u);
  EXPECT_EQ(q.anchors.size(), 1u);
}

// Before the first start there is no bundle, and page sound, anchors and pause must neither make
// one nor fail.
TEST(RecorderPage, ControlsWithoutARecording) {
  Recording rec;
  recorder_push_page(rec.engine, 0, 48000, std::vector<float>(8, 1.0f), 0);
  recorder_add_anchor(rec.engine, 1, 1);
  EXPECT_FALSE(rec.engine.recorder->bundle);
  EXPECT_EQ(recorder_set_paused(rec.engine, true).state, "idle");
  ASSERT_TRUE(rec.start());
  recorder_stop_task(rec.engine, false);
  // Done: pages dropped, anchors kept; the tenth anchor leaves nine.
  recorder_push_page(rec.engine, 0, 48000, std::vector<float>(8, 1.0f), 0);
  for (int i = 0; i < 10; ++i) recorder_add_anchor(rec.engine, i, i);
  auto& page = rec.engine.recorder->bundle->page;
  std::lock_guard lock(page->lock);
  EXPECT_FALSE(page->value.placed);
  ASSERT_EQ(page->value.anchors.size(), 9u);
  // Anchors 0 to 9 were added, and the oldest made room, so the first one left is number 1.
  EXPECT_EQ(page->value.anchors.front().frame, 1.0);
}

TEST(RecorderPage, PageSoundIsMixedAtItsAnchoredPlace) {
  Recording rec;
  // 24-bit, because it has no dither: silence is then exactly 0, and the mixed page sound is one
  // fixed value.
  ASSERT_TRUE(rec.start(true));
  // Page frame 0 is heard at 2 s; the page plays 0.25 from frame 4800 on.
  recorder_add_anchor(rec.engine, 0.0, 2'000'000);
  std::vector<float> page(2 * 48000, 0.25f);
  // Lays 4800 silent frames from page frame 4800, so the queue ends at 9600 and the next push adds
  // only what follows that. The page sound is queued before the first master block, so it is there
  // when the block is mixed.
  recorder_push_page(rec.engine, 4800, 48000, {}, 4800);
  recorder_push_page(rec.engine, 0, 48000, page, 0);  // overlaps: only what follows frame 4800 counts
  recorder_push_page(rec.engine, 9600, 48000, page, 0);
  // Master blocks of silence from 2.1 s on: page frames 4800 onwards.
  for (int b = 0; b < 20; ++b)
    ASSERT_TRUE(feed_block(rec.engine, std::vector<float>(2 * 480, 0.0f), 2'100'000 + b * 10'000, 48000));
  ASSERT_TRUE(eventually([&] { return recorder_status_snapshot(rec.engine).page; }));
  auto done = recorder_stop_task(rec.engine, false);
  EXPECT_GT(done.page_late_ms, 0.0);
  auto wav = read_wav(done.files[0]);
  ASSERT_EQ(wav.samples(), 2u * 9600u);
  // Frames 4800..9599 are the silent count, then 0.25 from frame 9600.
  for (size_t f = 0; f < 9600; ++f) {
    // 0.25 * 8388607 = 2097151.75, which rounds to 2097152. The file starts at page frame 4800, so
    // file frame 4800 is page frame 9600, where the silence ends.
    const int32_t want = f < 4800 ? 0 : 2097152;
    ASSERT_EQ(wav.sample(2 * f), want) << f;
    ASSERT_EQ(wav.sample(2 * f + 1), want) << f;
  }
}

TEST(RecorderEvents, LevelAndStatusEvents) {
  Recording rec;
  ASSERT_TRUE(rec.start());
  // A single frame whose peaks are known. The right one shows that levels are absolute and may
  // pass 1.0, although the file clamps the sample.
  ASSERT_TRUE(feed_block(rec.engine, std::vector<float>{0.5f, -1.25f}, 0, 48000));
  ASSERT_TRUE(eventually([&] { return recorder_status_snapshot(rec.engine).frames == 1; }));
  rec.clock.advance(std::chrono::milliseconds(1100));
  ASSERT_TRUE(eventually([&] { return !rec.events_of("rec").empty(); }));
  recorder_stop_task(rec.engine, false);
  auto levels = rec.events_of("recLevel");
  ASSERT_FALSE(levels.empty());
  bool seen = false;
  // 0.5 and 1.25 are exact in binary, so comparing with == holds. Later level events may carry
  // other values, so one match among them is enough.
  for (const auto& l : levels) seen = seen || (l["l"] == 0.5 && l["r"] == 1.25);
  EXPECT_TRUE(seen);
  EXPECT_EQ(rec.events_of("rec").front()["status"]["state"], "recording");
}

// A recording process killed mid-way leaves a valid WAV holding all but
// about the last 2 s.
TEST(RecorderCrash, KilledProcessLeavesAValidWav) {
  RecorderFolder dir;
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // Forked before any engine exists, since threads do not survive a fork: the child has to start
  // its own recorder. It leaves through _exit or the kill, so its copy of `dir` does not delete
  // the folder the parent still reads.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(fds[0]);
    AudioEngine engine = engine_with_master(dir.path());
    RecorderStartRequest r;
    r.engine = engine;
    r.folder = dir.path();
    r.name = "Crash";
    auto disk = std::make_shared<os::FakeDisk>();
    disk->set_free_bytes(10 * kGiB);
    r.disk = disk;
    if (!recorder_start_task(r)) ::_exit(2);
    uint64_t frames = 0;
    for (;;) {
      feed_block(engine, sine_block(frames, 4800), frames, 48000);
      frames += 4800;
      // Tells the parent how many frames were fed so far. With 4800 frames every 100 ms, the child
      // feeds at about real speed, as the header rewrites here follow real time.
      if (::write(fds[1], &frames, sizeof frames) != sizeof frames) ::_exit(3);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  ::close(fds[1]);
  // Killed once a header rewrite (every 2 s) has put sound in the file, and
  // a second later, however long the child took to start.
  const fs::path path = dir.path() / "Crash.wav";
  uint64_t fed = 0, fed_at_patch = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < until) {
    uint64_t v = 0;
    // Blocks until the child reports, which paces the loop. A short read means the child has ended
    // on its own.
    if (::read(fds[0], &v, sizeof v) != sizeof v) break;
    fed = v;
    if (!fed_at_patch) {
      auto on_disk = read_wav(path);
      if (on_disk.valid() && on_disk.data_size() > 0) fed_at_patch = fed;
    }
    if (fed_at_patch && fed >= fed_at_patch + 48000) break;
  }
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  // What the child fed after the last look, up to its end.
  uint64_t fed_in_all = fed;
  // The child is dead and the parent has closed its own write end, so this reads what is left in
  // the pipe and then stops at its end.
  for (uint64_t v = 0; ::read(fds[0], &v, sizeof v) == sizeof v;) fed_in_all = v;
  ::close(fds[0]);
  // Fails if the child left through _exit because of a refused start or a broken pipe, and was not
  // ended by the kill.
  ASSERT_TRUE(WIFSIGNALED(status));
  ASSERT_NE(fed_at_patch, 0u) << "no header rewrite reached the disk";
  auto wav = read_wav(path);
  ASSERT_TRUE(wav.valid());
  const uint64_t kept = wav.data_size() / 4;
  // What may be missing is at most the two seconds since the last header rewrite plus one block of
  // 4800 frames.
  EXPECT_GE(kept + 2 * 48000 + 4800, fed);
  EXPECT_LE(kept, fed_in_all);
  ExpectedPcm expected;
  // The sine depends only on the frame index, so the parent can build again what the child
  // recorded.
  auto signal = sine_block(0, static_cast<uint32_t>(kept));
  for (size_t i = 0; i < 2 * kept; ++i) ASSERT_EQ(wav.sample(i), expected.next(signal[i], false)) << i;
}

// A real disk that fills up: a small tmpfs in a private mount namespace,
// filled by another file after the recording has started (root only).
TEST(RecorderFaults, RealFullDiskStopsWithDiskFullAndAValidFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private tmpfs";
  RecorderFolder dir;
  const fs::path mnt = dir.path() / "mnt";
  fs::create_directories(mnt);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The mounts are made private first, so that the tmpfs stays inside the child's namespace and
    // goes away with it. Exit code 77 tells the parent to skip the test where this is not
    // permitted.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=4m") != 0)
      ::_exit(77);
    Recording rec;
    auto r = rec.request();
    // Only the folder is real. Free space still comes from the FakeDisk with its 10 GiB, as a 4 MB
    // disk would be refused at the start, and with no limit set there, the error has to come from
    // the tmpfs.
    r.folder = mnt;
    if (!recorder_start_task(r)) ::_exit(2);
    // Two seconds of audio, then a header patch, then the disk fills.
    for (int b = 0; b < 20; ++b) feed_block(rec.engine, sine_block(b * 4800, 4800), b, 48000);
    if (!eventually([&] { return recorder_status_snapshot(rec.engine).frames == 96000; })) ::_exit(3);
    rec.clock.advance(std::chrono::seconds(3));
    // Two seconds are 96000 * 4 = 384,000 bytes, too few to fill the buffer, so only the header
    // rewrite brought on by the clock gets them to the disk before the filler takes the rest.
    if (!eventually([&] { return fs::file_size(mnt / "Mix.wav") >= 44 + 96000 * 4; })) ::_exit(4);
    {
      int fd = ::open((mnt / "filler").c_str(), O_WRONLY | O_CREAT, 0644);
      std::vector<char> chunk(4096, 1);
      while (::write(fd, chunk.data(), chunk.size()) > 0) {
      }
      ::close(fd);
    }
    for (int b = 20; b < 60 && rec.state() == "recording"; ++b) {
      feed_block(rec.engine, sine_block(b * 4800, 4800), b, 48000);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The blocks fed since may not fill the buffer either. StepClock adds its offset to the real
    // time, so the next 2 s header rewrite comes due while this waits and meets the full disk.
    if (!eventually([&] { return rec.state() == "error"; })) ::_exit(5);
    auto status = recorder_stop_task(rec.engine, false);
    if (!status.error || status.error->kind != "diskFull") ::_exit(6);
    auto wav = read_wav(mnt / "Mix.wav");
    // The sound written before the disk filled up has to survive, and the saved time in the status
    // has to match the data size in the header.
    if (!wav.valid() || wav.data_size() < 96000 * 4) ::_exit(7);
    if (std::fabs(status.saved_seconds - wav.data_size() / 4 / 48000.0) > 1e-9) ::_exit(8);
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no private tmpfs here";
  // A failed gtest check in the child would not reach the parent's results, so each step there has
  // an exit code of its own, and the number printed here names the step that failed.
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace vt::audio
