/*
 * Tests which requests the protocol handler refuses by their Origin and Sec-Fetch-Site headers,
 * and which security headers its answers carry. Paths under /api/, /__desktop/ and /videos/ are
 * guarded, and a request that fails the check there gets a fixed 403. Other paths load whatever
 * those headers say. Answers that aren't refused get a nosniff header and, depending on path and
 * type, a content security policy. The path check and the header step are also called directly.
 */
#include "app/protocol/origin_guard.h"

#include <gtest/gtest.h>

#include <optional>

#include <nlohmann/json.hpp>

#include "app/protocol/answers.h"
#include "app/tests/asset_fixture.h"

namespace vt::app {
namespace {

struct GuardFixture : ::testing::Test {
  // Has to stand before app, which is built with the address of this table; members are
  // initialised in the order they are declared.
  testing::OwnedAssetTable assets = testing::make_front_end_table();
  AppHandle app{nullptr, &assets.table, nullptr};

  ProtocolResponse call(std::string path, std::optional<std::string> origin,
                        std::optional<std::string> fetch_site, std::string method = "GET") {
    ProtocolRequest request;
    request.method = std::move(method);
    request.uri = "vantztolve://localhost" + path;
    // A nullopt leaves the header out altogether, which is a different case from a header sent
    // with no value.
    if (origin) request.headers.add("Origin", *origin);
    if (fetch_site) request.headers.add("Sec-Fetch-Site", *fetch_site);
    return handle_protocol_request(app, std::move(request));
  }
};

const std::string kRefusedBody = R"({"error":"Only Vantz Tolve DJ's own pages can call this."})";

TEST_F(GuardFixture, OriginAndFetchSiteOnGuardedPaths) {
  using O = std::optional<std::string>;
  const O none;
  // An Origin must match the app's own byte for byte, so a trailing slash, capitals or even the
  // default port 443 make it fail. Sec-Fetch-Site passes here as none or same-origin. When both
  // are sent, both must pass: a good Origin with cross-site is refused, and so is a foreign one
  // with same-origin.
  struct Row {
    O origin;
    O fetch_site;
    bool allowed;
  } rows[] = {
      {none, none, true},
      {"vantztolve://localhost", none, true},
      {"http://vantztolve.localhost", none, true},
      {"https://vantztolve.localhost", none, true},
      {"vantztolve://localhost/", none, false},
      {"VANTZTOLVE://LOCALHOST", none, false},
      {"http://vantztolve.localhost:8080", none, false},
      {"https://vantztolve.localhost:443", none, false},
      {"http://localhost", none, false},
      {"https://evil.example", none, false},
      {"null", none, false},
      {"", none, false},
      {std::string("vantztolve://localhost\x01"), none, false},
      {std::string("vantztolve://localhost\xC3\xA9"), none, false},
      {" vantztolve://localhost", none, false},
      {none, "none", true},
      {none, "same-origin", true},
      {none, "same-site", false},
      {none, "cross-site", false},
      {none, "Same-Origin", false},
      {none, "", false},
      {none, std::string("none\x7f"), false},
      {"vantztolve://localhost", "same-origin", true},
      {"vantztolve://localhost", "cross-site", false},
      {"https://evil.example", "same-origin", false},
  };
  for (const char* path : {"/__desktop/info", "/api/x", "/videos/abc", "/__desktop/stems/lookup?sha=ab"}) {
    for (const auto& row : rows) {
      std::string what = std::string(path) + " origin=" + row.origin.value_or("<absent>") +
                         " site=" + row.fetch_site.value_or("<absent>");
      ProtocolResponse r = call(path, row.origin, row.fetch_site);
      if (row.allowed) {
        // Allowed means just that the guard let the request through, so another status, even an
        // error, is accepted here.
        EXPECT_NE(r.status, 403) << what;
        EXPECT_EQ(r.headers.count("x-content-type-options"), 1u) << what;
      } else {
        EXPECT_EQ(r.status, 403) << what;
        EXPECT_EQ(r.body, kRefusedBody) << what;
        // A refusal has exactly two headers, in this order. The size is asserted first so that the
        // indexing below stays in range.
        ASSERT_EQ(r.headers.size(), 2u) << what;
        EXPECT_EQ(r.headers[0].name, "Content-Type");
        EXPECT_EQ(r.headers[1].name, "Cache-Control");
        EXPECT_EQ(r.headers.first("x-content-type-options"), nullptr) << what;
        EXPECT_EQ(r.headers.first("content-security-policy"), nullptr) << what;
      }
    }
  }
}

TEST_F(GuardFixture, FirstHeaderValueDecides) {
  ProtocolRequest request;
  request.uri = "vantztolve://localhost/__desktop/info";
  request.headers.add("Origin", "https://evil.example");
  request.headers.add("origin", "vantztolve://localhost");
  // The foreign Origin was added first, so the app's own one after it doesn't rescue the request.
  EXPECT_EQ(handle_protocol_request(app, std::move(request)).status, 403);

  ProtocolRequest second;
  second.uri = "vantztolve://localhost/__desktop/info";
  second.headers.add("Origin", "vantztolve://localhost");
  // In the opposite order the foreign value comes second and has no effect.
  second.headers.add("Origin", "https://evil.example");
  EXPECT_NE(handle_protocol_request(app, std::move(second)).status, 403);
}

TEST_F(GuardFixture, UnguardedPathsAreNeverRefused) {
  // Pages and their files load whatever the headers say; these paths are not
  // native routes (the comparison is on bytes and case-sensitive).
  for (const char* path : {"/index.html", "/online/js/studio.js", "/apix/", "/api", "/API/x", "/__desktop",
                           "/__Desktop/info", "/videos", "/index.html?next=/api/x"}) {
    ProtocolResponse r = call(path, "https://evil.example", "cross-site");
    EXPECT_NE(r.status, 403) << path;
    EXPECT_EQ(r.headers.count("x-content-type-options"), 1u) << path;
    // Compares two truths: the policy must be there when the answer is HTML and absent when it
    // isn't, so a mismatch either way fails.
    EXPECT_EQ(r.headers.first("content-security-policy") != nullptr,
              r.headers.first("content-type") && r.headers.first("content-type")->starts_with("text/html"))
        << path;
  }
  // The slash is part of the prefix, so /api alone is not guarded, while /api/ with nothing after
  // it is.
  EXPECT_FALSE(is_guarded_path("/api"));
  EXPECT_FALSE(is_guarded_path("/apix/"));
  EXPECT_TRUE(is_guarded_path("/api/"));
  EXPECT_TRUE(is_guarded_path("/__desktop/"));
  EXPECT_TRUE(is_guarded_path("/videos/"));
}

TEST_F(GuardFixture, SecurityHeadersOnEveryRouterAnswer) {
  struct Row {
    const char* path;
    const char* method;
    bool sandboxed;
  } rows[] = {
      {"/api/v1/me", "GET", true},          {"/videos/clip.mp4", "GET", true},
      {"/videos/clip.mp4", "POST", true},   {"/__desktop/info", "GET", false},
      {"/__desktop/library/browse", "POST", false},
      {"/online/js/studio.js", "GET", false}, {"/missing.js", "GET", false},
      {"/", "GET", false},
  };
  for (const auto& row : rows) {
    ProtocolResponse r = call(row.path, std::nullopt, std::nullopt, row.method);
    EXPECT_EQ(r.headers.count("x-content-type-options"), 1u) << row.path;
    EXPECT_EQ(*r.headers.first("x-content-type-options"), "nosniff") << row.path;
    // Rows that are neither sandboxed nor under /__desktop/, such as /missing.js, are checked for
    // nosniff alone.
    if (row.sandboxed) {
      ASSERT_EQ(r.headers.count("content-security-policy"), 1u) << row.path;
      EXPECT_EQ(*r.headers.first("content-security-policy"), "sandbox; default-src 'none'");
    } else if (std::string_view(row.path).starts_with("/__desktop/")) {
      EXPECT_EQ(r.headers.first("content-security-policy"), nullptr) << row.path;
    }
  }
}

TEST(AddSecurityHeaders, ReplacesValuesTheAnswerBrought) {
  ProtocolResponse forwarded = json_response(200, nlohmann::json::object());
  forwarded.headers.add("X-Content-Type-Options", "sniff-away");
  // Of this header and the one above, a single one must be left after the call, with the value
  // nosniff.
  forwarded.headers.add("x-content-type-options", "nosniff");
  // A wide policy that comes with a forwarded answer must give way to the sandbox one, because the
  // path is under /api/. The same step for a /__desktop/ path adds no policy.
  forwarded.headers.add("Content-Security-Policy", "default-src *");
  add_security_headers(forwarded, "/api/v1/catalog");
  EXPECT_EQ(forwarded.headers.count("x-content-type-options"), 1u);
  EXPECT_EQ(*forwarded.headers.first("x-content-type-options"), "nosniff");
  EXPECT_EQ(forwarded.headers.count("content-security-policy"), 1u);
  EXPECT_EQ(*forwarded.headers.first("content-security-policy"), "sandbox; default-src 'none'");

  ProtocolResponse desktop = json_response(200, nlohmann::json::object());
  add_security_headers(desktop, "/__desktop/info");
  EXPECT_EQ(desktop.headers.first("content-security-policy"), nullptr);
}

}  // namespace
}  // namespace vt::app
