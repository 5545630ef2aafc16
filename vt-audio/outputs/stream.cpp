/*
 * Opens an output on a thread of its own, feeds it until told to stop and gets the mixer back
 * afterwards. The opener moves the mixer into the thread and waits on a small channel for either a
 * description of the open stream or an error text. The render thread reads the device's format,
 * plans periods and buffer, opens the client, prefills and starts it, reports, then loops on the
 * device's event. The mixer returns through the thread's result slot, which may be read only after
 * the join.
 */
#include "vt-audio/outputs/stream.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "os/clock.h"
#include "os/thread.h"
#include "vt-audio/outputs/asio/asio_host.h"
#include "vt-audio/outputs/period_render.h"

namespace vt::audio {

int64_t now_us() {
  static const int64_t frequency = os::perf_frequency();
  // Widened because a 64-bit product would overflow: with a 10 MHz counter that happens after
  // about 10.7 days.
  const __int128 ticks = os::perf_counter();
  return int64_t(ticks * 1'000'000 / frequency);
}

// ---- The open channel ----

struct OpenChannel {
  // Guards both `message` and `closed`, which are written by the audio thread and read by the
  // waiting opener.
  std::mutex lock;
  std::condition_variable changed;
  std::optional<OpenMessage> message;
  bool closed = false;
};

OpenSender::~OpenSender() { close(); }

void OpenSender::send(OpenMessage message) {
  if (!channel_) return;
  {
    std::lock_guard<std::mutex> lock(channel_->lock);
    // The first message wins, and nothing is stored once the channel is closed.
    if (!channel_->message && !channel_->closed) channel_->message = std::move(message);
  }
  channel_->changed.notify_all();
}

void OpenSender::close() {
  if (!channel_) return;
  {
    std::lock_guard<std::mutex> lock(channel_->lock);
    // Closing leaves a message already sent in place, so an opener that wakes late still finds it.
    channel_->closed = true;
  }
  channel_->changed.notify_all();
  // Dropping the channel turns later calls into no-ops, which lets the destructor run after an
  // explicit close.
  channel_.reset();
}

// ---- Opening and stopping ----

namespace {

[[noreturn]] void broken_invariant(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  std::abort();
}

// The join comes first, since it makes the thread's writes to the slot visible here. The result is
// moved out, so this works once per thread. A thread that threw yields a failed exit and no mixer.
StreamThreadReturn join_thread(StreamThread& t) {
  t.thread.join();
  if (t.slot->panicked || !t.slot->result) return {StreamExit::failed("audio thread panicked"), nullptr};
  return std::move(*t.slot->result);
}

}  // namespace

// The mixer always has one owner: it moves into the thread, and on failure it is taken from the
// thread's result and given back to the caller in `OpenFailure`. On success it stays with the
// thread until `shutdown_output_thread`.
OpenOutcome open_output_stream(const std::string& device_id, std::optional<ChannelPair> master_channels,
                               std::optional<ChannelPair> cue_channels, uint8_t preset, const Custom& custom,
                               std::unique_ptr<Mixer> mixer, std::shared_ptr<MixerHandle> mixer_handle, bool main) {
  const std::string id = device_id;
  const bool asio = id.size() >= 5 && id.compare(0, 5, "asio:") == 0;
  // Checked before the mixer is moved into a thread, so it can be returned directly.
  if (asio && asio_session_active())
    return OpenFailure{"Another ASIO driver is already playing: ASIO allows one at a time. Put the headphones on "
                       "the same ASIO device, or on an ALSA output.",
                       std::move(mixer)};

  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto counters = std::make_shared<StreamCounters>();
  auto channel = std::make_shared<OpenChannel>();
  auto slot = std::make_shared<StreamThreadSlot>();

  StreamThreadInputs inputs{OpenSender(channel), id,    master_channels, cue_channels, preset,
                            custom,              std::move(mixer), stop,  counters};
  const std::string name = asio ? "asio-driver" : "audio-render";
  StreamThread handle;
  handle.slot = slot;
  try {
    // The lambda holds its own reference to the slot and owns the inputs, so neither depends on
    // this call's locals. The thread function takes the inputs by value; if it throws, unwinding
    // destroys the sender and thereby wakes the opener.
    handle.thread = std::thread([slot, name, asio, in = std::move(inputs)]() mutable {
      os::set_current_thread_name(name);
      try {
        slot->result = asio ? asio_driver_thread(std::move(in)) : wasapi_render_thread(std::move(in));
      } catch (...) {
        slot->panicked = true;
      }
      // Raised last, after a normal return and after an exception alike. The release pairs with
      // the acquire in `output_thread_finished`.
      slot->finished.store(true, std::memory_order_release);
    });
  } catch (const std::system_error& e) {
    // The mixer has already been moved into the lambda and can't be handed back, so there is
    // nothing to continue with.
    broken_invariant(std::string(asio ? "ASIO thread" : "audio thread") + ": " + std::to_string(e.code().value()));
  }

  std::optional<OpenMessage> message;
  {
    std::unique_lock<std::mutex> lock(channel->lock);
    // The condition is tested before sleeping, so a report sent before this point isn't missed. A
    // channel closed without a message also ends the wait.
    channel->changed.wait(lock, [&] { return channel->message.has_value() || channel->closed; });
    message = std::move(channel->message);
  }

  if (message && std::holds_alternative<OpenSuccess>(*message)) {
    auto& success = std::get<OpenSuccess>(*message);
    auto stream = std::make_unique<OutputStream>();
    stream->info = std::move(success.info);
    stream->stop = std::move(stop);
    stream->counters = std::move(counters);
    stream->thread = std::move(handle);
    stream->asio_shared = std::move(success.asio_shared);
    stream->requested_device_id = device_id;
    stream->mixer_handle = std::move(mixer_handle);
    stream->carries_master = master_channels.has_value();
    stream->carries_cue = cue_channels.has_value();
    stream->main = main;
    return stream;
  }

  // On a failed open the thread is already returning, and its mixer may be read only once it has
  // been joined.
  handle.thread.join();
  if (slot->panicked || !slot->result)
    broken_invariant(asio ? "ASIO thread panicked while opening" : "audio thread panicked while opening");
  // Success has returned above, so a message present here holds the error text.
  std::string text = message ? std::get<std::string>(*message)
                     : asio  ? "the ASIO thread stopped while opening"
                             : "the audio thread stopped while opening";
  return OpenFailure{std::move(text), std::move(slot->result->mixer)};
}

// Can be called again: once the thread has been joined the record has none, and the answer is a
// plain stopped exit.
StreamExit shutdown_output_thread(OutputStream& stream) {
  if (!stream.thread) return StreamExit::stopped();
  // The render loop checks this flag before each wait, so an idle loop notices it after 200 ms at
  // the latest.
  if (stream.stop) stream.stop->store(true, std::memory_order_seq_cst);
  auto ret = join_thread(*stream.thread);
  stream.thread.reset();
  // A thread that threw returns no mixer; the record's parked one is then left as it was.
  if (ret.mixer) stream.parked_mixer = std::move(ret.mixer);
  return ret.exit;
}

void shutdown_output_stream(std::unique_ptr<OutputStream> stream) {
  if (!stream) return;
  (void)shutdown_output_thread(*stream);
  stream.reset();
}

// True doesn't mean joined: a thread that ended by itself still needs `shutdown_output_thread` to
// collect its exit and mixer.
bool output_thread_finished(const OutputStream& stream) {
  return !stream.thread || stream.thread->slot->finished.load(std::memory_order_acquire);
}

// Needed because destroying a `std::thread` that hasn't been joined terminates the program.
OutputStream::~OutputStream() { (void)shutdown_output_thread(*this); }

// ---- The plan ----

namespace {

// Rounds up to a multiple of `f`, with 130 and 48 giving 144. A zero `f` means no step is known
// and leaves `x` alone.
uint32_t round_up(uint32_t x, uint32_t f) {
  if (f == 0) return x;
  return uint32_t((uint64_t(x) + f - 1) / f * f);
}

uint64_t ceil_div(uint64_t a, uint64_t b) { return (a + b - 1) / b; }

// Rounds up so the duration isn't shorter than the frames asked for: 128 frames at 44100 Hz are
// 29024.9 units of 100 ns and give 29025.
int64_t hns_for(uint32_t frames, uint32_t rate) {
  return int64_t(ceil_div(uint64_t(frames) * 10'000'000, std::max<uint32_t>(rate, 1)));
}

}  // namespace

// Turns a preset into period and buffer sizes. With a default period of 480 frames, a minimum of
// 128 and a fundamental of 16, preset 0 buffers 1440 frames, preset 1 buffers 960, and preset 2
// runs 128-frame periods in a 256-frame buffer.
StreamPlan plan_stream(const DeviceFormat& format, uint8_t preset, const Custom& custom) {
  const uint32_t d = format.default_period_frames;
  const uint32_t m = format.min_period_frames;
  const uint32_t f = format.fundamental_period_frames;
  const uint32_t r = std::max<uint32_t>(format.mix_rate, 8000);
  const uint32_t p = std::max<uint32_t>(d, 1);
  const bool small_periods = m > 0 && m < d;
  auto shared = [&](uint32_t buffer) { return StreamPlan{r, p, buffer, false, false}; };
  auto low_latency = [&](uint32_t period) { return StreamPlan{r, period, 2 * period, false, true}; };
  switch (preset) {
    case 0: return shared(3 * p);
    // The minimum is rounded to the engine's step but kept within the default period. Without
    // smaller periods, a single default period is the shortest shared buffer.
    case 2: return small_periods ? low_latency(std::min(round_up(m, f), p)) : shared(p);
    case 3: {
      if (custom.exclusive) {
        const uint32_t rate = custom.sample_rate ? *custom.sample_rate : r;
        const uint64_t min_hns = uint64_t(std::max<int64_t>(format.min_device_period_hns, 0));
        const uint64_t device = ceil_div(uint64_t(rate) * min_hns, 10'000'000);
        // The largest of the device's minimum, the user's wish and 32 frames. A minimum of 30000
        // units at 48000 Hz is 144 frames, so a wish for 64 becomes 144.
        const uint32_t period = uint32_t(std::max<uint64_t>({device, custom.buffer_frames, 32}));
        return StreamPlan{rate, period, period, true, false};
      }
      if (small_periods && custom.buffer_frames < p)
        return low_latency(std::min(round_up(std::max(custom.buffer_frames, m), f), p));
      // Whole default periods, at least one: a wish for 1000 frames with a period of 480 becomes
      // 1440.
      return shared(uint32_t(ceil_div(std::max(custom.buffer_frames, p), p) * p));
    }
    default: return shared(2 * p);
  }
}

// One channel out of range replaces the whole pair. Channels 6 and 7 on a stereo device become 0
// and 1, and on a mono device both sides go to channel 0. The render code indexes its frame with
// the result unchecked.
std::optional<DeviceChannels> checked_route(const std::optional<ChannelPair>& route, uint16_t channels) {
  if (!route) return std::nullopt;
  if ((*route)[0] < channels && (*route)[1] < channels) return DeviceChannels{(*route)[0], (*route)[1]};
  return channels == 1 ? DeviceChannels{0, 0} : DeviceChannels{0, 1};
}

os::AudioResult<std::shared_ptr<os::AudioEndpoint>> open_render_endpoint(const std::string& device_id) {
  auto enumerator = os::audio_backend().create_device_enumerator();
  if (!enumerator) return enumerator.error();
  // Resolved at each opening, so this id follows whatever the system's default is at that moment.
  if (device_id == "default") return enumerator.value()->default_render_endpoint();
  return enumerator.value()->get_device(os::utf8_to_utf16(device_id));
}

// ---- Delay estimate ----

DelayEstimator::DelayEstimator(uint64_t period_us)
    : threshold_us_(int64_t(std::max<uint64_t>(period_us / 2, 1000))) {}

// Each reading gives two numbers: how far the clock is ahead of the played position, and how much
// written audio is still unplayed. The first stays steady while the device plays and grows when
// playback stalls, which is how dropouts are found.
void DelayEstimator::add(int64_t qpc_us, int64_t pos_us, int64_t written_us, StreamCounters& counters) {
  const size_t slot = size_t(count_ % kSlots);
  offsets_[slot] = qpc_us - pos_us;
  delays_[slot] = written_us - pos_us;
  ++count_;
  // Nothing is published until every slot holds a reading; the renderer uses its own estimate
  // meanwhile.
  if (count_ < kSlots) return;
  // A median keeps single stray readings from moving the result. The copy is needed because
  // `nth_element` reorders the values.
  auto median = [](std::array<int64_t, kSlots> values) {  // a copy on the stack
    std::nth_element(values.begin(), values.begin() + kSlots / 2, values.end());
    return values[kSlots / 2];
  };
  counters.device_delay_us.store(uint64_t(std::max<int64_t>(median(delays_), 0)), std::memory_order_relaxed);
  if (qpc_us - last_check_us_ < 500'000) return;
  const int64_t offset = median(offsets_);
  // With 10000 us periods the threshold is 5000 us, so an offset grown by 12000 us since the last
  // check counts as one dropout of 12000 us. The first check has nothing to compare with.
  if (previous_offset_ && offset - *previous_offset_ > threshold_us_) {
    counters.dropouts.fetch_add(1, std::memory_order_relaxed);
    counters.dropout_us.fetch_add(uint64_t(offset - *previous_offset_), std::memory_order_relaxed);
  }
  // Replaced at every check, so slow drift between the two clocks doesn't add up to a false
  // dropout.
  previous_offset_ = offset;
  last_check_us_ = qpc_us;
}

// ---- The render thread ----

namespace {

struct OpenedStream {
  std::unique_ptr<os::AudioClient> client;
  WaveFormat format;
  StreamPlan plan;
  uint32_t device_buffer_frames = 0;
};

struct Failure {
  std::string text;
};

using OpenStep = std::variant<OpenedStream, Failure>;

OpenStep open_exclusive(os::AudioEndpoint& endpoint, std::unique_ptr<os::AudioClient> client, StreamPlan plan,
                        uint16_t mix_channels, const std::string& name) {
  const auto in_use = [&] {
    return Failure{name + " is in use by another program, so exclusive mode can't open. Close it or use shared mode."};
  };
  auto candidates = probe_exclusive_formats(endpoint, plan.rate, mix_channels);
  if (candidates.empty()) {
    // A device another program holds answers no format question (ALSA's
    // "hw:" behind a sound server): say so rather than blame the rate.
    const auto probe = extensible_format(plan.rate, mix_channels, 32, 32, true);
    if (client->is_format_supported(os::ShareMode::exclusive, probe) == os::kAudioDeviceInUse) return in_use();
    return Failure{name + " doesn't accept exclusive mode at " + std::to_string(plan.rate) + " Hz."};
  }
  // The probe keeps its order of preference, so this is the best format the device accepted.
  const WaveFormat chosen = candidates.front();
  const auto device_format =
      extensible_format(plan.rate, chosen.channels, chosen.bits, chosen.valid_bits, chosen.kind == SampleKind::float32);
  int64_t hns = hns_for(plan.period_frames, plan.rate);
  auto result = client->initialize(os::ShareMode::exclusive, os::kStreamFlagEventCallback, hns, hns, device_format);
  // After this error the client reports the aligned size it wants, but can't be initialized again.
  // A fresh client is opened with a duration computed from that size, and only one such retry is
  // made.
  if (!result && result.error().code == os::kAudioBufferSizeNotAligned) {
    auto aligned = client->get_buffer_size();
    if (!aligned) return Failure{error_text(aligned.error())};
    auto fresh = endpoint.activate();
    if (!fresh) return Failure{error_text(fresh.error())};
    client = std::move(fresh.value());
    hns = hns_for(aligned.value(), plan.rate);
    result = client->initialize(os::ShareMode::exclusive, os::kStreamFlagEventCallback, hns, hns, device_format);
  }
  if (!result) {
    if (result.error().code == os::kAudioDeviceInUse) return in_use();
    return Failure{"Exclusive mode didn't open on " + name + " (" + error_text(result.error()) + ")."};
  }
  auto frames = client->get_buffer_size();
  if (!frames) return Failure{error_text(frames.error())};
  // The device decides the final size, so period and buffer are both replaced by what it granted.
  // Wake-up timing and the reported plan depend on them.
  plan.period_frames = plan.buffer_frames = frames.value();
  return OpenedStream{std::move(client), chosen, plan, frames.value()};
}

OpenStep open_shared(std::unique_ptr<os::AudioClient> client, StreamPlan plan, const std::string& name) {
  auto mix = client->get_mix_format();
  if (!mix) return Failure{name + " didn't open (" + error_text(mix.error()) + ")."};
  const WaveFormat format = classify_wave_format(mix.value());
  if (format.kind == SampleKind::unsupported) return Failure{"The device's mix format isn't supported."};
  os::AudioStatus result = os::AudioDone{};
  // The low-latency call takes its period in frames, while the ordinary one takes the length of
  // the whole buffer as a duration and leaves the period to the engine.
  if (plan.low_latency_shared) {
    if (!client->has_client3())
      return Failure{name + " didn't open (" + error_text(os::AudioError{os::kAudioNoInterface, {}}) + ")."};
    result = client->initialize_shared_audio_stream(os::kStreamFlagEventCallback, plan.period_frames, mix.value());
  } else {
    result = client->initialize(os::ShareMode::shared, os::kStreamFlagEventCallback,
                                hns_for(plan.buffer_frames, plan.rate), 0, mix.value());
  }
  if (!result) return Failure{name + " didn't open (" + error_text(result.error()) + ")."};
  auto frames = client->get_buffer_size();
  if (!frames) return Failure{error_text(frames.error())};
  return OpenedStream{std::move(client), format, plan, frames.value()};
}

// Runs the loop until it is left; the device is started and the report sent.
StreamExit render_loop(os::AudioClient& client, os::AudioEvent& event, os::AudioClock* clock, uint64_t clock_frequency,
                       PeriodContext& ctx, const OpenedStream& s, uint32_t fill_target, uint32_t capacity,
                       std::atomic<bool>& stop, StreamCounters& counters) {
  const uint32_t rate = s.format.rate;
  DelayEstimator estimator(ctx.period_us);
  int silent_waits = 0;
  int64_t previous_wake = now_us();
  int64_t last_cpu_sample = previous_wake;
  for (;;) {
    if (stop.load(std::memory_order_acquire)) return StreamExit::stopped();
    if (!event.wait(200)) {
      // Ten waits of 200 ms in a row, about two seconds without an event, count as a lost device.
      // Any event resets the count.
      if (++silent_waits >= 10) return StreamExit::lost();
      continue;
    }
    silent_waits = 0;
    const int64_t now = now_us();
    // Late means more than two periods plus 2 ms since the last wake: over 22000 us for a 10000 us
    // period.
    if (now - previous_wake > int64_t(2 * ctx.period_us + 2000))
      counters.late_wakeups.fetch_add(1, std::memory_order_relaxed);
    counters.callbacks.fetch_add(1, std::memory_order_relaxed);

    if (now - last_cpu_sample >= 1'000'001) {
      last_cpu_sample = now;
      counters.cpu_us.store(os::current_thread_cpu_us().value_or(0), std::memory_order_relaxed);
    }

    if (clock) {
      if (auto position = clock->get_position()) {
        // Clock time, played position and written frames are all brought to microseconds before
        // they are compared.
        const int64_t qpc_us = int64_t(position->qpc_hns / 10);
        const int64_t pos_us = int64_t(double(position->position) * 1e6 / double(clock_frequency));
        // A position of zero means playback hasn't advanced yet and would distort the medians.
        if (pos_us > 0) {
          const int64_t written_us =
              int64_t(counters.frames.load(std::memory_order_relaxed) * 1'000'000 / std::max<uint32_t>(rate, 1));
          estimator.add(qpc_us, pos_us, written_us, counters);
        }
      }
    }

    // In exclusive mode each event asks for the whole buffer; only shared mode looks at what is
    // still queued.
    uint32_t frames = s.device_buffer_frames;
    uint32_t padding = 0;
    if (!s.plan.exclusive) {
      auto pad = client.get_current_padding();
      if (!pad) {
        if (pad.error().code == os::kAudioDeviceInvalidated) return StreamExit::lost();
        return StreamExit::failed(error_text(pad.error()));
      }
      padding = pad.value();
      // With a target of one period, an empty buffer at wake-up is normal. Only a larger target
      // makes it a sign of running dry.
      if (fill_target > s.plan.period_frames && padding == 0)
        counters.buffer_empty.fetch_add(1, std::memory_order_relaxed);
      const uint32_t room = s.device_buffer_frames > padding ? s.device_buffer_frames - padding : 0;
      // Tops the queue up to the target without exceeding the free room: target 960, queued 480
      // and a device buffer of 1056 give 480 frames.
      frames = std::min(room, fill_target > padding ? fill_target - padding : 0);
    }
    previous_wake = now;
    if (frames == 0) continue;
    // The mix buffers hold only `capacity` frames, so a larger request would run past their end.
    frames = std::min(frames, capacity);
    if (auto rendered = render_wasapi_period(ctx, frames, rate, padding); !rendered) {
      if (rendered.error().code == os::kAudioDeviceInvalidated) return StreamExit::lost();
      return StreamExit::failed(error_text(rendered.error()));
    }
  }
}

}  // namespace

StreamThreadReturn wasapi_render_thread(StreamThreadInputs in) {
  // Declared before the device objects so that they are all released before the thread's set-up is
  // undone.
  os::AudioThreadScope thread_scope(os::audio_backend());
  // Before the device opens: a sound server's plugin starts its own thread
  // there, which must wake on time as well and inherits this scheduling.
  // Without real-time scheduling, a larger share still helps both.
  const bool pro_audio = os::enter_pro_audio_scheduling();
  if (!pro_audio) os::raise_thread_share();

  auto fail = [&](std::string text) {
    // The report goes out before the mixer is returned; the opener then joins and takes the mixer
    // from the result.
    in.sender.send(text);
    in.sender.close();
    return StreamThreadReturn{StreamExit::failed(std::move(text)), std::move(in.mixer)};
  };

  auto endpoint = open_render_endpoint(in.device_id);
  if (!endpoint) return fail("The audio device isn't available (" + error_text(endpoint.error()) + ").");
  auto& ep = *endpoint.value();
  auto id16 = ep.get_id();
  if (!id16) return fail(error_text(id16.error()));
  const std::string device_id = os::utf16_to_utf8(id16.value());
  auto friendly = ep.friendly_name();
  const std::string name = friendly ? friendly.value() : "Audio output";

  auto device_format = read_device_format(ep);
  if (!device_format.format) return fail(device_error_text(device_format.error));
  const DeviceFormat& df = *device_format.format;
  const StreamPlan plan = plan_stream(df, in.preset, in.custom);

  auto client = ep.activate();
  if (!client) return fail(error_text(client.error()));
  OpenStep step = plan.exclusive ? open_exclusive(ep, std::move(client.value()), plan, df.mix_channels, name)
                                 : open_shared(std::move(client.value()), plan, name);
  if (auto* failure = std::get_if<Failure>(&step)) return fail(failure->text);
  OpenedStream& s = std::get<OpenedStream>(step);
  const uint32_t rate = s.format.rate;

  const auto master = checked_route(in.master, s.format.channels);
  const auto cue = checked_route(in.cue, s.format.channels);

  auto event = os::create_audio_event();
  if (auto set = s.client->set_event_handle(event); !set) return fail(error_text(set.error()));
  auto render_client = s.client->get_render_client();
  if (!render_client) return fail(error_text(render_client.error()));
  auto latency = s.client->get_stream_latency();
  const double latency_ms = latency ? double(latency.value()) / 10'000.0 : 0.0;

  // Set before the prefill, which already renders from the decks at this rate.
  if (in.mixer->decks) set_decks_sample_rate(*in.mixer->decks, rate);

  // The buffers below are sized once for this many frames, so the render calls need no allocation.
  const uint32_t capacity = std::min(s.device_buffer_frames, kMaxPeriodFrames);
  PeriodContext ctx;
  ctx.render_client = render_client.value().get();
  ctx.counters = in.counters.get();
  ctx.mixer = in.mixer.get();
  ctx.master.assign(size_t(2) * capacity, 0.0f);
  ctx.cue.assign(size_t(2) * capacity, 0.0f);
  ctx.format = s.format;
  ctx.master_route = master;
  ctx.cue_route = cue;
  ctx.frame.assign(s.format.channels, 0.0f);
  // The device may grant a buffer other than the planned one; the target never exceeds what it
  // really holds.
  const uint32_t fill_target = std::min(s.plan.buffer_frames, s.device_buffer_frames);
  ctx.period_us = uint64_t(s.plan.period_frames) * 1'000'000 / std::max<uint32_t>(rate, 1);

  const uint32_t prefill = s.plan.exclusive ? capacity : std::min(fill_target, capacity);
  // Done before the start, so the device has audio to play from its first moment.
  if (auto filled = render_wasapi_period(ctx, prefill, rate, 0); !filled) return fail(error_text(filled.error()));
  if (auto started = s.client->start(); !started) return fail(error_text(started.error()));

  in.counters->start_us.store(uint64_t(now_us()), std::memory_order_relaxed);
  StreamInfo info;
  info.master_channels = master;
  info.cue_channels = cue;
  info.device_id = device_id;
  info.device_name = name;
  info.plan = s.plan;
  info.backend = "wasapi";
  info.reported_latency_ms = latency_ms;
  info.format = s.format;
  info.device_buffer_frames = s.device_buffer_frames;
  // Sent only once the device runs. Later failures no longer reach the opener and travel in the
  // thread's exit instead.
  in.sender.send(OpenSuccess{std::move(info), nullptr});

  std::shared_ptr<os::AudioClock> clock;
  uint64_t clock_frequency = 1;
  // A missing clock isn't fatal: no delay is measured and no dropouts are counted, and the
  // renderer keeps its estimate from the queued audio.
  if (auto c = s.client->get_clock()) {
    clock = std::move(c.value());
    auto f = clock->get_frequency();
    // Falls back to 1 because the loop divides by the frequency.
    clock_frequency = f && f.value() > 0 ? f.value() : 1;
  }

  StreamExit exit =
      render_loop(*s.client, *event, clock.get(), clock_frequency, ctx, s, fill_target, capacity, *in.stop, *in.counters);

  (void)s.client->stop();
  if (pro_audio) os::leave_pro_audio_scheduling();
  clock.reset();
  in.sender.close();
  return StreamThreadReturn{std::move(exit), std::move(in.mixer)};
}

}  // namespace vt::audio
