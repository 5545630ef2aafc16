/*
 * Checks three small building blocks one at a time, with no handler or app state: the list of
 * headers, the split of a request's uri into path and query, and percent-decoding. The last two
 * run through tables of rows and print the row's input on failure, so a broken row can be told
 * from the rest.
 */
#include "app/protocol/request.h"

#include <gtest/gtest.h>

#include "app/http/url_decoding.h"

namespace vt::app {
namespace {

TEST(HeaderList, CaseInsensitiveLookupAndSetReplacesAllValues) {
  HeaderList h;
  h.add("Content-Type", "text/plain");
  h.add("X-Content-Type-Options", "sniff");
  h.add("x-content-type-options", "again");
  h.add("Cache-Control", "no-store");
  ASSERT_NE(h.first("content-type"), nullptr);
  EXPECT_EQ(*h.first("CONTENT-TYPE"), "text/plain");
  // add never merges: both spellings stay as entries of their own, and count ignores case.
  EXPECT_EQ(h.count("X-CONTENT-TYPE-OPTIONS"), 2u);

  // Four entries become three. The first match keeps its index and spelling and takes the new
  // value, and the later duplicate goes.
  h.set("x-content-type-options", "nosniff");
  EXPECT_EQ(h.count("x-content-type-options"), 1u);
  ASSERT_EQ(h.size(), 3u);
  EXPECT_EQ(h[1].name, "X-Content-Type-Options");  // keeps its place
  EXPECT_EQ(h[1].value, "nosniff");

  // No entry has this name yet, so set appends it at index 3 in the spelling given.
  h.set("content-security-policy", "sandbox");
  EXPECT_EQ(h[3].name, "content-security-policy");
  h.remove("CACHE-CONTROL");
  EXPECT_EQ(h.first("cache-control"), nullptr);
  EXPECT_EQ(h.size(), 3u);
}

TEST(ProtocolRequestUri, PathQueryAndPathAndQuery) {
  struct Row {
    const char* uri;
    const char* path;
    const char* query;
    const char* path_and_query;
  } rows[] = {
      {"vantztolve://localhost/index.html", "/index.html", "", "/index.html"},
      {"vantztolve://localhost/__desktop/stems/lookup?sha=ab&x=1", "/__desktop/stems/lookup", "sha=ab&x=1",
       "/__desktop/stems/lookup?sha=ab&x=1"},
      {"vantztolve://localhost", "/", "", "/"},
      {"http://vantztolve.localhost/", "/", "", "/"},
      {"http://vantztolve.localhost?x=1", "/", "x=1", "/?x=1"},
      {"/online/?a", "/online/", "a", "/online/?a"},
      {"", "", "", ""},
      {"vantztolve://localhost/a%2e%2e/b#frag", "/a%2e%2e/b", "", "/a%2e%2e/b"},
      {"vantztolve://localhost/a?b?c", "/a", "b?c", "/a?b?c"},
  };
  // Escapes come through undecoded and the fragment is dropped. Only the first question mark
  // splits, so "/a?b?c" has the query "b?c".
  for (const auto& row : rows) {
    ProtocolRequest r;
    r.uri = row.uri;
    EXPECT_EQ(r.path(), row.path) << row.uri;
    EXPECT_EQ(r.query(), row.query) << row.uri;
    EXPECT_EQ(r.path_and_query(), row.path_and_query) << row.uri;
  }
}

TEST(UrlDecoding, PercentAndLossyUtf8) {
  struct Row {
    std::string in;
    std::string out;
  } rows[] = {
      {"/a%20b", "/a b"},
      {"/%2e%2E/x", "/../x"},
      {"100%", "100%"},
      {"%4", "%4"},
      {"%g0", "%g0"},
      {"a+b", "a+b"},
      {"%00", std::string("\0", 1)},
      {"%C3%A9", "\xC3\xA9"},
      {"%C3", "\xEF\xBF\xBD"},
      {"%C3%28", "\xEF\xBF\xBD("},
      {"%ED%A0%80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogates are not UTF-8
      {"%F0%9F%8E%B5", "\xF0\x9F\x8E\xB5"},
      {"%F0%9F%8E", "\xEF\xBF\xBD"},
      {"%C0%AF", "\xEF\xBF\xBD\xEF\xBF\xBD"},  // overlong
      {"%F5", "\xEF\xBF\xBD"},
  };
  // Escapes turn into bytes first, and the bytes are then checked as UTF-8. A sequence cut short
  // gives one replacement character, while bytes that can't start or continue one are replaced
  // singly.
  for (const auto& row : rows) EXPECT_EQ(percent_decode_lossy(row.in), row.out) << row.in;
}

}  // namespace
}  // namespace vt::app
