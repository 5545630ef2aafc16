// What the updater asks of a release store: one check of a manifest address
// and the download of the package it announces, with the package's signature
// checked before it is handed back.
//
// The manifest: {"version", "notes", "pub_date" (RFC 3339), "platforms":
// {"linux-x86_64": {"url", "signature"}}}, the signature being the base64 of
// the package's minisign signature file. Addresses must be https; plain http
// is taken only to 127.0.0.1 and only when the client was built for a web
// service on this machine.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/updater/update_status.h"
#include "os/result.h"

namespace vt::app {

// The failure that means no address gave a usable release description.
inline constexpr std::string_view kNoValidRelease = "Could not fetch a valid release JSON from the remote";
inline constexpr std::string_view kPlatformKey = "linux-x86_64";
inline constexpr auto kUpdateRequestTimeout = std::chrono::seconds(30);

// The parser's text when `url` is not an absolute address; the installer's
// when it is not one the installer takes (not https).
Status check_update_address(const UpdaterConfig& config, const std::string& url);

// Seconds since 1970 UTC of an RFC 3339 date and time with its offset.
std::optional<int64_t> parse_rfc3339(std::string_view text);

// The release a manifest describes for this platform; nothing when the text
// is not JSON, the version is not a semantic version or this platform has
// no package.
std::optional<AnnouncedUpdate> read_release_manifest(std::string_view body);

struct ReleaseCheck {
  enum class Kind { update, none, failed } kind = Kind::none;
  std::optional<AnnouncedUpdate> update;
  std::string text;  // failed: the display text
};

// GETs the manifest at `url` with `headers` and answers the release when
// `counts` accepts its version. An error status or a manifest that can't be
// used fails with `kNoValidRelease`.
ReleaseCheck check_release(const UpdaterConfig& config, const std::string& url, const HeaderList& headers,
                           const std::function<bool(std::string_view version)>& counts);

struct PackageDownload {
  enum class Kind {
    verified,       // `bytes` holds the package, its signature checked
    not_signed,     // the signature does not hold
    wrong_version,  // signed for another version, or for none
    failed,         // `text` says why
    stopped,        // `on_chunk` said stop
  } kind = Kind::failed;
  std::string bytes;
  std::string text;
};

// The largest package kept in memory.
inline constexpr uint64_t kMaxPackageBytes = uint64_t(512) << 20;

// Downloads `update`'s package with the check's headers (and `Accept`
// "application/octet-stream" unless they hold one). `on_chunk` hears of each
// piece with its length and the announced length; answering false stops the
// download. The 30 s bound a connection and any stretch without a byte, not
// the whole transfer.
PackageDownload download_package(const UpdaterConfig& config, const AnnouncedUpdate& update,
                                 const std::function<bool(uint64_t chunk, std::optional<uint64_t> total)>& on_chunk);

}  // namespace vt::app
