/*
 * Takes a consistent copy of the sequenced report members without a lock. It reads the sequence,
 * copies the rows, and reads the sequence again; the copy counts only if the number was even and
 * has not moved. The reader writes nothing shared, so a collision costs a retry here and never
 * delays the audio thread.
 */
#include "vt-audio/decks/deck_reports.h"

#include <atomic>
#include <thread>

namespace vt::audio {
namespace {

void spin_pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

}  // namespace

std::optional<DeckSnapshot> read_deck_reports(const DeckReports& reports) {
  int failed = 0;
  while (failed < kDeckReportTries) {
    // The acquire pairs with the release in end_publish: an even value seen here makes that
    // publish's stores visible to the copies below.
    const uint64_t before = reports.sequence.load(std::memory_order_acquire);
    if (before & 1) {
      // The first 51 odd readings pause in place; later ones give up the time slice so a preempted
      // writer can run.
      if (failed <= 50) {
        spin_pause();
      } else {
        std::this_thread::yield();
      }
      ++failed;
      continue;
    }
    DeckSnapshot s;
    for (size_t d = 0; d < 4; ++d) {
      const DeckReportRow& row = reports.rows[d];
      DeckSnapshotRow& out = s.rows[d];
      out.position_sec = row.position_sec.load(std::memory_order_relaxed);
      out.speed = row.speed.load(std::memory_order_relaxed);
      out.underflows = row.underflows.load(std::memory_order_relaxed);
      out.gen = row.gen.load(std::memory_order_relaxed);
      out.events = row.events.load(std::memory_order_relaxed);
      out.meter = row.meter.load(std::memory_order_relaxed);
      out.playing = row.playing.load(std::memory_order_relaxed) != 0;
      out.loaded = row.loaded.load(std::memory_order_relaxed) != 0;
      out.key_lock_active = row.key_lock_active.load(std::memory_order_relaxed) != 0;
    }
    s.audible_at_us = reports.audible_at_us.load(std::memory_order_relaxed);
    s.master_meters = {reports.master_meters[0].load(std::memory_order_relaxed),
                       reports.master_meters[1].load(std::memory_order_relaxed)};
    // Keeps the copies above from moving past the second sequence read.
    std::atomic_thread_fence(std::memory_order_acquire);
    // Had the sequence gone from 6 to 7 or 8 meanwhile, the rows could mix two reports, so the
    // copy is dropped.
    if (reports.sequence.load(std::memory_order_relaxed) == before) {
      s.generation = before / 2;
      return s;
    }
    ++failed;
  }
  return std::nullopt;
}

}  // namespace vt::audio
