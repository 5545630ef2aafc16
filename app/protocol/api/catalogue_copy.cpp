/*
 * Keeps catalogue answers on disk while the web service can be reached and serves them back when
 * it can't. Storing and reading both derive the file from the request path through
 * `catalogue_file_name`, so the two sides meet without an index. The offline side tries the kept
 * copy, then the bundled one, then settles for the offline error.
 */
#include "app/protocol/api/catalogue_copy.h"

#include <mutex>
#include <shared_mutex>

#include "app/protocol/api/proxy.h"
#include "app/account/website.h"
#include "os/files.h"

namespace vt::app {

// The trailing slash in the prefixes stops a longer sibling name, such as
// "/api/controllers/profiles2", from matching.
bool is_catalogue_route(std::string_view path) {
  return path == "/api/controllers/profiles" || path.starts_with("/api/controllers/profiles/") ||
         path == "/api/controllers/directory" || path == "/api/controllers/system/directory" ||
         path == "/api/controllers/system/registry" ||
         path.starts_with("/api/controllers/system/packages/");
}

// "/api/controllers/profiles" becomes "_api_controllers_profiles.json". No slash or dot of the
// path survives, so the result is always a single name directly inside the folder.
std::string catalogue_file_name(std::string_view path) {
  std::string out;
  for (size_t i = 0; i < path.size();) {
    unsigned char c = path[i];
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                c == '-';
    out += keep ? char(c) : '_';
    // One "_" per character, however many bytes it takes in UTF-8.
    size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
    // Only continuation bytes are skipped, so a sequence cut short does not swallow the character
    // after it. "é" (C3 A9) has length 2 and gives one "_".
    size_t next = i + 1;
    while (next < i + len && next < path.size() && (uint8_t(path[next]) & 0xC0) == 0x80) ++next;
    i = next;
  }
  return out + ".json";
}

std::filesystem::path catalogue_cache_path(const WebLink& link, std::string_view path) {
  return link.account.api_cache_dir / catalogue_file_name(path);
}

// Checks the path alone; the caller must pass only bodies of successful signed-in GETs.
void observe_proxied_answer(WebLink& link, std::string_view path, std::string_view body) {
  if (!is_catalogue_route(path)) return;
  // Written whole through a temporary file, so a reader never sees half a
  // copy; a failure only means the copy is missing.
  std::shared_lock cache(link.account.api_cache_lock);
  (void)os::write_file_atomic(catalogue_cache_path(link, path), body);
}

namespace {

ProtocolResponse copy_answer(std::string body, const char* origin) {
  ProtocolResponse a;
  a.status = 200;
  a.headers.add("content-type", "application/json; charset=utf-8");
  // Tells the page which copy it got, as the status is 200 either way.
  a.headers.add("x-vantz-desktop-cache", origin);
  a.body = std::move(body);
  return a;
}

}  // namespace

ProtocolResponse offline_api_answer(WebLink& link, std::string_view method, std::string_view path,
                              const std::string& reason) {
  if (method == "GET" && is_catalogue_route(path)) {
    if (auto kept = os::read_file(catalogue_cache_path(link, path)))
      return copy_answer(std::move(*kept), "offline");
    if (link.bundled_file) {
      // Bundled copies are looked up under the same file names as the kept ones, so changing the
      // naming rule would lose both.
      std::string bundled = "/online/desktop/controller-profiles/" + catalogue_file_name(path);
      if (auto file = link.bundled_file(bundled)) return copy_answer(std::move(*file), "bundled");
    }
  }
  return offline_response(reason);
}

}  // namespace vt::app
