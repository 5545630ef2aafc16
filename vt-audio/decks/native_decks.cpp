/*
 * Holds the mixer's side of the decks: commands change deck, sampler and bus state between chunks,
 * and each `render` call turns that state into one chunk of master and cue sound. The decks and
 * then the sampler are handed a cleared program bus, which the master stage takes last together
 * with the cue. What other threads may read goes out as relaxed atomic stores between
 * `begin_publish` and `end_publish`. Whatever depends on the output rate is built in the
 * constructor and again in `set_sample_rate`, which has to run before rendering at a new rate.
 */
#include "vt-audio/decks/native_decks.h"

#include <algorithm>

#include "os/clock.h"
#include "vt-audio/decks/deck_render.h"
#include "vt-audio/decks/key_lock.h"
#include "vt-audio/mixer/saturate.h"

namespace vt::audio {
namespace {

// The product is taken in 128 bits because a 10 MHz counter times 1'000'000 would pass 64 bits
// after about 21 days of uptime. A frequency of 0 gives 0 instead of a division by zero.
uint64_t counter_us() {
  const auto count = static_cast<unsigned __int128>(os::perf_counter());
  const auto freq = static_cast<unsigned __int128>(os::perf_frequency());
  return freq ? static_cast<uint64_t>(count * 1'000'000 / freq) : 0;
}

// The follow-the-hand path blends a change over 5 ms of output frames.
uint32_t hand_blend_frames(uint32_t rate) {
  // 48000 Hz gives 240 frames. The result is at least 1, so a tiny rate still gets a blend that
  // can count down.
  const auto n = saturate_round<uint32_t>(0.005 * static_cast<double>(rate));
  return n < 2 ? 1 : n;
}

}  // namespace

NativeDecks::NativeDecks(DecksInit init)
    : Decks(init.reports),
      track_returns_(std::move(init.retired_tracks)),
      sample_returns_(std::move(init.retired_samples)) {
  // `set_sample_rate` returns early for an unchanged rate, so an output running at the initial
  // rate depends on what is built here.
  for (auto& d : decks_) {
    d.fx_rack = build_fx_rack(output_rate_);
    make_deck_stretcher(d, output_rate_);
    d.blend_len = hand_blend_frames(output_rate_);
  }
}

void NativeDecks::apply_command(MixerCommand&& c) {
  if (c.is_deck_command()) {
    if (c.deck >= decks_.size()) return;  // the record releases what it owns
    apply_deck_command(decks_[c.deck], c, DeckEnv{output_rate_, reports().rows[c.deck], track_returns_});
    return;
  }
  switch (c.code) {
    case cmd::kMasterLevels: {
      const auto p = c.payload<MasterLevelsPayload>();
      bus_.levels = MasterLevels{p.volume, p.program, p.hp_mix, p.hp_volume, p.cue_separate};
      break;
    }
    case cmd::kPauseAllDecks:
      stop_all();
      break;
    case cmd::kSampler:
      apply_sampler_command(sampler_, c, sample_returns_);
      break;
    default:
      break;
  }
}

// Publishes the stop itself, so readers need not wait for the next chunk. `events` goes up just
// for decks that were moving, so pausing twice counts once.
void NativeDecks::stop_all() {
  DeckReports& r = reports();
  r.begin_publish();
  for (size_t i = 0; i < decks_.size(); ++i) {
    Deck& d = decks_[i];
    DeckReportRow& row = r.rows[i];
    if (d.playing || d.scratching) {
      d.playing = d.scratching = false;
      d.speed = 0;
      d.start_ramp_left = d.brake_left = d.backspin_left = d.resume_left = 0;
      d.run_gain = 0;
      row.events.fetch_add(1, std::memory_order_relaxed);
    }
    row.playing.store(0, std::memory_order_relaxed);
    row.position_sec.store(d.position / d.song_rate(), std::memory_order_relaxed);
  }
  r.end_publish();
}

void NativeDecks::render(std::span<float> master, std::span<float> cue, uint32_t rate, uint64_t audible_us,
                         double start_s, double frame_s) {
  const uint64_t t0 = counter_us();
  // Samples are interleaved stereo, hence the halving. One call covers at most `kMaxChunkFrames`,
  // and `cue` must hold at least `2 * frames` samples.
  const uint32_t frames = static_cast<uint32_t>(std::clamp<size_t>(master.size() / 2, 1, kMaxChunkFrames));
  rate = std::max<uint32_t>(rate, 1);
  for (auto& d : decks_) {
    d.chunk_start_time = start_s;
    d.seconds_per_frame = frame_s;
    // Hand packets drained after this chunk take its end as their "now".
    d.chunk_end_time = start_s + frames * frame_s;
  }
  const std::span<float> program = std::span<float>(program_bus_).first(2 * frames);
  std::fill(program.begin(), program.end(), 0.0f);
  const MasterLevels levels = bus_.levels;
  const ChunkConstants k = make_chunk_constants(rate, frames);

  DeckReports& r = reports();
  std::array<DeckRow, 4> rows;
  // The rows are collected first and stored later, which keeps the publish window free of
  // rendering work.
  for (size_t i = 0; i < decks_.size(); ++i) {
    rows[i] = render_deck(decks_[i], DeckChunk{k, levels, r.rows[i], program, cue.first(2 * frames)});
  }
  render_sampler(sampler_, rate, program);
  r.sampler_pads.store(sampler_.playing_pads, std::memory_order_relaxed);
  render_master(bus_, program, master.first(2 * frames), cue.first(2 * frames));

  r.begin_publish();
  for (size_t i = 0; i < decks_.size(); ++i) {
    DeckReportRow& row = r.rows[i];
    row.position_sec.store(rows[i].position_sec, std::memory_order_relaxed);
    row.speed.store(rows[i].speed, std::memory_order_relaxed);
    row.gen.store(rows[i].gen, std::memory_order_relaxed);
    row.meter.store(rows[i].meter, std::memory_order_relaxed);
    row.playing.store(rows[i].playing ? 1 : 0, std::memory_order_relaxed);
    row.loaded.store(rows[i].loaded ? 1 : 0, std::memory_order_relaxed);
  }
  r.master_meters[0].store(bus_.meters[0], std::memory_order_relaxed);
  r.master_meters[1].store(bus_.meters[1], std::memory_order_relaxed);
  // The stamp belongs to the chunk's end: 480 frames at 48000 Hz add 10000 us. Widening first
  // matters, as 4295 frames times 1'000'000 already exceeds 32 bits.
  r.audible_at_us.store(audible_us + uint64_t{frames} * 1'000'000 / rate, std::memory_order_relaxed);
  r.end_publish();

  const uint64_t t1 = counter_us();
  const uint64_t took = t1 > t0 ? t1 - t0 : 0;
  r.render_us_total.fetch_add(took, std::memory_order_relaxed);
  uint64_t seen = r.render_us_max.load(std::memory_order_relaxed);
  // A failed exchange reloads `seen`, so the loop ends once the stored maximum is at least `took`.
  while (took > seen && !r.render_us_max.compare_exchange_weak(seen, took, std::memory_order_relaxed)) {
  }
}

void NativeDecks::set_sample_rate(uint32_t rate) {
  if (rate == 0 || rate == output_rate_) return;
  output_rate_ = rate;
  // Everything built for one rate is re-made here, on the output's thread
  // before it renders, so the render never allocates or frees for it.
  for (auto& d : decks_) {
    make_deck_stretcher(d, rate);
    d.strip.eq_cache.reset();
    d.blend_len = hand_blend_frames(rate);
    // The effect's kind and wet level are read before the old rack is replaced, then set on the
    // new one, so a rate change keeps the user's effect.
    const uint8_t kind = d.fx_rack ? d.fx_rack->kind : kFxNone;
    const float wet = d.fx_rack ? d.fx_rack->wet : 0.0f;  // set_fx makes a NaN 0.35 and clamps
    d.fx_rack = build_fx_rack(rate);
    set_fx(*d.fx_rack, kind, wet);
  }
}

std::unique_ptr<Decks> create_decks(DecksInit init) { return std::make_unique<NativeDecks>(std::move(init)); }

}  // namespace vt::audio
