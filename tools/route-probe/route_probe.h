// Randomised requests against the headless program's loopback server, sent
// the way an outsider would: methods, paths near the program's routes,
// headers (Host, Origin, Sec-Fetch-Site, Content-Type, Range and others) and
// bodies (JSON of the routes' shapes, JSON nested too deep, arbitrary bytes).
// Every request must get an answer, and an answer in the 5xx range must be
// one the program documents (see `undocumented_answer`). A seed gives the
// same requests again.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace vt::probe {

struct ProbeRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// The next request of the sequence, for a server on `port`.
ProbeRequest random_request(std::mt19937_64& rng, uint16_t port);

// The request as it goes on the wire, one request per connection.
std::string wire_text(const ProbeRequest& request);

struct ProbeAnswer {
  int status = 0;
  std::string body;
};

// Sends `wire` on a new connection to 127.0.0.1:`port` and reads the answer;
// nothing when the connection failed, closed or stayed silent for `limit`.
std::optional<ProbeAnswer> send_wire(uint16_t port, const std::string& wire, bool head_only,
                                     std::chrono::seconds limit);

// Why an answer is not one the program documents, or nothing: a 5xx other
// than the web service's offline and bad-upstream answers to "/api/" and
// "/videos/".
std::optional<std::string> undocumented_answer(const ProbeRequest& request, const ProbeAnswer& answer);

// A request printable on one line: control and non-ASCII bytes escaped, long
// parts cut.
std::string describe(const ProbeRequest& request);

struct ProbeReport {
  uint64_t sent = 0;
  std::map<int, uint64_t> statuses;  // 0: no answer
  std::vector<std::string> faults;   // the first few, described
  uint64_t fault_count = 0;
  // The slowest few requests, slowest first, described.
  std::vector<std::pair<std::chrono::milliseconds, std::string>> slowest;
};

// Sends `count` requests from `seed`, one at a time. Stops early when
// `alive` (called after a request without an answer) says the server is gone.
ProbeReport run_probe(uint16_t port, uint64_t seed, uint64_t count, const std::function<bool()>& alive = {},
                      std::chrono::seconds limit = std::chrono::seconds(60));

}  // namespace vt::probe
