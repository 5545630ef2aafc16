// The seam between the mixer and the four decks. The mixer owns one `Decks`
// (the main mixer only), hands it the deck commands and calls it once per
// chunk of at most 8192 frames; the decks subsystem provides the
// implementation through `create_decks`. The engine keeps the other ends of the
// two return rings (`DecksHandle`) and frees what the decks let go of there.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

#include "vt-audio/decks/deck_reports.h"
#include "vt-audio/mixer/mixer_command.h"
#include "vt-audio/mixer/sampler_sample.h"
#include "vt-audio/mixer/spsc_ring.h"
#include "vt-audio/decks/track_audio.h"

namespace vt::audio {

inline constexpr uint64_t kRetiredTrackCapacity = 64;
inline constexpr uint64_t kRetiredSampleCapacity = 320;
inline constexpr uint32_t kDecksInitialRate = 48000;

// The block clock: kept with the decks so it survives a change of output.
// Read and written only by `render_mix`.
struct BlockClock {
  std::optional<double> expected_call;     // seconds: when the next render is due
  std::optional<double> next_block_start;  // seconds: start of the next block if the run continues
};

// What the decks get at creation: the producer ends of the return rings and
// the shared report record.
struct DecksInit {
  SpscProducer<std::shared_ptr<TrackAudio>> retired_tracks;
  SpscProducer<std::shared_ptr<SamplerSample>> retired_samples;
  std::shared_ptr<DeckReports> reports;
};

class Decks {
 public:
  explicit Decks(std::shared_ptr<DeckReports> reports) : reports_(std::move(reports)) {}
  virtual ~Decks() = default;
  Decks(const Decks&) = delete;
  Decks& operator=(const Decks&) = delete;

  // Called on the thread that owns the mixer (the audio thread, or the sender
  // while the mixer is parked): deck codes 0 to 22 with a deck index below 4,
  // and codes 25, 26 and 27. Owned objects must leave through the return
  // rings, never be freed here.
  virtual void apply_command(MixerCommand&& command) = 0;

  // Audio thread: adds the decks into both buses for one chunk (`master` and
  // `cue` are interleaved stereo of equal length, at most 16384 samples),
  // then publishes the reports. `audible_us` is when the chunk's first frame
  // is heard; `start_s` and `frame_s` are the block clock's chunk start and
  // smoothed frame length.
  virtual void render(std::span<float> master, std::span<float> cue, uint32_t rate, uint64_t audible_us,
                      double start_s, double frame_s) = 0;

  // The output thread, once while opening and before the device starts; may
  // allocate. Nothing happens when the rate is unchanged.
  virtual void set_sample_rate(uint32_t rate) = 0;

  DeckReports& reports() { return *reports_; }

  BlockClock clock;

 private:
  std::shared_ptr<DeckReports> reports_;
};

inline void render_decks(Decks& decks, std::span<float> master, std::span<float> cue, uint32_t rate,
                         uint64_t audible_us, double start_s, double frame_s) {
  decks.render(master, cue, rate, audible_us, start_s, frame_s);
}
inline void set_decks_sample_rate(Decks& decks, uint32_t rate) { decks.set_sample_rate(rate); }

// The four decks in their fresh state at 48000 Hz.
std::unique_ptr<Decks> create_decks(DecksInit init);

// The engine's side of the decks: the report record and the consumer ends of
// both return rings, each behind its own lock. Lock order: the retired-track
// lock before the retired-sample lock.
struct DecksHandle {
  std::shared_ptr<DeckReports> reports;
  std::mutex tracks_lock;
  SpscConsumer<std::shared_ptr<TrackAudio>> retired_tracks;
  std::mutex samples_lock;
  SpscConsumer<std::shared_ptr<SamplerSample>> retired_samples;
};

// Releases every song and sample the decks handed back, on the calling thread.
void drain_deck_retired(DecksHandle& handle);

}  // namespace vt::audio
