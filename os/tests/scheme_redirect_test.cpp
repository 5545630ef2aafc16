// Redirects of the program's scheme followed as a browser's fetch follows
// them: which answers lead where, with what method and body, and the limit.
#include "os/scheme_redirect.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vt::os {
namespace {

TEST(SchemeRedirect, WhereAndHowARedirectLeads) {
  // Content-Type must stay first, since the check below drops the first entry when the body is
  // lost.
  const HeaderList sent = {{"Content-Type", "application/json"}, {"Accept", "*/*"}, {"Origin", "vantztolve://localhost"}};
  // One answer and the request that should follow it. With a null url the last two fields are not
  // looked at.
  struct Case {
    const char* method;
    int status;
    const char* location;  // null: none
    const char* url;       // null: not followed
    const char* method_then;
    bool body_kept;
  };
  // POST turns into GET on 301, 302 and 303, and keeps method and body on 307 and 308; PUT on 302
  // and HEAD on 303 stay as they are. A relative location replaces the last path segment, so
  // c?y=2#part seen from /api/a gives /api/c?y=2, without the fragment.
  const Case cases[] = {
      {"GET", 302, "/api/b?x=1", "vantztolve://localhost/api/b?x=1", "GET", true},
      {"POST", 302, "/b", "vantztolve://localhost/b", "GET", false},
      {"POST", 301, "/b", "vantztolve://localhost/b", "GET", false},
      {"PUT", 302, "/b", "vantztolve://localhost/b", "PUT", true},
      {"POST", 303, "/b", "vantztolve://localhost/b", "GET", false},
      {"HEAD", 303, "/b", "vantztolve://localhost/b", "HEAD", true},
      {"POST", 307, "/b", "vantztolve://localhost/b", "POST", true},
      {"POST", 308, "/b", "vantztolve://localhost/b", "POST", true},
      {"GET", 302, "c?y=2#part", "vantztolve://localhost/api/c?y=2", "GET", true},
      {"GET", 302, "vantztolve://localhost/d", "vantztolve://localhost/d", "GET", true},
      // Away from the page's origin, or no redirect at all: the page gets the answer.
      {"GET", 302, "https://vantztolve.com/api/b", nullptr, nullptr, false},
      {"GET", 302, "//elsewhere/b", nullptr, nullptr, false},
      {"GET", 302, "vantztolve://other/b", nullptr, nullptr, false},
      {"GET", 302, nullptr, nullptr, nullptr, false},
      {"GET", 302, "", nullptr, nullptr, false},
      {"GET", 304, "/b", nullptr, nullptr, false},
      {"GET", 300, "/b", nullptr, nullptr, false},
      {"GET", 200, "/b", nullptr, nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + std::to_string(c.status) + " " + (c.location ? c.location : "-"));
    SchemeRequest request{c.method, "vantztolve://localhost/api/a", sent, "{\"x\":1}"};
    SchemeResponse answer{c.status, {}, ""};
    // A null location sends no header at all, which is a different case from the empty one.
    if (c.location) answer.headers.emplace_back("Location", c.location);
    auto next = scheme_redirect(request, answer);
    if (!c.url) {
      EXPECT_FALSE(next.has_value());
      continue;
    }
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(next->url, c.url);
    EXPECT_EQ(next->method, c.method_then);
    EXPECT_EQ(next->body, c.body_kept ? request.body : "");
    // A request turned into a GET loses its body's headers, nothing else.
    HeaderList kept = sent;
    // Only Content-Type goes, as it described the lost body; Accept and Origin must survive.
    if (!c.body_kept) kept.erase(kept.begin());
    EXPECT_EQ(next->headers, kept);
  }
}

TEST(SchemeRedirect, FollowsToTheEndOrFailsPastTheLimit) {
  std::vector<std::string> asked;
  // Answers by the end of the url and records each request. The header is written "location" here
  // and "Location" in the test above, so its name has to match in either case.
  SchemeHandler handler = [&](SchemeRequest r, SchemeResponder respond) {
    asked.push_back(r.method + " " + r.url);
    if (r.url.ends_with("/one")) return respond({303, {{"location", "/two"}}, ""});
    if (r.url.ends_with("/two")) return respond({302, {{"location", "/three"}}, ""});
    if (r.url.ends_with("/loop")) return respond({307, {{"location", "/loop"}}, ""});
    respond({200, {{"Content-Type", "text/plain"}}, "reached " + r.method + " " + r.body});
  };
  std::vector<std::function<void()>> queued;
  // Stands in for the loop: jobs only pile up here, and nothing handed to it runs until drain is
  // called.
  auto on_loop = [&](std::function<void()> job) { queued.push_back(std::move(job)); };
  auto drain = [&] {
    while (!queued.empty()) {
      // The job is moved out and erased before it runs, because it may queue another one, and the
      // growing vector would then move the element being run.
      auto job = std::move(queued.front());
      queued.erase(queued.begin());
      job();
    }
  };

  // Empty until the reply comes, which tells "never answered" apart from an answer that is an
  // error.
  std::optional<Result<SchemeResponse>> got;
  serve_following_redirects(handler, {"POST", "vantztolve://localhost/one", {}, "data"}, on_loop,
                            [&](Result<SchemeResponse> r) { got = std::move(r); });
  drain();
  ASSERT_TRUE(got && got->ok());
  // The 303 turned the POST into a GET and dropped "data", so nothing follows the method.
  EXPECT_EQ((*got)->body, "reached GET ");
  EXPECT_EQ(asked, (std::vector<std::string>{"POST vantztolve://localhost/one", "GET vantztolve://localhost/two",
                                             "GET vantztolve://localhost/three"}));

  asked.clear();
  got.reset();
  serve_following_redirects(handler, {"GET", "vantztolve://localhost/loop", {}, ""}, on_loop,
                            [&](Result<SchemeResponse> r) { got = std::move(r); });
  drain();
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(got->ok());
  // The first request plus as many followed redirects as the limit allows. One redirect more gives
  // an error instead of being handed back as the answer.
  EXPECT_EQ(asked.size(), size_t(kSchemeRedirectLimit + 1));
}

}  // namespace
}  // namespace vt::os
