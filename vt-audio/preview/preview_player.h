// The library preview player: one file decoded on a "preview-decode" thread,
// resampled to the output rate and written into a two-second sample ring,
// which a `PreviewPlayer` source drains into the headphone bus of the output
// that carries it. The decode thread, the audio thread and the engine meet
// only through the ring and the player's `PreviewShared`.
//
// Starting is split in two so that a slow or network file does not hold the
// engine state lock: `open_preview_file` opens, probes and seeks the file
// without the lock; `start_preview` (lock held) starts the decode thread and
// hands the player to the mixer. Every start, first or restart, goes through
// both steps.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>

#include "os/result.h"
#include "vt-audio/engine/engine.h"
#include "vt-audio/preview/preview_record.h"
#include "vt-audio/mixer/sample_ring.h"
#include "vt-audio/mixer/signal_source.h"

namespace vt::audio {

// An opened and probed file, positioned for its first packet; owns the
// reader and the decoder until the decode thread takes them.
struct PreviewFile;
struct PreviewFileDeleter {
  void operator()(PreviewFile* file) const;
};
using PreviewFilePtr = std::unique_ptr<PreviewFile, PreviewFileDeleter>;

// Opens `path` for a preview that starts at `start_seconds` (a positive
// finite start seeks accurately; a refused seek starts at 0). Any thread,
// no lock. Errors are the page's sentences.
Result<PreviewFilePtr> open_preview_file(const std::filesystem::path& path, double start_seconds);

// The file's duration in ms (0 unknown) and where its first sample lies.
uint64_t preview_file_duration_ms(const PreviewFile& file);
uint64_t preview_file_start_ms(const PreviewFile& file);

// Engine state lock held. Starts the opened file's decode thread and adds
// its player to the first output that carries the headphone bus (paused at
// once when `paused`), then points the preview record at it: the old
// player is stopped and its source removed. The record, with the path and
// key its play gave it, must exist ("Nothing is previewing." otherwise). On
// failure the record is left as it was.
Status start_preview(EngineState& state, PreviewFilePtr file, float gain, bool paused);

// The first open output carrying the headphone bus, or null.
OutputStream* cue_output(EngineState& state);

// The mixer source of one player: the ring's reading half and the shared
// record. Dropping it stops the decode thread.
class PreviewPlayer final : public SignalSource {
 public:
  PreviewPlayer(SampleRingConsumer ring, std::shared_ptr<PreviewShared> shared);
  ~PreviewPlayer() override;
  bool render(std::span<float> buffer, uint32_t rate) override;

  SampleRingConsumer ring;
  std::shared_ptr<PreviewShared> shared;
  std::unique_ptr<float[]> scratch;  // the ring is read through it, then added
};

// Audio thread. Adds up to buffer.size() ring samples (whole frames) into
// `buffer`; false once the player has ended or was stopped.
bool render_preview(PreviewPlayer& player, std::span<float> buffer, uint32_t rate);

// Decode thread. Writes all of `samples`, waiting 3 ms at a time while the
// ring is full; false when the player was stopped first.
bool push_preview_samples(SampleRingProducer& ring, std::span<const float> samples, const PreviewShared& shared);

}  // namespace vt::audio
