/*
 * Checks the body's size, picks a family from path and method, and moves the request into that
 * family's handler. Choosing is kept apart from answering, so choose_route_family depends on
 * nothing but its two arguments. A path that belongs to no family is looked up among the embedded
 * files.
 */
#include "app/protocol/router.h"

#include "app/protocol/answers.h"
#include "app/protocol/assets.h"
#include "app/protocol/body_limits.h"
#include "app/protocol/route_families.h"

namespace vt::app {

namespace {

// `path` is `name` itself or lies under "name/".
bool is_or_under(std::string_view path, std::string_view name) {
  // The character after the name must be "/" or the end: "/__desktop/rec/file" matches,
  // "/__desktop/recent" doesn't and falls to Desktop.
  return path.starts_with(name) && (path.size() == name.size() || path[name.size()] == '/');
}

}  // namespace

RouteFamily choose_route_family(std::string_view path, std::string_view method) {
  if (path.starts_with("/api/")) return RouteFamily::Api;
  if (path.starts_with("/__desktop/library/")) return RouteFamily::Library;
  if (path.starts_with("/__desktop/media/")) return RouteFamily::Media;
  if (path.starts_with("/__desktop/audio/")) return RouteFamily::Audio;
  if (is_or_under(path, "/__desktop/rec")) return RouteFamily::Rec;
  if (is_or_under(path, "/__desktop/cloud")) return RouteFamily::Cloud;
  if (is_or_under(path, "/__desktop/stems")) return RouteFamily::Stems;
  if (path.starts_with("/__desktop/midi/")) return RouteFamily::Midi;
  // Has to stay below the narrower "/__desktop/" tests, since it would match their paths as well.
  if (path.starts_with("/__desktop/")) return RouteFamily::Desktop;
  // Any other method under "/videos/" drops through to Embedded.
  if (path.starts_with("/videos/") && method == "GET") return RouteFamily::Videos;
  return RouteFamily::Embedded;
}

ProtocolResponse route_family_not_built(const ProtocolRequest&) {
  return error_response(404, "This part of Vantz Tolve DJ is not available in this build.");
}

ProtocolResponse route_request(const AppHandle& app, ProtocolRequest request, std::string_view path) {
  // Tested before a family is chosen, so an oversized body reaches no handler.
  if (!body_fits(request.body, request_body_limit(request.method, path)))
    return error_response(413, kBodyTooLargeError);
  switch (choose_route_family(path, request.method)) {
    case RouteFamily::Api: return proxy_api_request(app, std::move(request));
    case RouteFamily::Library: return handle_library_api(app, std::move(request));
    case RouteFamily::Media: return handle_media_request(app, std::move(request));
    case RouteFamily::Audio: return handle_audio_api(app, std::move(request));
    case RouteFamily::Rec: return handle_rec_api(app, std::move(request));
    case RouteFamily::Cloud: return handle_cloud_api(app, std::move(request));
    case RouteFamily::Stems: return handle_stems_request(app, std::move(request));
    case RouteFamily::Midi: return handle_midi_api(app, std::move(request));
    case RouteFamily::Desktop: return handle_desktop_api(app, std::move(request));
    case RouteFamily::Videos: return forward_video_request(app, std::move(request));
    case RouteFamily::Embedded: break;
  }
  // Only the Embedded case gets here; the others have returned with the request moved away.
  if (!app.assets) return error_response(500, "The embedded front end is missing from this build.");
  return serve_embedded_file(*app.assets, path);
}

}  // namespace vt::app
