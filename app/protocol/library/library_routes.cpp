/*
 * Answers the page's library requests: a path, query string or JSON body becomes a library call,
 * and its result becomes JSON. handle_library_api strips the prefix, chooses a handler by method
 * and route, and holds the library through a shared pointer until the answer is built. Numbers
 * from the query and from JSON pass through strict readers that give nothing for a bad value, and
 * each route decides whether that means a default, an error or something else. Pause, resume and
 * cancel just set flags on the shared scan state and answer at once.
 */
#include "app/protocol/library/library_routes.h"

#include <exception>
#include <future>
#include <limits>

#include "app/protocol/library/library_records.h"
#include "app/protocol/answers.h"
#include "app/protocol/route_families.h"
#include "app/http/url_decoding.h"
#include "app/runtime.h"
#include "app/state.h"
#include "os/json_values.h"
#include "vt-library/library.h"
#include "vt-library/library_folders.h"
#include "vt-library/scan_queue.h"
#include "vt-library/track.h"
#include "vt-library/waveform_store.h"

namespace vt::app {

namespace {

constexpr std::string_view kPrefix = "/__desktop/library";
// Both id-carrying routes take the id after these ten characters.
constexpr std::string_view kAnalysisPrefix = "/analysis/";
constexpr std::string_view kWaveformPrefix = "/waveform/";

using nlohmann::json;

ProtocolResponse unknown() { return error_response(404, "unknown library endpoint"); }

// Plus signs are replaced before the percent decoding, so an escaped plus stays a plus: "a+b%2Bc"
// gives "a b+c".
std::string form_decode(std::string_view text) {
  std::string spaced(text);
  for (char& c : spaced) {
    if (c == '+') c = ' ';
  }
  return percent_decode_lossy(spaced);
}

ProtocolResponse get_search(const AppHandle& app, const std::shared_ptr<library::Library>& lib,
                            const ProtocolRequest& request) {
  library::SearchRequest search = search_request_from_query(request.query());
  // A placeholder: both branches below replace it or return before it is read.
  Result<library::SearchPage> page = Error{""};
  if (app.runtime) {
    // The task owns copies of the library pointer and the search, so it does not lean on this
    // call's variables. This thread still waits for the result.
    auto done = app.runtime->run_blocking([lib, search] { return library::search_tracks(*lib, search); });
    try {
      // get() throws again whatever the task threw, which becomes a 500 here instead of leaving
      // the handler.
      page = done.get();
    } catch (...) {
      return internal_error_response(Error{Runtime::failure_text(std::current_exception())});
    }
  } else {
    page = library::search_tracks(*lib, search);
  }
  if (!page) return library_error_response(500, page.error());
  json answer = json::object();
  answer["total"] = page->total;
  answer["offset"] = page->offset;
  answer["rows"] = tracks_to_json(page->rows);
  // JSON has no way to write NaN or infinity, so such a time goes out as null.
  answer["tookMs"] = os::finite_or_null(page->took_ms);
  return json_response(200, answer);
}

ProtocolResponse get_unanalyzed(library::Library& lib, const ProtocolRequest& request) {
  int64_t limit = 20;
  // A missing limit and one that is not a whole number both give 20: "limit=50" gives 50,
  // "limit=abc" gives 20.
  if (auto text = query_value(request.query(), "limit")) limit = whole_number_text(*text).value_or(20);
  json ids = json::array();
  // A failed read is answered like an empty result, with status 200 and no ids.
  if (auto found = library::unanalyzed_track_ids(lib, limit)) {
    for (auto& id : *found) ids.push_back(std::move(id));
  }
  return json_response(200, {{"ids", std::move(ids)}});
}

ProtocolResponse get_waveform(library::Library& lib, std::string_view id) {
  auto stored = library::read_waveform(lib, id);
  // The outer value says whether the read worked and the inner one whether a waveform is stored;
  // the page gets the same 404 for both.
  if (!stored || !*stored) return error_response(404, "no cached waveform");
  ProtocolResponse r;
  r.headers.add("Content-Type", "application/json");
  r.headers.add("Cache-Control", "no-store");
  // The stored text goes out as it is, without being parsed and written again, which is why the
  // headers are set by hand above.
  r.body = std::move(**stored);
  return r;
}

// A body of the wrong shape counts as an empty list, and entries that are not strings are passed
// over. A failed lookup also answers 200 with no tracks.
ProtocolResponse post_tracks(library::Library& lib, const json& body) {
  std::vector<std::string> ids;
  if (body.is_object()) {
    auto list = body.find("ids");
    if (list != body.end() && list->is_array()) {
      for (const auto& v : *list) {
        if (v.is_string()) ids.push_back(v.get<std::string>());
      }
    }
  }
  auto tracks = library::tracks_by_ids(lib, ids);
  return json_response(200, {{"tracks", tracks ? tracks_to_json(*tracks) : json::array()}});
}

ProtocolResponse post_folders_remove(library::Library& lib, const json& body) {
  auto id = whole_number_member(body, "id");
  if (!id) return error_response(400, "id required");
  auto removed = library::remove_root(lib, *id);
  // The busy case is recognised by its text, so remove_root must return exactly
  // kFolderStillScanning for the page to see 409.
  if (!removed) {
    // The folder's scan did not stop in time: nothing was removed, try again.
    int status = removed.error_text() == library::kFolderStillScanning ? 409 : 400;
    return error_response_owned(status, removed.error_text());
  }
  return json_response(200, {{"ok", true}, {"removedTracks", *removed}});
}

ProtocolResponse post_folders_rescan(const std::shared_ptr<library::Library>& lib, const json& body) {
  // Without a usable id every folder is rescanned. That includes an id of the wrong kind: {"id":
  // 5} queues one folder, {"id": "5"} rescans them all.
  if (auto id = whole_number_member(body, "id"))
    library::queue_scan(lib, *id);
  else
    library::rescan_all_roots(lib);
  return json_response(200, {{"ok", true}});
}

// A body that cannot be read is the page's error, 400; a failure to store is ours, 500. The "ok"
// member repeats the store's own result, so it can be false in a 200 answer.
ProtocolResponse post_analysis(library::Library& lib, std::string_view id, const std::string& body) {
  auto update = parse_analysis_update(body);
  if (!update) return json_body_error_response(update.error());
  auto stored = library::store_analysis(lib, id, *update);
  if (!stored) return library_error_response(500, stored.error());
  return json_response(200, {{"ok", *stored}});
}

ProtocolResponse post_waveform(library::Library& lib, std::string_view id, const std::string& body) {
  auto stored = library::store_waveform(lib, id, body);
  if (!stored) return library_error_response(400, stored.error());
  return json_response(200, {{"ok", *stored}});
}

ProtocolResponse ok_answer() { return json_response(200, {{"ok", true}}); }

}  // namespace

// The result points into the caller's text, which must outlive it. No slash is required after the
// prefix, so "/__desktop/libraryx" gives "x", which matches no route.
std::string_view library_sub_path(std::string_view path) {
  while (path.starts_with(kPrefix)) path.remove_prefix(kPrefix.size());
  return path;
}

// Walks the pairs from left to right and stops at the first match, so for "a=1&&q=x+y&q=z" the
// name "q" gives "x y". A name without "=" counts as present with an empty value, which differs
// from the nothing returned for an absent name.
std::optional<std::string> query_value(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    // Names are decoded before the comparison, so "%71=x" also matches "q". With no "=" the whole
    // pair is the name.
    std::string key = form_decode(pair.substr(0, eq));
    if (key != name) continue;
    return eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1));
  }
  return std::nullopt;
}

std::optional<int64_t> whole_number_text(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // Gathered as a negative number, whose range holds the most negative value.
  int64_t value = 0;
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    int digit = c - '0';
    // Checks before multiplying, since signed overflow is undefined. The division rounds toward
    // zero: with -922337203685477580 gathered, a next digit 8 gives a bound of -922337203685477580
    // and passes, reaching the minimum exactly, while 9 gives -922337203685477579 and is refused.
    if (value < (kMin + digit) / 10) return std::nullopt;
    value = value * 10 - digit;
  }
  if (negative) return value;
  // The minimum has no positive counterpart, so "9223372036854775808" is refused although the same
  // digits after a minus sign are accepted.
  if (value == kMin) return std::nullopt;
  return -value;
}

std::optional<int64_t> whole_number_member(const json& body, const char* key) {
  if (!body.is_object()) return std::nullopt;
  auto v = body.find(key);
  // Numbers written with a fraction or exponent are floating point to the JSON library, so 5.0 is
  // refused where 5 is taken.
  if (v == body.end() || !v->is_number_integer()) return std::nullopt;
  // The parser keeps non-negative integers as unsigned, so values above the signed maximum can
  // arrive here and must be refused before the cast.
  if (v->is_number_unsigned()) {
    uint64_t u = v->get<uint64_t>();
    if (u > uint64_t(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return int64_t(u);
  }
  return v->get<int64_t>();
}

library::SearchRequest search_request_from_query(std::string_view query) {
  library::SearchRequest r;
  r.query = query_value(query, "q").value_or("");
  // A folder that is not a whole number leaves the search without a folder, the same as naming
  // none.
  if (auto folder = query_value(query, "folder")) r.folder = whole_number_text(*folder);
  r.sort = library::SortBy::Artist;
  if (auto sort = query_value(query, "sort")) r.sort = library::sort_by_from_text(*sort).value_or(library::SortBy::Artist);
  // The two flags default in opposite ways: "desc" is on just for the exact value "1", and "all"
  // is on unless the value is exactly "0". An absent parameter equals neither text.
  r.desc = query_value(query, "desc") == std::optional<std::string>("1");
  r.offset = 0;
  if (auto offset = query_value(query, "offset")) r.offset = whole_number_text(*offset).value_or(0);
  r.limit = 400;
  if (auto limit = query_value(query, "limit")) r.limit = whole_number_text(*limit).value_or(400);
  r.all = query_value(query, "all") != std::optional<std::string>("0");
  return r;
}

ProtocolResponse handle_library_api(const AppHandle& app, ProtocolRequest request) {
  if (!app.state || !app.state->library) return route_family_not_built(request);
  // Held for the whole request, whatever happens to the state meanwhile.
  std::shared_ptr<library::Library> lib = app.state->library;
  std::string path = request.path();
  // route is a view into path, so path has to stay a named local for the rest of the function.
  std::string_view route = library_sub_path(path);
  const std::string& method = request.method;

  if (method == "GET") {
    if (route == "/status") return json_response(200, library_status_json(*lib));
    if (route == "/search") return get_search(app, lib, request);
    if (route == "/unanalyzed") return get_unanalyzed(*lib, request);
    if (route.starts_with(kWaveformPrefix)) return get_waveform(*lib, route.substr(kWaveformPrefix.size()));
    return unknown();
  }
  if (method != "POST") return unknown();

  library::ScanState& scan = lib->scan_state();
  if (route == "/tracks") return post_tracks(*lib, lenient_json_body(request.body));
  if (route == "/files/add") return post_files_add(app, lenient_json_body(request.body));
  if (route == "/scan/pause") {
    scan.pause.store(true);
    return ok_answer();
  }
  if (route == "/folders/add") return post_folders_add(app, lenient_json_body(request.body));
  if (route == "/scan/resume") {
    scan.pause.store(false);
    return ok_answer();
  }
  if (route == "/scan/cancel") {
    scan.cancel.store(true);
    return ok_answer();
  }
  if (route == "/folders/remove") return post_folders_remove(*lib, lenient_json_body(request.body));
  if (route == "/folders/rescan") return post_folders_rescan(lib, lenient_json_body(request.body));
  // These two routes pass the body on as raw text: the analysis has a strict reader that reports
  // errors with a position, and the waveform goes to the store unparsed.
  if (route.starts_with(kAnalysisPrefix)) return post_analysis(*lib, route.substr(kAnalysisPrefix.size()), request.body);
  if (route.starts_with(kWaveformPrefix)) return post_waveform(*lib, route.substr(kWaveformPrefix.size()), request.body);
  return unknown();
}

}  // namespace vt::app
