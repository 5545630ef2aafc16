// The small settings and identity files of the data folder: "device.json"
// (the installation's device id), "desktop.json" (`Prefs`) and "updates.json"
// (`UpdatePrefs`).
//
// Every settings record is read by one rule set: a missing, unreadable or
// invalid file gives every field its default, silently, and the file is never
// repaired. Writers replace the whole file through a temporary file, so a
// crash or a full disk never leaves half a file behind.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "os/result.h"

namespace vt::os::json_schema {
struct Type;
}

namespace vt::app {

struct Prefs {
  bool keep_awake = true;
  bool notifications = true;
  bool operator==(const Prefs&) const = default;
};

struct UpdatePrefs {
  std::string channel = "stable";  // "stable" or "beta"
  bool auto_check = true;
  bool operator==(const UpdatePrefs&) const = default;
};

// Reads a settings record file strictly; nothing when the file is missing,
// unreadable or invalid (the caller then takes every default).
std::optional<nlohmann::json> read_settings_file(const std::filesystem::path& path,
                                                 const os::json_schema::Type& type);

Prefs read_prefs(const std::filesystem::path& path);
UpdatePrefs read_update_prefs(const std::filesystem::path& path);

// The written forms: pretty-printed, keys in declared order, no final line break.
std::string prefs_file_text(const Prefs& prefs);
std::string update_prefs_file_text(const UpdatePrefs& prefs);
Status write_prefs(const std::filesystem::path& path, const Prefs& prefs);
Status write_update_prefs(const std::filesystem::path& path, const UpdatePrefs& prefs);

// 36 characters: 8-4-4-4-12 lower-case hex digits of the 16 bytes in order.
std::string device_id_from_bytes(std::span<const uint8_t, 16> bytes);

// The stored device id when "device.json" holds one (a string of at least 8
// bytes, used as stored), else a new one from the secure random source,
// written back compactly; a failed write is ignored. Never fails.
std::string load_or_create_device_id(const std::filesystem::path& path);

}  // namespace vt::app
