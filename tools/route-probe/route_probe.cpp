/*
 * Makes random HTTP requests, sends them one at a time to a port on the loopback address and sorts
 * the answers into expected ones and faults. For each round run_probe has random_request draw the
 * parts, wire_text join them and send_wire exchange them over a connection of its own;
 * undocumented_answer then judges the status and describe puts a request into a printable line for
 * the report. One generator feeds the draws, so their order matters: a new list entry or an extra
 * draw changes what a seed produces. A seed repeats its requests with the same build and port, as
 * the distributions differ between standard libraries.
 */
#include "tools/route-probe/route_probe.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "os/strict_json.h"

namespace vt::probe {
namespace {

using Rng = std::mt19937_64;
using nlohmann::json;

// The program's routes, and a few paths beside them. "/__desktop/close" is
// left out: its "quit" ends the program, as it should.
constexpr const char* kPaths[] = {
    "/", "/index.html", "/online/index.html", "/online/js/studio.js", "/missing.js", "/api", "/API/x", "/apix/",
    "/api/online/status", "/api/controllers/profiles", "/api/controllers/profiles/pioneer",
    "/api/controllers/directory",
    "/api/controllers/system/registry", "/api/controllers/system/packages/x", "/api/dj/workspace",
    "/api/admin/machine-state/", "/api/auth/logout", "/api/cloud/abc/content", "/api/ai-stems/jobs", "/api/x",
    "/videos/tour.mp4", "/videos/", "/__desktop", "/__desktop/", "/__desktop/info", "/__desktop/auth/status",
    "/__desktop/auth/start", "/__desktop/auth/cancel", "/__desktop/auth/reopen", "/__desktop/auth/signout",
    "/__desktop/controller-support", "/__desktop/diagnostics", "/__desktop/diagnostics/export", "/__desktop/libwin",
    "/__desktop/libwin/log", "/__desktop/net", "/__desktop/notify/test", "/__desktop/open-external",
    "/__desktop/paths/x", "/__desktop/playback", "/__desktop/power", "/__desktop/prefs", "/__desktop/screen",
    "/__desktop/screen/open", "/__desktop/screen/close", "/__desktop/screen/config", "/__desktop/session",
    "/__desktop/session/answer", "/__desktop/update", "/__desktop/update/check", "/__desktop/update/download",
    "/__desktop/update/restart", "/__desktop/update/settings", "/__desktop/library/status",
    "/__desktop/library/search", "/__desktop/library/tracks", "/__desktop/library/unanalyzed",
    "/__desktop/library/analysis/t1", "/__desktop/library/waveform/t1", "/__desktop/library/files/add",
    "/__desktop/library/folders/add", "/__desktop/library/folders/remove", "/__desktop/library/folders/rescan",
    "/__desktop/library/scan/pause", "/__desktop/library/scan/resume", "/__desktop/library/scan/cancel",
    "/__desktop/media/t1", "/__desktop/audio/decks", "/__desktop/audio/status", "/__desktop/audio/devices",
    "/__desktop/audio/process", "/__desktop/audio/sampler", "/__desktop/audio/preview", "/__desktop/audio/asio/probe",
    "/__desktop/audio/diagnostics", "/__desktop/audio/sampler/cache", "/__desktop/audio/config",
    "/__desktop/audio/verify", "/__desktop/audio/latency", "/__desktop/audio/asio/panel",
    "/__desktop/audio/sampler/pcm", "/__desktop/audio/signal/tone", "/__desktop/audio/signal/stop",
    "/__desktop/audio/preview/play", "/__desktop/audio/preview/seek", "/__desktop/audio/preview/gain",
    "/__desktop/audio/preview/stop", "/__desktop/audio/preview/pause", "/__desktop/audio/capture/start",
    "/__desktop/audio/capture/stop", "/__desktop/rec", "/__desktop/rec/start", "/__desktop/rec/stop",
    "/__desktop/rec/pause", "/__desktop/rec/anchor", "/__desktop/rec/page", "/__desktop/rec/file",
    "/__desktop/rec/mp3", "/__desktop/rec/mp3/done", "/__desktop/rec/reveal", "/__desktop/rec/folder",
    "/__desktop/rec/folder/choose", "/__desktop/cloud", "/__desktop/cloud/x", "/__desktop/stems",
    "/__desktop/stems/lookup", "/__desktop/stems/file", "/__desktop/stems/part", "/__desktop/stems/commit",
    "/__desktop/stems/cap", "/__desktop/stems/clear", "/__desktop/midi/devices", "/__desktop/midi/send",
    "/__desktop/midi/x", "/.vantz-webview/shim.js", "/.vantz-webview/drop", "/.vantz-webview/midi/plug",
    "/.vantz-webview/midi/unplug", "/.vantz-webview/midi/deliver", "/.vantz-webview/midi/written",
};

// Well-formed values stand beside ones at the edges. The offset 18446744073709551615 is the
// largest unsigned 64-bit number, so adding a length to it wraps round.
constexpr const char* kQueries[] = {
    "id=t1",        "id=-1",         "sha=" "0123456789abcdef0123456789abcdef01234567",
    "sha=zz",       "q=a%20b",       "path=/etc/passwd",
    "path=../../x", "offset=0&length=10", "offset=18446744073709551615&length=99999999999",
    "limit=5&offset=-3", "frame=1&rate=48000&silent=99999999999", "wav=x.wav",
    "label=main",   "page=2",        "t=%00%ff",
};

// Field names for bodies. random_value puts a value of any kind under any of them, so a name here
// says nothing about the type that is sent with it.
constexpr const char* kKeys[] = {
    "id",       "ids",     "path",     "paths",   "name",         "format",   "folder", "url",     "msg",
    "sha",      "bytes",   "key",      "deck",    "gain",         "paused",   "discard", "frame",  "qpcUs",
    "file",     "wav",     "keepWav",  "restore", "undocked",     "recording", "decksPlaying", "capMb", "channel",
    "autoCheck", "keepAwake", "notifications", "count", "device", "rate", "seconds", "master", "headphones",
    "bpm",      "grid",    "musicalKey", "answer",  "input",        "output",   "messages", "isDir",  "sampleRate",
};

// N comes from the array type, and the distribution includes both ends, hence N - 1. An entry
// listed more than once is drawn more often. The result refers into the array, so it must be used
// or copied while the array lives.
template <class T, size_t N>
const T& pick(Rng& rng, const T (&items)[N]) {
  return items[std::uniform_int_distribution<size_t>(0, N - 1)(rng)];
}

bool chance(Rng& rng, double p) { return std::bernoulli_distribution(p)(rng); }

// Both ends are included, and lo must not be above hi.
int number(Rng& rng, int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); }

// Bytes of any value but CR and LF, which would end the line they stand in.
std::string line_bytes(Rng& rng, size_t max) {
  // The length may be 0, so a caller can also get an empty string.
  std::string s(size_t(number(rng, 0, int(max))), '\0');
  for (char& c : s) {
    do c = char(number(rng, 0, 255));
    while (c == '\r' || c == '\n');
  }
  return s;
}

// Past depth 3 the draw stops at 6, which leaves scalars and the empty array and so ends the
// recursion. random_body starts its members at depth 1, so arrays and objects with content can
// stand at depths 1, 2 and 3.
json random_value(Rng& rng, int depth) {
  switch (number(rng, 0, depth > 3 ? 6 : 8)) {
    case 0: return nullptr;
    case 1: return chance(rng, 0.5);
    case 2: {
      // These are doubles, so even the whole numbers are written with a fraction, 2 as 2.0.
      // 4294967296 is one more than 32 unsigned bits hold, and 1e300 fits no integer type.
      static const double kNumbers[] = {0, -1, 1.5, 2, 4294967296.0, 1e300, -9.2e18, 0.001, 48000, 120};
      return pick(rng, kNumbers);
    }
    // Kept as an unsigned integer, unlike the doubles above, and too large for a signed 64-bit
    // one.
    case 3: return uint64_t(18446744073709551615ull);
    case 4: {
      static const char* kTexts[] = {"", "t1", "main", "/etc", "../../etc/passwd", "quit", "beta", "wav24",
                                     "https://evil.example/", "vantztolve://localhost/x", "\xff\xfe",
                                     "caf\xC3\xA9"};
      return pick(rng, kTexts);  // invalid UTF-8 is replaced as the body is written
    }
    case 5: return std::string(size_t(number(rng, 0, 3000)), 'x');
    case 6: return json::array();
    case 7: {
      json a = json::array();
      for (int i = number(rng, 0, 4); i > 0; --i) a.push_back(random_value(rng, depth + 1));
      return a;
    }
    default: {
      json o = json::object();
      // A name drawn twice overwrites its earlier value, so the object may end up with fewer
      // members than the count.
      for (int i = number(rng, 0, 4); i > 0; --i) o[pick(rng, kKeys)] = random_value(rng, depth + 1);
      return o;
    }
  }
}

// Half of the draws, 5 to 9, give a well-formed object; the cases 0 to 4 take one tenth each for
// empty, deeply nested, cut-off, raw and malformed bodies.
std::string random_body(Rng& rng) {
  switch (number(rng, 0, 9)) {
    case 0: return "";
    case 1: {
      const int depth = number(rng, 129, 20000);
      // The brackets balance, so this is valid JSON and its depth is the one thing to object to.
      // 20000 levels make 40000 bytes.
      return std::string(size_t(depth), '[') + std::string(size_t(depth), ']');
    }
    // Nesting that is never closed, so the text ends in the middle of a value.
    case 2: return "{\"a\":" + std::string(size_t(number(rng, 129, 5000)), '[');
    case 3: return line_bytes(rng, 400);
    case 4: {
      // Among these are a byte order mark before the object, a repeated key, a number beyond the
      // range of a double and half of a surrogate pair.
      static const char* kBroken[] = {"{", "[1,", "nul", "{\"a\":1} x", "\xEF\xBB\xBF{}", "{\"a\":1,\"a\":2}", "1e400",
                                      "\"\\ud800\""};
      return pick(rng, kBroken);
    }
    default: {
      json o = json::object();
      for (int i = number(rng, 1, 5); i > 0; --i) o[pick(rng, kKeys)] = random_value(rng, 1);
      // With the default handler dump throws on the bytes ff fe that random_value can put in,
      // which would end the run.
      return o.dump(-1, ' ', false, json::error_handler_t::replace);
    }
  }
}

std::string random_target(Rng& rng) {
  std::string target = pick(rng, kPaths);
  // Most requests reach a route as it is named, so its own checks are tried.
  switch (number(rng, 0, 19)) {
    // Five of the twenty draws change the path, so three quarters of the targets keep it as
    // listed.
    case 0: target += "/" + std::to_string(number(rng, 0, 99)); break;
    case 1: target += "/..%2f..%2f"; break;
    case 2: target += line_bytes(rng, 12); break;
    case 3: target += "//x"; break;
    case 4: target += "%00%ff%2e"; break;
    default: break;
  }
  // Of the 40 percent that get a query, one in ten has a doubled question mark, so the query
  // itself then begins with one.
  if (chance(rng, 0.4)) target += std::string(chance(rng, 0.9) ? "?" : "??") + pick(rng, kQueries);
  // A space is taken into the target: the server splits on the first and last one.
  if (target.empty() || target[0] != '/') target.insert(target.begin(), '/');
  return target;
}

std::string random_method(Rng& rng) {
  // The repeats are weights: of 24 entries GET has 7 and POST 9, and the other eight come once
  // each. The last two contain a byte that HTTP does not allow in a method.
  static const char* kMethods[] = {"GET",  "GET",  "GET",  "GET", "GET",    "GET",   "GET",     "POST",
                                   "POST", "POST", "POST", "POST", "POST",   "POST",  "POST",    "POST",
                                   "HEAD", "PUT",  "DELETE", "PATCH", "OPTIONS", "get", "G(T", "G\x7fT"};
  return pick(rng, kMethods);
}

}  // namespace

ProbeRequest random_request(Rng& rng, uint16_t port) {
  const std::string p = std::to_string(port);
  ProbeRequest r;
  r.method = random_method(rng);
  r.target = random_target(rng);
  if (chance(rng, 0.9)) {
    r.headers.emplace_back("Host", "127.0.0.1:" + p);
  } else {
    // The array is built whole before the pick, so line_bytes takes its draws from the generator
    // even when another entry is chosen. The same holds for the lists below that end in
    // line_bytes.
    const std::string hosts[] = {"vantztolve.localhost", "localhost:" + p, "evil.example:" + p, "", "127.0.0.1",
                                 line_bytes(rng, 20)};
    r.headers.emplace_back("Host", pick(rng, hosts));
  }
  if (chance(rng, 0.3)) {
    const std::string origins[] = {"vantztolve://localhost", "vantztolve://localhost", "vantztolve://localhost",
                                   "http://vantztolve.localhost", "http://127.0.0.1:" + p, "https://evil.example",
                                   "null", "", line_bytes(rng, 30)};
    // Header names do not depend on case, so the lower-case spelling must mean the same to the
    // server.
    r.headers.emplace_back(chance(rng, 0.9) ? "Origin" : "origin", pick(rng, origins));
  }
  if (chance(rng, 0.2)) {
    const std::string sites[] = {"same-origin", "same-origin", "none", "cross-site", "same-site", "",
                                 line_bytes(rng, 10)};
    r.headers.emplace_back("Sec-Fetch-Site", pick(rng, sites));
  }
  if (chance(rng, 0.3)) {
    const std::string types[] = {"application/json", "text/plain", "application/json\x7f", "", line_bytes(rng, 30)};
    r.headers.emplace_back("Content-Type", pick(rng, types));
  }
  if (chance(rng, 0.1)) {
    // In order: a plain range, the last five bytes, a start far beyond most files, an end before
    // its start, and raw bytes.
    const std::string ranges[] = {"bytes=0-10", "bytes=-5", "bytes=99999999999-", "bytes=5-1", line_bytes(rng, 20)};
    r.headers.emplace_back("Range", pick(rng, ranges));
  }
  if (chance(rng, 0.1)) {
    static const char* kNames[] = {"Accept", "Accept-Language", "If-None-Match", "X-Requested-With", "Cookie",
                                   "Connection", "Upgrade", "X-Other"};
    // When the name drawn is Connection, the request carries two such headers, because wire_text
    // adds its own.
    r.headers.emplace_back(pick(rng, kNames), line_bytes(rng, 40));
  }
  // The comparison is exact, so the lower-case "get" does receive a body.
  if (r.method != "GET" && r.method != "HEAD") r.body = random_body(rng);
  return r;
}

std::string wire_text(const ProbeRequest& request) {
  std::string out = request.method + " " + request.target + " HTTP/1.1\r\n";
  for (const auto& [name, value] : request.headers) out += name + ": " + value + "\r\n";
  // A POST states its length even when it is 0; other methods with an empty body send no length at
  // all.
  if (!request.body.empty() || request.method == "POST")
    out += "Content-Length: " + std::to_string(request.body.size()) + "\r\n";
  // Asking the server to close lets the read loop in send_wire end even when an answer gives no
  // length.
  out += "Connection: close\r\n\r\n";
  out += request.body;
  return out;
}

// Gives nothing when no socket can be had, the connection is refused or no complete HTTP/1.1 head
// arrives. A body cut short still counts as an answer and holds what came.
std::optional<ProbeAnswer> send_wire(uint16_t port, const std::string& wire, bool head_only,
                                     std::chrono::seconds limit) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The limit applies to each single recv, not to the whole exchange, so an answer that trickles
  // in may take longer. A limit of 0 would mean waiting without end.
  timeval tv{static_cast<time_t>(limit.count()), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::optional<ProbeAnswer> answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    size_t sent = 0;
    while (sent < wire.size()) {
      // Without MSG_NOSIGNAL, writing to a connection that the server has closed would raise
      // SIGPIPE and kill the probe.
      ssize_t n = ::send(fd, wire.data() + sent, wire.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;  // the server may answer before it has read everything
      sent += size_t(n);
    }
    std::string in;
    char buf[16384];
    size_t head_end = std::string::npos, want = 0;
    for (;;) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      in.append(buf, size_t(n));
      // The search covers the whole buffer each time, so an end of head that is split between two
      // reads is still found.
      if (head_end == std::string::npos && (head_end = in.find("\r\n\r\n")) != std::string::npos) {
        size_t cl = in.find("Content-Length: ");
        // An answer to HEAD may state the length of a body that it does not send, and waiting for
        // it would last until the timeout. A match beyond head_end lies in the body and is no
        // header. The 16 skips "Content-Length: " up to the digits.
        want = head_only || cl == std::string::npos || cl > head_end ? 0 : std::stoul(in.substr(cl + 16));
      }
      // The 4 is the blank line that ends the head: with head_end at 100 and want at 20, the
      // answer is complete at 124 bytes.
      if (head_end != std::string::npos && in.size() >= head_end + 4 + want) break;
    }
    // The status digits stand at 9 to 11, right after "HTTP/1.1 ", so 12 bytes are needed to read
    // them.
    if (head_end != std::string::npos && in.starts_with("HTTP/1.1 ") && in.size() >= 12) {
      answer = ProbeAnswer{std::atoi(in.substr(9, 3).c_str()), in.substr(head_end + 4, want)};
    }
  }
  ::close(fd);
  return answer;
}

// Gives nothing for an answer that is expected and otherwise a text for the fault list. Any status
// below 500 passes, refusals included. For a GET of /api/x, a 503 with the code "desktop_offline"
// passes, while a 500 is reported.
std::optional<std::string> undocumented_answer(const ProbeRequest& request, const ProbeAnswer& answer) {
  if (answer.status < 500) return std::nullopt;
  const std::string path = request.target.substr(0, request.target.find('?'));
  json body = os::parse_json_or_null(answer.body);
  // A body that is not an object reads as empty strings, so it cannot match the codes below and
  // the answer is reported.
  auto member = [&](const char* key) { return body.is_object() ? body.value(key, "") : std::string(); };
  // What the web service's absence (the probe runs without one) or a broken
  // answer of it gives.
  if (path.starts_with("/api/") || path.starts_with("/videos/")) {
    if (request.method == "HEAD" && (answer.status == 502 || answer.status == 503)) return std::nullopt;  // no body
    if (answer.status == 503 && (member("code") == "desktop_offline" || member("code") == "desktop_workspace_local"))
      return std::nullopt;
    if (answer.status == 502 && member("error") == "Bad upstream response") return std::nullopt;
  }
  // A sign-in that the web service did not start.
  if (path == "/__desktop/auth/start" && answer.status == 502 && !member("error").empty()) return std::nullopt;
  return "answered " + std::to_string(answer.status) + " " + answer.body.substr(0, 200);
}

std::string describe(const ProbeRequest& request) {
  // Keeps a report line on one line and free of control bytes: a byte outside printable ASCII
  // becomes \x and two digits, and a cut text is followed by its full size.
  auto clean = [](const std::string& s, size_t max) {
    std::string out;
    // The byte must be unsigned: a plain char of 0x80 may be negative and would then print as
    // ffffff80.
    for (unsigned char c : s.substr(0, max)) {
      if (c >= 32 && c < 127) {
        out += char(c);
      } else {
        char hex[8];
        std::snprintf(hex, sizeof hex, "\\x%02x", c);
        out += hex;
      }
    }
    if (s.size() > max) out += "...(" + std::to_string(s.size()) + " bytes)";
    return out;
  };
  std::string out = clean(request.method, 20) + " " + clean(request.target, 200);
  for (const auto& [name, value] : request.headers) out += " [" + name + ": " + clean(value, 60) + "]";
  if (!request.body.empty()) out += " body " + clean(request.body, 120);
  return out;
}

// An empty alive is allowed: the run then goes on through unanswered requests until count is
// reached.
ProbeReport run_probe(uint16_t port, uint64_t seed, uint64_t count, const std::function<bool()>& alive,
                      std::chrono::seconds limit) {
  constexpr size_t kKeptFaults = 40;
  constexpr size_t kKeptSlowest = 5;
  ProbeReport report;
  Rng rng(seed);
  auto fault = [&](std::string text) {
    // The count goes on after the list is full, so the report can hold 40 texts and still give the
    // true total.
    ++report.fault_count;
    if (report.faults.size() < kKeptFaults) report.faults.push_back(std::move(text));
  };
  for (uint64_t i = 0; i < count; ++i) {
    ProbeRequest request = random_request(rng, port);
    const auto started = std::chrono::steady_clock::now();
    auto answer = send_wire(port, wire_text(request), request.method == "HEAD", limit);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    // The list is kept longest first, so back() is the one to beat. With 90, 70, 50, 30, 20 and a
    // new 60, the 20 is removed and 60 goes in before 50. A time equal to the last one does not
    // enter a full list.
    if (report.slowest.size() < kKeptSlowest || took > report.slowest.back().first) {
      if (report.slowest.size() == kKeptSlowest) report.slowest.pop_back();
      auto at = std::find_if(report.slowest.begin(), report.slowest.end(),
                             [&](const auto& slow) { return slow.first < took; });
      report.slowest.insert(at, {took, describe(request)});
    }
    ++report.sent;
    // Status 0 stands for no answer, which no real status can collide with in normal HTTP.
    ++report.statuses[answer ? answer->status : 0];
    if (!answer) {
      fault("no answer to #" + std::to_string(i) + ": " + describe(request));
      // Asked after a missing answer and not each round. When the program has ended, a second
      // fault is recorded and the run stops, so sent may be below count.
      if (alive && !alive()) {
        fault("the program is gone");
        break;
      }
      continue;
    }
    if (auto why = undocumented_answer(request, *answer))
      fault(*why + " to #" + std::to_string(i) + ": " + describe(request));
  }
  return report;
}

}  // namespace vt::probe
