#include "os/audio_sim.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <thread>

#include "os/clock.h"

namespace vt::os {

WaveFormatEx make_wave_format(uint32_t rate, uint16_t channels, uint16_t bits, uint16_t valid_bits, bool is_float,
                              bool extensible) {
  WaveFormatEx f;
  f.channels = channels;
  f.samples_per_sec = rate;
  f.bits_per_sample = bits;
  f.block_align = uint16_t(channels * bits / 8);
  f.avg_bytes_per_sec = rate * f.block_align;
  if (extensible) {
    f.format_tag = uint16_t(FormatTag::extensible);
    f.cb_size = 22;
    f.valid_bits_per_sample = valid_bits;
    f.sub_format = is_float ? SubFormat::ieee_float : SubFormat::pcm;
  } else {
    f.format_tag = uint16_t(is_float ? FormatTag::ieee_float : FormatTag::pcm);
  }
  return f;
}

namespace {

constexpr uint64_t kTapLimitBytes = uint64_t(64) << 20;

uint64_t qpc_hns() { return uint64_t(perf_counter() / 100); }

AudioError invalidated() { return AudioError{kAudioDeviceInvalidated, {}}; }

bool same_format(const WaveFormatEx& a, const WaveFormatEx& b) {
  auto valid = [](const WaveFormatEx& f) {
    return f.format_tag == uint16_t(FormatTag::extensible) && f.valid_bits_per_sample ? f.valid_bits_per_sample
                                                                                       : f.bits_per_sample;
  };
  auto is_float = [](const WaveFormatEx& f) {
    return f.format_tag == uint16_t(FormatTag::ieee_float) ||
           (f.format_tag == uint16_t(FormatTag::extensible) && f.sub_format == SubFormat::ieee_float);
  };
  return a.samples_per_sec == b.samples_per_sec && a.channels == b.channels &&
         a.bits_per_sample == b.bits_per_sample && valid(a) == valid(b) && is_float(a) == is_float(b);
}

uint32_t frames_of(int64_t hns, uint32_t rate) {
  if (hns <= 0) return 0;
  return uint32_t((uint64_t(hns) * rate + 5'000'000) / 10'000'000);  // nearest frame
}

}  // namespace

struct SimDevice {
  SimEndpointSpec spec;
  bool present = true;
  bool invalidated = false;  // calls fail, events keep coming
  bool stalled = false;
  int64_t clock_shift = 0;
  SimTap tap;
  int running = 0;
};

struct SimAsioEntry {
  std::string clsid;
  SimAsioDriverSpec spec;
};

struct SimState {
  mutable std::mutex lock;
  std::vector<std::shared_ptr<SimDevice>> devices;  // enumeration order
  std::optional<std::string> default_id;
  bool default_error = false;
  bool enumerator_error = false;
  bool enumeration_error = false;
  bool thread_init_error = false;
  std::vector<SimAsioEntry> asio;

  std::shared_ptr<SimDevice> find(const std::string& id) const {
    for (const auto& d : devices)
      if (d->spec.id == id) return d;
    return nullptr;
  }
};

namespace {

// One stream's device side, shared by the client, its render client and
// clock, and the period clock thread. Guarded by the state lock.
struct SimStream {
  std::shared_ptr<SimState> state;
  std::shared_ptr<SimDevice> device;
  bool initialized = false;
  bool exclusive = false;
  WaveFormatEx format;
  uint32_t buffer_frames = 0;
  uint32_t period_frames = 0;
  uint32_t padding = 0;
  uint64_t played = 0;
  uint32_t aligned_hint = 0;  // after a "not aligned" refusal
  std::vector<uint8_t> staging;
  std::shared_ptr<AudioEvent> event;
  bool started = false;

  // The period clock thread.
  std::thread ticker;
  std::mutex wake_lock;
  std::condition_variable wake;
  bool quit = false;

  bool gone() const { return !device->present || device->invalidated; }

  void tick_loop(uint64_t period_us) {
    auto next = std::chrono::steady_clock::now();
    for (;;) {
      next += std::chrono::microseconds(period_us);
      {
        std::unique_lock<std::mutex> lock(wake_lock);
        if (wake.wait_until(lock, next, [&] { return quit; })) return;
      }
      std::shared_ptr<AudioEvent> to_signal;
      {
        std::lock_guard<std::mutex> lock(state->lock);
        if (!device->present || device->stalled) continue;
        if (!device->invalidated) {
          played += period_frames;
          padding = exclusive ? 0 : (padding > period_frames ? padding - period_frames : 0);
        }
        to_signal = event;
      }
      if (to_signal) to_signal->signal();
    }
  }

  void stop_ticker() {
    {
      std::lock_guard<std::mutex> lock(wake_lock);
      quit = true;
    }
    wake.notify_all();
    if (ticker.joinable()) ticker.join();
  }
};

class SimRenderClient final : public AudioRenderClient {
 public:
  explicit SimRenderClient(std::shared_ptr<SimStream> s) : s_(std::move(s)) {}
  AudioResult<uint8_t*> get_buffer(uint32_t frames) override {
    std::lock_guard<std::mutex> lock(s_->state->lock);
    if (s_->gone()) return invalidated();
    const uint32_t room = s_->exclusive ? s_->buffer_frames : s_->buffer_frames - s_->padding;
    if (frames > room) return AudioError{kAudioBufferTooLarge, {}};
    return s_->staging.data();
  }
  AudioStatus release_buffer(uint32_t frames, uint32_t) override {
    std::lock_guard<std::mutex> lock(s_->state->lock);
    if (s_->gone()) return invalidated();
    auto& tap = s_->device->tap;
    tap.format = s_->format;
    const size_t n = size_t(frames) * s_->format.block_align;
    if (tap.bytes.size() + n <= kTapLimitBytes) tap.bytes.insert(tap.bytes.end(), s_->staging.begin(), s_->staging.begin() + n);
    if (!s_->exclusive) s_->padding += frames;
    return AudioDone{};
  }

 private:
  std::shared_ptr<SimStream> s_;
};

class SimClock final : public AudioClock {
 public:
  explicit SimClock(std::shared_ptr<SimStream> s) : s_(std::move(s)) {}
  AudioResult<uint64_t> get_frequency() override {
    std::lock_guard<std::mutex> lock(s_->state->lock);
    return uint64_t(s_->format.samples_per_sec);
  }
  AudioResult<ClockPosition> get_position() override {
    std::lock_guard<std::mutex> lock(s_->state->lock);
    if (s_->gone()) return invalidated();
    const int64_t pos = int64_t(s_->played) + s_->device->clock_shift;
    return ClockPosition{uint64_t(std::max<int64_t>(pos, 0)), qpc_hns()};
  }

 private:
  std::shared_ptr<SimStream> s_;
};

class SimClient final : public AudioClient {
 public:
  SimClient(std::shared_ptr<SimState> state, std::shared_ptr<SimDevice> device) : s_(std::make_shared<SimStream>()) {
    s_->state = std::move(state);
    s_->device = std::move(device);
  }
  ~SimClient() override {
    (void)stop();
  }

  AudioResult<WaveFormatEx> get_mix_format() override {
    std::lock_guard<std::mutex> lock(s_->state->lock);
    if (s_->gone()) return invalidated();
    return s_->device->spec.mix_format;
  }
  AudioResult<DevicePeriods> get_device_period() override {
    std::lock_guard<std::mutex> lock(s_->state->lock);
    if (s_->gone()) return invalidated();
    if (s_->device->spec.device_period_error) return AudioError{*s_->device->spec.device_period_error, {}};
    return s_->device->spec.periods;
  }
  bool has_client3() override {
    std::lock_guard<std::mutex> lock(s_->state->lock);
    return s_->device->spec.engine_periods.has_value();
  }
  AudioResult<EnginePeriods> get_shared_mode_engine_period(const WaveFormatEx&) override {
    std::lock_guard<std::mutex> lock(s_->state->lock);
    if (!s_->device->spec.engine_periods) return AudioError{kAudioNoInterface, {}};
    return *s_->device->spec.engine_periods;
  }
  uint32_t is_format_supported(ShareMode mode, const WaveFormatEx& format) override {
    std::lock_guard<std::mutex> lock(s_->state->lock);
    if (s_->gone()) return kAudioDeviceInvalidated;
    return accepts(mode, format) ? kAudioOk : kAudioUnsupportedFormat;
  }
  AudioStatus initialize(ShareMode mode, uint32_t, int64_t buffer_hns, int64_t, const WaveFormatEx& format) override {
    std::lock_guard<std::mutex> lock(s_->state->lock);
    if (auto refused = refuse_initialize()) return *refused;
    if (!accepts(mode, format)) return AudioError{kAudioUnsupportedFormat, {}};
    const uint32_t rate = format.samples_per_sec;
    s_->exclusive = mode == ShareMode::exclusive;
    if (s_->exclusive) {
      s_->buffer_frames = std::max<uint32_t>(frames_of(buffer_hns, rate), 1);
      s_->period_frames = s_->buffer_frames;
    } else {
      s_->period_frames = std::max<uint32_t>(frames_of(s_->device->spec.periods.default_hns, rate), 1);
      s_->buffer_frames = std::max(frames_of(buffer_hns, rate), s_->period_frames);
    }
    set_up(format);
    return AudioDone{};
  }
  AudioStatus initialize_shared_audio_stream(uint32_t, uint32_t period_frames, const WaveFormatEx& format) override {
    std::lock_guard<std::mutex> lock(s_->state->lock);
    if (!s_->device->spec.engine_periods) return AudioError{kAudioNoInterface, {}};
    if (auto refused = refuse_initialize()) return *refused;
    if (!accepts(ShareMode::shared, format)) return AudioError{kAudioUnsupportedFormat, {}};
    s_->exclusive = false;
    s_->period_frames = std::max<uint32_t>(period_frames, 1);
    s_->buffer_frames = 2 * s_->period_frames;
    set_up(format);
    return AudioDone{};
  }
  AudioResult<uint32_t> get_buffer_size() override {
    std::lock_guard<std::mutex> lock(s_->state->lock);
    if (s_->initialized) return s_->buffer_frames;
    if (s_->aligned_hint) return s_->aligned_hint;
    return AudioError{kAudioFail, "the stream is not initialised"};
  }
  AudioResult<int64_t> get_stream_latency() override {
    std::lock_guard<std::mutex> lock(s_->state->lock);
    if (!s_->initialized) return AudioError{kAudioFail, {}};
    return int64_t(uint64_t(s_->period_frames) * 10'000'000 / std::max<uint32_t>(s_->format.samples_per_sec, 1));
  }
  AudioResult<uint32_t> get_current_padding() override {
    std::lock_guard<std::mutex> lock(s_->state->lock);
    if (s_->gone()) return invalidated();
    return s_->padding;
  }
  AudioStatus set_event_handle(std::shared_ptr<AudioEvent> event) override {
    std::lock_guard<std::mutex> lock(s_->state->lock);
    if (!s_->initialized) return AudioError{kAudioFail, {}};
    s_->event = std::move(event);
    return AudioDone{};
  }
  AudioResult<std::shared_ptr<AudioRenderClient>> get_render_client() override {
    std::lock_guard<std::mutex> lock(s_->state->lock);
    if (!s_->initialized) return AudioError{kAudioFail, {}};
    return std::shared_ptr<AudioRenderClient>(std::make_shared<SimRenderClient>(s_));
  }
  AudioResult<std::shared_ptr<AudioClock>> get_clock() override {
    std::lock_guard<std::mutex> lock(s_->state->lock);
    if (!s_->initialized || !s_->device->spec.has_clock) return AudioError{kAudioNoInterface, {}};
    return std::shared_ptr<AudioClock>(std::make_shared<SimClock>(s_));
  }
  AudioStatus start() override {
    uint64_t period_us = 0;
    {
      std::lock_guard<std::mutex> lock(s_->state->lock);
      if (s_->gone()) return invalidated();
      if (!s_->initialized || s_->started) return AudioError{kAudioFail, {}};
      s_->started = true;
      ++s_->device->running;
      period_us = std::max<uint64_t>(
          uint64_t(s_->period_frames) * 1'000'000 / std::max<uint32_t>(s_->format.samples_per_sec, 1), 1);
    }
    s_->ticker = std::thread([s = s_, period_us] { s->tick_loop(period_us); });
    return AudioDone{};
  }
  AudioStatus stop() override {
    {
      std::lock_guard<std::mutex> lock(s_->state->lock);
      if (!s_->started) return AudioResult<AudioDone>(AudioDone{});
      s_->started = false;
      --s_->device->running;
    }
    s_->stop_ticker();
    return AudioDone{};
  }

 private:
  bool accepts(ShareMode mode, const WaveFormatEx& format) const {
    const auto& spec = s_->device->spec;
    if (mode == ShareMode::shared) return same_format(format, spec.mix_format);
    return std::any_of(spec.exclusive_formats.begin(), spec.exclusive_formats.end(),
                       [&](const WaveFormatEx& f) { return same_format(f, format); });
  }
  std::optional<AudioError> refuse_initialize() {
    if (s_->gone()) return invalidated();
    if (s_->initialized) return AudioError{kAudioFail, "already initialised"};
    auto& results = s_->device->spec.initialize_results;
    if (results.empty()) return std::nullopt;
    const uint32_t code = results.front();
    results.erase(results.begin());
    if (code == kAudioBufferSizeNotAligned) s_->aligned_hint = s_->device->spec.aligned_frames;
    if (audio_succeeded(code)) return std::nullopt;
    return AudioError{code, {}};
  }
  void set_up(const WaveFormatEx& format) {
    s_->format = format;
    s_->initialized = true;
    s_->staging.assign(size_t(s_->buffer_frames) * format.block_align, 0);
  }

  std::shared_ptr<SimStream> s_;
};

class SimEndpoint final : public AudioEndpoint {
 public:
  SimEndpoint(std::shared_ptr<SimState> state, std::shared_ptr<SimDevice> device)
      : state_(std::move(state)), device_(std::move(device)) {}
  AudioResult<std::u16string> get_id() override {
    std::lock_guard<std::mutex> lock(state_->lock);
    return utf8_to_utf16(device_->spec.id);
  }
  AudioResult<std::string> friendly_name() override {
    std::lock_guard<std::mutex> lock(state_->lock);
    if (!device_->spec.name) return AudioError{kAudioNotFound, {}};
    return *device_->spec.name;
  }
  AudioResult<std::unique_ptr<AudioClient>> activate() override {
    {
      std::lock_guard<std::mutex> lock(state_->lock);
      if (!device_->present) return invalidated();
      if (device_->spec.activate_error) return AudioError{*device_->spec.activate_error, {}};
    }
    return std::unique_ptr<AudioClient>(std::make_unique<SimClient>(state_, device_));
  }

 private:
  std::shared_ptr<SimState> state_;
  std::shared_ptr<SimDevice> device_;
};

class SimCollection final : public EndpointCollection {
 public:
  SimCollection(std::shared_ptr<SimState> state, std::vector<std::shared_ptr<SimDevice>> devices)
      : state_(std::move(state)), devices_(std::move(devices)) {}
  AudioResult<uint32_t> count() override { return uint32_t(devices_.size()); }
  AudioResult<std::shared_ptr<AudioEndpoint>> item(uint32_t index) override {
    if (index >= devices_.size()) return AudioError{kAudioNotFound, {}};
    return std::shared_ptr<AudioEndpoint>(std::make_shared<SimEndpoint>(state_, devices_[index]));
  }

 private:
  std::shared_ptr<SimState> state_;
  std::vector<std::shared_ptr<SimDevice>> devices_;
};

class SimEnumerator final : public DeviceEnumerator {
 public:
  explicit SimEnumerator(std::shared_ptr<SimState> state) : state_(std::move(state)) {}
  AudioResult<std::unique_ptr<EndpointCollection>> enum_active_render_endpoints() override {
    std::lock_guard<std::mutex> lock(state_->lock);
    if (state_->enumeration_error) return AudioError{kAudioFail, {}};
    return std::unique_ptr<EndpointCollection>(std::make_unique<SimCollection>(state_, state_->devices));
  }
  AudioResult<std::shared_ptr<AudioEndpoint>> default_render_endpoint() override {
    std::lock_guard<std::mutex> lock(state_->lock);
    if (state_->default_error || !state_->default_id) return AudioError{kAudioNotFound, {}};
    auto d = state_->find(*state_->default_id);
    if (!d) return AudioError{kAudioNotFound, {}};
    return std::shared_ptr<AudioEndpoint>(std::make_shared<SimEndpoint>(state_, d));
  }
  AudioResult<std::shared_ptr<AudioEndpoint>> get_device(const std::u16string& id) override {
    std::lock_guard<std::mutex> lock(state_->lock);
    auto d = state_->find(utf16_to_utf8(id));
    if (!d) return AudioError{kAudioNotFound, {}};
    return std::shared_ptr<AudioEndpoint>(std::make_shared<SimEndpoint>(state_, d));
  }

 private:
  std::shared_ptr<SimState> state_;
};

class SimAsioDriver final : public AsioDriver {
 public:
  explicit SimAsioDriver(SimAsioDriverSpec spec) : spec_(std::move(spec)) {}
  int32_t init(void*) override { return spec_.init_result; }
  void get_driver_name(char name[64]) override {
    std::memcpy(name, spec_.name.data(), std::min<size_t>(spec_.name.size(), 64));
  }
  int32_t get_channels(int32_t* inputs, int32_t* outputs) override {
    if (spec_.channels_result != kAseOk) return spec_.channels_result;
    *inputs = spec_.inputs;
    *outputs = int32_t(spec_.outputs.size());
    return kAseOk;
  }
  int32_t get_channel_info(AsioChannelInfo* info) override {
    if (info->is_input || info->channel < 0 || size_t(info->channel) >= spec_.outputs.size()) return kAseNotPresent;
    const auto& c = spec_.outputs[size_t(info->channel)];
    if (c.info_result != kAseOk && c.info_result != kAseSuccess) return c.info_result;
    info->type = c.type;
    std::memcpy(info->name, c.name.data(), std::min<size_t>(c.name.size(), sizeof info->name));
    return c.info_result;
  }
  int32_t get_sample_rate(double* rate) override {
    if (spec_.rate_result == kAseOk) *rate = spec_.rate;
    return spec_.rate_result;
  }
  int32_t can_sample_rate(double rate) override {
    return std::find(spec_.accepted_rates.begin(), spec_.accepted_rates.end(), rate) != spec_.accepted_rates.end()
               ? kAseOk
               : kAseNotPresent;
  }
  int32_t get_buffer_size(int32_t* min, int32_t* max, int32_t* preferred, int32_t* granularity) override {
    if (spec_.buffer_result != kAseOk) return spec_.buffer_result;
    *min = spec_.min_buffer, *max = spec_.max_buffer, *preferred = spec_.preferred_buffer,
    *granularity = spec_.granularity;
    return kAseOk;
  }
  int32_t get_latencies(int32_t* input, int32_t* output) override {
    *input = spec_.input_latency;
    *output = spec_.output_latency;
    return spec_.latency_result;
  }

 private:
  SimAsioDriverSpec spec_;
};

thread_local int thread_inits = 0;

std::string upper(std::string s) {
  for (auto& c : s)
    if (c >= 'a' && c <= 'z') c = char(c - 32);
  return s;
}

}  // namespace

SimEndpointSpec SimAudio::stereo_float_endpoint(std::string id, std::string name) {
  SimEndpointSpec spec;
  spec.id = std::move(id);
  spec.name = std::move(name);
  spec.exclusive_formats = {make_wave_format(48000, 2, 32, 32, true), make_wave_format(44100, 2, 32, 32, true)};
  return spec;
}

SimAudio::SimAudio() : state_(std::make_shared<SimState>()) {
  add_endpoint(stereo_float_endpoint("speakers", "Speakers"));
  add_endpoint(stereo_float_endpoint("headphones", "Headphones"));
  state_->default_id = "speakers";
}

SimAudio::~SimAudio() = default;

uint32_t SimAudio::initialize_thread() {
  {
    std::lock_guard<std::mutex> lock(state_->lock);
    if (state_->thread_init_error) return 0x80010106;  // the thread lives in another apartment
  }
  return thread_inits++ == 0 ? kAudioOk : kAudioFalse;
}

void SimAudio::uninitialize_thread() {
  if (thread_inits > 0) --thread_inits;
}

AudioResult<std::unique_ptr<DeviceEnumerator>> SimAudio::create_device_enumerator() {
  {
    std::lock_guard<std::mutex> lock(state_->lock);
    if (state_->enumerator_error) return AudioError{kAudioFail, {}};
  }
  return std::unique_ptr<DeviceEnumerator>(std::make_unique<SimEnumerator>(state_));
}

AudioResult<std::unique_ptr<AsioDriver>> SimAudio::create_asio_driver(const std::string& clsid) {
  std::lock_guard<std::mutex> lock(state_->lock);
  for (const auto& e : state_->asio)
    if (upper(e.clsid) == upper(clsid)) return std::unique_ptr<AsioDriver>(std::make_unique<SimAsioDriver>(e.spec));
  return AudioError{0x80040154, "Class not registered"};
}

void SimAudio::add_endpoint(SimEndpointSpec spec) {
  std::lock_guard<std::mutex> lock(state_->lock);
  auto d = std::make_shared<SimDevice>();
  d->spec = std::move(spec);
  state_->devices.push_back(std::move(d));
}

void SimAudio::remove_endpoint(const std::string& id) {
  std::lock_guard<std::mutex> lock(state_->lock);
  for (auto& d : state_->devices)
    if (d->spec.id == id) d->present = false;
  std::erase_if(state_->devices, [&](const auto& d) { return d->spec.id == id; });
}

void SimAudio::invalidate(const std::string& id) {
  std::lock_guard<std::mutex> lock(state_->lock);
  if (auto d = state_->find(id)) d->invalidated = true;
}

void SimAudio::clear_endpoints() {
  std::lock_guard<std::mutex> lock(state_->lock);
  for (auto& d : state_->devices) d->present = false;
  state_->devices.clear();
}

void SimAudio::update_endpoint(const std::string& id, const std::function<void(SimEndpointSpec&)>& change) {
  std::lock_guard<std::mutex> lock(state_->lock);
  if (auto d = state_->find(id)) change(d->spec);
}

void SimAudio::set_default(std::optional<std::string> id) {
  std::lock_guard<std::mutex> lock(state_->lock);
  state_->default_id = std::move(id);
}

void SimAudio::set_default_error(bool fails) {
  std::lock_guard<std::mutex> lock(state_->lock);
  state_->default_error = fails;
}

void SimAudio::set_enumerator_error(bool fails) {
  std::lock_guard<std::mutex> lock(state_->lock);
  state_->enumerator_error = fails;
}

void SimAudio::set_enumeration_error(bool fails) {
  std::lock_guard<std::mutex> lock(state_->lock);
  state_->enumeration_error = fails;
}

void SimAudio::set_thread_init_error(bool fails) {
  std::lock_guard<std::mutex> lock(state_->lock);
  state_->thread_init_error = fails;
}

void SimAudio::stall(const std::string& id, bool stalled) {
  std::lock_guard<std::mutex> lock(state_->lock);
  if (auto d = state_->find(id)) d->stalled = stalled;
}

void SimAudio::shift_clock(const std::string& id, int64_t frames) {
  std::lock_guard<std::mutex> lock(state_->lock);
  if (auto d = state_->find(id)) d->clock_shift += frames;
}

SimTap SimAudio::tap(const std::string& id) const {
  std::lock_guard<std::mutex> lock(state_->lock);
  if (auto d = state_->find(id)) return d->tap;
  return {};
}

void SimAudio::clear_tap(const std::string& id) {
  std::lock_guard<std::mutex> lock(state_->lock);
  if (auto d = state_->find(id)) d->tap.bytes.clear();
}

int SimAudio::running_streams(const std::string& id) const {
  std::lock_guard<std::mutex> lock(state_->lock);
  auto d = state_->find(id);
  return d ? d->running : 0;
}

void SimAudio::add_asio_driver(const std::string& clsid, SimAsioDriverSpec spec) {
  std::lock_guard<std::mutex> lock(state_->lock);
  state_->asio.push_back({clsid, std::move(spec)});
}

}  // namespace vt::os
