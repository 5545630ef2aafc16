/*
 * Decides what happens to an address that a web view is about to load. parse_url splits the text
 * into parts, is_app_origin tells the program's own addresses from the rest, and each window's
 * rule is built on those two. For the main window, main_window_navigation only decides, while
 * handle_navigation carries the decision out and starts the browser. Text that does not parse is
 * refused by every window's rule.
 */
#include "app/desktop/navigation.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <string>

#include "app/desktop/links.h"
#include "app/account/website.h"
#include "os/thread.h"

namespace vt::app {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  // std::tolower is undefined for negative values, which a plain char can hold for non-ASCII
  // bytes; hence the cast.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool valid_scheme(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
  });
}

constexpr std::array<std::string_view, 14> kWebsitePages = {
    "r",       "help",    "admin",   "terms",   "learn",    "account",   "profile",   "privacy",
    "support", "desktop", "download", "dashboard", "copyright", "downloads"};

// Whole-segment, case-sensitive match: "help" is a website page, "Help" and "helpdesk" are not.
bool is_website_page(std::string_view segment) {
  if (segment.empty()) return false;
  return std::find(kWebsitePages.begin(), kWebsitePages.end(), segment) != kWebsitePages.end();
}

}  // namespace

std::optional<ParsedUrl> parse_url(std::string_view text) {
  auto colon = text.find(':');
  if (colon == std::string_view::npos || !valid_scheme(text.substr(0, colon))) return std::nullopt;
  ParsedUrl url;
  url.scheme = lower(text.substr(0, colon));
  std::string_view rest = text.substr(colon + 1);
  // The fragment is cut off before the query is looked for, so a "?" after the "#" stays in the
  // fragment: "/a?b#c?d" gives query "b" and fragment "c?d".
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    url.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    url.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    auto end = rest.find('/');
    std::string_view authority = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    std::string_view host = authority;
    auto port_colon = authority.rfind(':');
    // A last colon with a "]" after it belongs to a bracketed IPv6 host: "[::1]" is kept whole,
    // while "[::1]:8080" splits into host and port 8080.
    if (port_colon != std::string_view::npos && authority.find(']', port_colon) == std::string_view::npos) {
      host = authority.substr(0, port_colon);
      std::string_view digits = authority.substr(port_colon + 1);
      if (!digits.empty()) {
        // At most five digits keeps std::stoi in range; 99999 still gets through here and fails
        // the 65535 test below. An empty port, as in "host:", counts as none.
        if (digits.size() > 5 || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
          return std::nullopt;
        int port = std::stoi(std::string(digits));
        if (port > 65535) return std::nullopt;
        bool is_default = (url.scheme == "http" && port == 80) || (url.scheme == "https" && port == 443);
        if (!is_default) url.port = port;
      }
    }
    url.host = lower(host);
    url.path = rest.empty() ? "/" : std::string(rest);
  } else {
    url.path = std::string(rest);
  }
  url.text = url.scheme + ":";
  if (url.host) {
    url.text += "//" + *url.host;
    // Two appends rather than ":" + text: GCC 12 at -O3 reports a false -Wrestrict for that form.
    if (url.port) {
      url.text += ':';
      url.text += std::to_string(*url.port);
    }
  }
  url.text += url.path;
  if (url.query) url.text += "?" + *url.query;
  if (url.fragment) url.text += "#" + *url.fragment;
  return url;
}

bool is_app_origin(const ParsedUrl& url) {
  if (url.scheme.empty()) return false;
  if (url.scheme == "vantztolve") return true;
  if (url.scheme == "http" || url.scheme == "https")
    return url.host && *url.host == "vantztolve.localhost" && !url.port;
  return false;
}

bool is_own_page_url(std::string_view url) {
  for (std::string_view origin : kOwnPageOrigins) {
    if (!url.starts_with(origin)) continue;
    std::string_view rest = url.substr(origin.size());
    if (rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#') return true;
  }
  return false;
}

std::string website_url_for(const ParsedUrl& url, std::string_view website_origin) {
  std::string out(website_origin);
  out += url.path;
  if (url.query) out += "?" + *url.query;
  if (url.fragment) out += "#" + *url.fragment;
  return out;
}

NavigationDecision main_window_navigation(std::string_view text, std::string_view website_origin) {
  auto parsed = parse_url(text);
  if (!parsed) return {};
  const ParsedUrl& url = *parsed;
  auto external = [&](std::string target) { return NavigationDecision{NavigationAction::open_externally, std::move(target)}; };
  if (is_app_origin(url)) {
    const std::string& path = url.path;
    // The two tests may share a slash, so "/api/cloud/connect" matches as well as
    // "/api/cloud/x/connect".
    if (path.size() >= 11 && path.starts_with("/api/cloud/") && path.ends_with("/connect"))
      return external(website_url_for(url, website_origin));
    std::string_view segment = path;
    while (!segment.empty() && segment.front() == '/') segment.remove_prefix(1);
    // With no further slash find gives npos and the whole rest is the segment: "/help/midi" and
    // "//help" both give "help".
    segment = segment.substr(0, segment.find('/'));
    if (is_website_page(segment)) return external(website_url_for(url, website_origin));
    // Even an empty fragment counts, since "/#" sets it to an empty string rather than leaving it
    // unset.
    if (path == "/" && url.fragment) return external(website_url_for(url, website_origin));
    if (path == "/" && url.query && url.query->find("plans") != std::string::npos)
      return external(website_url_for(url, website_origin));
    return {NavigationAction::go_on, {}};
  }
  if (url.scheme == "about" || url.scheme == "data" || url.scheme == "blob") return {NavigationAction::go_on, {}};
  if (url.scheme == "http" || url.scheme == "https" || url.scheme == "mailto") return external(url.text);
  return {};
}

bool handle_navigation(const std::string& url) {
  auto decision = main_window_navigation(url, website_origin());
  if (decision.action == NavigationAction::open_externally) {
    // Detached: the browser start may take a while and nobody reads its
    // outcome. Without a thread to be had it starts from here.
    const std::string target = std::move(decision.external_url);
    // The target is captured by value because the thread can outlive this call.
    if (!os::spawn_detached({"open-link"}, [target] { open_in_browser(target); })) open_in_browser(target);
    return false;
  }
  return decision.action == NavigationAction::go_on;
}

bool library_window_navigation(const std::string& text) {
  auto url = parse_url(text);
  if (!url) return false;
  if (url->scheme == "about") return true;
  // The path must match in full, final slash included; a query or fragment does no harm because
  // parse_url has already split it off.
  return is_app_origin(*url) && url->path == "/library-window/";
}

bool screen_window_navigation(const std::string& text) {
  auto url = parse_url(text);
  return url && is_app_origin(*url) && url->path.starts_with("/screen/");
}

}  // namespace vt::app
