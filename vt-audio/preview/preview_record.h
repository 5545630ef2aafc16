// The library preview as the engine keeps it: one `PreviewRecord` in the
// engine state (under the engine state lock) and, per player, one
// `PreviewShared` that the record, the "preview-decode" thread and the mixer
// source share. The audio thread and the decode thread meet only through the
// preview's sample ring and this shared record; nothing of it takes the
// engine state lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "vt-audio/media/error_text.h"

namespace vt::audio {

struct PreviewShared {
  // Fixed by `start_preview` before the record is shared; never change.
  uint64_t start_ms = 0;     // position of the first sample in the ring
  uint64_t duration_ms = 0;  // 0 when the file does not state its length
  uint32_t output_rate = 0;  // of the output whose mixer plays the preview

  // Audio thread adds; status snapshots read.
  std::atomic<uint64_t> frames_played{0};
  std::atomic<uint64_t> underflows{0};
  // Decode thread sets after its last samples; the audio thread reads.
  std::atomic<bool> decode_finished{false};
  // Audio thread sets once the ring ran dry after the decoder finished.
  std::atomic<bool> ended{false};
  // The engine (stop, replace) or the player's drop sets it; the decode
  // thread and the player end when they see it.
  std::atomic<bool> stop{false};

  // Why decoding ended early, when it did. Written by the decode thread,
  // read by status snapshots (engine state lock first, then this one).
  void set_error(std::string text) { error_.set(std::move(text)); }
  std::optional<std::string> error() const { return error_.get(); }

  // Output position in ms: where the player started plus what it played.
  uint64_t position_ms() const {
    const uint64_t rate = output_rate == 0 ? 1 : output_rate;
    const uint64_t played = frames_played.load(std::memory_order_relaxed);
    const uint64_t since = played / rate * 1000 + played % rate * 1000 / rate;
    return start_ms > UINT64_MAX - since ? UINT64_MAX : start_ms + since;
  }

 private:
  ErrorText error_;
};

struct PreviewRecord {
  std::string path;
  std::optional<std::string> key;  // the page's song id
  uint64_t source_id = 0;
  std::shared_ptr<PreviewShared> player;
  uint64_t position_ms = 0;  // where the player started, or where it stood when dropped
  uint64_t duration_ms = 0;
  float gain = 1.0f;
  bool paused = false;
  bool end_reported = false;
  // Set when the outputs stopped and took the player with them; the next
  // opening of the outputs restarts the preview where it stood.
  bool dropped = false;
  // Raised by every play and seek: a start that opened its file outside the
  // engine state lock only installs its player while this is still its own.
  uint64_t request = 0;
};

}  // namespace vt::audio
