// Shared pieces of the MIDI tests: a service over a simulated device table,
// a sink that records what the page would receive, and a bounded wait.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "os/midi_sim.h"
#include "vt-midi/service.h"
#include "vt-midi/winmm.h"

namespace vt::midi::testing {

// Has its own mutex because the service's threads can deliver while a test reads. The mutex is not
// recursive, so a test that holds it to look at the vectors must not call the counting methods.
class RecordingSink final : public MidiSink {
 public:
  void on_events(std::span<const MidiEvent> batch) override {
    std::lock_guard lock(mutex);
    // Copied, because the span only views a batch that belongs to the caller.
    batches.emplace_back(batch.begin(), batch.end());
  }
  void on_devices(const MidiSnapshot& snapshot) override {
    std::lock_guard lock(mutex);
    snapshots.push_back(snapshot);
  }
  size_t event_count() {
    std::lock_guard lock(mutex);
    size_t n = 0;
    for (const auto& b : batches) n += b.size();
    return n;
  }
  size_t snapshot_count() {
    std::lock_guard lock(mutex);
    return snapshots.size();
  }

  std::mutex mutex;
  std::vector<std::vector<MidiEvent>> batches;
  std::vector<MidiSnapshot> snapshots;
};

// Polls `done` for up to five seconds.
inline bool eventually(const std::function<bool()>& done) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // One last check, so a condition that came true during the final sleep still counts.
  return done();
}

// Registers the transports but starts no threads, so the port table stays empty until a test runs
// a reconcile pass or starts the service.
struct SimService {
  SimService() {
    sim = std::make_shared<os::SimMidi>();
    service = std::make_shared<MidiService>();
    add_midi_transport(*service, std::make_shared<WinmmTransport>(sim));
    add_midi_transport(*service, std::make_shared<HidTransport>());
  }

  os::SimMidi::PortId plug_controller(os::MidiDirection direction, const std::string& name,
                                      std::optional<std::string> serial = std::nullopt, int instance = 1) {
    // All controllers share the same vendor and product ids; only direction, name, serial and
    // instance can set them apart.
    return sim->plug(os::sim_usb_midi_port(direction, name, 0x0A4B, 0x1234, 0, serial, "Vantz Audio",
                                           name + " Product", instance));
  }

  os::SimMidi::PortId plug_synth(const std::string& name, uint16_t technology) {
    os::SimMidiPort synth;
    synth.direction = os::MidiDirection::output;
    synth.name = name;
    synth.technology = technology;
    return sim->plug(synth);
  }

  // Reads the table without its lock, so no other thread may be changing it meanwhile. The pointer
  // survives later insertions, because an unordered_map does not move its elements when it grows.
  // If several ports match, whichever the map yields first is returned.
  const MidiPort* port_named(const std::string& name, os::MidiDirection direction) {
    for (const auto& [key, port] : service->ports.entries) {
      if (port.info.name == name && port.info.direction == direction) return &port;
    }
    return nullptr;
  }

  std::shared_ptr<os::SimMidi> sim;
  std::shared_ptr<MidiService> service;
};

inline MidiEvent note_event(uint32_t handle, uint8_t status, uint8_t d1 = 0, uint8_t d2 = 0,
                            int64_t t = 1000) {
  MidiEvent e;
  e.handle = handle;
  e.tUs = t;
  e.data = {status, d1, d2};
  // A status that starts no short message, such as 0xF0, gets length 1.
  e.len = short_message_length(status).value_or(1);
  // Clears data bytes beyond the length: 0xF8 passed with d1 = 5 is stored as 0xF8, 0, 0.
  for (size_t i = e.len; i < 3; ++i) e.data[i] = 0;
  return e;
}

}  // namespace vt::midi::testing
