// Browse and search against a small known library: each query kind, each sort
// both ways, paging, and how the box reads its tokens; and on a generated
// library, every kind's answer with the sort indexes, without any index and
// after writes that the kept song counts must follow, against the plain
// statements.
#include <random>

#include "fixtures.h"
#include "vt-library/connection.h"
#include "vt-library/schema.h"
#include "vt-library/search.h"

namespace vt::library {
namespace {

using namespace testing;
using Ids = std::vector<std::string>;

// A plain browse shows five of these seven songs: t5 is marked missing and t6 lies on volume 2,
// which is not mounted. The id tables below are worked out from these rows, so one changed value
// can move several expectations.
struct KnownLibrary : FakeLibrary {
  KnownLibrary() {
    sql(*lib, "INSERT INTO volumes (id, volume_key, kind, last_mount, mounted) VALUES "
              "(1, 'serial:1', 'fixed', '/m', 1), (2, 'serial:2', 'removable', '/r', 0)");
    sql(*lib, "INSERT INTO roots (id, volume_id, rel_path, display_path, added_at) VALUES "
              "(1, 1, 'Music', '/m/Music', 1), (2, 1, 'Other', '/m/Other', 1)");
    // Tempo and key have a tag value and an analysed one, and the analysed one wins: t2 counts as
    // 174 and 5a although its tags say 150 and 9B. t3 has no title, so it sorts by its file name,
    // and its 127.6 still answers a search for 128.
    sql(*lib, R"(INSERT INTO tracks (id, root_id, volume_id, rel_path, file_name, ext, title, artist, album, genre,
        tag_bpm, bpm, tag_key, musical_key, duration_ms, file_size, mtime_ms, date_added, last_scanned, status) VALUES
      ('t1', 1, 1, 'Music/a.mp3', 'a.mp3', 'mp3', 'Deep House Anthem', 'alpha', 'Z', 'House', 128, NULL, '8A', NULL, 300, 1, 1, 1, 1, 'ok'),
      ('t2', 1, 1, 'Music/b.mp3', 'b.mp3', 'mp3', 'Drum/Bass Roller', 'Beta', NULL, 'Drum & Bass', 150, 174, '9B', '5a', 200, 1, 1, 2, 1, 'ok'),
      ('t3', 2, 1, 'Other/untitled 128 mix.mp3', 'untitled 128 mix.mp3', 'mp3', NULL, NULL, NULL, NULL, NULL, 127.6, NULL, NULL, NULL, 1, 1, 3, 1, 'ok'),
      ('t4', 1, 1, 'Music/c.mp3', 'c.mp3', 'mp3', 'Déep Sea', 'gamma', NULL, NULL, 120, NULL, 'c#m', NULL, 250, 1, 1, 4, 1, 'ok'),
      ('t5', 1, 1, 'Music/e.mp3', 'e.mp3', 'mp3', 'Missing One', 'Alpha', NULL, NULL, 128, NULL, NULL, NULL, 10, 1, 1, 5, 1, 'missing'),
      ('t6', NULL, 2, 'x/away.mp3', 'away.mp3', 'mp3', 'Away', 'Delta', NULL, NULL, NULL, NULL, NULL, NULL, 10, 1, 1, 6, 1, 'ok'),
      ('t7', 1, 1, 'Music/d.mp3', 'd.mp3', 'mp3', 'Boring', 'alpha', 'A', NULL, 124, NULL, NULL, '8a', 100, 1, 1, 7, 1, 'ok'))");
  }
  // A failed search is reported here and turned into an empty page, so the caller's loop goes on
  // to its other cases.
  SearchPage run(const SearchRequest& req) {
    auto page = search_tracks(*lib, req);
    EXPECT_TRUE(page) << page.error_text();
    return page ? *page : SearchPage{};
  }
  static Ids ids(const SearchPage& p) {
    Ids out;
    for (const auto& t : p.rows) out.push_back(t.id);
    return out;
  }
};

// Answers come in the default order, artist and then title: t7 and t1 share "alpha", and Boring
// precedes Deep House Anthem. All terms must hold, so "deep house" loses t4, and "key:" asks for
// an empty key, which no song has.
TEST(Search, QueriesFindTheExpectedSongs) {
  KnownLibrary k;
  struct Case {
    const char* query;
    Ids expected;
  } cases[] = {
      {"", {"t7", "t1", "t2", "t4", "t3"}},
      {"deep", {"t1", "t4"}},
      {"DÉEP", {"t1", "t4"}},
      {"\"Deep\"", {"t1", "t4"}},
      {"deep house", {"t1"}},
      {"\"house\",", {"t1"}},
      {"anth", {"t1"}},
      {"128", {"t1", "t3"}},
      {"128bpm", {"t1", "t3"}},
      {"174 roller", {"t2"}},
      {"127.5", {"t1", "t3"}},  // taken as 128
      {"120-128", {"t7", "t1", "t4", "t3"}},
      {"120-128bpm", {"t7", "t1", "t4", "t3"}},
      {"128-120", {}},  // not a range: both numbers as words
      {"key:8a", {"t7", "t1"}},
      {"KEY:8A", {"t7", "t1"}},
      {"key:", {}},
      {"8a", {"t7", "t1"}},
      {"5A", {"t2"}},
      {"c#m", {"t4"}},
      {"drum/bass", {"t2"}},
      {"drum-bass", {"t2"}},
      {"zzz", {}},
      {", \" ' ,", {"t7", "t1", "t2", "t4", "t3"}},
      {"deep deep deep deep deep deep deep deep deep deep deep deep zzz", {"t1", "t4"}},
      {", , , , , , , , , , , , zzz", {"t7", "t1", "t2", "t4", "t3"}},
      {"\xff\xfe", {"t7", "t1", "t2", "t4", "t3"}},
      {"\"a\" OR NOT * ) ( NEAR", {}},  // FTS5 syntax is never read as such
      {"x' OR 1=1 --", {}},
  };
  // Two cases put "zzz" in thirteenth place, past the limit of twelve tokens, where it is dropped
  // instead of emptying the answer. Lone commas use up places too, so the limit applies before
  // empty tokens are thrown away. Input with nothing to search for, such as the two stray bytes,
  // filters nothing.
  for (auto& c : cases) {
    SearchRequest req;
    req.query = c.query;
    auto page = k.run(req);
    EXPECT_EQ(KnownLibrary::ids(page), c.expected) << c.query;
    EXPECT_EQ(page.total, int64_t(c.expected.size())) << c.query;
  }
}

TEST(Search, EachSortBothWays) {
  KnownLibrary k;
  // Missing values come last both ways, so desc is not simply asc reversed: t3, without an artist,
  // ends both lists. Reversing Artist also reverses the titles within one artist, while Key keeps
  // them ascending: 8a gives t7 before t1 in either direction.
  struct Case {
    SortBy sort;
    Ids asc, desc;
  } cases[] = {
      {SortBy::Artist, {"t7", "t1", "t2", "t4", "t3"}, {"t4", "t2", "t1", "t7", "t3"}},
      {SortBy::Title, {"t7", "t1", "t2", "t4", "t3"}, {"t3", "t4", "t2", "t1", "t7"}},
      {SortBy::Album, {"t7", "t1", "t2", "t4", "t3"}, {"t1", "t7", "t2", "t4", "t3"}},
      {SortBy::Genre, {"t2", "t1", "t7", "t4", "t3"}, {"t1", "t2", "t7", "t4", "t3"}},
      {SortBy::Bpm, {"t4", "t7", "t3", "t1", "t2"}, {"t2", "t1", "t3", "t7", "t4"}},
      {SortBy::Key, {"t2", "t7", "t1", "t4", "t3"}, {"t4", "t7", "t1", "t2", "t3"}},
      {SortBy::Duration, {"t7", "t2", "t4", "t1", "t3"}, {"t1", "t4", "t2", "t7", "t3"}},
      {SortBy::Added, {"t1", "t2", "t3", "t4", "t7"}, {"t7", "t4", "t3", "t2", "t1"}},
      {SortBy::File, {"t1", "t2", "t4", "t7", "t3"}, {"t3", "t7", "t4", "t2", "t1"}},
  };
  for (auto& c : cases) {
    SearchRequest req;
    req.sort = c.sort;
    EXPECT_EQ(KnownLibrary::ids(k.run(req)), c.asc) << sort_by_text(c.sort);
    req.desc = true;
    EXPECT_EQ(KnownLibrary::ids(k.run(req)), c.desc) << sort_by_text(c.sort) << " desc";
    EXPECT_EQ(sort_by_from_text(sort_by_text(c.sort)), c.sort);
  }
  EXPECT_FALSE(sort_by_from_text("Artist"));
}

TEST(Search, PagingFolderAndVisibility) {
  KnownLibrary k;
  // Paging out of range is pulled into range and not refused: a limit of 0 or -4 becomes 1, an
  // offset of -10 becomes 0, and the page reports the offset it used. An offset past the end stays
  // as asked, with no rows but the true total.
  struct Case {
    const char* name;
    SearchRequest req;
    Ids expected;
    int64_t total, offset;
  } cases[] = {
      {"page", {.offset = 1, .limit = 2}, {"t1", "t2"}, 5, 1},
      {"limit 0", {.limit = 0}, {"t7"}, 5, 0},
      {"negative limit", {.limit = -4}, {"t7"}, 5, 0},
      {"negative offset", {.offset = -10, .limit = 5000}, {"t7", "t1", "t2", "t4", "t3"}, 5, 0},
      {"past the end", {.offset = 50}, {}, 5, 50},
      {"all", {.all = true}, {"t7", "t1", "t5", "t2", "t6", "t4", "t3"}, 7, 0},
      {"folder", {.folder = 2}, {"t3"}, 1, 0},
      {"folder that does not exist", {.folder = 99}, {}, 0, 0},
      {"folder and words", {.folder = 1, .query = "deep"}, {"t1", "t4"}, 2, 0},
  };
  for (auto& c : cases) {
    auto page = k.run(c.req);
    EXPECT_EQ(KnownLibrary::ids(page), c.expected) << c.name;
    EXPECT_EQ(page.total, c.total) << c.name;
    EXPECT_EQ(page.offset, c.offset) << c.name;
    EXPECT_GE(page.took_ms, 0.0);
  }
  auto j = search_page_json(k.run({.query = "boring"}));
  EXPECT_EQ(j["total"], 1);
  EXPECT_EQ(j["offset"], 0);
  EXPECT_EQ(j["rows"][0]["id"], "t7");
  EXPECT_TRUE(j["tookMs"].is_number());
}

// The ? places are filled by position, so the values must come in the order in which the where
// text uses them. Changing one without the other would bind a value to the wrong condition.
TEST(Search, WhereTextsAndValuesAreBuiltInTermOrder) {
  auto plain = search_sql({});
  EXPECT_EQ(plain.where, "WHERE t.status != 'missing' AND v.mounted = 1");
  EXPECT_EQ(plain.order,
            "t.artist IS NULL, t.artist COLLATE NOCASE ASC, COALESCE(t.title, t.file_name) COLLATE NOCASE ASC, t.rowid");
  // Each key of the order is turned round, the IS NULL flag and the rowid included. The rowid
  // leaves no ties, so a page read backwards from the end holds the same songs as one read
  // forwards.
  EXPECT_EQ(plain.reversed,
            "t.artist IS NULL DESC, t.artist COLLATE NOCASE DESC, COALESCE(t.title, t.file_name) COLLATE NOCASE DESC, "
            "t.rowid DESC");
  // Going forward, a descending album keeps its titles ascending and missing albums last; the
  // mirror therefore has titles descending and missing albums first.
  EXPECT_EQ(search_sql({.desc = true, .sort = SortBy::Album}).reversed,
            "t.album IS NULL DESC, t.album COLLATE NOCASE ASC, COALESCE(t.title, t.file_name) COLLATE NOCASE DESC, "
            "t.rowid DESC");
  EXPECT_EQ(search_sql({.all = true}).where, "");

  // Plain words are gathered into a single MATCH after the other terms, so 128 comes first though
  // typed last. A bare number may be a tempo or a word, hence the union; a song found by both
  // halves does no harm, since IN asks about membership.
  auto q = search_sql({.query = "deep, \"house\", 128"});
  EXPECT_EQ(q.where,
            "WHERE t.rowid IN (SELECT t.rowid FROM tracks t WHERE COALESCE(t.bpm, t.tag_bpm) >= ? AND "
            "COALESCE(t.bpm, t.tag_bpm) < ? UNION ALL SELECT rowid FROM tracks_fts WHERE tracks_fts MATCH ?) AND "
            "t.rowid IN (SELECT rowid FROM tracks_fts WHERE tracks_fts MATCH ?) AND "
            "t.status != 'missing' AND v.mounted = 1");
  using V = std::variant<int64_t, double, std::string>;
  // 128 becomes the span from 127.5 up to but not including 128.5, so neighbouring whole tempos do
  // not overlap.
  EXPECT_EQ(q.values, (std::vector<V>{127.5, 128.5, std::string("\"128\"*"), std::string("\"deep\"* \"house\"*")}));

  // After the key: prefix a token looks at the key alone, while the bare 8a may also be a word.
  // The folder's condition and its value 3 follow the search terms.
  auto key = search_sql({.folder = 3, .query = "key:8A 8a", .all = true});
  EXPECT_EQ(key.where,
            "WHERE COALESCE(t.musical_key, t.tag_key) = ? COLLATE NOCASE AND "
            "t.rowid IN (SELECT t.rowid FROM tracks t WHERE COALESCE(t.musical_key, t.tag_key) = ? COLLATE NOCASE "
            "UNION ALL SELECT rowid FROM tracks_fts WHERE tracks_fts MATCH ?) AND t.root_id = ?");
  EXPECT_EQ(key.values, (std::vector<V>{std::string("8a"), std::string("8a"), std::string("\"8a\"*"), int64_t(3)}));
}

TEST(Search, TokensAreClassifiedByTheFirstRuleThatFits) {
  using namespace search_term;
  auto word = [](const char* t) { return SearchTerm(Word{t}); };
  auto bpm = [](const char* t, int64_t n) { return SearchTerm(Bpm{t, n}); };
  // The second text is the word to look for as well, empty after the key: prefix. The prefixed key
  // is lower-cased and the bare one kept as typed; both find the same keys because the comparison
  // is NOCASE.
  auto key = [](const char* k, const char* w) { return SearchTerm(Key{k, w}); };
  auto range = [](double lo, double hi) { return SearchTerm(BpmRange{lo, hi}); };
  // Tempos run from 40 to 250, both included; 39 and 251 are words. Fractions round to the nearest
  // whole, halves upward: 128.5 gives 129 and 127.4 gives 127. A range needs its lower number
  // first and both ends within bounds, so 128-120 and 120-400 are words. A lone A stays a word,
  // while Am and F# are keys.
  struct Case {
    const char* token;
    SearchTerm expected;
  } cases[] = {
      {"128", bpm("128", 128)},        {"128.5", bpm("128.5", 129)},   {"127.4", bpm("127.4", 127)},
      {"40", bpm("40", 40)},           {"250", bpm("250", 250)},       {"39", word("39")},
      {"251", word("251")},            {"120.00", bpm("120.00", 120)}, {"120.000", word("120.000")},
      {"128BPM", bpm("128BPM", 128)},  {"128BPMbpm", bpm("128BPMbpm", 128)}, {"+128", bpm("+128", 128)},
      {"1.2e2", bpm("1.2e2", 120)},    {"nan", word("nan")},           {"inf", word("inf")},
      {"120-128", range(120, 128)},    {"120-128bpm", range(120, 128)}, {"128-120", word("128-120")},
      {"10-30", word("10-30")},        {"120-400", word("120-400")},   {"20-30", word("20-30")},
      {"KEY:8a", key("8a", "")},       {"key:8A", key("8a", "")},      {"key:", key("", "")},
      {"8a", key("8a", "8a")},         {"12B", key("12B", "12B")},     {"+8a", key("+8a", "+8a")},
      {"13a", word("13a")},            {"0a", word("0a")},             {"8c", word("8c")},
      {"+a", word("+a")},              {"-b", word("-b")},             {"Am", key("Am", "Am")},
      {"a#m", key("a#m", "a#m")},      {"Ebmaj", key("Ebmaj", "Ebmaj")}, {"Cmin", key("Cmin", "Cmin")},
      {"F#", key("F#", "F#")},         {"Bb", key("Bb", "Bb")},        {"A", word("A")},
      {"Bbb", word("Bbb")},            {"H", word("H")},               {"Abm", key("Abm", "Abm")},
  };
  for (auto& c : cases) EXPECT_EQ(classify_search_token(c.token), c.expected) << c.token;
}

TEST(Search, TokensAndFullTextExpressions) {
  // U+3000 parts tokens as a plain space does, and ",,," has nothing left once its commas are
  // stripped, so it is dropped.
  EXPECT_EQ(search_tokens(" deep,\t\"house\"\u3000'x' ,,, \u00a0end "),
            (std::vector<std::string>{"deep", "house", "x", "end"}));
  EXPECT_EQ(search_tokens("1 2 3 4 5 6 7 8 9 10 11 12 13").size(), 12u);
  struct Case {
    const char* text;
    const char* expected;
  } cases[] = {
      {"drum/bass", "\"drum\"* \"bass\"*"}, {"c#m", "\"c\"* \"m\"*"},   {"Déep", "\"Déep\"*"},
      {"128.5", "\"128\"* \"5\"*"},          {"!!!", ""},                 {"", ""},
      {"a\"b", "\"a\"* \"b\"*"},             {"日本語", "\"日本語\"*"},   {"x\xffy", "\"x\"* \"y\"*"},
  };
  // Each run of letters or digits becomes a quoted prefix. A typed quote or a byte that is not
  // UTF-8 parts the runs, so the text cannot close the quoting early. Text without such a run
  // gives an empty expression.
  for (auto& c : cases) EXPECT_EQ(fts_expression(c.text), c.expected) << c.text;
}

// A few thousand songs made to tie: artists and titles repeating in several
// letter cases, missing values, shared tempos, keys, lengths and dates, exact
// duplicates, songs on absent drives, missing and unreadable songs, cloud rows.
struct GeneratedLibrary : FakeLibrary {
  // About 1250 of these can be expected in a plain browse: three roots in four are on mounted
  // volumes and five statuses in six are not missing. The offsets used below thus fall early, late
  // and past the end.
  static constexpr int kSongs = 2000;
  GeneratedLibrary() {
    sql(*lib, "INSERT INTO volumes (id, volume_key, kind, last_mount, mounted) VALUES "
              "(1, 'serial:1', 'fixed', '/m', 1), (2, 'serial:2', 'removable', '/r', 1), "
              "(3, 'serial:3', 'removable', '/x', 0)");
    sql(*lib, "INSERT INTO roots (id, volume_id, rel_path, display_path, added_at) VALUES "
              "(1, 1, 'Music', '/m/Music', 1), (2, 1, 'Other', '/m/Other', 1), (3, 2, 'Box', '/r/Box', 1), "
              "(4, 3, 'Away', '/x/Away', 1)");
    // The three spellings of alpha are equal under NOCASE, so title and then rowid must order
    // them. The empty artist is a value and not NULL, so it does not sort with the missing ones.
    const char* artists[] = {"alpha", "Alpha", "ALPHA", "beta", "Gamma", "délta", "Delta", "zed", "", "Øre"};
    const char* words[] = {"deep", "House", "night", "drive", "Night", "Déep", "128", "dub"};
    const char* keys[] = {"8A", "8a", "9B", "c#m", "Am", "am", "12B"};
    const char* genres[] = {"House", "house", "Techno", "Drum & Bass"};
    const char* statuses[] = {"ok", "ok", "ok", "ok", "missing", "unreadable"};
    // A constant seed repeats the same draws on each run, so a failing request can be tried again
    // on the same library.
    std::mt19937 rng(36);
    auto pick = [&](auto& arr) { return arr[rng() % std::size(arr)]; };
    // Nothing is escaped, so the words in the lists above must not contain an apostrophe.
    auto text = [](const char* s) { return std::string("'") + s + "'"; };
    // The caller works out v even when NULL is chosen. The draws behind it are made either way, so
    // a copy stays in step with its source.
    auto maybe = [&](int one_in, const std::string& v) { return rng() % one_in == 0 ? std::string("NULL") : v; };
    std::string rows;
    for (int i = 0; i < kSongs; ++i) {
      const int root = 1 + int(rng() % 4);
      const int volume = root <= 2 ? 1 : root - 1;
      const std::string dir = root == 1 ? "Music" : root == 2 ? "Other" : root == 3 ? "Box" : "Away";
      // Every fifth song copies an earlier one's sort values, under another file.
      int source = i;
      while (source > 10 && source % 5 == 0) source /= 2;
      // Songs with the same source number get the same draws from this second engine. Song 100
      // goes to 50, 25 and 12, stops there, and takes the values of song 12. Root, status and the
      // choice of NULLs come from rng and may still differ.
      std::mt19937 values{unsigned(source)};
      auto vpick = [&](auto& arr) { return arr[values() % std::size(arr)]; };
      const std::string title = std::string(vpick(words)) + " " + vpick(words) + " " + std::to_string(values() % 7);
      // The number repeats after 1000 songs and the ending changes case: songs 3 and 1003 are
      // f3.MP3 and f3.mp3. The path contains i itself and stays unique.
      const std::string file = "f" + std::to_string(i % 1000) + (i % 3 ? ".mp3" : ".MP3");
      // Quarter steps from 120 to 129.75 put songs exactly on the edges of a tempo search: for
      // 128, one at 127.5 is in and one at 128.5 is out.
      const double bpm = 120 + double(values() % 40) / 4.0;
      if (!rows.empty()) rows += ",\n";
      rows += "('g" + std::to_string(i) + "', " + std::to_string(root) + ", " + std::to_string(volume) + ", '" + dir +
              "/" + std::to_string(i) + "/" + file + "', '" + file + "', 'mp3', " + maybe(12, text(title.c_str())) +
              ", " + maybe(9, text(vpick(artists))) + ", " + maybe(3, "'Album " + std::to_string(values() % 30) + "'") +
              ", " + maybe(5, text(vpick(genres))) + ", " + maybe(3, std::to_string(bpm)) + ", " +
              maybe(2, std::to_string(bpm + 0.5)) + ", " + maybe(4, text(vpick(keys))) + ", " +
              maybe(6, text(vpick(keys))) + ", " + maybe(7, std::to_string(1000 * (values() % 50))) + ", 1, 1, " +
              std::to_string(values() % 200) + ", 1, '" + pick(statuses) + "')";
    }
    sql(*lib, "INSERT INTO tracks (id, root_id, volume_id, rel_path, file_name, ext, title, artist, album, genre, "
              "tag_bpm, bpm, tag_key, musical_key, duration_ms, file_size, mtime_ms, date_added, last_scanned, "
              "status) VALUES " + rows);
    sql(*lib, "INSERT INTO cloud_tracks (track_id, provider, file_id, added_at, offline, local_bytes) "
              "SELECT id, 'gdrive', 'file-' || id, 1, rowid % 2, CASE WHEN rowid % 3 = 0 THEN 10 END "
              "FROM tracks WHERE rowid % 7 = 0");
  }
};

std::vector<std::string> row_texts(const std::vector<Track>& rows) {
  std::vector<std::string> out;
  for (const auto& t : rows) out.push_back(track_json(t).dump());
  return out;
}

// The answer as the plain statements give it: the count and the page each
// over every join, the page sorted and cut by SQLite itself.
SearchPage plain_statements(Library& lib, const SearchRequest& req) {
  // Where and order are taken from search_sql itself, so this comparison cannot tell whether those
  // texts are right; the tests on the known library do that.
  const SearchSql q = search_sql(req);
  const int64_t limit = std::clamp<int64_t>(req.limit, 1, 2000), offset = std::max<int64_t>(req.offset, 0);
  auto conn = lib.lock();
  // Returns the next free position, where the page statement binds its limit and offset.
  auto bind = [&](Statement& st) {
    int i = 1;
    for (const auto& v : q.values) std::visit([&](const auto& x) { st.bind(i++, x); }, v);
    return i;
  };
  SearchPage page;
  auto count = conn->prepare(std::string("SELECT COUNT(*) FROM ") + kTrackJoin + " " + q.where);
  EXPECT_TRUE(count) << count.error_text();
  if (!count) return page;
  bind(*count);
  EXPECT_TRUE(*count->step());
  page.total = count->int64(0);
  auto st = conn->prepare(std::string("SELECT ") + kTrackColumns + " FROM " + kTrackJoin + " " + q.where +
                          " ORDER BY " + q.order + " LIMIT ? OFFSET ?");
  EXPECT_TRUE(st) << st.error_text();
  if (!st) return page;
  int next = bind(*st);
  st->bind(next, limit).bind(next + 1, offset);
  while (*st->step()) page.rows.push_back(*track_from_row(*st));
  return page;
}

TEST(Search, AnswersAreTheSameWithAndWithoutTheIndexesAndKeptCounts) {
  GeneratedLibrary g;
  std::vector<SearchRequest> requests;
  // Dense and sparse matches of each kind, so that pages are read both by
  // walking the sort's index and by sorting the matches.
  const char* queries[] = {"", "deep", "night 3", "128", "120-126", "120-120.3", "key:8a", "c#m", "zzz"};
  for (const char* query : queries) {
    for (std::optional<int64_t> folder : {std::optional<int64_t>(), std::optional<int64_t>(1)}) {
      // A folder is combined with the empty query and "deep" alone. That makes 30 requests for
      // each mix of sort, direction and visibility.
      if (folder && *query && std::string_view(query) != "deep") continue;
      for (bool all : {false, true}) {
        // Relies on the sorts being numbered from 0 with File last; one added after File would go
        // untested.
        for (int sort = 0; sort <= int(SortBy::File); ++sort) {
          for (bool desc : {false, true}) {
            SearchRequest r{.folder = folder, .query = query, .limit = 60, .desc = desc, .all = all, .sort = SortBy(sort)};
            requests.push_back(r);
            // Pages near the end are read from the end; one page straddles it.
            for (int64_t offset : {int64_t(7), int64_t(700), int64_t(1000), int64_t(1990), int64_t(4000)}) {
              if (*query && offset != 1000) continue;
              r.offset = offset;
              requests.push_back(r);
            }
          }
        }
      }
    }
  }
  auto label = [](const SearchRequest& r) {
    return "q='" + r.query + "' sort=" + sort_by_text(r.sort) + (r.desc ? " desc" : "") + (r.all ? " all" : "") +
           (r.folder ? " folder" : "") + " offset=" + std::to_string(r.offset);
  };
  // Every request's answer against the plain statements'; the rows seen.
  auto compare = [&](const std::string& state) {
    int64_t rows = 0;
    for (const auto& r : requests) {
      const SearchPage plain = plain_statements(*g.lib, r);
      auto page = search_tracks(*g.lib, r);
      EXPECT_TRUE(page) << page.error_text();
      if (!page) continue;
      EXPECT_EQ(page->total, plain.total) << state << ": " << label(r);
      EXPECT_EQ(row_texts(page->rows), row_texts(plain.rows)) << state << ": " << label(r);
      rows += int64_t(plain.rows.size());
    }
    return rows;
  };
  // The library does tie and page: the comparison is not of empty answers.
  EXPECT_GT(compare("with the indexes"), 15000);

  // Without any index of the songs but the unique ones, every plan is a scan.
  std::vector<std::string> names;
  {
    auto conn = g.lib->lock();
    // Indexes that SQLite makes itself for UNIQUE and PRIMARY KEY have no sql text and cannot be
    // dropped, so they are left out.
    auto st = conn->prepare("SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name = 'tracks' AND sql IS NOT NULL");
    while (*st->step()) names.push_back(st->text(0));
  }
  // Were no names found, the next pass would repeat the first and still succeed.
  EXPECT_GT(names.size(), 20u);
  for (const auto& n : names) sql(*g.lib, "DROP INDEX " + n);
  compare("without the indexes");

  // The kept counts after writes of every kind: songs gone, marked missing
  // and back, moved to an absent drive and back, added; then every hidden
  // song gone, so that a browse matches every song.
  sql(*g.lib, kSchemaBatch);
  sql(*g.lib, "DELETE FROM tracks WHERE rowid % 11 = 0");
  sql(*g.lib, "UPDATE tracks SET status = 'missing' WHERE rowid % 13 = 0");
  // Restores songs the generator made missing and some marked just now, such as rowid 221, which
  // is 13 times 17.
  sql(*g.lib, "UPDATE tracks SET status = 'ok' WHERE rowid % 17 = 0 AND status = 'missing'");
  // Visibility also follows the volume, so this hides songs whose status and folder stay the same;
  // the next statement brings some back through volume 2.
  sql(*g.lib, "UPDATE tracks SET volume_id = 3 WHERE rowid % 19 = 0 AND volume_id = 1");
  sql(*g.lib, "UPDATE tracks SET volume_id = 2 WHERE rowid % 23 = 0 AND volume_id = 3");
  // Status is left to the column's default, and the prefix n keeps the new ids and paths apart
  // from those copied.
  sql(*g.lib, "INSERT INTO tracks (id, root_id, volume_id, rel_path, file_name, ext, title, file_size, mtime_ms, "
              "date_added, last_scanned) SELECT 'n' || id, root_id, volume_id, 'n/' || rel_path, file_name, ext, "
              "title, 1, 1, 300, 1 FROM tracks WHERE rowid % 29 = 0");
  compare("after writes");
  // Volume 3 is the one not mounted, so the songs left are all visible and a browse answers alike
  // with and without all.
  sql(*g.lib, "DELETE FROM tracks WHERE status = 'missing' OR volume_id = 3");
  compare("with every song visible");
}

}  // namespace
}  // namespace vt::library
