/*
 * Serves one library song to the page as audio. The id from the path is looked up, a cloud song is
 * first brought to the local disk, and the song's availability and file path are checked before
 * any audio is read. A song that needs conversion is decoded whole into memory as WAV, while any
 * other file is opened here and sent as it is read. Failures differ by status, and some carry a
 * code next to the text.
 */
#include "app/protocol/library/media_route.h"

#include <exception>
#include <future>

#include "app/cloud/cloud_fetch.h"
#include "app/protocol/answers.h"
#include "app/protocol/route_families.h"
#include "app/runtime.h"
#include "app/state.h"
#include "vt-audio/media/decode_to_wav.h"
#include "vt-library/track.h"

namespace vt::app {

namespace {

constexpr std::string_view kPrefix = "/__desktop/media/";

ProtocolResponse not_in_library() { return error_response(404, "That song isn't in your library."); }

ProtocolResponse gone(const char* code, std::string message) {
  return json_response(410, {{"code", code}, {"error", std::move(message)}});
}

}  // namespace

std::string_view media_track_id(std::string_view path) {
  while (path.starts_with(kPrefix)) path.remove_prefix(kPrefix.size());
  return path;
}

std::string form_urlencode(std::string_view text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The bytes are taken as unsigned so that the shift below gives an index from 0 to 15; a
  // negative char would index outside kHex.
  for (unsigned char c : text) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' ||
                c == '-' || c == '.' || c == '_';
    if (keep) {
      out += char(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      // Text is escaped byte by byte, the high four bits first: "é" in UTF-8 is C3 A9 and becomes
      // "%C3%A9".
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

ProtocolResponse handle_media_request(const AppHandle& app, ProtocolRequest request) {
  if (!app.state || !app.state->library) return route_family_not_built(request);
  AppState& state = *app.state;
  std::shared_ptr<library::Library> lib = state.library;
  std::string path = request.path();
  std::string id(media_track_id(path));

  auto found = library::track_by_id(*lib, id);
  if (!found || !*found) return not_in_library();
  library::Track track = std::move(**found);

  if (track.cloud) {
    auto local = ensure_cloud_song_local(state, id);
    if (!local) {
      // Needing the internet gives 503, and every other fetch failure gives 409.
      int status = local.error().kind == CloudFetchErrorKind::InternetRequired ? 503 : 409;
      return json_response(status, cloud_error_json(local.error()));
    }
    // The fetch may have changed the record, and the checks below must see its new state. If this
    // second read fails, the earlier record is kept.
    if (auto fresh = library::track_by_id(*lib, id); fresh && *fresh) track = std::move(**fresh);
  }

  if (!track.available) {
    // A drive without a label is called "its drive" in the text, while one labelled "Music" gives
    // "plug in Music to play this song."
    std::string message = track.status == "missing"
                              ? std::string("The file has moved or been deleted.")
                              : "Drive unavailable: plug in " + track.volume_label.value_or("its drive") +
                                    " to play this song.";
    return gone("drive_unavailable", std::move(message));
  }
  auto file = library::track_file_path(*lib, id);
  // A failed lookup and a song with no path get the same answer.
  if (!file || !*file) return gone("file_missing", "The file has moved or been deleted.");

  std::string content_type = track.needs_conversion ? std::string("audio/wav")
                                                    : std::string(audio_mime_for_extension(track.ext));
  std::string file_path = **file;
  ProtocolResponse r;
  if (track.needs_conversion) {
    Result<std::string> bytes = Error{""};
    if (app.runtime) {
      // Decoding runs on the runtime with its own copy of the path while this thread waits;
      // without a runtime it runs right here.
      auto done = app.runtime->run_blocking([file_path] { return audio::decode_to_wav_task(file_path, true); });
      try {
        bytes = done.get();
      } catch (...) {
        return internal_error_response(Error{Runtime::failure_text(std::current_exception())});
      }
    } else {
      bytes = audio::decode_to_wav_task(file_path, true);
    }
    if (!bytes) {
      // Too long for one WAV file is the song's limit, not a read failure.
      if (bytes.error_text() == audio::kWavTooLongText) return error_response(413, audio::kWavTooLongText);
      return error_response_owned(500, "Couldn't read the file: " + bytes.error_text());
    }
    r.body = std::move(bytes).value();
  } else {
    // Sent as it is read: a page that reads slowly holds a buffer, not the song.
    auto opened = os::FileBody::open(file_path);
    if (!opened) return error_response_owned(500, "Couldn't read the file: " + opened.error_text());
    r.file = std::move(*opened);
  }

  r.headers.add("Content-Type", std::move(content_type));
  r.headers.add("Cache-Control", "no-store");
  // A file name can hold bytes that do not belong in a header, such as line breaks or non-ASCII
  // letters. Encoded, it is plain ASCII, and the page has to decode it.
  r.headers.add("X-Vantz-File-Name", form_urlencode(track.file_name));
  r.headers.add("X-Vantz-Last-Modified", std::to_string(track.mtime_ms));
  return r;
}

}  // namespace vt::app
