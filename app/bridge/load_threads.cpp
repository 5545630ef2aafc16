#include "app/bridge/load_threads.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "os/thread.h"
#include "vt-audio/decks/deck.h"
#include "vt-audio/decks/deck_decode.h"
#include "vt-audio/decks/deck_reports.h"
#include "vt-audio/stems/stems_load.h"
#include "vt-library/track.h"

namespace vt::app {
namespace {

using nlohmann::json;

json failed_event(const char* type, uint64_t deck, uint32_t gen, const std::string& error) {
  return json{{"deck", deck}, {"error", error}, {"gen", gen}, {"ok", false}, {"type", type}};
}

Result<json> load_song(DeckLoadRequest& r) {
  std::optional<std::string> path;
  if (r.library) {
    auto found = library::track_file_path(*r.library, r.track_id);
    if (found) path = std::move(*found);  // a lookup error reads as a missing file
  }
  if (!path) return Error{kSongFileMissing};
  if (r.deck >= 4) return Error{kNoSuchDeck};
  const size_t d = static_cast<size_t>(r.deck);

  {
    audio::EngineGuard state = r.engine.lock();
    const auto& slot = state->deck_slots[d];
    if (r.keep && slot && slot->track_id == r.track_id && slot->track) {
      state->load_generations[d] = slot->gen;
      // Where the song is, as the audio thread last reported it.
      std::optional<audio::DeckSnapshot> snap;
      if (const audio::DeckReports* reports = state->decks_handle.reports.get()) snap = audio::read_deck_reports(*reports);
      const audio::DeckSnapshotRow* row = snap && snap->rows[d].gen == slot->gen ? &snap->rows[d] : nullptr;
      return json{{"deck", r.deck},
                  {"gen", r.gen},
                  {"kept", true},
                  {"keptGen", slot->gen},
                  {"playing", row && row->playing},
                  {"positionSec", row ? row->position_sec : 0.0},
                  {"sampleRate", slot->track->rate}};
    }
    state->load_generations[d] = r.gen;
  }

  const auto start = std::chrono::steady_clock::now();
  auto opened = r.open ? r.open(*path) : audio::open_deck_file(*path);
  if (!opened) return opened.error();
  std::shared_ptr<audio::TrackAudio> track = std::move(*opened);

  audio::EngineGuard state = r.engine.lock();
  if (state->load_generations[d] != r.gen) {
    track->detach.store(true);
    return Error{kNewerSongLoaded};
  }
  const auto took = std::chrono::steady_clock::now() - start;
  const auto took_ms = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
  const uint64_t ready_ms = took_ms > 0 ? static_cast<uint64_t>(took_ms) : 0;  // 0 if the clock went back
  json info = {{"deck", r.deck}, {"gen", r.gen}, {"readyMs", ready_ms}, {"sampleRate", track->rate}};

  // The slot changes before the send so a stems load sees the new song; when
  // the ring refuses the song the deck keeps the old one, and so must the slot.
  std::optional<audio::DeckSlot> previous = std::move(state->deck_slots[d]);
  state->deck_slots[d] = audio::DeckSlot{r.track_id, r.gen, track, std::nullopt};
  auto command = audio::MixerCommand::for_deck(audio::deck_cmd::kLoad, static_cast<uint8_t>(d),
                                               audio::LoadPayload{r.at, r.gen}, track);
  const bool sent = audio::send_to_main_mixer(*state, std::move(command));
  if (!sent) {
    state->deck_slots[d] = std::move(previous);
    track->detach.store(true);
  }
  audio::drain_deck_retired(state->decks_handle);
  if (!sent) return Error{kAudioThreadBusy};
  return info;
}

}  // namespace

void deck_load_thread(DeckLoadRequest request) {
  auto result = load_song(request);
  json event = result ? json{{"deck", request.deck}, {"gen", request.gen}, {"info", std::move(*result)},
                             {"ok", true}, {"type", "deckLoaded"}}
                      : failed_event("deckLoaded", request.deck, request.gen, result.error_text());
  audio::emit_engine_event(request.engine, std::move(event));
}

void stems_load_thread(StemsLoadRequest request) {
  Result<json> result = Error{""};
  if (!request.stems_dir) {
    result = Error{"This song's stems aren't saved on this PC."};
  } else if (auto folder = request.stems_dir(request.sha); !folder) {
    result = folder.error();
  } else {
    result = audio::load_deck_stems(request.engine, request.deck, *folder, request.sha, request.gen, request.gains,
                                    request.on);
  }
  json event = result ? json{{"deck", request.deck}, {"gen", request.gen}, {"info", std::move(*result)},
                             {"ok", true}, {"sha", request.sha}, {"type", "deckStems"}}
                      : failed_event("deckStems", request.deck, request.gen, result.error_text());
  if (!result) event["sha"] = request.sha;
  audio::emit_engine_event(request.engine, std::move(event));
}

namespace {

void start_load(const char* name, std::function<void()> body) {
  Status started = os::spawn_detached({name}, std::move(body));
  if (!started) {
    // Like any thread the program needs and cannot have, this is fatal.
    std::fprintf(stderr, "failed to spawn thread: %s\n", started.error_text().c_str());
    std::abort();
  }
}

}  // namespace

void start_deck_load(DeckLoadRequest request) {
  start_load("deck-load", [r = std::move(request)]() mutable { deck_load_thread(std::move(r)); });
}

void start_stems_load(StemsLoadRequest request) {
  start_load("stems-load", [r = std::move(request)]() mutable { stems_load_thread(std::move(r)); });
}

}  // namespace vt::app
