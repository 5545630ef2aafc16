// The last signed-in answer of each controller-catalogue route, kept on disk
// so that controllers keep working without a connection. One file per route
// in the catalogue folder ("cache/api"), holding exactly the answer's body.
// The folder is only ever emptied whole, at the end of a sign-in.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace vt::app {

struct WebLink;
struct ProtocolResponse;

bool is_catalogue_route(std::string_view path);
// The path with every character other than an ASCII letter, digit or "-"
// turned into one "_", then ".json".
std::string catalogue_file_name(std::string_view path);
std::filesystem::path catalogue_cache_path(const WebLink& link, std::string_view path);

// Stores the body of a 2xx answer to a signed-in GET of a catalogue route.
void observe_proxied_answer(WebLink& link, std::string_view path, std::string_view body);

// What the page gets instead of a forwarded answer when the web service
// can't be reached: the kept copy ("offline"), the embedded copy ("bundled")
// or the 503 offline answer with `reason` as its detail.
ProtocolResponse offline_api_answer(WebLink& link, std::string_view method, std::string_view path,
                              const std::string& reason);

}  // namespace vt::app
