// The sampler file cache: the page keeps a copy of every sample-library file
// it fetched from the web service and reads it back when the service cannot
// be reached. One file per id, named by the id's SHA-256, so no id text ever
// becomes part of a path. No index, no cap, nothing else touches it.
#include <openssl/sha.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <system_error>

#include "app/protocol/audio/audio_routes.h"
#include "app/store/recording.h"
#include "os/files.h"

namespace vt::app {
namespace {

constexpr size_t kMaxIdBytes = 1024;
constexpr size_t kMaxSampleBytes = size_t(64) << 20;

bool valid_id(const std::optional<std::string>& id) { return id && !id->empty() && id->size() <= kMaxIdBytes; }

Status write_whole(const std::filesystem::path& path, std::string_view bytes) {
  errno = 0;
  std::FILE* f = std::fopen(path.c_str(), "wbe");
  if (!f) return make_error(std::strerror(errno));
  const bool wrote = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  const int write_errno = errno;
  const bool closed = std::fclose(f) == 0;
  if (!wrote) return make_error(std::strerror(write_errno ? write_errno : EIO));
  if (!closed) return make_error(std::strerror(errno));
  return {};
}

}  // namespace

std::filesystem::path sample_cache_path(const std::filesystem::path& data_dir, std::string_view id) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(id.data()), id.size(), digest);
  static const char* const kHex = "0123456789abcdef";
  std::string name;
  for (unsigned char b : digest) {
    name.push_back(kHex[b >> 4]);
    name.push_back(kHex[b & 15]);
  }
  return data_dir / "cache" / "samples" / name;
}

ProtocolResponse sampler_cache_get(const std::filesystem::path& data_dir, const std::optional<std::string>& id) {
  if (!valid_id(id)) return error_response(400, "no id");
  auto bytes = os::read_file(sample_cache_path(data_dir, *id));
  if (!bytes) return error_response(404, "not cached");
  return bytes_response(std::move(*bytes));
}

ProtocolResponse sampler_cache_put(const std::filesystem::path& data_dir, const std::optional<std::string>& id,
                                   std::string_view body) {
  if (!valid_id(id)) return error_response(400, "no id");
  if (body.empty() || body.size() > kMaxSampleBytes) return error_response(400, "no sample, or too big");
  const std::filesystem::path file = sample_cache_path(data_dir, *id);
  std::error_code ignored;
  std::filesystem::create_directories(file.parent_path(), ignored);
  std::filesystem::path part = file;
  part += ".part";
  if (Status wrote = write_whole(part, body); !wrote) return io_error_response(wrote.error());
  std::error_code renamed;
  std::filesystem::rename(part, file, renamed);
  if (renamed) return error_response(500, renamed.message());
  return json_response(200, nlohmann::json{{"bytes", body.size()}, {"ok", true}});
}

}  // namespace vt::app
