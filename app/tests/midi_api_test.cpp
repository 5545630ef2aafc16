/*
 * Sends requests for the MIDI routes through the router, and page messages through the web message
 * bridge, into a MIDI service fed by simulated ports. A plugged port becomes known to the service
 * at the next start or rescan; after that it can be listed, addressed by its key and sent to.
 * Starting and stopping switch delivery on and off, while the ports stay open. Sent messages go
 * into a queue, which the last test empties by hand to see what was accepted.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/protocol/midi_api.h"
#include "app/protocol/route_families.h"
#include "app/protocol/router.h"
#include "app/state.h"
#include "os/midi_sim.h"
#include "vt-midi/winmm.h"

namespace vt::app {
namespace {

using nlohmann::json;

// Each test gets a new simulator, service and app state, so revisions and ports start afresh.
struct MidiRoutes : ::testing::Test {
  std::shared_ptr<os::SimMidi> sim = std::make_shared<os::SimMidi>();
  std::shared_ptr<AppState> state = std::make_shared<AppState>();
  AppHandle app;

  MidiRoutes() {
    state->midi = std::make_shared<midi::MidiService>();
    midi::add_midi_transport(*state->midi, std::make_shared<midi::WinmmTransport>(sim));
    // No simulator stands behind this transport, and the device list reports it as unsupported.
    midi::add_midi_transport(*state->midi, std::make_shared<midi::HidTransport>());
    app.state = state;
  }

  os::SimMidi::PortId plug(os::MidiDirection direction, const std::string& name) {
    // The vendor id and the serial given here come back in the device list as "0a4b" and as the
    // serial's last four characters.
    return sim->plug(os::sim_usb_midi_port(direction, name, 0x0A4B, 0x1234, 0, "SERIAL42", "Vantz Audio", name));
  }

  ProtocolResponse call(const std::string& method, const std::string& path, std::string body = {}) {
    ProtocolRequest request;
    request.method = method;
    request.uri = "vantztolve://localhost" + path;
    request.body = std::move(body);
    // The router gets the path on its own as well as inside the URI.
    return route_request(app, std::move(request), path);
  }
  json body_of(const ProtocolResponse& r) { return json::parse(r.body); }
};

TEST_F(MidiRoutes, UnknownRoutesAndMethodsAnswer404) {
  struct Row {
    const char* method;
    const char* path;
  };
  // Both the method and the exact path count: a wrong method, a capital letter or a trailing slash
  // is enough for a 404.
  for (const Row& row : {Row{"POST", "/__desktop/midi/clock"}, Row{"GET", "/__desktop/midi/start"},
                         Row{"PUT", "/__desktop/midi/devices"}, Row{"GET", "/__desktop/midi/Devices"},
                         Row{"GET", "/__desktop/midi/devices/"}, Row{"GET", "/__desktop/midi/"}}) {
    ProtocolResponse r = call(row.method, row.path);
    EXPECT_EQ(r.status, 404) << row.method << " " << row.path;
    EXPECT_EQ(r.body, R"({"error":"unknown MIDI endpoint"})") << row.path;
  }
  EXPECT_NE(call("GET", "/__desktop/midi").body, R"({"error":"unknown MIDI endpoint"})")
      << "without the slash the path is not a MIDI route";
  // The prefix is taken off as often as it is repeated, so the doubled path still reaches the
  // device list.
  EXPECT_EQ(midi_sub_path("/__desktop/midi/__desktop/midi/devices"), "/devices");
  EXPECT_EQ(call("GET", "/__desktop/midi/__desktop/midi/devices").status, 200);
}

TEST_F(MidiRoutes, ClockNeverGoesBack) {
  ProtocolResponse first = call("GET", "/__desktop/midi/clock");
  ProtocolResponse second = call("GET", "/__desktop/midi/clock");
  ASSERT_EQ(first.status, 200);
  EXPECT_EQ(*first.headers.first("cache-control"), "no-store");
  // Two readings may be equal, so the test asks for no decrease rather than an increase.
  EXPECT_LE(body_of(first)["t"].get<int64_t>(), body_of(second)["t"].get<int64_t>());
}

TEST_F(MidiRoutes, StartStopRescanAndDevices) {
  ProtocolResponse empty = call("GET", "/__desktop/midi/devices");
  EXPECT_EQ(empty.body, R"({"ports":[],"rev":1,"transports":[{"name":"midi","supported":true},)"
                        R"({"name":"hid","supported":false}]})");

  // Plugged before the start, which finds the port, opens it and raises the revision from 1 to 2.
  auto deck_in = plug(os::MidiDirection::input, "Deck");
  json started = body_of(call("POST", "/__desktop/midi/start"));
  EXPECT_TRUE(state->midi->active);
  EXPECT_EQ(started["rev"], 2);
  ASSERT_EQ(started["ports"].size(), 1u);
  EXPECT_EQ(started["ports"][0]["state"], "connected");
  EXPECT_EQ(started["ports"][0]["serialTail"], "\u2026AL42");
  EXPECT_EQ(started["ports"][0]["usbVid"], "0a4b");

  EXPECT_EQ(call("POST", "/__desktop/midi/stop").body, R"({"ok":true})");
  EXPECT_FALSE(state->midi->active);
  EXPECT_EQ(sim->open_handles(deck_in), 1) << "stop leaves the ports open";

  plug(os::MidiDirection::output, "Deck");
  json restarted = body_of(call("POST", "/__desktop/midi/start"));
  EXPECT_EQ(restarted["ports"].size(), 2u) << "start answers a fresh reconcile";
  sim->unplug(deck_in);
  json rescanned = body_of(call("POST", "/__desktop/midi/rescan"));
  // An unplugged port stays in the list as disconnected instead of disappearing.
  EXPECT_EQ(rescanned["ports"][0]["state"], "disconnected");
  EXPECT_TRUE(state->midi->active) << "rescan leaves delivery as it was";
  // Asking for the devices changes nothing: it repeats the rescan's answer, revision included.
  EXPECT_EQ(body_of(call("GET", "/__desktop/midi/devices")), rescanned);
}

TEST_F(MidiRoutes, SendQueuesOrRefuses) {
  plug(os::MidiDirection::output, "Pads");
  call("POST", "/__desktop/midi/rescan");
  // The key is made by the service, so it is read back after the rescan has listed the port.
  std::string key = state->midi->ports.entries.begin()->first;
  struct Row {
    std::string body;
    bool ok;
  };
  // A key that is null or no string counts as no key, while an unknown string is refused. The
  // bytes must form a complete message: 144, 60 lacks its third byte. In the last row "60" is
  // skipped and 144, 60, 127 remains.
  const Row rows[] = {
      {R"({"bytes":[144,60,127]})", true},
      {R"({"bytes":[144,60,127],"key":null})", true},
      {R"({"bytes":[144,60,127],"key":5})", true},
      {R"({"bytes":[144,60,127],"key":")" + key + R"("})", true},
      {R"({"bytes":[144,60,127],"key":"midi-000000000000"})", false},
      {R"({"bytes":[144,60]})", false},
      {R"({"bytes":[]})", false},
      {R"({})", false},
      {R"(not json)", false},
      {R"([1,2,3])", false},
      {R"({"bytes":[144,"60",60,127]})", true},  // non-byte elements are skipped
  };
  for (const Row& row : rows) {
    ProtocolResponse r = call("POST", "/__desktop/midi/send", row.body);
    // A refusal, even of a body that is no JSON, still answers 200; the page has to look at "ok".
    EXPECT_EQ(r.status, 200) << row.body;
    EXPECT_EQ(body_of(r)["ok"], row.ok) << row.body;
  }
}

TEST_F(MidiRoutes, DiagnosticsRecord) {
  ProtocolResponse r = call("GET", "/__desktop/midi/diagnostics");
  ASSERT_EQ(r.status, 200);
  json record = body_of(r);
  EXPECT_EQ(record["clock"], "QueryPerformanceCounter (microseconds), stamped in the driver callback");
  // Nothing has called start in this test, so delivery is off.
  EXPECT_EQ(record["active"], false);
  EXPECT_EQ(record["snapshot"]["transports"].size(), 2u);
}

}  // namespace
}  // namespace vt::app

#include "app/bridge/web_message_bridge.h"
#include "os/shell_fake.h"
#include "vt-midi/service.h"

namespace vt::app {
namespace {

TEST_F(MidiRoutes, PageMidiMessagesThroughTheBridge) {
  plug(os::MidiDirection::output, "Pads");
  call("POST", "/__desktop/midi/rescan");
  std::string key = state->midi->ports.entries.begin()->first;
  os::FakeShell shell;
  os::WindowOptions main;
  main.label = "main";
  main.url = "vantztolve://localhost/";
  ASSERT_TRUE(shell.build_window(main).ok());
  auto window = shell.fake_window("main");
  // The bridge gets the MIDI service alone; its other two parts stay null, as these messages don't
  // need them.
  attach_web_message_handler(window, WebMessageBridge{nullptr, state->midi, nullptr});

  window->page_says(R"({"vantzMidiClock":17})");
  ASSERT_EQ(window->posted().size(), 1u);
  json reply = json::parse(window->posted()[0]);
  // The number comes back unchanged, so the page can match the reply to its question.
  EXPECT_EQ(reply["vantzMidi"]["clock"], 17);
  EXPECT_GT(reply["vantzMidi"]["t"].get<int64_t>(), 0);

  // Queued commands wait on the output channel until the output thread runs.
  window->page_says(R"({"vantzMidiOut":{"key":")" + key + R"(","b":[176,7,"x",100]}})");
  // Without a key the message goes to all outputs; 248 is complete as a single byte.
  window->page_says(R"({"vantzMidiOut":{"b":[248]}})");
  // This unknown key and the incomplete message after it must leave no command in the queue, hence
  // two commands from four messages.
  window->page_says(R"({"vantzMidiOut":{"key":"midi-000000000000","b":[144,1,1]}})");
  window->page_says(R"({"vantzMidiOut":{"b":[144,1]}})");
  std::vector<midi::MidiOutputCommand> commands;
  {
    std::lock_guard lock(state->midi->output_rx_lock);
    while (auto c = state->midi->outputRx->try_recv()) {
      // The queue also carries ForgetRepeats commands, which are no page messages and would upset
      // the count.
      if (c->kind != midi::MidiOutputCommand::Kind::ForgetRepeats) commands.push_back(std::move(*c));
    }
  }
  ASSERT_EQ(commands.size(), 2u);
  EXPECT_EQ(commands[0].kind, midi::MidiOutputCommand::Kind::SendToPort);
  EXPECT_EQ(commands[0].key, key);
  // The "x" among the bytes has been dropped and the rest kept in order.
  EXPECT_EQ(commands[0].bytes, (std::vector<uint8_t>{176, 7, 100}));
  EXPECT_EQ(commands[1].kind, midi::MidiOutputCommand::Kind::SendToAll);
  EXPECT_EQ(commands[1].bytes, (std::vector<uint8_t>{248}));
}

}  // namespace
}  // namespace vt::app
