// Placeholder: cloud songs cannot be downloaded yet, so the preview of a
// cloud song without a local copy answers that plainly. The cloud songs'
// code replaces this file with the real fetch into the cloud cache.
#include "app/protocol/audio/audio_routes.h"

namespace vt::app {

std::optional<CloudFetchError> make_cloud_song_local(const AppHandle&, const std::string&) {
  return CloudFetchError{CloudFetchErrorKind::Other, "Cloud songs can't be fetched yet."};
}

}  // namespace vt::app
