// Where a song's four stems lie against the decoded song: the summed stems
// are cross-correlated with the song at up to seven windows, and a weighted
// straight line through the trusted lags gives the stem frame the deck reads
// for each song frame. Runs on the stems load thread, never the audio thread.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "vt-audio/decks/track_audio.h"

namespace vt::audio {

struct AlignWindow {
  double at_sec = 0;     // window centre in the song
  double offset_ms = 0;  // lag measured there, at the stem rate
  double corr = 0;       // peak normalised correlation
  bool used = false;     // among the lags of the final fit
};

struct StemAlignment {
  double offset = 0;  // stem frame lined up with song frame 0
  double ratio = 1;   // stem frames per song frame, drift included
  double offset_ms = 0;
  double drift_ppm = 0;
  uint32_t stem_rate = 0;
  uint32_t song_rate = 0;
  double corr = 0;
  double residual_ms = 0;
  std::vector<AlignWindow> windows;
  bool nominal = true;
};

// song fully decoded; stems in the order vocals, drums, bass, other, all at
// one rate; counts are the stems' decoded frame counts.
StemAlignment align_stems(const TrackAudio& song, const std::array<std::shared_ptr<TrackAudio>, 4>& stems,
                          const std::array<uint64_t, 4>& counts);

}  // namespace vt::audio
