// The mix recorder: the records it shares with the mixer's tap (audio
// thread) and with the recording routes, the "recorder" thread that turns
// master blocks plus the page's own sound into WAV parts, and the start,
// stop and controls that the routes call.
//
// Locks: the engine's recorder slot first; inside it the page queue and the
// status, each taken alone. The recorder thread never takes the slot and
// takes the status lock before the page queue lock when it needs both. No
// event is sent while one of these locks is held.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "os/disk.h"
#include "os/result.h"
#include "vt-audio/engine/engine.h"
#include "vt-audio/recorder/recorder_status.h"
#include "vt-audio/recorder/recorder_tap.h"
#include "vt-audio/recorder/recorder_wav.h"
#include "vt-audio/mixer/spsc_ring.h"

namespace vt::audio {

inline constexpr uint64_t kPartDataLimit = 4'000'000'000ull;
inline constexpr uint64_t kStartFreeMinimum = 524'288'000ull;  // 500 MiB
inline constexpr uint64_t kRunFreeMinimum = 209'715'200ull;    // 200 MiB
inline constexpr uint64_t kMaxSilentFrames = 1'920'000;

struct PageAnchor {
  double frame = 0.0;
  int64_t qpc_us = 0;
};

// The page's own audio and its clock anchors; always under its lock.
struct PageQueue {
  std::deque<float> samples;  // interleaved; the first pair is base_frame
  std::deque<PageAnchor> anchors;
  uint64_t base_frame = 0;
  double last_loud = 0.0;  // written by the recorder thread
  uint64_t overlap_frames = 0;
  uint32_t rate = 0;
  bool placed = false;
};

template <class T>
struct Locked {
  std::mutex lock;
  T value;
};
using SharedPageQueue = std::shared_ptr<Locked<PageQueue>>;
using SharedStatus = std::shared_ptr<Locked<RecorderStatus>>;

struct RecorderReadEnds {
  SpscConsumer<float> samples;
  SpscConsumer<TapBlock> blocks;
};

using RecorderEventFn = std::function<void(nlohmann::json)>;
using RecorderFreeSpaceFn = std::function<std::optional<uint64_t>(const std::filesystem::path&)>;
// The recorder's steady clock; tests move it on instead of waiting.
using RecorderClock = std::function<std::chrono::steady_clock::time_point()>;

// What the thread hands back when it ends.
struct RecorderRunResult {
  std::atomic<bool> ended{false};
  std::optional<RecorderReadEnds> ends;  // set before `ended`
};

// The thread of the current or last recording, until it is joined.
struct RecorderRun {
  std::thread thread;
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<RecorderRunResult> result;
  RecorderRun() = default;
  RecorderRun(RecorderRun&&) = default;
  RecorderRun& operator=(RecorderRun&&) = default;
  // An engine that goes while a recording runs stops it first.
  ~RecorderRun();
  // Joins and answers the read ends the thread returned.
  std::optional<RecorderReadEnds> join();
};

struct RecorderBundle {
  std::shared_ptr<RecorderTap> tap;
  SharedPageQueue page;
  SharedStatus status;
  std::optional<RecorderReadEnds> ends;  // present while no thread holds them
  std::optional<RecorderRun> running;
};

// Everything the "recorder" thread works on; the thread owns it.
struct RecorderJob {
  std::filesystem::path folder;
  std::string name;
  std::optional<RecordingWriter> writer;
  std::optional<RecorderReadEnds> ends;
  RecorderFreeSpaceFn free_space;
  std::shared_ptr<RecorderTap> tap;
  SharedPageQueue page;
  SharedStatus status;
  std::shared_ptr<std::atomic<bool>> stop;
  RecorderEventFn emit;
  uint64_t part_data_limit = kPartDataLimit;
  uint64_t closed_bytes = 0;
  double closed_seconds = 0.0;
  uint32_t part = 1;
  bool wav24 = false;
  std::shared_ptr<os::Disk> disk;
  RecorderClock clock;
  std::chrono::nanoseconds cycle_sleep{10'000'000};
};

// The thread's body: runs the job to its end and answers the read ends,
// emptied. A failure inside ends the recording as "error"; the read ends
// still come back, so a later start is never refused for them.
RecorderReadEnds recorder_thread(RecorderJob job);

// The page frame that lines up with a block starting at `block_start_us`
// (the caller holds the page queue lock); nothing without rate or anchors.
std::optional<double> page_position_for_block(const PageQueue& page, bool position_known, double position,
                                              uint64_t block_start_us);

// Places one page chunk in the queue (the caller holds its lock).
void place_page_chunk(PageQueue& page, uint64_t frame, uint32_t rate, uint64_t frames,
                      const std::vector<float>* samples);

struct RecorderStartRequest {
  AudioEngine engine;
  std::filesystem::path folder;
  bool folder_is_default = false;
  std::string name;  // already made safe
  bool wav24 = false;
  std::shared_ptr<os::Disk> disk;  // nothing: the system's
  RecorderClock clock;             // nothing: the steady clock
  uint64_t part_data_limit = kPartDataLimit;
};

// Checks, creates the first part, arms the tap and starts the thread. The
// error is the sentence the page shows (answered with 409).
Result<RecorderStatus> recorder_start_task(RecorderStartRequest request);
// Disarms, stops and joins the thread, settles the final state and, when
// asked, deletes the files. Never refuses.
RecorderStatus recorder_stop_task(const AudioEngine& engine, bool discard);

bool recorder_is_running(Locked<RecorderStatus>& status);
RecorderStatus lock_clone_recorder_status(Locked<RecorderStatus>& status);

// Controls while a recording runs; each does nothing when it does not apply.
void recorder_push_page(const AudioEngine& engine, uint64_t frame, uint32_t rate, const std::vector<float>& samples,
                        uint64_t silent_frames);
void recorder_add_anchor(const AudioEngine& engine, double frame, int64_t qpc_us);
RecorderStatus recorder_set_paused(const AudioEngine& engine, bool paused);
void recorder_replace_file(const AudioEngine& engine, const std::string& old_path, const std::string& new_path);
RecorderStatus recorder_status_snapshot(const AudioEngine& engine);

}  // namespace vt::audio
