/*
 * Builds monitor tables, one fixed and one read from JSON, and answers where a rectangle stands
 * among them. On the JSON path read_strict settles the shape first, and the loop after it adds the
 * range checks that the schema does not express. Placement runs from centred_position through
 * nearest_monitor to monitor_under, so overlap decides first and the distance to a work area
 * counts only when nothing overlaps. Edges are added in 64 bits, because a 32-bit position plus an
 * unsigned 32-bit extent can leave the 32-bit range.
 */
#include "os/simulated_monitors.h"

#include <algorithm>
#include <cstdint>
#include <limits>

#include "os/strict_json.h"

namespace vt::os {

std::vector<Monitor> default_simulated_monitors() {
  Monitor m;
  m.name = "Virtual-1";
  m.size = {1920, 1080};
  m.work_size = {1920, 1040};
  m.primary = true;
  return {m};
}

Result<std::vector<Monitor>> simulated_monitors_from_json(std::string_view body) {
  using namespace json_schema;
  static const Type kMonitor = record("Monitor", {
      optional("name", string()),
      required("x", i64()),
      required("y", i64()),
      required("width", u32()),
      required("height", u32()),
      optional("workX", i64()),
      optional("workY", i64()),
      optional("workWidth", u32()),
      optional("workHeight", u32()),
      field("scale", f64(), 1.0),
      field("primary", boolean(), false),
  });
  static const Type kTable = record("Monitors", {required("monitors", list_of(kMonitor))});
  auto read = read_strict(body, kTable);
  if (!read) return Error{read.error_text()};
  // A key left out arrives as null and takes the fallback. A number that does not fit int32_t,
  // such as 2147483648, gives nullopt, and the caller then refuses the whole table.
  auto coordinate = [](const nlohmann::json& v, int64_t fallback) -> std::optional<int32_t> {
    int64_t n = v.is_null() ? fallback : v.get<int64_t>();
    if (n < std::numeric_limits<int32_t>::min() || n > std::numeric_limits<int32_t>::max()) return std::nullopt;
    return int32_t(n);
  };
  std::vector<Monitor> out;
  // Each m is const, where operator[] must not be asked for a missing key. The schema ensures that
  // every key is there, as null or its default when it was left out.
  for (const auto& m : (*read)["monitors"]) {
    Monitor mon;
    if (!m["name"].is_null()) mon.name = m["name"].get<std::string>();
    auto x = coordinate(m["x"], 0), y = coordinate(m["y"], 0);
    if (!x || !y) return Error{"a monitor lies outside the 32-bit desktop"};
    mon.position = {*x, *y};
    mon.size = {m["width"].get<uint32_t>(), m["height"].get<uint32_t>()};
    // The fallback is the monitor's own origin, not 0: a monitor at x 1920 without workX has its
    // work area start at 1920.
    auto wx = coordinate(m["workX"], *x), wy = coordinate(m["workY"], *y);
    if (!wx || !wy) return Error{"a work area lies outside the 32-bit desktop"};
    mon.work_position = {*wx, *wy};
    mon.work_size = {m["workWidth"].is_null() ? mon.size.width : m["workWidth"].get<uint32_t>(),
                     m["workHeight"].is_null() ? mon.size.height : m["workHeight"].get<uint32_t>()};
    mon.scale = m["scale"].get<double>();
    // Written as a negation so that a NaN would be refused along with zero and negative values.
    if (!(mon.scale > 0)) return Error{"a monitor's scale must be above 0"};
    mon.primary = m["primary"].get<bool>();
    out.push_back(std::move(mon));
  }
  return out;
}

std::optional<Monitor> monitor_under(const std::vector<Monitor>& monitors, PhysicalPosition position,
                                     PhysicalSize size) {
  std::optional<Monitor> best;
  int64_t best_area = 0;
  for (const Monitor& m : monitors) {
    // Right edge of the overlap minus its left edge. A window at x 1900 and 100 wide, against a
    // monitor from 0 to 1920, gives 1920 - 1900 = 20.
    int64_t across = std::min<int64_t>(int64_t(position.x) + size.width, int64_t(m.position.x) + m.size.width) -
                     std::max<int64_t>(position.x, m.position.x);
    int64_t down = std::min<int64_t>(int64_t(position.y) + size.height, int64_t(m.position.y) + m.size.height) -
                   std::max<int64_t>(position.y, m.position.y);
    // Both spans are tested before they are multiplied, as two negative ones would give a positive
    // area for a monitor lying diagonally away.
    if (across <= 0 || down <= 0) continue;
    if (across * down > best_area) {
      best_area = across * down;
      best = m;
    }
  }
  return best;
}

namespace {
// Squared distance from a point to a rectangle (0 inside it).
int64_t distance2(int64_t px, int64_t py, PhysicalPosition at, PhysicalSize size) {
  // Distance along one axis: with lo 0 and hi 1920, -5 gives 5, 2000 gives 80 and 700 gives 0.
  auto gap = [](int64_t v, int64_t lo, int64_t hi) { return v < lo ? lo - v : v > hi ? v - hi : 0; };
  int64_t dx = gap(px, at.x, int64_t(at.x) + size.width);
  int64_t dy = gap(py, at.y, int64_t(at.y) + size.height);
  return dx * dx + dy * dy;
}
}  // namespace

std::optional<Monitor> nearest_monitor(const std::vector<Monitor>& monitors, PhysicalPosition position,
                                       PhysicalSize size) {
  if (auto under = monitor_under(monitors, position, size)) return under;
  int64_t cx = int64_t(position.x) + size.width / 2, cy = int64_t(position.y) + size.height / 2;
  std::optional<Monitor> best;
  int64_t best_distance = 0;
  for (const Monitor& m : monitors) {
    int64_t d = distance2(cx, cy, m.work_position, m.work_size);
    // The test of best takes the first monitor at whatever distance, so the starting 0 in
    // best_distance is never compared.
    if (!best || d < best_distance) {
      best = m;
      best_distance = d;
    }
  }
  return best;
}

PhysicalPosition centred_position(const std::vector<Monitor>& monitors, PhysicalPosition position,
                                  PhysicalSize size) {
  auto m = nearest_monitor(monitors, position, size);
  if (!m) return position;
  auto middle = [](int32_t start, uint32_t room, uint32_t extent) {
    // A frame larger than the room gets a negative offset and overhangs both ends alike: start 0,
    // room 1040 and extent 1200 give -80.
    return int32_t(int64_t(start) + (int64_t(room) - int64_t(extent)) / 2);
  };
  return {middle(m->work_position.x, m->work_size.width, size.width),
          middle(m->work_position.y, m->work_size.height, size.height)};
}

}  // namespace vt::os
