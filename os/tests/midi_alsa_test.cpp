/*
 * Drives the ALSA MIDI back end against a fake sequencer and, in the last test, against the
 * machine's real one. A Rig gives the fake to AlsaMidi but keeps a raw pointer to it, through
 * which tests plug ports, play events and read what was sent. Played events pass through the back
 * end to Recorder::callback, which stores them under a mutex, so tests poll with eventually before
 * they judge. Order matters: a count makes the listing that later indexes refer to, and an opened
 * input delivers only once it is started.
 */
#include <alsa/asoundlib.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "os/midi_alsa.h"
#include "os/tests/fake_sequencer.h"

namespace vt::os {
namespace {

using testing::controller_port;
using testing::FakeSequencer;

// Polls every 2 ms for up to ten seconds and returns as soon as the condition holds, so the long
// limit costs time only on failure. The steady clock keeps the limit unaffected by changes to the
// system time.
bool eventually(const std::function<bool()>& done) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // One last try, for a thread that was held up in its sleep until the time had run out.
  return done();
}

// One call of the input callback: packed is its first parameter, the message bytes in one number,
// and ms its second, the milliseconds since the input was started.
struct Received {
  MidiHandle handle;
  uint32_t message;
  uint32_t packed;
  uint32_t ms;
};

// What the input callback was given, and whether it ran after `closed` was set.
struct Recorder {
  void add(Received r) {
    std::lock_guard lock(mutex);
    // Counts calls that arrive once the test has set closed, which it does after input_close has
    // returned. Anything above zero means the close did not wait for, or did not stop, the
    // callback.
    if (closed.load()) ++late;
    got.push_back(r);
  }
  size_t count() {
    std::lock_guard lock(mutex);
    return got.size();
  }
  static void callback(MidiHandle handle, uint32_t message, void* instance, uint32_t param1, uint32_t param2) {
    // The instance is the pointer handed to input_open, so it must point to a Recorder that lives
    // as long as the handle can deliver.
    static_cast<Recorder*>(instance)->add({handle, message, param1, param2});
  }

  std::mutex mutex;
  std::vector<Received> got;
  // Atomic because the test sets it without taking the mutex that add holds.
  std::atomic<bool> closed{false};
  int late = 0;
};

struct Rig {
  Rig() {
    auto fake = std::make_unique<FakeSequencer>();
    // The raw pointer is taken before the move. Moving the unique_ptr hands over ownership and
    // leaves the object where it is, so seq stays valid for as long as midi lives.
    seq = fake.get();
    // The clock reads now_ms through this, so the Rig must stay at its address; its atomic member
    // already rules out copies and moves.
    midi = std::make_unique<AlsaMidi>(std::move(fake), "/nonexistent-sysfs", [this] { return now_ms.load(); });
  }

  // Gives each listed name, with "/" and the technology number added for outputs. The count has to
  // come first, because it makes the listing that caps then indexes.
  std::vector<std::string> names(MidiDirection direction) {
    uint32_t n = direction == MidiDirection::input ? midi->input_count() : midi->output_count();
    std::vector<std::string> out;
    for (uint32_t i = 0; i < n; ++i) {
      MidiCaps caps;
      EXPECT_EQ(midi->caps(direction, i, caps), kMidiOk);
      out.push_back(caps.name + (direction == MidiDirection::output ? "/" + std::to_string(caps.technology) : ""));
    }
    return out;
  }

  // Opens and starts the first listed input.
  MidiHandle open_first_input(Recorder& recorder) {
    // The count makes the listing in which 0 is the first input. The checks here are EXPECT
    // because gtest's ASSERT needs a function returning void.
    EXPECT_GE(midi->input_count(), 1u);
    MidiHandle h = 0;
    EXPECT_EQ(midi->input_open(0, &Recorder::callback, &recorder, h), kMidiOk);
    EXPECT_EQ(midi->input_start(h), kMidiOk);
    return h;
  }

  std::atomic<uint64_t> now_ms{1000};
  FakeSequencer* seq = nullptr;
  // Declared last, so it is destroyed first, while the now_ms its clock reads still exists.
  std::unique_ptr<AlsaMidi> midi;
};

SeqPort port_with(SeqAddress address, std::string client, std::string name, unsigned capability, unsigned type = 2) {
  return SeqPort{address, std::move(client), std::move(name), capability, type, -1};
}

// Both bits are needed in each direction. A port that can be read but not subscribed to stays off
// the list, as the "Read only" one below shows. Inputs read from a port, outputs write to it.
constexpr unsigned kIn = kSeqCapRead | kSeqCapSubsRead;
constexpr unsigned kOut = kSeqCapWrite | kSeqCapSubsWrite;

TEST(AlsaMidi, ListsOtherClientsPortsByDirectionInClientThenPortOrder) {
  Rig rig;
  const std::string port = std::to_string(kMidiTechPort), synth = std::to_string(kMidiTechSynth),
                    soft = std::to_string(kMidiTechSoftwareSynth);
  // Plugged out of order: the listing sorts.
  rig.seq->plug(controller_port(24, 0, "Deck Two"));
  // Port 1 of client 20 is plugged before port 0, so the order within a client is tested too.
  rig.seq->plug(port_with({20, 1}, "Pads", "Pads Out", kOut));
  rig.seq->plug(port_with({20, 0}, "Pads", "", kIn));  // no port name: the client's
  // This port and the next three can be subscribed to and must still appear in neither list: the
  // system client, the through port, the program's own client and a port marked as not for export.
  rig.seq->plug(port_with({0, 1}, "System", "Announce", kIn | kOut));
  rig.seq->plug(port_with({14, 0}, "Midi Through", "Midi Through Port-0", kIn | kOut));
  rig.seq->plug(port_with({testing::kFakeOwnClient, 0}, "Vantz Tolve DJ", "Controllers in", kOut));
  rig.seq->plug(port_with({30, 0}, "Editor", "Private", kIn | kOut | kSeqCapNoExport));
  rig.seq->plug(port_with({31, 0}, "Meter", "Read only", kSeqCapRead));  // cannot be subscribed
  // The synthesizer bit together with the application bit makes a software synth.
  rig.seq->plug(port_with({130, 0}, "FLUID Synth", "Synth input", kOut, kSeqTypeSynthesizer | kSeqTypeApplication));
  rig.seq->plug(port_with({40, 0}, "Wavetable", "OPL3", kOut, kSeqTypeSynth | (1u << 16)));
  // The software bit without a synthesizer bit leaves it an ordinary port.
  rig.seq->plug(port_with({36, 0}, "Virtual Raw MIDI", "VirMIDI 2-0", kIn | kOut, 2 | kSeqTypeSoftware));

  EXPECT_EQ(rig.names(MidiDirection::input),
            (std::vector<std::string>{"Pads", "Deck Two MIDI 1", "VirMIDI 2-0"}));
  // Clients sort as numbers: 20, 24, 36, 40, 130. Sorted as text, 130 would come first.
  EXPECT_EQ(rig.names(MidiDirection::output),
            (std::vector<std::string>{"Pads Out/" + port, "Deck Two MIDI 1/" + port, "VirMIDI 2-0/" + port,
                                      "OPL3/" + synth, "Synth input/" + soft}));

  // Every count lists afresh: what went is gone, what came is there.
  rig.seq->unplug({24, 0});
  rig.seq->plug(controller_port(16, 0, "Deck One"));
  // Deck One is client 16 and so goes ahead of client 20, though it was plugged last.
  EXPECT_EQ(rig.names(MidiDirection::input), (std::vector<std::string>{"Deck One MIDI 1", "Pads", "VirMIDI 2-0"}));
  MidiCaps caps;
  // Three inputs are listed, so 3 is the first index past the end. The refused call leaves
  // driver_version at 0.
  EXPECT_EQ(rig.midi->caps(MidiDirection::input, 3, caps), kMidiErrBadDeviceId);
  EXPECT_EQ(caps.driver_version, 0u);
  EXPECT_EQ(rig.midi->interface_path(MidiDirection::input, 0), std::nullopt);  // not on a card
}

TEST(AlsaMidi, InputEventsArriveAsPackedShortMessagesWithRisingMilliseconds) {
  Rig rig;
  rig.seq->plug(controller_port(24, 0, "Deck"));
  Recorder recorder;
  MidiHandle h = rig.open_first_input(recorder);
  ASSERT_TRUE(rig.seq->routed_in({24, 0}));

  // The status byte goes lowest and the data bytes above it: 90 3C 64 becomes 0x643C90, and a lone
  // F8 stays 0xF8. An empty packed list means nothing may be delivered.
  struct Row {
    std::vector<uint8_t> bytes;
    std::vector<uint32_t> packed;  // one per short message delivered
  };
  const Row rows[] = {
      {{0x90, 0x3C, 0x64}, {0x643C90}},                      // note on
      {{0xB0, 0x07, 0x7F}, {0x7F07B0}},                      // control change
      {{0xE0, 0x00, 0x40}, {0x4000E0}},                      // pitch bend
      {{0xF8}, {0xF8}},                                      // clock
      {{0xF0, 0x7E, 0x7F, 0x06, 0x01, 0xF7}, {}},            // system exclusive: dropped
      {{}, {}},                                              // a sequencer notice without MIDI bytes
      {{0xB0, 0x01, 0x10, 0xB0, 0x21, 0x05}, {0x1001B0, 0x0521B0}},  // a 14-bit controller is two
  };
  std::vector<uint32_t> expected;
  for (const Row& row : rows) {
    // The clock moves 7 ms for dropped rows too, so the messages carry 7, 14, 21 and 28, then 49
    // for both halves of the last row.
    rig.now_ms += 7;
    ASSERT_TRUE(rig.seq->play({24, 0}, row.bytes));
    // Waiting for the queue to drain matters for the rows that deliver nothing: their count is
    // right from the start, so the next check alone would pass before the event had been read.
    ASSERT_TRUE(eventually([&] { return rig.seq->pending() == 0; }));
    expected.insert(expected.end(), row.packed.begin(), row.packed.end());
    ASSERT_TRUE(eventually([&] { return recorder.count() == expected.size(); }));
  }
  // Only this port's events reach the handle.
  rig.seq->plug(controller_port(25, 0, "Other"));
  ASSERT_EQ(rig.midi->input_count(), 2u);
  std::lock_guard lock(recorder.mutex);
  ASSERT_EQ(recorder.got.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(recorder.got[i].handle, h);
    EXPECT_EQ(recorder.got[i].message, kMidiInData);
    EXPECT_EQ(recorder.got[i].packed, expected[i]) << i;
    // The second half of the 14-bit pair is left out, because both halves come from one event and
    // carry the same 49 ms.
    if (i > 0 && recorder.got[i].packed != 0x0521B0) {
      EXPECT_GT(recorder.got[i].ms, recorder.got[i - 1].ms) << i;
    }
  }
  EXPECT_EQ(recorder.got.front().ms, 7u);  // since the start
}

TEST(AlsaMidi, StoppedOrResetInputsDeliverNothingAndStartCountsAfresh) {
  Rig rig;
  rig.seq->plug(controller_port(24, 0, "Deck"));
  Recorder recorder;
  MidiHandle h = rig.open_first_input(recorder);
  // Both calls go to the same handle, so the reset meets an input that is already stopped and must
  // still succeed.
  for (auto stop : {&AlsaMidi::input_stop, &AlsaMidi::input_reset}) {
    ASSERT_EQ(((*rig.midi).*stop)(h), kMidiOk);
    ASSERT_TRUE(rig.seq->play({24, 0}, {0x90, 0x40, 0x01}));
    // Zero messages prove something only once the event has been read; before that they might
    // merely be late.
    ASSERT_TRUE(eventually([&] { return rig.seq->pending() == 0; }));
    EXPECT_EQ(recorder.count(), 0u);
  }
  rig.now_ms = 5000;
  // A start sets a new zero: 5003 - 5000 gives 3, where counting from the first start at 1000
  // would give 4003. The events played while stopped are not delivered afterwards, or the count
  // would pass 1.
  ASSERT_EQ(rig.midi->input_start(h), kMidiOk);
  rig.now_ms = 5003;
  ASSERT_TRUE(rig.seq->play({24, 0}, {0x90, 0x40, 0x01}));
  ASSERT_TRUE(eventually([&] { return recorder.count() == 1; }));
  EXPECT_EQ(recorder.got[0].ms, 3u);
}

TEST(AlsaMidi, OpenAndWriteFailuresGiveTheirCodes) {
  Rig rig;
  rig.seq->plug(controller_port(24, 0, "Held"));
  rig.seq->plug(controller_port(25, 0, "Refusing"));
  rig.seq->plug(controller_port(26, 0, "Leaving"));
  rig.seq->set_subscribe_error({24, 0}, -EBUSY);
  rig.seq->set_subscribe_error({25, 0}, -EPERM);
  // Both directions are listed while all three ports exist. After the unplug, index 2 is still in
  // the listing but its device is gone, while index 3 never was in it, hence two different codes.
  ASSERT_EQ(rig.midi->input_count(), 3u);
  ASSERT_EQ(rig.midi->output_count(), 3u);
  rig.seq->unplug({26, 0});  // between the listing and the open

  struct Row {
    uint32_t index;
    uint32_t code;
  };
  for (MidiDirection direction : {MidiDirection::input, MidiDirection::output}) {
    // A busy port reports that it is allocated; another refusal passes on its own error number.
    for (const Row& row : {Row{0, kMidiErrAllocated}, Row{1, midi_system_error(EPERM)}, Row{2, kMidiErrNoDevice},
                           Row{3, kMidiErrBadDeviceId}}) {
      MidiHandle h = 0;
      uint32_t code = direction == MidiDirection::input ? rig.midi->input_open(row.index, nullptr, nullptr, h)
                                                        : rig.midi->output_open(row.index, h);
      EXPECT_EQ(code, row.code) << int(direction) << " " << row.index;
    }
  }

  // Writes: one short message each, straight to the port; errors by what became of it.
  rig.seq->plug(controller_port(27, 0, "Lamps"));
  rig.seq->plug(controller_port(28, 0, "Flaky"));
  // This count makes a new listing of clients 24, 25, 27 and 28, which puts Lamps at 2 and Flaky
  // at 3.
  ASSERT_EQ(rig.midi->output_count(), 4u);
  MidiHandle lamps = 0, flaky = 0;
  ASSERT_EQ(rig.midi->output_open(2, lamps), kMidiOk);
  ASSERT_EQ(rig.midi->output_open(3, flaky), kMidiOk);
  MidiHandle again = 0;
  EXPECT_EQ(rig.midi->output_open(2, again), kMidiErrAllocated);  // one route per port
  EXPECT_EQ(rig.midi->output_short_message(lamps, 0x7F3C90), kMidiOk);
  // Program change has one data byte, so two bytes go out. The status byte decides the length:
  // three for the note on above, one for the clock below.
  EXPECT_EQ(rig.midi->output_short_message(lamps, 0x05C0), kMidiOk);
  EXPECT_EQ(rig.midi->output_short_message(lamps, 0xF8), kMidiOk);
  EXPECT_EQ(rig.midi->output_short_message(lamps, 0x7FF0), midi_system_error(EINVAL));  // not a short message
  using Sent = std::vector<std::pair<SeqAddress, std::vector<uint8_t>>>;
  // Three entries for four writes: the refused one never reached the port.
  EXPECT_EQ(rig.seq->sent(), (Sent{{{27, 0}, {0x90, 0x3C, 0x7F}}, {{27, 0}, {0xC0, 0x05}}, {{27, 0}, {0xF8}}}));
  rig.seq->set_send_error({28, 0}, -EIO);
  EXPECT_EQ(rig.midi->output_short_message(flaky, 0xF8), midi_system_error(EIO));
  EXPECT_EQ(rig.midi->error_text(midi_system_error(EIO)), "Input/output error");
  rig.seq->unplug({27, 0});
  // The handle is still open although its device is gone, so the write fails with a system error,
  // not as an invalid handle. That code comes only after the close.
  EXPECT_EQ(rig.midi->output_short_message(lamps, 0xF8), midi_system_error(ENOENT));
  EXPECT_EQ(rig.midi->output_close(lamps), kMidiOk);  // its route went with the device
  EXPECT_EQ(rig.midi->output_short_message(lamps, 0xF8), kMidiErrInvalidHandle);
  EXPECT_EQ(rig.midi->output_close(lamps), kMidiErrInvalidHandle);
  // The handle is open, but as an output, so the input side does not accept it.
  EXPECT_EQ(rig.midi->input_close(flaky), kMidiErrInvalidHandle);  // an output handle
}

// Twenty rounds open and close the input while another thread keeps playing, so that closes meet
// events at different moments.
TEST(AlsaMidi, NoCallbackRunsAfterACloseWhileEventsArrive) {
  Rig rig;
  rig.seq->plug(controller_port(24, 0, "Busy"));
  std::atomic<bool> playing{true};
  std::thread player([&] {
    while (playing.load()) {
      rig.seq->play({24, 0}, {0x90, 0x3C, 0x40});
      std::this_thread::yield();
    }
  });
  for (int round = 0; round < 20; ++round) {
    Recorder recorder;
    MidiHandle h = rig.open_first_input(recorder);
    // Five received events show that the stream is flowing before the close is tried.
    ASSERT_TRUE(eventually([&] { return recorder.count() >= 5; }));
    ASSERT_EQ(rig.midi->input_close(h), kMidiOk);
    // Set only after the close has returned, so a callback that finishes while the close is still
    // waiting is not counted as late.
    recorder.closed.store(true);
    // Events queued before the close are still read: none may reach the handle.
    ASSERT_TRUE(eventually([&] { return rig.seq->pending() == 0; }));
    EXPECT_EQ(recorder.late, 0) << round;
    EXPECT_FALSE(rig.seq->routed_in({24, 0}));
  }
  // The flag comes first, or the join would wait on a loop that never ends.
  playing.store(false);
  player.join();
}

// On a machine with a sequencer: a second client of this test sends a note
// through its own port and the back end's input receives it.
TEST(AlsaMidi, RealSequencerDeliversANoteFromAnotherClient) {
  if (::access("/dev/snd/seq", R_OK | W_OK) != 0) {
    GTEST_SKIP() << "no ALSA sequencer on this machine (/dev/snd/seq cannot be opened)";
  }
  auto sequencer = open_alsa_sequencer();
  ASSERT_TRUE(sequencer) << sequencer.error_text();
  AlsaMidi midi(std::move(*sequencer));

  snd_seq_t* sender = nullptr;
  ASSERT_EQ(snd_seq_open(&sender, "default", SND_SEQ_OPEN_OUTPUT, 0), 0);
  snd_seq_set_client_name(sender, "Vantz test keyboard");
  // The port needs both the read and the subscribe bit, or the back end would not list it as an
  // input.
  int port = snd_seq_create_simple_port(sender, "Test keys", SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ,
                                        SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_APPLICATION);
  ASSERT_GE(port, 0);

  std::optional<uint32_t> index;
  uint32_t n = midi.input_count();
  // Looks the port up by name, since the machine may have others listed before it, and stops at
  // the first match.
  for (uint32_t i = 0; i < n && !index; ++i) {
    MidiCaps caps;
    if (midi.caps(MidiDirection::input, i, caps) == kMidiOk && caps.name == "Test keys") index = i;
  }
  ASSERT_TRUE(index) << "the test client's port is not listed";
  Recorder recorder;
  MidiHandle h = 0;
  ASSERT_EQ(midi.input_open(*index, &Recorder::callback, &recorder, h), kMidiOk);
  ASSERT_EQ(midi.input_start(h), kMidiOk);

  snd_seq_event_t ev;
  snd_seq_ev_clear(&ev);
  snd_seq_ev_set_source(&ev, port);
  // Sent to the port's subscribers and not to a fixed address, the note arrives only through the
  // route that input_open made. The direct setting sends it at once, without a queue.
  snd_seq_ev_set_subs(&ev);
  snd_seq_ev_set_direct(&ev);
  snd_seq_ev_set_noteon(&ev, 0, 0x3C, 0x64);
  ASSERT_GE(snd_seq_event_output_direct(sender, &ev), 0);
  EXPECT_TRUE(eventually([&] { return recorder.count() == 1; }));
  // EXPECT lets the test go on after a failure, so this check keeps got[0] from being read when
  // nothing came, and both clients are still closed.
  if (recorder.count() == 1) {
    EXPECT_EQ(recorder.got[0].packed, 0x643C90u);
  }
  EXPECT_EQ(midi.input_close(h), kMidiOk);
  snd_seq_close(sender);
}

}  // namespace
}  // namespace vt::os
