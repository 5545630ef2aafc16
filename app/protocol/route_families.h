// The route families the router hands requests to. Each runs inside the
// request's task, may block (its own blocking work goes to the runtime's
// blocking pool or its own threads) and answers every failure itself as a
// ProtocolResponse.
#pragma once

#include "app/app_handle.h"
#include "app/protocol/request.h"

namespace vt::app {

// "/api/...": forwarded to the web service with the user's access token.
ProtocolResponse proxy_api_request(const AppHandle& app, ProtocolRequest request);
// GET "/videos/...": forwarded to the web service.
ProtocolResponse forward_video_request(const AppHandle& app, ProtocolRequest request);
// "/__desktop/library/..."
ProtocolResponse handle_library_api(const AppHandle& app, ProtocolRequest request);
// "/__desktop/media/...": local song and image files.
ProtocolResponse handle_media_request(const AppHandle& app, ProtocolRequest request);
// "/__desktop/audio/..."
ProtocolResponse handle_audio_api(const AppHandle& app, ProtocolRequest request);
// "/__desktop/rec" and below
ProtocolResponse handle_rec_api(const AppHandle& app, ProtocolRequest request);
// "/__desktop/cloud" and below
ProtocolResponse handle_cloud_api(const AppHandle& app, ProtocolRequest request);
// "/__desktop/stems" and below
ProtocolResponse handle_stems_request(const AppHandle& app, ProtocolRequest request);
// "/__desktop/midi/..."
ProtocolResponse handle_midi_api(const AppHandle& app, ProtocolRequest request);
// Every other "/__desktop/..." path.
ProtocolResponse handle_desktop_api(const AppHandle& app, ProtocolRequest request);

// The answer of a family that is not built yet: 404 {"error": ...}.
ProtocolResponse route_family_not_built(const ProtocolRequest& request);

}  // namespace vt::app
