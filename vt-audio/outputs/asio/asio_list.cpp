/*
 * Finds the installed ASIO drivers in the registry, asks an opened driver what it offers, and
 * remembers the answers per driver id. A lookup by id walks a fresh listing, so it reflects the
 * registry as it is now. A query makes a series of independent driver calls, and one that fails
 * leaves its part at a default instead of ending the query. The cache functions share one locked
 * map and hand out copies, so no caller keeps a reference into it.
 */
#include "vt-audio/outputs/asio/asio_list.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <unordered_map>

namespace vt::audio {

namespace {

// Matches the cases write_asio_sample handles; a type added here alone would be accepted but its
// buffer never written.
constexpr int32_t kSupportedTypes[] = {16, 17, 18, 19, 20, 24, 25, 26, 27};

bool asio_ok(int32_t code) { return code == os::kAseOk || code == os::kAseSuccess; }

bool is_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::string trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && is_space(uint8_t(s[b]))) ++b;
  while (e > b && is_space(uint8_t(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? char(c - 32) : c; }

// Replaces every invalid UTF-8 sequence by U+FFFD.
std::string repair_utf8(std::string_view in) {
  std::string out;
  size_t i = 0;
  while (i < in.size()) {
    const auto c = uint8_t(in[i]);
    // The lead byte gives the length; 0 marks a byte that cannot start a sequence, such as a stray
    // continuation byte.
    size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    bool good = len > 0 && i + len <= in.size();
    for (size_t k = 1; good && k < len; ++k) good = (uint8_t(in[i + k]) & 0xC0) == 0x80;
    if (good && len > 1) {
      // The mask keeps the lead byte's payload: 0x1F, 0x0F or 0x07 for lengths 2, 3 and 4. C3 A9
      // gives 3, then (3 << 6) | 0x29 = 0xE9.
      uint32_t cp = c & (0x7F >> len);
      for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (uint8_t(in[i + k]) & 0x3F);
      // The smallest code point each length may encode. C0 80 decodes to 0, below 0x80, and is
      // rejected as overlong; surrogates are rejected too.
      const uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
      good = cp >= least[len] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    }
    if (good) {
      out.append(in.substr(i, len));
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      // Skips one byte only, so a valid character right after a bad lead byte survives.
      ++i;
    }
  }
  return out;
}

struct DetailsCache {
  std::mutex lock;
  std::unordered_map<std::string, AsioDriverDetails> entries;
};

DetailsCache& details_cache() {
  static DetailsCache cache;
  return cache;
}

}  // namespace

bool asio_sample_type_supported(int32_t type) {
  return std::find(std::begin(kSupportedTypes), std::end(kSupportedTypes), type) != std::end(kSupportedTypes);
}

std::optional<std::string> read_registry_text(const os::RegistryKey& key, const std::string& sub_key,
                                              const std::string& value_name) {
  auto read = os::audio_backend().registry().get_string_value(key, os::utf8_to_utf16(sub_key),
                                                              os::utf8_to_utf16(value_name), 1024);
  if (read.status != os::kRegOk) return std::nullopt;
  // The byte count includes the terminator: "ABC" is 8 bytes, 4 units, 3 after the subtraction.
  // The cap by the data's own size keeps the copy within what was returned.
  size_t units = read.bytes / 2;
  units = units > 0 ? units - 1 : 0;
  units = std::min<size_t>({units, 512, read.data.size()});
  std::u16string text(read.data.begin(), read.data.begin() + ptrdiff_t(units));
  while (!text.empty() && text.back() == 0) text.pop_back();
  return os::utf16_to_utf8(text);
}

std::vector<AsioDriverEntry> list_asio_drivers() {
  std::vector<AsioDriverEntry> out;
  auto& registry = os::audio_backend().registry();
  auto key = registry.open_machine_key(u"SOFTWARE\\ASIO");
  if (!key) return out;
  for (uint32_t index = 0; index < 256; ++index) {
    auto [status, name16] = registry.enum_key(*key, index, 256);
    if (status != os::kRegOk) break;
    const std::string sub = os::utf16_to_utf8(name16);
    auto clsid = read_registry_text(*key, sub, "CLSID");
    // The id is built from the class id, so a subkey without one cannot be listed.
    if (!clsid) continue;
    auto description = read_registry_text(*key, sub, "Description");
    std::string c = trim(*clsid);
    // Braces are stripped and put back, so "{ab-1}" and "ab-1" both give the id "asio:AB-1" and
    // the class id "{AB-1}".
    size_t b = 0, e = c.size();
    while (b < e && (c[b] == '{' || c[b] == '}')) ++b;
    while (e > b && (c[e - 1] == '{' || c[e - 1] == '}')) --e;
    c = c.substr(b, e - b);
    std::transform(c.begin(), c.end(), c.begin(), ascii_upper);
    out.push_back({"asio:" + c, description && !description->empty() ? *description : sub, "{" + c + "}"});
  }
  return out;
}

Result<AsioDriverEntry> find_asio_driver(std::string_view id) {
  for (auto& entry : list_asio_drivers()) {
    // std::equal takes its length from `id` alone, so a shorter entry would be read past its end
    // without this.
    if (entry.id.size() != id.size()) continue;
    if (std::equal(id.begin(), id.end(), entry.id.begin(),
                   [](char a, char b) { return ascii_upper(a) == ascii_upper(b); }))
      return std::move(entry);
  }
  return make_error("This ASIO driver isn't installed on this PC any more.");
}

std::string read_driver_text(const char* bytes, size_t capacity) {
  // The capacity bounds the scan in case the driver fills the whole array without a terminator.
  size_t n = 0;
  while (n < capacity && bytes[n] != 0) ++n;
  return trim(repair_utf8(std::string_view(bytes, n)));
}

std::vector<uint32_t> allowed_buffer_sizes(const AsioBufferSizes& sizes) {
  // 64-bit arithmetic keeps the stepping below from overflowing near the top of the 32-bit range.
  const int64_t lo = std::max<int64_t>(sizes.min, 1);
  const int64_t hi = std::max<int64_t>({sizes.max, sizes.min, 1});
  const int64_t pref = std::max<int64_t>(sizes.preferred, 1);
  std::vector<uint32_t> out;
  if (sizes.granularity > 0) {
    // Min 64, max 256 and granularity 64 give 64, 128, 192 and 256; the list stops at 64 steps.
    for (int64_t v = lo, n = 0; v <= hi && n < 64; v += sizes.granularity, ++n) out.push_back(uint32_t(v));
  } else if (sizes.granularity == -1) {
    // Min 100 and max 1000 give 128, 256 and 512.
    for (int k = 0; k <= 19; ++k) {
      const int64_t v = int64_t(1) << k;
      if (v >= lo && v <= hi) out.push_back(uint32_t(v));
    }
  }
  // The preferred size is added even outside the limits, so the result is never empty.
  if (std::find(out.begin(), out.end(), uint32_t(pref)) == out.end()) out.push_back(uint32_t(pref));
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

AsioDriverDetails query_asio_details(os::AsioDriver& driver) {
  AsioDriverDetails d;
  // Zeroed first, so a driver that writes nothing yields an empty name.
  char name[64] = {};
  driver.get_driver_name(name);
  d.driver_name = read_driver_text(name, sizeof name);

  int32_t inputs = 0, outputs = 0;
  if (asio_ok(driver.get_channels(&inputs, &outputs))) {
    d.inputs = inputs > 0 ? uint64_t(inputs) : 0;
    for (int32_t j = 0; j < outputs; ++j) {
      os::AsioChannelInfo info;
      info.channel = j;
      AsioOutputChannel ch;
      ch.index = uint64_t(j);
      const std::string fallback = "Out " + std::to_string(j + 1);
      if (asio_ok(driver.get_channel_info(&info))) {
        ch.sample_type = info.type;
        ch.name = read_driver_text(info.name, sizeof info.name);
        if (ch.name.empty()) ch.name = fallback;
      } else {
        // The channel stays in the list, which keeps list position and channel index equal; -1
        // also makes it unsupported.
        ch.sample_type = -1;
        ch.name = fallback;
      }
      ch.supported = asio_sample_type_supported(ch.sample_type);
      d.outputs.push_back(std::move(ch));
    }
  }

  double rate = 0.0;
  // The comparison also turns NaN into 0.
  if (asio_ok(driver.get_sample_rate(&rate))) d.rate = rate > 0.0 ? rate : 0.0;

  for (uint32_t r : {44100u, 48000u, 88200u, 96000u, 176400u, 192000u})
    if (asio_ok(driver.can_sample_rate(double(r)))) d.rates.push_back(r);

  AsioBufferSizes b;
  if (asio_ok(driver.get_buffer_size(&b.min, &b.max, &b.preferred, &b.granularity))) {
    d.buffer = b;
    d.allowed_buffers = allowed_buffer_sizes(b);
  }

  int32_t in_latency = 0, out_latency = 0;
  (void)driver.get_latencies(&in_latency, &out_latency);
  d.output_latency = out_latency;
  return d;
}

AsioDriverDetails clone_asio_details(const AsioDriverDetails& details) { return details; }

std::optional<AsioDriverDetails> cached_asio_details(const std::string& id) {
  auto& cache = details_cache();
  std::lock_guard<std::mutex> lock(cache.lock);
  auto it = cache.entries.find(id);
  if (it == cache.entries.end()) return std::nullopt;
  return clone_asio_details(it->second);
}

void cache_asio_details(const std::string& id, AsioDriverDetails details) {
  auto& cache = details_cache();
  std::lock_guard<std::mutex> lock(cache.lock);
  // Replaces the whole entry, including an error noted earlier.
  cache.entries.insert_or_assign(id, std::move(details));
}

void note_asio_error(const std::string& id, const std::string& message) {
  auto& cache = details_cache();
  std::lock_guard<std::mutex> lock(cache.lock);
  // Details already cached stay beside the error; an unknown id gets an otherwise empty entry,
  // which later lookups do return.
  cache.entries[id].error = message;
}

}  // namespace vt::audio
