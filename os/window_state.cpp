/*
 * Keeps one JSON object per window label in a single file. Both load and save hold the store's
 * mutex and parse the file afresh, so no parsed state lives between calls. Saving swaps in one
 * label's entry and writes the whole document back, which carries the other labels over.
 */
#include "os/window_state.h"

#include <nlohmann/json.hpp>

#include "os/files.h"
#include "os/shell.h"
#include "os/strict_json.h"

namespace vt::os {
namespace {

using nlohmann::json;

json read_all(const std::filesystem::path& file) {
  auto text = read_state_file(file);
  if (!text) return json::object();
  // Read with the depth limit: a file of nested brackets must not cost the
  // start-up its memory.
  auto doc = parse_json(*text);
  if (!doc || !doc->is_object()) return json::object();
  return std::move(doc).value();
}

// Leaves `out` untouched on failure. The range test runs on the 64-bit value before narrowing, so
// 3000000000 is refused instead of wrapping.
bool get_int(const json& o, const char* key, int& out) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_number_integer()) return false;
  auto v = it->get<int64_t>();
  if (v < -1000000 || v > 1000000) return false;
  out = static_cast<int>(v);
  return true;
}

bool get_bool(const json& o, const char* key, bool fallback) {
  auto it = o.find(key);
  return (it != o.end() && it->is_boolean()) ? it->get<bool>() : fallback;
}

}  // namespace

WindowStateStore::WindowStateStore(std::filesystem::path file) : file_(std::move(file)) {}

std::optional<WindowGeometry> WindowStateStore::load(const std::string& label, int min_width,
                                                     int min_height) const {
  std::lock_guard lock(mu_);
  json doc = read_all(file_);
  auto it = doc.find(label);
  if (it == doc.end() || !it->is_object()) return std::nullopt;
  WindowGeometry g;
  if (!get_int(*it, "width", g.width) || !get_int(*it, "height", g.height)) return std::nullopt;
  // The floor of 1 refuses a width of 0 even when the caller's minimum is 0.
  if (g.width < std::max(min_width, 1) || g.height < std::max(min_height, 1)) return std::nullopt;
  // A position counts only as a pair: x may already be stored when y fails, so both go back to 0
  // while the size stays.
  if (!get_int(*it, "x", g.x) || !get_int(*it, "y", g.y)) g.x = g.y = 0;
  g.maximized = get_bool(*it, "maximized", false);
  g.visible = get_bool(*it, "visible", true);
  g.decorated = get_bool(*it, "decorated", true);
  g.fullscreen = get_bool(*it, "fullscreen", false);
  return g;
}

Status WindowStateStore::save(const std::string& label, const WindowGeometry& g) {
  std::lock_guard lock(mu_);
  json doc = read_all(file_);
  json entry = json::object();
  entry["width"] = g.width;
  entry["height"] = g.height;
  entry["x"] = g.x;
  entry["y"] = g.y;
  entry["maximized"] = g.maximized;
  entry["visible"] = g.visible;
  entry["decorated"] = g.decorated;
  entry["fullscreen"] = g.fullscreen;
  doc[label] = std::move(entry);
  // With `replace`, a label holding invalid UTF-8 gets substitute characters; the default handler
  // would throw.
  return write_file_atomic(file_, doc.dump(-1, ' ', false, json::error_handler_t::replace));
}

}  // namespace vt::os
