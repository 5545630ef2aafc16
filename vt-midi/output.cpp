// "midi-output": the only writer to MIDI outputs. Commands are carried out in
// queue order under the port table lock, so a port cannot be closed while it
// is written; a three-byte message that repeats the value last written with
// the same status and first data byte is skipped.
#include "vt-midi/service.h"

namespace vt::midi {

std::optional<uint8_t> RepeatMemory::find(const std::string& key, uint8_t status, uint8_t data1) const {
  auto port = ports_.find(key);
  if (port == ports_.end()) return std::nullopt;
  auto entry = port->second.find(uint16_t(status << 8 | data1));
  if (entry == port->second.end()) return std::nullopt;
  return entry->second;
}

void RepeatMemory::store(const std::string& key, uint8_t status, uint8_t data1, uint8_t value) {
  ports_[key][uint16_t(status << 8 | data1)] = value;
}

void RepeatMemory::forget(const std::string& key) { ports_.erase(key); }

void send_midi_output(MidiService& service, MidiPortTable& table, const std::string& key,
                      std::span<const uint8_t> bytes, RepeatMemory& repeats) {
  auto it = table.entries.find(key);
  if (it == table.entries.end() || !it->second.output || bytes.empty()) return;
  uint8_t status = bytes[0];
  uint8_t data1 = bytes.size() >= 2 ? bytes[1] : 0;
  uint8_t value = bytes.size() >= 3 ? bytes[2] : 0;
  if (bytes.size() == 3 && repeats.find(key, status, data1) == value) {
    service.repeatsSkipped.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  if (it->second.output->send(bytes)) {
    repeats.store(key, status, data1, value);
    service.sent.fetch_add(1, std::memory_order_relaxed);
  } else {
    service.errors.fetch_add(1, std::memory_order_relaxed);
  }
}

void midi_output_loop(Receiver<MidiOutputCommand> commands, std::shared_ptr<MidiService> service) {
  RepeatMemory repeats;
  std::vector<std::string> keys;
  for (;;) {
    std::optional<MidiOutputCommand> command = commands.recv();
    if (!command) return;
    switch (command->kind) {
      case MidiOutputCommand::Kind::SendToPort: {
        std::lock_guard lock(service->ports_lock);
        send_midi_output(*service, service->ports, command->key, command->bytes, repeats);
        break;
      }
      case MidiOutputCommand::Kind::SendToAll: {
        std::lock_guard lock(service->ports_lock);
        keys.clear();
        for (const auto& [key, port] : service->ports.entries) {
          if (port.output && port.state == MidiPortState::Connected) keys.push_back(key);
        }
        for (const std::string& key : keys) {
          send_midi_output(*service, service->ports, key, command->bytes, repeats);
        }
        break;
      }
      case MidiOutputCommand::Kind::ForgetRepeats:
        repeats.forget(command->key);
        break;
    }
  }
}

}  // namespace vt::midi
