#include "app/bridge/load_threads.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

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

// Loads of one deck run one after another on one thread, started when the
// first arrives and ended once none has come for a while, so a page that sends hundreds of
// loads costs queued requests, not hundreds of threads. A load with a newer
// one of its deck waiting behind it ends as superseded without opening its
// file, the answer the generation rule would give it once the newer one
// began. Requests that name no deck share a lane and all run.
class LoadLane {
 public:
  struct Job {
    std::function<void()> run;
    std::function<void(const std::string& error)> fail;  // with the failure's text
  };

  LoadLane(const char* name, bool supersede) : name_(name), supersede_(supersede) {}

  void post(Job job) {
    {
      std::lock_guard lock(mu_);
      queue_.push_back(std::move(job));
      if (running_) {
        wake_.notify_one();
        return;
      }
      running_ = true;
    }
    Status started = os::spawn_detached({name_}, [this] { drain(); });
    if (started) return;
    // No thread to run them: every waiting load fails with the system's reason.
    std::deque<Job> refused;
    {
      std::lock_guard lock(mu_);
      refused.swap(queue_);
      running_ = false;
    }
    for (Job& j : refused) j.fail(std::string(kLoadNotStarted) + " (" + started.error_text() + ")");
  }

 private:
  void drain() {
    for (;;) {
      Job job;
      bool newer_waits = false;
      {
        std::unique_lock lock(mu_);
        if (!wake_.wait_for(lock, kLinger, [&] { return !queue_.empty(); })) {
          running_ = false;
          return;
        }
        job = std::move(queue_.front());
        queue_.pop_front();
        newer_waits = supersede_ && !queue_.empty();
      }
      if (newer_waits) job.fail(kNewerSongLoaded);
      else job.run();
    }
  }

  const char* name_;
  const bool supersede_;
  static constexpr auto kLinger = std::chrono::seconds(10);
  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<Job> queue_;  // under `mu_`
  bool running_ = false;   // under `mu_`: a thread is draining the queue
};

// A lane per deck and one for the rest, for songs and for stems. Never
// freed: their threads may outlive every static of the process.
LoadLane& lane_for(bool stems, uint64_t deck) {
  static auto* lanes = [] {
    auto* all = new std::vector<std::unique_ptr<LoadLane>>();
    for (int kind = 0; kind < 2; ++kind)
      for (int d = 0; d <= 4; ++d) all->push_back(std::make_unique<LoadLane>(kind ? "stems-load" : "deck-load", d < 4));
    return all;
  }();
  const size_t d = deck < 4 ? size_t(deck) : 4;
  return *(*lanes)[(stems ? 5 : 0) + d];
}

}  // namespace

void start_deck_load(DeckLoadRequest request) {
  auto shared = std::make_shared<DeckLoadRequest>(std::move(request));
  lane_for(false, shared->deck)
      .post({[shared] { deck_load_thread(std::move(*shared)); },
             [shared](const std::string& error) {
               audio::emit_engine_event(shared->engine, failed_event("deckLoaded", shared->deck, shared->gen, error));
             }});
}

void start_stems_load(StemsLoadRequest request) {
  auto shared = std::make_shared<StemsLoadRequest>(std::move(request));
  lane_for(true, shared->deck)
      .post({[shared] { stems_load_thread(std::move(*shared)); },
             [shared](const std::string& error) {
               json event = failed_event("deckStems", shared->deck, shared->gen, error);
               event["sha"] = shared->sha;
               audio::emit_engine_event(shared->engine, std::move(event));
             }});
}

}  // namespace vt::app
