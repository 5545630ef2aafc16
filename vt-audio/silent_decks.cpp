// Stand-in for the native decks until they are built: renders no sound and
// plays nothing, but keeps the contract the mixer and engine rely on. Songs,
// stems and samples it is sent are held per deck or slot, and whatever it
// replaces leaves through the return rings, never freed on the audio thread.
// Reports show each deck's loaded flag and generation.
#include <array>

#include "os/clock.h"
#include "vt-audio/decks.h"

namespace vt::audio {
namespace {

struct LoadPayload {  // the leading members of the decks' load command
  double at;
  uint32_t gen;
};

class SilentDecks final : public Decks {
 public:
  explicit SilentDecks(DecksInit init)
      : Decks(init.reports),
        retired_tracks_(std::move(init.retired_tracks)),
        retired_samples_(std::move(init.retired_samples)) {}

  void apply_command(MixerCommand&& c) override {
    if (c.code == cmd::kLoad) {
      hand_back(tracks_[c.deck]);
      tracks_[c.deck] = c.take<std::shared_ptr<TrackAudio>>();
      gens_[c.deck] = c.payload<LoadPayload>().gen;
      bump(c.deck);
    } else if (c.code == 3) {  // unload
      hand_back(tracks_[c.deck]);
      bump(c.deck);
    } else if (c.code == cmd::kStems) {
      if (auto stems = c.take<std::shared_ptr<DeckStems>>()) {
        for (auto& s : stems->stems) hand_back(s);
      }
    } else if (c.code == cmd::kSampler) {
      auto op = c.payload<SamplerPayload>();
      auto sample = c.take<std::shared_ptr<SamplerSample>>();
      if (op.op == sampler_op::kLoad && op.a < samples_.size()) {
        std::swap(samples_[op.a], sample);
      } else if (op.op == sampler_op::kClear && op.a < samples_.size()) {
        sample = std::move(samples_[op.a]);
      }
      // A full sample ring releases the replaced sample on the spot.
      if (sample) (void)retired_samples_.push(std::move(sample));
    } else if (c.code <= cmd::kLastDeckCode) {
      bump(c.deck);
    }
  }

  void render(std::span<float>, std::span<float>, uint32_t, uint64_t audible_us, double, double) override {
    const uint64_t t0 = os::monotonic_us();
    DeckReports& r = reports();
    r.begin_publish();
    for (size_t d = 0; d < tracks_.size(); ++d) {
      r.rows[d].loaded.store(tracks_[d] ? 1 : 0, std::memory_order_relaxed);
      r.rows[d].gen.store(gens_[d], std::memory_order_relaxed);
    }
    r.audible_at_us.store(audible_us, std::memory_order_relaxed);
    r.master_meters[0].store(0.0f, std::memory_order_relaxed);
    r.master_meters[1].store(0.0f, std::memory_order_relaxed);
    r.end_publish();
    const uint64_t took = os::monotonic_us() - t0;
    r.render_us_total.fetch_add(took, std::memory_order_relaxed);
    if (took > r.render_us_max.load(std::memory_order_relaxed)) r.render_us_max.store(took, std::memory_order_relaxed);
  }

  void set_sample_rate(uint32_t) override {}

 private:
  void bump(uint8_t deck) { reports().rows[deck].events.fetch_add(1, std::memory_order_relaxed); }

  // A full track ring never makes the audio thread free a song: the
  // reference waits in `held_` and is offered again on the next hand-back.
  void hand_back(std::shared_ptr<TrackAudio>& track) {
    for (auto& h : held_) {
      if (h && retired_tracks_.push(std::move(h))) h.reset();
    }
    if (!track) return;
    if (retired_tracks_.push(std::move(track))) {
      track.reset();
      return;
    }
    for (auto& h : held_) {
      if (!h) {
        h = std::move(track);
        return;
      }
    }
    // Every holding place is taken: keep the song for the life of the process.
    static_cast<void>(new std::shared_ptr<TrackAudio>(std::move(track)));
  }

  SpscProducer<std::shared_ptr<TrackAudio>> retired_tracks_;
  SpscProducer<std::shared_ptr<SamplerSample>> retired_samples_;
  std::array<std::shared_ptr<TrackAudio>, 4> tracks_;
  std::array<uint32_t, 4> gens_{};
  std::array<std::shared_ptr<SamplerSample>, 256> samples_;
  std::array<std::shared_ptr<TrackAudio>, 64> held_;
};

}  // namespace

std::unique_ptr<Decks> create_decks(DecksInit init) { return std::make_unique<SilentDecks>(std::move(init)); }

}  // namespace vt::audio
