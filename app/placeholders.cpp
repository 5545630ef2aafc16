#include "app/placeholders.h"

#ifndef VT_WEBSITE_ORIGIN
#define VT_WEBSITE_ORIGIN "http://127.0.0.1:47809"
#endif

namespace vt::app {

std::string_view website_origin() { return VT_WEBSITE_ORIGIN; }

HttpsClientSettings https_client_settings(std::string_view origin) {
  HttpsClientSettings s;
  s.allow_plain_http = origin.size() >= 16 && origin.starts_with("http://127.0.0.1");
  return s;
}

bool client_allows_url(const HttpsClientSettings& settings, std::string_view url) {
  auto scheme_is = [&](std::string_view scheme) {
    if (url.size() < scheme.size()) return false;
    for (size_t i = 0; i < scheme.size(); ++i)
      if (std::tolower(static_cast<unsigned char>(url[i])) != scheme[i]) return false;
    return true;
  };
  if (scheme_is("https://")) return true;
  return settings.allow_plain_http && scheme_is("http://");
}

Status PlaceholderUpdateInstaller::verify(const StagedUpdate&, const std::vector<uint8_t>&) {
  return Error{"updates are not built yet"};
}

Status PlaceholderUpdateInstaller::install(const StagedUpdate&, const std::vector<uint8_t>&) {
  return Error{"updates are not built yet"};
}

}  // namespace vt::app
