// A song's four decoded stems as a deck plays them: the four stems, how far
// each was decoded when the load finished, and where they lie against the
// song. Built once by the stems load and never changed after; shared by the
// engine's deck slot and the deck, and freed off the audio thread.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "vt-audio/stems/stem_align.h"
#include "vt-audio/decks/track_audio.h"

namespace vt::audio {

struct DeckStems {
  StemAlignment alignment;
  std::array<std::shared_ptr<TrackAudio>, 4> stems;  // vocals, drums, bass, other
  std::array<uint64_t, 4> frames{};                 // each stem's usable frame count
  // The stems' position for a song position p is p x ratio + offset
  // (the alignment's mapping, copied where the render reads it).
  double ratio = 1.0;
  double offset = 0.0;
};

inline std::shared_ptr<DeckStems> make_deck_stems(StemAlignment alignment,
                                                  std::array<std::shared_ptr<TrackAudio>, 4> stems,
                                                  std::array<uint64_t, 4> frames) {
  auto s = std::make_shared<DeckStems>();
  s->ratio = alignment.ratio;
  s->offset = alignment.offset;
  s->alignment = std::move(alignment);
  s->stems = std::move(stems);
  s->frames = frames;
  return s;
}

}  // namespace vt::audio
