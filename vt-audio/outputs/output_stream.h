// One open output: a device driven by a thread of its own, which owns the
// `Mixer` it renders until it ends and hands it back. The opener starts the
// thread, waits (with no time-out) for its one open report and returns the
// record the engine keeps; stopping is always: raise `stop`, join, take the
// `Mixer` back.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "vt-audio/engine/audio_config.h"
#include "vt-audio/mixer/mixer.h"
#include "vt-audio/outputs/output_device.h"

namespace vt::audio {

// The engine's time base in microseconds (the performance counter scaled
// with a 128-bit product); device clock times divided by 10 are on it too.
int64_t now_us();

using ChannelPair = std::array<uint16_t, 2>;     // as requested: (left, right)
using DeviceChannels = std::array<uint64_t, 2>;  // as opened

// Written by the output thread (additions, or single stores for the delay,
// CPU time and start time), read by the status.
struct StreamCounters {
  std::atomic<uint64_t> callbacks{0};
  std::atomic<uint64_t> frames{0};
  std::atomic<uint64_t> buffer_empty{0};
  std::atomic<uint64_t> late_wakeups{0};
  std::atomic<uint64_t> render_us_total{0};
  std::atomic<uint64_t> max_render_us{0};
  std::atomic<uint64_t> start_us{0};
  std::atomic<uint64_t> dropouts{0};
  std::atomic<uint64_t> dropout_us{0};
  std::atomic<uint64_t> device_delay_us{0};
  std::atomic<uint64_t> cpu_us{0};
};

struct StreamPlan {
  uint32_t rate = 0;
  uint32_t period_frames = 0;
  uint32_t buffer_frames = 0;
  bool exclusive = false;
  bool low_latency_shared = false;

  bool operator==(const StreamPlan&) const = default;
};

struct StreamInfo {
  std::optional<DeviceChannels> master_channels;
  std::optional<DeviceChannels> cue_channels;
  std::string device_id;
  std::string device_name;
  StreamPlan plan;
  std::string backend;  // "wasapi" or "asio"
  double reported_latency_ms = 0.0;
  WaveFormat format;
  uint32_t device_buffer_frames = 0;
};

struct AsioChannelName {
  uint64_t index = 0;
  std::string name;
};

// Shared by an ASIO stream's host session, the driver's callbacks and the
// engine; the callbacks raise the levels and flags, the status reads them.
struct AsioShared {
  explicit AsioShared(std::vector<AsioChannelName> routed)
      : channels(std::move(routed)), levels(channels.size()) {}
  std::vector<AsioChannelName> channels;
  std::vector<std::atomic<uint32_t>> levels;  // float bit patterns, peak since last read
  std::atomic<int64_t> last_callback_us{0};
  std::atomic<uint64_t> overloads{0};
  std::atomic<int64_t> output_latency{0};
  std::atomic<bool> reset_requested{false};
  std::atomic<bool> panel_requested{false};
  std::atomic<bool> latency_changed{false};
};

struct StreamExit {
  enum class Kind : uint8_t { stopped, lost, reset_requested, failed };
  Kind kind = Kind::stopped;
  std::string text;  // for failed

  static StreamExit stopped() { return {Kind::stopped, {}}; }
  static StreamExit lost() { return {Kind::lost, {}}; }
  static StreamExit failed(std::string text) { return {Kind::failed, std::move(text)}; }
};

// What an output thread returns when it ends.
struct StreamThreadReturn {
  StreamExit exit;
  std::unique_ptr<Mixer> mixer;
};

// The thread's handle and its result slot; `finished` is raised (by the
// thread, read by the supervisor) once the result is in place.
struct StreamThreadSlot {
  std::atomic<bool> finished{false};
  bool panicked = false;  // written before `finished`
  std::optional<StreamThreadReturn> result;
};

struct StreamThread {
  std::thread thread;
  std::shared_ptr<StreamThreadSlot> slot;
};

struct OutputStream {
  StreamInfo info;
  std::unique_ptr<Mixer> parked_mixer;
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<StreamCounters> counters;
  std::optional<StreamThread> thread;
  std::shared_ptr<AsioShared> asio_shared;
  std::string requested_device_id;
  std::shared_ptr<MixerHandle> mixer_handle;
  bool carries_master = false;
  bool carries_cue = false;
  bool main = false;

  OutputStream() = default;
  OutputStream(const OutputStream&) = delete;
  OutputStream& operator=(const OutputStream&) = delete;
  // Ends the thread first when it still runs (`shutdown_output_stream`).
  ~OutputStream();
};

// The one-slot channel a thread reports its open outcome on. The thread's
// end of it closes when dropped, which the opener sees as "no report".
struct OpenSuccess {
  StreamInfo info;
  std::shared_ptr<AsioShared> asio_shared;
};
using OpenMessage = std::variant<OpenSuccess, std::string>;

struct OpenChannel;
class OpenSender {
 public:
  explicit OpenSender(std::shared_ptr<OpenChannel> channel) : channel_(std::move(channel)) {}
  OpenSender(OpenSender&&) = default;
  OpenSender& operator=(OpenSender&&) = default;
  ~OpenSender();
  // Never blocks; a second message or a gone opener is ignored.
  void send(OpenMessage message);
  void close();

 private:
  std::shared_ptr<OpenChannel> channel_;
};

// Everything an opener hands its thread.
struct StreamThreadInputs {
  OpenSender sender;
  std::string device_id;
  std::optional<ChannelPair> master;
  std::optional<ChannelPair> cue;
  uint8_t preset = 1;
  Custom custom;
  std::unique_ptr<Mixer> mixer;
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<StreamCounters> counters;
};

struct OpenFailure {
  std::string text;
  std::unique_ptr<Mixer> mixer;
};

using OpenOutcome = std::variant<std::unique_ptr<OutputStream>, OpenFailure>;

// Runs with the engine state lock held; blocks until the device is open.
OpenOutcome open_output_stream(const std::string& device_id, std::optional<ChannelPair> master_channels,
                               std::optional<ChannelPair> cue_channels, uint8_t preset, const Custom& custom,
                               std::unique_ptr<Mixer> mixer, std::shared_ptr<MixerHandle> mixer_handle, bool main);

// Raises `stop`, joins, parks the returned `Mixer` and returns the exit.
StreamExit shutdown_output_thread(OutputStream& stream);
// The end of a stream's life: shuts the thread down and releases the record.
void shutdown_output_stream(std::unique_ptr<OutputStream> stream);
// True once the stream's thread has ended by itself (or was joined).
bool output_thread_finished(const OutputStream& stream);

}  // namespace vt::audio
