/*
 * Checks how listed MIDI ports become table entries with stable keys, and what the service then
 * reports about them. Simulated devices are plugged into a fixture, reconcile_midi_ports is run by
 * hand, and the table, revision, recording sink and queued output commands are read back. No test
 * here starts the service threads, so a pass happens just where it is called and queues keep their
 * contents until drained. Later tests turn port data into snapshots, device JSON and diagnostics.
 */
#include <gtest/gtest.h>

#include <cstdio>

#include "midi_fixture.h"
#include "vt-midi/clock.h"

namespace vt::midi {
namespace {

using os::MidiDirection;
using testing::SimService;
using testing::RecordingSink;

// Builds a key without make_port_key: the low 48 bits of the FNV-1a hash as twelve zero-padded hex
// digits after "midi-". The argument must already end in its "#n" occurrence number, because that
// is hashed too.
std::string expected_key(const std::string& numbered_identity) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "midi-%012llx",
                static_cast<unsigned long long>(fnv1a64(numbered_identity) & 0xFFFFFFFFFFFFull));
  return buffer;
}

MidiPortInfo info(const std::string& name, MidiDirection direction, std::optional<uint16_t> vid = std::nullopt,
                  std::optional<uint16_t> pid = std::nullopt, std::optional<uint8_t> mi = std::nullopt,
                  std::optional<std::string> serial = std::nullopt) {
  MidiPortInfo i;
  i.name = name;
  i.direction = direction;
  i.transport = "midi";
  i.identity.usbVid = vid;
  i.identity.usbPid = pid;
  i.identity.interfaceNumber = mi;
  i.identity.serial = serial;
  return i;
}

TEST(PortKey, HashesTheIdentityWithItsOccurrence) {
  EXPECT_EQ(fnv1a64(""), 0xcbf29ce484222325ull);
  EXPECT_EQ(fnv1a64("a"), 0xaf63dc4c8601ec8cull);
  struct Row {
    MidiPortInfo info;
    const char* identity;
  };
  // Names are trimmed and lower-cased, while a serial keeps its case. USB ids are padded to four
  // hex digits, so product 1 gives "0001", and a missing interface leaves nothing after the second
  // colon. The last row has a vendor but no product, so the whole USB part falls back to "-".
  // U+0130 lower-cases to two code points, "i" and U+0307.
  const Row rows[] = {
      {info("  DJ Control  ", MidiDirection::input), "midi|in|-|dj control|-#0"},
      {info("DJ", MidiDirection::output, 0x0A4B, 0x00CD, 3), "midi|out|0a4b:00cd:3|dj|-#0"},
      {info("DJ", MidiDirection::output, 0xABCD, 1), "midi|out|abcd:0001:|dj|-#0"},
      {info("Ä\u0130", MidiDirection::input, 1, 2, 0, "SerIAL"), "midi|in|0001:0002:0|äi\u0307|SerIAL#0"},
      {info("DJ", MidiDirection::input, 1, std::nullopt), "midi|in|-|dj|-#0"},
  };
  for (const Row& row : rows) {
    std::unordered_map<std::string, uint32_t> occurrences;
    EXPECT_EQ(make_port_key("midi", row.info, occurrences), expected_key(row.identity)) << row.identity;
  }

  // Sharing one map across calls models a single listing. Direction is part of the counted
  // identity, so the output "Pad" starts at its own #0, while " PAD " normalises to the same input
  // as "Pad" and becomes #1.
  std::unordered_map<std::string, uint32_t> occurrences;
  std::string first = make_port_key("midi", info("Pad", MidiDirection::input), occurrences);
  std::string same_out = make_port_key("midi", info("Pad", MidiDirection::output), occurrences);
  std::string second = make_port_key("midi", info(" PAD ", MidiDirection::input), occurrences);
  EXPECT_EQ(first, expected_key("midi|in|-|pad|-#0"));
  EXPECT_EQ(same_out, expected_key("midi|out|-|pad|-#0"));
  EXPECT_EQ(second, expected_key("midi|in|-|pad|-#1"));
  EXPECT_EQ(first.size(), 17u);
}

// Serials A1 and B2 make two different identities, so each is occurrence #0 in either order.
// Without them the number would depend on which twin is listed first.
TEST(PortKey, SerialsMakeKeysIndependentOfListingOrder) {
  auto keys = [](std::vector<std::string> serials) {
    std::unordered_map<std::string, uint32_t> occurrences;
    std::map<std::string, std::string> by_serial;
    for (const auto& s : serials) by_serial[s] = make_port_key("midi", info("DJ", MidiDirection::input, 1, 2, 0, s), occurrences);
    return by_serial;
  };
  EXPECT_EQ(keys({"A1", "B2"}), keys({"B2", "A1"}));
}

// Appends the waiting commands to `into`, which callers clear between uses. The receiver must
// still be in the service; start_midi_service takes it away, leaving outputRx empty.
void take_outputs(MidiService& service, std::vector<MidiOutputCommand>& into) {
  std::lock_guard lock(service.output_rx_lock);
  while (auto c = service.outputRx->try_recv()) into.push_back(std::move(*c));
}

TEST(Reconcile, FirstPassGivesHandlesInListingOrderAndPostsOnlyWhenActive) {
  for (bool active : {false, true}) {
    SimService s;
    auto sink = std::make_shared<RecordingSink>();
    s.service->sink = sink;
    s.service->active = active;
    s.plug_controller(MidiDirection::output, "Out A");
    s.plug_controller(MidiDirection::input, "In A");
    s.plug_synth("Synth", os::kMidiTechSynth);
    s.plug_controller(MidiDirection::input, "In B");

    EXPECT_EQ(s.service->rev, 1u);
    reconcile_midi_ports(*s.service);
    EXPECT_EQ(s.service->rev, 2u);
    // Plug order was Out A, In A, Synth, In B, yet inputs get handles 1 and 2 and outputs 3 and 4:
    // inputs are numbered first, and plug order holds within each direction.
    EXPECT_EQ(s.port_named("In A", MidiDirection::input)->handle, 1u);
    EXPECT_EQ(s.port_named("In B", MidiDirection::input)->handle, 2u);
    EXPECT_EQ(s.port_named("Out A", MidiDirection::output)->handle, 3u);
    const MidiPort* synth_port = s.port_named("Synth", MidiDirection::output);
    EXPECT_EQ(synth_port->handle, 4u);
    // A synth is listed as Connected without being opened, so a writer must test the connection as
    // well as the state.
    EXPECT_EQ(synth_port->state, MidiPortState::Connected);
    EXPECT_FALSE(synth_port->output);
    for (const auto& [key, port] : s.service->ports.entries) EXPECT_EQ(port.state, MidiPortState::Connected) << key;
    EXPECT_EQ(s.service->counters.size(), 4u);
    EXPECT_EQ(sink->snapshot_count(), active ? 1u : 0u);
    if (active) {
      EXPECT_EQ(sink->snapshots[0].rev, 2u);
    }

    // Opening an output queues ForgetRepeats for its key, so that the output loop drops what it
    // remembers sending there and does not skip the first values after a reopen.
    std::vector<MidiOutputCommand> commands;
    take_outputs(*s.service, commands);
    ASSERT_EQ(commands.size(), 1u) << "one forget for the one opened output, none for the synth";
    EXPECT_EQ(commands[0].kind, MidiOutputCommand::Kind::ForgetRepeats);
    EXPECT_EQ(commands[0].key, s.port_named("Out A", MidiDirection::output)->key);

    // A pass that finds the same ports in the same states must leave revision, sink and output
    // queue alone. Otherwise repeated passes would post identical snapshots and keep clearing the
    // repeat memory.
    reconcile_midi_ports(*s.service);
    EXPECT_EQ(s.service->rev, 2u) << "nothing changed";
    EXPECT_EQ(sink->snapshot_count(), active ? 1u : 0u);
    commands.clear();
    take_outputs(*s.service, commands);
    EXPECT_TRUE(commands.empty());
  }
}

TEST(Reconcile, NoPortsChangeNothing) {
  SimService s;
  reconcile_midi_ports(*s.service);
  EXPECT_EQ(s.service->rev, 1u);
  EXPECT_TRUE(s.service->ports.entries.empty());
}

// A port that disappears keeps its table entry, marked Disconnected and with its connection
// dropped. That entry is what lets the returning device get back its key, handle and counters.
TEST(Reconcile, UnplugAndReplugKeepKeyHandleAndCounters) {
  SimService s;
  auto sink = std::make_shared<RecordingSink>();
  s.service->sink = sink;
  s.service->active = true;
  auto in = s.plug_controller(MidiDirection::input, "DJ", "SER1");
  auto out = s.plug_controller(MidiDirection::output, "DJ", "SER1");
  reconcile_midi_ports(*s.service);
  const MidiPort* port = s.port_named("DJ", MidiDirection::input);
  std::string key = port->key;
  uint32_t handle = port->handle;
  port->counters->events = 5;
  std::vector<MidiOutputCommand> commands;
  take_outputs(*s.service, commands);

  s.sim->unplug(in);
  s.sim->unplug(out);
  reconcile_midi_ports(*s.service);
  EXPECT_EQ(s.service->rev, 3u);
  ASSERT_EQ(sink->snapshot_count(), 2u);
  for (const auto& row : sink->snapshots[1].ports) EXPECT_EQ(row.state, MidiPortState::Disconnected);
  EXPECT_FALSE(port->input);
  EXPECT_FALSE(s.port_named("DJ", MidiDirection::output)->output);

  // The last argument differs from the first plug but takes no part in the key; the same ids,
  // name, direction and serial lead back to the old entry.
  s.plug_controller(MidiDirection::input, "DJ", "SER1", 2);
  s.plug_controller(MidiDirection::output, "DJ", "SER1", 2);
  reconcile_midi_ports(*s.service);
  port = s.port_named("DJ", MidiDirection::input);
  EXPECT_EQ(port->key, key);
  EXPECT_EQ(port->handle, handle);
  EXPECT_EQ(port->counters->events, 5u);
  EXPECT_EQ(port->state, MidiPortState::Connected);
  EXPECT_EQ(s.service->ports.entries.size(), 2u);
  // The first open's command was drained earlier, so this count covers the unplug and replug
  // passes: closing queues nothing and reopening queues one forget.
  commands.clear();
  take_outputs(*s.service, commands);
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_EQ(commands[0].key, s.port_named("DJ", MidiDirection::output)->key);
}

// A later pass tries a failed port again, but only a different outcome raises the revision: 2
// after the first pass, still 2 after the repeat, 3 once Busy opens.
TEST(Reconcile, BusyAndFailingPortsRetryWithoutNewSnapshots) {
  SimService s;
  auto sink = std::make_shared<RecordingSink>();
  s.service->sink = sink;
  s.service->active = true;
  auto busy = s.plug_controller(MidiDirection::input, "Busy");
  auto failing = s.plug_controller(MidiDirection::output, "Failing");
  s.sim->set_held_elsewhere(busy, true);
  s.sim->set_open_error(failing, 11);
  reconcile_midi_ports(*s.service);
  const MidiPort* b = s.port_named("Busy", MidiDirection::input);
  const MidiPort* f = s.port_named("Failing", MidiDirection::output);
  EXPECT_EQ(b->state, MidiPortState::Busy);
  EXPECT_EQ(b->error, "in use by another program");
  EXPECT_EQ(f->state, MidiPortState::Error);
  EXPECT_EQ(f->error, "ALSA MIDI error 11");
  EXPECT_EQ(sink->snapshot_count(), 1u);

  reconcile_midi_ports(*s.service);
  EXPECT_EQ(sink->snapshot_count(), 1u) << "the same failure again is no change";
  EXPECT_EQ(s.service->rev, 2u);

  s.sim->set_held_elsewhere(busy, false);
  reconcile_midi_ports(*s.service);
  EXPECT_EQ(b->state, MidiPortState::Connected);
  EXPECT_FALSE(b->error);
  EXPECT_EQ(sink->snapshot_count(), 2u);
  EXPECT_EQ(s.service->rev, 3u);

  s.sim->unplug(failing);
  reconcile_midi_ports(*s.service);
  EXPECT_EQ(f->state, MidiPortState::Disconnected);
  EXPECT_FALSE(f->error);
}

// Without serials only the occurrence number separates the two keys, and it is recounted from the
// listing on each pass. Once the first twin is gone, the second is listed alone and becomes #0, so
// key #1 is the one left without a device.
TEST(Reconcile, IdenticalControllersWithoutSerialsKeepThePluggedOneWorking) {
  SimService s;
  auto first = s.plug_controller(MidiDirection::input, "Twin", std::nullopt, 1);
  auto second = s.plug_controller(MidiDirection::input, "Twin", std::nullopt, 2);
  reconcile_midi_ports(*s.service);
  std::vector<const MidiPort*> twins;
  for (const auto& [key, port] : s.service->ports.entries) twins.push_back(&port);
  ASSERT_EQ(twins.size(), 2u);
  const MidiPort* key0 = twins[0]->handle == 1 ? twins[0] : twins[1];
  const MidiPort* key1 = twins[0]->handle == 1 ? twins[1] : twins[0];
  EXPECT_EQ(key0->key, expected_key("midi|in|0a4b:1234:0|twin|-#0"));
  EXPECT_EQ(key1->key, expected_key("midi|in|0a4b:1234:0|twin|-#1"));

  s.sim->unplug(first);
  reconcile_midi_ports(*s.service);
  EXPECT_EQ(key1->state, MidiPortState::Disconnected);
  EXPECT_EQ(key0->state, MidiPortState::Connected);
  // The "#0" key now follows the controller still plugged in, and its
  // messages arrive under that key's handle.
  EXPECT_EQ(s.sim->open_handles(second), 1);
  EXPECT_EQ(s.sim->open_handles(first), 0);
  // Emptying the queue first means the next event received can only be the one delivered below.
  std::lock_guard lock(s.service->event_rx_lock);
  while (s.service->eventRx->try_recv()) {
  }
  EXPECT_EQ(s.sim->deliver(second, std::vector<uint8_t>{0x90, 1, 2}), 1);
  auto event = s.service->eventRx->try_recv();
  ASSERT_TRUE(event);
  EXPECT_EQ(event->handle, key0->handle);
}

TEST(Reconcile, HidPlaceholderAddsNothing) {
  auto service = std::make_shared<MidiService>();
  add_midi_transport(*service, std::make_shared<HidTransport>());
  reconcile_midi_ports(*service);
  EXPECT_TRUE(service->ports.entries.empty());
  EXPECT_EQ(service->rev, 1u);
}

TEST(QueueOutput, RefusesAnythingButOneMessageToAConnectedOpenOutput) {
  SimService s;
  auto busy = s.plug_controller(MidiDirection::output, "Busy");
  auto failing = s.plug_controller(MidiDirection::output, "Failing");
  auto gone = s.plug_controller(MidiDirection::output, "Gone");
  s.plug_controller(MidiDirection::input, "In");
  s.plug_synth("Synth", os::kMidiTechSoftwareSynth);
  s.sim->set_held_elsewhere(busy, true);
  s.sim->set_open_error(failing, 1);
  reconcile_midi_ports(*s.service);
  // Gone had to be opened by the first pass so that this unplug leaves a Disconnected entry;
  // unplugged before any pass, it would have no key to ask for.
  s.sim->unplug(gone);
  reconcile_midi_ports(*s.service);

  const std::vector<uint8_t> note{0x90, 60, 127};
  // Synth is the subtle case: its state is Connected, but no output was opened for it.
  for (const char* name : {"Busy", "Failing", "Gone", "Synth"}) {
    EXPECT_FALSE(queue_midi_to_port(*s.service, s.port_named(name, MidiDirection::output)->key, note)) << name;
  }
  EXPECT_FALSE(queue_midi_to_port(*s.service, s.port_named("In", MidiDirection::input)->key, note));
  EXPECT_FALSE(queue_midi_to_port(*s.service, "midi-000000000000", note));
  EXPECT_FALSE(queue_midi_all_outputs(*s.service, note)) << "only synths and broken outputs";

  s.plug_controller(MidiDirection::output, "Good");
  reconcile_midi_ports(*s.service);
  std::string good = s.port_named("Good", MidiDirection::output)->key;
  // In order: nothing, a note-on without velocity, a data byte above 0x7F, a SysEx, the undefined
  // statuses F4 and F5, a lone end of SysEx, and a first byte that is not a status.
  for (const auto& bad : std::vector<std::vector<uint8_t>>{
           {}, {0x90, 0x40}, {0x90, 0x40, 0x80}, {0xF0, 0x01, 0xF7}, {0xF4}, {0xF5}, {0xF7}, {0x10}}) {
    EXPECT_FALSE(queue_midi_to_port(*s.service, good, bad)) << ::testing::PrintToString(bad);
    EXPECT_FALSE(queue_midi_all_outputs(*s.service, bad)) << ::testing::PrintToString(bad);
  }
  EXPECT_TRUE(queue_midi_to_port(*s.service, good, note));
  EXPECT_TRUE(queue_midi_all_outputs(*s.service, std::vector<uint8_t>{0xF8}));
}

TEST(Snapshot, SortsRowsAndShapesIdentity) {
  SimService s;
  os::SimMidiPort out_a = os::sim_usb_midi_port(MidiDirection::output, "A", 0x1, 0xABCD, 1, "ABC123", "", "A product");
  out_a.nodes[1].manufacturer = std::nullopt;
  s.sim->plug(out_a);
  s.sim->plug(os::sim_usb_midi_port(MidiDirection::input, "DJ 2", 0x0A4B, 2, std::nullopt, "XY", "M", "P"));
  s.sim->plug(os::sim_usb_midi_port(MidiDirection::input, "DJ", 0x0A4B, 2, std::nullopt, "Z1", "M", "P"));
  os::SimMidiPort plain;
  plain.name = "B";
  s.sim->plug(plain);
  s.sim->plug(plain);
  reconcile_midi_ports(*s.service);

  MidiSnapshot snap = midi_snapshot(*s.service);
  std::vector<std::string> order;
  for (const auto& row : snap.ports) order.push_back(row.name + "/" + std::to_string(row.handle));
  // Inputs come before outputs, then names sort, and the two Bs follow their handles. The handles
  // still show plug order among the inputs: "DJ 2" got 1, "DJ" got 2, the Bs 3 and 4, and output A
  // came last with 5.
  EXPECT_EQ(order, (std::vector<std::string>{"B/3", "B/4", "DJ/2", "DJ 2/1", "A/5"}));
  const MidiPortSnapshot& a = snap.ports[4];
  EXPECT_EQ(a.usbVid, "0001");
  EXPECT_EQ(a.usbPid, "abcd");
  // The tail is an ellipsis and the last four characters, so ABC123 gives C123. A two-character
  // serial appears whole, still with the ellipsis, and a port without a serial has no tail.
  EXPECT_EQ(a.serialTail, "\u2026C123");
  EXPECT_EQ(a.manufacturer, "");
  EXPECT_EQ(snap.ports[3].usbVid, "0a4b");
  EXPECT_EQ(snap.ports[3].serialTail, "\u2026XY");
  EXPECT_FALSE(snap.ports[0].serialTail);
  ASSERT_EQ(snap.transports.size(), 2u);
  EXPECT_EQ(snap.transports[0].name, "midi");
  EXPECT_TRUE(snap.transports[0].supported);
  EXPECT_EQ(snap.transports[1].name, "hid");
  EXPECT_FALSE(snap.transports[1].supported);
  EXPECT_EQ(snap.rev, 2u);
}

TEST(Snapshot, LastEventAge) {
  MidiPort port;
  port.counters = std::make_shared<PortCounters>();
  struct Row {
    int64_t last;
    std::optional<int64_t> age;
  };
  // With now at 1,000,000 µs, a stored time of zero or less means no event and gives no age.
  // Division truncates toward zero: 2500 µs gives 2 ms, 999 gives 0, and a time 1500 µs ahead
  // gives -1, not -2.
  for (const Row& row : {Row{0, std::nullopt}, Row{-5, std::nullopt}, Row{1'000'000 - 2500, 2},
                         Row{1'000'000 - 999, 0}, Row{1'000'000 + 1500, -1}}) {
    port.counters->last_event_us = row.last;
    EXPECT_EQ(midi_port_snapshot_rows(port, 1'000'000).lastEventAgeMs, row.age) << row.last;
  }
}

TEST(DeviceJson, EveryMemberPresentInKeyOrderWithNulls) {
  MidiSnapshot snap;
  snap.rev = 7;
  MidiPortSnapshot row;
  row.key = "midi-0123456789ab";
  row.name = "Pad";
  row.handle = 3;
  row.transport = "midi";
  row.state = MidiPortState::Busy;
  row.error = "in use by another program";
  snap.ports.push_back(row);
  snap.transports = {{"midi", true}, {"hid", false}};
  // nlohmann::json keeps object keys sorted, so the dump can be compared as one exact string.
  // Unset optionals must appear as null rather than vanish, while an unset manufacturer prints as
  // an empty string.
  EXPECT_EQ(midi_device_to_json(snap).dump(),
            R"({"ports":[{"direction":"input","driverVersion":null,"error":"in use by another program",)"
            R"("events":0,"handle":3,"interfaceNumber":null,"key":"midi-0123456789ab","lastEventAgeMs":null,)"
            R"("manufacturer":"","name":"Pad","product":null,"serialTail":null,"state":"busy","synth":false,)"
            R"("timingNoise":0,"transport":"midi","usbPid":null,"usbVid":null}],"rev":7,)"
            R"("transports":[{"name":"midi","supported":true},{"name":"hid","supported":false}]})");
  struct Row {
    uint8_t state;
    const char* text;
  };
  // A number outside the four known states, such as 9, falls back to "connected".
  for (const Row& r : {Row{0, "connected"}, Row{1, "busy"}, Row{2, "error"}, Row{3, "disconnected"}, Row{9, "connected"}}) {
    EXPECT_EQ(midi_port_state_json(r.state), r.text);
  }
}

TEST(Diagnostics, EmptyServiceHasEveryKey) {
  SimService s;
  nlohmann::json record = midi_diagnostics_json(*s.service);
  std::vector<std::string> keys;
  for (const auto& [key, value] : record.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"active", "clock", "nowUs", "output", "recent", "snapshot", "totals"}));
  EXPECT_EQ(record["clock"], "QueryPerformanceCounter (microseconds), stamped in the driver callback");
  EXPECT_TRUE(record["recent"].empty());
  EXPECT_TRUE(record["snapshot"]["ports"].empty());
  EXPECT_EQ(record["totals"].dump(), R"({"batches":0,"deliveredBatches":0,"events":0,"maxBatch":0})");
  EXPECT_EQ(record["output"].dump(), R"({"errors":0,"repeatsSkipped":0,"sent":0})");
  EXPECT_GT(record["nowUs"].get<int64_t>(), 0);
}

TEST(Diagnostics, RecentEventsNamedByPort) {
  SimService s;
  s.plug_controller(MidiDirection::input, "Deck In");
  reconcile_midi_ports(*s.service);
  // These events go straight into the ring, bypassing dispatch. Handle 1 belongs to Deck In;
  // handle 77 matches no port, so its name is empty although the event is still normalised.
  s.service->recent.push(testing::note_event(1, 0x90, 60, 100));
  s.service->recent.push(testing::note_event(77, 0xB0, 1, 2));
  nlohmann::json recent = midi_diagnostics_json(*s.service)["recent"];
  ASSERT_EQ(recent.size(), 2u);
  EXPECT_EQ(recent[0]["port"], "Deck In");
  EXPECT_EQ(recent[1]["port"], "");
  EXPECT_EQ(recent[1]["normalized"]["kind"], "cc");
}

}  // namespace
}  // namespace vt::midi
