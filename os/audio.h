// The audio platform layer: render endpoints shaped after the calls the output
// code makes (enumerate endpoints and the default, ids and friendly names, the
// mix format, device periods, exclusive formats, initialise a stream with an
// event callback, render buffers, padding, device clock, start and stop),
// the installed ASIO driver list as a registry tree, and the ASIO driver
// interface. Results carry the device's 32-bit status codes because callers
// turn particular codes into particular texts.
//
// One back end is installed per process (`audio_backend()`): the program
// installs ALSA's (os/audio_alsa.h) or the simulation (os/audio_sim.h), which
// tests construct and install; nothing installed means the simulation.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "os/unicode.h"

namespace vt::os {

// Status codes as the devices report them.
inline constexpr uint32_t kAudioOk = 0;
inline constexpr uint32_t kAudioFalse = 1;  // success, "already so"
inline constexpr uint32_t kAudioFail = 0x80004005;
inline constexpr uint32_t kAudioNoInterface = 0x80004002;
inline constexpr uint32_t kAudioNotFound = 0x80070490;
inline constexpr uint32_t kAudioDeviceInvalidated = 0x88890004;
inline constexpr uint32_t kAudioUnsupportedFormat = 0x88890008;
inline constexpr uint32_t kAudioDeviceInUse = 0x8889000A;
inline constexpr uint32_t kAudioBufferSizeNotAligned = 0x88890019;
inline constexpr uint32_t kAudioBufferTooLarge = 0x88890006;

inline bool audio_succeeded(uint32_t code) { return (code & 0x80000000u) == 0; }

// A failed device call: its code and the description attached to it, if any.
struct AudioError {
  uint32_t code = kAudioFail;
  std::string description;
};

template <class T>
class [[nodiscard]] AudioResult {
 public:
  AudioResult(T value) : value_(std::move(value)) {}
  AudioResult(AudioError error) : error_(std::move(error)) {}
  bool ok() const { return value_.has_value(); }
  explicit operator bool() const { return ok(); }
  T& value() { return *value_; }
  const T& value() const { return *value_; }
  T* operator->() { return &*value_; }
  T& operator*() { return *value_; }
  const AudioError& error() const { return error_; }

 private:
  std::optional<T> value_;
  AudioError error_;
};

struct AudioDone {};
using AudioStatus = AudioResult<AudioDone>;

// The system's message for a status code, trailing white space removed;
// empty when it has none.
std::string audio_code_message(uint32_t code);

// Sample format of a stream or endpoint, as the device describes it.
enum class FormatTag : uint16_t { pcm = 1, ieee_float = 3, extensible = 0xFFFE };
enum class SubFormat : uint8_t { none, pcm, ieee_float, other };

struct WaveFormatEx {
  uint16_t format_tag = 0;
  uint16_t channels = 0;
  uint32_t samples_per_sec = 0;
  uint32_t avg_bytes_per_sec = 0;
  uint16_t block_align = 0;
  uint16_t bits_per_sample = 0;
  uint16_t cb_size = 0;  // 22 for an extensible format
  // Extensible part, read only when format_tag is 0xFFFE.
  uint16_t valid_bits_per_sample = 0;
  uint32_t channel_mask = 0;
  SubFormat sub_format = SubFormat::none;

  bool operator==(const WaveFormatEx&) const = default;
};

enum class ShareMode : uint8_t { shared, exclusive };
inline constexpr uint32_t kStreamFlagEventCallback = 0x40000;
inline constexpr uint32_t kStreamFlagLoopback = 0x20000;  // capture what a render endpoint plays

// Packet flags of a capture buffer.
inline constexpr uint32_t kBufferFlagDataDiscontinuity = 0x1;
inline constexpr uint32_t kBufferFlagSilent = 0x2;

struct CapturePacket {
  const uint8_t* data = nullptr;  // may be null for a silent packet
  uint32_t frames = 0;
  uint32_t flags = 0;
  uint64_t qpc_position = 0;  // 100-ns units of the time base
};

class AudioCaptureClient {
 public:
  virtual ~AudioCaptureClient() = default;
  // Frames in the next packet; 0 when none waits.
  virtual AudioResult<uint32_t> get_next_packet_size() = 0;
  virtual AudioResult<CapturePacket> get_buffer() = 0;
  virtual AudioStatus release_buffer(uint32_t frames) = 0;
};

// What an event waits on for a device that shows its periods through
// descriptors of its own (ALSA's poll descriptors) instead of signalling.
class AudioWaiter {
 public:
  virtual ~AudioWaiter() = default;
  // Audio thread: true when a period is due, or the device wants looking at,
  // within the time-out.
  virtual bool wait(uint32_t timeout_ms) = 0;
};

// An auto-reset event the device signals once per period.
class AudioEvent {
 public:
  virtual ~AudioEvent() = default;
  // True when signalled within the time-out.
  virtual bool wait(uint32_t timeout_ms) = 0;
  virtual void signal() = 0;
  // From now on the waits are the device's own. Called by the device's
  // client on the thread that waits, before its first wait.
  virtual void bind(std::shared_ptr<AudioWaiter> waiter) = 0;
};
std::shared_ptr<AudioEvent> create_audio_event();

class AudioRenderClient {
 public:
  virtual ~AudioRenderClient() = default;
  // Audio thread: space for `frames` frames in the device buffer.
  virtual AudioResult<uint8_t*> get_buffer(uint32_t frames) = 0;
  virtual AudioStatus release_buffer(uint32_t frames, uint32_t flags) = 0;
};

struct ClockPosition {
  uint64_t position = 0;  // in units of the clock frequency
  uint64_t qpc_hns = 0;   // time base of that position, 100-ns units
};

class AudioClock {
 public:
  virtual ~AudioClock() = default;
  virtual AudioResult<uint64_t> get_frequency() = 0;
  virtual AudioResult<ClockPosition> get_position() = 0;
};

struct DevicePeriods {
  int64_t default_hns = 0;
  int64_t minimum_hns = 0;
};

struct EnginePeriods {
  uint32_t default_frames = 0;
  uint32_t fundamental_frames = 0;
  uint32_t min_frames = 0;
  uint32_t max_frames = 0;
};

class AudioClient {
 public:
  virtual ~AudioClient() = default;
  virtual AudioResult<WaveFormatEx> get_mix_format() = 0;
  virtual AudioResult<DevicePeriods> get_device_period() = 0;
  // The small-period interface; false when the endpoint lacks it.
  virtual bool has_client3() = 0;
  virtual AudioResult<EnginePeriods> get_shared_mode_engine_period(const WaveFormatEx& format) = 0;
  // Success code when the format is accepted in that mode.
  virtual uint32_t is_format_supported(ShareMode mode, const WaveFormatEx& format) = 0;
  virtual AudioStatus initialize(ShareMode mode, uint32_t flags, int64_t buffer_hns, int64_t periodicity_hns,
                                 const WaveFormatEx& format) = 0;
  virtual AudioStatus initialize_shared_audio_stream(uint32_t flags, uint32_t period_frames,
                                                     const WaveFormatEx& format) = 0;
  virtual AudioResult<uint32_t> get_buffer_size() = 0;
  virtual AudioResult<int64_t> get_stream_latency() = 0;  // 100-ns units
  virtual AudioResult<uint32_t> get_current_padding() = 0;
  virtual AudioStatus set_event_handle(std::shared_ptr<AudioEvent> event) = 0;
  virtual AudioResult<std::shared_ptr<AudioRenderClient>> get_render_client() = 0;
  virtual AudioResult<std::shared_ptr<AudioClock>> get_clock() = 0;
  // After a shared-mode initialise with the loopback flag.
  virtual AudioResult<std::shared_ptr<AudioCaptureClient>> get_capture_client() = 0;
  virtual AudioStatus start() = 0;
  virtual AudioStatus stop() = 0;
};

class AudioEndpoint {
 public:
  virtual ~AudioEndpoint() = default;
  virtual AudioResult<std::u16string> get_id() = 0;
  virtual AudioResult<std::string> friendly_name() = 0;
  virtual AudioResult<std::unique_ptr<AudioClient>> activate() = 0;
};

class EndpointCollection {
 public:
  virtual ~EndpointCollection() = default;
  virtual AudioResult<uint32_t> count() = 0;
  virtual AudioResult<std::shared_ptr<AudioEndpoint>> item(uint32_t index) = 0;
};

// Render endpoints only, console role only: nothing here asks for others.
class DeviceEnumerator {
 public:
  virtual ~DeviceEnumerator() = default;
  virtual AudioResult<std::unique_ptr<EndpointCollection>> enum_active_render_endpoints() = 0;
  virtual AudioResult<std::shared_ptr<AudioEndpoint>> default_render_endpoint() = 0;
  virtual AudioResult<std::shared_ptr<AudioEndpoint>> get_device(const std::u16string& id) = 0;
};

// ---- The registry tree holding the installed ASIO drivers ----

inline constexpr uint32_t kRegOk = 0;
inline constexpr uint32_t kRegNotFound = 2;
inline constexpr uint32_t kRegMoreData = 234;
inline constexpr uint32_t kRegNoMoreItems = 259;
inline constexpr uint32_t kRegWrongType = 13;

enum class RegType : uint8_t { sz, dword, binary };

struct RegistryNode;
using RegistryKey = std::shared_ptr<const RegistryNode>;

struct RegValueRead {
  uint32_t status = kRegNotFound;
  std::vector<char16_t> data;  // as stored, with its terminator
  uint32_t bytes = 0;          // bytes written, terminator included
};

// An in-memory tree of keys with values, in insertion order (the order the
// subkeys enumerate in). Safe to use from several threads.
class Registry {
 public:
  Registry();
  ~Registry();
  // Opens "HKEY_LOCAL_MACHINE\<path>" for reading; nothing when absent.
  std::optional<RegistryKey> open_machine_key(const std::u16string& path);
  // Name of the subkey at `index`, or kRegNoMoreItems / kRegMoreData (the
  // name and its terminator need more than `capacity` units).
  std::pair<uint32_t, std::u16string> enum_key(const RegistryKey& key, uint32_t index, uint32_t capacity);
  // A string value of `sub_key` (empty: the key itself), read into a buffer
  // of `capacity_bytes` bytes: kRegWrongType for a value of another type,
  // kRegMoreData when the value and its terminator do not fit.
  RegValueRead get_string_value(const RegistryKey& key, const std::u16string& sub_key, const std::u16string& name,
                                uint32_t capacity_bytes);

  // Writing, for set-up and tests; keys on the path are made as needed.
  void set_string(const std::u16string& path, const std::u16string& name, const std::u16string& value);
  void set_dword(const std::u16string& path, const std::u16string& name, uint32_t value);
  void add_key(const std::u16string& path);
  void remove_key(const std::u16string& path);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// ---- The ASIO driver interface ----

inline constexpr int32_t kAseOk = 0;
inline constexpr int32_t kAseSuccess = 0x3F4847A0;
inline constexpr int32_t kAseNotPresent = -1000;
inline constexpr int32_t kAseHwMalfunction = -999;
inline constexpr int32_t kAseInvalidParameter = -998;
inline constexpr int32_t kAseInvalidMode = -997;
inline constexpr int32_t kAseSpNotAdvancing = -996;
inline constexpr int32_t kAseNoClock = -995;
inline constexpr int32_t kAseNoMemory = -994;

struct AsioChannelInfo {
  int32_t channel = 0;
  int32_t is_input = 0;
  int32_t is_active = 0;
  int32_t channel_group = 0;
  int32_t type = -1;
  char name[32] = {};
};

struct AsioSamples {
  uint32_t hi = 0;
  uint32_t lo = 0;
};

struct AsioTimeInfo {
  double speed = 0.0;
  AsioSamples system_time;  // nanoseconds
  AsioSamples sample_position;
  double sample_rate = 0.0;
  uint32_t flags = 0;  // 2: the sample position is valid
  char reserved[12] = {};
};

struct AsioTimeCode {
  double speed = 0.0;
  AsioSamples time_code_samples;
  uint32_t flags = 0;
  char future[64] = {};
};

struct AsioTime {
  int32_t reserved[4] = {};
  AsioTimeInfo time_info;
  AsioTimeCode time_code;
};

// One buffer pair the host asks for; the driver fills in both halves.
struct AsioBufferInfo {
  int32_t is_input = 0;
  int32_t channel_num = 0;
  void* buffers[2] = {nullptr, nullptr};
};

// The host's four callbacks, in the order the driver expects them.
struct AsioCallbacks {
  void (*buffer_switch)(int32_t index, int32_t direct_process) = nullptr;
  void (*sample_rate_did_change)(double rate) = nullptr;
  int32_t (*asio_message)(int32_t selector, int32_t value, void* message, double* optional) = nullptr;
  AsioTime* (*buffer_switch_time_info)(AsioTime* params, int32_t index, int32_t direct_process) = nullptr;
};

struct AsioClockSource {
  int32_t index = 0;
  int32_t associated_channel = -1;
  int32_t associated_group = -1;
  int32_t is_current = 0;
  char name[32] = {};
};

// One created driver object, its operations in the driver interface's slot
// order (the object's lifetime stands for the reference counting); every call
// happens on the thread that created it, except that the driver calls the
// callbacks on a thread of its own.
class AsioDriver {
 public:
  virtual ~AsioDriver() = default;
  virtual int32_t init(void* system_handle) = 0;  // non-zero on success
  virtual void get_driver_name(char name[64]) = 0;
  virtual int32_t get_driver_version() = 0;
  virtual void get_error_message(char message[128]) = 0;
  virtual int32_t start() = 0;
  virtual int32_t stop() = 0;
  virtual int32_t get_channels(int32_t* inputs, int32_t* outputs) = 0;
  virtual int32_t get_latencies(int32_t* input, int32_t* output) = 0;
  virtual int32_t get_buffer_size(int32_t* min, int32_t* max, int32_t* preferred, int32_t* granularity) = 0;
  virtual int32_t can_sample_rate(double rate) = 0;
  virtual int32_t get_sample_rate(double* rate) = 0;
  virtual int32_t set_sample_rate(double rate) = 0;
  virtual int32_t get_clock_sources(AsioClockSource* clocks, int32_t* count) = 0;
  virtual int32_t set_clock_source(int32_t reference) = 0;
  virtual int32_t get_sample_position(AsioSamples* position, AsioSamples* time_stamp) = 0;
  virtual int32_t get_channel_info(AsioChannelInfo* info) = 0;
  virtual int32_t create_buffers(AsioBufferInfo* infos, int32_t count, int32_t frames,
                                 const AsioCallbacks* callbacks) = 0;
  virtual int32_t dispose_buffers() = 0;
  virtual int32_t control_panel() = 0;
  virtual int32_t future(int32_t selector, void* option) = 0;
  virtual int32_t output_ready() = 0;
};

// ---- The back end ----

class AudioBackend {
 public:
  virtual ~AudioBackend() = default;
  // Per-thread apartment set-up; S_OK, S_FALSE or a failure code.
  virtual uint32_t initialize_thread() = 0;
  virtual void uninitialize_thread() = 0;
  virtual AudioResult<std::unique_ptr<DeviceEnumerator>> create_device_enumerator() = 0;
  virtual Registry& registry() = 0;  // the machine-wide keys
  // A driver object for a registered class id ("{...}").
  virtual AudioResult<std::unique_ptr<AsioDriver>> create_asio_driver(const std::string& clsid) = 0;
};

AudioBackend& audio_backend();

// The apartment set-up of the calling thread for one scope: undone at its end
// when it succeeded.
class AudioThreadScope {
 public:
  explicit AudioThreadScope(AudioBackend& backend)
      : backend_(backend), ready_(audio_succeeded(backend.initialize_thread())) {}
  ~AudioThreadScope() {
    if (ready_) backend_.uninitialize_thread();
  }
  AudioThreadScope(const AudioThreadScope&) = delete;
  AudioThreadScope& operator=(const AudioThreadScope&) = delete;

 private:
  AudioBackend& backend_;
  bool ready_;
};
// Replaces the process's back end (tests install a fresh simulation).
void set_audio_backend(std::shared_ptr<AudioBackend> backend);

// Our switch: "sim" makes the program play on the simulated endpoints.
inline constexpr const char* kAudioBackendVariable = "VANTZ_AUDIO";
// The program's back end: the simulation without a window or when the switch
// asks for it, ALSA otherwise.
std::shared_ptr<AudioBackend> make_program_audio_backend(bool headless);

// Pro-audio scheduling for the calling thread; false when refused.
bool enter_pro_audio_scheduling();
void leave_pro_audio_scheduling();
// CPU time (user plus kernel) of the calling thread, microseconds.
std::optional<uint64_t> current_thread_cpu_us();

}  // namespace vt::os
