// Audio thread: one deck's pass over one chunk, called by the decks render
// for decks 0 to 3 in order.
#pragma once

#include <cstdint>
#include <span>

#include "vt-audio/decks/deck.h"
#include "vt-audio/decks/deck_reports.h"
#include "vt-audio/mixer/master_bus.h"

namespace vt::audio {

struct DeckChunk {
  const ChunkConstants& constants;
  const MasterLevels& levels;
  DeckReportRow& row;
  std::span<float> program;  // 2 x frames
  std::span<float> cue;      // 2 x frames
};

// The row values the chunk publishes inside the report sequence.
struct DeckRow {
  double position_sec = 0;
  double speed = 0;
  uint32_t gen = 0;
  float meter = 0;
  bool playing = false;
  bool loaded = false;
};

DeckRow render_deck(Deck& deck, const DeckChunk& chunk);

}  // namespace vt::audio
