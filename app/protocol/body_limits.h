// How much body each route reads. A body comes whole in memory; a JSON reader
// then costs up to about thirty times its size (a list of tiny values), so a
// route that parses its body takes only what it needs: the small settings and
// commands a little, the routes that carry a list of songs or paths a lot
// but a bounded count of values. Bodies a route keeps as bytes (uploads,
// sound, files forwarded to the web service) are bounded by what the route
// itself checks and by the transport; a body sent with an embedded file's
// address, which nothing reads, takes no more than a command. Past its limit
// a request is answered 413 before its route runs, and a transport that
// reads bodies itself (the loopback server) refuses it from the head alone.
#pragma once

#include <cstddef>
#include <string_view>

namespace vt::app {

struct BodyLimit {
  size_t bytes = 0;
  // JSON values the body may hold (elements and members, counted by their
  // separators); 0: not counted.
  size_t values = 0;
};

// Bodies that are commands or settings.
inline constexpr size_t kJsonBodyBytes = size_t(1) << 20;
// Bodies that carry lists (song ids, dropped paths, a cloud folder's songs,
// MIDI bytes): a cloud import of tens of thousands of songs fits.
inline constexpr size_t kListBodyBytes = size_t(32) << 20;
inline constexpr size_t kListBodyValues = 1'000'000;
// Bodies kept as bytes; the transport takes no more than this either.
inline constexpr size_t kRawBodyBytes = size_t(512) << 20;

inline constexpr std::string_view kBodyTooLargeError = "This request is too large for Vantz Tolve DJ.";

// The limit of a request's body by its method and path (raw, not decoded).
BodyLimit request_body_limit(std::string_view method, std::string_view path);

// Whether `body` fits `limit`: its size, and for a counted limit the number
// of JSON values it could hold.
bool body_fits(std::string_view body, const BodyLimit& limit);

}  // namespace vt::app
