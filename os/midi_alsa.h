// MIDI devices through the ALSA sequencer. Every port of another client that
// can be read and subscribed is an input, every port that can be written and
// subscribed an output (the system client, "Midi Through", our own client and
// ports closed to routing are left out), each direction ordered by client
// then port and listed afresh at every count, so controllers come and go as
// they are plugged. Inputs are subscriptions to our one input port; a reader
// thread ("midi-alsa-in") turns each event back into its MIDI bytes and
// calls the open handle's callback per short message. Outputs are
// subscriptions from our output port, written to directly.
//
// The sequencer calls sit behind `AlsaSequencer`, so tests drive the back end
// with a fake; the device tree comes from sysfs under an injectable root
// (os/usb_sound_card.h).
#pragma once

#include <array>
#include <atomic>
#include <compare>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "os/midi.h"
#include "os/result.h"
#include "os/usb_sound_card.h"

namespace vt::os {

// The port bits the back end reads, as the sequencer defines them.
inline constexpr unsigned kSeqCapRead = 1u << 0;
inline constexpr unsigned kSeqCapWrite = 1u << 1;
inline constexpr unsigned kSeqCapSubsRead = 1u << 5;
inline constexpr unsigned kSeqCapSubsWrite = 1u << 6;
inline constexpr unsigned kSeqCapNoExport = 1u << 7;
inline constexpr unsigned kSeqTypeSynth = 1u << 10;
inline constexpr unsigned kSeqTypeSoftware = 1u << 17;
inline constexpr unsigned kSeqTypeSynthesizer = 1u << 18;
inline constexpr unsigned kSeqTypeApplication = 1u << 20;
inline constexpr int kSeqSystemClient = 0;

struct SeqAddress {
  int client = 0;
  int port = 0;
  auto operator<=>(const SeqAddress&) const = default;
};

struct SeqPort {
  SeqAddress address;
  std::string client_name;
  std::string port_name;
  unsigned capability = 0;
  unsigned type = 0;
  int card = -1;  // the client's sound card; -1: none
};

// One event read from our input port: who sent it and its MIDI bytes, empty
// when it has none (a sequencer notice) or they do not fit.
struct SeqInput {
  SeqAddress source;
  std::array<uint8_t, 16> bytes{};
  size_t size = 0;
};

// The sequencer calls the back end makes. Results are 0 or a negative errno.
// The back end serialises every call but `wait_input` and `wake`.
class AlsaSequencer {
 public:
  virtual ~AlsaSequencer() = default;
  virtual int own_client() = 0;
  // Every port of every client, our own included.
  virtual std::vector<SeqPort> ports() = 0;
  // Routes the device port into our input port, or ends that route.
  virtual int subscribe_input(SeqAddress device) = 0;
  virtual int unsubscribe_input(SeqAddress device) = 0;
  // Routes our output port to the device port, or ends that route.
  virtual int subscribe_output(SeqAddress device) = 0;
  virtual int unsubscribe_output(SeqAddress device) = 0;
  // One message, at once, to that port alone.
  virtual int send(SeqAddress device, std::span<const uint8_t> bytes) = 0;
  // Blocks until input may be waiting or `wake` was called.
  virtual void wait_input() = 0;
  // Takes the next waiting event without blocking: 1 when one was read, 0
  // when none waits, a negative errno on a failure.
  virtual int read_input(SeqInput& out) = 0;
  virtual void wake() = 0;
};

// Opens "default" as a client named "Vantz Tolve DJ" with one input and one
// output port; the failure is the library's text.
Result<std::unique_ptr<AlsaSequencer>> open_alsa_sequencer();

// The open-call result for a sequencer errno: a port that is held elsewhere
// is allocated, one that went away is no device, anything else the system
// error itself.
uint32_t midi_code_from_errno(int negative_errno);

// ALSA's words for a negative errno (or one of its own codes).
std::string alsa_error_text(int negative_errno);

class AlsaMidi final : public MidiSystem {
 public:
  // `now_ms` stamps input (monotonic milliseconds by default).
  explicit AlsaMidi(std::unique_ptr<AlsaSequencer> sequencer, std::filesystem::path sysfs_root = "/sys",
                    std::function<uint64_t()> now_ms = {});
  ~AlsaMidi() override;
  AlsaMidi(const AlsaMidi&) = delete;
  AlsaMidi& operator=(const AlsaMidi&) = delete;

  uint32_t input_count() override;
  uint32_t output_count() override;
  uint32_t caps(MidiDirection direction, uint32_t index, MidiCaps& out) override;
  std::optional<std::string> interface_path(MidiDirection direction, uint32_t index) override;
  uint32_t input_open(uint32_t index, MidiInCallback callback, void* instance, MidiHandle& out) override;
  uint32_t input_start(MidiHandle handle) override;
  uint32_t input_stop(MidiHandle handle) override;
  uint32_t input_reset(MidiHandle handle) override;
  uint32_t input_close(MidiHandle handle) override;
  uint32_t output_open(uint32_t index, MidiHandle& out) override;
  uint32_t output_short_message(MidiHandle handle, uint32_t packed) override;
  uint32_t output_close(MidiHandle handle) override;
  std::string error_text(uint32_t code) override;
  std::optional<std::string> interface_instance_id(const std::string& interface_path) override;
  std::optional<DeviceNode> locate_node(const std::string& instance_id) override;
  std::optional<std::string> node_device_id(DeviceNode node) override;
  std::optional<std::string> node_property(DeviceNode node, DeviceProperty property) override;
  std::optional<DeviceNode> node_parent(DeviceNode node) override;

 private:
  struct Listed {
    SeqAddress address;
    std::string name;
    uint16_t technology = kMidiTechPort;
    int card = -1;
  };
  struct OpenHandle {
    MidiDirection direction = MidiDirection::input;
    SeqAddress address;
    MidiInCallback callback = nullptr;
    void* instance = nullptr;
    bool started = false;
    uint64_t start_ms = 0;
  };

  uint32_t relist(MidiDirection direction);
  std::optional<Listed> listed(MidiDirection direction, uint32_t index);
  bool still_there(SeqAddress address);
  uint32_t open_port(MidiDirection direction, uint32_t index, MidiInCallback callback, void* instance,
                     MidiHandle& out);
  uint32_t set_started(MidiHandle handle, bool started);
  uint32_t close_port(MidiDirection direction, MidiHandle handle);
  void read_loop();
  void deliver(const SeqInput& input);

  std::unique_ptr<AlsaSequencer> seq_;
  std::function<uint64_t()> now_ms_;
  UsbSoundCards cards_;
  int own_client_ = -1;

  // Held around every sequencer call but the wait; never while `handles_mutex_` is.
  std::mutex seq_mutex_;
  std::vector<Listed> inputs_;   // the latest listing of each direction
  std::vector<Listed> outputs_;

  // The reader calls back under this lock, so a close waits for a running delivery.
  std::mutex handles_mutex_;
  std::map<MidiHandle, OpenHandle> handles_;
  MidiHandle next_handle_ = 0;

  std::atomic<bool> stopping_{false};
  std::thread reader_;
};

}  // namespace vt::os
