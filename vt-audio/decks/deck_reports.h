// The deck snapshot the audio thread publishes at the end of every decks
// render and "deck-reports" reads every 5 ms. Written only by the audio thread
// that runs the main mixer; read by any thread. Every member is an atomic so
// readers never race in C++ terms; the rows, the audible time and the master
// meters are also sequence-locked (odd `sequence` while they change) so a
// reader can take a consistent copy. The other members are single values
// written in place or by atomic addition.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>

namespace vt::audio {

struct DeckReportRow {
  // Published inside the sequence window.
  std::atomic<double> position_sec{0.0};
  std::atomic<double> speed{0.0};
  std::atomic<uint64_t> underflows{0};  // atomic add
  // Scratch diagnostics, written in place.
  std::atomic<double> hand_lead_ms{0.0};
  std::atomic<double> hand_pos_sec{0.0};
  std::atomic<double> servo_target_sec{0.0};
  std::atomic<double> scratch_base_ms{0.0};
  std::atomic<double> scratch_engine{0.0};
  std::atomic<uint64_t> stem_probe_frames{0};
  std::atomic<uint32_t> gen{0};
  std::atomic<uint32_t> events{0};  // atomic add: every change the page must see
  std::atomic<float> meter{0.0f};
  std::atomic<uint32_t> fx_state{0};
  std::atomic<uint32_t> stem_state{0};
  std::atomic<float> stem_probe_max{0.0f};
  std::atomic<uint8_t> playing{0};
  std::atomic<uint8_t> loaded{0};
  std::atomic<uint8_t> key_lock_active{0};
};

struct DeckReports {
  std::array<DeckReportRow, 4> rows;
  std::atomic<uint64_t> audible_at_us{0};
  std::atomic<uint64_t> sequence{0};
  std::atomic<uint64_t> render_us_total{0};  // atomic add by the decks render
  std::atomic<uint64_t> render_us_max{0};
  // Block clock statistics, kept by the mixer's block render.
  std::atomic<uint64_t> clock_jitter_sum_us{0};
  std::atomic<uint64_t> clock_jitter_count{0};
  std::atomic<uint64_t> clock_jitter_peak_us{0};
  std::atomic<uint64_t> sampler_pads{0};  // bit i: pad i sounds; outside the sequence
  std::array<std::atomic<float>, 2> master_meters{};

  // Audio thread: bracket the writes of the sequenced members.
  // The odd step is an acquiring read-modify-write so the member stores that
  // follow cannot move ahead of it; the even step releases them.
  void begin_publish() { sequence.fetch_add(1, std::memory_order_acq_rel); }
  void end_publish() { sequence.fetch_add(1, std::memory_order_release); }
};

// The reader's consistent copy of the sequenced members.
struct DeckSnapshotRow {
  double position_sec = 0.0;
  double speed = 0.0;
  uint64_t underflows = 0;
  uint32_t gen = 0;
  uint32_t events = 0;
  float meter = 0.0f;
  bool playing = false;
  bool loaded = false;
  bool key_lock_active = false;
};
struct DeckSnapshot {
  std::array<DeckSnapshotRow, 4> rows;
  uint64_t audible_at_us = 0;
  std::array<float, 2> master_meters{};
  uint64_t generation = 0;  // reports published so far: the sequence / 2
};

inline constexpr int kDeckReportTries = 1000;

// Any thread but the audio thread: a consistent copy, or nothing after
// `kDeckReportTries` failed attempts (a writer stuck mid-block). Never waits
// on the writer; spins briefly, then yields.
std::optional<DeckSnapshot> read_deck_reports(const DeckReports& reports);

}  // namespace vt::audio
