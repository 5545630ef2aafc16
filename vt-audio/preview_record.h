// Placeholder for the engine's record of the running library preview, with
// the members the engine's preview operations use; the preview code fills in
// `PreviewShared` and may extend the record.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace vt::audio {

struct PreviewShared;  // shared with the preview's decode thread and mixer source

struct PreviewRecord {
  std::string path;
  std::optional<std::string> key;  // the page's song id
  uint64_t source_id = 0;
  std::shared_ptr<PreviewShared> player;
  uint64_t position_ms = 0;
  uint64_t duration_ms = 0;
  float gain = 1.0f;
  bool paused = false;
  bool end_reported = false;
};

}  // namespace vt::audio
