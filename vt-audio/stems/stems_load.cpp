/*
 * Takes a stems request from folder to deck in three stages: a check under the engine lock, the
 * slow work without it, and a commit under it again. Because the deck can get another song while
 * the lock is free, the generation is compared at the start, in each unfinished round of the
 * decode wait and before the commit. Until the commit the stems belong to the request alone, and
 * DetachOnFailure gives them up on any earlier return. The report is stored in the slot, where a
 * repeated request finds it by its key.
 */
#include "vt-audio/stems/stems_load.h"

#include <cmath>
#include <system_error>

#include "os/json_values.h"
#include "vt-audio/decks/deck.h"
#include "vt-audio/decks/deck_decode.h"
#include "vt-audio/engine/engine_documents.h"
#include "vt-audio/stems/stem_align.h"
#include "vt-audio/stems/stem_align_json.h"

namespace vt::audio {
namespace {

constexpr const char* kNewerSong = "A newer song was loaded on this deck.";
constexpr float kStemMixRampMs = 20;

using Stems = std::array<std::shared_ptr<TrackAudio>, 4>;

// Stops the decode workers of a load that gives up, and lets the stems go.
void detach_all(Stems& stems) {
  for (auto& s : stems) {
    if (s) s->detach.store(true, std::memory_order_release);
    s.reset();
  }
}

// Holds a reference, so it must be declared after the stems it guards and is then destroyed before
// them. It also covers a load that fails with only some of the four opened, as detach_all skips
// null entries.
struct DetachOnFailure {
  Stems& stems;
  bool armed = true;
  ~DetachOnFailure() {
    if (armed) detach_all(stems);
  }
};

// Call with the engine lock held and a deck below 4; an empty slot matches no generation.
bool slot_matches(const EngineState& state, uint64_t deck, uint32_t gen) {
  const auto& slot = state.deck_slots[deck];
  return slot && slot->gen == gen;
}

// Whole-folder listing in the order the system gives; unreadable entries are
// passed over.
Result<std::vector<std::filesystem::path>> list_folder(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) return make_error("The stems aren't on this PC: " + ec.message());
  std::vector<std::filesystem::path> entries;
  // This form of increment reports through `ec` instead of throwing. After an error the listing
  // ends with the entries gathered so far.
  for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    entries.push_back(it->path());
  }
  return entries;
}

// Counts reserved capacity at 4 bytes a frame, not what was decoded: four stems of 13,230,000
// frames are 211,680,000 bytes, given as 201.9. No stem may be null.
double memory_mb(const Stems& stems) {
  uint64_t bytes = 0;
  for (const auto& s : stems) bytes += 4 * s->capacity;
  return std::round(double(bytes) / 1048576.0 * 10.0) / 10.0;  // std::round halves away from zero
}

nlohmann::json build_report(uint64_t deck, uint32_t gen, const std::string& sha, uint64_t ready_ms, const Stems& stems,
                            const std::array<uint64_t, 4>& counts, const StemAlignment& alignment) {
  uint64_t longest = 0;
  for (uint64_t c : counts) longest = std::max(longest, c);
  const uint32_t rate = stems[0]->rate == 0 ? 1 : stems[0]->rate;
  nlohmann::json r;
  r["deck"] = deck;
  r["gen"] = gen;
  r["sha"] = sha;
  r["readyMs"] = ready_ms;
  r["memoryMb"] = os::finite_or_null(memory_mb(stems));
  r["seconds"] = os::finite_or_null(double(longest) / double(rate));
  r["align"] = alignment_report(alignment);
  return r;
}

MixerCommand stem_gains_command(uint64_t deck, const std::array<float, 4>& gains) {
  return MixerCommand::for_deck(deck_cmd::kStemGains, uint8_t(deck), StemGainsPayload{gains, 0.0f});
}
MixerCommand stem_mix_command(uint64_t deck, bool on) {
  return MixerCommand::for_deck(deck_cmd::kStemMix, uint8_t(deck), StemMixPayload{kStemMixRampMs, on});
}

}  // namespace

Result<std::filesystem::path> find_stem_file(const std::vector<std::filesystem::path>& entries,
                                             std::string_view name) {
  for (const auto& entry : entries) {
    const std::string file = entry.filename().string();
    if (file == "..") continue;
    // Splits at the last dot, so "vocals.flac" matches "vocals" but "vocals.flac.part" doesn't,
    // its name being "vocals.flac". The first match in listing order wins.
    const size_t dot = file.rfind('.');
    if (dot == std::string::npos || dot == 0) continue;  // no extension
    if (std::string_view(file).substr(0, dot) != name) continue;
    if (std::string_view(file).substr(dot + 1) == "part") continue;  // still being written
    return entry;
  }
  return make_error("The " + std::string(name) + " stem is missing.");
}

Result<nlohmann::json> load_deck_stems(const AudioEngine& engine, uint64_t deck, const std::filesystem::path& folder,
                                       const std::string& sha, uint32_t gen, std::array<float, 4> gains, bool on,
                                       const StemsWaitClock& clock) {
  // Must come before the deck indexes the slots or is narrowed to uint8_t.
  if (deck >= 4) return make_error("No such deck.");

  std::shared_ptr<TrackAudio> song;
  {
    auto st = engine.lock();
    if (!slot_matches(*st, deck, gen)) return make_error(kNewerSong);
    DeckSlot& slot = *st->deck_slots[deck];
    if (slot.stems && slot.stems->key == sha) {
      // A copy, so the stored report never gains the "reused" key. Nothing is opened or decoded on
      // this path, and a command that can't be sent doesn't fail the request.
      nlohmann::json report = slot.stems->report;
      report["reused"] = true;
      (void)send_to_main_mixer(*st, stem_gains_command(deck, gains));
      (void)send_to_main_mixer(*st, stem_mix_command(deck, on));
      return report;
    }
    if (!slot.track) return make_error(kNewerSong);
    // This reference keeps the song alive for the alignment after the lock is released, even if
    // the deck moves on.
    song = slot.track;
  }
  const auto started = std::chrono::steady_clock::now();

  auto entries = list_folder(folder);
  if (!entries) return entries.error();
  std::array<std::filesystem::path, 4> files;
  // All four names are found before any file is opened, so a missing stem starts no decoding.
  for (size_t i = 0; i < 4; ++i) {
    auto found = find_stem_file(*entries, kStemParts[i]);
    if (!found) return found.error();
    files[i] = std::move(*found);
  }

  Stems stems;
  DetachOnFailure guard{stems};
  for (size_t i = 0; i < 4; ++i) {
    auto opened = open_deck_file(files[i]);
    if (!opened) return make_error("A stem file can't be read: " + opened.error_text());
    stems[i] = std::move(*opened);
  }

  const auto wait_from = clock.now();
  for (;;) {
    // The song has to finish too, since the alignment compares against all of it. Completion is
    // tested before the time limit, so a decode seen finished is accepted however late.
    bool done = song->finished.load(std::memory_order_acquire);
    for (const auto& s : stems) done = done && s->finished.load(std::memory_order_acquire);
    if (done) break;
    {
      // Locked in its own scope, so the lock is free again before the sleep.
      auto st = engine.lock();
      if (st->load_generations[deck] != gen) return make_error(kNewerSong);
    }
    if (clock.now() - wait_from > kStemsDecodeLimit) return make_error("The stems took too long to decode.");
    clock.sleep(kStemsPoll);
  }

  std::array<uint64_t, 4> counts{};
  for (size_t i = 0; i < 4; ++i) counts[i] = stems[i]->decoded.load(std::memory_order_acquire);
  std::optional<std::string> decode_error;
  for (const auto& s : stems) {
    if (!decode_error) decode_error = s->error();
  }
  // A decode error is fatal only when some stem has no frames at all; if all four have some, the
  // load goes on with what was decoded. An empty stem without an error also passes, and
  // align_stems then keeps the nominal mapping.
  const bool some_empty = counts[0] == 0 || counts[1] == 0 || counts[2] == 0 || counts[3] == 0;
  if (decode_error && some_empty) return make_error("A stem file can't be read: " + *decode_error);
  for (const auto& s : stems)
    if (s->rate != stems[0]->rate) return make_error("The stems don't match each other (different sample rates).");

  StemAlignment alignment = align_stems(*song, stems, counts);
  const auto ready = std::chrono::steady_clock::now() - started;
  const uint64_t ready_ms = uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(ready).count());
  // Built before the next line moves the alignment away.
  nlohmann::json report = build_report(deck, gen, sha, ready_ms, stems, counts, alignment);
  auto built = make_deck_stems(std::move(alignment), stems, counts);

  // Declared after `guard` and `built`, so a failed return releases the lock before the stems are
  // let go.
  auto st = engine.lock();
  if (!slot_matches(*st, deck, gen)) return make_error(kNewerSong);
  // Sent before the slot changes: a full ring leaves the slot as it was, so
  // the deck and its slot agree and a later request loads again.
  StemsPayload payload{gains, gen, kStemMixRampMs, on};
  if (!send_to_main_mixer(*st, MixerCommand::for_deck(deck_cmd::kStems, uint8_t(deck), payload, built)))
    return make_error("The audio thread isn't responding.");
  // `report` is copied here because it is also the return value.
  st->deck_slots[deck]->stems = DeckSlotStems{sha, std::move(built), report};
  guard.armed = false;  // finished workers; the stems live on in the slot and the deck
  drain_deck_retired(st->decks_handle);
  return report;
}

}  // namespace vt::audio
