/*
 * Starts and moves the library preview and loads samples into the main mixer's sampler slots. Play
 * and seek both write a fresh request number into the preview record under the engine lock, open
 * the file with the lock released, then lock again and go on only if the record still holds their
 * number. A later request thus wins over an earlier one that is still opening. The sampler load
 * maps each key to a slot and evicts the entries with the lowest stamp when slots or bytes run
 * out.
 */
#include "vt-audio/preview_tasks.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <limits>

#include "vt-audio/engine_documents.h"
#include "vt-audio/preview_player.h"
#include "vt-audio/saturate.h"

namespace vt::audio {
namespace {

constexpr const char* kSwitchedOff = "Native audio is switched off in Settings \u2192 Audio.";
constexpr const char* kReplaced = "The preview was replaced before it could start.";

// Distinguishes one play or seek from the next across records.
uint64_t next_preview_request() {
  static std::atomic<uint64_t> counter{0};
  // Relaxed order is enough: only uniqueness matters, and the records that carry the number are
  // read and written under the engine lock.
  return counter.fetch_add(1, std::memory_order_relaxed) + 1;
}

bool engine_running(const EngineState& state) { return state.state == uint8_t(EngineRunState::running); }

double clamp_start(double seconds) { return seconds > 0 ? seconds : 0.0; }  // NaN and negatives start at 0

// The comparison is false for NaN, so NaN ends at 0 along with negatives; 3.5 comes out as 2.
float clamp_gain(float gain) { return gain >= 0.0f ? std::min(gain, 2.0f) : 0.0f; }

uint64_t to_ms(double seconds) { return saturate_floor<uint64_t>(seconds * 1000.0); }

// Takes the preview out of the state: its player stops and its source goes.
void remove_preview(EngineState& state) {
  if (!state.preview) return;
  PreviewRecord old = std::move(*state.preview);
  state.preview.reset();
  if (old.player) old.player->stop.store(true, std::memory_order_release);
  if (OutputStream* out = cue_output(state))
    (void)push_mixer_command(*out->mixer_handle, MixerCommand::remove_source(old.source_id));
}

// False also when the preview was removed altogether, not just replaced.
bool still_ours(const EngineState& state, uint64_t request) {
  return state.preview && state.preview->request == request;
}

PreviewStatus snapshot(const EngineState& state) { return preview_status_snapshot(state).value(); }

}  // namespace

Result<PreviewStatus> preview_play_task(const AudioEngine& engine, const std::string& path, const std::string& key,
                                        double start_seconds, float gain) {
  const double start = clamp_start(start_seconds);
  const float g = clamp_gain(gain);
  const uint64_t request = next_preview_request();
  {
    auto st = engine.lock();
    // The old preview goes before the checks below, so it stops even when the new one is refused.
    remove_preview(*st);
    PreviewRecord r;
    r.path = path;
    r.key = key;
    r.position_ms = to_ms(start);
    r.gain = g;
    r.request = request;
    if (!engine_running(*st)) return make_error(st->message ? *st->message : kSwitchedOff);
    if (!cue_output(*st)) return make_error(st->message ? *st->message : "Native audio isn't running.");
    st->preview = std::move(r);
  }

  // The engine lock is free while the file opens, so the state may change here and is checked
  // again afterwards.
  auto file = open_preview_file(path, start);

  auto st = engine.lock();
  // This test comes first: the resets below would otherwise remove a preview that belongs to a
  // later request.
  if (!still_ours(*st, request)) return make_error(kReplaced);
  if (!file) {
    st->preview.reset();
    return file.error();
  }
  if (!engine_running(*st)) {
    st->preview.reset();
    return make_error(st->message ? *st->message : kSwitchedOff);
  }
  Status started = start_preview(*st, std::move(*file), g, false);
  if (!started) {
    st->preview.reset();  // it never had a player
    return started.error();
  }
  return snapshot(*st);
}

Result<PreviewStatus> preview_seek_task(const AudioEngine& engine, double seconds) {
  const double x = clamp_start(seconds);
  const uint64_t request = next_preview_request();
  std::string path;
  {
    auto st = engine.lock();
    if (!st->preview) return make_error("Nothing is previewing.");
    // With the engine stopped only the stored position moves; no file is opened and the request
    // number stays.
    if (!engine_running(*st)) {
      st->preview->position_ms = to_ms(x);
      return snapshot(*st);
    }
    if (!cue_output(*st)) return make_error(st->message ? *st->message : "Native audio isn't running.");
    // A play or seek still opening its file finds this number instead of its own and gives up.
    st->preview->request = request;
    path = st->preview->path;
  }

  auto file = open_preview_file(path, x);

  auto st = engine.lock();
  if (!still_ours(*st, request)) return make_error(kReplaced);
  if (!file) return file.error();
  PreviewRecord& r = *st->preview;
  if (engine_running(*st)) {
    Status started = start_preview(*st, std::move(*file), r.gain, r.paused);
    if (!started) return started.error();
  }
  r.position_ms = to_ms(x);
  return snapshot(*st);
}

// Reads little-endian 32-bit floats whatever the host's byte order: bytes 00 00 80 3F become 1.0.
// One to three bytes left over at the end are ignored, so 10 bytes give 2 samples.
std::vector<float> pcm_body_to_samples(std::string_view body) {
  std::vector<float> out(body.size() / 4);
  for (size_t i = 0; i < out.size(); ++i) {
    const auto* b = reinterpret_cast<const unsigned char*>(body.data() + 4 * i);
    const uint32_t bits = uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
    out[i] = std::bit_cast<float>(bits);
  }
  return out;
}

namespace {

// Keeps the first two channels, or doubles a mono one; 0 channels counts as mono. An incomplete
// last frame is dropped: 7 values in 2 channels give 3 frames.
std::shared_ptr<SamplerSample> stereo_sample(const std::vector<float>& s, uint32_t channels, uint32_t rate) {
  const size_t c = channels == 0 ? 1 : channels;
  const size_t frames = s.size() / c;
  auto sample = std::make_shared<SamplerSample>();
  sample->sample_rate = rate;
  sample->samples.resize(2 * frames);
  for (size_t i = 0; i < frames; ++i) {
    const float left = s[i * c];
    sample->samples[2 * i] = left;
    sample->samples[2 * i + 1] = c >= 2 ? s[i * c + 1] : left;
  }
  return sample;
}

// Returns end() when the map holds nothing besides `except`, so callers must know that another
// entry exists.
SampleMap::iterator oldest(SampleMap& map, std::string_view except) {
  auto best = map.end();
  for (auto it = map.begin(); it != map.end(); ++it) {
    if (it->first == except) continue;
    if (best == map.end() || it->second.stamp < best->second.stamp) best = it;
  }
  return best;
}

// A known key keeps its slot; a new one gets the lowest free slot.
uint16_t slot_for(SampleMap& map, const std::string& key) {
  if (auto it = map.find(key); it != map.end()) return it->second.slot;
  std::array<bool, kSampleMapSlots> held{};
  for (const auto& [k, e] : map)
    if (e.slot < kSampleMapSlots) held[e.slot] = true;
  for (uint16_t s = 0; s < kSampleMapSlots; ++s)
    if (!held[s]) return s;
  // Every slot is held: the least recently used key gives its slot up; the
  // load that follows replaces its sample there.
  auto victim = oldest(map, key);
  const uint16_t slot = victim->second.slot;
  map.erase(victim);
  return slot;
}

uint64_t total_bytes(const SampleMap& map) {
  uint64_t sum = 0;
  for (const auto& [k, e] : map) sum += e.bytes;
  return sum;
}

}  // namespace

nlohmann::json sampler_load_task(const AudioEngine& engine, const std::string& key, const std::vector<float>& samples,
                                 uint32_t channels, uint32_t rate) {
  if (key.empty() || rate == 0 || samples.empty()) return {{"ok", false}, {"error", "no sample"}};
  auto sample = stereo_sample(samples, channels, rate);
  const uint64_t frames = sample->samples.size() / 2;

  auto st = engine.lock();
  SampleMap& map = st->samples;
  const uint64_t stamp = ++st->sample_clock;
  const uint16_t slot = slot_for(map, key);
  const double seconds = double(frames) / double(rate);
  map[key] = SampleEntry{seconds, frames * 8, stamp, slot};

  // A full ring drops a command; the map and the answer stay as they are.
  while (total_bytes(map) > kSampleMapByteCap && map.size() > 1) {
    // A size above 1 guarantees a victim other than the new key, which stays even if it alone
    // exceeds the cap.
    auto victim = oldest(map, key);
    const uint16_t freed = victim->second.slot;
    map.erase(victim);
    (void)send_to_main_mixer(*st, MixerCommand::sampler(SamplerPayload{sampler_op::kClear, false, freed, 0, 0}));
  }
  (void)send_to_main_mixer(*st, MixerCommand::sampler(SamplerPayload{sampler_op::kLoad, false, slot, 0, 0}, sample));
  sample.reset();
  drain_deck_retired(st->decks_handle);
  return {{"ok", true}, {"key", key}, {"slot", slot}, {"seconds", finite_number(seconds)}};
}

}  // namespace vt::audio
