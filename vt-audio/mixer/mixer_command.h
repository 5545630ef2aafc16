// One record of a mixer's command ring. Fixed size: a 64-bit code, a deck
// index, a plain payload laid out per code, and at most one owned object (a
// song, stems, a sample, a signal source or the recorder tap). Destroying a
// record that was never applied releases what it owns on the destroying
// thread, so the record is move-only and the audio thread always moves the
// owned object on (into a deck, a source list or a return ring) instead.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <type_traits>
#include <utility>
#include <variant>

#include "vt-audio/stems/deck_stems.h"
#include "vt-audio/recorder/recorder_tap.h"
#include "vt-audio/mixer/sampler_sample.h"
#include "vt-audio/mixer/signal_source.h"
#include "vt-audio/decks/track_audio.h"

namespace vt::audio {

namespace cmd {
// Deck commands are 0 to 22 (their payloads belong to the decks); 24 is the
// hole between the deck and mixer code spaces and is never sent.
inline constexpr uint64_t kLastDeckCode = 22;
inline constexpr uint64_t kLoad = 2;
inline constexpr uint64_t kStems = 18;
inline constexpr uint64_t kAddSource = 23;
inline constexpr uint64_t kMasterLevels = 25;
inline constexpr uint64_t kPauseAllDecks = 26;
inline constexpr uint64_t kSampler = 27;
inline constexpr uint64_t kInstallTap = 28;
inline constexpr uint64_t kRemoveSource = 29;
inline constexpr uint64_t kSourceGain = 30;
inline constexpr uint64_t kPauseSource = 31;
inline constexpr uint64_t kBusGain = 32;
}  // namespace cmd

// Sampler sub-operations (code 27).
namespace sampler_op {
inline constexpr uint8_t kLoad = 0;  // owns the sample
inline constexpr uint8_t kClear = 1;
inline constexpr uint8_t kTrigger = 2;
inline constexpr uint8_t kStopPad = 3;
inline constexpr uint8_t kStopAll = 4;
inline constexpr uint8_t kVolume = 5;
}  // namespace sampler_op

// Payloads of the mixer codes.
struct AddSourcePayload {
  uint64_t id;
  float gain;
  bool to_headphones;
};
struct MasterLevelsPayload {
  float volume;
  float program;
  float hp_mix;
  float hp_volume;
  bool cue_separate;
};
struct SamplerPayload {
  uint8_t op;
  bool one_shot;
  uint16_t a;
  uint32_t b;
  uint64_t c;
};
struct SourceIdPayload {
  uint64_t id;
};
struct SourceGainPayload {
  uint64_t id;
  float gain;
};
struct PauseSourcePayload {
  uint64_t id;
  bool paused;
};
enum class Bus : uint32_t { master = 0, cue = 1 };
struct BusGainPayload {
  float gain;
  uint32_t bus;  // bit 0: 0 master, 1 headphones
};

using CommandObject = std::variant<std::monostate, std::shared_ptr<TrackAudio>, std::shared_ptr<DeckStems>,
                                   std::shared_ptr<SamplerSample>, std::unique_ptr<SignalSource>,
                                   std::unique_ptr<RecorderTapWriter>>;

struct MixerCommand {
  static constexpr size_t kPayloadBytes = 80;  // room for the largest deck payload

  uint64_t code = 0;
  uint8_t deck = 0;
  alignas(8) std::array<std::byte, kPayloadBytes> payload_bytes{};
  CommandObject owned;

  template <class P>
  void set_payload(const P& p) {
    static_assert(std::is_trivially_copyable_v<P> && sizeof(P) <= kPayloadBytes);
    std::memcpy(payload_bytes.data(), &p, sizeof(P));
  }
  template <class P>
  P payload() const {
    static_assert(std::is_trivially_copyable_v<P> && sizeof(P) <= kPayloadBytes);
    P p;
    std::memcpy(&p, payload_bytes.data(), sizeof(P));
    return p;
  }
  // The owned object of type O, moved out (empty when the record holds none).
  template <class O>
  O take() {
    if (auto* o = std::get_if<O>(&owned)) {
      O out = std::move(*o);
      owned = std::monostate{};
      return out;
    }
    return O{};
  }

  bool is_deck_command() const { return code <= cmd::kLastDeckCode; }

  // A deck command (codes 0 to 22) with the decks' own payload.
  template <class P>
  static MixerCommand for_deck(uint64_t code, uint8_t deck, const P& payload, CommandObject owned = {}) {
    MixerCommand c;
    c.code = code;
    c.deck = deck;
    c.set_payload(payload);
    c.owned = std::move(owned);
    return c;
  }
  static MixerCommand add_source(std::unique_ptr<SignalSource> source, uint64_t id, float gain, bool to_headphones);
  static MixerCommand master_levels(const MasterLevelsPayload& levels);
  static MixerCommand pause_all_decks();
  static MixerCommand sampler(const SamplerPayload& op, std::shared_ptr<SamplerSample> sample = {});
  static MixerCommand install_tap(std::unique_ptr<RecorderTapWriter> tap);
  static MixerCommand remove_source(uint64_t id);
  static MixerCommand source_gain(uint64_t id, float gain);
  static MixerCommand pause_source(uint64_t id, bool paused);
  static MixerCommand bus_gain(Bus bus, float gain);
};

// Releases what an unapplied record owns, on the calling thread.
void drop_mixer_command(MixerCommand&& command);

}  // namespace vt::audio
