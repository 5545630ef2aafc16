// The ASIO host session: the "asio-driver" thread that creates and
// initialises one ASIO driver, settles its rate and buffer size, routes the
// master and cue buses onto its output channels, creates its buffers with the
// host callbacks, starts it, reports once to the opener and then watches it
// every 20 ms until it is stopped, asks for a reset or falls silent. The audio
// work runs in the driver's own callback thread (asio_host_callbacks.h).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "os/audio.h"
#include "os/result.h"
#include "vt-audio/outputs/asio/asio_list.h"
#include "vt-audio/outputs/output_stream.h"

namespace vt::audio {

// Whether an ASIO session holds the process-wide slot.
bool asio_session_active();

// The body of the "asio-driver" thread.
StreamThreadReturn asio_driver_thread(StreamThreadInputs in);

// Creates and initialises one driver on the calling thread (its apartment
// set up); the window handle may be null. The caller releases the driver.
Result<std::unique_ptr<os::AsioDriver>> create_asio_driver(const AsioDriverEntry& entry, void* window);

// One driver output channel the session writes.
struct AsioRoute {
  std::optional<uint8_t> master_side;
  uint64_t channel = 0;
  std::optional<uint8_t> cue_side;

  bool operator==(const AsioRoute&) const = default;
};

// The master and cue pairs checked against `outputs` channels, as routes
// sorted by channel; a channel carrying both sides gets their sum.
std::vector<AsioRoute> asio_routes(const std::optional<ChannelPair>& master, const std::optional<ChannelPair>& cue,
                                   uint64_t outputs);

// Buffer size for a preset from the driver's sizes (nearest allowed size,
// ties to the smaller).
uint32_t asio_buffer_for_preset(uint8_t preset, const AsioBufferSizes& sizes, uint32_t custom_frames);

// The reason text for an ASIO error code.
std::string asio_error_reason(int32_t code);

// What an ASIO sample type reports as a stream format.
struct AsioSampleFormat {
  uint16_t bits = 32;
  uint16_t valid_bits = 32;
  SampleKind kind = SampleKind::int32;
};
AsioSampleFormat asio_sample_format(int32_t type);

}  // namespace vt::audio
