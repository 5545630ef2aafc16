/*
 * Opens a render endpoint in loopback mode on its own thread and reduces packets to figures as
 * they arrive, so the audio itself is not kept. start_loopback_capture blocks on an OpenReport
 * until the thread reports success, a failure text or its end; from then on the stop flag and the
 * result slot link the two sides. The thread writes the slot and the owner reads it after the
 * join, which is why the slot needs no lock. Stopping raises the flag, gives the thread time to
 * drain queued packets, and joins it.
 */
#include "vt-audio/measure/loopback_capture.h"

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <numbers>

#include "os/thread.h"
#include "vt-audio/measure/onset.h"
#include "vt-audio/outputs/stream.h"

namespace vt::audio {

namespace {

struct OpenReport {
  std::mutex lock;
  std::condition_variable changed;
  // Three states: an empty outer optional means nothing reported yet, an empty inner one means
  // opened, and a text means the opening failed.
  std::optional<std::optional<std::string>> message;  // nullopt inside: opened
  bool closed = false;

  void send(std::optional<std::string> m) {
    {
      std::lock_guard<std::mutex> l(lock);
      // The first report wins, so a later send cannot change what the waiting starter reads.
      if (!message) message = std::move(m);
    }
    changed.notify_all();
  }
  // Marks the end of the thread. It wakes a starter that would otherwise wait for ever when the
  // thread ends without having sent a message.
  void close() {
    {
      std::lock_guard<std::mutex> l(lock);
      closed = true;
    }
    changed.notify_all();
  }
};

// Per-frame measures carried across packets.
class Measures {
 public:
  // Blocks last 10 ms for loudness and 100 ms for the tone: 480 and 4800 frames at 48 kHz. The
  // loudness level is a mean square, so it can be compared without a root: a threshold of 0.001
  // gives 0.0005 squared, or 2.5e-7. The lower bounds of 1 keep a zero rate or channel count from
  // causing a division by zero.
  Measures(uint32_t rate, uint16_t channels, const CaptureSettings& s)
      : channels_(std::max<uint16_t>(channels, 1)),
        block_(std::max<uint32_t>(rate / 100, 1)),
        tone_block_(std::max<uint32_t>(rate / 10, 1)),
        loud_level_(double(s.threshold) * 0.5 * double(s.threshold) * 0.5),
        peak_(channels_, 0.0f),
        block_sum_(channels_, 0.0),
        total_(channels_, 0.0),
        tone_(s.tone_hz.has_value()) {
    if (tone_) coefficient_ = 2.0 * std::cos(2.0 * std::numbers::pi * *s.tone_hz / double(std::max<uint32_t>(rate, 1)));
  }

  // Takes one interleaved frame of channels_ samples. All state lives in members, so blocks run on
  // across packet borders, and a block counts only once it is full.
  void frame(const float* x) {
    double mean = 0.0;
    for (size_t c = 0; c < channels_; ++c) {
      peak_[c] = std::max(peak_[c], std::fabs(x[c]));
      block_sum_[c] += double(x[c]) * double(x[c]);
      mean += x[c];
    }
    if (++in_block_ == block_) {
      bool loud = false;
      // One loud channel makes the block count for all of them. Every channel's RMS is therefore
      // taken over the same frames, and a quiet channel can be compared with a loud one.
      for (double sum : block_sum_) loud |= sum / double(block_) > loud_level_;
      if (loud) {
        for (size_t c = 0; c < channels_; ++c) total_[c] += block_sum_[c];
        loud_frames_ += block_;
      }
      std::fill(block_sum_.begin(), block_sum_.end(), 0.0);
      in_block_ = 0;
    }
    if (!tone_) return;
    const double v = mean / double(channels_);
    // A Goertzel step on the mean of the channels: it measures the power at one frequency with two
    // state values and no sample buffer.
    const double s = v + coefficient_ * s1_ - s2_;
    s2_ = s1_;
    s1_ = s;
    prev_ = s2_;
    energy_ += v * v;
    if (++in_tone_ == tone_block_) {
      const double n = double(tone_block_);
      if (energy_ / n > loud_level_) {
        // s is the last value, prev the one before it.
        const double power = prev_ * prev_ + s * s - coefficient_ * s * prev_;
        // The share of the block's energy that lies at the tone. A sine of amplitude A has power
        // (nA/2)² and energy nA²/2, so the ratio is 1 whatever its level; the cap absorbs rounding
        // and leakage.
        const double ratio = std::min(2.0 * power / (n * energy_), 1.0);
        ratio_sum_ += ratio;
        ratio_min_ = tone_blocks_ == 0 ? ratio : std::min(ratio_min_, ratio);
        ++tone_blocks_;
      }
      // Each tone block starts afresh, even after a quiet block that added no ratio.
      s1_ = s2_ = prev_ = energy_ = 0.0;
      in_tone_ = 0;
    }
  }

  // Partial blocks at the end are left out. With a tone requested but no loud tone block, both
  // ratios are 0; without a tone they stay empty.
  void finish(CaptureResult& r, uint32_t rate) const {
    const double fr = double(std::max<uint32_t>(rate, 1));
    r.peak = peak_;
    r.rms.assign(channels_, 0.0f);
    if (loud_frames_ > 0)
      for (size_t c = 0; c < channels_; ++c) r.rms[c] = float(std::sqrt(total_[c] / double(loud_frames_)));
    r.loud_seconds = double(loud_frames_) / fr;
    if (tone_) {
      r.tone_ratio = tone_blocks_ ? float(ratio_sum_ / double(tone_blocks_)) : 0.0f;
      r.tone_ratio_min = tone_blocks_ ? float(ratio_min_) : 0.0f;
    }
  }

 private:
  size_t channels_;
  uint32_t block_, tone_block_;
  double loud_level_;
  std::vector<float> peak_;
  std::vector<double> block_sum_, total_;
  uint32_t in_block_ = 0;
  uint64_t loud_frames_ = 0;
  bool tone_;
  double coefficient_ = 0.0, s1_ = 0.0, s2_ = 0.0, prev_ = 0.0, energy_ = 0.0;
  uint32_t in_tone_ = 0;
  double ratio_sum_ = 0.0, ratio_min_ = 0.0;
  uint64_t tone_blocks_ = 0;
};

// Scales integer samples so that negative full scale becomes -1.0. The memcpy calls allow for
// packet data that is not aligned for the sample type.
float sample_at(const uint8_t* p, SampleKind kind) {
  switch (kind) {
    case SampleKind::float32: {
      float f;
      std::memcpy(&f, p, 4);
      return f;
    }
    case SampleKind::int16: {
      int16_t v;
      std::memcpy(&v, p, 2);
      return float(v) * (1.0f / 32768.0f);
    }
    case SampleKind::int24_packed: {
      // The three little-endian bytes go into the top of the word, so the sign bit lands in bit
      // 31: 00 00 80 becomes -2^31 and so -1.0.
      const int32_t v = int32_t(uint32_t(p[0]) << 8 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 24);
      return float(double(v) / 2147483648.0);
    }
    case SampleKind::int32: {
      int32_t v;
      std::memcpy(&v, p, 4);
      return float(double(v) / 2147483648.0);
    }
    default: return 0.0f;
  }
}

std::string started_text(const os::AudioError& e) { return "Loopback capture didn't start (" + error_text(e) + ")."; }
std::string stopped_text(const os::AudioError& e) { return "Loopback capture stopped (" + error_text(e) + ")."; }

// Runs the whole capture on the calling thread. Failures up to the start of the stream go both to
// the report, which releases the starter, and into the returned result; later ones only into the
// result, to be seen at stop.
Result<CaptureResult> capture_thread(const std::string& device_id, const CaptureSettings& settings,
                                     std::atomic<bool>& stop, OpenReport& report) {
  os::AudioThreadScope thread_scope(os::audio_backend());

  auto fail_open = [&](const os::AudioError& e) -> Result<CaptureResult> {
    std::string text = started_text(e);
    report.send(text);
    return make_error(std::move(text));
  };
  auto endpoint = open_render_endpoint(device_id);
  if (!endpoint) return fail_open(endpoint.error());
  auto id = endpoint.value()->get_id();
  if (!id) return fail_open(id.error());
  auto client_r = endpoint.value()->activate();
  if (!client_r) return fail_open(client_r.error());
  auto& client = *client_r.value();
  auto mix = client.get_mix_format();
  if (!mix) return fail_open(mix.error());
  const WaveFormat format = classify_wave_format(mix.value());
  if (auto init = client.initialize(os::ShareMode::shared, os::kStreamFlagLoopback, 2'000'000, 0, mix.value()); !init)
    return fail_open(init.error());
  if (format.kind == SampleKind::unsupported)
    return fail_open(os::AudioError{os::kAudioUnsupportedFormat, "unsupported mix format"});
  auto capture_r = client.get_capture_client();
  if (!capture_r) return fail_open(capture_r.error());
  auto& capture = *capture_r.value();
  if (auto started = client.start(); !started) return fail_open(started.error());
  // Sent only once the stream runs, so a successful start means that sound is already being
  // captured.
  report.send(std::nullopt);

  CaptureResult r;
  r.device_id = os::utf16_to_utf8(id.value());
  r.format = format;
  const uint32_t rate = format.rate;
  const uint16_t channels = std::max<uint16_t>(format.channels, 1);
  const size_t sample_bytes = format.bits / 8;
  OnsetDetector onsets = make_onset_detector(settings.quiet_us, rate, settings.threshold);
  Measures measures(rate, channels, settings);
  std::vector<float> samples;
  std::vector<float> zeros(channels, 0.0f);
  int stopping = 0;
  std::optional<std::string> failure;
  while (!failure) {
    // The stop flag does not end the loop at once: two more passes, each after a 30 ms wait,
    // collect packets that were still on their way. The third sight of the flag breaks out.
    if (stop.load(std::memory_order_seq_cst) && ++stopping > 2) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(stopping ? 30 : 5));
    for (;;) {
      auto size = capture.get_next_packet_size();
      if (!size) {
        failure = stopped_text(size.error());
        break;
      }
      if (size.value() == 0) break;
      auto packet = capture.get_buffer();
      if (!packet) {
        failure = stopped_text(packet.error());
        break;
      }
      const auto& p = packet.value();
      // Positions come in 100 ns units; dividing by 10 gives the microseconds used for the onsets.
      const uint64_t at = p.qpc_position / 10;
      if (!r.first_packet_us) r.first_packet_us = at;
      r.last_packet_us = at;
      r.frames += p.frames;
      ++r.packets;
      if (p.flags & os::kBufferFlagDataDiscontinuity) ++r.discontinuities;
      // The data of a packet flagged silent is not read, and a missing pointer counts as silence
      // too.
      const bool silent = (p.flags & os::kBufferFlagSilent) || !p.data;
      if (silent) {
        ++r.silent_packets;
        // Silence still has to pass through the detector and the measures; otherwise the hold-off
        // and the block borders would lose those frames.
        add_quiet_frames(onsets, p.frames);
        for (uint32_t f = 0; f < p.frames; ++f) measures.frame(zeros.data());
      } else {
        samples.resize(size_t(p.frames) * channels);
        for (size_t i = 0; i < samples.size(); ++i) samples[i] = sample_at(p.data + i * sample_bytes, format.kind);
        detect_onsets(onsets, samples, channels, at, r.onsets_us);
        for (uint32_t f = 0; f < p.frames; ++f) measures.frame(samples.data() + size_t(f) * channels);
      }
      // Each packet obtained is released before the next is asked for, with the full frame count,
      // as the capture client expects.
      if (auto released = capture.release_buffer(p.frames); !released) {
        failure = stopped_text(released.error());
        break;
      }
    }
  }
  (void)client.stop();
  if (failure) return make_error(*failure);
  r.seconds = double(r.frames) / double(std::max<uint32_t>(rate, 1));
  measures.finish(r, rate);
  return r;
}

}  // namespace

// The joinable test comes first because a moved-from capture has no stop flag to raise, and one
// that was already stopped has nothing left to join.
LoopbackCapture::~LoopbackCapture() {
  if (!thread.joinable()) return;
  stop->store(true, std::memory_order_seq_cst);
  thread.join();
}

Result<std::unique_ptr<LoopbackCapture>> start_loopback_capture(const std::string& device_id, CaptureSettings settings) {
  auto capture = std::make_unique<LoopbackCapture>();
  capture->stop = std::make_shared<std::atomic<bool>>(false);
  capture->slot = std::make_shared<LoopbackThreadSlot>();
  auto report = std::make_shared<OpenReport>();
  try {
    // The thread gets its own copies of the settings and the shared pointers, nothing of the
    // LoopbackCapture itself, so it may outlive that object once detached.
    capture->thread = std::thread([id = device_id, settings, stop = capture->stop, slot = capture->slot, report] {
      os::set_current_thread_name("audio-loopback");
      // An exception that left the thread function would end the program, so it is turned into a
      // flag that stop_loopback_capture reports.
      try {
        slot->result = capture_thread(id, settings, *stop, *report);
      } catch (...) {
        slot->panicked = true;
      }
      report->close();
    });
  } catch (const std::system_error& e) {
    return make_error(e.what());
  }
  std::optional<std::optional<std::string>> message;
  {
    std::unique_lock<std::mutex> l(report->lock);
    // The predicate covers a report sent before the wait began as well as spurious wake-ups.
    report->changed.wait(l, [&] { return report->message.has_value() || report->closed; });
    message = report->message;
  }
  if (message && !*message) return capture;
  if (message) {
    capture->thread.join();
    return make_error(**message);
  }
  // Reached when the thread closed the report without a message. Detaching also keeps the
  // destructor from joining.
  capture->thread.detach();  // it ends by itself
  return make_error("loopback capture stopped while opening");
}

// Works once per capture: after the join the thread is no longer joinable, so a second call
// returns "not running". The result is moved out of the slot.
Result<CaptureResult> stop_loopback_capture(LoopbackCapture& capture) {
  if (!capture.thread.joinable()) return make_error("not running");
  capture.stop->store(true, std::memory_order_seq_cst);
  capture.thread.join();
  if (capture.slot->panicked || !capture.slot->result) return make_error("loopback thread panicked");
  return std::move(*capture.slot->result);
}

}  // namespace vt::audio
