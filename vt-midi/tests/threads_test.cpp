/*
 * Exercises the dispatch, output and hotplug loops on real threads, first one at a time and then
 * together through start_midi_service. Input events travel from a channel through dispatch, which
 * counts them and hands batches to the sink; output commands travel through a second channel to
 * the simulated ports. The single-loop tests close the channel and join the thread before reading
 * final results. The service tests leave the threads running, so they poll with `eventually` and
 * take the matching lock before reading shared tables or lists.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "midi_fixture.h"
#include "os/thread.h"

namespace vt::midi {
namespace {

using os::MidiDirection;
using testing::eventually;
using testing::note_event;
using testing::RecordingSink;
using testing::SimService;

// Runs the dispatch loop over `events` queued before it starts, then ends it.
void run_dispatch(std::shared_ptr<MidiService> shared, const std::vector<MidiEvent>& events) {
  auto [tx, rx] = make_channel<MidiEvent>();
  for (const MidiEvent& e : events) ASSERT_TRUE(tx.send(e));
  // Dropping the only sender is what ends the loop once it has drained the queue; without it the
  // join below would never return.
  tx.reset();
  std::thread loop([rx = std::move(rx), shared]() mutable { midi_dispatch_loop(std::move(rx), shared); });
  loop.join();
}

// A service with no port table, just counters for handles 1 and 2. Each run uses a new channel and
// thread, while totals, recent events and sink contents carry over between runs.
struct DispatchSetup {
  std::shared_ptr<MidiService> service = std::make_shared<MidiService>();
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  std::shared_ptr<PortCounters> a = std::make_shared<PortCounters>();
  std::shared_ptr<PortCounters> b = std::make_shared<PortCounters>();
  DispatchSetup() {
    service->sink = sink;
    service->active = true;
    service->counters[1] = a;
    service->counters[2] = b;
  }
  void run(const std::vector<MidiEvent>& events) { run_dispatch(service, events); }
};

TEST(Dispatch, OneNoteIsOneBatch) {
  DispatchSetup d;
  d.run({note_event(1, 0x90, 60, 127, 555)});
  EXPECT_EQ(d.service->batches, 1u);
  EXPECT_EQ(d.service->events, 1u);
  EXPECT_EQ(d.service->maxBatch, 1u);
  EXPECT_EQ(d.service->deliveredBatches, 1u);
  ASSERT_EQ(d.sink->batches.size(), 1u);
  EXPECT_EQ(d.sink->batches[0].size(), 1u);
  EXPECT_EQ(d.a->events, 1u);
  EXPECT_EQ(d.a->last_event_us, 555);
}

TEST(Dispatch, QueuedBurstSplitsAt512InChannelOrder) {
  DispatchSetup d;
  std::vector<MidiEvent> events;
  for (int i = 0; i < 600; ++i) {
    events.push_back(note_event(1, 0xB0, uint8_t(i % 128), 1, i + 1));
    // This adds 12 clock messages, at i = 0, 50, up to 550. If they counted toward the limit, the
    // first batch would hold 501 control changes instead of 512.
    if (i % 50 == 0) events.push_back(note_event(1, 0xF8));  // noise does not count toward 512
  }
  d.run(events);
  ASSERT_EQ(d.sink->batches.size(), 2u);
  EXPECT_EQ(d.sink->batches[0].size(), 512u);
  EXPECT_EQ(d.sink->batches[1].size(), 88u);
  // The control changes carry times 1 to 600, so stepping by exactly one across both batches shows
  // that none was lost, doubled or reordered at the split.
  int64_t t = 0;
  for (const auto& batch : d.sink->batches) {
    for (const MidiEvent& e : batch) {
      EXPECT_EQ(e.tUs, t + 1);
      t = e.tUs;
    }
  }
  EXPECT_EQ(d.service->maxBatch, 512u);
  EXPECT_EQ(d.service->events, 600u);
  EXPECT_EQ(d.a->timing_noise, 12u);
}

TEST(Dispatch, TimingNoiseIsOnlyCounted) {
  DispatchSetup d;
  // Set beforehand so that a wrong update would show: the active-sensing message below carries
  // time 5000, yet 99 must remain.
  d.a->last_event_us = 99;
  d.run({note_event(1, 0xF8), note_event(1, 0xFE, 0, 0, 5000), note_event(1, 0xF8)});
  EXPECT_EQ(d.a->timing_noise, 3u);
  EXPECT_EQ(d.a->events, 0u);
  EXPECT_EQ(d.a->last_event_us, 99);
  EXPECT_EQ(d.service->batches, 0u);
  EXPECT_TRUE(d.sink->batches.empty());
  EXPECT_EQ(d.service->recent.size(), 0u);

  DispatchSetup between;
  between.run({note_event(1, 0xF8), note_event(1, 0x90, 1, 1), note_event(1, 0xF8)});
  ASSERT_EQ(between.sink->batches.size(), 1u);
  ASSERT_EQ(between.sink->batches[0].size(), 1u);
  EXPECT_EQ(between.sink->batches[0][0].data[0], 0x90);
}

// The active flag gates only the sink. Counters, batch totals and the recent ring still advance,
// and events handled while inactive are not kept for later delivery.
TEST(Dispatch, InactiveCountsButDeliversNothing) {
  DispatchSetup d;
  d.service->active = false;
  std::vector<MidiEvent> ten;
  for (int i = 0; i < 10; ++i) ten.push_back(note_event(1, 0x90, uint8_t(i), 1));
  d.run(ten);
  EXPECT_EQ(d.service->events, 10u);
  EXPECT_EQ(d.service->batches, 1u);
  EXPECT_EQ(d.service->recent.size(), 10u);
  EXPECT_EQ(d.service->deliveredBatches, 0u);
  EXPECT_TRUE(d.sink->batches.empty());
  d.service->active = true;
  d.run({note_event(1, 0x80, 1, 0)});
  ASSERT_EQ(d.sink->batches.size(), 1u);
  EXPECT_EQ(d.sink->batches[0].size(), 1u) << "earlier events are never delivered late";
}

TEST(Dispatch, RecentKeepsTheLast256) {
  // The ring must drop its oldest entries both when one batch overfills it and when single events
  // arrive one by one. Of times 0 to 299 the last 256 remain, so the oldest is 300 - 256 = 44.
  for (bool one_batch : {true, false}) {
    DispatchSetup d;
    std::vector<MidiEvent> events;
    for (int i = 0; i < 300; ++i) events.push_back(note_event(1, 0x90, 1, 1, i));
    if (one_batch) {
      d.run(events);
    } else {
      for (const auto& e : events) d.run({e});
    }
    auto recent = d.service->recent.oldest_first();
    ASSERT_EQ(recent.size(), 256u);
    EXPECT_EQ(recent.front().tUs, 44);
    EXPECT_EQ(recent.back().tUs, 299);
  }
}

TEST(Dispatch, InterleavedPortsAndUnknownHandles) {
  DispatchSetup d;
  d.run({note_event(1, 0x90, 1, 1, 1), note_event(2, 0x90, 2, 1, 2), note_event(1, 0x90, 3, 1, 3),
         note_event(99, 0x90, 4, 1, 4)});
  ASSERT_EQ(d.sink->batches.size(), 1u);
  std::vector<uint32_t> handles;
  for (const auto& e : d.sink->batches[0]) handles.push_back(e.handle);
  // Events from different ports share one batch in arrival order. Handle 99 has no counters, yet
  // its event is still delivered, and looking it up must not create a counter entry.
  EXPECT_EQ(handles, (std::vector<uint32_t>{1, 2, 1, 99}));
  EXPECT_EQ(d.a->events, 2u);
  EXPECT_EQ(d.b->events, 1u);
  EXPECT_EQ(d.service->counters.count(99), 0u);
}

// An output port table with two connected outputs, one busy and one failing.
struct OutputSetup {
  SimService s;
  os::SimMidi::PortId one, two, busy;
  std::string key_one, key_two, key_busy;
  Sender<MidiOutputCommand> tx;
  std::thread loop;

  OutputSetup() {
    one = s.plug_controller(MidiDirection::output, "One");
    two = s.plug_controller(MidiDirection::output, "Two");
    busy = s.plug_controller(MidiDirection::output, "Busy");
    s.sim->set_held_elsewhere(busy, true);
    reconcile_midi_ports(*s.service);
    key_one = s.port_named("One", MidiDirection::output)->key;
    key_two = s.port_named("Two", MidiDirection::output)->key;
    key_busy = s.port_named("Busy", MidiDirection::output)->key;
    // The loop reads this private channel, not the service's own queue. The forget commands that
    // reconcile queued above therefore never reach it, and only forget() clears its repeat memory.
    auto [sender, receiver] = make_channel<MidiOutputCommand>();
    tx = std::move(sender);
    loop = std::thread([rx = std::move(receiver), service = s.service]() mutable {
      midi_output_loop(std::move(rx), service);
    });
  }
  // Destroying a joinable std::thread terminates the program, so the destructor finishes the loop
  // even when a failed assertion leaves a test early. A second finish() does nothing.
  ~OutputSetup() { finish(); }
  void to(const std::string& key, std::vector<uint8_t> bytes) {
    ASSERT_TRUE(tx.send({MidiOutputCommand::Kind::SendToPort, key, std::move(bytes)}));
  }
  void all(std::vector<uint8_t> bytes) {
    ASSERT_TRUE(tx.send({MidiOutputCommand::Kind::SendToAll, {}, std::move(bytes)}));
  }
  void forget(const std::string& key) { ASSERT_TRUE(tx.send({MidiOutputCommand::Kind::ForgetRepeats, key, {}})); }
  void finish() {
    tx.reset();
    if (loop.joinable()) loop.join();
  }
};

// A value is skipped only when the same port last got the same third byte for the same status and
// first data byte. Note-off 0x80 is therefore kept apart from note-on with velocity 0, and one-
// and two-byte messages are never skipped.
TEST(Output, SkipsRepeatedThreeByteValuesPerPort) {
  OutputSetup o;
  o.to(o.key_one, {0xB0, 7, 100});
  o.to(o.key_one, {0xB0, 7, 100});
  o.to(o.key_one, {0xB0, 7, 101});
  o.to(o.key_one, {0x90, 60, 127});
  o.to(o.key_one, {0x90, 60, 0});
  o.to(o.key_one, {0x90, 60, 0});
  o.to(o.key_one, {0x80, 60, 0});
  o.to(o.key_two, {0xB0, 7, 100});
  for (int i = 0; i < 3; ++i) {
    o.to(o.key_one, {0xC0, 5});
    o.to(o.key_one, {0xF8});
  }
  o.finish();
  // Words are packed with the status in the low byte: B0 07 64 becomes 0x6407B0. Port one gets 11
  // words and port two gets 1, which makes the 12 sent.
  EXPECT_EQ(o.s.sim->written(o.one),
            (std::vector<uint32_t>{0x6407B0, 0x6507B0, 0x7F3C90, 0x003C90, 0x003C80, 0x05C0, 0xF8, 0x05C0, 0xF8,
                                   0x05C0, 0xF8}));
  EXPECT_EQ(o.s.sim->written(o.two), (std::vector<uint32_t>{0x6407B0}));
  EXPECT_EQ(o.s.service->sent, 12u);
  EXPECT_EQ(o.s.service->repeatsSkipped, 2u);
  EXPECT_EQ(o.s.service->errors, 0u);
}

TEST(Output, FailedWriteIsNotRememberedAndForgetClearsOnePort) {
  OutputSetup o;
  o.to(o.key_two, {0xB0, 1, 1});
  o.s.sim->set_write_error(o.one, 1);
  o.to(o.key_one, {0xB0, 1, 1});
  o.finish();
  EXPECT_EQ(o.s.service->errors, 1u);
  o.s.sim->set_write_error(o.one, 0);

  OutputSetup again;  // a fresh thread: nothing remembered for the failed write either way
  again.to(again.key_one, {0xB0, 1, 1});
  again.to(again.key_two, {0xB0, 1, 1});
  // Only port one forgets, so its repeat is written a second time while the same repeat on port
  // two is skipped.
  again.forget(again.key_one);
  again.to(again.key_one, {0xB0, 1, 1});
  again.to(again.key_two, {0xB0, 1, 1});
  again.finish();
  EXPECT_EQ(again.s.sim->written(again.one).size(), 2u);
  EXPECT_EQ(again.s.sim->written(again.two).size(), 1u);
  EXPECT_EQ(again.s.service->repeatsSkipped, 1u);
}

TEST(Output, FailedWriteIsWrittenAgainWhenAskedAgain) {
  OutputSetup o;
  o.s.sim->set_write_error(o.one, 1);
  o.to(o.key_one, {0xB0, 1, 1});
  // The failure must have happened before the error is lifted, or the first write could succeed
  // and the second be skipped as a repeat. Had the failed value been remembered, the second
  // request would also be skipped and nothing written.
  ASSERT_TRUE(eventually([&] { return o.s.service->errors == 1; }));
  o.s.sim->set_write_error(o.one, 0);
  o.to(o.key_one, {0xB0, 1, 1});
  o.finish();
  EXPECT_EQ(o.s.service->sent, 1u);
  EXPECT_EQ(o.s.service->repeatsSkipped, 0u);
  EXPECT_EQ(o.s.sim->written(o.one), (std::vector<uint32_t>{0x0101B0}));
}

TEST(Output, SendToAllReachesOnlyConnectedOpenOutputs) {
  OutputSetup o;
  o.all({0xFE});
  o.finish();
  EXPECT_EQ(o.s.sim->written(o.one), (std::vector<uint32_t>{0xFE}));
  EXPECT_EQ(o.s.sim->written(o.two), (std::vector<uint32_t>{0xFE}));
  EXPECT_TRUE(o.s.sim->written(o.busy).empty());
  // Counts writes, not commands: one send-to-all reached two ports.
  EXPECT_EQ(o.s.service->sent, 2u);
}

// The loop looks the port up when it handles the command, not when it was queued. A closed port or
// an unknown key drops the command without counting it as sent, failed or skipped.
TEST(Output, PortClosedAfterQueueingWritesNothing) {
  OutputSetup o;
  o.s.sim->unplug(o.one);
  reconcile_midi_ports(*o.s.service);
  o.to(o.key_one, {0xB0, 1, 1});
  o.to("midi-ffffffffffff", {0xB0, 1, 1});
  o.finish();
  EXPECT_EQ(o.s.service->sent + o.s.service->errors + o.s.service->repeatsSkipped, 0u);
}

// Threads of this process by kernel name.
int threads_named(const std::string& name) {
  int count = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    std::getline(comm, line);
    count += line == name;
  }
  return count;
}

TEST(Service, StartsThreeThreadsOnceAndSwapsTheSink) {
  const char* names[] = {"midi-dispatch", "midi-output", "midi-hotplug"};
  // Threads of services started by earlier tests may still be alive, so the checks compare against
  // these counts instead of expecting exactly one.
  std::vector<int> before;
  for (const char* name : names) before.push_back(threads_named(name));
  SimService s;
  s.service->hotplug_interval = std::chrono::milliseconds(20);
  auto out = s.plug_controller(MidiDirection::output, "Out");
  reconcile_midi_ports(*s.service);
  std::string key = s.port_named("Out", MidiDirection::output)->key;
  ASSERT_TRUE(queue_midi_to_port(*s.service, key, std::vector<uint8_t>{0x90, 1, 1}));
  ASSERT_TRUE(queue_midi_to_port(*s.service, key, std::vector<uint8_t>{0x90, 1, 2}));

  auto first = std::make_shared<RecordingSink>();
  ASSERT_TRUE(start_midi_service(s.service, first));
  EXPECT_TRUE(s.service->started);
  // Starting moves both receivers out of the service and into the threads. Commands queued
  // beforehand wait in the channel and are written first.
  EXPECT_FALSE(s.service->eventRx);
  EXPECT_FALSE(s.service->outputRx);
  ASSERT_TRUE(eventually([&] { return s.sim->written(out).size() == 2; }));
  EXPECT_EQ(s.sim->written(out), (std::vector<uint32_t>{0x010190, 0x020190})) << "queued before start, in order";

  auto second = std::make_shared<RecordingSink>();
  // A second start must only replace the sink; a second set of threads would raise the counts
  // below by two.
  ASSERT_TRUE(start_midi_service(s.service, second));
  for (size_t i = 0; i < 3; ++i) {
    // Each thread names itself as it starts.
    EXPECT_TRUE(eventually([&] { return threads_named(names[i]) == before[i] + 1; })) << names[i];
  }
  s.service->active = true;
  auto in = s.plug_controller(MidiDirection::input, "In");
  ASSERT_TRUE(eventually([&] { return second->snapshot_count() > 0; }));
  ASSERT_TRUE(eventually([&] {
    // The hotplug thread now changes the port table, so reading it needs this lock. Waiting for
    // Connected matters because a message delivered before the port is open would reach no
    // connection.
    std::lock_guard lock(s.service->ports_lock);
    const MidiPort* p = s.port_named("In", MidiDirection::input);
    return p && p->state == MidiPortState::Connected;
  }));
  s.sim->deliver(in, std::vector<uint8_t>{0x90, 3, 4});
  ASSERT_TRUE(eventually([&] { return second->event_count() == 1; }));
  EXPECT_EQ(first->event_count(), 0u);
  EXPECT_EQ(first->snapshot_count(), 0u);
}

TEST(Service, ControllerPluggedPlayedAndUnplugged) {
  SimService s;
  s.service->hotplug_interval = std::chrono::milliseconds(10);
  auto sink = std::make_shared<RecordingSink>();
  s.service->active = true;
  ASSERT_TRUE(start_midi_service(s.service, sink));
  auto in = s.plug_controller(MidiDirection::input, "Deck Controller", "SN0001");
  ASSERT_TRUE(eventually([&] { return s.sim->open_handles(in) == 1; }));
  for (uint8_t i = 0; i < 50; ++i) {
    s.sim->deliver(in, std::vector<uint8_t>{0xB0, i, uint8_t(127 - i)}, i);
    // One clock message follows each control change, so both final counters must read 50 while the
    // sink receives only the control changes.
    s.sim->deliver(in, std::vector<uint8_t>{0xF8});
  }
  ASSERT_TRUE(eventually([&] { return sink->event_count() == 50; }));
  {
    std::lock_guard lock(sink->mutex);
    int64_t previous = 0;
    uint8_t next = 0;
    for (const auto& batch : sink->batches) {
      EXPECT_LE(batch.size(), 512u);
      for (const MidiEvent& e : batch) {
        EXPECT_GE(e.tUs, previous);
        previous = e.tUs;
        EXPECT_EQ(e.data[1], next++);
        EXPECT_EQ(e.handle, 1u);
      }
    }
  }
  s.sim->unplug(in);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(sink->mutex);
    // The sink may have no snapshot yet, and back() on an empty vector is undefined.
    if (sink->snapshots.empty()) return false;
    const MidiSnapshot& last = sink->snapshots.back();
    return last.ports.size() == 1 && last.ports[0].state == MidiPortState::Disconnected;
  }));
  EXPECT_EQ(s.sim->open_handles(in), 0);
  MidiSnapshot snapshot = midi_snapshot(*s.service);
  ASSERT_EQ(snapshot.ports.size(), 1u);
  EXPECT_EQ(snapshot.ports[0].events, 50u);
  EXPECT_EQ(snapshot.ports[0].timingNoise, 50u);
  EXPECT_EQ(snapshot.ports[0].serialTail, "\u20260001");
}

TEST(Service, FloodOfMessagesLosesNothing) {
  SimService s;
  auto sink = std::make_shared<RecordingSink>();
  s.service->active = true;
  auto in = s.plug_controller(MidiDirection::input, "Flood");
  reconcile_midi_ports(*s.service);
  ASSERT_TRUE(start_midi_service(s.service, sink));
  constexpr int kMessages = 100'000;
  std::thread player([&] {
    for (int i = 0; i < kMessages; ++i) {
      // The two data bytes carry the low 14 bits of i, seven each: i = 300 gives 44 and 2, as 2 *
      // 128 + 44 = 300. Comparing every event with its index therefore reveals a loss or swap,
      // though the pattern repeats after 16,384 messages.
      s.sim->deliver(in, std::vector<uint8_t>{0x90, uint8_t(i & 0x7F), uint8_t((i >> 7) & 0x7F)});
    }
  });
  player.join();
  ASSERT_TRUE(eventually([&] { return sink->event_count() == kMessages; }));
  // The service counts a batch as delivered after the sink returns, so the
  // last batch's count can lag the events the sink already holds.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(sink->mutex);
    return s.service->deliveredBatches == sink->batches.size();
  }));
  std::lock_guard lock(sink->mutex);
  int i = 0;
  for (const auto& batch : sink->batches) {
    ASSERT_LE(batch.size(), 512u);
    for (const MidiEvent& e : batch) {
      ASSERT_EQ(e.data[1], uint8_t(i & 0x7F));
      ASSERT_EQ(e.data[2], uint8_t((i >> 7) & 0x7F));
      ++i;
    }
  }
  EXPECT_EQ(s.service->events, uint64_t(kMessages));
  EXPECT_EQ(s.service->deliveredBatches, s.service->batches);
}

// Passes counted by a transport that holds pass n until passes up to n are released.
class GateTransport final : public MidiTransport {
 public:
  std::string_view id() const override { return "gate"; }
  bool supported() const override { return true; }
  // Announces the pass, then blocks the hotplug thread until the test releases it. Waiting on the
  // condition variable gives up the mutex, so the test can read the count and release the pass
  // meanwhile. The empty list leaves nothing to open.
  std::vector<MidiPortInfo> enumerate() override {
    std::unique_lock lock(mutex);
    int pass = ++passes;
    // The test and the hotplug thread wait on the same condition variable for different
    // conditions, so notify_one could wake the wrong one.
    changed.notify_all();
    changed.wait(lock, [&] { return released >= pass; });
    return {};
  }
  MidiOpenResult<MidiInputConnection> open_input(const MidiPortInfo&, uint32_t, MidiEventSender) override {
    return MidiOpenError::gone();
  }
  MidiOpenResult<MidiOutputConnection> open_output(const MidiPortInfo&) override { return MidiOpenError::gone(); }

  // Takes an absolute pass number, not an increment, so a large value lets later passes run
  // without stopping.
  void release_through(int pass) {
    std::lock_guard lock(mutex);
    released = pass;
    changed.notify_all();
  }
  // Returns once the pass has begun, not finished; the pass is still held unless it was already
  // released.
  void wait_for_pass(int pass) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return passes >= pass; });
  }

  // Guards both counters below.
  std::mutex mutex;
  std::condition_variable changed;
  int passes = 0;
  int released = 0;
};

TEST(Hotplug, RequestsDuringAPassCauseExactlyOneMorePass) {
  auto service = std::make_shared<MidiService>();
  // At a minute long, the interval cannot cause a pass during the test, so passes after the first
  // come from requests.
  service->hotplug_interval = std::chrono::milliseconds(60'000);
  auto gate = std::make_shared<GateTransport>();
  add_midi_transport(*service, gate);  // leaves a request behind
  ASSERT_TRUE(os::spawn_detached({"midi-hotplug", os::kDefaultStack}, [service] { midi_hotplug_loop(service); }));
  gate->wait_for_pass(1);
  gate->release_through(1);
  gate->wait_for_pass(2);  // the registration's request: a second pass at once
  // Both requests arrive while pass 2 is held in enumerate, after the registration's request was
  // used up, so they must merge into a single pending one.
  request_midi_rescan(*service);
  request_midi_rescan(*service);
  // Opens the gate for pass 3 and beyond, so that an unwanted fourth pass would run and be counted
  // during the sleep below.
  gate->release_through(1000);
  gate->wait_for_pass(3);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::lock_guard lock(gate->mutex);
  EXPECT_EQ(gate->passes, 3) << "two requests in one pass give one further pass, then the long wait";
}

}  // namespace
}  // namespace vt::midi
