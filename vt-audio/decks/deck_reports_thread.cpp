/*
 * Polls the shared reports and decides in each round what is worth sending. The sampler mask sits
 * outside the sequence, so it is compared on its own and goes out even when no deck snapshot could
 * be taken. The decks give at most one event a round, picked by a ladder in which a moved counter
 * outranks the time gaps. Their memory changes only when that event is sent, so a change missed by
 * a failed snapshot is still found later.
 */
#include "vt-audio/decks/deck_reports_json.h"
#include "vt-audio/decks/deck_reports_thread.h"

#include <thread>
#include <utility>

namespace vt::audio {

std::vector<nlohmann::json> DeckReportsReader::round(const DeckReports& reports, Clock::time_point now) {
  std::vector<nlohmann::json> events;
  const uint64_t mask = reports.sampler_pads.load(std::memory_order_relaxed);
  if (mask != last_sampler_mask_) {
    events.push_back(sampler_event(mask));
    last_sampler_mask_ = mask;
  }
  const std::optional<DeckSnapshot> snap = read_deck_reports(reports);
  if (!snap) return events;

  bool any_playing = false, any_loaded = false, events_moved = false;
  for (size_t d = 0; d < 4; ++d) {
    any_playing = any_playing || snap->rows[d].playing;
    any_loaded = any_loaded || snap->rows[d].loaded;
    // Testing for inequality keeps a counter that wraps past 32 bits counting as moved.
    events_moved = events_moved || snap->rows[d].events != last_events_[d];
  }
  const auto elapsed = now > last_emit_ ? now - last_emit_ : Clock::duration::zero();

  bool active;
  if (events_moved) {
    for (size_t d = 0; d < 4; ++d) last_events_[d] = snap->rows[d].events;
    active = any_playing;
  } else if (any_playing && elapsed >= kPlayingReportGap) {
    active = true;
  } else if (!any_playing && last_active_) {
    active = false;  // the decks just stopped: one report shows it
  } else if (any_loaded && elapsed >= kIdleReportGap) {
    active = false;
  } else {
    return events;
  }
  last_emit_ = now;
  events.push_back(decks_event(*snap));
  last_active_ = active;
  return events;
}

void deck_reports_loop(AudioEngine engine) {
  DeckReportsReader reader(DeckReportsReader::Clock::now());
  while (engine.running->load()) {
    // If the engine stops during this sleep, one more round still runs before the loop ends.
    std::this_thread::sleep_for(kDeckReportsPeriod);
    for (auto& event : reader.round(*engine.reports, DeckReportsReader::Clock::now()))
      emit_engine_event(engine, std::move(event));
  }
}

}  // namespace vt::audio
