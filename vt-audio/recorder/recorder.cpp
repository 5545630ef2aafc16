/*
 * Records the main mixer's output, with the page's audio mixed in, to one or more WAV parts. The
 * mixer's tap fills two rings, samples and block records; a recorder thread pops them, holds each
 * block until the page audio for the same time has arrived or a time limit passes, then mixes,
 * converts and writes it. Starting moves the rings' read ends into the thread and joining gives
 * them back, so one recording runs at a time. Where locks nest, the slot lock comes first, and the
 * status lock comes before the page lock.
 */
#include "vt-audio/recorder/recorder.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <span>
#include <system_error>

#include "os/thread.h"
#include "vt-audio/mixer/saturate.h"

namespace vt::audio {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

int64_t floor_i64(double x) { return saturate_floor<int64_t>(x); }

// Round halves away from zero; not a number gives 0. `lo`..`hi` bound the result.
int32_t round_sample(float v, int32_t lo, int32_t hi) {
  if (std::isnan(v)) return 0;
  const float r = std::round(v);
  if (r <= static_cast<float>(lo)) return lo;
  if (r >= static_cast<float>(hi)) return hi;
  return static_cast<int32_t>(r);
}

// Each step is reversible, so a nonzero state never becomes 0; a zero state would stay 0 and give
// no dither.
uint32_t xorshift32(uint32_t s) {
  s ^= s << 13;
  s ^= s >> 17;
  s ^= s << 5;
  return s;
}

// Writes three bytes per sample, lowest first. 0.5 scales to 4194303.5, rounds to 4194304
// (0x400000) and is stored as 00 00 40. Scaling by the positive maximum makes -1.0 come out as
// -8388607, so both polarities clip at the same size.
void convert_24(std::span<const float> in, std::vector<uint8_t>& out) {
  out.resize(in.size() * 3);
  uint8_t* p = out.data();
  for (float x : in) {
    const float v = std::clamp(x, -1.0f, 1.0f) * 8'388'607.0f;
    const int32_t r = round_sample(v, -8'388'608, 8'388'607);
    *p++ = static_cast<uint8_t>(r);
    *p++ = static_cast<uint8_t>(r >> 8);
    *p++ = static_cast<uint8_t>(r >> 16);
  }
}

// The difference of two uniform random values gives triangular noise of less than one 16-bit step
// either way, added before rounding. The generator state goes back through `dither`, so the noise
// runs on from block to block instead of repeating.
void convert_16(std::span<const float> in, uint32_t& dither, std::vector<uint8_t>& out) {
  out.resize(in.size() * 2);
  uint8_t* p = out.data();
  constexpr float k32 = 1.0f / 4294967296.0f;
  constexpr float k15 = 1.0f / 32768.0f;
  for (float x : in) {
    const uint32_t u1 = xorshift32(dither);
    const uint32_t u2 = xorshift32(u1);
    dither = u2;
    const float d = (static_cast<float>(u1) * k32 - static_cast<float>(u2) * k32) * k15;
    const float v = std::clamp(x + d, -1.0f, 1.0f) * 32'767.0f;
    const int32_t r = round_sample(v, -32'768, 32'767);
    *p++ = static_cast<uint8_t>(r);
    *p++ = static_cast<uint8_t>(r >> 8);
  }
}

struct PendingBlock {
  std::vector<float> samples;
  Clock::time_point taken;
  TapBlock block;
};

// A duration that cannot be measured (the clock went backwards) is zero.
Clock::duration since(Clock::time_point from, Clock::time_point now) {
  return now > from ? now - from : Clock::duration::zero();
}

// Longest wait for page audio, counted from when a block was taken and, separately, from when the
// stop was seen.
constexpr auto kHoldLimit = std::chrono::milliseconds(1500);

// The recorder thread's state. run() repeats cycle() until end() has called finish(); take_ends()
// then hands the rings back. The fields belong to this thread alone, while the job's tap, page and
// status are shared with other threads.
class RecorderLoop {
 public:
  explicit RecorderLoop(RecorderJob job) : job_(std::move(job)) {}

  void run() {
    const auto start = now();
    last_patch_ = last_probe_ = last_level_ = last_event_ = start;
    while (true) {
      if (cycle()) return;
      std::this_thread::sleep_for(job_.cycle_sleep);
    }
  }

  // A failure inside the loop: finish as "error" with what is on disk.
  void abort(const std::string& what) {
    // An exception skips end(), which disarms the tap on the normal way out.
    job_.tap->armed.store(0);
    outcome_ = End::failed;
    error_ = IoError{0, what};
    finish();
  }

  RecorderReadEnds take_ends() {
    RecorderReadEnds ends = std::move(*job_.ends);
    while (ends.blocks.pop()) {
    }
    ends.samples.skip_all();
    return ends;
  }

 private:
  enum class End { stopped, nearly_full, failed };

  Clock::time_point now() const { return job_.clock ? job_.clock() : Clock::now(); }

  // One cycle; true when the thread has ended.
  bool cycle() {
    take_blocks();
    // Read once, after the rings: blocks that arrive in between show up in the held() test at the
    // end of the cycle and get another round.
    const bool stop = job_.stop->load();
    if (stop && !stop_seen_at_) stop_seen_at_ = now();
    while (!pending_.empty()) {
      // Blocks go out strictly in order, so one that must wait keeps those behind it waiting.
      if (hold(pending_.front())) break;
      if (auto e = write_block(pending_.front())) return end(End::failed, std::move(e));
      pending_.pop_front();
    }
    if (since(last_patch_, now()) >= std::chrono::seconds(2)) {
      last_patch_ = now();
      if (auto e = patch_wav_header(writer())) return end(End::failed, std::move(e));
    }
    if (since(last_probe_, now()) >= std::chrono::seconds(5)) {
      last_probe_ = now();
      auto free = job_.free_space ? job_.free_space(job_.folder) : std::nullopt;
      {
        std::lock_guard lock(job_.status->lock);
        job_.status->value.free_bytes = free;
      }
      // An unknown amount of free space does not end the recording.
      if (free && *free < kRunFreeMinimum) return end(End::nearly_full, std::nullopt);
    }
    update_status();
    if (since(last_level_, now()) >= std::chrono::milliseconds(50)) {
      last_level_ = now();
      send_level();
    }
    if (since(last_event_, now()) >= std::chrono::seconds(1)) {
      last_event_ = now();
      json event;
      {
        std::lock_guard lock(job_.status->lock);
        event = rec_event(job_.status->value);
      }
      emit(std::move(event));
    }
    if (stop && pending_.empty() && job_.ends->blocks.held() == 0) return end(End::stopped, std::nullopt);
    return false;
  }

  void emit(json event) {
    if (job_.emit) job_.emit(std::move(event));
  }

  RecordingWriter& writer() {
    // recorder_thread() catches this and ends the recording through abort().
    if (!job_.writer) throw std::logic_error("the recorder lost its open file");
    return *job_.writer;
  }

  void take_blocks() {
    while (auto b = job_.ends->blocks.pop()) {
      PendingBlock p;
      p.block = *b;
      p.taken = now();
      if (b->dropped == 0) {
        // A block of 480 frames takes 960 floats from the sample ring. A dropped block reads
        // nothing there, and a short read is kept as it is: write_block() turns either into
        // silence.
        const uint64_t n = std::min<uint64_t>(job_.ends->samples.held(), 2ull * b->frames);
        p.samples.resize(n);
        job_.ends->samples.read(std::span<float>(p.samples));
      }
      pending_.push_back(std::move(p));
    }
  }

  // True while the block should wait. The page queue must reach the block's end plus two frames,
  // since mixing also reads the frame after each position: at 48000 Hz on both sides, position
  // 1000 and 480 frames need the queue to reach frame 1482. Without a placed queue or a position
  // there is nothing to wait for.
  bool hold(const PendingBlock& p) {
    const auto t = now();
    if (since(p.taken, t) > kHoldLimit) return false;
    if (stop_seen_at_ && since(*stop_seen_at_, t) > kHoldLimit) return false;
    std::lock_guard lock(job_.page->lock);
    const PageQueue& q = job_.page->value;
    if (!q.placed) return false;
    auto pos = page_position_for_block(q, position_known_, position_, p.block.output_time_us);
    if (!pos) return false;
    const double end = static_cast<double>(q.base_frame) + static_cast<double>(q.samples.size() / 2);
    const double need = *pos + static_cast<double>(q.rate) * p.block.frames / std::max<uint32_t>(p.block.sample_rate, 1) + 2.0;
    return end < need;
  }

  // Adds the page audio that belongs to this block to `floats_`, which write_block() has already
  // filled. The page is read at its own rate by linear interpolation; positions outside the queue
  // add nothing.
  void mix_page(const PendingBlock& p) {
    std::lock_guard lock(job_.page->lock);
    PageQueue& q = job_.page->value;
    std::optional<double> pos;
    if (q.placed) pos = page_position_for_block(q, position_known_, position_, p.block.output_time_us);
    if (!pos) {
      // The next block that gets a position then takes it from the clock instead of running on
      // from an old one.
      position_known_ = false;
      return;
    }
    position_ = *pos;
    // Page frames per block frame: 44100 against 48000 gives 0.91875.
    const double ratio = static_cast<double>(q.rate) / std::max<uint32_t>(p.block.sample_rate, 1);
    const int64_t base = static_cast<int64_t>(q.base_frame);
    const int64_t queued = static_cast<int64_t>(q.samples.size() / 2);
    for (uint32_t j = 0; j < p.block.frames; ++j) {
      const double qpos = position_ + j * ratio;
      const int64_t i = floor_i64(qpos);
      const int64_t k = i - base;
      if (k < 0 || k + 1 >= queued) continue;
      const float w = static_cast<float>(qpos - static_cast<double>(i));
      const size_t s = static_cast<size_t>(2 * k);
      const float left = q.samples[s] * (1 - w) + q.samples[s + 2] * w;
      const float right = q.samples[s + 1] * (1 - w) + q.samples[s + 3] * w;
      if (std::fabs(left) > 0.0001f || std::fabs(right) > 0.0001f) q.last_loud = qpos;
      floats_[2 * j] += left;
      floats_[2 * j + 1] += right;
    }
    position_ += ratio * p.block.frames;
    // Drops what has been used but keeps two frames before the new position. With base 900 and
    // position 1000.6 the queue then starts at 998, so 98 frames (196 floats) go. The max keeps
    // the count from turning negative.
    const int64_t keep = std::max(floor_i64(position_) - 2, base) - base;
    const size_t drop = std::min<size_t>(q.samples.size(), 2 * static_cast<size_t>(keep));
    q.samples.erase(q.samples.begin(), q.samples.begin() + static_cast<std::ptrdiff_t>(drop));
    q.base_frame += drop / 2;
    position_known_ = true;
  }

  IoStatus write_block(const PendingBlock& p) {
    const size_t n = 2ull * p.block.frames;
    // A lost or short block becomes silence of the same length, so the file keeps its timing and
    // page audio can still be mixed in.
    if (p.block.dropped != 0 || p.samples.size() < n)
      floats_.assign(n, 0.0f);
    else
      floats_.assign(p.samples.begin(), p.samples.begin() + static_cast<std::ptrdiff_t>(n));
    mix_page(p);
    if (p.block.sample_rate != writer().rate) {
      // A WAV file has a single rate. Before the first block is written the open part can take the
      // new rate; after that a new part is needed.
      if (first_block_) {
        writer().rate = p.block.sample_rate;
        std::lock_guard lock(job_.status->lock);
        job_.status->value.rate = p.block.sample_rate;
      } else if (auto e = start_next_part(p.block.sample_rate)) {
        return e;
      }
    }
    if (job_.wav24)
      convert_24(floats_, bytes_);
    else
      convert_16(floats_, dither_, bytes_);
    // Tested before the write, so a part stays within the limit unless a single block is larger
    // than it. The converted bytes stay valid, as the next part has the same sample format.
    if (writer().data_bytes + bytes_.size() > job_.part_data_limit) {
      if (auto e = start_next_part(writer().rate)) return e;
    }
    if (auto e = writer().write(bytes_)) return e;
    writer().data_bytes += bytes_.size();
    frames_written_ += p.block.frames;
    first_block_ = false;
    return std::nullopt;
  }

  // Closes the open part, if there is one, and opens the next. The writer is dropped even when
  // closing fails, so on an error finish() finds no open part and counts only the closed ones.
  IoStatus start_next_part(uint32_t rate) {
    if (job_.writer) {
      RecordingWriter& w = *job_.writer;
      job_.closed_bytes += w.data_bytes + kWavHeaderBytes;
      job_.closed_seconds += static_cast<double>(w.data_bytes) / wav_block_align(w.is_24_bit) / std::max<uint32_t>(w.rate, 1);
      IoStatus e = patch_wav_header(w);
      if (!e) e = w.flush_to_disk();
      job_.writer.reset();
      if (e) return e;
    }
    job_.part += 1;
    auto path = unique_recording_name(job_.folder, job_.name, true, job_.part);
    auto made = create_recording_wav(job_.disk, path, rate, job_.wav24);
    if (auto* e = std::get_if<IoError>(&made)) return *e;
    {
      std::lock_guard lock(job_.status->lock);
      // Listed only after the file was created, so the last entry is the open part, as
      // drop_unplayable_part() relies on.
      job_.status->value.files.push_back(path.string());
      job_.status->value.rate = rate;
    }
    job_.writer.emplace(std::move(std::get<RecordingWriter>(made)));
    return std::nullopt;
  }

  // Numbers of the status; the caller holds the status lock.
  void fill_numbers(RecorderStatus& s) {
    const double rate = std::max<uint32_t>(s.rate, 1);
    s.frames = frames_written_;
    s.seconds = static_cast<double>(frames_written_) / rate;
    s.lost_ms = static_cast<double>(job_.tap->dropped_frames.load()) * 1000.0 / rate;
  }

  void update_status() {
    std::lock_guard lock(job_.status->lock);
    RecorderStatus& s = job_.status->value;
    fill_numbers(s);
    s.bytes = (job_.writer ? job_.writer->data_bytes + kWavHeaderBytes : 0) + job_.closed_bytes;
    s.page = position_known_;
    // Taken inside the status lock; code that needs both must keep this order or it can deadlock.
    std::lock_guard page_lock(job_.page->lock);
    s.page_late_ms = static_cast<double>(job_.page->value.overlap_frames) * 1000.0 /
                     std::max<uint32_t>(job_.page->value.rate, 1);
  }

  void send_level() {
    // Reading and zeroing in one atomic step makes each report cover the time since the one
    // before.
    const float l = job_.tap->left_peak.exchange(0.0f);
    const float r = job_.tap->right_peak.exchange(0.0f);
    {
      std::lock_guard lock(job_.status->lock);
      job_.status->value.peak = std::isnan(l) ? r : std::isnan(r) ? l : std::max(l, r);
    }
    emit(rec_level_event(l, r));
  }

  bool end(End how, IoStatus error) {
    job_.tap->armed.store(0);
    outcome_ = how;
    error_ = std::move(error);
    finish();
    return true;
  }

  // The open part is the last file. A disk that was full before its header
  // reached it leaves it shorter than a header, which no player opens: it goes.
  static void drop_unplayable_part(std::vector<std::string>& files) {
    if (files.empty()) return;
    std::error_code ec;
    const auto size = std::filesystem::file_size(files.back(), ec);
    if (ec || size >= kWavHeaderBytes) return;
    std::filesystem::remove(files.back(), ec);
    files.pop_back();
  }

  // Closes the last part and sets the final state. A plain stop ends as "stopping" without an
  // event: recorder_stop_task() waits for the thread and turns it into "done". The other two
  // outcomes can come without a stop call, so they send an event. The status lock is held through
  // the disk work, so readers of the status wait until the result is settled.
  void finish() {
    std::optional<RecordingWriter> w = std::move(job_.writer);
    job_.writer.reset();
    json event;
    bool send = false;
    {
      std::lock_guard lock(job_.status->lock);
      double saved = job_.closed_seconds;
      if (w) {
        const bool is24 = w->is_24_bit;
        const uint32_t rate = w->rate;
        uint64_t kept = 0;
        if (outcome_ == End::failed) {
          kept = salvage_recording_file(std::move(*w));
        } else {
          IoStatus e = patch_wav_header(*w);
          if (!e) e = w->flush_to_disk();
          // If the last header patch or flush fails, the recording counts as failed after all and
          // its file is salvaged.
          if (e) {
            kept = salvage_recording_file(std::move(*w));
            outcome_ = End::failed;
            error_ = std::move(e);
          } else {
            kept = w->data_bytes;
          }
        }
        w.reset();
        // Failed, the file was salvaged: one still shorter than a header goes.
        if (outcome_ == End::failed) drop_unplayable_part(job_.status->value.files);
        saved += static_cast<double>(kept) / (wav_block_align(is24) * static_cast<double>(std::max<uint32_t>(rate, 1)));
      }
      RecorderStatus& s = job_.status->value;
      switch (outcome_) {
        case End::stopped:
          s.state = "stopping";
          break;
        case End::nearly_full:
          s.state = "done";
          s.note = kNoteDiskNearlyFull;
          break;
        case End::failed:
          s.state = "error";
          s.error = classify_write_error(error_ ? *error_ : IoError{0, "unknown failure"});
          break;
      }
      fill_numbers(s);
      s.saved_seconds = saved;
      send = s.state != "stopping";
      if (send) event = rec_event(s);
    }
    if (send) emit(std::move(event));
  }

  RecorderJob job_;
  std::deque<PendingBlock> pending_;
  // Page frame, with a fraction, at which the next block starts; meaningful only while
  // `position_known_` is true.
  double position_ = 0.0;
  bool position_known_ = false;
  bool first_block_ = true;
  uint64_t frames_written_ = 0;
  uint32_t dither_ = 0x9e3779b9u;
  Clock::time_point last_patch_, last_probe_, last_level_, last_event_;
  std::optional<Clock::time_point> stop_seen_at_;
  std::vector<float> floats_;
  std::vector<uint8_t> bytes_;
  End outcome_ = End::stopped;
  IoStatus error_;
};

}  // namespace

// Each anchor pairs a page frame with a clock time, from which the time of page frame 0 follows;
// the median keeps one stray anchor from shifting the result. At 48000 Hz, frame 48000 at 3000000
// us puts frame 0 at 2000000 us, so a block starting at 2500000 us begins at page frame 24000.
std::optional<double> page_position_for_block(const PageQueue& q, bool position_known, double position,
                                              uint64_t block_start_us) {
  if (q.rate == 0 || q.anchors.empty()) return std::nullopt;
  const double rate = q.rate;
  std::vector<double> origins;
  origins.reserve(q.anchors.size());
  for (const auto& a : q.anchors) origins.push_back(static_cast<double>(a.qpc_us) - a.frame * 1'000'000.0 / rate);
  std::sort(origins.begin(), origins.end());
  const double median = origins[origins.size() / 2];
  const double target = (static_cast<double>(block_start_us) - median) * rate / 1'000'000.0;
  if (!position_known) return target;
  const double d = std::fabs(position - target);
  // Small clock jitter must not cause audible jumps. At 48000 Hz, more than 960 frames (20 ms) off
  // takes the clock's position, up to 96 frames (2 ms) keeps the running one, and in between it
  // jumps only if the page has been quiet for over 4800 frames (100 ms).
  if (d > 0.02 * rate) return target;
  if (d <= 0.002 * rate) return position;
  return position - q.last_loud > 0.1 * rate ? target : position;
}

// An exception ends the recording as an error, and the read ends are returned on that way too,
// since the next start needs them.
RecorderReadEnds recorder_thread(RecorderJob job) {
  RecorderLoop loop(std::move(job));
  try {
    loop.run();
  } catch (const std::exception& e) {
    loop.abort(e.what());
  } catch (...) {
    loop.abort("unknown failure");
  }
  return loop.take_ends();
}

// Keeps the queue one gapless run in which the first sample pair is frame `base_frame`. `samples`
// must hold at least 2 x `frames` interleaved stereo floats; null stands for silence.
void place_page_chunk(PageQueue& q, uint64_t frame, uint32_t rate, uint64_t frames, const std::vector<float>* samples) {
  if (rate == 0 || frames == 0) return;
  if (!q.placed || rate != q.rate) {
    q.placed = true;
    q.rate = rate;
    q.base_frame = frame;
    q.samples.clear();
  }
  const uint64_t end = q.base_frame + q.samples.size() / 2;
  uint64_t skipped = 0;
  if (frame < end) {
    // Frames already queued win over resent ones. With the queue ending at 1000, a chunk of 100
    // frames at 990 skips 10 and adds 90; the skipped count feeds the status's `page_late_ms`.
    skipped = std::min(frames, end - frame);
    q.overlap_frames += skipped;
  } else if (frame > end) {
    const uint64_t gap = frame - end;
    // A gap of up to 30 seconds is filled with silence; a longer one restarts the queue at the new
    // frame, which avoids a huge insertion.
    if (static_cast<double>(gap) > rate * 30.0) {
      q.samples.clear();
      q.base_frame = frame;
    } else {
      q.samples.insert(q.samples.end(), 2 * gap, 0.0f);
    }
  }
  if (samples)
    q.samples.insert(q.samples.end(), samples->begin() + static_cast<std::ptrdiff_t>(2 * skipped),
                     samples->begin() + static_cast<std::ptrdiff_t>(2 * frames));
  else
    q.samples.insert(q.samples.end(), 2 * (frames - skipped), 0.0f);
  const uint64_t limit = static_cast<uint64_t>(rate * 30.0);
  if (q.samples.size() > 2 * limit) {
    // The newest 30 seconds stay, 1440000 frames at 48000 Hz, and the base moves by what was cut.
    const size_t excess_frames = (q.samples.size() - 2 * limit + 1) / 2;
    q.samples.erase(q.samples.begin(), q.samples.begin() + static_cast<std::ptrdiff_t>(2 * excess_frames));
    q.base_frame += excess_frames;
  }
}

RecorderRun::~RecorderRun() {
  // Destroying a joinable std::thread ends the process. The stop goes first, or the join could
  // wait forever.
  if (thread.joinable()) {
    if (stop) stop->store(true);
    thread.join();
  }
}

std::optional<RecorderReadEnds> RecorderRun::join() {
  if (thread.joinable()) thread.join();
  if (!result) return std::nullopt;
  return std::move(result->ends);
}

bool recorder_is_running(Locked<RecorderStatus>& status) {
  std::lock_guard lock(status.lock);
  return recorder_state_running(status.value.state);
}

RecorderStatus lock_clone_recorder_status(Locked<RecorderStatus>& status) {
  std::lock_guard lock(status.lock);
  return clone_recorder_status(status.value);
}

namespace {

// The mixer gets the write ends and the bundle keeps the read ends. Null means there is no mixer
// or the command could not be sent; the caller then stores nothing, so the next start tries again.
std::shared_ptr<RecorderBundle> make_bundle(EngineState& state) {
  auto bundle = std::make_shared<RecorderBundle>();
  bundle->tap = std::make_shared<RecorderTap>();
  bundle->page = std::make_shared<Locked<PageQueue>>();
  bundle->status = std::make_shared<Locked<RecorderStatus>>();
  auto samples = make_spsc_ring<float>(kTapSampleCapacity);
  auto blocks = make_spsc_ring<TapBlock>(kTapBlockCapacity);
  if (!state.mixer_handle) return nullptr;
  auto writer = std::make_unique<RecorderTapWriter>();
  writer->samples = std::move(samples.producer);
  writer->blocks = std::move(blocks.producer);
  writer->tap = bundle->tap;
  if (!send_to_main_mixer(state, MixerCommand::install_tap(std::move(writer)))) return nullptr;
  bundle->ends = RecorderReadEnds{std::move(samples.consumer), std::move(blocks.consumer)};
  return bundle;
}

}  // namespace

// File, rings, page queue and status are ready before the tap is armed and the thread starts. The
// engine lock is released before the slot lock is taken: nesting them that way round could
// deadlock with the bundle step below, which locks the engine inside the slot.
Result<RecorderStatus> recorder_start_task(RecorderStartRequest req) {
  const AudioEngine& engine = req.engine;
  uint32_t rate = 0;
  {
    auto state = engine.lock();
    const OutputStream* master = nullptr;
    for (const auto& s : state->streams)
      if (s && s->carries_master) {
        master = s.get();
        break;
      }
    if (!master) return Error{"Recording needs the native audio output: turn it on in Settings → Audio Output."};
    rate = master->info.plan.rate;
  }
  RecorderSlot& slot = *engine.recorder;
  std::lock_guard slot_lock(slot.lock);
  if (!slot.bundle) {
    std::shared_ptr<RecorderBundle> made;
    {
      auto state = engine.lock();
      made = make_bundle(*state);
    }
    if (!made) return Error{"The audio engine is busy: try again."};
    slot.bundle = std::move(made);
  }
  RecorderBundle& b = *slot.bundle;
  if (recorder_is_running(*b.status)) return Error{"A recording is already running."};
  // A recording that ended by itself, on a full disk or an error, still has to be joined to get
  // its read ends back; its thread sets `ended` last, so this join is short.
  if (b.running && b.running->result && b.running->result->ended.load()) {
    auto ends = b.running->join();
    b.ends = std::move(ends);
    b.running.reset();
  }
  std::error_code ec;
  std::filesystem::create_directories(req.folder, ec);
  if (ec)
    return Error{"The recordings folder can't be used: " + classify_write_error(os_io_error(ec.value())).message};
  auto disk = req.disk ? req.disk : os::system_disk();
  const std::optional<uint64_t> free = disk->free_bytes(req.folder);
  if (free && *free < kStartFreeMinimum)
    return Error{"Only " + std::to_string(*free / 1'048'576) +
                 " MB free on that drive: free some space or choose another folder."};
  const auto path = unique_recording_name(req.folder, req.name, false, 1);
  auto made = create_recording_wav(disk, path, rate == 0 ? 1 : rate, req.wav24);
  if (auto* e = std::get_if<IoError>(&made))
    return Error{"The recording can't be written there: " + classify_write_error(*e).message};
  if (!b.ends) return Error{"The recorder is busy finishing the last recording."};
  RecorderReadEnds ends = std::move(*b.ends);
  b.ends.reset();
  // Anything left in the rings from before would otherwise become the start of this recording.
  while (ends.blocks.pop()) {
  }
  ends.samples.skip_all();
  {
    std::lock_guard lock(b.page->lock);
    b.page->value = PageQueue{};
  }
  b.tap->dropped_frames.store(0);
  b.tap->left_peak.store(0.0f);
  b.tap->right_peak.store(0.0f);
  RecorderStatus fresh;
  fresh.state = "recording";
  fresh.wav24 = req.wav24;
  fresh.files = {path.string()};
  fresh.rate = rate;
  fresh.free_bytes = free;
  {
    std::lock_guard lock(b.status->lock);
    b.status->value = fresh;
  }
  auto stop = std::make_shared<std::atomic<bool>>(false);
  // Shared so that a failed thread start leaves the job within reach of the catch below.
  auto job = std::make_shared<RecorderJob>();
  job->folder = req.folder;
  job->name = req.name;
  job->writer.emplace(std::move(std::get<RecordingWriter>(made)));
  job->ends = std::move(ends);
  job->free_space = [disk](const std::filesystem::path& p) { return disk->free_bytes(p); };
  job->tap = b.tap;
  job->page = b.page;
  job->status = b.status;
  job->stop = stop;
  job->emit = [sink = engine.event_sink](json event) {
    if (sink) emit_engine_event(*sink, std::move(event));
  };
  job->part_data_limit = req.part_data_limit;
  job->wav24 = req.wav24;
  job->disk = disk;
  job->clock = req.clock;
  // Armed before the thread exists: the rings hold the first blocks until it runs.
  b.tap->armed.store(1);
  auto result = std::make_shared<RecorderRunResult>();
  RecorderRun run;
  run.stop = stop;
  run.result = result;
  try {
    run.thread = std::thread([job, result] {
      os::set_current_thread_name("recorder");
      result->ends = recorder_thread(std::move(*job));
      // Stored after `ends`, so whoever sees it true finds the ends in place.
      result->ended.store(true);
    });
  } catch (const std::system_error& e) {
    // Nothing ran: take back what the thread would have owned, so the next
    // start finds the bundle as a stopped recording left it.
    b.tap->armed.store(0);
    b.ends = std::move(job->ends);
    job->writer.reset();
    std::lock_guard lock(b.status->lock);
    b.status->value.state = "error";
    b.status->value.error = RecorderError{"io", std::string("The recorder thread couldn't start: ") + e.what() + "."};
    return Error{e.what()};
  }
  b.running.emplace(std::move(run));
  return lock_clone_recorder_status(*b.status);
}

// Waits for the thread with the slot lock held, so other recorder calls that take it wait too. A
// recording that already ended in "done" or "error" keeps that state unless it is discarded.
RecorderStatus recorder_stop_task(const AudioEngine& engine, bool discard) {
  RecorderSlot& slot = *engine.recorder;
  std::lock_guard slot_lock(slot.lock);
  if (!slot.bundle) return idle_recorder_status();
  RecorderBundle& b = *slot.bundle;
  // No new blocks may come in, or the thread might never find its rings empty.
  b.tap->armed.store(0);
  if (b.running) {
    {
      std::lock_guard lock(b.status->lock);
      if (b.status->value.state == "recording" || b.status->value.state == "paused") b.status->value.state = "stopping";
    }
    b.running->stop->store(true);
    auto ends = b.running->join();
    b.ends = std::move(ends);
    b.running.reset();
  }
  std::lock_guard lock(b.status->lock);
  RecorderStatus& s = b.status->value;
  if (discard) {
    // The list outlives the recording, so discarding also deletes the parts of one that had
    // already finished.
    for (const auto& f : s.files) {
      std::error_code ec;
      std::filesystem::remove(f, ec);
    }
    s.files.clear();
    s.state = "idle";
    s.note = kNoteDiscarded;
  } else if (s.state == "stopping") {
    s.state = "done";
  }
  return clone_recorder_status(s);
}

// With `silent_frames` above 0 the chunk is silence and `samples` is ignored. The slot lock is
// released before the queue is filled; the shared pointer keeps the queue alive meanwhile.
void recorder_push_page(const AudioEngine& engine, uint64_t frame, uint32_t rate, const std::vector<float>& samples,
                        uint64_t silent_frames) {
  SharedPageQueue page;
  {
    std::lock_guard slot_lock(engine.recorder->lock);
    auto& b = engine.recorder->bundle;
    if (!b || !recorder_is_running(*b->status)) return;
    page = b->page;
  }
  std::lock_guard lock(page->lock);
  if (silent_frames > 0)
    place_page_chunk(page->value, frame, rate, std::min(silent_frames, kMaxSilentFrames), nullptr);
  else
    place_page_chunk(page->value, frame, rate, samples.size() / 2, &samples);
}

void recorder_add_anchor(const AudioEngine& engine, double frame, int64_t qpc_us) {
  std::lock_guard slot_lock(engine.recorder->lock);
  auto& b = engine.recorder->bundle;
  if (!b) return;
  std::lock_guard lock(b->page->lock);
  auto& anchors = b->page->value.anchors;
  anchors.push_back(PageAnchor{frame, qpc_us});
  // The tenth anchor pushes out the oldest, so the median runs over nine at most.
  if (anchors.size() >= 10)
    while (anchors.size() > 9) anchors.pop_front();
}

// Pausing disarms the tap and leaves the thread running with its file open. A state other than
// "recording" or "paused" is left unchanged.
RecorderStatus recorder_set_paused(const AudioEngine& engine, bool paused) {
  std::lock_guard slot_lock(engine.recorder->lock);
  auto& b = engine.recorder->bundle;
  if (!b) return idle_recorder_status();
  {
    std::lock_guard lock(b->status->lock);
    auto& state = b->status->value.state;
    if (state == "recording" || state == "paused") {
      state = paused ? "paused" : "recording";
      b->tap->armed.store(paused ? 0 : 1);
    }
  }
  if (!paused) {
    std::lock_guard lock(b->page->lock);
    // Resuming drops the anchors taken earlier; page audio is mixed again once a new one arrives.
    b->page->value.anchors.clear();
  }
  return lock_clone_recorder_status(*b->status);
}

// Changes the first matching entry, so later status answers and a discard use the new path.
void recorder_replace_file(const AudioEngine& engine, const std::string& old_path, const std::string& new_path) {
  std::lock_guard slot_lock(engine.recorder->lock);
  auto& b = engine.recorder->bundle;
  if (!b) return;
  std::lock_guard lock(b->status->lock);
  for (auto& f : b->status->value.files)
    if (f == old_path) {
      f = new_path;
      return;
    }
}

RecorderStatus recorder_status_snapshot(const AudioEngine& engine) {
  std::lock_guard slot_lock(engine.recorder->lock);
  auto& b = engine.recorder->bundle;
  if (!b) return idle_recorder_status();
  return lock_clone_recorder_status(*b->status);
}

}  // namespace vt::audio
