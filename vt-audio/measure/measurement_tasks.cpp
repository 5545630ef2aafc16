/*
 * Runs the page's measurements on a copy of the engine handle. The native latency and the output
 * check claim the measurement lock, copy what they need of the output while holding the state
 * lock, then play and record without it. The page's own capture lives in the engine's slot between
 * its start and its stop, and the stop moves it out before waiting for its thread. Reports are
 * stored in the engine state only after the tests and the analysis succeed, so a failed run leaves
 * the last good report in place.
 */
#include "vt-audio/measure/measurement_tasks.h"

#include <cmath>
#include <cstdio>
#include <mutex>

#include "vt-audio/engine/engine_documents.h"
#include "vt-audio/measure/latency_analysis.h"
#include "vt-audio/measure/measurement_json.h"
#include "vt-audio/mixer/mixer_command.h"
#include "vt-audio/measure/tone_source.h"

namespace vt::audio {
namespace {

using nlohmann::json;

// Half the threshold is an RMS of 0.0001, the same level output_check_side requires of the tested
// channel.
constexpr CaptureSettings kCheckCapture{1000.0, 500, 0.0002f};

// What a measurement needs of the output it measures, copied under the lock.
struct MeasuredOutput {
  std::string device_id;
  std::string device_name;
  std::string backend;
  bool exclusive = false;
  uint32_t buffer_frames = 0;
  uint32_t rate = 0;
  DeviceChannels pair{0, 1};
  uint8_t preset = 0;
  std::shared_ptr<MixerHandle> mixer;
};

// The first open output that carries the bus, refused when the system cannot
// record it back. No capture has been started when this fails.
Result<MeasuredOutput> find_measured_output(const AudioEngine& engine, uint8_t bus, const char* exclusive_text) {
  MeasuredOutput out;
  {
    // The stream pointer is used only inside this block. What outlives the lock is copied, and the
    // shared mixer handle stays valid even if the stream is closed during the measurement.
    auto st = engine.lock();
    const OutputStream* found = nullptr;
    for (const auto& s : st->streams) {
      if (bus == 1 ? s->carries_cue : s->carries_master) {
        found = s.get();
        break;
      }
    }
    if (!found) return make_error(st->message.value_or("Native audio isn't running."));
    const StreamInfo& info = found->info;
    out.device_id = info.device_id;
    out.device_name = info.device_name;
    out.backend = info.backend;
    out.exclusive = info.plan.exclusive;
    out.buffer_frames = info.plan.buffer_frames;
    out.rate = info.plan.rate;
    // Without a channel pair of its own, the bus is taken to be on the first two channels.
    out.pair = (bus == 1 ? info.cue_channels : info.master_channels).value_or(DeviceChannels{0, 1});
    out.preset = static_cast<uint8_t>(st->config.preset);
    out.mixer = found->mixer_handle;
  }
  if (out.backend == "asio") return make_error(kAsioCannotLoopBack);
  if (out.exclusive) return make_error(exclusive_text);
  return out;
}

MeasurementSleep measurement_sleep(const AudioEngine& engine) {
  return engine.measurement_sleep ? engine.measurement_sleep : MeasurementSleep(sleep_for_ms);
}

// Takes the state lock for just this step, so it is called between the waits and not while the
// lock is held.
uint64_t take_source_id(const AudioEngine& engine) {
  auto st = engine.lock();
  return st->next_source_id++;
}

}  // namespace

// Ten clicks allow 10 x 0.03 + 0.25 = 0.55 s of loud sound. Exactly the limit still passes.
Status other_sound_test(double loud_seconds, size_t clicks) {
  if (!(loud_seconds > double(clicks) * 0.03 + 0.25)) return {};
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.1f", loud_seconds);
  return make_error(std::string("Other sound was playing during the check (") + seconds +
                    " s of it). Stop the decks and any other program's sound, then try again.");
}

namespace {

// The check's tone on one channel of the stereo frame (1 left, 2 right):
// 1 kHz, 0.6 s, linear amplitude 0.1, with the tone's 5 ms fades. It is not
// a test tone of the engine's list, so stopping the test tones leaves it.
std::unique_ptr<ToneSource> check_tone(uint8_t side) {
  auto tone = std::make_unique<ToneSource>();
  tone->seconds = 0.6;
  tone->frequency = 1000.0;
  tone->amplitude = 0.1f;
  tone->side = side == 1 ? ToneSide::left : ToneSide::right;
  return tone;
}

}  // namespace

// Judges one side by level, tone purity and separation. RMS values of 0.07 and 0.0007 are 40 dB
// apart, so the side is heard if the tone ratio is above 0.8 as well. A channel the capture does
// not have counts as level 0.
json output_check_side(uint8_t side, uint64_t channel, uint64_t other, const CaptureResult& c) {
  const auto& rms = c.rms;
  const bool has_tested = channel < rms.size();
  const float tested_rms = has_tested ? rms[channel] : 0.0f;
  const float other_rms = other < rms.size() ? rms[other] : 0.0f;
  // Stands when the other channel is silent or absent, where the quotient would divide by zero.
  double separation = 120.0;
  if (other < rms.size() && other_rms > 0.0f) separation = 20.0 * std::log10(double(tested_rms) / double(other_rms));
  const bool heard = has_tested && tested_rms > 0.0001f && c.tone_ratio && *c.tone_ratio > 0.8f && separation > 30.0;
  json o;
  o["side"] = side == 1 ? "left" : "right";
  o["channel"] = channel;
  o["heard"] = heard;
  o["rms"] = f32_number(tested_rms);
  o["otherRms"] = f32_number(other_rms);
  // A silent tested channel beside a sounding one gives minus infinity, which is written as null;
  // other values are rounded to a tenth of a decibel.
  o["separationDb"] = std::isfinite(separation) ? json(std::round(separation * 10.0) / 10.0) : json(nullptr);
  o["toneRatio"] = c.tone_ratio ? f32_number(*c.tone_ratio) : json(nullptr);
  o["loudSeconds"] = c.loud_seconds;
  return o;
}

// The old capture goes before the new one opens, so when the start fails the slot is left empty.
Status capture_start_task(AudioEngine engine, std::optional<std::string> device, CaptureSettings settings) {
  auto st = engine.lock();
  st->capture.reset();  // stops and joins the running capture, discarding its result
  auto started = start_loopback_capture(device.value_or("default"), settings);
  if (!started) return started.error();
  st->capture = std::move(started.value());
  return {};
}

Result<CaptureStopAnswer> web_audio_latency_task(AudioEngine engine, std::optional<std::vector<int64_t>> requests_us,
                                                 bool allow_loud) {
  std::unique_ptr<LoopbackCapture> capture;
  {
    auto st = engine.lock();
    // Taking the capture out under the lock gives it to one caller only; a second stop finds the
    // slot empty. The join then happens without holding up other users of the engine state.
    capture = std::move(st->capture);
  }
  if (!capture) return make_error(kNoCaptureRunning);
  auto stopped = stop_loopback_capture(*capture);
  capture.reset();
  if (!stopped) return stopped.error();
  CaptureStopAnswer answer{std::move(stopped.value()), std::nullopt};
  // Without request times this is a plain stop: no loudness test, and the stored Web Audio report
  // is untouched.
  if (!requests_us) return answer;

  if (!allow_loud) {
    if (Status quiet = other_sound_test(answer.capture.loud_seconds, requests_us->size()); !quiet) return quiet.error();
  }
  std::string device_name;
  {
    // Looks up the name by the endpoint id the capture really opened, since the page may have
    // asked for the default. An id that is not in the list leaves the name empty.
    auto st = engine.lock();
    for (const auto& d : st->devices)
      if (d.id == answer.capture.device_id) {
        device_name = d.name;
        break;
      }
  }
  const std::vector<int64_t> onsets(answer.capture.onsets_us.begin(), answer.capture.onsets_us.end());
  auto report = analyze_latency("webAudio", device_name, std::nullopt, std::nullopt, *requests_us, onsets,
                                kWebAudioLatencyMeasures);
  if (!report) return report.error();
  {
    auto st = engine.lock();
    st->web_latency = *report;
  }
  answer.latency = std::move(report.value());
  return answer;
}

Result<LatencyReport> native_latency_task(AudioEngine engine, uint64_t count) {
  // Tries the lock and does not queue: a second measurement at the same time would hear the first
  // one's sound. The lock is held until the task returns.
  std::unique_lock<std::mutex> measuring(*engine.measure_lock, std::try_to_lock);
  if (!measuring) return make_error(kMeasurementRunning);
  auto output = find_measured_output(engine, 0, kExclusiveLatencyText);
  if (!output) return output.error();

  NativeLatencyTarget target;
  target.device_id = output->device_id;
  target.device_name = output->device_name;
  target.mixer = output->mixer;
  target.preset = output->preset;
  // 480 frames at 48000 Hz make 10 ms; a rate of 0 is replaced by 1 to avoid dividing by zero.
  target.buffer_ms = double(output->buffer_frames) * 1000.0 / double(output->rate == 0 ? 1 : output->rate);
  // The limit is applied before the cast, so a count beyond 32 bits becomes 200 and does not wrap
  // to a small number.
  const auto clicks = static_cast<uint32_t>(count == 0 ? 1 : std::min<uint64_t>(count, 200));
  auto run =
      run_native_latency(target, clicks, [&engine] { return take_source_id(engine); }, measurement_sleep(engine));
  if (!run) return run.error();
  // Tested before the report is looked at, so foreign sound is named as the cause even when the
  // analysis failed too.
  if (Status quiet = other_sound_test(run->capture.loud_seconds, run->requests_us.size()); !quiet) return quiet.error();
  if (!run->report) return run->report.error();
  {
    auto st = engine.lock();
    st->latency = *run->report;
  }
  return std::move(run->report.value());
}

Result<json> output_check_task(AudioEngine engine, uint8_t bus) {
  const MeasurementSleep sleep = measurement_sleep(engine);
  std::unique_lock<std::mutex> measuring(*engine.measure_lock, std::try_to_lock);
  if (!measuring) return make_error(kMeasurementRunning);
  auto output = find_measured_output(engine, bus, kExclusiveCheckText);
  if (!output) return output.error();

  json sides = json::array();
  bool all_heard = true;
  // Each side gets a capture of its own, so its RMS and tone ratio hold nothing of the other
  // side's tone.
  for (uint8_t side : {uint8_t{1}, uint8_t{2}}) {
    auto capture = start_loopback_capture(output->device_id, kCheckCapture);
    if (!capture) return capture.error();
    sleep(150);
    const uint64_t id = take_source_id(engine);
    // A full ring loses the tone; the side is then simply not heard.
    (void)push_mixer_command(*output->mixer,
                             MixerCommand::add_source(check_tone(side), id, 1.0f, bus == 1));
    // Covers the 0.6 s tone and leaves 300 ms for the output's delay before the capture stops.
    sleep(900);
    auto result = stop_loopback_capture(*capture.value());
    if (!result) return result.error();
    // The pair holds device channel numbers: with the pair {2, 3}, side 1 tests channel 2 against
    // channel 3, and side 2 the reverse.
    const uint64_t tested = side == 1 ? output->pair[0] : output->pair[1];
    const uint64_t other = side == 1 ? output->pair[1] : output->pair[0];
    json s = output_check_side(side, tested, other, *result);
    all_heard = all_heard && s["heard"].get<bool>();
    sides.push_back(std::move(s));
  }
  json answer;
  answer["ok"] = all_heard;
  answer["device"] = output->device_name;
  answer["deviceId"] = output->device_id;
  answer["bus"] = bus == 1 ? "cue" : "master";
  answer["sides"] = std::move(sides);
  return answer;
}

// The latency is null after a stop that sent no request times.
json capture_stop_json(const CaptureStopAnswer& answer) {
  json o;
  o["capture"] = capture_result_json(answer.capture);
  o["latency"] = answer.latency ? latency_report_json(*answer.latency) : json(nullptr);
  return o;
}

}  // namespace vt::audio
