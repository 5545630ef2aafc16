// Window geometry kept between runs in one JSON file (".window-state.json"):
// size, position, maximized, visible, decorations and fullscreen per label.
// A missing or unreadable file (one nested deeper than the JSON reader's limit
// included), or an entry that makes no sense, means the window opens with its
// built-in size.
#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "os/result.h"

namespace vt::os {

struct WindowGeometry;

class WindowStateStore {
 public:
  explicit WindowStateStore(std::filesystem::path file);

  // The saved geometry of `label`, when the file holds a usable one (a size
  // of at least the window's minimum).
  std::optional<WindowGeometry> load(const std::string& label, int min_width, int min_height) const;
  // Records the geometry of `label` and rewrites the file. A minimized
  // window is saved with its last geometry, not as minimized.
  Status save(const std::string& label, const WindowGeometry& geometry);

  const std::filesystem::path& file() const { return file_; }

 private:
  std::filesystem::path file_;
  mutable std::mutex mu_;
};

}  // namespace vt::os
