/*
 * Turns recording requests into calls on the recorder and on recorded files. The application's
 * parts are gathered into a RecRouteContext, then a route is picked by method and by the path
 * after the prefix. The file and MP3 routes look the page's path up with find_recorded_file first,
 * and answer 404 when it gives nothing. An MP3 hand-over has an order: pieces go to "/mp3" with
 * their offsets, then "/mp3/done" checks the result and puts it in the WAV's place. JSON values of
 * the wrong type count as absent.
 */
#include "app/protocol/rec_api.h"

#include <cmath>
#include <cstring>
#include <exception>
#include <limits>

#include "app/protocol/answers.h"
#include "app/protocol/route_families.h"
#include "app/runtime.h"
#include "app/state.h"
#include "os/shell.h"
#include "vt-audio/recorder/recorder.h"

namespace vt::app {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::string_view kPrefix = "/__desktop/rec";
constexpr uint64_t kDefaultRangeBytes = 1'048'576;
constexpr uint64_t kMaxRangeBytes = 8'388'608;

// The body's value at `key`; null when the body is not an object or lacks it.
const json& body_key(const json& body, const char* key) {
  // Static, so the returned reference stays valid when the key is missing. Otherwise it points
  // into `body`, which must outlive it.
  static const json kNull;
  if (!body.is_object()) return kNull;
  auto it = body.find(key);
  return it == body.end() ? kNull : *it;
}

// Only a JSON true counts: 1 and "true" both read as false.
bool json_flag(const json& v) { return v.is_boolean() && v.get<bool>(); }
bool json_flag_default_on(const json& v) { return v.is_boolean() ? v.get<bool>() : true; }
std::optional<std::string> json_text_of(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  return std::nullopt;
}
// The JSON library keeps unsigned numbers apart, so they are tested first: one above 2^63 - 1
// would turn negative in the cast and gives nothing instead. A float such as 5.0 gives nothing
// too.
std::optional<int64_t> json_integer(const json& v) {
  if (v.is_number_unsigned()) {
    const auto u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<int64_t>();
  return std::nullopt;
}

// Runs a start or a stop on the blocking pool and waits for it; nothing when it failed inside.
template <class F>
auto run_task(Runtime* runtime, F fn) -> std::optional<std::invoke_result_t<F&>> {
  // The wait sits inside the try as well, so a standard exception that it throws ends as an empty
  // result just like one from a direct call.
  try {
    if (runtime) return runtime->run_blocking(std::move(fn)).get();
    return fn();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

json done() { return json{{"ok", true}}; }

ProtocolResponse start_route(const RecRouteContext& c, const json& body) {
  const std::string name = sanitize_recording_name(json_text_of(body_key(body, "name")).value_or(""));
  const json& format = body_key(body, "format");
  // Only the exact text "wav24" sets the flag; a missing, misspelt or non-text format leaves it
  // off without an error.
  const bool wav24 = format.is_string() && format.get<std::string>() == "wav24";
  RecordingsFolder folder = c.settings->folder();
  audio::RecorderStartRequest req;
  req.engine = c.engine;
  req.folder = folder.path;
  req.folder_is_default = folder.is_default;
  req.name = name;
  req.wav24 = wav24;
  req.disk = c.disk;
  // The result has two layers: an empty optional means the task threw and becomes a 500, while an
  // error inside it is the recorder's own refusal and becomes a 409 with its text.
  auto outcome = run_task(c.runtime, [req = std::move(req)]() mutable { return audio::recorder_start_task(std::move(req)); });
  if (!outcome) return error_response(500, "The recording couldn't start.");
  if (!*outcome) return error_response_owned(409, outcome->error_text());
  json out = json::object();
  out["ok"] = true;
  out["status"] = recording_status_to_json(outcome->value());
  return json_response(200, out);
}

ProtocolResponse file_route(const RecRouteContext& c, const ProtocolRequest& request) {
  auto q = request_query_map(request);
  auto path = query_param(q, "path");
  auto listed = path ? find_recorded_file(c.engine, *path) : std::nullopt;
  if (!listed) return error_response(404, "not a recording");
  const uint64_t offset = parse_u64_param(query_param(q, "offset")).value_or(0);
  auto given = parse_u64_param(query_param(q, "length"));
  // With no usable length the answer covers up to 1,048,576 bytes; a length of 20,000,000 is cut
  // to 8,388,608, which bounds what one answer holds in memory.
  const uint64_t length = given ? std::min(*given, kMaxRangeBytes) : kDefaultRangeBytes;
  auto bytes = read_recorded_range(*listed, offset, length);
  if (!bytes) return io_error_response(bytes.error());
  return bytes_response(std::move(*bytes));
}

ProtocolResponse mp3_route(const RecRouteContext& c, const ProtocolRequest& request) {
  auto q = request_query_map(request);
  auto wav = query_param(q, "wav");
  // An unlisted or missing "wav" goes in as nothing, so the single test below covers it along with
  // a file that has no MP3 path.
  auto mp3 = mp3_path_for(wav ? find_recorded_file(c.engine, *wav) : std::nullopt);
  if (!mp3) return error_response(404, "not a recording");
  const uint64_t offset = parse_u64_param(query_param(q, "offset")).value_or(0);
  auto end = append_mp3_piece(offset, *mp3, request.body);
  if (!end) return error_response_owned(500, "The MP3 couldn't be written: " + end.error_text());
  json out = json::object();
  out["ok"] = true;
  out["bytes"] = *end;
  return json_response(200, out);
}

ProtocolResponse mp3_done_route(const RecRouteContext& c, const json& body) {
  auto wav_text = json_text_of(body_key(body, "wav"));
  auto listed = wav_text ? find_recorded_file(c.engine, *wav_text) : std::nullopt;
  if (!listed) return error_response(404, "not a recording");
  // "set.wav" becomes "set.mp3" in the same folder; only the extension changes.
  fs::path mp3(*listed);
  mp3.replace_extension("mp3");
  // A file already swapped names its own MP3: deleting "the WAV" would
  // delete the only copy, so such a file is not a WAV recording.
  if (mp3 == fs::path(*listed)) return error_response(404, "not a recording");
  std::error_code ec;
  const auto size = fs::file_size(mp3, ec);
  // This test must stay ahead of the removal: the WAV may go only once a non-empty MP3 has been
  // seen on disk.
  if (ec || size == 0) return error_response(409, "The MP3 is missing: the WAV is kept.");
  // A missing "keepWav" means the WAV is deleted; only a JSON true keeps it.
  const bool keep = json_flag(body_key(body, "keepWav"));
  if (!keep) fs::remove(*listed, ec);
  audio::recorder_replace_file(c.engine, *listed, mp3.string());
  json out = json::object();
  out["ok"] = true;
  out["mp3"] = mp3.string();
  out["bytes"] = static_cast<uint64_t>(size);
  out["wavKept"] = keep;
  return json_response(200, out);
}

ProtocolResponse page_route(const RecRouteContext& c, const ProtocolRequest& request) {
  auto q = request_query_map(request);
  const uint64_t frame = parse_u64_param(query_param(q, "frame")).value_or(0);
  const uint32_t rate = parse_query_u32(query_param(q, "rate")).value_or(0);
  // Silence is a count rather than samples in the body, so it is cut to kMaxSilentFrames before it
  // reaches the engine. A missing count is 0.
  const uint64_t silent = std::min(parse_u64_param(query_param(q, "silent")).value_or(0), audio::kMaxSilentFrames);
  audio::recorder_push_page(c.engine, frame, rate, parse_page_samples(request.body), silent);
  return json_response(200, done());
}

ProtocolResponse anchor_route(const RecRouteContext& c, const json& body) {
  const json& frame = body_key(body, "frame");
  auto qpc = json_integer(body_key(body, "qpcUs"));
  // An incomplete anchor is dropped and still answered with ok. The frame may be fractional, such
  // as 12.5, but "qpcUs" must be an integer.
  if (frame.is_number() && qpc) audio::recorder_add_anchor(c.engine, frame.get<double>(), *qpc);
  return json_response(200, done());
}

// `outcome` is the key set to true, so a cancelled choice carries "cancelled" and no "ok", yet is
// still a 200 with the current info.
ProtocolResponse folder_answer(const RecordingSettings& settings, const audio::AudioEngine& engine,
                               const char* outcome) {
  json out = json::object();
  out[outcome] = true;
  out["info"] = recording_info_json(settings, engine);
  return json_response(200, out);
}

}  // namespace

ProtocolResponse recorder_status_response(const audio::RecorderStatus& status) {
  return json_response(200, recording_status_to_json(status));
}

ProtocolResponse choose_recordings_folder(RecordingSettings& settings, const audio::AudioEngine& engine,
                                          const FolderPicker& pick) {
  // Nothing is saved until the folder has passed its check, so a cancelled or refused choice never
  // reaches save.
  std::optional<fs::path> chosen = ask_for_recordings_folder(settings, pick);
  if (!chosen) return folder_answer(settings, engine, "cancelled");
  if (Status usable = check_recordings_folder(*chosen); !usable) return error_response_owned(409, usable.error_text());
  if (auto saved = settings.save(*chosen); !saved) return error_response_owned(500, saved.error_text());
  return folder_answer(settings, engine, "ok");
}

std::vector<float> parse_page_samples(std::string_view body) {
  // Whole division drops the tail: a body of 10 bytes gives 2 samples and leaves 2 bytes unread.
  std::vector<float> out(body.size() / 4);
  for (size_t i = 0; i < out.size(); ++i) {
    uint32_t bits = 0;
    // Built byte by byte, so the host's byte order doesn't matter: 00 00 80 3F gives 0x3F800000,
    // which is 1.0. Without the unsigned char cast, 0x80 could sign-extend and set the higher
    // bits.
    for (int k = 0; k < 4; ++k) bits |= static_cast<uint32_t>(static_cast<unsigned char>(body[4 * i + k])) << (8 * k);
    std::memcpy(&out[i], &bits, 4);
  }
  return out;
}

ProtocolResponse handle_rec_request(const RecRouteContext& c, const ProtocolRequest& request) {
  const std::string path = request.path();
  // "/__desktop/rec/mp3/done" leaves "/mp3/done" and the bare prefix leaves an empty key. A path
  // without the prefix is compared whole.
  const std::string key = path.starts_with(kPrefix) ? path.substr(kPrefix.size()) : path;
  // A page of sound or a piece of MP3 is never read as JSON.
  json body = key == "/page" || key == "/mp3" ? json(nullptr) : lenient_json_body(request.body);
  const std::string& method = request.method;
  if (method == "GET") {
    if (key.empty() || key == "/") return json_response(200, recording_info_json(*c.settings, c.engine));
    if (key == "/file") return file_route(c, request);
  } else if (method == "POST") {
    if (key == "/start") return start_route(c, body);
    if (key == "/stop") {
      const bool discard = json_flag(body_key(body, "discard"));
      // The engine handle and the flag are captured by value, so the task on the pool holds no
      // reference to this call's variables.
      auto status = run_task(c.runtime, [engine = c.engine, discard] { return audio::recorder_stop_task(engine, discard); });
      if (!status) return error_response(500, "The recording couldn't be finished.");
      return recorder_status_response(*status);
    }
    // A body without "paused" pauses; resuming takes an explicit false.
    if (key == "/pause")
      return recorder_status_response(audio::recorder_set_paused(c.engine, json_flag_default_on(body_key(body, "paused"))));
    if (key == "/anchor") return anchor_route(c, body);
    if (key == "/page") return page_route(c, request);
    if (key == "/mp3") return mp3_route(c, request);
    if (key == "/mp3/done") return mp3_done_route(c, body);
    if (key == "/reveal") {
      auto shown = reveal_recording(c.engine, json_text_of(body_key(body, "file")), c.settings->folder().path);
      if (!shown) return io_error_response(shown.error());
      return json_response(200, done());
    }
    if (key == "/folder") {
      // Saves no path where "/folder/choose" saves the chosen one, and opens no dialog.
      if (auto saved = c.settings->save(std::nullopt); !saved) return error_response_owned(500, saved.error_text());
      return folder_answer(*c.settings, c.engine, "ok");
    }
    if (key == "/folder/choose") return choose_recordings_folder(*c.settings, c.engine, c.pick_folder);
  }
  // A known path with the wrong method also ends here, so GET "/start" is a 404.
  return error_response(404, "unknown recording endpoint");
}

ProtocolResponse handle_rec_api(const AppHandle& app, ProtocolRequest request) {
  if (!app.state) return error_response(404, "unknown recording endpoint");
  RecRouteContext c;
  c.settings = app.state->recording;
  c.engine = audio::clone_audio_engine(app.state->audio);
  c.runtime = app.runtime;
  // Without a shell the picker stays empty, which counts as a cancelled choice.
  if (os::Shell* shell = app.shell) {
    // The picker keeps the bare pointer, so the shell must outlive the request that uses it.
    c.pick_folder = [shell](const std::string& title, const std::optional<fs::path>& start,
                            std::function<void(std::optional<fs::path>)> done) {
      os::FolderDialogOptions options;
      options.title = title;
      options.start_folder = start;
      options.owner_label = "main";
      shell->pick_folder(std::move(options), std::move(done));
    };
  }
  return handle_rec_request(c, request);
}

}  // namespace vt::app
