#include "app/protocol/body_limits.h"

#include <array>

#include "os/json_scan.h"

namespace vt::app {

namespace {

struct RouteBody {
  std::string_view path;
  bool prefix;  // `path` begins the route rather than naming it whole
  BodyLimit limit;
};

constexpr BodyLimit kRaw{kRawBodyBytes, 0};
constexpr BodyLimit kList{kListBodyBytes, kListBodyValues};

// POST routes whose bodies are not small JSON. Everything else under
// "/__desktop/" takes kJsonBodyBytes, and so do embedded files, which read
// no body.
constexpr std::array kPostBodies = {
    RouteBody{"/__desktop/library/tracks", false, kList},
    RouteBody{"/__desktop/library/files/add", false, kList},
    RouteBody{"/__desktop/library/waveform/", true, kRaw},
    RouteBody{"/__desktop/audio/sampler/cache", false, kRaw},
    RouteBody{"/__desktop/audio/sampler/pcm", false, kRaw},
    RouteBody{"/__desktop/rec/page", false, kRaw},
    RouteBody{"/__desktop/rec/mp3", false, kRaw},
    RouteBody{"/__desktop/cloud/add", false, kList},
    RouteBody{"/__desktop/cloud/keep", false, kList},
    RouteBody{"/__desktop/cloud/remove", false, kList},
    RouteBody{"/__desktop/stems/part", false, kRaw},
    RouteBody{"/__desktop/midi/send", false, kList},
};

}  // namespace

BodyLimit request_body_limit(std::string_view method, std::string_view path) {
  // Forwarded as they came: the web service judges them.
  if (path.starts_with("/api/") || path.starts_with("/videos/")) return kRaw;
  if (method == "POST") {
    for (const RouteBody& r : kPostBodies)
      if (r.prefix ? path.starts_with(r.path) : path == r.path) return r.limit;
  }
  return BodyLimit{kJsonBodyBytes, 0};
}

bool body_fits(std::string_view body, const BodyLimit& limit) {
  if (body.size() > limit.bytes) return false;
  if (limit.values == 0) return true;
  // Every element or member after a container's first follows a comma, and
  // every container opens with a bracket: their count bounds the values a
  // reader would build, without building them.
  size_t values = 1;
  return os::each_byte_outside_strings(body, [&](char c) {
    return !((c == ',' || c == '[' || c == '{') && ++values > limit.values);
  });
}

}  // namespace vt::app
