// The four native decks as the mixer holds them: deck state, channel strips,
// program bus, sampler and master stage, with the producer ends of the two
// return rings. Created for 48000 Hz; owned by whichever thread owns the mixer.
#pragma once

#include <array>
#include <memory>

#include "vt-audio/decks/deck.h"
#include "vt-audio/decks/decks.h"
#include "vt-audio/mixer/master_bus.h"
#include "vt-audio/mixer/sampler.h"

namespace vt::audio {

class NativeDecks final : public Decks {
 public:
  explicit NativeDecks(DecksInit init);

  void apply_command(MixerCommand&& command) override;
  void render(std::span<float> master, std::span<float> cue, uint32_t rate, uint64_t audible_us, double start_s,
              double frame_s) override;
  void set_sample_rate(uint32_t rate) override;

  // Read access for tests and diagnostics on the owning thread.
  const Deck& deck(size_t i) const { return decks_[i]; }
  const Sampler& sampler() const { return sampler_; }
  const MasterBus& master_bus() const { return bus_; }
  uint32_t output_rate() const { return output_rate_; }

 private:
  void stop_all();

  std::array<Deck, 4> decks_;
  std::array<float, 2 * kMaxChunkFrames> program_bus_{};
  Sampler sampler_;
  MasterBus bus_;
  uint32_t output_rate_ = kDecksInitialRate;
  TrackReturn track_returns_;
  SampleReturn sample_returns_;
};

}  // namespace vt::audio
