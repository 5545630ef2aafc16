// What an ASIO driver calls while it plays: the buffer switch that renders
// one block of the mix into the driver's buffer half, the sample-rate change
// and the message callback. The callbacks find the running session through one
// process-wide slot, which is why only one ASIO driver plays at a time.
//
// Everything here runs on the driver's own callback thread: no lock, no
// allocation, no wait. The session owns every buffer before the driver starts.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "os/audio.h"
#include "vt-audio/mixer/mixer.h"
#include "vt-audio/outputs/output_stream.h"

namespace vt::audio {

// ASIO message selectors the host answers.
inline constexpr int32_t kAsioSelectorSupported = 1;
inline constexpr int32_t kAsioEngineVersion = 2;
inline constexpr int32_t kAsioResetRequest = 3;
inline constexpr int32_t kAsioResyncRequest = 5;
inline constexpr int32_t kAsioLatenciesChanged = 6;
inline constexpr int32_t kAsioSupportsTimeInfo = 7;
inline constexpr int32_t kAsioOverload = 15;
inline constexpr uint32_t kAsioSamplePositionValid = 2;

// One routed driver channel.
struct AsioChannelPlan {
  std::optional<uint8_t> master_side;  // 0 left, 1 right of the master bus
  std::optional<uint8_t> cue_side;
  void* halves[2] = {nullptr, nullptr};  // the driver's two buffer halves
  uint32_t bytes = 4;                    // per sample
  int32_t sample_type = 18;
};

struct AsioSession {
  std::vector<AsioChannelPlan> plans;
  std::shared_ptr<StreamCounters> counters;
  std::shared_ptr<AsioShared> shared;
  std::unique_ptr<Mixer> mixer;
  std::vector<float> master;  // 2 x B interleaved stereo
  std::vector<float> cue;
  uint64_t frames = 0;              // B
  int64_t period_us = 0;            // B x 1e6 / rate
  // Written by the session thread when the driver's latency changes, read here.
  std::atomic<int64_t> output_latency_us{0};
  os::AsioDriver* driver = nullptr;
  int64_t last_position = -1;
  uint32_t rate = 0;
  bool use_output_ready = false;
  std::atomic<bool> busy{false};
};

// Bytes a sample of the type takes in a driver buffer; 4 for unknown types.
uint32_t asio_sample_bytes(int32_t type);

// Audio thread: stores x (clamped to -1..1; NaN gives 0 in the integer
// types) in the ASIO sample type, little-endian. Types the engine does not
// write are left untouched.
void write_asio_sample(uint8_t* out, int32_t type, float x);

// Audio thread: one block for the buffer half named by the index's low bit.
// A call that overlaps a running one returns at once.
void asio_buffer_switch(AsioSession& session, int32_t buffer_index, bool position_valid, int64_t position);

// The process-wide slot: written by the host session before the driver
// starts and cleared after it stopped; clearing waits for any callback
// still in flight. Read by the callbacks and the opener.
AsioSession* active_asio_session();
void set_active_asio_session(AsioSession* session);

// The four host callbacks as the driver calls them.
void on_asio_buffer_switch(int32_t buffer_index, int32_t direct_process);
void on_asio_sample_rate_changed(double rate);
int32_t on_asio_message(int32_t selector, int32_t value, void* message, double* optional);
os::AsioTime* on_asio_buffer_switch_time_info(os::AsioTime* time, int32_t buffer_index, int32_t direct_process);

}  // namespace vt::audio
