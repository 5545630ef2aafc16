// The system transport over the ALSA back end: USB identities from a sysfs
// tree reach the port records, port keys survive a restart, and failures
// keep the sequencer's own cause.
#include <gtest/gtest.h>

#include <set>
#include <stdexcept>

#include "os/tests/fake_sequencer.h"
#include "vt-midi/service.h"
#include "vt-midi/winmm.h"

namespace vt::midi {
namespace {

using os::testing::controller_port;
using os::testing::FakeSequencer;
using os::testing::FakeSysfs;

// A composite controller with a serial whose two interfaces are cards 1 and
// 2, two identical pads without serials (cards 3 and 4), an on-board card
// (0) and a software client.
struct Machine {
  explicit Machine(FakeSysfs& sysfs) {
    deck = sysfs.usb_device({"1-2", 0x0A4B, 0x1234, "SER123", "Vantz Audio", "Deck Two"});
    sysfs.usb_card(1, deck, 0);
    sysfs.usb_card(2, deck, 3);
    for (auto [socket, card] : {std::pair{"1-3", 3}, std::pair{"1-4", 4}}) {
      sysfs.usb_card(card, sysfs.usb_device({socket, 0x0A4B, 0x5678, std::nullopt, "Vantz Audio", "Pad One"}), 1);
    }
    sysfs.pci_card(0);
  }
  std::filesystem::path deck;
};

// The clients, numbered from `first`; their relative order is the system's.
std::unique_ptr<FakeSequencer> clients(int first) {
  auto seq = std::make_unique<FakeSequencer>();
  seq->plug(controller_port(first, 0, "HDA MPU-401", 0));
  seq->plug(controller_port(first + 4, 0, "Deck Two", 1));
  seq->plug(controller_port(first + 4, 1, "Deck Two", 1));
  seq->plug(controller_port(first + 5, 0, "Deck Two Aux", 2));
  seq->plug(controller_port(first + 8, 0, "Pad One", 3));
  seq->plug(controller_port(first + 9, 0, "Pad One", 4));
  seq->plug(controller_port(first + 100, 0, "Soft Keys"));
  return seq;
}

struct Listing {
  std::vector<MidiPortInfo> ports;
  std::vector<std::string> keys;
  const MidiPortInfo& named(const std::string& name, size_t nth = 0) const {
    for (const auto& p : ports) {
      if (p.name == name && p.direction == MidiDirection::input && nth-- == 0) return p;
    }
    throw std::runtime_error("no port " + name);
  }
};

Listing enumerate(WinmmTransport& transport) {
  Listing listing;
  listing.ports = transport.enumerate();
  std::unordered_map<std::string, uint32_t> occurrences;
  for (const auto& p : listing.ports) listing.keys.push_back(make_port_key("midi", p, occurrences));
  return listing;
}

TEST(AlsaUsbIdentity, SysfsGivesEachPortItsUsbDeviceAndKeysSurviveARestart) {
  FakeSysfs sysfs("identity");
  Machine machine(sysfs);
  auto first = std::make_shared<os::AlsaMidi>(clients(20), sysfs.root());
  WinmmTransport transport(first);
  Listing run1 = enumerate(transport);
  ASSERT_EQ(run1.ports.size(), 14u);

  const std::string deck_dir = std::filesystem::canonical(machine.deck).string();
  UsbIdentity deck;
  deck.interfacePath = deck_dir + "/1-2:1.0#vid_0a4b&pid_1234&mi_00#SER123";
  deck.instanceId = R"(USB\VID_0A4B&PID_1234&MI_00\1&2&1.0)";
  deck.serial = "SER123";
  deck.manufacturer = "Vantz Audio";
  deck.product = "Deck Two";
  deck.usbVid = 0x0A4B;
  deck.usbPid = 0x1234;
  deck.interfaceNumber = 0;
  EXPECT_EQ(run1.named("Deck Two MIDI 1").identity, deck);
  EXPECT_EQ(run1.named("Deck Two MIDI 2").identity, deck);  // one card, one interface
  UsbIdentity aux = run1.named("Deck Two Aux MIDI 1").identity;
  EXPECT_EQ(aux.interfaceNumber, 3);
  EXPECT_EQ(aux.serial, "SER123");

  // Identical pads without serials: the same identity but for the socket.
  UsbIdentity pad1 = run1.named("Pad One MIDI 1", 0).identity, pad2 = run1.named("Pad One MIDI 1", 1).identity;
  EXPECT_EQ(pad1.serial, std::nullopt);
  EXPECT_EQ(pad1.instanceId, R"(USB\VID_0A4B&PID_5678&MI_01\1&3&1.1)");
  EXPECT_EQ(pad1.product, "Pad One");
  EXPECT_NE(pad1.interfacePath, pad2.interfacePath);
  pad2.interfacePath = pad1.interfacePath;
  pad2.instanceId = pad1.instanceId;
  EXPECT_EQ(pad1, pad2);

  // Not on USB: nothing is known, as a port without an interface path.
  EXPECT_EQ(run1.named("HDA MPU-401 MIDI 1").identity, UsbIdentity{});
  EXPECT_EQ(run1.named("Soft Keys MIDI 1").identity, UsbIdentity{});

  // Every port has its own key, and a restart (new client numbers, a new
  // transport) gives each port the same key again.
  EXPECT_EQ(std::set<std::string>(run1.keys.begin(), run1.keys.end()).size(), run1.keys.size());
  WinmmTransport restarted(std::make_shared<os::AlsaMidi>(clients(40), sysfs.root()));
  EXPECT_EQ(enumerate(restarted).keys, run1.keys);

  // Another controller in a pad's socket is that controller, not the cached pad.
  sysfs.usb_device({"1-3", 0x0A4B, 0x9999, "NEW1", "Other Maker", "Mixer"});
  Listing swapped = enumerate(transport);
  const UsbIdentity& mixer = swapped.named("Pad One MIDI 1", 0).identity;
  EXPECT_EQ(mixer.usbPid, 0x9999);
  EXPECT_EQ(mixer.serial, "NEW1");
  EXPECT_EQ(mixer.product, "Mixer");
  EXPECT_EQ(swapped.named("Pad One MIDI 1", 1).identity, run1.named("Pad One MIDI 1", 1).identity);
}

std::string open_failure(const MidiOpenResult<MidiOutputConnection>& opened) {
  if (!std::holds_alternative<MidiOpenError>(opened)) return "opened";
  const MidiOpenError& e = std::get<MidiOpenError>(opened);
  return e.kind == MidiOpenError::Kind::Gone ? "gone" : midi_open_error_text(e);
}

TEST(AlsaMidiFailures, OpensAndWritesSayWhatTheSequencerSaid) {
  auto owned = std::make_unique<FakeSequencer>();
  FakeSequencer& seq = *owned;
  for (int client : {20, 21, 22, 23, 24}) seq.plug(controller_port(client, 0, "Pad " + std::to_string(client)));
  seq.set_subscribe_error({20, 0}, -EBUSY);
  seq.set_subscribe_error({21, 0}, -EPERM);
  WinmmTransport transport(std::make_shared<os::AlsaMidi>(std::move(owned), "/nonexistent-sysfs"));
  std::vector<MidiPortInfo> outputs;
  for (auto& p : transport.enumerate()) {
    if (p.direction == MidiDirection::output) outputs.push_back(p);
  }
  ASSERT_EQ(outputs.size(), 5u);
  seq.unplug({22, 0});  // between the listing and the open

  EXPECT_EQ(open_failure(transport.open_output(outputs[0])), "in use by another program");
  EXPECT_EQ(open_failure(transport.open_output(outputs[1])), "ALSA MIDI error 1 (Operation not permitted)");
  EXPECT_EQ(open_failure(transport.open_output(outputs[2])), "gone");

  auto flaky = transport.open_output(outputs[3]);
  auto leaving = transport.open_output(outputs[4]);
  auto& failing = std::get<std::unique_ptr<MidiOutputConnection>>(flaky);
  auto& gone = std::get<std::unique_ptr<MidiOutputConnection>>(leaving);
  EXPECT_TRUE(failing->send(std::vector<uint8_t>{0x90, 0x3C, 0x7F}));
  seq.set_send_error({23, 0}, -EIO);
  EXPECT_EQ(failing->send(std::vector<uint8_t>{0x90, 0x3C, 0x00}).error_text(), "ALSA MIDI error 5 (Input/output error)");
  seq.unplug({24, 0});
  EXPECT_EQ(gone->send(std::vector<uint8_t>{0xF8}).error_text(), "ALSA MIDI error 2 (No such file or directory)");
}

}  // namespace
}  // namespace vt::midi
