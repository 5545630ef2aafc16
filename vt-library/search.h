// The library view's browse and search: one box of free text, tempos, tempo
// ranges and keys turned into a count and one sorted page of songs. Every
// typed text travels as a bound parameter; the full-text expression is built
// only of quoted runs of letters and digits.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "os/result.h"
#include "vt-library/track.h"

namespace vt::library {

class Connection;
class Library;

enum class SortBy : uint8_t { Artist, Title, Album, Genre, Bpm, Key, Duration, Added, File };

// The route's name of each sort ("artist", "title", ...), and back.
const char* sort_by_text(SortBy sort);
std::optional<SortBy> sort_by_from_text(std::string_view text);

struct SearchRequest {
  std::optional<int64_t> folder{};
  std::string query{};
  int64_t offset = 0;
  int64_t limit = 200;
  bool desc = false;
  bool all = false;
  SortBy sort = SortBy::Artist;
};

struct SearchPage {
  std::vector<Track> rows;
  int64_t total = 0;
  int64_t offset = 0;
  double took_ms = 0.0;
};

namespace search_term {
struct Word {
  std::string text;
  bool operator==(const Word&) const = default;
};
struct Bpm {
  std::string text;
  int64_t bpm;
  bool operator==(const Bpm&) const = default;
};
struct BpmRange {
  double low, high;
  bool operator==(const BpmRange&) const = default;
};
struct Key {
  std::string key;
  std::string word;
  bool operator==(const Key&) const = default;
};
}  // namespace search_term

using SearchTerm = std::variant<search_term::Word, search_term::Bpm, search_term::BpmRange, search_term::Key>;

// The query's tokens as the box reads them: at most 12 white-space pieces,
// trimmed of quotes and commas, empty ones dropped.
std::vector<std::string> search_tokens(std::string_view query);
SearchTerm classify_search_token(std::string_view token);

// Each run of letters and digits as a quoted prefix term, joined by spaces;
// empty when the text has none.
std::string fts_expression(std::string_view text);

// The WHERE text (or "") and ORDER BY text of a request, as run; `reversed`
// is the same order backwards. `narrowed`: the WHERE holds more than the
// visibility condition; `visible_only`: it holds that condition;
// `narrowing_where`: the WHERE text without it; `full_text`: it holds a
// full-text condition; `order_columns`: the song columns the order reads.
struct SearchSql {
  std::string where;
  std::string narrowing_where;
  std::string order;
  std::string reversed;
  std::vector<std::string> order_columns;
  std::vector<std::variant<int64_t, double, std::string>> values;
  bool narrowed = false;
  bool visible_only = false;
  bool full_text = false;
};
SearchSql search_sql(const SearchRequest& request);

Result<SearchPage> search_tracks(Library& library, const SearchRequest& request);

// The two reads of a search, for a caller holding the library's lock inside
// one read transaction. The number of matching songs; a full-text search also
// keeps its matches, in a temporary table of the connection, for the page.
struct MatchCount {
  int64_t total = 0;
  bool kept = false;
  bool every_song_visible = false;  // the visibility condition was left out
};
Result<MatchCount> count_matches(Connection& conn, const SearchSql& sql);
// The rows from `offset` to at most `offset + limit` of those matches; runs
// right after count_matches of the same request on the same connection.
Result<std::vector<Track>> read_page(Connection& conn, const SearchSql& sql, const MatchCount& matches,
                                     int64_t offset, int64_t limit);

// The page's answer: "offset", "rows", "tookMs", "total".
nlohmann::json search_page_json(const SearchPage& page);

}  // namespace vt::library
