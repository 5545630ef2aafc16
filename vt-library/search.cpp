#include "vt-library/search.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <charconv>
#include <chrono>
#include <cmath>

#include "vt-library/connection.h"
#include "vt-library/library.h"

namespace vt::library {

namespace {

constexpr const char* kBpmExpr = "COALESCE(t.bpm, t.tag_bpm)";
constexpr const char* kKeyExpr = "COALESCE(t.musical_key, t.tag_key)";
constexpr const char* kFtsCondition = "t.rowid IN (SELECT rowid FROM tracks_fts WHERE tracks_fts MATCH ?)";
constexpr const char* kTitleOrder = "COALESCE(t.title, t.file_name) COLLATE NOCASE";
constexpr const char* kVisible = "t.status != 'missing' AND v.mounted = 1";
constexpr size_t kMaxTokens = 12;

constexpr const char* kSortNames[] = {"artist", "title", "album", "genre", "bpm",
                                      "key",    "duration", "added", "file"};

// Calls `fn(code point, start, end)` for each character; invalid bytes give -1.
template <class Fn>
void each_char(std::string_view s, Fn&& fn) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  int32_t i = 0;
  const auto n = int32_t(s.size());
  while (i < n) {
    int32_t start = i;
    UChar32 c;
    U8_NEXT(p, i, n, c);
    fn(c, size_t(start), size_t(i));
  }
}

bool is_alnum(UChar32 c) {
  if (c < 0) return false;
  return u_hasBinaryProperty(c, UCHAR_ALPHABETIC) ||
         u_getIntPropertyValue(c, UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = char(c + 32);
  }
  return out;
}

bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

std::string_view trim_space(std::string_view s) {
  size_t b = 0, e = s.size();
  // Trimming here follows the same Unicode white space as the tokenizer; a
  // token holds none inside, so only ASCII can be left at its ends.
  while (b < e && (s[b] == ' ' || (s[b] >= '\t' && s[b] <= '\r'))) ++b;
  while (e > b && (s[e - 1] == ' ' || (s[e - 1] >= '\t' && s[e - 1] <= '\r'))) --e;
  return s.substr(b, e - b);
}

// Decimal float syntax with an optional sign, or inf, infinity and nan.
std::optional<double> parse_float(std::string_view s) {
  if (s.empty()) return std::nullopt;
  if (s.find('(') != std::string_view::npos) return std::nullopt;
  if (s[0] == '+') {
    s.remove_prefix(1);
    if (s.empty() || s[0] == '-' || s[0] == '+') return std::nullopt;
  }
  double v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Out-of-range values are still numbers: from_chars reports them apart.
  if (ec == std::errc::result_out_of_range) {
    v = std::strtod(std::string(s).c_str(), nullptr);
  } else if (ec != std::errc()) {
    return std::nullopt;
  }
  if (ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A condition its index answers, or the full-text words. The two sets of
// songs are found apart and each song is then read once, in rowid order:
// SQLite's own OR of the two reads the songs in the order the tempo or key
// index hands them over, scattered over the whole table. The list IN builds
// holds each rowid once, so the two sets go in as they come, without a
// UNION's own table to drop the songs both find.
std::string indexed_or_words(const std::string& indexed) {
  return "t.rowid IN (SELECT t.rowid FROM tracks t WHERE " + indexed +
         " UNION ALL SELECT rowid FROM tracks_fts WHERE tracks_fts MATCH ?)";
}

// One ORDER BY term; an empty direction is SQLite's ascending, written as
// the sort texts have always been written.
struct OrderTerm {
  std::string expr;
  std::string dir;
};

// The sort's terms, and last the rowid: rows equal on every sort term come in
// the order they were added, whichever plan SQLite picks, so a page read from
// an index, from the other end or through a sort step is the same page.
std::vector<OrderTerm> order_terms(SortBy sort, const std::string& d) {
  const std::string title = kTitleOrder, bpm = kBpmExpr, key = kKeyExpr;
  std::vector<OrderTerm> terms;
  switch (sort) {
    case SortBy::Artist: terms = {{"t.artist IS NULL", ""}, {"t.artist COLLATE NOCASE", d}, {title, d}}; break;
    case SortBy::Title: terms = {{title, d}}; break;
    case SortBy::Album: terms = {{"t.album IS NULL", ""}, {"t.album COLLATE NOCASE", d}, {title, ""}}; break;
    case SortBy::Genre: terms = {{"t.genre IS NULL", ""}, {"t.genre COLLATE NOCASE", d}, {title, ""}}; break;
    case SortBy::Bpm: terms = {{bpm + " IS NULL", ""}, {bpm, d}, {title, ""}}; break;
    case SortBy::Key: terms = {{key + " IS NULL", ""}, {key + " COLLATE NOCASE", d}, {title, ""}}; break;
    case SortBy::Duration: terms = {{"t.duration_ms IS NULL", ""}, {"t.duration_ms", d}}; break;
    case SortBy::Added: terms = {{"t.date_added", d}, {title, ""}}; break;
    case SortBy::File: terms = {{"t.rel_path COLLATE NOCASE", d}}; break;
  }
  terms.push_back({"t.rowid", ""});
  return terms;
}

// The song columns the sort's terms read (the rowid aside).
std::vector<std::string> order_columns(SortBy sort) {
  switch (sort) {
    case SortBy::Artist: return {"artist", "title", "file_name"};
    case SortBy::Title: return {"title", "file_name"};
    case SortBy::Album: return {"album", "title", "file_name"};
    case SortBy::Genre: return {"genre", "title", "file_name"};
    case SortBy::Bpm: return {"bpm", "tag_bpm", "title", "file_name"};
    case SortBy::Key: return {"musical_key", "tag_key", "title", "file_name"};
    case SortBy::Duration: return {"duration_ms"};
    case SortBy::Added: return {"date_added", "title", "file_name"};
    case SortBy::File: return {"rel_path"};
  }
  return {};
}

std::string order_text(const std::vector<OrderTerm>& terms, bool reversed) {
  std::string out;
  for (const auto& t : terms) {
    if (!out.empty()) out += ", ";
    out += t.expr;
    if (reversed) {
      out += t.dir == "DESC" ? " ASC" : " DESC";
    } else if (!t.dir.empty()) {
      out += " " + t.dir;
    }
  }
  return out;
}

}  // namespace

const char* sort_by_text(SortBy sort) {
  auto i = size_t(sort);
  return i < std::size(kSortNames) ? kSortNames[i] : "artist";
}

std::optional<SortBy> sort_by_from_text(std::string_view text) {
  for (size_t i = 0; i < std::size(kSortNames); ++i) {
    if (text == kSortNames[i]) return SortBy(i);
  }
  return std::nullopt;
}

std::vector<std::string> search_tokens(std::string_view query) {
  std::vector<std::string_view> pieces;
  size_t piece_start = 0;
  bool in_piece = false;
  each_char(query, [&](UChar32 c, size_t start, size_t end) {
    bool space = c >= 0 && u_hasBinaryProperty(c, UCHAR_WHITE_SPACE);
    if (space) {
      if (in_piece) pieces.push_back(query.substr(piece_start, start - piece_start));
      in_piece = false;
    } else if (!in_piece) {
      in_piece = true;
      piece_start = start;
    }
    (void)end;
  });
  if (in_piece) pieces.push_back(query.substr(piece_start));
  if (pieces.size() > kMaxTokens) pieces.resize(kMaxTokens);
  std::vector<std::string> out;
  for (auto p : pieces) {
    auto trimmed = [](char c) { return c == '"' || c == '\'' || c == ','; };
    while (!p.empty() && trimmed(p.front())) p.remove_prefix(1);
    while (!p.empty() && trimmed(p.back())) p.remove_suffix(1);
    if (!p.empty()) out.emplace_back(p);
  }
  return out;
}

SearchTerm classify_search_token(std::string_view t) {
  using namespace search_term;
  std::string lower = ascii_lower(t);

  std::string_view b = lower;
  while (ends_with(b, "bpm")) b.remove_suffix(3);
  b = trim_space(b);
  if (auto dash = b.find('-'); dash != std::string_view::npos) {
    auto low = parse_float(b.substr(0, dash));
    auto high = parse_float(b.substr(dash + 1));
    if (low && high && *high < 400 && *low > 20 && *high > *low) return BpmRange{*low, *high};
  }
  if (auto v = parse_float(b); v && *v >= 40 && b.size() <= 6 && *v <= 250) {
    return Bpm{std::string(t), int64_t(std::round(*v))};
  }
  if (lower.size() >= 4 && lower.compare(0, 4, "key:") == 0) return Key{lower.substr(4), ""};

  if ((t.size() == 2 || t.size() == 3) && (t.back() == 'A' || t.back() == 'B' || t.back() == 'a' || t.back() == 'b')) {
    std::string_view p = t.substr(0, t.size() - 1);
    if (!(p == "+" || p == "-")) {
      if (p.front() == '+') p.remove_prefix(1);
      if (!p.empty() && is_digit(p[0]) && (p.size() < 2 || is_digit(p[1]))) {
        int n = p[0] - '0';
        if (p.size() == 2) n = n * 10 + (p[1] - '0');
        if (n >= 1 && n <= 12) return Key{std::string(t), std::string(t)};
        return Word{std::string(t)};
      }
    }
  }

  if (t.size() > 1) {
    char c = t[0];
    if ((c >= 'A' && c <= 'G') || (c >= 'a' && c <= 'g')) {
      std::string rest = ascii_lower(t.substr(1));
      std::string_view r = rest;
      if (!r.empty() && (r[0] == '#' || r[0] == 'b')) r.remove_prefix(1);
      if (r.empty() || r == "m" || r == "min" || r == "maj") return Key{std::string(t), std::string(t)};
    }
  }
  return Word{std::string(t)};
}

std::string fts_expression(std::string_view text) {
  std::string out;
  size_t run_start = 0;
  bool in_run = false;
  auto close = [&](size_t end) {
    if (!out.empty()) out += ' ';
    out += '"';
    out.append(text.substr(run_start, end - run_start));
    out += "\"*";
  };
  each_char(text, [&](UChar32 c, size_t start, size_t) {
    if (is_alnum(c)) {
      if (!in_run) run_start = start;
      in_run = true;
    } else if (in_run) {
      close(start);
      in_run = false;
    }
  });
  if (in_run) close(text.size());
  return out;
}

SearchSql search_sql(const SearchRequest& req) {
  using namespace search_term;
  SearchSql out;
  std::vector<std::string> conditions;
  std::vector<std::string> words;
  std::string bpm = kBpmExpr, key = kKeyExpr, fts = kFtsCondition;
  for (const auto& token : search_tokens(req.query)) {
    auto term = classify_search_token(token);
    if (auto* w = std::get_if<Word>(&term)) {
      auto e = fts_expression(w->text);
      if (!e.empty()) words.push_back(std::move(e));
    } else if (auto* b = std::get_if<Bpm>(&term)) {
      out.full_text = true;
      conditions.push_back(indexed_or_words(bpm + " >= ? AND " + bpm + " < ?"));
      out.values.emplace_back(double(b->bpm) - 0.5);
      out.values.emplace_back(double(b->bpm) + 0.5);
      out.values.emplace_back(fts_expression(b->text));
    } else if (auto* r = std::get_if<BpmRange>(&term)) {
      conditions.push_back("(" + bpm + " >= ? AND " + bpm + " <= ?)");
      out.values.emplace_back(r->low);
      out.values.emplace_back(r->high);
    } else if (auto* k = std::get_if<Key>(&term)) {
      auto e = fts_expression(k->word);
      if (!e.empty()) {
        out.full_text = true;
        conditions.push_back(indexed_or_words(key + " = ? COLLATE NOCASE"));
        out.values.emplace_back(k->key);
        out.values.emplace_back(std::move(e));
      } else {
        conditions.push_back(key + " = ? COLLATE NOCASE");
        out.values.emplace_back(k->key);
      }
    }
  }
  if (!words.empty()) {
    out.full_text = true;
    std::string joined;
    for (const auto& w : words) joined += (joined.empty() ? "" : " ") + w;
    conditions.push_back(fts);
    out.values.emplace_back(std::move(joined));
  }
  if (req.folder) {
    conditions.push_back("t.root_id = ?");
    out.values.emplace_back(*req.folder);
  }
  out.narrowed = !conditions.empty();
  out.visible_only = !req.all;
  for (size_t i = 0; i < conditions.size(); ++i) {
    out.narrowing_where += (i == 0 ? "WHERE " : " AND ") + conditions[i];
  }
  if (!req.all) conditions.push_back(kVisible);
  for (size_t i = 0; i < conditions.size(); ++i) {
    out.where += (i == 0 ? "WHERE " : " AND ") + conditions[i];
  }
  const auto terms = order_terms(req.sort, req.desc ? "DESC" : "ASC");
  out.order = order_text(terms, false);
  out.reversed = order_text(terms, true);
  out.order_columns = order_columns(req.sort);
  return out;
}

namespace {

void bind_values(Statement& st, const SearchSql& q) {
  int i = 1;
  for (const auto& v : q.values) std::visit([&](const auto& x) { st.bind(i++, x); }, v);
}

// A plain browse counts from the songs per drive and status that the
// catalogue keeps (the status is never NULL), so its cost does not grow with
// the catalogue.
std::string plain_count(const SearchSql& q) {
  return std::string("SELECT COALESCE(SUM(c.songs), 0) FROM track_counts c JOIN volumes v ON v.id = c.volume_id") +
         (q.visible_only ? " WHERE v.mounted = 1 AND c.status != 'missing'" : "");
}

// The conditions as run. When no song is hidden the visibility condition
// holds for every song and is left out, and with it the drive of each song
// (every song has its drive's row), so a song found by its full-text words,
// or by one of two conditions, is not read only to test it. The count reads
// no cloud column and a song has at most one cloud row, so the statements
// leave that join out.
std::string matching(const SearchSql& q, bool every_song_visible) {
  if (every_song_visible) return "FROM tracks t " + q.narrowing_where;
  return "FROM tracks t JOIN volumes v ON v.id = t.volume_id " + q.where;
}

// A full-text search finds its matches once, keeping beside each the values
// its sort reads from the song's row (which finding it read anyway; the
// other sorts' columns stay empty, so a third or less is copied); their
// number is the total and the page is sorted among them, so the full-text
// queries run once and no row is read twice. The other conditions are
// answered from their indexes, cheaply enough to be evaluated twice.
constexpr const char* kKeepMatches[] = {
    "CREATE TEMP TABLE IF NOT EXISTS search_matches (song INTEGER PRIMARY KEY, title, artist, album, genre, "
    "file_name, bpm, tag_bpm, musical_key, tag_key, duration_ms, date_added, rel_path)",
    "DELETE FROM temp.search_matches",
};

std::string keep_matches(const SearchSql& q, bool every_song_visible) {
  std::string names = "song", values = "t.rowid";
  for (const auto& c : q.order_columns) {
    names += ", " + c;
    values += ", t." + c;
  }
  return "INSERT INTO temp.search_matches (" + names + ") SELECT " + values + " " + matching(q, every_song_visible);
}

// Statements that give the page's rowids in order, read with only the
// conditions evaluated; the rows of just those songs are read afterwards, so
// the rows before the offset are never built. A page nearer the end than the
// start is read from the end, in the same order backwards.
std::string ids_tail(const SearchSql& q, bool from_end) {
  return std::string(" ORDER BY ") + (from_end ? q.reversed : q.order) + " LIMIT ? OFFSET ?";
}

// A plain browse that matches every song: the sort's index alone.
std::string index_ids(const SearchSql& q, bool from_end) {
  return "SELECT t.rowid FROM tracks t" + ids_tail(q, from_end);
}

// The plan SQLite picks: for a plain browse that hides some songs, the sort's
// index with each song tested; for a narrow search, its matches found from
// the conditions' indexes and sorted.
std::string tested_ids(const SearchSql& q, bool every_song_visible, bool from_end) {
  return "SELECT t.rowid " + matching(q, every_song_visible) + ids_tail(q, from_end);
}

// The sort's index walked in order, each song looked for among the matches
// (the unary plus keeps SQLite from taking the matches one by one and sorting
// them instead).
std::string walked_ids(const SearchSql& q, bool every_song_visible, bool kept, bool from_end) {
  const std::string matches =
      kept ? "SELECT song FROM temp.search_matches" : "SELECT t.rowid " + matching(q, every_song_visible);
  return "SELECT t.rowid FROM tracks t WHERE +t.rowid IN (" + matches + ")" + ids_tail(q, from_end);
}

// The kept matches, sorted on the values kept with them (the same columns
// under the same names, so the sort's text is the same).
std::string kept_ids(const SearchSql& q, bool from_end) {
  return "SELECT t.rowid FROM temp.search_matches t" + ids_tail(q, from_end);
}

// Walking the sort's index passes about window x songs / matches entries.
// Sorting the matches reads each one's row, which costs about as much as
// passing three index entries, or, for kept matches, sorts their kept values,
// about as much as one.
bool walk_is_cheaper(int64_t window, int64_t songs, int64_t matches, bool kept) {
  const double entries_per_match = kept ? 1.0 : 3.0;
  return double(window) * double(songs) <= entries_per_match * double(matches) * double(matches);
}

Result<int64_t> count_of(Connection& conn, const std::string& sql, const SearchSql* q = nullptr) {
  auto st = conn.prepare(sql);
  if (!st) return st.error();
  if (q) bind_values(*st, *q);
  auto row = st->step();
  if (!row) return row.error();
  return *row ? st->int64(0) : 0;
}

Result<int64_t> song_count(Connection& conn) {
  return count_of(conn, "SELECT COALESCE(SUM(songs), 0) FROM track_counts");
}

// The page's rowids, in the order `sql` gives them; `q` when the statement
// binds the conditions' values before the page's.
Status read_ids(Connection& conn, const std::string& sql, const SearchSql* q, int64_t limit, int64_t offset,
                std::vector<int64_t>& ids) {
  auto st = conn.prepare(sql);
  if (!st) return st.error();
  const int next = q ? int(q->values.size()) + 1 : 1;
  if (q) bind_values(*st, *q);
  st->bind(next, limit).bind(next + 1, offset);
  for (;;) {
    auto row = st->step();
    if (!row) return row.error();
    if (!*row) return {};
    ids.push_back(st->int64(0));
  }
}

// The page's rows in the order of `ids`, one primary-key lookup each.
Result<std::vector<Track>> rows_of(Connection& conn, const std::vector<int64_t>& ids) {
  std::vector<Track> rows;
  rows.reserve(ids.size());
  auto st = conn.prepare(std::string("SELECT ") + kTrackColumns + " FROM " + kTrackJoin + " WHERE t.rowid = ?1");
  if (!st) return st.error();
  for (int64_t id : ids) {
    st->bind(1, id);
    auto row = st->step();
    if (!row) return row.error();
    if (*row) {
      auto t = track_from_row(*st);
      if (!t) return t.error();
      rows.push_back(std::move(*t));
    }
    st->reset();
  }
  return rows;
}

}  // namespace

Result<MatchCount> count_matches(Connection& conn, const SearchSql& q) {
  MatchCount m;
  if (!q.narrowed) {
    auto total = count_of(conn, plain_count(q));
    if (!total) return total.error();
    m.total = *total;
    return m;
  }
  m.every_song_visible = !q.visible_only;
  if (q.visible_only) {
    auto songs = song_count(conn);
    if (!songs) return songs.error();
    auto visible = count_of(conn, plain_count(q));
    if (!visible) return visible.error();
    m.every_song_visible = *visible == *songs;
  }
  if (!q.full_text) {
    auto total = count_of(conn, "SELECT COUNT(*) " + matching(q, m.every_song_visible), &q);
    if (!total) return total.error();
    m.total = *total;
    return m;
  }
  for (const char* sql : kKeepMatches) {
    if (auto r = conn.exec(sql); !r) return r.error();
  }
  auto st = conn.prepare(keep_matches(q, m.every_song_visible));
  if (!st) return st.error();
  bind_values(*st, q);
  if (auto r = st->run(); !r) return r.error();
  m.total = conn.changes();
  m.kept = true;
  return m;
}

Result<std::vector<Track>> read_page(Connection& conn, const SearchSql& q, const MatchCount& matches,
                                     int64_t offset, int64_t limit) {
  std::vector<int64_t> ids;
  const int64_t total = matches.total;
  if (offset < total) {
    const int64_t end = std::min(total, offset + limit);
    const bool from_end = total - offset < end;
    const int64_t n = from_end ? end - offset : limit, skip = from_end ? total - end : offset;
    auto songs = song_count(conn);
    if (!songs) return songs.error();
    const bool visible = matches.every_song_visible;
    std::string sql;
    const SearchSql* bound = nullptr;
    if (!q.narrowed) {
      // A plain browse binds no value.
      sql = *songs == total ? index_ids(q, from_end) : tested_ids(q, visible, from_end);
    } else if (walk_is_cheaper(n + skip, *songs, total, matches.kept)) {
      sql = walked_ids(q, visible, matches.kept, from_end);
      if (!matches.kept) bound = &q;
    } else if (matches.kept) {
      sql = kept_ids(q, from_end);
    } else {
      sql = tested_ids(q, visible, from_end);
      bound = &q;
    }
    if (auto r = read_ids(conn, sql, bound, n, skip, ids); !r) return r.error();
    if (from_end) std::reverse(ids.begin(), ids.end());
  }
  return rows_of(conn, ids);
}

Result<SearchPage> search_tracks(Library& library, const SearchRequest& req) {
  auto started = std::chrono::steady_clock::now();
  SearchSql q = search_sql(req);
  int64_t limit = std::clamp<int64_t>(req.limit, 1, 2000);
  int64_t offset = req.offset > 0 ? req.offset : 0;

  SearchPage page;
  page.offset = offset;
  auto conn = library.lock();
  // One read transaction: the page is placed by the total, so both must see
  // the same catalogue even while a scan commits on its own connection.
  Transaction read(*conn);
  if (auto r = read.begin(); !r) return r.error();
  auto matches = count_matches(*conn, q);
  if (!matches) return matches.error();
  auto rows = read_page(*conn, q, *matches, offset, limit);
  if (!rows) return rows.error();
  if (auto r = read.commit(); !r) return r.error();
  page.total = matches->total;
  page.rows = std::move(*rows);
  page.took_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
  return page;
}

nlohmann::json search_page_json(const SearchPage& page) {
  nlohmann::json rows = nlohmann::json::array();
  for (const auto& t : page.rows) rows.push_back(track_json(t));
  nlohmann::json j;
  j["offset"] = page.offset;
  j["rows"] = std::move(rows);
  j["tookMs"] = page.took_ms;
  j["total"] = page.total;
  return j;
}

}  // namespace vt::library
