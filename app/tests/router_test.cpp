/*
 * Follows a request from its path to its answer: path and method choose a route family, the body
 * is measured against its route's limit, and what no other family claims is looked up in a table
 * of embedded files. The tests enter at three depths: the choice alone, route_request with an
 * empty handle, and handle_protocol_request over a small front end. A last test takes the page
 * security policy apart. Each test builds its own handle, so their order doesn't matter.
 */
#include "app/protocol/router.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/protocol/assets.h"
#include "app/protocol/body_limits.h"
#include "app/protocol/origin_guard.h"
#include "app/tests/asset_fixture.h"

namespace vt::app {
namespace {

// Narrower prefixes must win over "/__desktop/", which they all begin with; what they leave falls
// to Desktop. Library, Media, Audio and Midi need their trailing slash, while Rec, Cloud and Stems
// also take the bare name, but not a longer word: "/__desktop/cloud" is Cloud and
// "/__desktop/cloudx" is Desktop. Videos needs exactly "GET"; case counts in methods and paths
// alike.
TEST(ChooseRouteFamily, PrefixRulesInOrder) {
  using F = RouteFamily;
  struct Row {
    const char* path;
    const char* method;
    F family;
  } rows[] = {
      {"/api/", "GET", F::Api},
      {"/api/v1/controllers?x=1", "POST", F::Api},
      {"/api", "GET", F::Embedded},
      {"/apix/", "GET", F::Embedded},
      {"/__desktop/library/browse", "POST", F::Library},
      {"/__desktop/library/", "GET", F::Library},
      {"/__desktop/library", "GET", F::Desktop},
      {"/__desktop/media/song.mp3", "GET", F::Media},
      {"/__desktop/media", "GET", F::Desktop},
      {"/__desktop/audio/status", "GET", F::Audio},
      {"/__desktop/audio", "GET", F::Desktop},
      {"/__desktop/rec", "POST", F::Rec},
      {"/__desktop/rec/start", "POST", F::Rec},
      {"/__desktop/recording", "GET", F::Desktop},
      {"/__desktop/cloud", "GET", F::Cloud},
      {"/__desktop/cloud/known", "GET", F::Cloud},
      {"/__desktop/cloudx", "GET", F::Desktop},
      {"/__desktop/stems", "GET", F::Stems},
      {"/__desktop/stems/lookup", "GET", F::Stems},
      {"/__desktop/stemsy", "GET", F::Desktop},
      {"/__desktop/midi/devices", "GET", F::Midi},
      {"/__desktop/midi", "GET", F::Desktop},
      {"/__desktop/info", "GET", F::Desktop},
      {"/__desktop/", "GET", F::Desktop},
      {"/__desktop", "GET", F::Embedded},
      {"/__DESKTOP/info", "GET", F::Embedded},
      {"/videos/abc", "GET", F::Videos},
      {"/videos/abc", "POST", F::Embedded},
      {"/videos/abc", "get", F::Embedded},
      {"/videos", "GET", F::Embedded},
      {"/", "GET", F::Embedded},
      {"", "GET", F::Embedded},
      {"/online/js/studio.js", "GET", F::Embedded},
  };
  for (const auto& row : rows) EXPECT_EQ(choose_route_family(row.path, row.method), row.family) << row.path;
}

TEST(RouteRequest, FamiliesNotBuiltAnswerJson404) {
  AppHandle app;
  ProtocolRequest request;
  request.uri = "vantztolve://localhost/__desktop/info";
  // The path is an argument of its own beside the uri, so a test has to keep the two in step by
  // hand.
  ProtocolResponse r = route_request(app, std::move(request), "/__desktop/info");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(*r.headers.first("content-type"), "application/json; charset=utf-8");
  // parse throws on text that isn't JSON, which fails the test as well.
  EXPECT_TRUE(nlohmann::json::parse(r.body).contains("error"));
}

// A body past its route's limit is answered 413 before any route runs; the
// families here are not built, so a body that fits reaches their 404 (or, for
// the web service, 503). Lists of songs as long as a large import pass.
TEST(RouteRequest, BodiesPastTheirRoutesLimitAreRefusedFirst) {
  // Joins count copies of item with commas between head and tail: "[", "{}", 3 and "]" give
  // "[{},{},{}]".
  auto repeat = [](const std::string& head, const std::string& item, size_t count, const std::string& tail) {
    std::string out = head;
    out.reserve(head.size() + item.size() * count + tail.size());
    for (size_t i = 0; i < count; ++i) out += (i ? "," : "") + item;
    return out + tail;
  };
  // One entry is 185 bytes, so the 60,000 in the row below come to about 11.1 million bytes and
  // 300,000 field values. Lowering the limits for lists below what such an import needs breaks
  // that row.
  const std::string cloud_entry =
      R"({"id":"1AbCdEfGhIjKlMnOpQrStUvWxYz0123456","name":"Artist Name - A Song Title (Extended Mix).mp3",)"
      R"("size":12345678,"modified":"2024-05-01T12:34:56Z","folder":"My Drive/Music/House/2024"})";
  // Method and path together pick the limit: a PUT to the tracks route is refused at
  // kJsonBodyBytes + 1, while a POST there is tried against kListBodyBytes. Exactly
  // kListBodyValues items are already too many, yet more commas than that inside one text pass, so
  // counting commas without regard to quotes would break a row. Uploads of stems and waveforms and
  // forwarded bodies pass at three times the JSON limit.
  struct Row {
    const char* name;
    const char* method;
    const char* path;
    std::string body;
    bool refused;
  } rows[] = {
      {"settings at the limit", "POST", "/__desktop/audio/config", std::string(kJsonBodyBytes, ' '), false},
      {"settings past it", "POST", "/__desktop/audio/config", std::string(kJsonBodyBytes + 1, ' '), true},
      {"any other method", "PUT", "/__desktop/library/tracks", std::string(kJsonBodyBytes + 1, ' '), true},
      {"a big import of cloud songs", "POST", "/__desktop/cloud/add",
       repeat(R"({"provider":"google","entries":[)", cloud_entry, 60'000, "]}"), false},
      {"song ids past the byte limit", "POST", "/__desktop/library/tracks", std::string(kListBodyBytes + 1, ' '), true},
      {"a million tiny values", "POST", "/__desktop/library/files/add", repeat(R"({"paths":[)", "{}", kListBodyValues, "]}"),
       true},
      {"commas inside texts are no values", "POST", "/__desktop/library/files/add",
       R"({"paths":[")" + std::string(kListBodyValues + 5, ',') + R"("]})", false},
      {"a stem upload", "POST", "/__desktop/stems/part", std::string(kJsonBodyBytes * 3, '\x01'), false},
      {"a waveform", "POST", "/__desktop/library/waveform/d_1", std::string(kJsonBodyBytes * 3, '['), false},
      {"forwarded to the web service", "POST", "/api/ai-stems/jobs", std::string(kJsonBodyBytes * 3, 'x'), false},
  };
  AppHandle app;
  for (const Row& r : rows) {
    ProtocolRequest request;
    request.method = r.method;
    request.uri = std::string("vantztolve://localhost") + r.path;
    request.body = r.body;
    ProtocolResponse answer = route_request(app, std::move(request), r.path);
    if (r.refused) {
      EXPECT_EQ(answer.status, 413) << r.name;
      // The error text is compared too, so a 413 with some other message doesn't pass.
      EXPECT_EQ(nlohmann::json::parse(answer.body)["error"], kBodyTooLargeError) << r.name;
    } else {
      EXPECT_NE(answer.status, 413) << r.name;
    }
  }
}

// The handle points into assets, which is therefore declared first and destroyed last. Its other
// two pointers stay null, as answers from the table need neither. googletest makes a new fixture
// for each test.
struct EmbeddedFixture : ::testing::Test {
  testing::OwnedAssetTable assets = testing::make_front_end_table();
  AppHandle app{nullptr, &assets.table, nullptr};

  // Appends the path to the uri as it stands, so queries and escapes are handled by the same code
  // as in a real request; an empty path leaves the bare host, which is answered like "/".
  ProtocolResponse get(const std::string& path, const std::string& method = "GET") {
    ProtocolRequest request;
    request.method = method;
    request.uri = "vantztolve://localhost" + path;
    return handle_protocol_request(app, std::move(request));
  }
};

// A path may name its file in full, or leave out ".html" or the index page. A path under "/online"
// without an extension falls back to the studio page, so "/online/settings" is found and
// "/online/nothing.js" is not. Escapes are decoded before the lookup and the query is ignored. Dot
// segments and double slashes are not resolved, so "/online/../index.html" misses although
// index.html exists.
TEST_F(EmbeddedFixture, CandidatesAnswerTheRightFile) {
  struct Row {
    const char* path;
    const char* body;  // nullptr: the bundle's 404
  } rows[] = {
      {"", "<!DOCTYPE html><title>start</title>"},
      {"/", "<!DOCTYPE html><title>start</title>"},
      {"/index.html", "<!DOCTYPE html><title>start</title>"},
      {"/index", "<!DOCTYPE html><title>start</title>"},
      {"/online/", "<!DOCTYPE html><title>studio</title>"},
      {"/online", "<!DOCTYPE html><title>studio</title>"},
      {"/online/settings", "<!DOCTYPE html><title>studio</title>"},
      {"/online/r/abc/", "<!DOCTYPE html><title>studio</title>"},
      {"/online/nothing.js", nullptr},
      {"/screen", "<!DOCTYPE html><title>screen</title>"},
      {"/screen/", "<!DOCTYPE html><title>screen</title>"},
      {"/library-window/", "<html><title>library</title></html>"},
      {"/desktop-spike/spike", "<!DOCTYPE html><title>spike</title>"},
      {"/online/js/studio.js", "window.VantzStudio = {};"},
      {"/ONLINE/JS/STUDIO.JS", nullptr},
      {"/online/js/studiostore.js", nullptr},
      {"/online/js/studio%2Ejs", "window.VantzStudio = {};"},
      {"/online/js/studio.js?v=2", "window.VantzStudio = {};"},
      {"/nothing", nullptr},
      {"/online/../index.html", nullptr},
      {"/online/js/../../index.html", nullptr},
      {"/%2e%2e/%2e%2e/etc/passwd", nullptr},
      {"/..", nullptr},
      {"/index.html%00", nullptr},
      {"/index.html%00.js", nullptr},
      {"/%FF%FE", nullptr},
      {"//index.html", nullptr},
      {"/online/..%2Findex.html", nullptr},
  };
  for (const auto& row : rows) {
    ProtocolResponse r = get(row.path);
    if (row.body) {
      EXPECT_EQ(r.status, 200) << row.path;
      EXPECT_EQ(r.body, row.body) << row.path;
    } else {
      EXPECT_EQ(r.status, 404) << row.path;
      EXPECT_EQ(r.body, "Not found in the Vantz Tolve DJ bundle") << row.path;
      // The text alone, with no newline at its end.
      EXPECT_EQ(r.body.size(), 38u);
      EXPECT_EQ(*r.headers.first("content-type"), "text/plain; charset=utf-8") << row.path;
      // A miss must not carry the year-long rule that found files get, or a client could go on
      // using the 404 from its cache.
      EXPECT_EQ(r.headers.first("cache-control"), nullptr);
    }
  }
}

TEST_F(EmbeddedFixture, ContentTypesAndCacheRules) {
  // 31536000 seconds are 365 days. Pages get "no-cache" instead, which makes a client check again
  // before it reuses its copy.
  const std::string kImmutable = "public, max-age=31536000, immutable";
  struct Row {
    const char* path;
    const char* content_type;
    // Decides both the cache rule and whether the two page headers are expected.
    bool html;
  } rows[] = {
      {"/", "text/html; charset=utf-8", true},
      {"/online/settings", "text/html; charset=utf-8", true},
      {"/desktop-spike/spike", "text/html", true},  // type from the file found
      {"/home.js", "text/javascript; charset=utf-8", false},
      {"/online/assets/worker.mjs", "text/javascript; charset=utf-8", false},
      {"/online/css/studio.css", "text/css; charset=utf-8", false},
      {"/site.webmanifest", "application/json; charset=utf-8", false},
      {"/online/assets/runtime.wasm", "application/wasm", false},
      {"/online/assets/logo.svg", "image/svg+xml", false},
      {"/online/assets/font.woff2", "font/woff2", false},
      {"/icons/32x32.png", "image/png", false},
      {"/docs/notes.md", "text/markdown", false},
      {"/LICENSE", "application/octet-stream", false},
  };
  for (const auto& row : rows) {
    ProtocolResponse r = get(row.path);
    ASSERT_EQ(r.status, 200) << row.path;
    // Fewer than three headers must end the test here, before the lines below index into the list.
    ASSERT_GE(r.headers.size(), 3u);
    EXPECT_EQ(r.headers[0].name, "Content-Type");
    EXPECT_EQ(r.headers[0].value, row.content_type) << row.path;
    EXPECT_EQ(r.headers[1].name, "Cache-Control");
    EXPECT_EQ(r.headers[1].value, row.html ? "no-cache" : kImmutable) << row.path;
    EXPECT_EQ(r.headers[2].name, "X-Content-Type-Options");
    // The lookup ignores case, so a second copy in another spelling would be counted too.
    EXPECT_EQ(r.headers.count("x-content-type-options"), 1u);
    if (row.html) {
      ASSERT_EQ(r.headers.size(), 5u) << row.path;
      EXPECT_EQ(r.headers[3].name, "Content-Security-Policy");
      // Compares with the function's own result, so this shows only that the policy is sent; its
      // content is checked in the last test.
      EXPECT_EQ(r.headers[3].value, page_content_security_policy());
      EXPECT_EQ(r.headers[4].name, "Referrer-Policy");
      EXPECT_EQ(r.headers[4].value, "no-referrer");
    } else {
      // An exact count, so a page header added to a plain file fails here.
      EXPECT_EQ(r.headers.size(), 3u) << row.path;
    }
  }
}

TEST_F(EmbeddedFixture, MethodDoesNotMatterForFiles) {
  EXPECT_EQ(get("/index.html", "POST").body, "<!DOCTYPE html><title>start</title>");
  // Only a GET goes to the Videos family. A POST falls through to the embedded files and misses
  // there, with the bundle's plain text as its body.
  ProtocolResponse video_post = get("/videos/clip", "POST");
  EXPECT_EQ(video_post.status, 404);
  EXPECT_EQ(video_post.body, "Not found in the Vantz Tolve DJ bundle");
}

TEST_F(EmbeddedFixture, HostileInputStaysInsideTheTable) {
  // Very long paths and long runs of escapes are just misses; a body past
  // the limit of what it is sent to is refused before anything reads it.
  std::string long_path = "/online/" + std::string(1 << 20, 'a');
  // About a million characters, yet the fallback to the studio page applies as for a short path;
  // adding ".js" turns it off.
  EXPECT_EQ(get(long_path).status, 200);  // extension-less studio path
  EXPECT_EQ(get(long_path + ".js").status, 404);
  std::string escapes = "/";
  // Each round adds 12 characters that decode to 4 bytes: two dots, a slash and a zero byte. In
  // all, 600,000 characters become 200,000 bytes.
  for (int i = 0; i < 50000; ++i) escapes += "%2e%2e%2f%00";
  EXPECT_EQ(get(escapes).status, 404);

  ProtocolRequest big;
  big.method = "PUT";
  big.uri = "vantztolve://localhost/index.html";
  // 32 MiB. The file named is in the table, so the 413 shows that the limit comes before the
  // lookup.
  big.body.assign(size_t(32) << 20, 'x');
  EXPECT_EQ(handle_protocol_request(app, std::move(big)).status, 413);
}

// Cuts the policy at each "; " and keeps the first word of each piece, so "a x; b y" gives "a" and
// "b". Adding, dropping or moving a directive means changing the list here as well.
TEST(PageContentSecurityPolicy, DirectivesInOrder) {
  const std::string& policy = page_content_security_policy();
  std::vector<std::string> names;
  size_t start = 0;
  while (start < policy.size()) {
    size_t end = policy.find("; ", start);
    std::string directive = policy.substr(start, end == std::string::npos ? std::string::npos : end - start);
    names.push_back(directive.substr(0, directive.find(' ')));
    // The last directive has no separator after it, so the loop ends here once its name is kept.
    if (end == std::string::npos) break;
    start = end + 2;
  }
  std::vector<std::string> want = {"default-src", "script-src", "style-src", "img-src",
                                   "font-src",    "media-src",  "connect-src", "worker-src",
                                   "frame-src",   "object-src", "base-uri",    "form-action"};
  EXPECT_EQ(names, want);
  // The loop above can't notice a separator left at the end: it would step past it and stop, with
  // the same names collected.
  EXPECT_FALSE(policy.ends_with(";"));
  EXPECT_FALSE(policy.ends_with(" "));
  // Pins only the start of the directive, since hosts follow it. 'wasm-unsafe-eval' lets pages
  // compile WebAssembly without allowing eval of script text.
  EXPECT_NE(policy.find("script-src 'self' 'wasm-unsafe-eval' https://"), std::string::npos);
  EXPECT_NE(policy.find("object-src 'none'"), std::string::npos);
  // The closing semicolon is part of the search, so a further image source added at the end fails
  // the test.
  EXPECT_NE(policy.find("img-src 'self' data: blob: https:;"), std::string::npos);
}

}  // namespace
}  // namespace vt::app
