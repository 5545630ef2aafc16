/*
 * Reads what the backend reports about its outputs and reduces it to plain records. The full
 * listing opens an audio client per endpoint for its mix format and periods, then another for each
 * exclusive rate it probes, while the id snapshot walks the same endpoints without opening a
 * client. An endpoint whose id can't be read is left out, but one whose format can't be read stays
 * listed with its error. The render thread uses the same format reading and exclusive probing when
 * it opens a stream.
 */
#include "vt-audio/outputs/output_device.h"

#include <cmath>
#include <cstdio>

namespace vt::audio {

namespace {

struct Candidate {
  uint16_t bits;
  uint16_t valid_bits;
  bool is_float;
};

// Exclusive formats in order of preference.
constexpr Candidate kCandidates[] = {{32, 32, true}, {32, 32, false}, {32, 24, false}, {24, 24, false}, {16, 16, false}};

// An endpoint's exclusive rates are reported only from this set; other rates it may accept are not
// looked for.
constexpr uint32_t kProbeRates[] = {44100, 48000, 88200, 96000};

// Sets one speaker bit per channel: 0x33 has four bits for 4 channels, 0x63F eight bits for 8.
// Other counts give 0, which assigns no speaker positions.
uint32_t channel_mask(uint16_t channels) {
  switch (channels) {
    case 1: return 0x4;
    case 2: return 0x3;
    case 4: return 0x33;
    case 6: return 0x3F;
    case 8: return 0x63F;
    default: return 0;
  }
}

std::string trim_right(std::string s) {
  while (!s.empty() && (s.back() == ' ' || (s.back() >= '\t' && s.back() <= '\r'))) s.pop_back();
  return s;
}

// Per-thread apartment set-up around a listing.
template <class F>
auto with_thread_setup(F&& body) {
  // Must stay a local declared before the call: the body's result is built and its device objects
  // are released before this scope undoes the thread's set-up.
  os::AudioThreadScope thread_scope(os::audio_backend());
  return body();
}

// The ASIO details' format of the first output channel, by its sample type.
std::optional<WaveFormat> asio_mix_format(const AsioDriverDetails& d) {
  if (d.outputs.empty()) return std::nullopt;
  WaveFormat f;
  // Only the first output's type is looked at, and the other channels are taken to match it. The
  // last four cases store fewer valid bits in a 32-bit container, so `bits` stays 32 while
  // `valid_bits` drops to 16, 18, 20 or 24.
  switch (d.outputs[0].sample_type) {
    case 16: f.bits = 16, f.valid_bits = 16, f.kind = SampleKind::int16; break;
    case 17: f.bits = 24, f.valid_bits = 24, f.kind = SampleKind::int24_packed; break;
    case 18: f.bits = 32, f.valid_bits = 32, f.kind = SampleKind::int32; break;
    case 19:
    case 20: f.bits = 32, f.valid_bits = 32, f.kind = SampleKind::float32; break;
    case 24: f.bits = 32, f.valid_bits = 16, f.kind = SampleKind::int32; break;
    case 25: f.bits = 32, f.valid_bits = 18, f.kind = SampleKind::int32; break;
    case 26: f.bits = 32, f.valid_bits = 20, f.kind = SampleKind::int32; break;
    case 27: f.bits = 32, f.valid_bits = 24, f.kind = SampleKind::int32; break;
    default: return std::nullopt;
  }
  const double r = std::round(d.rate);  // halves away from zero
  // Written as a negated comparison so that not-a-number gives 0 too. The upper bound matters
  // because converting a double beyond the 32-bit range is undefined.
  f.rate = !(r > 0.0) ? 0u : r >= 4294967295.0 ? 4294967295u : uint32_t(r);
  // Capped to the field's range; 65536 channels would otherwise wrap to 0.
  f.channels = uint16_t(std::min<size_t>(d.outputs.size(), 65535));
  return f;
}

void append_asio_rows(std::vector<OutputDevice>& out) {
  for (const auto& entry : list_asio_drivers()) {
    OutputDevice dev;
    dev.id = entry.id;
    dev.name = entry.name + " (ASIO)";
    dev.kind = "asio";
    // A driver without cached details is still listed, with its id and name but no format,
    // channels or error.
    if (auto details = cached_asio_details(entry.id)) {
      dev.error = details->error;
      for (const auto& c : details->outputs) dev.channel_names.push_back(c.name);
      dev.mix_format = asio_mix_format(*details);
      if (dev.mix_format) dev.mix_format_label = mix_format_label(*dev.mix_format);
      // Moved last, because the lines above still read the details.
      dev.asio = std::move(details);
    }
    out.push_back(std::move(dev));
  }
}

// Any failure on the way gives no id, so callers simply have no endpoint to mark as the default.
std::optional<std::string> default_endpoint_id(os::DeviceEnumerator& enumerator) {
  auto endpoint = enumerator.default_render_endpoint();
  if (!endpoint) return std::nullopt;
  auto id = endpoint.value()->get_id();
  if (!id) return std::nullopt;
  return os::utf16_to_utf8_strict(id.value());
}

}  // namespace

std::string device_error_message(const os::AudioError& error) {
  return trim_right(error.description.empty() ? os::audio_code_message(error.code) : error.description);
}

std::string error_text(const os::AudioError& error) {
  return device_error_text(DeviceError{error.code, device_error_message(error)});
}

std::string device_error_text(const DeviceError& error) {
  if (!error.text.empty()) return error.text;
  char buf[24];
  std::snprintf(buf, sizeof buf, "HRESULT(0x%08x)", unsigned(error.code));
  return buf;
}

// The container size picks the storage kind, and the valid bits are kept beside it. An extensible
// integer format with 32 bits and 24 valid becomes `int32` with `valid_bits` 24.
WaveFormat classify_wave_format(const os::WaveFormatEx& f) {
  WaveFormat w;
  w.rate = f.samples_per_sec;
  w.channels = f.channels;
  w.bits = f.bits_per_sample;
  const bool extensible = f.format_tag == uint16_t(os::FormatTag::extensible);
  const bool is_float = f.format_tag == uint16_t(os::FormatTag::ieee_float) ||
                        (extensible && f.sub_format == os::SubFormat::ieee_float);
  if (is_float) {
    // Only 32-bit floats can be written by the renderer; a 64-bit float format ends up
    // unsupported.
    w.kind = f.bits_per_sample == 32 ? SampleKind::float32 : SampleKind::unsupported;
  } else {
    w.kind = f.bits_per_sample == 16   ? SampleKind::int16
             : f.bits_per_sample == 24 ? SampleKind::int24_packed
             : f.bits_per_sample == 32 ? SampleKind::int32
                                       : SampleKind::unsupported;
  }
  w.valid_bits = extensible ? f.valid_bits_per_sample : f.bits_per_sample;
  // An extensible format may leave its valid bits at zero; the whole container then counts as
  // valid.
  if (w.valid_bits == 0) w.valid_bits = f.bits_per_sample;
  return w;
}

os::WaveFormatEx extensible_format(uint32_t rate, uint16_t channels, uint16_t bits, uint16_t valid_bits,
                                   bool is_float) {
  os::WaveFormatEx f;
  f.format_tag = uint16_t(os::FormatTag::extensible);
  f.channels = channels;
  f.samples_per_sec = rate;
  // Bytes per frame, from which the byte rate follows: 2 channels of 24 bits give 6 bytes, so
  // 48000 Hz gives 288000 bytes a second.
  f.block_align = uint16_t(channels * bits / 8);
  f.avg_bytes_per_sec = rate * f.block_align;
  f.bits_per_sample = bits;
  // The number of bytes an extensible format adds after the basic header.
  f.cb_size = 22;
  f.valid_bits_per_sample = valid_bits;
  f.channel_mask = channel_mask(channels);
  f.sub_format = is_float ? os::SubFormat::ieee_float : os::SubFormat::pcm;
  return f;
}

std::string mix_format_label(const WaveFormat& f) {
  std::string label = std::to_string(f.rate) + " Hz \u00B7 " + std::to_string(f.channels) + " ch \u00B7 ";
  label += f.kind == SampleKind::float32 ? "32-bit float" : std::to_string(f.valid_bits) + "-bit";
  return label;
}

// Collects everything `plan_stream` needs from one temporary client. The first device call that
// fails ends the reading with that call's error; missing engine periods are not an error.
DeviceFormatResult read_device_format(os::AudioEndpoint& endpoint) {
  auto fail = [](const os::AudioError& e) { return DeviceFormatResult{std::nullopt, {e.code, device_error_message(e)}}; };
  auto client = endpoint.activate();
  if (!client) return fail(client.error());
  auto mix = client.value()->get_mix_format();
  if (!mix) return fail(mix.error());
  const WaveFormat w = classify_wave_format(mix.value());
  auto periods = client.value()->get_device_period();
  if (!periods) return fail(periods.error());

  DeviceFormat d;
  d.min_device_period_hns = periods->minimum_hns;
  d.mix_rate = w.rate;
  d.mix_channels = w.channels;
  d.mix_format = w;
  // A negative period becomes 0 before the unsigned product below.
  const int64_t def = periods->default_hns > 0 ? periods->default_hns : 0;
  // Periods come in units of 100 ns, so 100000 at 48000 Hz gives 480 frames. A fraction of a frame
  // is cut off.
  d.default_period_frames = uint32_t(uint64_t(w.rate) * uint64_t(def) / 10'000'000);
  if (client.value()->has_client3()) {
    // When the engine answers, its exact frame counts replace the computed period. Otherwise the
    // fundamental and maximum periods stay 0, and `plan_stream` then does no rounding to a
    // fundamental.
    if (auto e = client.value()->get_shared_mode_engine_period(mix.value())) {
      d.default_period_frames = e->default_frames;
      d.fundamental_period_frames = e->fundamental_frames;
      d.min_period_frames = e->min_frames;
      d.max_period_frames = e->max_frames;
    }
  }
  // With no smaller period known the minimum equals the default, which makes `plan_stream` rule
  // out low-latency shared mode.
  if (d.min_period_frames == 0) d.min_period_frames = d.default_period_frames;
  if (w.kind == SampleKind::unsupported)
    return DeviceFormatResult{std::nullopt, {os::kAudioUnsupportedFormat, "unsupported mix format"}};
  return DeviceFormatResult{d, {}};
}

// Tests the candidates in their listed order and keeps that order, so the first entry is the
// preferred one; `open_exclusive` relies on this. A client that can't be activated gives the same
// empty result as a device that accepts nothing.
std::vector<WaveFormat> probe_exclusive_formats(os::AudioEndpoint& endpoint, uint32_t rate, uint16_t channels) {
  std::vector<WaveFormat> out;
  auto client = endpoint.activate();
  if (!client) return out;
  for (const auto& c : kCandidates) {
    const auto f = extensible_format(rate, channels, c.bits, c.valid_bits, c.is_float);
    if (os::audio_succeeded(client.value()->is_format_supported(os::ShareMode::exclusive, f)))
      out.push_back(classify_wave_format(f));
  }
  return out;
}

std::vector<OutputDevice> collect_output_devices() {
  std::vector<OutputDevice> out;
  auto& backend = os::audio_backend();
  auto enumerator = backend.create_device_enumerator();
  if (!enumerator) return out;
  std::optional<std::string> default_id;
  // Failing to find the default doesn't stop the listing; it only leaves no device marked.
  if (auto second = backend.create_device_enumerator()) default_id = default_endpoint_id(*second.value());
  auto collection = enumerator.value()->enum_active_render_endpoints();
  if (!collection || !collection.value()) return out;
  auto count = collection.value()->count();
  // A failed count is treated as no endpoints, so the loop is skipped and the ASIO rows still
  // follow.
  const uint32_t n = count ? count.value() : 0;
  for (uint32_t i = 0; i < n; ++i) {
    auto item = collection.value()->item(i);
    if (!item) continue;
    auto& endpoint = *item.value();
    auto id16 = endpoint.get_id();
    if (!id16) continue;
    auto id = os::utf16_to_utf8_strict(id16.value());
    if (!id) continue;
    OutputDevice dev;
    dev.id = *id;
    dev.is_default = default_id && *default_id == dev.id;
    auto name = endpoint.friendly_name();
    dev.name = name ? name.value() : "Audio output";
    auto format = read_device_format(endpoint);
    // The device stays in the list with the reason it can't be read, but without caps, a mix
    // format or exclusive rates.
    if (!format.format) {
      dev.error = format.error.text;
    } else {
      const auto& d = *format.format;
      // Filled by position, and the order differs from `DeviceFormat`: here the minimum period in
      // 100 ns units comes last. Reordering the fields of `DeviceCaps` would silently mix up the
      // frame counts.
      dev.caps = DeviceCaps{d.mix_rate,          d.mix_channels,      d.default_period_frames,
                            d.min_period_frames, d.fundamental_period_frames, d.max_period_frames,
                            d.min_device_period_hns};
      dev.mix_format = d.mix_format;
      dev.mix_format_label = mix_format_label(d.mix_format);
      for (uint32_t rate : kProbeRates)
        if (!probe_exclusive_formats(endpoint, rate, 2).empty()) dev.exclusive_rates.push_back(rate);
    }
    out.push_back(std::move(dev));
  }
  append_asio_rows(out);
  return out;
}

// Snapshots are compared with `==`, and the ids are a vector, so a changed order counts as a
// difference as much as an added or removed device does.
OutputIdsSnapshot collect_output_ids() {
  OutputIdsSnapshot snap;
  auto enumerator = os::audio_backend().create_device_enumerator();
  if (!enumerator) return snap;
  if (auto collection = enumerator.value()->enum_active_render_endpoints(); collection && collection.value()) {
    auto count = collection.value()->count();
    const uint32_t n = count ? count.value() : 0;
    for (uint32_t i = 0; i < n; ++i) {
      auto item = collection.value()->item(i);
      if (!item) continue;
      auto id16 = item.value()->get_id();
      if (!id16) continue;
      if (auto id = os::utf16_to_utf8_strict(id16.value())) snap.ids.push_back(std::move(*id));
    }
  }
  // Looked up even when the endpoints above could not be enumerated.
  snap.default_id = default_endpoint_id(*enumerator.value());
  for (auto& entry : list_asio_drivers()) snap.ids.push_back(std::move(entry.id));
  return snap;
}

std::vector<OutputDevice> list_output_devices() {
  return with_thread_setup([] { return collect_output_devices(); });
}

OutputIdsSnapshot output_ids_snapshot() {
  return with_thread_setup([] { return collect_output_ids(); });
}

}  // namespace vt::audio
