// The diagnostics record: how MIDI time is taken, the clock now, delivery,
// the ports, the dispatch and output counters and the recent input events
// decoded. Counters are read one by one, not at one instant.
#include "vt-midi/clock.h"
#include "vt-midi/service.h"

namespace vt::midi {

nlohmann::json midi_diagnostics_json(MidiService& service) {
  MidiSnapshot snapshot = midi_snapshot(service);
  std::map<uint32_t, std::string> names;
  for (const MidiPortSnapshot& row : snapshot.ports) names.emplace(row.handle, row.name);

  nlohmann::json recent = nlohmann::json::array();
  {
    std::lock_guard lock(service.recent_lock);
    std::vector<MidiEvent> events = service.recent.oldest_first();
    midi_event_json(events, names, recent);
  }

  nlohmann::json record = nlohmann::json::object();
  record["clock"] = kMidiClockDescription;
  record["nowUs"] = midi_now_us();
  record["active"] = service.active.load(std::memory_order_acquire);
  record["snapshot"] = midi_device_to_json(snapshot);
  record["totals"] = {{"events", service.events.load()},
                      {"batches", service.batches.load()},
                      {"deliveredBatches", service.deliveredBatches.load()},
                      {"maxBatch", service.maxBatch.load()}};
  record["output"] = {{"sent", service.sent.load()},
                      {"repeatsSkipped", service.repeatsSkipped.load()},
                      {"errors", service.errors.load()}};
  record["recent"] = std::move(recent);
  return record;
}

}  // namespace vt::midi
