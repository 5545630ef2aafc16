// "deck-reports": turns what the audio thread publishes in `DeckReports` into
// "decks" and "sampler" events for the page. It looks every 5 ms and sends
// about 30 reports a second while a deck plays, one in the round after any
// deck's event counter moves, one more when the last deck stops, one a second
// while songs are only loaded, and nothing while every deck is empty. It never
// takes the engine state lock.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "vt-audio/decks/deck_reports.h"
#include "vt-audio/engine/engine.h"

namespace vt::audio {

inline constexpr std::chrono::milliseconds kDeckReportsPeriod{5};
inline constexpr std::chrono::milliseconds kPlayingReportGap{33};
inline constexpr std::chrono::seconds kIdleReportGap{1};

// The thread's memory between rounds.
class DeckReportsReader {
 public:
  using Clock = std::chrono::steady_clock;
  // `start` is when the thread starts; the first report is not held back.
  explicit DeckReportsReader(Clock::time_point start) : last_emit_(start - std::chrono::seconds(10)) {}

  // One round after the sleep: the events to send, in order.
  std::vector<nlohmann::json> round(const DeckReports& reports, Clock::time_point now);

 private:
  Clock::time_point last_emit_;
  std::array<uint32_t, 4> last_events_{};
  bool last_active_ = false;
  uint64_t last_sampler_mask_ = 0;
};

// The body of "deck-reports": rounds every 5 ms until the engine stops running.
void deck_reports_loop(AudioEngine engine);

}  // namespace vt::audio
