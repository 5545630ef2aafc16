// The "/__desktop/audio/" routes against the simulated devices ("speakers",
// the default, and "headphones", both 2 ms periods) and a simulated ASIO
// driver: the route table, every route's answers and refusals, what the
// settings route leaves in "audio.json" and the events it posts.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "app/protocol/audio/audio_routes.h"
#include "app/protocol/route_families.h"
#include "app/state.h"
#include "app/tests/test_folder.h"
#include "os/credentials.h"
#include "os/unicode.h"
#include "vt-audio/outputs/asio/asio_list.h"
#include "vt-audio/engine/engine_ops.h"
#include "vt-audio/outputs/output_config.h"
#include "vt-audio/tests/sim_backend.h"
#include "vt-audio/media/wav_encode.h"
#include "vt-library/library.h"

namespace vt::app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A route id is the driver's CLSID without its braces behind the prefix "asio:", so each clsid and
// id pair here has to be edited together. The two drivers differ only in their last four digits.
constexpr const char* kClsid = "{0A1B2C3D-0000-4000-8000-00000000ABCD}";
constexpr const char* kAsioId = "asio:0A1B2C3D-0000-4000-8000-00000000ABCD";
constexpr const char* kOtherClsid = "{0A1B2C3D-0000-4000-8000-00000000BEEF}";
constexpr const char* kOtherAsioId = "asio:0A1B2C3D-0000-4000-8000-00000000BEEF";

// Gives the body as text, not as a json value, so that a test can send a key twice. The extra text
// lands after "custom" inside the top object and has to bring its own leading comma, as in
// ,"enabled":false. The master id is pasted in unescaped.
std::string settings(const std::string& master, const std::string& extra = "") {
  return R"({"enabled":true,"master":{"device":")" + master +
         R"(","channels":[0,1]},"preset":"balanced","custom":{"exclusive":false,"bufferFrames":480})" + extra + "}";
}

// One simulated machine with its own home folder, application state and list of posted events. The
// folder and the simulator are declared before the state, so they are destroyed after it. The
// events sink holds a pointer to this object, which therefore has to stay where it was built.
struct AudioRoutes {
  test::TestFolder home;
  FreshSim sim;
  std::shared_ptr<AppState> state;
  AppHandle app;
  // Guards the events list, which the sink appends to and the checks read.
  std::mutex events_lock;
  std::vector<json> events;

  // The order matters: the environment and the simulated devices are set up before the state is
  // created, and the sink is in place before the first look at the outputs. Nothing in this setup
  // posts an event, so a test starts with an empty list.
  AudioRoutes() {
    ::setenv("HOME", home.path().c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home / "share").c_str(), 1);
    // Periods count in units of 100 ns, so 20'000 of them are the 2 ms named above.
    for (const char* id : {"speakers", "headphones"})
      sim.sim->update_endpoint(id, [](os::SimEndpointSpec& s) { s.periods = {20'000, 20'000}; });
    fs::create_directories(home / "data");
    auto built = AppState::create(home / "data", std::make_unique<os::MemoryCredentialStore>());
    EXPECT_TRUE(built) << built.error_text();
    state = std::shared_ptr<AppState>(std::move(*built));
    app.state = state;
    audio::install_event_sink(*state->audio.event_sink,
                              std::make_shared<const std::function<void(json)>>([this](json e) {
                                std::lock_guard<std::mutex> l(events_lock);
                                events.push_back(std::move(e));
                              }));
    look_at_outputs();
  }
  // Stops the streams while the simulator, the folder and the event list still exist. The lock is
  // a local of this body and is released before the members are destroyed.
  ~AudioRoutes() {
    auto st = state->audio.lock();
    audio::stop_output_streams(*st);
  }
  // What the supervisor does at start: the ids, the default and the list.
  void look_at_outputs() {
    // The ids are gathered before the audio lock is taken and the device list while it is held. A
    // device or driver added later is not in the stored list until this runs again or a route
    // relists, so a test that installs drivers calls it once more.
    auto ids = audio::collect_output_ids();
    auto st = state->audio.lock();
    st->output_ids = ids.ids;
    st->default_output_id = ids.default_id;
    st->devices = audio::collect_output_devices();
  }
  // A measurement's waits last until the speakers have played that much
  // sound (10 s at most), so a loaded machine that wakes the render thread
  // late cannot cut a check's tone short.
  void pace_measurements_by_the_speakers() {
    // Replaces the measurement's sleep. The function keeps its own copy of the simulator pointer
    // and does not refer to the fixture.
    state->audio.measurement_sleep = [sim = sim.sim](uint32_t ms) {
      // Emptying the tap first makes the count below cover only sound played during this wait.
      sim->clear_tap("speakers");
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      for (;;) {
        const os::SimTap tap = sim->tap("speakers");
        // A block_align of zero means there is no format to count with yet; the test avoids a
        // division by zero and the loop keeps polling.
        const uint64_t frames = tap.format.block_align ? tap.bytes.size() / tap.format.block_align : 0;
        // Both sides are multiplied out so that no division rounds the result: a wait of 100 ms at
        // 48000 Hz ends at 4800 frames, where 4800 * 1000 equals 100 * 48000. The second condition
        // keeps a rate of zero from ending the wait at once, since 0 >= 0 would hold.
        if (frames * 1000 >= uint64_t(ms) * tap.format.samples_per_sec && tap.format.samples_per_sec) return;
        // Giving up is not a failure here; the wait just ends, and the measurement's own result
        // shows whether enough was played.
        if (std::chrono::steady_clock::now() > give_up) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    };
  }
  // Registers a driver in both places that matter: the simulated registry, where its name leads to
  // its CLSID, and the simulator, which holds the driver itself under the same CLSID. The stored
  // device list is untouched, so look_at_outputs has to follow.
  void install_asio(const char* clsid, const char* name) {
    const std::u16string key = u"SOFTWARE\\ASIO\\" + os::utf8_to_utf16(name);
    sim.reg().set_string(key, u"CLSID", os::utf8_to_utf16(clsid));
    sim.reg().set_string(key, u"Description", os::utf8_to_utf16(name));
    os::SimAsioDriverSpec spec;
    spec.name = name;
    sim.sim->add_asio_driver(clsid, spec);
  }
  // Copies the types out under the lock, in posting order. An event without a "type" appears as an
  // empty string, so it still upsets a comparison with the expected list.
  std::vector<std::string> event_types() {
    std::lock_guard<std::mutex> l(events_lock);
    std::vector<std::string> out;
    for (const json& e : events) out.push_back(e.value("type", ""));
    return out;
  }
  // Lets the next check compare the whole list with what its own calls posted.
  void clear_events() {
    std::lock_guard<std::mutex> l(events_lock);
    events.clear();
  }

  // Calls the handler directly on the test's thread, without a server or a socket. The second
  // argument starts with a slash and may carry a query, which goes into the uri as written, so
  // percent escapes reach the route undecoded.
  ProtocolResponse call(const std::string& method, const std::string& path_and_query, std::string body = "") {
    ProtocolRequest r;
    r.method = method;
    r.uri = "vantztolve://localhost/__desktop/audio" + path_and_query;
    r.body = std::move(body);
    return handle_audio_api(app, std::move(r));
  }
  // Checks the status and the content type on the way, for refusals as much as for successes.
  // These are EXPECTs, so a wrong status is reported with the body and the test goes on.
  json call_json(const std::string& method, const std::string& path, std::string body = "", int status = 200) {
    auto answer = call(method, path, std::move(body));
    EXPECT_EQ(answer.status, status) << method << " " << path << " " << answer.body;
    EXPECT_EQ(answer.headers.first("Content-Type") ? *answer.headers.first("Content-Type") : "",
              "application/json; charset=utf-8");
    // With exceptions turned off, a body that is not JSON gives a discarded value instead of
    // throwing.
    return json::parse(answer.body, nullptr, false);
  }
  // The placeholder makes an answer without an "error" key fail the caller's comparison visibly.
  std::string error_of(const std::string& method, const std::string& path, std::string body, int status) {
    return call_json(method, path, std::move(body), status).value("error", "<no error>");
  }
  // A failed ASSERT leaves only this helper; the calling test carries on with nothing playing.
  void play_on(const std::string& master) { ASSERT_EQ(call("POST", "/config", settings(master)).status, 200); }
};

// The method and the path after the family prefix have to match exactly. The rows try a trailing
// slash, another case, an extra segment, a known path with the wrong method, and HEAD and OPTIONS,
// which get no special treatment.
TEST(AudioRoutesTable, UnknownMethodsAndTails) {
  AudioRoutes r;
  const std::pair<std::string, std::string> rows[] = {
      {"GET", "/status/"},  {"GET", "/Status"},     {"GET", "/status/x"}, {"POST", "/status"},
      {"GET", "/config"},   {"PUT", "/status"},     {"HEAD", "/decks"},   {"OPTIONS", "/config"},
      {"GET", "/"},         {"GET", "/nothing"},    {"POST", "/preview"}, {"GET", "/signal/tone"},
      {"GET", "/status?x"}, {"DELETE", "/sampler/cache"},
  };
  for (const auto& [method, path] : rows) {
    if (path == "/status?x") continue;  // a query is never part of the tail: answered below
    EXPECT_EQ(r.error_of(method, path, "", 404), "unknown audio endpoint") << method << " " << path;
  }
  // The same path with a query still finds its route.
  EXPECT_EQ(r.call("GET", "/status?x=1").status, 200);
}

// No settings are posted, so no output is running. Stopping a preview or a tone succeeds even when
// there is none, while changing a preview, or stopping a capture that never started, is refused
// with 409.
TEST(AudioRoutesTable, AnswersWithNativeAudioOff) {
  AudioRoutes r;
  const std::string off = "Native audio isn't running.";
  // A few rows need a second look. A preview body that is not JSON names no song and gets the same
  // 404 as an unknown id. For the probe, "ASIO:" in capitals and "asio" without its colon fail the
  // prefix test with 400, while "asio%3ANOPE" passes it and then fails with 409 because no such
  // driver is installed.
  const struct {
    std::string method, path, body;
    int status;
    json answer;  // the whole answer, or {"error": ...}
  } rows[] = {
      {"POST", "/signal/tone", "", 409, {{"error", off}}},
      {"POST", "/verify", "", 409, {{"error", off}}},
      {"POST", "/latency", "", 409, {{"error", off}}},
      {"POST", "/asio/panel", "", 409,
       {{"error", "No ASIO driver is playing. Choose an ASIO driver as the master output first."}}},
      {"POST", "/preview/gain", R"({"gain":0.5})", 409, {{"error", "Nothing is previewing."}}},
      {"POST", "/preview/pause", "", 409, {{"error", "Nothing is previewing."}}},
      {"POST", "/preview/stop", "", 200, {{"ok", true}}},
      {"POST", "/signal/stop", "", 200, {{"ok", true}}},
      {"GET", "/preview", "", 200, {{"preview", nullptr}}},
      {"GET", "/sampler", "", 200, {{"bytes", 0}, {"samples", json::array()}}},
      {"POST", "/capture/stop", "", 409, {{"error", "No capture is running."}}},
      {"POST", "/preview/play", R"({"trackId":"d_0000000000000000"})", 404,
       {{"error", "That song isn't in your library."}}},
      {"POST", "/preview/play", "not json", 404, {{"error", "That song isn't in your library."}}},
      {"GET", "/asio/probe", "", 400, {{"error", "not an ASIO driver id"}}},
      {"GET", "/asio/probe?id=ASIO:0A1B", "", 400, {{"error", "not an ASIO driver id"}}},
      {"GET", "/asio/probe?id=asio", "", 400, {{"error", "not an ASIO driver id"}}},
      {"GET", "/asio/probe?id=asio%3ANOPE", "", 409,
       {{"error", "This ASIO driver isn't installed on this PC any more."}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.method + " " + row.path);
    // Compares the whole answer, so an extra key fails as well as a wrong text.
    EXPECT_EQ(r.call_json(row.method, row.path, row.body, row.status), row.answer);
  }

  const json status = r.call_json("GET", "/status");
  // With no stream running the list is empty rather than null, while the two latency values are
  // null.
  EXPECT_EQ(status["outputs"], json::array());
  EXPECT_EQ(status["driver"], "ALSA");
  EXPECT_EQ(status["meters"], json::parse("[0.0, 0.0]"));
  EXPECT_EQ(status["latency"], nullptr);
  EXPECT_EQ(status["webLatency"], nullptr);
  // Keys come out in ascending byte order.
  const std::string text = r.call("GET", "/status").body;
  EXPECT_LT(text.find("\"config\""), text.find("\"counters\""));
  EXPECT_LT(text.find("\"counters\""), text.find("\"decks\""));
  EXPECT_LT(text.find("\"decks\""), text.find("\"driver\""));

  // All four decks are listed even though nothing plays.
  EXPECT_EQ(r.call_json("GET", "/decks")["decks"].size(), 4u);
  const json process = r.call_json("GET", "/process");
  // The handler runs inside the test process, so the pid it reports is the test's own. Memory and
  // processor time vary from run to run, which leaves only their sign and type to check.
  EXPECT_EQ(process["pid"], ::getpid());
  EXPECT_GT(process["workingSetMb"].get<double>(), 0.0);
  EXPECT_TRUE(process["cpuMs"].is_number_float());
  const json diagnostics = r.call_json("GET", "/diagnostics");
  EXPECT_EQ(diagnostics["devices"].size(), 2u);
  // The diagnostics answer carries the status, the devices and the process numbers together.
  EXPECT_EQ(diagnostics["status"]["state"], status["state"]);
  EXPECT_TRUE(diagnostics["process"].contains("privateMb"));
}

// A refused body must leave no trace: no file, the same settings in the status and no event. The
// texts are those of the body reader with "bad settings: " in front.
TEST(AudioRoutesSettings, MalformedBodiesChangeNothing) {
  AudioRoutes r;
  const fs::path file = r.home / "data" / "audio.json";
  // Taken before the first bad body, so the comparison at the end covers all rows together.
  const json before = r.call_json("GET", "/status")["config"];
  const std::pair<std::string, std::string> rows[] = {
      {"", "bad settings: invalid type: null, expected struct AudioConfig"},
      {"{", "bad settings: invalid type: null, expected struct AudioConfig"},
      {R"({"enabled":true,"master":{"device":"default","channels":[0,1]},"preset":"safe"})",
       "bad settings: missing field `custom`"},
      {R"({"enabled":true,"master":{"device":"default"},"preset":"safe"})", "bad settings: missing field `channels`"},
      {settings("default").replace(settings("default").find("balanced"), 8, "Balanced"),
       "bad settings: unknown variant `Balanced`, expected one of `safe`, `balanced`, `lowLatency`, `custom`"},
      {settings("default", R"(,"enabled":false)"), "bad settings: duplicate field `enabled`"},
      {settings("default", R"(,"cue":{"device":"a","channels":[0,1],"device":"b"})"),
       "bad settings: duplicate field `device`"},
  };
  // An empty body and a lone brace are both read as null and give the same text. The body that
  // lacks both "channels" and "custom" reports "channels", since the master is read before a
  // missing top key is noticed.
  for (const auto& [body, error] : rows) EXPECT_EQ(r.error_of("POST", "/config", body, 400), error) << body;
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(r.call_json("GET", "/status")["config"], before);
  EXPECT_TRUE(r.event_types().empty());
}

// Sends values that are well formed but out of range, and checks that the answer and the file hold
// the corrected ones. Channels 200 and 300 both become 127, 16 buffer frames become 32, and a rate
// of 22050 becomes null. The unknown "status" key is skipped and the missing nativeDecks reads as
// false.
TEST(AudioRoutesSettings, AppliesWritesAndReports) {
  AudioRoutes r;
  const json status = r.call_json(
      "POST", "/config",
      R"({"enabled":true,"master":{"device":"default","channels":[200,300]},"cue":null,"preset":"custom",)"
      R"("custom":{"exclusive":false,"bufferFrames":16,"sampleRate":22050},"status":{"ignored":true}})");
  EXPECT_EQ(status["state"], "running");
  EXPECT_EQ(status["outputs"].size(), 1u);
  const json& config = status["config"];
  // The body sent no name; it was filled in from the device that "default" stands for.
  EXPECT_EQ(config["master"]["name"], "Speakers");
  EXPECT_EQ(config["master"]["channels"], json::parse("[127,127]"));
  EXPECT_EQ(config["custom"]["bufferFrames"], 32);
  EXPECT_EQ(config["custom"]["sampleRate"], nullptr);
  EXPECT_EQ(config["nativeDecks"], false);
  // One change posts exactly one event when the master is not an ASIO driver.
  EXPECT_EQ(r.event_types(), std::vector<std::string>{"status"});

  // Reads the file back through the loader to show that the corrected values were saved, not those
  // that were sent.
  audio::AudioConfig written = audio::load_audio_config(r.home / "data" / "audio.json");
  EXPECT_EQ(written.master.name, "Speakers");
  EXPECT_EQ(written.master.channels, (std::array<uint16_t, 2>{127, 127}));
  EXPECT_EQ(written.custom.buffer_frames, 32u);
  // Loading the file and writing it again gives the same bytes, so the route stores precisely what
  // audio_config_text produces.
  EXPECT_EQ(r.home.read("data/audio.json"), audio::audio_config_text(written));

  // A device that is not listed keeps the name that was sent; the output is
  // then lost and the answer still 200.
  json named = json::parse(settings("gone"));
  named["master"]["name"] = "Old card";
  const json lost = r.call_json("POST", "/config", named.dump());
  EXPECT_EQ(lost["config"]["master"]["name"], "Old card");
  EXPECT_NE(lost["state"], "running");
}

// The route answers from the list kept in the state, so a newly plugged device stays out of sight
// until a refresh collects the devices again.
TEST(AudioRoutesDevices, StoredListUntilARefresh) {
  AudioRoutes r;
  const json first = r.call_json("GET", "/devices");
  ASSERT_EQ(first["devices"].size(), 2u);
  EXPECT_EQ(first["devices"][0]["id"], "speakers");
  // For an ordinary device the ASIO keys are left out altogether, not sent as null.
  EXPECT_FALSE(first["devices"][0].contains("asio"));
  EXPECT_FALSE(first["devices"][0].contains("channelNames"));

  os::SimEndpointSpec usb;
  usb.id = "usb";
  usb.name = "USB DAC";
  r.sim.sim->add_endpoint(usb);
  EXPECT_EQ(r.call_json("GET", "/devices"), first);
  // The word "true" does not count as a refresh; the number 10 in the next check does.
  EXPECT_EQ(r.call_json("GET", "/devices?refresh=true"), first);
  EXPECT_EQ(r.call_json("GET", "/devices?refresh=10")["devices"].size(), 3u);
  // The refresh replaced the stored list, so a plain request now shows the third device too.
  // Neither kind of request posts an event.
  EXPECT_EQ(r.call_json("GET", "/devices")["devices"].size(), 3u);
  EXPECT_TRUE(r.event_types().empty());
}

// Follows one driver from its first probe to playing, with a second driver installed to show what
// is refused meanwhile.
TEST(AudioRoutesAsio, ProbeAndTheOneDriverRule) {
  AudioRoutes r;
  r.install_asio(kClsid, "Sim Card");
  r.install_asio(kOtherClsid, "Other Card");
  r.look_at_outputs();

  // A percent-encoded colon is decoded before the prefix test.
  const json details = r.call_json("GET", std::string("/asio/probe?id=asio%3A") + (kAsioId + 5));
  EXPECT_EQ(details["driverName"], "Sim Card");
  EXPECT_EQ(details["outputs"].size(), 2u);
  // The first probe learns the driver's details and posts the device list again with them filled
  // in.
  EXPECT_EQ(r.event_types(), std::vector<std::string>{"devices"});
  {
    // The list is read directly here, so the lock is taken by hand. The block has to end before
    // the next route call, because the sink takes the same lock when that call posts an event.
    std::lock_guard<std::mutex> l(r.events_lock);
    bool found = false;
    for (const json& d : r.events[0]["devices"])
      if (d["id"] == kAsioId) {
        found = true;
        EXPECT_EQ(d["asio"]["driverName"], "Sim Card");
        EXPECT_EQ(d["channelNames"], json::parse(R"(["Out L","Out R"])"));
        // An ASIO device has no caps and is never marked as the default here.
        EXPECT_EQ(d["caps"], nullptr);
        EXPECT_EQ(d["isDefault"], false);
      }
    EXPECT_TRUE(found);
  }

  // Playing through the driver: an ASIO master relists the outputs first.
  r.clear_events();
  r.play_on(kAsioId);
  EXPECT_EQ(r.event_types(), (std::vector<std::string>{"devices", "status"}));
  const json status = r.call_json("GET", "/status");
  ASSERT_EQ(status["outputs"].size(), 1u);
  EXPECT_EQ(status["driver"], "ASIO");
  EXPECT_TRUE(status["outputs"][0].contains("asio"));

  r.clear_events();
  // Probing the driver that is playing still answers, but its details are already known, so no new
  // device list is posted.
  EXPECT_EQ(r.call_json("GET", std::string("/asio/probe?id=") + kAsioId)["driverName"], "Sim Card");
  EXPECT_TRUE(r.event_types().empty());
  EXPECT_EQ(r.error_of("GET", std::string("/asio/probe?id=") + kOtherAsioId, "", 409),
            "Another ASIO driver is playing (ASIO allows one at a time).");
  // The refused probe left nothing in the cache for the other driver.
  EXPECT_FALSE(audio::cached_asio_details(kOtherAsioId));
  // The same call is refused with 409 while no ASIO driver plays.
  EXPECT_EQ(r.call_json("POST", "/asio/panel"), json({{"ok", true}}));

  // Both measurements rely on recording the output back, so they share this refusal, and it comes
  // even though an output is running.
  const std::string asio_text =
      "Linux can't record an ASIO output back (ASIO goes straight to the interface), so this check works on ALSA "
      "outputs only. Use Test left / right: the output levels show where the sound went, and the driver's own "
      "latency is shown above.";
  EXPECT_EQ(r.error_of("POST", "/latency", "", 409), asio_text);
  EXPECT_EQ(r.error_of("POST", "/verify", "", 409), asio_text);
}

// A tone needs a running output. The second request has odd letter case, 5 Hz and 99999 seconds,
// and is still accepted rather than refused.
TEST(AudioRoutesSignals, TonesOnARunningOutput) {
  AudioRoutes r;
  r.play_on("default");
  const json first = r.call_json("POST", "/signal/tone");
  const json second = r.call_json("POST", "/signal/tone", R"({"bus":"Cue","side":"LEFT","hz":5,"seconds":99999})");
  ASSERT_TRUE(first["id"].is_number_unsigned());
  // Ids only have to rise; their actual values are not promised.
  EXPECT_GT(second["id"].get<uint64_t>(), first["id"].get<uint64_t>());
  {
    // Both ids are kept, so a second tone does not replace the first. The block gives the audio
    // lock back before the stop route needs it.
    auto st = r.state->audio.lock();
    EXPECT_EQ(st->tone_ids.size(), 2u);
  }
  EXPECT_EQ(r.call_json("POST", "/signal/stop"), json({{"ok", true}}));
  // This lock is declared after the fixture and so is released first, which the fixture's
  // destructor depends on because it takes the same lock.
  auto st = r.state->audio.lock();
  EXPECT_TRUE(st->tone_ids.empty());
}

// Covers the three routes that listen to the output: the manual capture, the latency run and the
// left and right check. They work on the default output, which is "speakers".
TEST(AudioRoutesMeasure, LatencyCheckAndCapture) {
  AudioRoutes r;
  r.play_on("default");
  // Has to come before the measurements, which take their waits from this function.
  r.pace_measurements_by_the_speakers();

  // The measurement lock refuses a second run at once; captures are not refused.
  {
    // Holding the lock stands in for a measurement in progress. The routes answer on this same
    // thread, so one that waited for the lock would hang the test.
    std::lock_guard<std::mutex> busy(*r.state->audio.measure_lock);
    EXPECT_EQ(r.error_of("POST", "/latency", R"({"count":0})", 409), "A measurement is already running.");
    EXPECT_EQ(r.error_of("POST", "/verify", "", 409), "A measurement is already running.");
    EXPECT_EQ(r.call_json("POST", "/capture/start", "{}"), json({{"ok", true}}));
  }
  const json stopped = r.call_json("POST", "/capture/stop", "{}");
  // The stop body has no request times, so no latency is worked out, and the start body asked for
  // no tone, so there is no ratio either. The device was not named and became the default output.
  EXPECT_EQ(stopped["latency"], nullptr);
  EXPECT_EQ(stopped["capture"]["deviceId"], "speakers");
  EXPECT_EQ(stopped["capture"]["toneRatio"], nullptr);
  EXPECT_EQ(r.error_of("POST", "/capture/stop", "{}", 409), "No capture is running.");
  // Request times that are all floats count as an empty list: analysed, and
  // on a quiet output nothing pairs.
  const std::string no_click =
      "No click came back through the system's loopback capture. Check that the output isn't muted and nothing else is "
      "playing, then try again.";
  // Both bodies give a list without usable times, since 2.5 and 3.5 are not integers. That differs
  // from leaving the list out, which gave a null latency and status 200 above.
  for (const char* stop : {R"({"requestsUs":[]})", R"({"requestsUs":[2.5, 3.5]})"}) {
    EXPECT_EQ(r.call_json("POST", "/capture/start", R"({"device":"speakers","threshold":0.5})"), json({{"ok", true}}));
    EXPECT_EQ(r.error_of("POST", "/capture/stop", stop, 409), no_click) << stop;
  }
  // A second start replaces the first capture.
  EXPECT_EQ(r.call_json("POST", "/capture/start"), json({{"ok", true}}));
  EXPECT_EQ(r.call_json("POST", "/capture/start"), json({{"ok", true}}));
  EXPECT_EQ(r.call("POST", "/capture/stop").status, 200);
  // One stop ends everything after two starts, so nothing of the first capture is left behind.
  EXPECT_EQ(r.error_of("POST", "/capture/stop", "", 409), "No capture is running.");

  // A count of 0 is raised to 1, as the number of requests in the report shows.
  const json report = r.call_json("POST", "/latency", R"({"count":0})");
  EXPECT_EQ(report["kind"], "native");
  EXPECT_EQ(report["requests"], 1);
  EXPECT_EQ(report["matched"], 1);
  EXPECT_EQ(report["deviceName"], "Speakers");
  EXPECT_EQ(report["preset"], "balanced");
  // The finished report stays in the status, identical to the answer.
  EXPECT_EQ(r.call_json("GET", "/status")["latency"], report);

  // An empty object checks the master. The sides come left first, and their channels are those of
  // the settings in use, 0 and 1.
  const json check = r.call_json("POST", "/verify", "{}");
  EXPECT_EQ(check["bus"], "master");
  EXPECT_EQ(check["deviceId"], "speakers");
  ASSERT_EQ(check["sides"].size(), 2u);
  EXPECT_EQ(check["sides"][0]["side"], "left");
  EXPECT_EQ(check["sides"][0]["channel"], 0);
  EXPECT_EQ(check["sides"][1]["channel"], 1);
  EXPECT_EQ(check["ok"], true) << check.dump();
}

// Songs on a mounted drive at <home>/music: "ok" (a WAV that is there),
// "gone" (its file is missing), on an unplugged drive "away", and a cloud
// song without a local copy "cloud".
void add_songs(AudioRoutes& r) {
  const fs::path music = r.home / "music";
  fs::create_directories(music);
  // Two channels of 48000 values are one second of sound, long enough for the later seek to 0.5 s.
  std::vector<float> samples(48000 * 2, 0.1f);
  r.home.write("music/ok.wav", audio::encode_wav_i16(samples.data(), samples.size(), 48000, 2));
  // The library stays locked until this function returns; the routes called afterwards need it.
  auto conn = r.state->library->lock();
  // The rows differ in what stops them: drive 2 has mounted 0, "gone" has no file under the mount
  // folder, and "cloud" has a cloud row with neither offline set nor local bytes. Only ok.wav was
  // written.
  auto done = conn->exec(
      "INSERT INTO volumes (id, volume_key, label, kind, last_mount, mounted) VALUES "
      "(1, 'serial:1', 'SSD', 'fixed', '" + music.string() + "', 1), (2, 'serial:2', NULL, 'removable', '/mnt/x', 0);"
      "INSERT INTO tracks (id, volume_id, rel_path, file_name, ext, file_size, mtime_ms, date_added, last_scanned) "
      "VALUES ('ok', 1, 'ok.wav', 'ok.wav', 'wav', 1, 1, 1, 1), ('gone', 1, 'gone.wav', 'gone.wav', 'wav', 1, 1, 1, 1),"
      "('away', 2, 'a.wav', 'a.wav', 'wav', 1, 1, 1, 1), ('cloud', 1, 'c.wav', 'c.wav', 'wav', 1, 1, 1, 1);"
      "INSERT INTO cloud_tracks (track_id, provider, file_id, added_at, offline, local_bytes) VALUES "
      "('cloud', 'google', 'g1', 1, 0, NULL)");
  ASSERT_TRUE(done) << done.error_text();
}

// Native audio is still off for the first checks, yet they answer 410 and 503. This shows that the
// library is asked before the player: a song that cannot be read is reported as such even when
// nothing could play it.
TEST(AudioRoutesPreview, LibraryChecksThenThePlayer) {
  AudioRoutes r;
  add_songs(r);
  EXPECT_EQ(r.error_of("POST", "/preview/play", R"({"trackId":"away"})", 410),
            "That song's drive isn't plugged in, or the file has moved.");
  EXPECT_EQ(r.error_of("POST", "/preview/play", R"({"trackId":"gone"})", 410), "The file has moved or been deleted.");
  // A cloud song without a copy is fetched first; offline, that fails at once.
  r.state->net.set_online(false, "test");
  EXPECT_EQ(r.call_json("POST", "/preview/play", R"({"trackId":"cloud"})", 503),
            json({{"code", "internet_required"},
                  {"error", "\u201Cc.wav\u201D is on Google Drive: playing it needs the internet. Choose Available "
                            "Offline while online to keep it on this PC."}}));
  // Back online, so that later checks are not affected by the simulated outage.
  r.state->net.set_online(true, "test");
  // With native audio off the player refuses, with the engine's text.
  EXPECT_EQ(r.call("POST", "/preview/play", R"({"trackId":"ok"})").status, 409);

  r.play_on("default");
  const json playing = r.call_json("POST", "/preview/play", R"({"trackId":"ok","gain":0.5})");
  EXPECT_EQ(playing["key"], "ok");
  EXPECT_EQ(playing["fileName"], "ok.wav");
  EXPECT_EQ(playing["gain"], 0.5);
  // A gain of 5 is cut to 2.0, not refused.
  EXPECT_EQ(r.call_json("POST", "/preview/gain", R"({"gain":5})")["gain"], 2.0);
  // Without a body the route pauses; it does not toggle and does not fail.
  EXPECT_EQ(r.call_json("POST", "/preview/pause")["paused"], true);
  EXPECT_EQ(r.call_json("POST", "/preview/seek", R"({"seconds":0.5})")["key"], "ok");
  EXPECT_EQ(r.call_json("GET", "/preview")["preview"]["key"], "ok");
  EXPECT_EQ(r.call_json("GET", "/status")["preview"]["key"], "ok");
  EXPECT_EQ(r.call_json("POST", "/preview/stop"), json({{"ok", true}}));
  EXPECT_EQ(r.call_json("GET", "/preview"), json({{"preview", nullptr}}));
  // After the stop a seek is refused in the same words as gain and pause.
  EXPECT_EQ(r.error_of("POST", "/preview/seek", "", 409), "Nothing is previewing.");
}

// Pads are loaded from raw float samples in the body, with the key and the rate in the query.
TEST(AudioRoutesSampler, DecodedSamplesForThePads) {
  AudioRoutes r;
  // 10 bytes: two samples, the last two bytes ignored; two channels by default.
  const float two[2] = {0.25f, -0.25f};
  // The length is given because these floats contain zero bytes, at which a plain text constructor
  // would stop.
  std::string body(reinterpret_cast<const char*>(two), 8);
  body += "xy";
  const json loaded = r.call_json("POST", "/sampler/pcm?key=pad1&rate=48000", body);
  EXPECT_EQ(loaded["ok"], true);
  EXPECT_EQ(loaded["key"], "pad1");
  EXPECT_EQ(r.call_json("GET", "/sampler")["samples"][0]["key"], "pad1");
  // Without a rate (or with one out of range) the rate is 0, which loads nothing.
  EXPECT_EQ(r.call_json("POST", "/sampler/pcm?key=pad2&rate=99999999999", body)["ok"], false);
  EXPECT_EQ(r.call_json("POST", "/sampler/pcm?key=pad2", body)["ok"], false);
}

// A missing, an empty and an overlong id, here 1025 characters, share one refusal. With a usable
// id the two methods differ: an empty body cannot be stored (400), and an id never stored is not
// found (404).
TEST(AudioRoutesSampler, FileCache) {
  AudioRoutes r;
  EXPECT_EQ(r.error_of("POST", "/sampler/cache", "abc", 400), "no id");
  EXPECT_EQ(r.error_of("POST", "/sampler/cache?id=", "abc", 400), "no id");
  EXPECT_EQ(r.error_of("POST", "/sampler/cache?id=" + std::string(1025, 'x'), "abc", 400), "no id");
  EXPECT_EQ(r.error_of("POST", "/sampler/cache?id=kick", "", 400), "no sample, or too big");
  EXPECT_EQ(r.error_of("GET", "/sampler/cache?id=kick", "", 404), "not cached");
  EXPECT_EQ(r.error_of("GET", "/sampler/cache", "", 400), "no id");

  // The length of 9 keeps the leading zero byte: three escaped bytes and the six letters of
  // "sample". It shows that the cache returns binary data unchanged.
  const std::string bytes("\x00\x01\xffsample", 9);
  EXPECT_EQ(r.call_json("POST", "/sampler/cache?id=pack%2Fkick%201", bytes), json({{"bytes", 9}, {"ok", true}}));
  // Written as pack%2Fkick%201 and read as pack/kick+1: both decode to "pack/kick 1", so a plus
  // counts as a space.
  const ProtocolResponse got = r.call("GET", "/sampler/cache?id=pack/kick+1");
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, bytes);
  EXPECT_EQ(*got.headers.first("Content-Type"), "application/octet-stream");
  EXPECT_EQ(*got.headers.first("Cache-Control"), "no-store");
  // Named by the id's SHA-256, never by the id itself.
  EXPECT_EQ(sample_cache_path(r.home / "data", "abc").filename(),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_TRUE(fs::exists(sample_cache_path(r.home / "data", "pack/kick 1")));

  // Exactly 64 MiB, 67108864 bytes, is still accepted; the one byte added below is too many.
  std::string big(size_t(64) << 20, 'x');
  EXPECT_EQ(r.call("POST", "/sampler/cache?id=big", big).status, 200);
  big.push_back('y');
  EXPECT_EQ(r.error_of("POST", "/sampler/cache?id=big", big, 400), "no sample, or too big");
}

// Checks the small readers the routes share. They do not refuse a bad value: each falls back to a
// default, limits it or skips it.
TEST(AudioRouteBodies, Readers) {
  const auto settings_of = [](const char* text) { return capture_settings_from_body(json::parse(text)); };
  // The presence of "threshold" decides whether there are settings at all; a quiet time alone
  // gives none.
  EXPECT_FALSE(settings_of("{}"));
  EXPECT_FALSE(settings_of(R"({"quietUs":50})"));
  // A value of the wrong type takes the default, while a number out of range moves to the nearest
  // limit: threshold 5 becomes 0.9 and 0 becomes 0.00001, quiet time 50 becomes 100 and 5000000
  // becomes 1000000. A quiet time of -7 or 2.5 counts as the wrong type and gives 60000.
  const struct {
    const char* body;
    float threshold;
    uint64_t quiet;
    std::optional<double> tone;
  } rows[] = {
      {R"({"threshold":"x"})", 0.01f, 60000, std::nullopt},
      {R"({"threshold":null})", 0.01f, 60000, std::nullopt},
      {R"({"threshold":5,"quietUs":50})", 0.9f, 100, std::nullopt},
      {R"({"threshold":0,"quietUs":5000000,"toneHz":1000})", 0.00001f, 1000000, 1000.0},
      {R"({"threshold":-1,"quietUs":-7,"toneHz":"1k"})", 0.00001f, 60000, std::nullopt},
      {R"({"threshold":0.5,"quietUs":2.5})", 0.5f, 60000, std::nullopt},
  };
  for (const auto& row : rows) {
    auto s = settings_of(row.body);
    ASSERT_TRUE(s) << row.body;
    EXPECT_EQ(s->threshold, row.threshold) << row.body;
    EXPECT_EQ(s->quiet_us, row.quiet) << row.body;
    EXPECT_EQ(s->tone_hz, row.tone) << row.body;
  }

  // Keeps integers that fit a signed 64-bit value and drops the rest one by one.
  // 9223372036854775808 is one more than the largest such value, and -4 is kept.
  EXPECT_EQ(request_times_from_json(json::parse(R"([1, 2.5, "3", -4, 9223372036854775808, null])")),
            (std::vector<int64_t>{1, -4}));
  EXPECT_EQ(request_times_from_json(json::parse("[2.5]")), std::vector<int64_t>{});
  // Something that is not an array gives no list at all, unlike the empty list above; stopping a
  // capture depends on that difference.
  EXPECT_FALSE(request_times_from_json(json(7)));

  // The reader sets no limits: 0 and 500 come back as sent, and raising 0 to 1 is left to the
  // latency route. Negative, fractional, text or missing counts, and a body that is no object,
  // give the default of 20.
  const std::pair<const char*, uint64_t> counts[] = {
      {R"({"count":0})", 0}, {R"({"count":500})", 500}, {R"({"count":2.5})", 20},
      {R"({"count":-3})", 20}, {R"({"count":"5"})", 20}, {"{}", 20}, {"[1]", 20}};
  for (const auto& [body, want] : counts) EXPECT_EQ(body_count(json::parse(body), "count", 20), want) << body;

  // Only the exact word "cue" gives 1. Other case, a trailing space, the number 1 and null all
  // mean the master, 0.
  EXPECT_EQ(bus_from_json(json("cue")), 1);
  for (const json& v : {json("Cue"), json("CUE "), json(1), json(nullptr), json("master")}) EXPECT_EQ(bus_from_json(v), 0);
  EXPECT_EQ(side_from_json(json("left")), 1);
  EXPECT_EQ(side_from_json(json("right")), 2);
  // Anything other than the two exact words means no particular side, and so does the number 2.
  for (const json& v : {json("LEFT"), json("Right"), json(2), json(nullptr)}) EXPECT_EQ(side_from_json(v), 0);
  // Text is not a boolean, so the default of true stands, even for "no".
  EXPECT_TRUE(body_flag(json::parse(R"({"paused":"no"})"), "paused", true));
  EXPECT_FALSE(body_flag(json::parse(R"({"paused":false})"), "paused", true));
}

}  // namespace
}  // namespace vt::app
