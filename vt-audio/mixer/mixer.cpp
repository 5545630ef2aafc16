/*
 * Carries commands from application threads to the thread that renders, and turns decks and
 * sources into one block of master and headphone samples. The factories build records,
 * push_mixer_command queues them, and render_mix applies the waiting ones before it makes any
 * sound. Decks and then sources write into the same two buffers, which next pass through bus
 * gains, the non-finite filter, the recorder tap and the meters. Objects the renderer has finished
 * with go into return rings that drain_mixer_retired must empty, since retire gives up ownership
 * without freeing once a ring is full.
 */
#include "vt-audio/mixer/mixer.h"

#include <algorithm>
#include <cmath>

#include "os/clock.h"
#include "vt-audio/mixer/denormals.h"
#include "vt-audio/mixer/saturate.h"

namespace vt::audio {

// ---- Commands ---------------------------------------------------------------

MixerCommand MixerCommand::add_source(std::unique_ptr<SignalSource> source, uint64_t id, float gain,
                                      bool to_headphones) {
  MixerCommand c;
  c.code = cmd::kAddSource;
  c.set_payload(AddSourcePayload{id, gain, to_headphones});
  c.owned = std::move(source);
  return c;
}

MixerCommand MixerCommand::master_levels(const MasterLevelsPayload& levels) {
  MixerCommand c;
  c.code = cmd::kMasterLevels;
  c.set_payload(levels);
  return c;
}

MixerCommand MixerCommand::pause_all_decks() {
  MixerCommand c;
  c.code = cmd::kPauseAllDecks;
  return c;
}

MixerCommand MixerCommand::sampler(const SamplerPayload& op, std::shared_ptr<SamplerSample> sample) {
  MixerCommand c;
  c.code = cmd::kSampler;
  c.set_payload(op);
  // A null sample leaves the record holding monostate, so a sampler operation that carries no
  // sample owns nothing.
  if (sample) c.owned = std::move(sample);
  return c;
}

MixerCommand MixerCommand::install_tap(std::unique_ptr<RecorderTapWriter> tap) {
  MixerCommand c;
  c.code = cmd::kInstallTap;
  c.owned = std::move(tap);
  return c;
}

MixerCommand MixerCommand::remove_source(uint64_t id) {
  MixerCommand c;
  c.code = cmd::kRemoveSource;
  c.set_payload(SourceIdPayload{id});
  return c;
}

MixerCommand MixerCommand::source_gain(uint64_t id, float gain) {
  MixerCommand c;
  c.code = cmd::kSourceGain;
  c.set_payload(SourceGainPayload{id, gain});
  return c;
}

MixerCommand MixerCommand::pause_source(uint64_t id, bool paused) {
  MixerCommand c;
  c.code = cmd::kPauseSource;
  c.set_payload(PauseSourcePayload{id, paused});
  return c;
}

MixerCommand MixerCommand::bus_gain(Bus bus, float gain) {
  MixerCommand c;
  c.code = cmd::kBusGain;
  c.set_payload(BusGainPayload{gain, static_cast<uint32_t>(bus)});
  return c;
}

// Assigning monostate destroys the held object right here; the code and payload stay as they were,
// and a record that owns nothing is unaffected.
void drop_mixer_command(MixerCommand&& command) { command.owned = std::monostate{}; }

// ---- Creation and the control side -------------------------------------------

MixerParts create_mixer() {
  // The ring ends are split crosswise: the handle produces commands and consumes retired objects,
  // while the mixer does the reverse, so each ring has one writing and one reading side.
  auto commands = make_spsc_ring<MixerCommand>(kCommandRingCapacity);
  auto retired = make_spsc_ring<std::unique_ptr<SignalSource>>(kRetiredSourceCapacity);
  auto retired_taps = make_spsc_ring<std::unique_ptr<RecorderTapWriter>>(kRetiredTapCapacity);
  auto meters = std::make_shared<MixerMeters>();

  auto mixer = std::make_unique<Mixer>();
  mixer->sources.reserve(kSourceRoom);
  mixer->scratch.assign(kScratchSamples, 0.0f);
  mixer->commands = std::move(commands.consumer);
  mixer->retired = std::move(retired.producer);
  mixer->retired_taps = std::move(retired_taps.producer);
  // Copied here and moved into the handle below, so both sides share one set of atomics and the
  // handle can still read them after the mixer is gone.
  mixer->meters = meters;
  mixer->clock_us = &os::monotonic_us;

  auto handle = std::make_shared<MixerHandle>();
  handle->meters = std::move(meters);
  handle->commands_ = std::move(commands.producer);
  handle->retired_ = std::move(retired.consumer);
  handle->retired_taps_ = std::move(retired_taps.consumer);
  return MixerParts{std::move(mixer), std::move(handle)};
}

bool push_mixer_command(MixerHandle& handle, MixerCommand command) {
  bool pushed;
  {
    // The command ring allows a single producer, so this lock makes callers on several threads
    // take turns as that one producer.
    std::lock_guard lock(handle.producer_lock_);
    pushed = handle.commands_.push(std::move(command));
  }
  // Released outside the lock: dropping a song can take a while.
  if (!pushed) drop_mixer_command(std::move(command));
  return pushed;
}

void drain_mixer_retired(MixerHandle& handle) {
  // Keeps the return rings to one consumer at a time. Each popped pointer is a temporary that dies
  // within the loop condition, which is what frees the object, so the frees happen while the lock
  // is held.
  std::lock_guard lock(handle.retired_lock_);
  while (handle.retired_.pop()) {
  }
  while (handle.retired_taps_.pop()) {
  }
}

// ---- Applying commands (thread that owns the mixer) --------------------------

namespace {

// A full return ring keeps the object alive forever rather than free it on
// the audio thread.
template <class T>
void retire(SpscProducer<std::unique_ptr<T>>& ring, std::unique_ptr<T> object) {
  if (!ring.push(std::move(object))) (void)object.release();
}

void apply_mixer_code(Mixer& m, MixerCommand&& c) {
  switch (c.code) {
    case cmd::kAddSource: {
      auto p = c.payload<AddSourcePayload>();
      auto source = c.take<std::unique_ptr<SignalSource>>();
      if (!source) return;
      // Current and target gain start equal, so a new source plays at its gain from the first
      // frame with no ramp.
      m.sources.push_back(MixerSource{std::move(source), p.id, p.gain, p.gain, p.to_headphones, false});
      return;
    }
    case cmd::kInstallTap: {
      auto tap = c.take<std::unique_ptr<RecorderTapWriter>>();
      if (!tap) return;
      if (!m.tap) {
        m.tap = std::move(tap);
      } else {
        retire(m.retired_taps, std::move(tap));
      }
      return;
    }
    case cmd::kRemoveSource: {
      uint64_t id = c.payload<SourceIdPayload>().id;
      auto it = std::find_if(m.sources.begin(), m.sources.end(), [id](const MixerSource& s) { return s.id == id; });
      if (it == m.sources.end()) return;
      auto source = std::move(it->source);
      // The last entry fills the gap, so removal shifts nothing but does not keep list order. The
      // test avoids moving the last entry onto itself.
      if (it != m.sources.end() - 1) *it = std::move(m.sources.back());
      m.sources.pop_back();
      retire(m.retired, std::move(source));
      return;
    }
    case cmd::kSourceGain: {
      auto p = c.payload<SourceGainPayload>();
      // Sets only the target; render_sources ramps to it over the source's next rendered chunk.
      // Every source with this id is changed, whereas removal takes just the first match.
      for (auto& s : m.sources)
        if (s.id == p.id) s.target_gain = p.gain;
      return;
    }
    case cmd::kPauseSource: {
      auto p = c.payload<PauseSourcePayload>();
      for (auto& s : m.sources)
        if (s.id == p.id) s.paused = p.paused;
      return;
    }
    case cmd::kBusGain: {
      // Bit 0 alone selects the bus, and the new gain applies in full from the block being
      // started, without a ramp.
      auto p = c.payload<BusGainPayload>();
      ((p.bus & 1u) ? m.cue_gain : m.master_gain) = p.gain;
      return;
    }
    default:
      return;  // unknown codes (24 included) are ignored; the record releases nothing of value
  }
}

bool goes_to_decks(const MixerCommand& c) {
  return c.is_deck_command() || c.code == cmd::kMasterLevels || c.code == cmd::kPauseAllDecks ||
         c.code == cmd::kSampler;
}

}  // namespace

void drain_deck_commands(Mixer& m) {
  MixerCommand c;
  while (m.commands.pop_into(c)) {
    if (goes_to_decks(c)) {
      // The deck index is checked only for codes 0 to 22; the others routed here address the decks
      // as a whole, so their index is ignored.
      if (m.decks && (!c.is_deck_command() || c.deck < 4)) {
        m.decks->apply_command(std::move(c));
      } else {
        drop_mixer_command(std::move(c));
      }
    } else {
      apply_mixer_code(m, std::move(c));
    }
    drop_mixer_command(std::move(c));  // whatever the handler left behind
  }
}

// ---- Block render (audio thread) ----------------------------------------------

namespace {

void add_into(float* dst, const float* src, size_t n) {
  for (size_t i = 0; i < n; ++i) dst[i] += src[i];
}

void scale(float* buf, size_t n, float g) {
  for (size_t i = 0; i < n; ++i) buf[i] *= g;
}

// An infinity or NaN from any source or deck becomes silence here, so none
// reaches a device, the recorder or the meters.
void silence_non_finite(float* buf, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (!std::isfinite(buf[i])) buf[i] = 0.0f;
}

// Largest absolute sample; NaN samples never win.
float peak_of(const float* buf, size_t n) {
  float p = 0.0f;
  for (size_t i = 0; i < n; ++i) {
    float v = std::fabs(buf[i]);
    p = v > p ? v : p;
  }
  return p;
}

struct ChunkClock {
  double start = 0.0;
  double step = 0.0;
};

// Smooths the device's wake-up times into a steady start time and frame length.
ChunkClock run_block_clock(BlockClock& clock, DeckReports& reports, uint64_t now_us, uint64_t frames,
                           uint32_t rate1) {
  // Works in seconds. With 480 frames at 48000 Hz a block lasts 10 ms; waking 0.4 ms after the
  // predicted start gives a correction of 0.05 x 0.4 / 10 = 0.002, so the block advances 10.02 ms
  // and makes up 5% of the error. The clamp limits the speed change to 0.5%.
  const double now_s = static_cast<double>(now_us) / 1'000'000.0;
  const double frame_s = 1.0 / static_cast<double>(rate1);
  const double block_s = static_cast<double>(std::max<uint64_t>(frames, 1)) * frame_s;

  bool on_time = false;
  double late = 0.0;
  if (clock.expected_call) {
    late = now_s - *clock.expected_call;
    on_time = std::fabs(late) < 0.1;
  }
  // Predicted from the raw wake-up time, not the smoothed start, so jitter measures the spacing
  // between two successive calls.
  clock.expected_call = now_s + block_s;

  ChunkClock out{now_s, frame_s};
  // On the first block, or when the prediction is 0.1 s or more off, the clock restarts at the
  // current time with the nominal step instead of slowly chasing the gap.
  if (clock.next_block_start && std::fabs(now_s - *clock.next_block_start) < 0.1) {
    double correction = std::clamp(0.05 * (now_s - *clock.next_block_start) / block_s, -0.005, 0.005);
    out.start = *clock.next_block_start;
    out.step = (1.0 + correction) * frame_s;
  }
  // The next block starts exactly where this one ends, so smoothed time has no jump between blocks
  // while the clock keeps tracking.
  clock.next_block_start = out.start + out.step * static_cast<double>(frames);

  if (on_time) {
    uint64_t j = saturate_round<uint64_t>(std::fabs(late) * 1'000'000.0);
    reports.clock_jitter_sum_us.fetch_add(j, std::memory_order_relaxed);
    reports.clock_jitter_count.fetch_add(1, std::memory_order_relaxed);
    // The stored peak halves with each second of audio: after 480 frames at 48000 Hz, 1000 us
    // decays to 993 once floored. The larger of that and this block's jitter is kept.
    double decayed = static_cast<double>(reports.clock_jitter_peak_us.load(std::memory_order_relaxed)) *
                     std::exp2(-static_cast<double>(frames) / static_cast<double>(rate1));
    reports.clock_jitter_peak_us.store(std::max(j, saturate_round<uint64_t>(std::floor(decayed))),
                                       std::memory_order_relaxed);
  }
  return out;
}

void render_sources(Mixer& m, float* master, float* cue, size_t frames, uint32_t rate) {
  float* scratch = m.scratch.data();
  // Scratch holds one chunk of stereo samples, so longer blocks are cut up. Each source finishes
  // its part of a chunk before the next chunk begins.
  for (size_t k = 0; k < frames; k += kChunkFrames) {
    const size_t c = std::min<size_t>(frames - k, kChunkFrames);
    const size_t ns = 2 * c;
    size_t i = 0;
    while (i < m.sources.size()) {
      MixerSource& s = m.sources[i];
      // A paused source is not rendered and its gain stays put, so a gain change received
      // meanwhile ramps only after it resumes.
      if (s.paused) {
        ++i;
        continue;
      }
      std::fill_n(scratch, ns, 0.0f);
      const bool playing = s.source->render(std::span<float>(scratch, ns), rate);
      if (s.gain != s.target_gain) {
        const float from = s.gain;
        const float delta = s.target_gain - s.gain;
        for (size_t f = 0; f < c; ++f) {
          // Using f + 1 makes the last frame land on the target: from 1 to 0 over 4 frames gives
          // 0.75, 0.5, 0.25, 0. Both channels of a frame share one gain.
          const float g = from + static_cast<float>(f + 1) * delta / static_cast<float>(c);
          scratch[2 * f] *= g;
          scratch[2 * f + 1] *= g;
        }
      } else if (s.gain != 1.0f) {
        scale(scratch, ns, s.gain);
      }
      s.gain = s.target_gain;
      // Mixed in before the result of render is acted on, so the last samples of a finishing
      // source are still heard.
      add_into((s.to_headphones ? cue : master) + 2 * k, scratch, ns);
      if (playing) {
        ++i;
        continue;
      }
      auto finished = std::move(s.source);
      // The index is not advanced after this, because the entry moved into slot i has not yet been
      // rendered for this chunk.
      if (i + 1 != m.sources.size()) m.sources[i] = std::move(m.sources.back());
      m.sources.pop_back();
      retire(m.retired, std::move(finished));
    }
  }
}

void feed_tap(RecorderTapWriter& w, const float* master, size_t n, uint64_t output_time_us, uint32_t rate) {
  RecorderTap& tap = *w.tap;
  const uint64_t frames = n / 2;
  // Checked before any sample is written, so samples never enter the ring without a block record
  // to describe them. Only this thread pushes records, so the free slot is still there at the push
  // below.
  if (w.blocks.free_slots() == 0) {
    tap.dropped_frames.fetch_add(frames, std::memory_order_relaxed);
    return;
  }
  const bool written = w.samples.write_all(std::span<const float>(master, n));
  if (written) {
    float l = 0.0f, r = 0.0f;
    for (size_t i = 0; i + 1 < n; i += 2) {
      float a = std::fabs(master[i]), b = std::fabs(master[i + 1]);
      l = a > l ? a : l;
      r = b > r ? b : r;
    }
    if (l > tap.left_peak.load(std::memory_order_relaxed)) tap.left_peak.store(l, std::memory_order_relaxed);
    if (r > tap.right_peak.load(std::memory_order_relaxed)) tap.right_peak.store(r, std::memory_order_relaxed);
  } else {
    // The block record is still pushed, flagged 1, so a block whose samples did not go in remains
    // marked in the sequence.
    tap.dropped_frames.fetch_add(frames, std::memory_order_relaxed);
  }
  (void)w.blocks.push(TapBlock{output_time_us, static_cast<uint32_t>(frames), rate, uint8_t(written ? 0 : 1)});
}

}  // namespace

void render_mix(Mixer& m, std::span<float> master, std::span<float> cue, uint32_t rate) {
  const DenormalsOffForBlock denormals_off;
  drain_deck_commands(m);

  const size_t n = master.size();
  // The output threads always pass buses of equal length; a shorter headphone
  // bus would be a broken caller, answered with a silent block, not a crash.
  if (cue.size() < n) {
    std::fill(master.begin(), master.end(), 0.0f);
    std::fill(cue.begin(), cue.end(), 0.0f);
    return;
  }
  const size_t frames = n / 2;
  // Stands in as the divisor for time and decay calculations, where a rate of 0 would divide by
  // zero.
  const uint32_t rate1 = rate == 0 ? 1 : rate;
  std::fill(master.begin(), master.end(), 0.0f);
  std::fill(cue.begin(), cue.end(), 0.0f);

  if (m.decks) {
    const uint64_t now = m.clock_us ? m.clock_us() : 0;
    const ChunkClock clk = run_block_clock(m.decks->clock, m.decks->reports(), now, frames, rate1);
    for (size_t k = 0; k < frames; k += kChunkFrames) {
      const size_t c = std::min<size_t>(frames - k, kChunkFrames);
      // Whole microseconds, multiplied before dividing to keep precision: the second chunk at
      // 48000 Hz starts 8192 x 1000000 / 48000 = 170666 us after the block.
      const uint64_t audible = m.output_time_us + static_cast<uint64_t>(k) * 1'000'000u / rate1;
      render_decks(*m.decks, master.subspan(2 * k, 2 * c), cue.subspan(2 * k, 2 * c), rate1, audible,
                   clk.start + static_cast<double>(k) * clk.step, clk.step);
    }
  }

  if (frames > 0) render_sources(m, master.data(), cue.data(), frames, rate);

  if (m.master_gain != 1.0f) scale(master.data(), n, m.master_gain);
  if (m.cue_gain != 1.0f) scale(cue.data(), n, m.cue_gain);
  // Runs after the bus gains because that multiplication can itself overflow to infinity, and
  // before the tap and meters, where one bad sample would otherwise be recorded.
  silence_non_finite(master.data(), n);
  silence_non_finite(cue.data(), n);

  if (m.tap && frames > 0 && m.tap->tap && m.tap->tap->armed.load(std::memory_order_relaxed) != 0) {
    feed_tap(*m.tap, master.data(), 2 * frames, m.output_time_us, rate);
  }

  // Meters halve every 0.3 s of audio whatever the block size: 4800 frames at 48000 Hz give a
  // factor of about 0.79. A louder block replaces the decayed value at once, so peaks rise
  // instantly and fall slowly.
  const float decay = static_cast<float>(std::exp2(-static_cast<double>(frames) / (0.3 * rate1)));
  MixerMeters& meters = *m.meters;
  const float mp = meters.master_peak.load(std::memory_order_relaxed) * decay;
  const float hp = meters.headphone_peak.load(std::memory_order_relaxed) * decay;
  meters.master_peak.store(std::max(mp, peak_of(master.data(), n)), std::memory_order_relaxed);
  meters.headphone_peak.store(std::max(hp, peak_of(cue.data(), n)), std::memory_order_relaxed);
}

}  // namespace vt::audio
