/*
 * Builds the engine's status in two steps. build_stream_status copies the streams' figures, meters
 * and counters into plain structs while its caller holds the engine state lock; engine_status_json
 * then writes JSON from that copy alone. For each stream build_output_stats joins the fixed stream
 * info with counters loaded one at a time, so the figures of one output can lie slightly apart.
 * Taking a status has a side effect: it resets the ASIO channel peaks, so two readers split them
 * between themselves.
 */
#include "vt-audio/engine/engine_status.h"

#include "os/json_values.h"
#include "vt-audio/engine/engine_documents.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace vt::audio {
namespace {

using nlohmann::json;

json route_json(const Route& r) {
  json o;
  o["device"] = r.device;
  o["channels"] = json::array({r.channels[0], r.channels[1]});
  o["name"] = os::or_null(r.name);
  return o;
}

json pair_json(const std::optional<DeviceChannels>& p) {
  return p ? json::array({(*p)[0], (*p)[1]}) : json(nullptr);
}

// What the user reads: the system's own name for the mode. The backend and
// kind keep "wasapi", which stored settings and the page go by.
std::string driver_label(const StreamInfo& info) {
  // The backend is tested first, so the plan's flags count only for outputs that are not ASIO, and
  // exclusive wins over low latency when both are set.
  if (info.backend == "asio") return "ASIO";
  if (info.plan.exclusive) return "ALSA exclusive";
  if (info.plan.low_latency_shared) return "ALSA shared (low-latency periods)";
  return "ALSA shared";
}

// Largest of the operands, passing over NaN.
double largest(std::initializer_list<double> values) {
  // NaN stands for no value yet: the first real number replaces it and larger ones follow. {5.0,
  // NaN, 7.0} gives 7.0; with nothing but NaN the result stays NaN.
  double out = NAN;
  for (double v : values)
    if (!std::isnan(v) && (std::isnan(out) || v > out)) out = v;
  return out;
}

json output_json(const StreamStats& s) {
  json o;
  o["roles"] = s.roles;
  o["backend"] = s.backend;
  o["deviceId"] = s.device_id;
  o["deviceName"] = s.device_name;
  o["plan"] = {{"exclusive", s.plan.exclusive},
               {"rate", s.plan.rate},
               {"periodFrames", s.plan.period_frames},
               {"bufferFrames", s.plan.buffer_frames},
               {"lowLatencyShared", s.plan.low_latency_shared}};
  o["format"] = wave_format_json(s.format);
  o["deviceBufferFrames"] = s.device_buffer_frames;
  o["reportedLatencyMs"] = os::finite_or_null(s.reported_latency_ms);
  o["master"] = pair_json(s.master);
  o["cue"] = pair_json(s.cue);
  o["driver"] = s.driver;
  o["formatLabel"] = s.format_label;
  o["periodMs"] = os::finite_or_null(s.period_ms);
  o["bufferMs"] = os::finite_or_null(s.buffer_ms);
  o["estimatedLatencyMs"] = os::finite_or_null(s.estimated_latency_ms);
  o["stats"] = {{"callbacks", s.callbacks},
                {"dropouts", s.dropouts},
                {"dropoutMs", os::finite_or_null(s.dropout_ms)},
                {"bufferEmpty", s.buffer_empty},
                {"lateWakeups", s.late_wakeups},
                {"deviceDelayMs", os::finite_or_null(s.device_delay_ms)},
                {"avgRenderUs", os::finite_or_null(s.avg_render_us)},
                {"maxRenderUs", s.max_render_us},
                {"loadPct", os::finite_or_null(s.load_pct)},
                {"threadCpuPct", os::finite_or_null(s.thread_cpu_pct)},
                {"uptimeS", os::finite_or_null(s.uptime_s)}};
  // The key is left out for an output without ASIO data, whereas an absent master or cue pair is
  // written as null.
  if (s.asio) o["asio"] = *s.asio;
  return o;
}

}  // namespace

std::string_view run_state_text(uint8_t state) {
  switch (state) {
    case 1: return "running";
    case 2: return "lost";
    case 3: return "error";
    default: return "off";
  }
}

StreamStats build_output_stats(const OutputStream& stream, int64_t (*now)()) {
  const StreamInfo& info = stream.info;
  StreamStats s;
  if (stream.carries_master) s.roles.push_back("master");
  if (stream.carries_cue) s.roles.push_back("cue");
  s.backend = info.backend;
  s.device_id = info.device_id;
  s.device_name = info.device_name;
  s.plan = info.plan;
  s.format = info.format;
  s.device_buffer_frames = info.device_buffer_frames;
  s.reported_latency_ms = info.reported_latency_ms;
  s.master = info.master_channels;
  s.cue = info.cue_channels;
  s.driver = driver_label(info);
  s.format_label = mix_format_label(info.format);

  // A zero rate becomes 1 so the divisions below stay finite. With 480 frames at 48000 the period
  // is 480 * 1000 / 48000 = 10 ms.
  const double rate = info.format.rate == 0 ? 1.0 : double(info.format.rate);
  s.period_ms = double(info.plan.period_frames) * 1000.0 / rate;
  s.buffer_ms = double(info.plan.buffer_frames) * 1000.0 / rate;
  // The ASIO figure is the largest of the planned buffer, the reported latency and the shared
  // output latency, converted from frames; without shared data the last counts as 0.
  if (info.backend == "asio") {
    const double asio_ms =
        stream.asio_shared ? double(stream.asio_shared->output_latency.load()) * 1000.0 / rate : 0.0;
    s.estimated_latency_ms = largest({s.buffer_ms, info.reported_latency_ms, asio_ms});
  } else if (info.plan.exclusive) {
    s.estimated_latency_ms = s.buffer_ms;
  } else {
    // Shared mode adds one period on top of the buffer: 960 buffer frames and 480 period frames at
    // 48000 give 20 + 10 = 30 ms.
    s.estimated_latency_ms = s.buffer_ms + s.period_ms;
  }

  // Without counters the figures below keep their zero defaults.
  if (const StreamCounters* c = stream.counters.get()) {
    s.callbacks = c->callbacks.load();
    s.dropouts = c->dropouts.load();
    s.buffer_empty = c->buffer_empty.load();
    s.late_wakeups = c->late_wakeups.load();
    s.max_render_us = c->max_render_us.load();
    s.dropout_ms = double(c->dropout_us.load()) / 1000.0;
    s.device_delay_ms = double(c->device_delay_us.load()) / 1000.0;
    const double render_total = double(c->render_us_total.load());
    s.avg_render_us = s.callbacks == 0 ? 0.0 : render_total / double(s.callbacks);
    // Load compares the time spent rendering with the length of the audio rendered: 480 frames at
    // 48000 last 10000 us, so 2500 us of rendering is 25 percent. No frames yet gives 0 instead of
    // a division by zero.
    const double audio_us = double(c->frames.load()) * 1'000'000.0 / rate;
    s.load_pct = audio_us > 0.0 ? render_total * 100.0 / audio_us : 0.0;
    const uint64_t start = c->start_us.load();
    // With a start of 0 there is no start time to count from, so CPU share and uptime stay 0.
    if (start >= 1) {
      const int64_t t = now();
      const uint64_t cpu = c->cpu_us.load();
      // The start is compared as signed, and a clock not past it gives 0, which keeps the divisor
      // positive.
      s.thread_cpu_pct = int64_t(start) < t ? double(cpu) * 100.0 / double(t - int64_t(start)) : 0.0;
      s.uptime_s = double(now() - int64_t(start)) / 1'000'000.0;
    }
  }

  if (stream.asio_shared) {
    AsioShared& a = *stream.asio_shared;
    json outputs = json::array();
    const size_t n = std::min(a.channels.size(), a.levels.size());
    for (size_t i = 0; i < n; ++i) {
      // Reading and clearing in one atomic step loses no peak stored in between. The value is a
      // float's bit pattern, and 0 is also the pattern of 0.0, so the next reading starts from
      // silence.
      const uint32_t bits = a.levels[i].exchange(0);
      float peak;
      std::memcpy(&peak, &bits, sizeof peak);
      outputs.push_back({{"index", a.channels[i].index}, {"name", a.channels[i].name}, {"peak", os::finite_or_null(peak)}});
    }
    s.asio = json{{"outputs", std::move(outputs)}, {"overloads", a.overloads.load()}};
  }
  return s;
}

EngineStatus build_stream_status(EngineState& state) {
  EngineStatus st;
  for (const auto& stream : state.streams) st.outputs.push_back(build_output_stats(*stream));
  st.state = state.state;
  st.message = state.message;
  st.warning = state.warning;
  st.driver = st.outputs.empty() ? "ALSA" : st.outputs.front().driver;
  st.config = state.config;
  // The first stream with meters that carries a role supplies its peak. Flags mark it as found
  // because a peak of 0 is a valid reading; one stream can supply both.
  bool master_found = false, cue_found = false;
  for (const auto& stream : state.streams) {
    const MixerMeters* m = stream->mixer_handle ? stream->mixer_handle->meters.get() : nullptr;
    if (!m) continue;
    if (stream->carries_master && !master_found) {
      st.meters[0] = m->master_peak.load();
      master_found = true;
    }
    if (stream->carries_cue && !cue_found) {
      st.meters[1] = m->headphone_peak.load();
      cue_found = true;
    }
  }
  st.counters = {state.opens, state.losses, state.recoveries, state.default_changes};
  st.preview = preview_status_snapshot(state);
  st.latency = state.latency;
  st.web_latency = state.web_latency;
  st.decks = deck_diagnostics_snapshot(state);  // last, as close to the report read as possible
  return st;
}

json audio_config_json(const AudioConfig& c) {
  json o;
  o["enabled"] = c.enabled;
  o["master"] = route_json(c.master);
  o["cue"] = c.cue ? route_json(*c.cue) : json(nullptr);
  o["preset"] = preset_text(c.preset);
  o["custom"] = {{"exclusive", c.custom.exclusive},
                 {"bufferFrames", c.custom.buffer_frames},
                 {"sampleRate", os::or_null(c.custom.sample_rate)}};
  o["nativeDecks"] = c.native_decks;
  return o;
}

json engine_status_json(const EngineStatus& s) {
  json o;
  o["state"] = run_state_text(s.state);
  o["message"] = os::or_null(s.message);
  o["warning"] = os::or_null(s.warning);
  o["driver"] = s.driver;
  o["config"] = audio_config_json(s.config);
  json outputs = json::array();
  for (const auto& out : s.outputs) outputs.push_back(output_json(out));
  o["outputs"] = std::move(outputs);
  o["preview"] = preview_status_json(s.preview);
  o["meters"] = json::array({os::finite_or_null(double(s.meters[0])), os::finite_or_null(double(s.meters[1]))});
  // The indexes follow the order in which build_stream_status fills the array, so both must change
  // together.
  o["counters"] = {{"opens", s.counters[0]},
                   {"deviceLosses", s.counters[1]},
                   {"recoveries", s.counters[2]},
                   {"defaultChanges", s.counters[3]}};
  o["latency"] = latency_report_json(s.latency);
  o["webLatency"] = latency_report_json(s.web_latency);
  o["decks"] = deck_diagnostics_json(s.decks);
  return o;
}

}  // namespace vt::audio
