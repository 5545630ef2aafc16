// The simulated audio back end: a table of render endpoints with a period
// clock that wakes a stream's event once per device period like an
// event-driven device, and a tap of every sample released to a device. Tests
// drive it: add and remove endpoints (removal invalidates the streams on it),
// change the default, set mix formats, periods and accepted exclusive formats,
// make initialisation fail, stall or shift a device clock, and read back what
// was rendered. It also holds the machine's registry tree and the simulated
// ASIO drivers that can be created from it.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "os/audio.h"

namespace vt::os {

// When this environment variable names a folder, every simulated render
// endpoint also appends the bytes it is released to "<endpoint id>.raw" there,
// in the format of the stream that rendered them (the endpoint's mix format
// unless opened exclusive), from a thread of its own shortly after each
// release. Read when a SimAudio is made; lets a test hear what another
// process, such as the program itself, played.
inline constexpr const char* kSimTapDirVariable = "VANTZ_SIM_TAP_DIR";
// Whole microseconds (0 to 10 s) by which the program's simulated endpoints
// loop back what they play (`loopback_latency_us`), so a test can check the
// latency the page measures; read when the program makes its back end.
inline constexpr const char* kSimLoopbackDelayVariable = "VANTZ_SIM_LOOPBACK_US";
// A name (1 to 128 characters) for one more simulated endpoint of the
// program, "controller": four channels, as a DJ controller's own sound card
// with the master on 1-2 and the headphones on 3-4. For tests only; read when
// the program makes its back end.
inline constexpr const char* kSimControllerOutputVariable = "VANTZ_SIM_CONTROLLER_OUTPUT";

// A format as a device describes it: extensible unless `extensible` is false
// (then tag 1 or 3 and no valid-bits field).
WaveFormatEx make_wave_format(uint32_t rate, uint16_t channels, uint16_t bits, uint16_t valid_bits, bool is_float,
                              bool extensible = true);

struct SimEndpointSpec {
  std::string id;
  std::optional<std::string> name;  // nothing: the friendly name cannot be read
  WaveFormatEx mix_format = make_wave_format(48000, 2, 32, 32, true);
  DevicePeriods periods{100'000, 30'000};       // 10 ms default, 3 ms minimum
  std::optional<EnginePeriods> engine_periods;  // present: the endpoint offers small shared periods
  std::vector<WaveFormatEx> exclusive_formats;  // accepted in exclusive mode (rate, channels, bits, valid bits, type)
  // What every exclusive format question answers instead (a device another
  // program holds answers "in use").
  std::optional<uint32_t> exclusive_question_error;
  std::optional<uint32_t> activate_error;
  std::optional<uint32_t> device_period_error;
  // Codes for the endpoint's next initialise calls (either mode), taken in
  // order; success once they are used up.
  std::vector<uint32_t> initialize_results;
  uint32_t aligned_frames = 0;  // buffer size reported after a "not aligned" refusal
  // Loopback: what a shared render stream releases reaches the endpoint's
  // loopback captures this much later on the time base.
  int64_t loopback_latency_us = 0;
  std::optional<uint32_t> loopback_start_error;  // the capture's start fails with this code
  bool has_clock = true;
};

struct SimTap {
  WaveFormatEx format;        // of the stream that rendered last
  std::vector<uint8_t> bytes; // every frame released, in order
};

struct SimAsioChannel {
  std::string name;
  int32_t type = 18;  // 32-bit little-endian integer
  int32_t info_result = kAseOk;
};

// A small ASIO driver that answers from this record. With `callback_thread`
// it calls the host's buffer switch from a thread of its own once per buffer
// period while started, alternating the halves; without it tests call
// `SimAsioDevice::switch_buffers` themselves.
struct SimAsioDriverSpec {
  std::string name = "Sim ASIO";
  int32_t init_result = 1;
  int32_t channels_result = kAseOk;
  int32_t inputs = 2;
  std::vector<SimAsioChannel> outputs{{"Out L"}, {"Out R"}};
  int32_t rate_result = kAseOk;
  double rate = 48000.0;
  std::vector<double> accepted_rates{44100.0, 48000.0};
  int32_t buffer_result = kAseOk;
  int32_t min_buffer = 64, max_buffer = 2048, preferred_buffer = 256, granularity = -1;
  int32_t latency_result = kAseOk;
  int32_t input_latency = 0, output_latency = 256;
  std::string error_message;  // what getErrorMessage gives after a failed init
  int32_t set_rate_result = kAseOk;
  int32_t create_buffers_result = kAseOk;
  bool gives_no_buffer = false;  // createBuffers succeeds but leaves the halves null
  int32_t start_result = kAseOk;
  int32_t output_ready_result = kAseOk;
  int32_t position_result = kAseOk;
  bool time_info = true;  // uses the time-info buffer switch
  bool callback_thread = true;
};

// The live side of one registered simulated driver, shared by every object
// created from it (its rate is the hardware's, so it outlives an object).
class SimAsioDevice {
 public:
  explicit SimAsioDevice(SimAsioDriverSpec spec);
  ~SimAsioDevice();
  SimAsioDriverSpec spec() const;
  void update(const std::function<void(SimAsioDriverSpec&)>& change);

  // What the host did.
  bool playing() const;
  int32_t buffer_frames() const;       // of the last createBuffers, 0 when none exist
  std::vector<int32_t> buffer_channels() const;
  std::vector<double> set_rate_calls() const;
  int control_panels() const;
  int output_ready_calls() const;
  int live_objects() const;

  // One buffer switch on the calling thread, as the driver would make it;
  // the position advances by one buffer unless given.
  void switch_buffers(int32_t index, std::optional<int64_t> position = std::nullopt);
  // A copy of one routed channel's buffer half.
  std::vector<uint8_t> half(int32_t channel, int32_t index) const;
  int32_t message(int32_t selector, int32_t value);
  void rate_changed(double rate);
  // A stalled driver makes no buffer switches.
  void stall(bool stalled);

  // Driver side, for the simulated driver object.
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

struct SimState;

class SimAudio : public AudioBackend {
 public:
  // "Speakers" (the default) and "Headphones", stereo float at 48 kHz.
  SimAudio();
  ~SimAudio() override;

  static SimEndpointSpec stereo_float_endpoint(std::string id, std::string name);

  uint32_t initialize_thread() override;
  void uninitialize_thread() override;
  AudioResult<std::unique_ptr<DeviceEnumerator>> create_device_enumerator() override;
  Registry& registry() override { return registry_; }
  AudioResult<std::unique_ptr<AsioDriver>> create_asio_driver(const std::string& clsid) override;

  // The device table. Removing an endpoint unplugs it: its streams stop
  // getting events and their calls fail as invalidated.
  void add_endpoint(SimEndpointSpec spec);
  void remove_endpoint(const std::string& id);
  void clear_endpoints();
  // The device is reconfigured under its streams: their calls fail as
  // invalidated while their events keep coming.
  void invalidate(const std::string& id);
  void update_endpoint(const std::string& id, const std::function<void(SimEndpointSpec&)>& change);
  void set_default(std::optional<std::string> id);
  void set_default_error(bool fails);   // the default endpoint cannot be read
  void set_enumerator_error(bool fails);
  void set_enumeration_error(bool fails);
  void set_thread_init_error(bool fails);

  // A stalled device sends no events and its clock stands still.
  void stall(const std::string& id, bool stalled);
  // Moves the device clock's reported position by `frames` (negative: back).
  void shift_clock(const std::string& id, int64_t frames);
  SimTap tap(const std::string& id) const;
  // Whether tap() has anything to give (on by default): off, the devices keep
  // no record of what they play in memory; the tap folder's files still grow.
  void keep_taps(bool keep);
  // The folder of the taps' files (kSimTapDirVariable's at the start; empty:
  // none), for the endpoints' next first writes.
  void set_tap_folder(std::string folder);
  void clear_tap(const std::string& id);
  // Streams on the endpoint that are started now.
  int running_streams(const std::string& id) const;
  // Feeds a packet to the endpoint's running loopback captures, as if the
  // system mixed it at `qpc_us` (tests: silent packets, gaps, foreign sound).
  void feed_loopback(const std::string& id, std::vector<uint8_t> bytes, uint32_t frames, uint32_t flags,
                     uint64_t qpc_us);

  void add_asio_driver(const std::string& clsid, SimAsioDriverSpec spec);
  // The live driver registered under the class id (any letter case).
  std::shared_ptr<SimAsioDevice> asio_device(const std::string& clsid) const;

 private:
  std::shared_ptr<SimState> state_;
  Registry registry_;
};

}  // namespace vt::os
