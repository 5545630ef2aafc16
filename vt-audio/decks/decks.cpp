/*
 * Pops both return rings until empty, dropping each reference with the tracks lock held
 * throughout.
 */
#include "vt-audio/decks/decks.h"

namespace vt::audio {

void drain_deck_retired(DecksHandle& handle) {
  std::lock_guard tracks(handle.tracks_lock);
  while (handle.retired_tracks.pop()) {
  }
  std::lock_guard samples(handle.samples_lock);
  while (handle.retired_samples.pop()) {
  }
}

}  // namespace vt::audio
