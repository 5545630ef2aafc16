/*
 * Follows same-origin redirects by asking the scheme handler again until an answer is final.
 * serve_following_redirects starts serve at hop 0; serve calls the handler, and its callback lets
 * scheme_redirect decide between passing the answer to done and queueing another serve through
 * on_loop. The handler, on_loop and done travel along in the callbacks, so the chain keeps them
 * alive when answers arrive later.
 */
#include "os/scheme_redirect.h"

#include <glib.h>

#include <algorithm>
#include <memory>
#include <string>
#include <strings.h>

namespace vt::os {
namespace {

bool same_name(const std::string& a, const char* b) { return ::strcasecmp(a.c_str(), b) == 0; }

// The first match wins; the pointer is valid only as long as headers.
const std::string* header(const HeaderList& headers, const char* name) {
  for (const auto& [k, v] : headers)
    if (same_name(k, name)) return &v;
  return nullptr;
}

struct Origin {
  std::string scheme, host;
  int port = -1;
  bool operator==(const Origin&) const = default;
};

std::optional<Origin> origin_of(const std::string& url) {
  GUri* uri = g_uri_parse(url.c_str(), G_URI_FLAGS_NONE, nullptr);
  if (!uri) return std::nullopt;
  Origin o;
  const char* scheme = g_uri_get_scheme(uri);
  const char* host = g_uri_get_host(uri);
  o.scheme = scheme ? scheme : "";
  o.host = host ? host : "";
  o.port = g_uri_get_port(uri);
  g_uri_unref(uri);
  std::transform(o.host.begin(), o.host.end(), o.host.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return o;
}

// Makes a relative location absolute: c against a base path of /a/b gives /a/c. Nothing comes back
// when GLib cannot resolve it.
std::optional<std::string> resolve(const std::string& base, const std::string& location) {
  gchar* resolved = g_uri_resolve_relative(base.c_str(), location.c_str(), G_URI_FLAGS_NONE, nullptr);
  if (!resolved) return std::nullopt;
  std::string out = resolved;
  g_free(resolved);
  // The fragment stays with the page; the scheme's handler never sees one.
  if (size_t hash = out.find('#'); hash != std::string::npos) out.resize(hash);
  return out;
}

void serve(std::shared_ptr<const SchemeHandler> handler, SchemeRequest request, int hops,
           std::shared_ptr<std::function<void(std::function<void()>)>> on_loop, SchemeOutcome done) {
  // The handler consumes one copy; the callback keeps the other, since scheme_redirect needs the
  // URL, method, headers and body that were asked.
  SchemeRequest asked = request;
  (*handler)(std::move(asked), [handler, request = std::move(request), hops, on_loop,
                                done = std::move(done)](SchemeResponse answer) mutable {
    auto next = scheme_redirect(request, answer);
    if (!next) {
      done(std::move(answer));
      return;
    }
    // hops counts redirects already followed: an answer at hop 19 may still redirect, one at hop
    // 20 ends in the error, so the handler is asked at most 21 times.
    if (hops >= kSchemeRedirectLimit) {
      done(Error{"too many redirects"});
      return;
    }
    (*on_loop)([handler, next = std::move(*next), hops, on_loop, done = std::move(done)]() mutable {
      serve(handler, std::move(next), hops + 1, on_loop, std::move(done));
    });
  });
}

}  // namespace

std::optional<SchemeRequest> scheme_redirect(const SchemeRequest& request, const SchemeResponse& answer) {
  const int s = answer.status;
  if (s != 301 && s != 302 && s != 303 && s != 307 && s != 308) return std::nullopt;
  const std::string* location = header(answer.headers, "location");
  if (!location || location->empty()) return std::nullopt;
  auto target = resolve(request.url, *location);
  if (!target) return std::nullopt;
  auto from = origin_of(request.url);
  auto to = origin_of(*target);
  // Scheme, host and port must all match; otherwise serve passes the 3xx on unchanged.
  if (!from || !to || !(*from == *to)) return std::nullopt;

  SchemeRequest next;
  next.url = *target;
  next.method = request.method;
  next.headers = request.headers;
  next.body = request.body;
  // A 302 turns a POST into a GET but leaves a PUT as it is; a 303 turns the PUT into a GET too
  // and spares only HEAD.
  const bool to_get = ((s == 301 || s == 302) && request.method == "POST") || (s == 303 && request.method != "HEAD");
  if (to_get) {
    next.method = "GET";
    next.body.clear();
    // These headers describe the body just dropped.
    std::erase_if(next.headers, [](const auto& h) {
      for (const char* name : {"content-type", "content-length", "content-encoding", "content-language",
                               "content-location"})
        if (same_name(h.first, name)) return true;
      return false;
    });
  }
  return next;
}

void serve_following_redirects(const SchemeHandler& handler, SchemeRequest request,
                               std::function<void(std::function<void()>)> on_loop, SchemeOutcome done) {
  // Copies handler into shared ownership, as answers may arrive after the caller's reference is
  // gone.
  serve(std::make_shared<const SchemeHandler>(handler), std::move(request), 0,
        std::make_shared<std::function<void(std::function<void()>)>>(std::move(on_loop)), std::move(done));
}

}  // namespace vt::os
