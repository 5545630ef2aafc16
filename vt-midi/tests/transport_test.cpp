/*
 * Exercises the MIDI transports against os::SimMidi, a simulated port system, so no device is
 * needed. The first tests feed text straight to the identity parsers; the next ones plug ports
 * with device nodes and follow the look-up and its cache. The transport tests share one simulator
 * with the transport: the test plugs ports, injects errors or delivers raw messages, then reads
 * the channel or the port's written list. A port has to be plugged before enumerate() can list it
 * for opening.
 */
#include <gtest/gtest.h>

#include "midi_fixture.h"
#include "vt-midi/clock.h"
#include "vt-midi/winmm.h"

namespace vt::midi {
namespace {

using os::MidiDirection;

// Vendor and product must both parse, or the whole result is absent. A missing or bad interface
// number leaves only that field empty, as with mi_zz.
TEST(UsbIds, ParsedFromDeviceIdsAndPaths) {
  struct Row {
    const char* text;
    std::optional<UsbIds> ids;
  };
  // Fields have a fixed width, so pid_56 fails with two of its four characters missing, and 12g4
  // fails because parsing stops at the g. A leading plus takes up one of the four places: +123
  // reads as 0x123.
  const Row rows[] = {
      {R"(USB\VID_1234&PID_ABCD&MI_02\7&1a2b3c4d&0&0002)", UsbIds{0x1234, 0xABCD, 2}},
      {"vid_12g4&pid_0001", std::nullopt},
      {"vid_1234", std::nullopt},
      {"vid_1234&pid_5678", UsbIds{0x1234, 0x5678, std::nullopt}},
      {"vid_1234&pid_56", std::nullopt},
      {"VID_+123&PID_0001", UsbIds{0x123, 0x0001, std::nullopt}},
      {"vid_1234&pid_5678&mi_zz", UsbIds{0x1234, 0x5678, std::nullopt}},
      {R"(\\?\usb#vid_0a4b&pid_1234&mi_00#7&1a2b#{6994ad04})", UsbIds{0x0A4B, 0x1234, 0}},
  };
  for (const Row& row : rows) EXPECT_EQ(parse_usb_ids(row.text), row.ids) << row.text;
}

// The text must have exactly three parts split by backslashes, with usb first in either letter
// case. An ampersand or nothing in the last part, an &MI_ in the middle one, or a fourth part each
// yield no serial.
TEST(UsbIds, SerialOnlyFromAWholeDeviceIdWithARealSerial) {
  struct Row {
    const char* device_id;
    std::optional<std::string> serial;
  };
  const Row rows[] = {
      {R"(USB\VID_1234&PID_5678\ABC123)", "ABC123"},
      {R"(usb\VID_1234&PID_5678\ABC123)", "ABC123"},
      {R"(USB\VID_1234&PID_5678\6&2f3a9c1&0&1)", std::nullopt},
      {R"(USB\VID_1234&PID_5678&MI_00\7&abc&0&0000)", std::nullopt},
      {R"(USB\VID_1234&PID_5678\ABC\DEF)", std::nullopt},
      {R"(USB\VID_1234&PID_5678\)", std::nullopt},
      {R"(HID\VID_1234&PID_5678\ABC123)", std::nullopt},
  };
  for (const Row& row : rows) EXPECT_EQ(usb_serial_from_device_id(row.device_id), row.serial) << row.device_id;
}

// Texts are trimmed before whole names are compared, so Generic is dropped while Generic Audio
// stays. Standard counts only with a space after it, which is why Standardised Ltd survives.
TEST(UsbIds, ManufacturerPlaceholdersAreDropped) {
  struct Row {
    const char* text;
    std::optional<std::string> cleaned;
  };
  const Row rows[] = {
      {"  Microsoft  ", std::nullopt},
      {"Microsoft Corporation", std::nullopt},
      {"(Generic USB Audio)", std::nullopt},
      {"Standard MIDI", std::nullopt},
      {"Generic", std::nullopt},
      {"", std::nullopt},
      {"Generic Audio", "Generic Audio"},
      {" Vantz Audio ", "Vantz Audio"},
      {"Standardised Ltd", "Standardised Ltd"},
  };
  for (const Row& row : rows) EXPECT_EQ(clean_manufacturer(row.text), row.cleaned) << row.text;
}

// Interface number 2 and the serial have different sources: a device id with &MI_ in it gives no
// serial, so the walk must reach a node without it to find SER9876.
TEST(UsbIdentity, WalksFromTheInterfaceToTheUsbDeviceAndCachesByPath) {
  os::SimMidi sim;
  os::SimMidiPort device = os::sim_usb_midi_port(MidiDirection::input, "DJ", 0x0A4B, 0x1234, 2, "SER9876",
                                               "Vantz Audio", "DJ Controller");
  sim.plug(device);
  UsbIdentityCache cache;
  UsbIdentity id = winmm_usb_identity(sim, cache, device.interface_path);
  EXPECT_EQ(id.interfacePath, device.interface_path);
  EXPECT_EQ(id.instanceId, device.instance_id);
  EXPECT_EQ(id.usbVid, 0x0A4B);
  EXPECT_EQ(id.usbPid, 0x1234);
  EXPECT_EQ(id.interfaceNumber, 2);
  EXPECT_EQ(id.serial, "SER9876");
  EXPECT_EQ(id.manufacturer, "Vantz Audio");  // the interface node's "(Generic USB Audio)" is skipped
  EXPECT_EQ(id.product, "DJ Controller");

  uint64_t calls = sim.tree_calls();
  EXPECT_EQ(winmm_usb_identity(sim, cache, device.interface_path), id);
  EXPECT_EQ(sim.tree_calls(), calls) << "a second look-up is served from the cache";

  // No path means an empty identity and no cache entry, so the one entry is still the device's.
  EXPECT_EQ(winmm_usb_identity(sim, cache, std::nullopt), UsbIdentity{});
  EXPECT_EQ(cache.entries.size(), 1u);
}

// No device id here starts with USB, so vendor and product stay as parsed from the path, and
// neither serial nor product turns up. The manufacturer is still read, from the node the instance
// id leads to.
TEST(UsbIdentity, NonUsbTreeGivesOnlyWhatThePathCarries) {
  os::SimMidi sim;
  os::SimMidiPort device;
  device.name = "Virtual";
  device.interface_path = R"(\\?\swd#virtual#vid_1111&pid_2222#x)";
  device.instance_id = R"(SWD\VIRTUAL\1)";
  // Twelve nodes make the chain longer than the eight the walk visits, so it ends by its own
  // limit.
  for (int i = 0; i < 12; ++i) device.nodes.push_back({"ROOT\\NODE\\" + std::to_string(i), std::nullopt, std::nullopt});
  device.nodes[0].manufacturer = "Maker";
  sim.plug(device);
  UsbIdentityCache cache;
  UsbIdentity id = winmm_usb_identity(sim, cache, device.interface_path);
  EXPECT_EQ(id.usbVid, 0x1111);
  EXPECT_EQ(id.usbPid, 0x2222);
  EXPECT_FALSE(id.serial);
  EXPECT_EQ(id.manufacturer, "Maker");
  EXPECT_FALSE(id.product);
}

// The input is plugged after the outputs yet must be listed first. Names come back trimmed, and
// four of the five ports remain.
TEST(WinmmTransport, ListsInputsThenOutputsWithTheirDetails) {
  auto sim = std::make_shared<os::SimMidi>();
  os::SimMidiPort out_port = os::sim_usb_midi_port(MidiDirection::output, " Pad Out ", 1, 2, std::nullopt,
                                                   std::nullopt, "Maker", "Pad");
  out_port.driver_version = 0x0203;
  sim->plug(out_port);
  os::SimMidiPort synth;
  synth.direction = MidiDirection::output;
  synth.name = "Soft Synth";
  synth.technology = os::kMidiTechSoftwareSynth;
  sim->plug(synth);
  os::SimMidiPort mapper = synth;
  mapper.name = "Mapper";
  mapper.technology = os::kMidiTechMapper;
  sim->plug(mapper);
  os::SimMidiPort in_port;
  in_port.name = "Pad In";
  in_port.driver_version = 0;
  sim->plug(in_port);
  // A port whose capabilities cannot be read is left out without ending the listing.
  auto broken = sim->plug(in_port);
  sim->set_caps_error(broken, true);

  WinmmTransport transport(sim);
  auto ports = transport.enumerate();
  ASSERT_EQ(ports.size(), 4u);
  EXPECT_EQ(ports[0].name, "Pad In");
  EXPECT_EQ(ports[0].direction, MidiDirection::input);
  EXPECT_FALSE(ports[0].driverVersion);
  EXPECT_FALSE(ports[0].synth);
  EXPECT_EQ(ports[1].name, "Pad Out");
  EXPECT_EQ(ports[1].driverVersion, "2.3");
  EXPECT_FALSE(ports[1].synth);
  EXPECT_EQ(ports[1].identity.usbVid, 1);
  EXPECT_TRUE(ports[2].synth);
  EXPECT_TRUE(ports[3].synth);
  // Device indexes count per direction: Pad Out is 0, Soft Synth 1 and Mapper 2, although Mapper
  // stands at position 3 of the list.
  EXPECT_EQ(ports[3].deviceIndex, 2u);
  for (const auto& p : ports) EXPECT_EQ(p.transport, "midi");
  EXPECT_EQ(driver_version_text(0x0105), "1.5");
  EXPECT_EQ(driver_version_text(0x0A00), "10.0");
}

// An open input with the receiving end of its channel. Members are destroyed in reverse order, so
// input goes first and closes while the channel and the simulator still exist; keep it declared
// last.
struct OpenedInput {
  std::shared_ptr<os::SimMidi> sim = std::make_shared<os::SimMidi>();
  os::SimMidi::PortId port = 0;
  WinmmTransport transport{sim};
  std::pair<MidiEventSender, Receiver<MidiEvent>> channel = make_channel<MidiEvent>();
  std::unique_ptr<MidiInputConnection> input;

  OpenedInput() {
    os::SimMidiPort device;
    device.name = "In";
    port = sim->plug(device);
    auto opened = transport.open_input(transport.enumerate().at(0), 42, channel.first);
    input = std::move(std::get<std::unique_ptr<MidiInputConnection>>(opened));
  }
  std::vector<MidiEvent> drain() {
    std::vector<MidiEvent> out;
    while (auto e = channel.second.try_recv()) out.push_back(*e);
    return out;
  }
};

TEST(WinmmTransport, InputCallbackStampsAndShapesShortMessages) {
  OpenedInput in;
  struct Row {
    uint32_t param1;
    int len;  // 0: no event
    std::array<uint8_t, 3> data;
  };
  // The status sits in the lowest byte and data follows upwards: 0x643C90 becomes 90 3C 64. Data
  // bytes are cut to seven bits, so BC turns into 3C, and bytes past the message's length come out
  // as 0, as with 0xFFFFF8. A low byte under 0x80 is no status and produces no event.
  const Row rows[] = {
      {0x643C90, 3, {0x90, 0x3C, 0x64}}, {0x0007C5, 2, {0xC5, 0x07, 0}}, {0xFFFFF8, 1, {0xF8, 0, 0}},
      {0x0000FE, 1, {0xFE, 0, 0}},       {0x0201F2, 3, {0xF2, 1, 2}},    {0x0005F1, 2, {0xF1, 5, 0}},
      {0x0005F3, 2, {0xF3, 5, 0}},       {0x0000F6, 1, {0xF6, 0, 0}},    {0x00BC90, 3, {0x90, 0x3C, 0}},
      {0x0000F0, 0, {}},                 {0x0000F4, 0, {}},              {0x0000F5, 0, {}},
      {0x0000F7, 0, {}},                 {0x00003C, 0, {}},              {0x000000, 0, {}},
  };
  for (const Row& row : rows) {
    int64_t before = midi_now_us();
    in.sim->deliver_raw(in.port, os::kMidiInData, row.param1, 1234);
    auto events = in.drain();
    if (row.len == 0) {
      EXPECT_TRUE(events.empty()) << std::hex << row.param1;
      continue;
    }
    ASSERT_EQ(events.size(), 1u) << std::hex << row.param1;
    EXPECT_EQ(events[0].len, row.len);
    EXPECT_EQ(events[0].data, row.data) << std::hex << row.param1;
    EXPECT_EQ(events[0].handle, 42u);
    EXPECT_EQ(events[0].driverMs, 1234u);
    EXPECT_GE(events[0].tUs, before);
  }
  // These carry a valid note in param1, so only the message kind can be what stops them.
  for (uint32_t message : {os::kMidiInLongData, os::kMidiInOpen, os::kMidiInClose, os::kMidiInError}) {
    in.sim->deliver_raw(in.port, message, 0x643C90, 0);
  }
  EXPECT_TRUE(in.drain().empty());
  in.sim->deliver_raw(in.port, os::kMidiInMoreData, 0x643C90, 0);
  EXPECT_EQ(in.drain().size(), 1u);

  // The second close has to do nothing. Afterwards a delivered message reaches no open handle,
  // hence the 0.
  in.input->close();
  in.input->close();
  EXPECT_EQ(in.sim->open_handles(in.port), 0);
  EXPECT_EQ(in.sim->deliver(in.port, std::vector<uint8_t>{0x90, 1, 2}), 0);
}

TEST(WinmmTransport, OpenFailuresAndOutputWrites) {
  auto sim = std::make_shared<os::SimMidi>();
  os::SimMidiPort device;
  device.direction = MidiDirection::output;
  device.name = "Out";
  auto port = sim->plug(device);
  WinmmTransport transport(sim);
  MidiPortInfo info = transport.enumerate().at(0);

  sim->set_held_elsewhere(port, true);
  auto busy = transport.open_output(info);
  ASSERT_TRUE(std::holds_alternative<MidiOpenError>(busy));
  EXPECT_EQ(std::get<MidiOpenError>(busy).kind, MidiOpenError::Kind::InUse);
  EXPECT_EQ(midi_open_error_text(std::get<MidiOpenError>(busy)), "in use by another program");
  sim->set_held_elsewhere(port, false);

  struct Code {
    uint32_t code;
    MidiOpenError::Kind kind;
    const char* text;
  };
  // Codes 2, 6 and 68 mean the port is gone and carry no text. The others show the code, with no
  // parentheses since no cause is given.
  for (const Code& c : {Code{2, MidiOpenError::Kind::Gone, ""}, Code{6, MidiOpenError::Kind::Gone, ""},
                        Code{68, MidiOpenError::Kind::Gone, ""},
                        Code{1, MidiOpenError::Kind::Other, "ALSA MIDI error 1"},
                        Code{11, MidiOpenError::Kind::Other, "ALSA MIDI error 11"}}) {
    MidiOpenError e = open_error_from_code(c.code);
    EXPECT_EQ(e.kind, c.kind) << c.code;
    EXPECT_EQ(e.text, c.text) << c.code;
  }

  auto opened = transport.open_output(info);
  auto& out = std::get<std::unique_ptr<MidiOutputConnection>>(opened);
  EXPECT_TRUE(out->send(std::vector<uint8_t>{0xFE}));
  EXPECT_TRUE(out->send(std::vector<uint8_t>{0xB0, 0x07, 0x7F}));
  // A missing data byte, a data byte above 0x7F, a system exclusive start and an empty message are
  // all refused before the port sees them, as the written list further down shows.
  for (const auto& bad : std::vector<std::vector<uint8_t>>{{0x90, 0x3C}, {0x90, 0x3C, 0x80}, {0xF0, 0x7F}, {}}) {
    Status s = out->send(bad);
    EXPECT_FALSE(s);
    EXPECT_EQ(s.error_text(), "not a short MIDI message");
  }
  sim->set_write_error(port, 7);
  EXPECT_EQ(out->send(std::vector<uint8_t>{0xF8}).error_text(), "ALSA MIDI error 7");
  // Only the two good writes are recorded. B0 07 7F packs to 0x7F07B0, first byte lowest; the F8
  // that met error 7 is absent.
  EXPECT_EQ(sim->written(port), (std::vector<uint32_t>{0xFE, 0x7F07B0}));

  sim->unplug(port);
  auto gone = transport.open_output(info);
  EXPECT_EQ(std::get<MidiOpenError>(gone).kind, MidiOpenError::Kind::Gone);
}

// A table standing in for a sequencer that does not open is no MIDI of the
// machine: the transport says so, and a test's own table is supported.
TEST(WinmmTransport, UnsupportedWhereTheMachineHasNoMidi) {
  auto sim = std::make_shared<os::SimMidi>();
  WinmmTransport transport(sim);
  EXPECT_TRUE(transport.supported());
  // supported() asks the system at each call, so the same transport changes its answer.
  sim->set_unavailable("/dev/snd/seq does not open: No such file or directory");
  EXPECT_FALSE(transport.supported());
}

TEST(HidTransport, ListsNothingAndOpensNothing) {
  HidTransport hid;
  EXPECT_EQ(hid.id(), "hid");
  EXPECT_FALSE(hid.supported());
  EXPECT_TRUE(hid.enumerate().empty());
  auto [tx, rx] = make_channel<MidiEvent>();
  auto in = hid.open_input({}, 1, tx);
  auto out = hid.open_output({});
  EXPECT_EQ(std::get<MidiOpenError>(in).text, "HID controllers are not supported yet");
  EXPECT_EQ(std::get<MidiOpenError>(out).text, "HID controllers are not supported yet");
}

}  // namespace
}  // namespace vt::midi
