/*
 * Starts, moves, pauses and restarts the one preview, and loads samples into the sampler's slots.
 * Work that opens a file takes the engine state lock twice: first to write a fresh request number
 * into the record, then, after opening the file unlocked, to install the player if that number
 * still stands. Whatever was checked under the first lock is checked again under the second, since
 * the engine or the record may have changed in between. The sampler half keeps a map of keys to
 * slots in the engine state and tells the main mixer about each load and eviction.
 */
#include "vt-audio/preview/preview_tasks.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <limits>

#include "os/json_values.h"
#include "os/thread.h"
#include "vt-audio/engine/engine_documents.h"
#include "vt-audio/preview/preview_player.h"
#include "vt-audio/mixer/saturate.h"

namespace vt::audio {
namespace {

constexpr const char* kSwitchedOff = "Native audio is switched off in Settings \u2192 Audio.";
constexpr const char* kReplaced = "The preview was replaced before it could start.";
constexpr const char* kNothingPreviewing = "Nothing is previewing.";

// Distinguishes one play or seek from the next across records.
uint64_t next_preview_request() {
  // Numbers start at 1, so the 0 of a fresh record matches no request. Relaxed order is enough:
  // only uniqueness matters, and the record's copy is guarded by the engine state lock.
  static std::atomic<uint64_t> counter{0};
  return counter.fetch_add(1, std::memory_order_relaxed) + 1;
}

bool engine_running(const EngineState& state) { return state.state == uint8_t(EngineRunState::running); }

double clamp_start(double seconds) { return seconds > 0 ? seconds : 0.0; }  // NaN and negatives start at 0

// NaN fails the comparison and becomes 0, so it never reaches the mixer; 3.0 becomes 2.0.
float clamp_gain(float gain) { return gain >= 0.0f ? std::min(gain, 2.0f) : 0.0f; }

uint64_t to_ms(double seconds) { return saturate_floor<uint64_t>(seconds * 1000.0); }

// Takes the preview out of the state: its player stops and its source goes.
void remove_preview(EngineState& state) {
  if (!state.preview) return;
  PreviewRecord old = std::move(*state.preview);
  state.preview.reset();
  // The flag ends the player by itself, so the preview stops even when a full ring drops the
  // remove command below.
  if (old.player) old.player->stop.store(true, std::memory_order_release);
  if (OutputStream* out = cue_output(state))
    (void)push_mixer_command(*out->mixer_handle, MixerCommand::remove_source(old.source_id));
}

// A full ring drops it; the record keeps the change anyway.
void push_preview_command(EngineState& state, MixerCommand command) {
  if (OutputStream* out = cue_output(state)) (void)push_mixer_command(*out->mixer_handle, std::move(command));
}

// False after a stop, which leaves no record, as well as after a newer play, seek or restart.
bool still_ours(const EngineState& state, uint64_t request) {
  return state.preview && state.preview->request == request;
}

// `value()` throws without a preview, so callers must have found one under the lock they still
// hold.
PreviewStatus snapshot(const EngineState& state) { return preview_status_snapshot(state).value(); }

Error not_running(const EngineState& state) {
  return make_error(state.message ? *state.message : "Native audio isn't running.");
}

}  // namespace

Result<PreviewStatus> preview_play_task(const AudioEngine& engine, const std::string& path, const std::string& key,
                                        double start_seconds, float gain) {
  const double start = clamp_start(start_seconds);
  const float g = clamp_gain(gain);
  // Numbers are compared for equality only. Of two plays at once, the one that writes its record
  // last wins, whichever drew the higher number.
  const uint64_t request = next_preview_request();
  {
    auto st = engine.lock();
    // Done before the engine checks, so a play that fails them still ends the old preview.
    remove_preview(*st);
    PreviewRecord r;
    r.path = path;
    r.key = key;
    r.position_ms = to_ms(start);
    r.gain = g;
    r.request = request;
    if (!engine_running(*st)) return make_error(st->message ? *st->message : kSwitchedOff);
    if (!cue_output(*st)) return not_running(*st);
    // Installed without a player to hold the request number while the file opens. `dropped` stays
    // false, so a restart of dropped previews leaves this record alone.
    st->preview = std::move(r);
  }

  auto file = open_preview_file(path, start);

  auto st = engine.lock();
  // Must come before the file's error is looked at: the failure paths below reset the record,
  // which by now could belong to another play.
  if (!still_ours(*st, request)) return make_error(kReplaced);
  if (!file) {
    st->preview.reset();
    return file.error();
  }
  // The outputs may have stopped while the file was opening.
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
    if (!st->preview) return make_error(kNothingPreviewing);
    // Even a seek that only moves the stored position outdates a restart
    // that is opening the file at the old one.
    st->preview->request = request;
    if (!engine_running(*st)) {
      st->preview->position_ms = to_ms(x);
      return snapshot(*st);
    }
    if (!cue_output(*st)) return not_running(*st);
    path = st->preview->path;
  }

  auto file = open_preview_file(path, x);

  auto st = engine.lock();
  if (!still_ours(*st, request)) return make_error(kReplaced);
  // The record and any player it had stay untouched, so the old preview goes on.
  if (!file) return file.error();
  PreviewRecord& r = *st->preview;
  // If the engine stopped during the opening, the seek still succeeds, but only the stored
  // position moves. Gain and pause are read now, so changes made meanwhile count.
  if (engine_running(*st)) {
    Status started = start_preview(*st, std::move(*file), r.gain, r.paused);
    if (!started) return started.error();
  }
  r.position_ms = to_ms(x);
  return snapshot(*st);
}

Result<PreviewStatus> set_preview_paused(const AudioEngine& engine, bool paused) {
  const uint64_t request = next_preview_request();
  std::string path;
  uint64_t from_ms = 0;
  bool was_paused = false;
  {
    auto st = engine.lock();
    if (!st->preview) return make_error(kNothingPreviewing);
    PreviewRecord& rec = *st->preview;
    const bool finished = rec.player && rec.player->ended.load(std::memory_order_acquire);
    // Pausing never needs a file, and a live player resumes by command alone. Only a resume with a
    // finished or missing player goes on to a restart. This path leaves the record's request
    // number alone, so a pause does not outdate a file being opened.
    if (paused || (rec.player && !finished)) {
      push_preview_command(*st, MixerCommand::pause_source(rec.source_id, paused));
      rec.paused = paused;
      return snapshot(*st);
    }
    if (!engine_running(*st) || !cue_output(*st)) return not_running(*st);
    // A finished preview starts over at 0; one that lost its player at 42000 ms opens its file at
    // 42.0 seconds.
    from_ms = finished ? 0 : rec.position_ms;
    path = rec.path;
    was_paused = rec.paused;
    // Unpaused now, so a pause that comes in while the file opens still wins.
    rec.paused = false;
    rec.request = request;
  }

  auto file = open_preview_file(path, double(from_ms) / 1000.0);

  auto st = engine.lock();
  if (!st->preview) return make_error(kNothingPreviewing);
  if (!still_ours(*st, request)) return make_error(kReplaced);
  PreviewRecord& r = *st->preview;
  if (!file) {
    // Takes back the early unpause, since nothing was started.
    r.paused = was_paused;
    return file.error();
  }
  if (!engine_running(*st)) {
    r.paused = was_paused;
    return not_running(*st);
  }
  // Reads the pause state now, so a pause that arrived during the opening starts the new player
  // paused.
  if (Status started = start_preview(*st, std::move(*file), r.gain, r.paused); !started) {
    r.paused = was_paused;
    return started.error();
  }
  return snapshot(*st);
}

// A play whose file is still opening has no player either; `dropped` tells the two apart.
bool dropped_preview_waiting(EngineState& state) {
  return state.preview && state.preview->dropped && !state.preview->player && engine_running(state) &&
         cue_output(state);
}

Status restart_dropped_preview(const AudioEngine& engine) {
  const uint64_t request = next_preview_request();
  std::string path;
  uint64_t from_ms = 0;
  {
    auto st = engine.lock();
    if (!dropped_preview_waiting(*st)) return {};
    st->preview->request = request;
    path = st->preview->path;
    from_ms = st->preview->position_ms;
  }

  auto file = open_preview_file(path, double(from_ms) / 1000.0);

  auto st = engine.lock();
  // A newer play, seek or stop, or outputs lost again: theirs is the word.
  if (!still_ours(*st, request) || !dropped_preview_waiting(*st)) return {};
  if (!file) return file.error();
  PreviewRecord& r = *st->preview;
  return start_preview(*st, std::move(*file), r.gain, r.paused);
}

void restart_dropped_preview_on_helper(const AudioEngine& engine) {
  {
    // Spares a thread when nothing waits. The answer can be outdated once the lock goes, so
    // `restart_dropped_preview` asks again.
    auto st = engine.lock();
    if (!dropped_preview_waiting(*st)) return;
  }
  // Without the thread the record waits for the next opening or the page.
  (void)os::spawn_detached({"preview-restart"}, [engine] { (void)restart_dropped_preview(engine); });
}

std::vector<float> pcm_body_to_samples(std::string_view body) {
  std::vector<float> out(body.size() / 4);
  for (size_t i = 0; i < out.size(); ++i) {
    const auto* b = reinterpret_cast<const unsigned char*>(body.data() + 4 * i);
    // Built from shifts, so the host's byte order does not matter: 00 00 80 3F gives 0x3F800000,
    // which is 1.0. Unsigned bytes keep the high ones from sign-extending.
    const uint32_t bits = uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
    out[i] = std::bit_cast<float>(bits);
  }
  return out;
}

namespace {

// Keeps the first two channels and doubles a mono one. Seven samples at three channels make two
// frames; the third channel and the incomplete last frame are left out.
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

// Returns `end()` when the map holds nothing but `except`; callers must rule that out before using
// the result.
SampleMap::iterator oldest(SampleMap& map, std::string_view except) {
  auto best = map.end();
  for (auto it = map.begin(); it != map.end(); ++it) {
    if (it->first == except) continue;
    if (best == map.end() || it->second.stamp < best->second.stamp) best = it;
  }
  return best;
}

// Does not enter `key` in the map: the caller writes the entry under the same lock, or the slot
// would count as free again.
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
  // Copied first, since erasing the entry invalidates the iterator.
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
  // The rate is a divisor further down, so 0 must not get past here.
  if (key.empty() || rate == 0 || samples.empty()) return {{"ok", false}, {"error", "no sample"}};
  // Converted before locking, so a long sample does not hold up the engine state.
  auto sample = stereo_sample(samples, channels, rate);
  const uint64_t frames = sample->samples.size() / 2;

  auto st = engine.lock();
  SampleMap& map = st->samples;
  const uint64_t stamp = ++st->sample_clock;
  const uint16_t slot = slot_for(map, key);
  const double seconds = double(frames) / double(rate);
  // Eight bytes are two floats: 48000 frames at 48000 Hz count as 384000 bytes and 1.0 second.
  // Loading a key again overwrites its entry, so its old size no longer counts.
  map[key] = SampleEntry{seconds, frames * 8, stamp, slot};

  // A full ring drops a command; the map and the answer stay as they are.
  while (total_bytes(map) > kSampleMapByteCap && map.size() > 1) {
    auto victim = oldest(map, key);
    const uint16_t freed = victim->second.slot;
    map.erase(victim);
    (void)send_to_main_mixer(*st, MixerCommand::sampler(SamplerPayload{sampler_op::kClear, false, freed, 0, 0}));
  }
  (void)send_to_main_mixer(*st, MixerCommand::sampler(SamplerPayload{sampler_op::kLoad, false, slot, 0, 0}, sample));
  sample.reset();
  drain_deck_retired(st->decks_handle);
  return {{"ok", true}, {"key", key}, {"slot", slot}, {"seconds", os::finite_or_null(seconds)}};
}

}  // namespace vt::audio
