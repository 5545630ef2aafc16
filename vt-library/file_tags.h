// What a music file's tags and audio properties give the library. Tags and
// properties come from TagLib; raw ADTS ".aac" streams, which TagLib cannot
// read, come from FFmpeg's demuxer.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "os/result.h"

namespace vt::library {

struct FileTags {
  std::optional<std::string> title{}, artist{}, album{}, genre{};
  std::optional<std::string> tag_key{};  // 1 to 8 bytes, trimmed
  std::optional<double> tag_bpm{};       // 20 to 999
  std::optional<uint64_t> duration_ms{};  // none when 0
  std::optional<uint32_t> sample_rate{};
  std::optional<uint8_t> channels{};
  std::optional<uint32_t> bitrate_kbps{};
  std::string codec = "other";
  // Why the file is broken although it was read (an MPEG file cut short):
  // the scan records it as the file's scan error.
  std::optional<std::string> damage{};
};

// Reads the file's tags by the type its extension names, and by its content
// when that fails, with the length fitted to the file. The error is the
// reader's. Never changes the file.
Result<FileTags> read_file_tags(const std::filesystem::path& path);

// An MPEG file cut short (a copy that stopped, a download that broke off)
// keeps its header's length, which it no longer holds: when the file's bytes
// at its bit rate last less than 90 % of that length, the length is what
// they last, and the file is said to be cut short.
inline constexpr double kHeldShare = 0.9;
void fit_length_to_file(FileTags& tags, uint64_t file_bytes);

// Unicode white space trimmed at both ends, then NULs stripped at both ends;
// empty gives none.
std::optional<std::string> clean_tag_text(std::string_view text);
// The leading run of digits, "," and "." of the trimmed text, "," read as
// "."; none unless it parses to a value from 20 to 999.
std::optional<double> parse_tag_bpm(std::string_view text);
// Trimmed; kept when 1 to 8 bytes long.
std::optional<std::string> clean_tag_key(std::string_view text);

}  // namespace vt::library
