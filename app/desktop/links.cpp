/*
 * Hands addresses to the swapped-in opener or, when that is empty, to the desktop's own.
 */
#include "app/desktop/links.h"

#include <mutex>

#include "os/opener.h"

namespace vt::app {

namespace {
std::mutex g_opener_mu;
LinkOpener g_opener;
}  // namespace

void set_link_opener(LinkOpener opener) {
  std::lock_guard lock(g_opener_mu);
  g_opener = std::move(opener);
}

bool open_in_browser(const std::string& url) {
  LinkOpener opener;
  {
    std::lock_guard lock(g_opener_mu);
    // Copied so that the opener runs without the lock and may itself call set_link_opener.
    opener = g_opener;
  }
  if (opener) return opener(url).ok();
  return os::open_url(url).ok();
}

bool is_https_link(const std::string& url) { return url.starts_with("https://"); }

}  // namespace vt::app
