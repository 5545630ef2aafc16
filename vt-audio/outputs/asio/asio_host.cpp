/*
 * Takes one ASIO driver from creation to release on a single thread. asio_driver_thread settles
 * the sample rate first, then the buffer size, then the channel routes, because each step uses the
 * one before. It then fills an AsioSession and puts it in the process-wide slot before starting
 * the driver, and afterwards polls the flags in AsioShared. The mixer moves from the inputs into
 * the session and comes back through take_asio_session, so it is returned to the caller on failure
 * as well as after a normal stop.
 */
#include "vt-audio/outputs/asio/asio_host.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <thread>

#include "vt-audio/outputs/asio/asio_host_callbacks.h"

namespace vt::audio {

namespace {

// ASIO has two success values, so testing for one alone would take some successes for failures.
bool asio_ok(int32_t code) { return code == os::kAseOk || code == os::kAseSuccess; }

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The class id text form "{8-4-4-4-12}" in hexadecimal digits.
bool valid_clsid(const std::string& s) {
  // 38 characters are 32 digits, four dashes and two braces; the loop below relies on this length
  // for its indexes.
  if (s.size() != 38 || s.front() != '{' || s.back() != '}') return false;
  for (size_t i = 1; i < 37; ++i) {
    const bool dash = i == 9 || i == 14 || i == 19 || i == 24;
    if (dash ? s[i] != '-' : !is_hex(s[i])) return false;
  }
  return true;
}

std::string hex32(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08x", v);
  return buf;
}

// Only a strictly smaller difference replaces the best, so the earlier entry wins a tie: from 64,
// 128, 256 a wish for 96 gives 64. With an empty list the wish itself is the answer, negative
// values raised to 0.
uint32_t nearest(const std::vector<uint32_t>& allowed, int64_t want) {
  uint32_t best = allowed.empty() ? uint32_t(std::max<int64_t>(want, 0)) : allowed.front();
  int64_t best_diff = INT64_MAX;
  for (uint32_t v : allowed) {
    const int64_t diff = std::llabs(int64_t(v) - want);
    if (diff < best_diff) best = v, best_diff = diff;
  }
  return best;
}

// Keeps one route per channel: when master and cue share a channel, the second call fills in the
// other side of the existing route, so the driver isn't asked for the same channel twice.
void add_side(std::vector<AsioRoute>& routes, uint64_t channel, uint8_t side, bool cue) {
  for (auto& r : routes)
    if (r.channel == channel) {
      (cue ? r.cue_side : r.master_side) = side;
      return;
    }
  AsioRoute r;
  r.channel = channel;
  (cue ? r.cue_side : r.master_side) = side;
  routes.push_back(r);
}

// A pair is kept or replaced as a whole: {0, 5} on four outputs becomes {0, 1}, not {0, 3}. A
// single output gives {0, 0}. The result is in range only for n of at least 1, which
// asio_driver_thread ensures by refusing a driver without outputs.
std::optional<DeviceChannels> pair_in_use(const std::optional<ChannelPair>& pair, uint64_t n) {
  if (!pair) return std::nullopt;
  if ((*pair)[0] < n && (*pair)[1] < n) return DeviceChannels{(*pair)[0], (*pair)[1]};
  return n == 1 ? DeviceChannels{0, 0} : DeviceChannels{0, 1};
}

}  // namespace

bool asio_session_active() { return active_asio_session() != nullptr; }

std::string asio_error_reason(int32_t code) {
  switch (code) {
    case -1000: return "the hardware isn't there (unplugged or switched off?)";
    case -999: return "the hardware isn't working";
    case -998: return "a setting was refused";
    case -997: return "it's in a mode that can't do that";
    case -996: return "its clock isn't running";
    case -995: return "it has no clock";
    case -994: return "it ran out of memory";
    default: return "it answered with an error";
  }
}

// Types 24 to 27 are 32-bit containers with fewer valid bits, hence the two different numbers.
// Types not listed are reported as full 32-bit integers.
AsioSampleFormat asio_sample_format(int32_t type) {
  switch (type) {
    case 16: return {16, 16, SampleKind::int16};
    case 17: return {24, 24, SampleKind::int24_packed};
    case 19:
    case 20: return {32, 32, SampleKind::float32};
    case 24: return {32, 16, SampleKind::int32};
    case 25: return {32, 18, SampleKind::int32};
    case 26: return {32, 20, SampleKind::int32};
    case 27: return {32, 24, SampleKind::int32};
    default: return {32, 32, SampleKind::int32};
  }
}

// With a preferred size of 256, preset 0 looks for the allowed size nearest 512 and preset 2 for
// the one nearest 128. Presets other than 0, 2 and 3 take the preferred size as it is, without the
// allowed list.
uint32_t asio_buffer_for_preset(uint8_t preset, const AsioBufferSizes& sizes, uint32_t custom_frames) {
  const int64_t pref = std::max<int64_t>(sizes.preferred, 1);
  const auto allowed = allowed_buffer_sizes(sizes);
  switch (preset) {
    case 0: return nearest(allowed, 2 * pref);
    case 2: return nearest(allowed, std::max<int64_t>(pref / 2, 1));
    case 3: return nearest(allowed, std::max<int64_t>(custom_frames, 1));
    default: return uint32_t(pref);
  }
}

// Master {0, 1} and cue {1, 2} on four outputs give three routes: channel 0 with master side 0,
// channel 1 with master side 1 and cue side 0, channel 2 with cue side 1.
std::vector<AsioRoute> asio_routes(const std::optional<ChannelPair>& master, const std::optional<ChannelPair>& cue,
                                   uint64_t n) {
  std::vector<AsioRoute> routes;
  if (auto m = pair_in_use(master, n)) {
    add_side(routes, (*m)[0], 0, false);
    // When both ends are the same channel, a second call would overwrite side 0 with side 1.
    if ((*m)[1] != (*m)[0]) add_side(routes, (*m)[1], 1, false);
  }
  if (auto c = pair_in_use(cue, n)) {
    add_side(routes, (*c)[0], 0, true);
    if ((*c)[1] != (*c)[0]) add_side(routes, (*c)[1], 1, true);
  }
  std::stable_sort(routes.begin(), routes.end(), [](const AsioRoute& a, const AsioRoute& b) { return a.channel < b.channel; });
  return routes;
}

Result<std::unique_ptr<os::AsioDriver>> create_asio_driver(const AsioDriverEntry& entry, void* window) {
  // No substitute driver module is ever loaded here.
  if (entry.id == "asio:STANDIN") return make_error("The stand-in driver didn't load.");
  if (!valid_clsid(entry.clsid)) return make_error(entry.name + ": its registration is damaged.");
  auto created = os::audio_backend().create_asio_driver(entry.clsid);
  // A success that brings no driver has no error code of its own, so the general failure code
  // E_FAIL is shown.
  if (!created || !created.value())
    return make_error(entry.name + ": the driver didn't load (" + hex32(created ? 0x80004005u : created.error().code) +
                      ").");
  std::unique_ptr<os::AsioDriver> driver = std::move(created.value());
  // init answers nonzero for success, the reverse of the driver calls that return 0 when all is
  // well.
  if (driver->init(window) != 0) return driver;
  char message[128] = {};
  // The text has to be fetched before the driver is released below. The buffer starts zeroed, so a
  // driver that writes nothing leaves an empty text.
  driver->get_error_message(message);
  const std::string text = read_driver_text(message, sizeof message);
  driver.reset();
  return make_error(entry.name + " didn't start" + (text.empty() ? "" : ": " + text) + ".");
}

namespace {

// Has static storage, so the pointer given to create_buffers stays valid for as long as the driver
// uses it.
constexpr os::AsioCallbacks kHostCallbacks{on_asio_buffer_switch, on_asio_sample_rate_changed, on_asio_message,
                                           on_asio_buffer_switch_time_info};

// Empties the slot (after any callback in flight) and gives the mixer back.
std::unique_ptr<Mixer> take_asio_session(std::unique_ptr<AsioSession>& session) {
  // The slot is emptied before the mixer is moved out and the session freed, because the callbacks
  // work on both.
  set_active_asio_session(nullptr);
  if (!session) return nullptr;
  auto mixer = std::move(session->mixer);
  session.reset();
  return mixer;
}

}  // namespace

StreamThreadReturn asio_driver_thread(StreamThreadInputs in) {
  os::AudioThreadScope thread_scope(os::audio_backend());
  // No hidden window on this platform: the driver gets a null handle, which
  // drivers must accept, and the watch loop below needs no message pump.
  void* window = nullptr;

  std::unique_ptr<os::AsioDriver> driver;
  bool buffers = false;
  // Ends a failed opening. The opener gets its answer before the driver is torn down, so it
  // needn't wait for that. `in.mixer` must hold the mixer when this is called, since it is what
  // the caller gets back.
  auto fail = [&](std::string text) {
    note_asio_error(in.device_id, text);
    in.sender.send(text);
    in.sender.close();
    if (driver && buffers) (void)driver->dispose_buffers();
    driver.reset();
    return StreamThreadReturn{StreamExit::failed(std::move(text)), std::move(in.mixer)};
  };

  auto found = find_asio_driver(in.device_id);
  if (!found) return fail(found.error_text());
  const AsioDriverEntry entry = found.value();
  auto created = create_asio_driver(entry, window);
  if (!created) return fail(created.error_text());
  driver = std::move(created.value());

  // A custom rate the driver says it can't do is passed over and the current rate stays; one it
  // accepts but then fails to set ends the opening. Nothing is set when the current rate is
  // already within 0.5 Hz.
  if (in.preset == 3 && in.custom.sample_rate) {
    const double want = double(*in.custom.sample_rate);
    if (asio_ok(driver->can_sample_rate(want))) {
      double current = 0.0;
      const bool read = asio_ok(driver->get_sample_rate(&current));
      if ((!read || current <= 0.0 || std::fabs(current - want) > 0.5) && !asio_ok(driver->set_sample_rate(want)))
        return fail(entry.name + " didn't switch to " + std::to_string(*in.custom.sample_rate) + " Hz.");
    }
  }

  // Read after any rate change, because the details carry the rate that the steps below go by.
  AsioDriverDetails details = query_asio_details(*driver);
  cache_asio_details(entry.id, clone_asio_details(details));
  if (details.outputs.empty()) return fail(entry.name + " has no outputs.");

  double rate = details.rate;
  // Without a usable rate, 48000 and then 44100 are tried, and the rate the driver reads back
  // counts, not the one asked for.
  if (rate < 8000.0) {
    for (double r : {48000.0, 44100.0}) {
      double back = 0.0;
      if (asio_ok(driver->set_sample_rate(r)) && asio_ok(driver->get_sample_rate(&back)) && back > 0.0) {
        rate = back;
        break;
      }
    }
  }
  details.rate = rate;
  const double rounded = std::round(rate);
  // Converting NaN or an out-of-range double to an integer is undefined, so NaN becomes 0, which
  // the next check refuses, and the rest is clamped to 32 bits.
  const uint32_t session_rate = std::isnan(rounded) ? 0 : uint32_t(std::clamp(rounded, 0.0, 4294967295.0));
  if (session_rate < 8000)
    return fail(entry.name + " didn't say its sample rate (is its hardware connected and switched on?).");

  const uint32_t b = asio_buffer_for_preset(in.preset, details.buffer, in.custom.buffer_frames);
  if (b < 1 || b > 8192)
    return fail(entry.name + "'s buffer size (" + std::to_string(b) +
                " frames) is outside what Vantz Tolve DJ handles (up to 8192). Change it in the driver's settings.");

  // n is at least 1 here, so the channels in the routes are valid indexes into details.outputs.
  // Only routed channels need a supported format.
  const uint64_t n = details.outputs.size();
  const auto routes = asio_routes(in.master, in.cue, n);
  for (const auto& r : routes) {
    const auto& ch = details.outputs[r.channel];
    if (!ch.supported)
      return fail(entry.name + "'s output \u201c" + ch.name + "\u201d uses a sample format Vantz Tolve DJ doesn't "
                  "support (type " + std::to_string(ch.sample_type) + ").");
  }

  // infos, and later the session's plans and names, follow the order of `routes`, so index i means
  // the same channel in each.
  std::vector<os::AsioBufferInfo> infos(routes.size());
  for (size_t i = 0; i < routes.size(); ++i) infos[i].channel_num = int32_t(routes[i].channel);
  if (const int32_t c = driver->create_buffers(infos.data(), int32_t(infos.size()), int32_t(b), &kHostCallbacks);
      !asio_ok(c))
    return fail(entry.name + " didn't make its buffers (" + std::to_string(b) + " frames): " + asio_error_reason(c) + ".");
  // Set only once the buffers exist, so that `fail` disposes of them from here on and not before.
  buffers = true;

  int32_t in_latency = 0, out_latency = 0;
  (void)driver->get_latencies(&in_latency, &out_latency);
  details.output_latency = out_latency;
  // Stored a second time because the output latency has now been asked for, with the buffers in
  // place.
  cache_asio_details(entry.id, clone_asio_details(details));

  // Done while the session isn't in the slot yet, so no callback is using the decks.
  if (in.mixer->decks) set_decks_sample_rate(*in.mixer->decks, session_rate);

  auto session = std::make_unique<AsioSession>();
  std::vector<AsioChannelName> names;
  for (size_t i = 0; i < routes.size(); ++i) {
    const int32_t type = details.outputs[routes[i].channel].sample_type;
    AsioChannelPlan p;
    p.master_side = routes[i].master_side;
    p.cue_side = routes[i].cue_side;
    p.bytes = asio_sample_bytes(type);
    p.sample_type = type;
    for (int h = 0; h < 2; ++h) {
      p.halves[h] = infos[i].buffers[h];
      // Both halves start as zeroes, so the driver doesn't play leftover memory before the first
      // block is written.
      if (p.halves[h]) std::fill_n(static_cast<uint8_t*>(p.halves[h]), size_t(p.bytes) * b, uint8_t(0));
    }
    if (!p.halves[0] || !p.halves[1]) return fail(entry.name + " gave no buffer for an output.");
    session->plans.push_back(p);
    names.push_back({routes[i].channel, details.outputs[routes[i].channel].name});
  }
  auto shared = std::make_shared<AsioShared>(std::move(names));
  shared->output_latency.store(out_latency, std::memory_order_relaxed);

  session->use_output_ready = asio_ok(driver->output_ready());
  session->master.assign(size_t(2) * b, 0.0f);
  session->cue.assign(size_t(2) * b, 0.0f);
  session->frames = b;
  session->rate = session_rate;
  // The product is formed in 64 bits because 8192 x 1,000,000 doesn't fit in 32. 480 frames at
  // 48000 Hz give 10000.
  session->period_us = int64_t(uint64_t(b) * 1'000'000 / session_rate);
  // Counts at least one buffer, even if the driver reports zero or a negative latency: 256 frames
  // at 48000 Hz give 5333.
  auto latency_us = [&](int64_t frames) {
    return int64_t(uint64_t(std::max<int64_t>(b, frames)) * 1'000'000 / session_rate);
  };
  session->output_latency_us.store(latency_us(out_latency), std::memory_order_relaxed);
  session->counters = in.counters;
  session->shared = shared;
  // A borrowed pointer: the session has to be gone before `driver` is reset.
  session->driver = driver.get();
  session->mixer = std::move(in.mixer);
  // Comes after every field is filled and before start, since callbacks may arrive before start
  // returns.
  set_active_asio_session(session.get());

  if (const int32_t c = driver->start(); !asio_ok(c)) {
    // The mixer was moved into the session, so it must be taken back before `fail` returns
    // `in.mixer`.
    in.mixer = take_asio_session(session);
    return fail(entry.name + " didn't start playing: " + asio_error_reason(c) + ".");
  }
  in.counters->start_us.store(uint64_t(now_us()), std::memory_order_relaxed);

  // One format is reported for the whole stream, that of the lowest routed channel. 18 falls to
  // the 32-bit integer default when nothing is routed.
  const auto first = asio_sample_format(routes.empty() ? 18 : details.outputs[routes.front().channel].sample_type);
  StreamInfo info;
  info.master_channels = pair_in_use(in.master, n);
  info.cue_channels = pair_in_use(in.cue, n);
  info.device_id = entry.id;
  info.device_name = entry.name;
  info.plan = StreamPlan{session_rate, b, b, false, false};
  info.backend = "asio";
  info.reported_latency_ms = double(std::max(out_latency, 0)) * 1000.0 / double(session_rate);
  info.format = WaveFormat{session_rate, uint16_t(std::min<uint64_t>(n, 65535)), first.bits, first.valid_bits, first.kind};
  info.device_buffer_frames = b;
  // The opener shares this AsioShared, so the object stays alive for it after the session ends.
  in.sender.send(OpenSuccess{std::move(info), shared});
  in.sender.close();

  StreamExit exit = StreamExit::stopped();
  for (;;) {
    // Tested first, so a stop wins over a reset request or a silent driver found in the same
    // round.
    if (in.stop->load(std::memory_order_acquire)) break;
    if (shared->reset_requested.load(std::memory_order_relaxed)) {
      exit = StreamExit{StreamExit::Kind::reset_requested, {}};
      break;
    }
    // exchange reads and clears in one step, so a request made while the panel call runs is kept
    // for the next round.
    if (shared->panel_requested.exchange(false)) (void)driver->control_panel();
    if (shared->latency_changed.exchange(false)) {
      int32_t li = 0, lo = 0;
      (void)driver->get_latencies(&li, &lo);
      shared->output_latency.store(lo, std::memory_order_relaxed);
      session->output_latency_us.store(latency_us(lo), std::memory_order_relaxed);
    }
    // Until the first callback the start time counts as the last sign of life, so a driver that
    // never calls back is also given up after 1.5 seconds.
    const int64_t last = std::max<int64_t>(shared->last_callback_us.load(std::memory_order_relaxed),
                                           int64_t(in.counters->start_us.load(std::memory_order_relaxed)));
    if (now_us() - last > 1'500'000) {
      exit = StreamExit::lost();
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  (void)driver->stop();
  // The session goes before the buffers because its plans point into them, and the buffers go
  // before the driver that made them.
  auto mixer = take_asio_session(session);
  (void)driver->dispose_buffers();
  driver.reset();
  return StreamThreadReturn{std::move(exit), std::move(mixer)};
}

}  // namespace vt::audio
