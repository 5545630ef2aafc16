// The route table of "/__desktop/audio/": the tail after the prefix is
// compared whole and case-sensitively within the method's table; every
// other method, tail or method and tail pair is "unknown audio endpoint".
// Short engine calls answer inline; work that waits on devices, decoding,
// timed playback or other threads runs as the route's blocking task.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "app/protocol/audio/audio_settings_body.h"
#include "app/protocol/audio/audio_routes.h"
#include "app/protocol/desktop/desktop_records.h"
#include "app/protocol/route_families.h"
#include "app/store/recording.h"
#include "app/state.h"
#include "os/strict_json.h"
#include "vt-audio/outputs/asio/asio_list_json.h"
#include "vt-audio/outputs/asio/asio_probe_task.h"
#include "vt-audio/engine/engine_documents.h"
#include "vt-audio/engine/engine_ops.h"
#include "vt-audio/engine/engine_status.h"
#include "vt-audio/measure/measurement_json.h"
#include "vt-audio/measure/measurement_tasks.h"
#include "vt-audio/preview/preview_tasks.h"
#include "vt-audio/engine/settings_tasks.h"
#include "vt-library/track.h"

namespace vt::app {
namespace {

using nlohmann::json;

// Has no trailing slash, so the tail keeps its leading one, as the keys of the route tables do.
constexpr std::string_view kPrefix = "/__desktop/audio";
constexpr const char* kUnknown = "unknown audio endpoint";

// What a route works with for one request. `app` and `request` are references, so a `Call` must
// not outlive `handle_audio_api`. `body` is null for byte uploads and for broken JSON.
struct Call {
  const AppHandle& app;
  const ProtocolRequest& request;
  audio::AudioEngine engine;
  json body;

  // Parses the query anew on each call; a route that reads several parameters should keep the
  // result, as `sampler_pcm_route` does.
  std::unordered_map<std::string, std::string> query() const { return request_query_map(request); }
};

using Route = std::function<ProtocolResponse(Call&)>;

json ok_json() { return json{{"ok", true}}; }

// A plain function, so that the preview routes can hand it to `task_answer` as the converter.
json preview_json(const audio::PreviewStatus& status) { return audio::preview_status_json(status); }

// A task's answer: its result with 200, its sentence with 409, nothing (it
// ended abnormally) with the route's own status and text.
template <class T, class ToJson>
ProtocolResponse task_answer(const std::optional<Result<T>>& done, ToJson to_json, int failed_status,
                             const char* failed_text) {
  if (!done) return error_response(failed_status, failed_text);
  if (!*done) return error_response_owned(409, done->error_text());
  return json_response(200, to_json(done->value()));
}

ProtocolResponse status_route(Call& c) {
  return json_response(200, audio::engine_status_json(audio::stream_status_locked(c.engine)));
}

ProtocolResponse decks_route(Call& c) {
  return json_response(200, audio::deck_diagnostics_json(audio::deck_diagnostics_locked(c.engine)));
}

ProtocolResponse devices_route(Call& c) {
  // A text search in the raw query; without the literal `refresh=1`, as with `refresh=true`, no
  // refresh is asked for.
  const bool refresh = c.request.query().find("refresh=1") != std::string::npos;
  auto devices = run_route_task([&] { return audio::device_list_task(c.engine, refresh); });
  // The task has no error result of its own, so this covers only a task that threw.
  if (!devices) return error_response(500, "device list failed");
  return json_response(200, json{{"devices", audio::output_devices_json(*devices)}});
}

ProtocolResponse process_route(Call&) { return json_response(200, process_usage_json()); }

ProtocolResponse sampler_route(Call& c) { return json_response(200, audio::sample_cache_json(c.engine)); }

ProtocolResponse preview_route(Call& c) {
  return json_response(200, json{{"preview", audio::preview_status_json(audio::preview_status_locked(c.engine))}});
}

ProtocolResponse asio_probe_route(Call& c) {
  const std::string id = query_param(c.query(), "id").value_or("");
  // A missing id becomes empty text and is refused here too. The prefix is only checked, not
  // removed: the probe receives the whole id.
  if (id.size() < 5 || id.compare(0, 5, "asio:") != 0) return error_response(400, "not an ASIO driver id");
  auto done = run_route_task([&] { return audio::asio_probe_task(c.engine, id); });
  return task_answer(done, [](const audio::AsioDriverDetails& d) { return json(audio::asio_details_json(d)); }, 500,
                     "probe failed");
}

// Gathers three records in one answer, each made as in its own route. The device list is asked for
// without a refresh and runs inline, so an exception here leaves the route instead of becoming a
// 500 answer.
ProtocolResponse diagnostics_route(Call& c) {
  json o;
  o["status"] = audio::engine_status_json(audio::stream_status_locked(c.engine));
  o["devices"] = audio::output_devices_json(audio::refresh_output_devices(c.engine, false));
  o["process"] = process_usage_json();
  return json_response(200, o);
}

ProtocolResponse sampler_cache_get_route(Call& c) {
  // The id is passed on as an optional, so the callee can tell a missing id from an empty one.
  return sampler_cache_get(c.app.state->data_dir, query_param(c.query(), "id"));
}

// Reads the raw body instead of `c.body`: there, broken JSON has already become null, and its
// error text would be lost to the 400 answer.
ProtocolResponse config_route(Call& c) {
  auto config = audio_config_from_body(c.request.body);
  if (!config) {
    std::string text = "bad settings: ";
    text += config.error_text();
    return error_response_owned(400, std::move(text));
  }
  // The settings are moved into the task, which is fine because `run_route_task` calls it once.
  auto status = run_route_task([&] { return audio::apply_audio_config_task(c.engine, std::move(*config)); });
  if (!status) return error_response(500, "settings failed");
  return json_response(200, audio::engine_status_json(*status));
}

ProtocolResponse verify_route(Call& c) {
  // Only the exact text "cue" selects bus 1; a missing or different value checks the master, bus
  // 0.
  const uint8_t bus = bus_from_json(audio_body_key(c.body, "bus"));
  auto done = run_route_task([&] { return audio::output_check_task(c.engine, bus); });
  return task_answer(done, [](const json& answer) { return answer; }, 409, "check failed");
}

ProtocolResponse latency_route(Call& c) {
  // A count that is not a non-negative integer falls back, so 5.5 or -3 measures with 20. No upper
  // limit is set here.
  const uint64_t count = body_count(c.body, "count", 20);
  auto done = run_route_task([&] { return audio::native_latency_task(c.engine, count); });
  return task_answer(done, [](const audio::LatencyReport& r) { return audio::latency_report_json(r); }, 409,
                     "measurement failed");
}

// Runs inline, so the `Status` is turned into an answer here and not by `task_answer`.
ProtocolResponse asio_panel_route(Call& c) {
  Status opened = audio::open_asio_control_panel(c.engine);
  if (!opened) return error_response_owned(409, opened.error_text());
  return json_response(200, ok_json());
}

// The sound comes as raw bytes in the body, so everything that describes it is in the query. A
// missing or unreadable `rate` becomes 0 and `channels` becomes 2; both go to the loader as they
// are.
ProtocolResponse sampler_pcm_route(Call& c) {
  const auto q = c.query();
  const std::string key = query_param(q, "key").value_or("");
  const uint32_t rate = parse_query_u32(query_param(q, "rate")).value_or(0);
  const uint64_t channels = parse_u64_param(query_param(q, "channels")).value_or(2);
  // Converted before the task starts, so the body is copied once.
  std::vector<float> samples = audio::pcm_body_to_samples(c.request.body);
  // Clamped before narrowing: 4294967298 would wrap to 2 channels in a bare cast, but becomes
  // 4294967295 here.
  const auto channel_count = static_cast<uint32_t>(std::min<uint64_t>(channels, UINT32_MAX));
  auto done = run_route_task([&] { return audio::sampler_load_task(c.engine, key, samples, channel_count, rate); });
  if (!done) return error_response(500, "sample load failed");
  // The task's JSON is the whole answer and goes out with 200 whatever it says; only a task that
  // threw gives the 500.
  return json_response(200, *done);
}

ProtocolResponse tone_route(Call& c) {
  const auto bus = bus_from_json(audio_body_key(c.body, "bus")) == 1 ? audio::ToneBus::headphones
                                                                      : audio::ToneBus::master;
  // The cast relies on `ToneSide` numbering its values as `side_from_json` does: 0 for both, 1 for
  // left, 2 for right. Change the two together.
  const auto side = static_cast<audio::ToneSide>(side_from_json(audio_body_key(c.body, "side")));
  // Every value has a default, so an empty body asks for 440 Hz for one second at -18 dB on both
  // channels of the master.
  auto id = audio::start_test_tone(c.engine, bus, side, body_number(c.body, "hz", 440.0),
                                   body_number(c.body, "seconds", 1.0),
                                   static_cast<float>(body_number(c.body, "levelDb", -18.0)));
  if (!id) return error_response_owned(409, id.error_text());
  return json_response(200, json{{"id", *id}});
}

ProtocolResponse tone_stop_route(Call& c) {
  // Takes no id, so the `id` that `tone_route` returned is not needed to stop a tone.
  audio::stop_test_tones(c.engine);
  return json_response(200, ok_json());
}

// Checks run from the library record to the file, and each failure has its own status: 404 for an
// unknown song, 503 for a cloud song that cannot be made local, 410 for a file that is out of
// reach. Only then does the player start.
ProtocolResponse preview_play_route(Call& c) {
  const std::string track_id = body_text(c.body, "trackId").value_or("");
  library::Library& lib = *c.app.state->library;
  auto found = library::track_by_id(lib, track_id);
  if (!found || !*found) return error_response(404, "That song isn't in your library.");
  // Refers into `found`, which must stay alive for as long as `track` is used.
  const library::Track& track = **found;
  // The local path is not used: the library resolves the file below.
  if (track.cloud) {
    if (auto local = ensure_cloud_song_local(*c.app.state, track_id); !local)
      return json_response(503, cloud_error_json(local.error()));
  }
  if (!track.available) return error_response(410, "That song's drive isn't plugged in, or the file has moved.");
  // Asked for after the cloud step, so the path is resolved once that song has been made local. A
  // failed lookup and a lookup without a path both give 410.
  auto file = library::track_file_path(lib, track_id);
  if (!file || !*file) return error_response(410, "The file has moved or been deleted.");
  const double start = body_number(c.body, "start", 0.0);
  const auto gain = static_cast<float>(body_number(c.body, "gain", 1.0));
  auto done = run_route_task([&] { return audio::preview_play_task(c.engine, **file, track_id, start, gain); });
  return task_answer(done, preview_json, 409, "preview failed");
}

ProtocolResponse preview_seek_route(Call& c) {
  // A missing or non-numeric `seconds` seeks to 0, the start of the song.
  const double seconds = body_number(c.body, "seconds", 0.0);
  auto done = run_route_task([&] { return audio::preview_seek_task(c.engine, seconds); });
  return task_answer(done, preview_json, 409, "seek failed");
}

// The counterpart of `task_answer` for preview calls made inline: with no task there is no
// abnormal end to report, just a status or an error sentence.
ProtocolResponse preview_status_answer(const Result<audio::PreviewStatus>& status) {
  if (!status) return error_response_owned(409, status.error_text());
  return json_response(200, preview_json(*status));
}

ProtocolResponse preview_gain_route(Call& c) {
  return preview_status_answer(
      audio::set_preview_gain(c.engine, static_cast<float>(body_number(c.body, "gain", 1.0))));
}

ProtocolResponse preview_stop_route(Call& c) {
  audio::stop_preview(c.engine);
  return json_response(200, ok_json());
}

ProtocolResponse preview_pause_route(Call& c) {
  // A body without a boolean `paused` pauses; resuming takes an explicit `false`.
  return preview_status_answer(audio::set_preview_paused(c.engine, body_flag(c.body, "paused", true)));
}

ProtocolResponse capture_start_route(Call& c) {
  auto device = body_text(c.body, "device");
  // Without a `threshold` key the page defaults apply as a whole, so a body with only `toneHz` has
  // that value ignored.
  const audio::CaptureSettings settings = capture_settings_from_body(c.body).value_or(audio::kPageCaptureDefaults);
  auto done = run_route_task([&] {
    // `Status` carries no value, while `task_answer` expects a `Result`, so success is wrapped as
    // `true`. The converter below ignores it and answers `ok`.
    Status started = audio::capture_start_task(c.engine, device, settings);
    return started ? Result<bool>(true) : Result<bool>(started.error());
  });
  return task_answer(done, [](bool) { return ok_json(); }, 409, "capture failed");
}

// Ends the capture begun by `capture_start_route` and answers with what the task worked out from
// the page's request times. When `requestsUs` is not an array, the task receives no times at all,
// which differs from an empty list.
ProtocolResponse capture_stop_route(Call& c) {
  auto requests = request_times_from_json(audio_body_key(c.body, "requestsUs"));
  const json& loud = audio_body_key(c.body, "allowLoud");
  // Only a JSON `true` allows it; 1 or the text "true" counts as no.
  const bool allow_loud = loud.is_boolean() && loud.get<bool>();
  auto done = run_route_task([&] { return audio::web_audio_latency_task(c.engine, std::move(requests), allow_loud); });
  return task_answer(done, [](const audio::CaptureStopAnswer& a) { return audio::capture_stop_json(a); }, 409,
                     "capture failed");
}

ProtocolResponse sampler_cache_put_route(Call& c) {
  // Takes the upload from the request itself, because `c.body` is null for this tail.
  return sampler_cache_put(c.app.state->data_dir, query_param(c.query(), "id"), c.request.body);
}

// Built on first use and then only read, so requests on several threads can share it.
// `std::less<>` lets `find` take a `string_view` without building a string.
const std::map<std::string, Route, std::less<>>& get_routes() {
  static const std::map<std::string, Route, std::less<>> routes = {
      {"/decks", decks_route},           {"/status", status_route},           {"/devices", devices_route},
      {"/process", process_route},       {"/sampler", sampler_route},         {"/preview", preview_route},
      {"/asio/probe", asio_probe_route}, {"/diagnostics", diagnostics_route}, {"/sampler/cache", sampler_cache_get_route},
  };
  return routes;
}

// Kept apart from the GET table because a tail may be in both: `/sampler/cache` reads a file with
// GET and stores one with POST.
const std::map<std::string, Route, std::less<>>& post_routes() {
  static const std::map<std::string, Route, std::less<>> routes = {
      {"/config", config_route},
      {"/verify", verify_route},
      {"/latency", latency_route},
      {"/asio/panel", asio_panel_route},
      {"/sampler/pcm", sampler_pcm_route},
      {"/signal/tone", tone_route},
      {"/signal/stop", tone_stop_route},
      {"/preview/play", preview_play_route},
      {"/preview/seek", preview_seek_route},
      {"/preview/gain", preview_gain_route},
      {"/preview/stop", preview_stop_route},
      {"/capture/stop", capture_stop_route},
      {"/sampler/cache", sampler_cache_put_route},
      {"/preview/pause", preview_pause_route},
      {"/capture/start", capture_start_route},
  };
  return routes;
}

}  // namespace

// Finds the tail, prepares the `Call`, then picks the table by method and runs the route. The body
// is parsed before the route is known, so a request for an unknown tail has its body parsed as
// well.
ProtocolResponse handle_audio_api(const AppHandle& app, ProtocolRequest request) {
  // Must come first: the engine is taken from the state below, and the routes use `c.app.state`
  // without checking it again.
  if (!app.state) return error_response(404, kUnknown);
  // A named local, because `path` and `tail` are views into it and are used until the table
  // lookup.
  const std::string raw_path = request.path();
  const std::string_view path = raw_path.empty() ? std::string_view("/") : std::string_view(raw_path);
  // `/__desktop/audio/preview/play` leaves `/preview/play`. The bare prefix leaves an empty tail,
  // which is in neither table, and a path without the prefix is compared whole.
  const std::string_view tail = path.substr(path.substr(0, kPrefix.size()) == kPrefix ? kPrefix.size() : 0);
  // The sampler's uploads are sound and files, never read as JSON.
  const bool bytes_body = tail == "/sampler/pcm" || tail == "/sampler/cache";
  auto parsed = bytes_body ? Result<json>(json(nullptr)) : os::parse_json(request.body);
  // A parse error is dropped and the body becomes null, so the lenient readers fall back to their
  // defaults.
  Call call{app, request, audio::clone_audio_engine(app.state->audio), parsed ? std::move(*parsed) : json(nullptr)};

  // Stays null for methods other than GET and POST, which then get the same 404 as an unknown
  // tail.
  const std::map<std::string, Route, std::less<>>* table = nullptr;
  if (request.method == "GET") table = &get_routes();
  if (request.method == "POST") table = &post_routes();
  if (!table) return error_response(404, kUnknown);
  auto it = table->find(tail);
  if (it == table->end()) return error_response(404, kUnknown);
  return it->second(call);
}

}  // namespace vt::app
