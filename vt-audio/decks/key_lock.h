// Key lock: a deck keeps the song's pitch while its tempo differs from 1 by
// playing through its own time stretcher.
//
// The stretcher and its buffers are made for one output rate off the audio
// thread (`make_deck_stretcher`). On the audio thread the deck render asks
// `key_lock_wanted` per chunk, primes the stretcher at the play position when
// it is not, and then renders a key-locked chunk, or a varispeed chunk with
// the stretched sound blended in or out over 20 ms. None of the render-side
// calls locks, allocates or frees.
//
// A primed stretcher plays silence for its output latency (90 ms at 48 kHz)
// before its sound is whole. Rather than let that silence through (or warm it
// up at once, several blocks of work inside one audio period), the deck keeps
// playing varispeed while the stretcher warms, and only then fades it in.
#pragma once

#include <cstdint>
#include <optional>

#include "vt-audio/decks/deck.h"

namespace vt::audio {

// Where a chunk's stretcher input comes from: the song as the chunk read it.
struct KeyLockSource {
  const TrackAudio& song;
  uint64_t available;      // decoded frames for this chunk
  const DeckStems* stems;  // may be null
  const StemMix& mix;
  double step;  // song frames per output frame at speed 1
  std::optional<float>* probe;
  uint64_t* probe_count;
};

// Off the audio thread (allocates): a stretcher and buffers for this output
// rate. When the stretcher cannot be made the deck keeps none and plays
// varispeed.
void make_deck_stretcher(Deck& d, uint32_t output_rate);

// Audio thread: whether this chunk should sound key-locked.
bool key_lock_wanted(const Deck& d, uint32_t output_rate);

// Audio thread: restarts the stretcher so that what it plays from
// `stretch_warm_left` frames on is the song at the deck's position.
void reprime_stretcher(Deck& d, const TrackAudio& song, uint64_t available, double step, const DeckStems* stems,
                       const StemMix& mix);

// The old stretched sound's last frames when a re-priming took the deck's
// stretched share away: the chunk crossfades from it over `frames`.
struct KeyLockHandover {
  uint32_t frames = 0;
  float share = 0;
};

// Audio thread, before a chunk: primes the stretcher when key lock is wanted
// and it is not primed, and takes the deferred seek of a key-locked deck. A
// fresh stretcher is silent until warm, so whatever stretched share was
// audible is handed over to the varispeed sound (`kl_blend` drops to 0 and
// fades in again once the stretcher is warm).
KeyLockHandover prepare_key_lock(Deck& d, const KeyLockSource& src, uint32_t frames, bool wanted);

// Audio thread: a whole chunk through the stretcher into `deck_buf`, up to
// the song's end.
void render_key_locked_chunk(Deck& d, const KeyLockSource& src, uint32_t frames, double end, DeckReportRow& row);

// Audio thread, after a varispeed chunk: the stretched sound of the same
// chunk mixed into `deck_buf` while `kl_blend` moves by `kl_step` per frame
// (up when key lock is wanted and the stretcher is warm, down when it is not
// wanted), then the handover's crossfade.
void render_key_lock_blend(Deck& d, const KeyLockSource& src, uint32_t frames, bool wanted, double kl_step,
                           KeyLockHandover handover);

}  // namespace vt::audio
