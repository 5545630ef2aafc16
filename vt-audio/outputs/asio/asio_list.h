// The installed ASIO drivers and what the last look at each found. The list
// comes from the machine's "SOFTWARE\ASIO" key on every call; the details
// cache is process-wide, keyed by the driver id exactly as its caller had it,
// and its lock is held only for a lookup, an insert or an error update.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "os/audio.h"
#include "os/result.h"

namespace vt::audio {

struct AsioDriverEntry {
  std::string id;     // "asio:" + upper-case class id without braces
  std::string name;   // "Description", or the subkey's name
  std::string clsid;  // "{" + upper-case class id + "}"
};

struct AsioOutputChannel {
  std::string name;
  uint64_t index = 0;
  int32_t sample_type = -1;  // -1: the driver would not describe the channel
  bool supported = false;
};

struct AsioBufferSizes {
  int32_t min = 0;
  int32_t max = 0;
  int32_t preferred = 0;
  int32_t granularity = 0;  // -1: powers of two; 0: only the preferred size
};

struct AsioDriverDetails {
  std::string driver_name;
  std::vector<AsioOutputChannel> outputs;
  std::vector<uint32_t> rates;
  std::vector<uint32_t> allowed_buffers;
  std::optional<std::string> error;
  uint64_t inputs = 0;
  double rate = 0.0;
  AsioBufferSizes buffer;
  int32_t output_latency = 0;
};

// The nine little-endian sample types the engine can write.
bool asio_sample_type_supported(int32_t type);

std::vector<AsioDriverEntry> list_asio_drivers();
Result<AsioDriverEntry> find_asio_driver(std::string_view id);
// A string value as the driver list reads it: nothing on any failure.
std::optional<std::string> read_registry_text(const os::RegistryKey& key, const std::string& sub_key,
                                              const std::string& value_name);

// Call on the thread that created the driver; never fails.
AsioDriverDetails query_asio_details(os::AsioDriver& driver);
std::vector<uint32_t> allowed_buffer_sizes(const AsioBufferSizes& sizes);
std::string read_driver_text(const char* bytes, size_t capacity);

std::optional<AsioDriverDetails> cached_asio_details(const std::string& id);
void cache_asio_details(const std::string& id, AsioDriverDetails details);
void note_asio_error(const std::string& id, const std::string& message);
AsioDriverDetails clone_asio_details(const AsioDriverDetails& details);

}  // namespace vt::audio
