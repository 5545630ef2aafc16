#include "os/midi_alsa.h"

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "os/clock.h"
#include "os/thread.h"

namespace vt::os {

namespace {

bool listed_as(const SeqPort& port, int own_client, MidiDirection direction) {
  if (port.address.client == kSeqSystemClient || port.address.client == own_client) return false;
  if (port.client_name == "Midi Through" || (port.capability & kSeqCapNoExport)) return false;
  unsigned needed = direction == MidiDirection::input ? kSeqCapRead | kSeqCapSubsRead : kSeqCapWrite | kSeqCapSubsWrite;
  return (port.capability & needed) == needed;
}

// A synthesizer in software or in hardware; any other output, a software
// bridge included, is a port like a cable to a device.
uint16_t technology_of(unsigned type) {
  if (!(type & (kSeqTypeSynth | kSeqTypeSynthesizer))) return kMidiTechPort;
  return type & (kSeqTypeSoftware | kSeqTypeApplication) ? kMidiTechSoftwareSynth : kMidiTechSynth;
}

}  // namespace

uint32_t midi_code_from_errno(int negative_errno) {
  switch (-negative_errno) {
    case 0:
      return kMidiOk;
    case EBUSY:
      return kMidiErrAllocated;
    case ENOENT:
    case ENODEV:
    case ENXIO:
      return kMidiErrNoDevice;
    default:
      return midi_system_error(-negative_errno);
  }
}

AlsaMidi::AlsaMidi(std::unique_ptr<AlsaSequencer> sequencer, std::filesystem::path sysfs_root,
                   std::function<uint64_t()> now_ms)
    : seq_(std::move(sequencer)),
      now_ms_(now_ms ? std::move(now_ms) : [] { return monotonic_us() / 1000; }),
      cards_(std::move(sysfs_root)),
      own_client_(seq_->own_client()) {
  reader_ = std::thread([this] { read_loop(); });
}

AlsaMidi::~AlsaMidi() {
  stopping_.store(true);
  seq_->wake();
  reader_.join();
}

uint32_t AlsaMidi::relist(MidiDirection direction) {
  std::lock_guard lock(seq_mutex_);
  std::vector<Listed> list;
  for (const SeqPort& port : seq_->ports()) {
    if (!listed_as(port, own_client_, direction)) continue;
    uint16_t technology = direction == MidiDirection::output ? technology_of(port.type) : kMidiTechPort;
    list.push_back({port.address, port.port_name.empty() ? port.client_name : port.port_name, technology, port.card});
  }
  std::sort(list.begin(), list.end(), [](const Listed& a, const Listed& b) { return a.address < b.address; });
  auto& slot = direction == MidiDirection::input ? inputs_ : outputs_;
  slot = std::move(list);
  return uint32_t(slot.size());
}

std::optional<AlsaMidi::Listed> AlsaMidi::listed(MidiDirection direction, uint32_t index) {
  std::lock_guard lock(seq_mutex_);
  const auto& list = direction == MidiDirection::input ? inputs_ : outputs_;
  if (index >= list.size()) return std::nullopt;
  return list[index];
}

bool AlsaMidi::still_there(SeqAddress address) {
  std::lock_guard lock(seq_mutex_);
  auto ports = seq_->ports();
  return std::any_of(ports.begin(), ports.end(), [&](const SeqPort& p) { return p.address == address; });
}

uint32_t AlsaMidi::input_count() { return relist(MidiDirection::input); }
uint32_t AlsaMidi::output_count() { return relist(MidiDirection::output); }

uint32_t AlsaMidi::caps(MidiDirection direction, uint32_t index, MidiCaps& out) {
  auto port = listed(direction, index);
  if (!port) return kMidiErrBadDeviceId;
  out.name = port->name;
  out.driver_version = 0;
  out.technology = port->technology;
  return kMidiOk;
}

std::optional<std::string> AlsaMidi::interface_path(MidiDirection direction, uint32_t index) {
  auto port = listed(direction, index);
  if (!port) return std::nullopt;
  return cards_.interface_path(port->card);
}

uint32_t AlsaMidi::open_port(MidiDirection direction, uint32_t index, MidiInCallback callback, void* instance,
                             MidiHandle& out) {
  auto port = listed(direction, index);
  if (!port) return kMidiErrBadDeviceId;
  int result;
  {
    std::lock_guard lock(seq_mutex_);
    result = direction == MidiDirection::input ? seq_->subscribe_input(port->address)
                                               : seq_->subscribe_output(port->address);
  }
  if (result < 0) {
    // A port that went between the listing and the open is refused with
    // EINVAL; it is gone, not failing.
    if (result == -EINVAL && !still_there(port->address)) return kMidiErrNoDevice;
    return midi_code_from_errno(result);
  }
  std::lock_guard lock(handles_mutex_);
  out = ++next_handle_;
  handles_[out] = OpenHandle{direction, port->address, callback, instance, false, 0};
  return kMidiOk;
}

uint32_t AlsaMidi::input_open(uint32_t index, MidiInCallback callback, void* instance, MidiHandle& out) {
  return open_port(MidiDirection::input, index, callback, instance, out);
}

uint32_t AlsaMidi::set_started(MidiHandle handle, bool started) {
  std::lock_guard lock(handles_mutex_);
  auto it = handles_.find(handle);
  if (it == handles_.end() || it->second.direction != MidiDirection::input) return kMidiErrInvalidHandle;
  it->second.started = started;
  if (started) it->second.start_ms = now_ms_();
  return kMidiOk;
}

uint32_t AlsaMidi::input_start(MidiHandle handle) { return set_started(handle, true); }
uint32_t AlsaMidi::input_stop(MidiHandle handle) { return set_started(handle, false); }
uint32_t AlsaMidi::input_reset(MidiHandle handle) { return set_started(handle, false); }

uint32_t AlsaMidi::close_port(MidiDirection direction, MidiHandle handle) {
  SeqAddress address;
  {
    // Waits for a delivery in progress; none runs for the handle afterwards.
    std::lock_guard lock(handles_mutex_);
    auto it = handles_.find(handle);
    if (it == handles_.end() || it->second.direction != direction) return kMidiErrInvalidHandle;
    address = it->second.address;
    handles_.erase(it);
  }
  // The route may be gone with its device already; the handle is closed either way.
  std::lock_guard lock(seq_mutex_);
  (void)(direction == MidiDirection::input ? seq_->unsubscribe_input(address) : seq_->unsubscribe_output(address));
  return kMidiOk;
}

uint32_t AlsaMidi::input_close(MidiHandle handle) { return close_port(MidiDirection::input, handle); }

uint32_t AlsaMidi::output_open(uint32_t index, MidiHandle& out) {
  return open_port(MidiDirection::output, index, nullptr, nullptr, out);
}

uint32_t AlsaMidi::output_short_message(MidiHandle handle, uint32_t packed) {
  SeqAddress address;
  {
    std::lock_guard lock(handles_mutex_);
    auto it = handles_.find(handle);
    if (it == handles_.end() || it->second.direction != MidiDirection::output) return kMidiErrInvalidHandle;
    address = it->second.address;
  }
  auto length = midi_short_message_length(uint8_t(packed & 0xFF));
  if (!length) return midi_system_error(EINVAL);
  const uint8_t bytes[3] = {uint8_t(packed), uint8_t(packed >> 8), uint8_t(packed >> 16)};
  std::lock_guard lock(seq_mutex_);
  // A write has no outcome to tell apart but its cause: a port gone with
  // its device says so in the system's own words.
  int result = seq_->send(address, std::span(bytes, *length));
  return result < 0 ? midi_system_error(-result) : kMidiOk;
}

uint32_t AlsaMidi::output_close(MidiHandle handle) { return close_port(MidiDirection::output, handle); }

std::string AlsaMidi::error_text(uint32_t code) {
  auto number = midi_system_error_number(code);
  return number ? alsa_error_text(-*number) : std::string();
}

std::optional<std::string> AlsaMidi::interface_instance_id(const std::string& interface_path) {
  return cards_.instance_id(interface_path);
}
std::optional<DeviceNode> AlsaMidi::locate_node(const std::string& instance_id) { return cards_.locate(instance_id); }
std::optional<std::string> AlsaMidi::node_device_id(DeviceNode node) { return cards_.device_id(node); }
std::optional<std::string> AlsaMidi::node_property(DeviceNode node, DeviceProperty property) {
  return cards_.property(node, property);
}
std::optional<DeviceNode> AlsaMidi::node_parent(DeviceNode node) { return cards_.parent(node); }

// "midi-alsa-in": waits on the sequencer without a lock, reads under it and
// calls back outside it, so opens, writes and listings go on meanwhile.
void AlsaMidi::read_loop() {
  set_current_thread_name("midi-alsa-in");
  SeqInput input;
  while (!stopping_.load()) {
    seq_->wait_input();
    while (!stopping_.load()) {
      int result;
      {
        std::lock_guard lock(seq_mutex_);
        result = seq_->read_input(input);
      }
      if (result == 0) break;
      if (result == -ENOSPC) continue;  // the queue overflowed: what was lost is lost, the rest reads on
      if (result < 0) {
        // A failing read would wake the wait at once; do not spin on it.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        break;
      }
      deliver(input);
    }
  }
}

// One event may carry several short messages (a 14-bit controller is two);
// system exclusive and anything else that is not a short message is dropped,
// as the transport takes only short messages.
void AlsaMidi::deliver(const SeqInput& input) {
  uint64_t now = now_ms_();
  for (size_t at = 0; at < input.size;) {
    auto length = midi_short_message_length(input.bytes[at]);
    if (!length || at + *length > input.size) return;
    uint32_t packed = midi_pack_short_message(std::span(input.bytes).subspan(at, *length));
    at += *length;
    std::lock_guard lock(handles_mutex_);
    for (const auto& [handle, open] : handles_) {
      if (open.direction != MidiDirection::input || !open.started || !open.callback || open.address != input.source) {
        continue;
      }
      open.callback(handle, kMidiInData, open.instance, packed, uint32_t(now - open.start_ms));
    }
  }
}

}  // namespace vt::os
