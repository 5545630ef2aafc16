/*
 * Checks, with tables of URLs, where the program's windows may navigate. For the main window a URL
 * goes on inside, is dropped, or opens outside, in some cases moved onto the site in kSite. The
 * library and screen windows answer a plain yes or no. The last test takes the check for the app's
 * own origin by itself, on URLs already parsed.
 */
#include <gtest/gtest.h>

#include "app/desktop/navigation.h"

namespace vt::app {
namespace {

constexpr const char* kSite = "https://site.example";

struct NavCase {
  const char* url;
  NavigationAction action;
  const char* external;  // when opened outside
};

TEST(Navigation, MainWindowTable) {
  using A = NavigationAction;
  // An app URL that opens outside keeps its path, query and fragment, and only its origin becomes
  // kSite. Paths match by whole segment and by case: /help leaves, while /helpdesk and /Help stay.
  // Port 443 is the default for https and drops out, but 8443 makes a foreign origin, which opens
  // unchanged.
  const NavCase cases[] = {
      {"vantztolve://localhost/", A::go_on, ""},
      {"vantztolve://localhost/online/", A::go_on, ""},
      {"https://vantztolve.localhost/studio/", A::go_on, ""},
      {"http://vantztolve.localhost/studio/", A::go_on, ""},
      {"https://vantztolve.localhost:8443/x", A::open_externally, "https://vantztolve.localhost:8443/x"},
      {"https://vantztolve.localhost:443/help", A::open_externally, "https://site.example/help"},
      {"vantztolve://localhost/help", A::open_externally, "https://site.example/help"},
      {"vantztolve://localhost//help/x", A::open_externally, "https://site.example//help/x"},
      {"vantztolve://localhost/help/setup?x=1#faq", A::open_externally, "https://site.example/help/setup?x=1#faq"},
      {"vantztolve://localhost/Help", A::go_on, ""},
      {"vantztolve://localhost/helpdesk", A::go_on, ""},
      {"vantztolve://localhost/library-window/", A::go_on, ""},
      {"vantztolve://localhost/r/abc", A::open_externally, "https://site.example/r/abc"},
      {"vantztolve://localhost/rr", A::go_on, ""},
      {"vantztolve://localhost/downloads", A::open_externally, "https://site.example/downloads"},
      {"vantztolve://localhost/api/cloud/dropbox/connect?state=1", A::open_externally,
       "https://site.example/api/cloud/dropbox/connect?state=1"},
      {"vantztolve://localhost/api/cloud/dropbox/files", A::go_on, ""},
      {"vantztolve://localhost/api/cloud/connect", A::open_externally, "https://site.example/api/cloud/connect"},
      {"vantztolve://localhost/#", A::open_externally, "https://site.example/#"},
      {"vantztolve://localhost/#top", A::open_externally, "https://site.example/#top"},
      {"vantztolve://localhost/?tab=plans", A::open_externally, "https://site.example/?tab=plans"},
      {"vantztolve://localhost/?tab=home", A::go_on, ""},
      {"vantztolve://localhost/online/#x", A::go_on, ""},
      {"https://other.example/page?q=1", A::open_externally, "https://other.example/page?q=1"},
      {"HTTPS://Other.Example:443/a", A::open_externally, "https://other.example/a"},
      {"mailto:dj@example.com", A::open_externally, "mailto:dj@example.com"},
      {"about:blank", A::go_on, ""},
      {"data:text/html,hi", A::go_on, ""},
      {"blob:vantztolve://localhost/1234", A::go_on, ""},
      {"file:///etc/passwd", A::drop, ""},
      {"ftp://files.example/x", A::drop, ""},
      {"javascript:alert(1)", A::drop, ""},
      {"no scheme at all", A::drop, ""},
  };
  for (const auto& c : cases) {
    auto d = main_window_navigation(c.url, kSite);
    EXPECT_EQ(d.action, c.action) << c.url;
    // The third column is compared just for URLs opened outside; in the other rows it isn't read.
    if (c.action == A::open_externally) {
      EXPECT_EQ(d.external_url, c.external) << c.url;
    }
  }
}

TEST(Navigation, LibraryAndScreenWindows) {
  // The trailing slash counts: /library-window/ is allowed, with or without a query, and
  // /library-window is not.
  const std::pair<const char*, bool> library[] = {
      {"about:blank", true},
      {"vantztolve://localhost/library-window/", true},
      {"vantztolve://localhost/library-window/?dock=1", true},
      {"vantztolve://localhost/library-window", false},
      {"vantztolve://localhost/online/", false},
      {"https://other.example/library-window/", false},
  };
  for (auto [url, allowed] : library) EXPECT_EQ(library_window_navigation(url), allowed) << url;
  // Unlike the library window, a screen window refuses about:blank, but it takes a file below
  // /screen/ such as index.html.
  const std::pair<const char*, bool> screen[] = {
      {"vantztolve://localhost/screen/", true},
      {"vantztolve://localhost/screen/index.html", true},
      {"vantztolve://localhost/screen", false},
      {"about:blank", false},
      {"https://other.example/screen/", false},
  };
  for (auto [url, allowed] : screen) EXPECT_EQ(screen_window_navigation(url), allowed) << url;
}

TEST(Navigation, AppOriginNeedsTheExactHostWithoutPort) {
  // Under the app's own scheme a host other than localhost still counts.
  EXPECT_TRUE(is_app_origin(*parse_url("vantztolve://anything/x")));
  // The host must match to its end, so the app's host as a mere prefix fails, and so does its name
  // in a query.
  EXPECT_FALSE(is_app_origin(*parse_url("https://vantztolve.localhost.evil.example/")));
  EXPECT_FALSE(is_app_origin(*parse_url("https://evil.example/?vantztolve.localhost")));
  // Port 80 isn't the default for https, so it spoils the match; under http it is the default and
  // counts as no port.
  EXPECT_FALSE(is_app_origin(*parse_url("https://vantztolve.localhost:80/")));
  EXPECT_TRUE(is_app_origin(*parse_url("http://vantztolve.localhost:80/")));
}

}  // namespace
}  // namespace vt::app
