/*
 * Turns the data folder's small JSON files into plain structs and back. Both preference readers go
 * through read_settings_file with a schema, then copy the fields out; the writers format the text
 * by hand and pass it to the atomic file writer. The device id takes another path: it is parsed
 * without a schema, and created and stored when no usable one is found.
 */
#include "app/store/settings.h"

#include <array>

#include <nlohmann/json.hpp>

#include "os/files.h"
#include "os/random.h"
#include "os/strict_json.h"

namespace vt::app {

using nlohmann::json;
namespace js = os::json_schema;

namespace {

const js::Type& prefs_type() {
  // Built once on first use and then shared. The defaults here repeat those in the struct: these
  // belong to the schema, the struct's apply when no record could be read at all, so change both
  // together.
  static const js::Type t = js::record("Prefs", {
                                                    js::field("keepAwake", js::boolean(), true),
                                                    js::field("notifications", js::boolean(), true),
                                                });
  return t;
}

const js::Type& update_prefs_type() {
  static const js::Type t = js::record("UpdatePrefs", {
                                                          js::field("channel", js::string(), "stable"),
                                                          js::field("autoCheck", js::boolean(), true),
                                                      });
  return t;
}

// A JSON string literal with the standard escapes, non-ASCII kept as UTF-8.
std::string json_string(const std::string& s) { return os::dump_compact(json(s)); }

}  // namespace

std::optional<json> read_settings_file(const std::filesystem::path& path, const js::Type& type) {
  auto bytes = os::read_state_file(path);
  if (!bytes) return std::nullopt;
  auto r = os::read_strict(*bytes, type);
  if (!r) return std::nullopt;
  // Moves the parsed value out of the result, which saves copying the whole document.
  return std::move(r).value();
}

Prefs read_prefs(const std::filesystem::path& path) {
  Prefs p;
  if (auto v = read_settings_file(path, prefs_type())) {
    p.keep_awake = (*v)["keepAwake"].get<bool>();
    p.notifications = (*v)["notifications"].get<bool>();
  }
  return p;
}

UpdatePrefs read_update_prefs(const std::filesystem::path& path) {
  UpdatePrefs p;
  if (auto v = read_settings_file(path, update_prefs_type())) {
    p.channel = (*v)["channel"].get<std::string>();
    p.auto_check = (*v)["autoCheck"].get<bool>();
  }
  // The schema accepts any string as channel, so an unknown one such as "nightly" is turned into
  // "stable" here and callers see just the two known values.
  if (p.channel != "beta" && p.channel != "stable") p.channel = "stable";
  return p;
}

std::string prefs_file_text(const Prefs& p) {
  return std::string("{\n  \"keepAwake\": ") + (p.keep_awake ? "true" : "false") +
         ",\n  \"notifications\": " + (p.notifications ? "true" : "false") + "\n}";
}

std::string update_prefs_file_text(const UpdatePrefs& p) {
  // The channel is text and needs quoting and escaping; the flag is written as a bare literal.
  return "{\n  \"channel\": " + json_string(p.channel) + ",\n  \"autoCheck\": " +
         (p.auto_check ? "true" : "false") + "\n}";
}

Status write_prefs(const std::filesystem::path& path, const Prefs& prefs) {
  return os::write_file_atomic(path, prefs_file_text(prefs));
}

Status write_update_prefs(const std::filesystem::path& path, const UpdatePrefs& prefs) {
  return os::write_file_atomic(path, update_prefs_file_text(prefs));
}

std::string device_id_from_bytes(std::span<const uint8_t, 16> bytes) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < 16; ++i) {
    // A dash goes in front of bytes 4, 6, 8 and 10. Each byte gives two digits, so the groups hold
    // 4, 2, 2, 2 and 6 bytes, that is 8-4-4-4-12 digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    // High half first, then the low half: 0x3f becomes "3f".
    out += hex[bytes[i] >> 4];
    out += hex[bytes[i] & 15];
  }
  return out;
}

std::string load_or_create_device_id(const std::filesystem::path& path) {
  if (auto bytes = os::read_state_file(path)) {
    if (auto v = os::parse_json(*bytes); v && v->is_object()) {
      auto it = v->find("deviceId");
      // A missing, non-string or shorter id falls through to the creation below, which then
      // replaces the whole file.
      if (it != v->end() && it->is_string() && it->get_ref<const std::string&>().size() >= 8)
        return it->get<std::string>();
    }
  }
  std::array<uint8_t, 16> raw{};
  os::secure_random_bytes(raw);
  // The id is returned even when it could not be stored; the next start then finds none and makes
  // another.
  std::string id = device_id_from_bytes(raw);
  (void)os::write_file_atomic(path, "{\"deviceId\":" + json_string(id) + "}");
  return id;
}

}  // namespace vt::app
