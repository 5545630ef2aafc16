/*
 * Checks the small conversions behind the protocol's answers: building JSON and error responses,
 * mapping failures to codes, choosing an audio type, decoding query strings and picking bytes out
 * of a JSON array. Most tests run a table of inputs through one function and compare whole
 * results. They share no state, so rows and tests can be added or moved freely.
 */
#include "app/protocol/answers.h"
#include "app/bridge/midi_bytes.h"
#include "app/http/url_decoding.h"

#include <gtest/gtest.h>

#include <map>

#include <nlohmann/json.hpp>

namespace vt::app {
namespace {

using nlohmann::json;

// Keeps the stored order, so one comparison with an expected list checks the names, values, count
// and order of the headers together.
std::vector<std::pair<std::string, std::string>> header_pairs(const ProtocolResponse& r) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& h : r.headers) out.emplace_back(h.name, h.value);
  return out;
}

TEST(JsonResponse, ErrorAnswerHasTheTwoHeadersAndCompactBody) {
  ProtocolResponse r = error_response(404, "That song isn't in your library.");
  EXPECT_EQ(r.status, 404);
  std::vector<std::pair<std::string, std::string>> want = {
      {"Content-Type", "application/json; charset=utf-8"}, {"Cache-Control", "no-store"}};
  EXPECT_EQ(header_pairs(r), want);
  EXPECT_EQ(r.body, R"({"error":"That song isn't in your library."})");

  // The owned form has to match the plain one in headers and body for the same message.
  ProtocolResponse owned = error_response_owned(404, "That song isn't in your library.");
  EXPECT_EQ(header_pairs(owned), want);
  EXPECT_EQ(owned.body, r.body);
}

TEST(JsonResponse, EscapesQuotesBackslashesAndReplacesBrokenUtf8) {
  EXPECT_EQ(error_response(400, "a \"b\" \\ c").body, R"({"error":"a \"b\" \\ c"})");
  // Invalid UTF-8 must never throw out of an answer builder.
  EXPECT_EQ(error_response(400, "bad \xFF byte").body, "{\"error\":\"bad \xEF\xBF\xBD byte\"}");
}

TEST(JsonResponse, KeysInAscendingByteOrderAndCompact) {
  json body = json::object();
  body["ok"] = true;
  body["error"] = "x";
  body["Zeta"] = 1;
  body["list"] = json::array({1, 2});
  // Upper case sorts before lower case in byte order ("Z" is 0x5A, "e" is 0x65), so "Zeta" leads
  // although it was set third.
  EXPECT_EQ(json_response(200, body).body, R"({"Zeta":1,"error":"x","list":[1,2],"ok":true})");
}

TEST(InternalErrorResponse, Is500WithTheFailureText) {
  ProtocolResponse r = internal_error_response(Error{"The task stopped before it answered."});
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, R"({"error":"The task stopped before it answered."})");
  EXPECT_EQ(*r.headers.first("cache-control"), "no-store");
}

TEST(CloudErrorJson, CodesByKindWithCodeFirst) {
  struct Row {
    CloudFetchErrorKind kind;
    const char* code;
  } rows[] = {
      {CloudFetchErrorKind::InternetRequired, "internet_required"},
      {CloudFetchErrorKind::CloudNotConnected, "cloud_not_connected"},
      {CloudFetchErrorKind::DiskFull, "disk_full"},
      {CloudFetchErrorKind::Other, "cloud_failed"},
  };
  for (const auto& row : rows) {
    // The same message goes in for every kind, which shows that the code depends on the kind alone
    // and the text passes through unchanged. Callers can branch on the code without reading the
    // message.
    json j = cloud_error_json({row.kind, "The disk is full."});
    EXPECT_EQ(json_text(j), std::string(R"({"code":")") + row.code + R"(","error":"The disk is full."})");
  }
}

TEST(AudioMimeForExtension, Table) {
  // The match is exact: "MP3", "Flac" and ".mp3" all fall back to the general binary type. A
  // caller has to pass the extension in lower case and without its dot to get an audio type.
  std::map<std::string, std::string> rows = {
      {"mp3", "audio/mpeg"},
      {"MP3", "application/octet-stream"},
      {"wav", "audio/wav"},
      {"m4a", "audio/mp4"},
      {"mp4", "audio/mp4"},
      {"aac", "audio/aac"},
      {"ogg", "audio/ogg"},
      {"oga", "audio/ogg"},
      {"opus", "audio/ogg"},
      {"aif", "audio/aiff"},
      {"aiff", "audio/aiff"},
      {"wma", "audio/x-ms-wma"},
      {"flac", "audio/flac"},
      {"Flac", "application/octet-stream"},
      {".mp3", "application/octet-stream"},
      {"", "application/octet-stream"},
      {"txt", "application/octet-stream"},
  };
  for (const auto& [ext, mime] : rows) EXPECT_EQ(audio_mime_for_extension(ext), mime) << ext;
}

TEST(ParseQueryParams, FormDecoding) {
  using Map = std::unordered_map<std::string, std::string>;
  // The rows fix these rules: the last of two equal keys wins, "+" is a space, and only the first
  // "=" splits, so "eq=a=b" gives "a=b". Empty pieces between "&" are dropped, yet "=v" keeps its
  // empty key. A broken escape such as "%zz" stays as written, and a decoded byte that is not
  // UTF-8 becomes U+FFFD, so "%FF%41" gives that character followed by "A".
  struct Row {
    const char* query;
    Map want;
  } rows[] = {
      {"", {}},
      {"a=1&b=2", {{"a", "1"}, {"b", "2"}}},
      {"k=first&k=second", {{"k", "second"}}},
      {"q=hello+world%21", {{"q", "hello world!"}}},
      {"flag", {{"flag", ""}}},
      {"a=1&&&b=2&", {{"a", "1"}, {"b", "2"}}},
      {"eq=a=b", {{"eq", "a=b"}}},
      {"%61%62=%E2%82%AC", {{"ab", "\xE2\x82\xAC"}}},
      {"bad=%FF%41", {{"bad", "\xEF\xBF\xBD" "A"}}},
      {"pct=100%&x=%zz", {{"pct", "100%"}, {"x", "%zz"}}},
      {"=v", {{"", "v"}}},
      {"sha=abc123&size=7", {{"sha", "abc123"}, {"size", "7"}}},
  };
  for (const auto& row : rows) EXPECT_EQ(parse_query_params(row.query), row.want) << row.query;
}

TEST(JsonBytesArray, KeepsOnlyByteIntegers) {
  using Bytes = std::vector<std::uint8_t>;
  // Values are dropped, not clamped or rounded: 300 and -1 are out of range, and 1.0 is a float
  // even though its value would fit. The rest close up, so the six items of the second row become
  // {144, 64}. Anything but an array gives an empty list.
  struct Row {
    const char* json_text;
    Bytes want;
  } rows[] = {
      {"[144, 60, 127]", {144, 60, 127}},
      {R"([144, 300, -1, 1.5, "60", 64])", {144, 64}},
      {"[0, 255, 256, 1.0, null, true, [1], {}]", {0, 255}},
      {"[]", {}},
      {R"({"a": 1})", {}},
      {"null", {}},
      {"144", {}},
  };
  for (const auto& row : rows) EXPECT_EQ(json_bytes_array(json::parse(row.json_text)), row.want) << row.json_text;
}

}  // namespace
}  // namespace vt::app
