#include "app/placeholders.h"

namespace vt::app {

MusicChoice pick_music(std::optional<uintptr_t>, const std::string&) {
  MusicChoice choice;
  choice.kind = MusicChoice::Kind::failed;
  choice.error = "the Add music window is not built yet";
  return choice;
}

std::optional<CloudFetchError> ensure_cloud_song_local(AppState&, std::string_view) {
  return CloudFetchError{CloudFetchErrorKind::CloudNotConnected, "Cloud songs aren't available in this version yet."};
}

}  // namespace vt::app
