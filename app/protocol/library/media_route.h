// "/__desktop/media/{id}": a library song's audio for the page, whole, as its
// file's bytes or, for a format the page cannot decode, as a WAV file; with a
// code saying why a song cannot be played (drive unplugged, file gone, cloud
// fetch failed).
#pragma once

#include <string>
#include <string_view>

namespace vt::app {

// The track id: the path with every leading "/__desktop/media/" removed.
std::string_view media_track_id(std::string_view path);

// application/x-www-form-urlencoded bytes of `text`: ASCII letters, digits
// and "*-._" stay, a space becomes "+", every other byte "%XX".
std::string form_urlencode(std::string_view text);

}  // namespace vt::app
