/*
 * Turns output devices, deck diagnostics and latency reports into JSON values. Diagnostics take
 * two steps: deck_diagnostics_snapshot copies engine state, the deck reports and their telemetry
 * atomics into a plain struct, and deck_diagnostics_json then works from that struct alone, so it
 * needs no engine lock. Measured floating-point figures pass through a finite check on the way
 * out, because JSON has no form for NaN or infinity, and missing optional values mostly become
 * null so that their keys stay present.
 */
#include "vt-audio/engine/engine_documents.h"

#include "os/json_values.h"
#include "vt-audio/outputs/asio/asio_list.h"
#include "vt-audio/outputs/asio/asio_list_json.h"
#include "vt-audio/outputs/output_config.h"

#include <algorithm>
#include <bit>

#include <cmath>
#include <string_view>

namespace vt::audio {
namespace {

using nlohmann::json;

// Every kind without its own case is reported as "f32", so a new integer kind must be added here
// or it will be mislabelled.
std::string_view sample_text(SampleKind k) {
  switch (k) {
    case SampleKind::int16: return "i16";
    case SampleKind::int24_packed: return "i24";
    case SampleKind::int32: return "i32";
    default: return "f32";
  }
}

}  // namespace

// Widening is exact and does not round back to the short decimal: 0.1f is written as about
// 0.10000000149.
json f32_number(float value) { return os::finite_or_null(double(value)); }

json wave_format_json(const WaveFormat& f) {
  return {{"rate", f.rate},
          {"channels", f.channels},
          {"sample", sample_text(f.kind)},
          {"bits", f.bits},
          {"validBits", f.valid_bits}};
}

json output_device_json(const OutputDevice& d) {
  json o;
  o["id"] = d.id;
  o["name"] = d.name;
  o["isDefault"] = d.is_default;
  o["mixFormat"] = d.mix_format ? wave_format_json(*d.mix_format) : json(nullptr);
  o["mixFormatLabel"] = os::or_null(d.mix_format_label);
  // Capabilities are all or nothing: either the object with every figure or a single null, so a
  // reader tests "caps" once.
  if (d.caps) {
    const DeviceCaps& c = *d.caps;
    o["caps"] = {{"mixRate", c.mix_rate},
                 {"mixChannels", c.mix_channels},
                 {"defaultPeriodFrames", c.default_period_frames},
                 {"minPeriodFrames", c.min_period_frames},
                 {"fundamentalPeriodFrames", c.fundamental_period_frames},
                 {"maxPeriodFrames", c.max_period_frames},
                 {"minExclusivePeriodHns", c.min_exclusive_period_hns}};
  } else {
    o["caps"] = nullptr;
  }
  o["exclusiveRates"] = d.exclusive_rates;
  o["error"] = os::or_null(d.error);
  o["kind"] = d.kind;
  // Unlike the keys above, "channelNames" and "asio" are left out altogether when there is nothing
  // to tell, so readers must test for the key and not for null.
  if (!d.channel_names.empty()) o["channelNames"] = d.channel_names;
  // The details keep their own declared order elsewhere; here they sort like the rest.
  if (d.asio) o["asio"] = json::parse(asio_details_json(*d.asio).dump());
  return o;
}

json output_devices_json(const std::vector<OutputDevice>& devices) {
  json out = json::array();
  for (const auto& d : devices) out.push_back(output_device_json(d));
  return out;
}

}  // namespace vt::audio

namespace vt::audio {
namespace {

using nlohmann::json;


// Writes one deck's row without touching live engine data. An unloaded deck has the same keys as a
// loaded one, with null, zero or false in them.
json row_json(const DeckDiagnosticsRow& r) {
  json o;
  o["deck"] = r.deck;
  o["loaded"] = r.loaded;
  o["key"] = os::or_null(r.key);
  o["gen"] = r.gen;
  o["sampleRate"] = r.sample_rate;
  o["decodedSec"] = os::finite_or_null(r.decoded_sec);
  o["decoding"] = r.decoding;
  o["memoryMb"] = os::finite_or_null(r.memory_mb);
  o["positionSec"] = os::finite_or_null(r.position_sec);
  o["playing"] = r.playing;
  o["rate"] = os::finite_or_null(r.rate);
  o["keyLockActive"] = r.key_lock_active;
  o["underflows"] = r.underflows;
  json scratch = json::array();
  // A value that is not finite becomes null but keeps its place, since readers tell these figures
  // apart by position alone.
  for (double v : r.scratch) scratch.push_back(os::finite_or_null(v));
  o["scratch"] = std::move(scratch);
  o["fx"] = os::or_null(r.fx);
  o["fxWet"] = f32_number(r.fx_wet);
  o["autoFader"] = r.auto_fader;
  o["autoFaderCutting"] = r.auto_fader_cutting;
  o["stems"] = r.stems ? *r.stems : json(nullptr);
  o["stemBlend"] = f32_number(r.stem_blend);
  // A mixed pair: the peak may be null, the frame count is always a number.
  o["stemProbe"] = json::array({f32_number(r.stem_probe_max), r.stem_probe_frames});
  return o;
}

}  // namespace

// The byte is one above the index into the names, which frees 0 to mean nothing: 3 reads index 2,
// "echo", and 10 is past the nine names. Testing 0 first also keeps the subtraction from going
// below the array.
std::optional<std::string> fx_name_from_telemetry(uint8_t code) {
  if (code == 0 || code > kEffectNames.size()) return std::nullopt;
  return std::string(kEffectNames[code - 1]);
}

// Fills each row from three sources: the sequence-checked snapshot, the deck slot and the
// telemetry atomics. A source that is absent leaves its fields at the struct's defaults, so the
// rows can be partly filled.
DeckDiagnostics deck_diagnostics_snapshot(const EngineState& state, int64_t (*now)()) {
  DeckDiagnostics out;
  const DeckReports* reports = state.decks_handle.reports.get();
  std::optional<DeckSnapshot> snap;
  if (reports) snap = read_deck_reports(*reports);
  for (size_t d = 0; d < 4; ++d) {
    DeckDiagnosticsRow& row = out.decks[d];
    row.deck = d;
    if (snap) {
      const DeckSnapshotRow& r = snap->rows[d];
      row.position_sec = r.position_sec;
      row.rate = r.speed;
      row.underflows = r.underflows;
      row.playing = r.playing;
      row.key_lock_active = r.key_lock_active;
    }
    // A slot counts as loaded even before it has a track; rate, decoded length and memory then
    // stay 0.
    if (const auto& slot = state.deck_slots[d]) {
      row.loaded = true;
      row.key = slot->track_id;
      row.gen = slot->gen;
      if (const auto& track = slot->track) {
        row.sample_rate = track->rate;
        // Frames over frames per second: 441000 decoded at 44100 gives 10.0 s. A quotient that is
        // not finite is written as null by row_json.
        row.decoded_sec = double(track->decoded.load()) / double(track->rate);
        row.decoding = !track->finished.load();
        // Counts four bytes per unit of capacity, in units of 1048576 bytes: 2621440 gives 10.0.
        // This is the space reserved, not the part decoded so far.
        row.memory_mb = double(track->capacity) * 4.0 / 1048576.0;
      }
      if (slot->stems) row.stems = slot->stems->report;
    }
    // These loads are outside the sequence check, so they may come from a slightly different
    // moment than the snapshot fields above, and from each other.
    if (reports) {
      const DeckReportRow& r = reports->rows[d];
      row.scratch = {r.hand_lead_ms.load(), r.hand_pos_sec.load(), r.servo_target_sec.load(),
                     r.scratch_base_ms.load(), r.scratch_engine.load()};
      // Loaded once so that all the fields unpacked from it belong together: bits 0-7 effect byte,
      // 8-23 wet amount in thousandths, 24 auto fader, 25 cutting. For example 0x0101F403 gives
      // "echo", 500 / 1000 = 0.5, auto fader on and not cutting.
      const uint32_t fx = r.fx_state.load();
      row.fx = fx_name_from_telemetry(uint8_t(fx & 0xff));
      row.fx_wet = float((fx >> 8) & 0xffff) / 1000.0f;
      row.auto_fader = (fx >> 24) & 1;
      row.auto_fader_cutting = (fx >> 25) & 1;
      // The low 31 bits are the blend's float pattern; the top bit is masked off so it cannot turn
      // up as a minus sign. Both 0x3F000000 and 0xBF000000 read as 0.5.
      row.stem_blend = std::bit_cast<float>(r.stem_state.load() & 0x7fffffffu);
      row.stem_probe_max = r.stem_probe_max.load();
      row.stem_probe_frames = r.stem_probe_frames.load();
    }
  }
  out.enabled = state.config.native_decks;
  out.cue_separate = cue_separate(state);
  if (reports) {
    out.render_us_total = reports->render_us_total.load();
    out.render_max_us = reports->render_us_max.load();
    out.clock_step_us_total = reports->clock_jitter_sum_us.load();
    out.clock_steps = reports->clock_jitter_count.load();
    out.clock_step_us_peak = reports->clock_jitter_peak_us.load();
  }
  // The count is held at 1 or more so the division below is always defined: 1200 us over 4 blocks
  // gives 300.
  out.blocks = snap ? std::max<uint64_t>(snap->generation, 1) : 1;
  out.render_avg_us = double(out.render_us_total) / double(out.blocks);
  if (snap) {
    out.master_meters = snap->master_meters;
    out.audible_at_us = int64_t(snap->audible_at_us);
  }
  // The clock is read last, so this time is taken after all the readings above.
  out.now_us = now();
  return out;
}

// Rows keep the order of the deck array, so a row's position equals its "deck" number.
json deck_diagnostics_json(const DeckDiagnostics& d) {
  json o;
  o["enabled"] = d.enabled;
  o["cueSeparate"] = d.cue_separate;
  json rows = json::array();
  for (const auto& r : d.decks) rows.push_back(row_json(r));
  o["decks"] = std::move(rows);
  o["renderAvgUs"] = os::finite_or_null(d.render_avg_us);
  o["renderMaxUs"] = d.render_max_us;
  o["renderUsTotal"] = d.render_us_total;
  o["blocks"] = d.blocks;
  o["masterMeters"] = json::array({f32_number(d.master_meters[0]), f32_number(d.master_meters[1])});
  o["audibleAtUs"] = d.audible_at_us;
  o["nowUs"] = d.now_us;
  o["clockStepUsTotal"] = d.clock_step_us_total;
  o["clockSteps"] = d.clock_steps;
  o["clockStepUsPeak"] = d.clock_step_us_peak;
  return o;
}

json latency_report_json(const std::optional<LatencyReport>& report) {
  if (!report) return nullptr;
  const LatencyReport& r = *report;
  json o;
  o["kind"] = r.kind;
  o["deviceName"] = r.device_name;
  // The stored number is range-checked before the cast, so preset_text sees only 0 to 3; 4 or an
  // absent preset gives null.
  o["preset"] = r.preset && *r.preset <= 3 ? json(preset_text(AudioPreset(*r.preset))) : json(nullptr);
  o["bufferMs"] = os::finite_or_null(r.buffer_ms);
  o["requests"] = r.requests;
  o["matched"] = r.matched;
  o["minMs"] = os::finite_or_null(r.min_ms);
  o["medianMs"] = os::finite_or_null(r.median_ms);
  o["p95Ms"] = os::finite_or_null(r.p95_ms);
  o["maxMs"] = os::finite_or_null(r.max_ms);
  o["meanMs"] = os::finite_or_null(r.mean_ms);
  // Samples that are not finite stay in the list as null, so its length still matches the
  // report's.
  json samples = json::array();
  for (double v : r.samples_ms) samples.push_back(os::finite_or_null(v));
  o["samplesMs"] = std::move(samples);
  o["measures"] = r.measures;
  return o;
}

}  // namespace vt::audio
