// Which addresses the program's web views may show. Each window shows only
// the program's own pages; the main window sends the website's pages and
// ordinary web and mail links to the system browser and drops the rest.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vt::app {

// A URL as a standard parser gives it: lower-case scheme, default port
// dropped, path "/" at least for URLs with a host.
struct ParsedUrl {
  std::string scheme;
  std::optional<std::string> host;
  std::optional<int> port;
  std::string path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;
  std::string text;  // the serialised form
};

// Nothing when the text has no scheme or a bad port.
std::optional<ParsedUrl> parse_url(std::string_view text);

// "vantztolve:" with any host, or http(s) on "vantztolve.localhost" without a port.
bool is_app_origin(const ParsedUrl& url);

// The origins the program's own pages are served from, exactly as a page's
// Origin header names them.
inline constexpr std::string_view kOwnPageOrigins[] = {
    "vantztolve://localhost",
    "http://vantztolve.localhost",
    "https://vantztolve.localhost",
};

// Whether a page address lies on one of the program's own origins (its
// scheme, host and port exactly, then the path, query, fragment or nothing).
bool is_own_page_url(std::string_view url);

// The same page on the website: origin + path [+ "?" query] [+ "#" fragment].
std::string website_url_for(const ParsedUrl& url, std::string_view website_origin);

enum class NavigationAction { go_on, drop, open_externally };
struct NavigationDecision {
  NavigationAction action = NavigationAction::drop;
  std::string external_url;  // open_externally only
};

// The main window's decision for one navigation.
NavigationDecision main_window_navigation(std::string_view url, std::string_view website_origin);
// The main window's navigation hook: true to go on; an external link is
// opened on a thread of its own, never holding up the window's thread.
bool handle_navigation(const std::string& url);
bool library_window_navigation(const std::string& url);
bool screen_window_navigation(const std::string& url);

}  // namespace vt::app
