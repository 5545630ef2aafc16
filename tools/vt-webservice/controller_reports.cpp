/*
 * Checks two kinds of incoming report and appends the accepted ones to in-memory lists. The checks
 * run in order without the lock, and the first failure decides the answer. The lock then covers
 * both taking the id and appending, because the id is the list's size plus one; it stays unique
 * since nothing here removes entries.
 */
#include "tools/vt-webservice/controller_reports.h"

#include <algorithm>
#include <array>
#include <string_view>

namespace vt::webservice {
namespace {

using json = nlohmann::json;

CloudAnswer refuse(const std::string& error) { return {422, {{"error", error}}}; }

// Rejects extra keys only: missing ones, and an empty object, pass.
bool only_keys(const json& o, std::initializer_list<std::string_view> allowed) {
  for (const auto& [key, value] : o.items())
    if (std::find(allowed.begin(), allowed.end(), key) == allowed.end()) return false;
  return true;
}

// Text made only of blanks counts as missing.
bool text(const json& v) { return v.is_string() && v.get<std::string>().find_first_not_of(" \t\r\n") != std::string::npos; }
bool text_or_null(const json& v, std::size_t max) { return v.is_null() || (v.is_string() && v.get<std::string>().size() <= max); }
// Characters, not bytes, of UTF-8 text.
std::size_t characters(const std::string& s) {
  // UTF-8 continuation bytes have the top bits 10 and are skipped, so "é", bytes C3 A9, counts as
  // one.
  return std::size_t(std::count_if(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

constexpr std::array<std::string_view, 10> kCategories = {"not_detected", "wrong_action", "jog_scratch", "pads", "load_browser",
                                                          "mixer", "headphones", "led_output", "audio", "other"};

}  // namespace

CloudAnswer ControllerReports::issue_report(const std::string& device, const json& body) {
  if (!body.is_object() || !only_keys(body, {"packageId", "category", "description", "meta"}))
    return refuse("A report holds only packageId, category, description and meta.");
  const json category = body.value("category", json());
  // The type is tested first because get<std::string>() throws on other types.
  if (!category.is_string() || std::find(kCategories.begin(), kCategories.end(), category.get<std::string>()) == kCategories.end())
    return refuse("Unknown category.");
  const json description = body.value("description", json());
  if (!description.is_string() || characters(description.get<std::string>()) < 4 || characters(description.get<std::string>()) > 2000)
    return refuse("Describe the problem in 4 to 2000 characters.");
  // A missing packageId reads as null and is accepted.
  if (!text_or_null(body.value("packageId", json()), 80)) return refuse("packageId must be a package id or null.");
  // A missing meta counts as an empty object and passes; an explicit null is refused.
  const json meta = body.value("meta", json::object());
  if (!meta.is_object() || !only_keys(meta, {"controllerModel", "mappingVersion", "selection", "appVersion", "platform"}))
    return refuse("meta holds only controllerModel, mappingVersion, selection, appVersion and platform.");
  const json selection = meta.value("selection", json::object());
  if (!selection.is_object() || !only_keys(selection, {"kind"})) return refuse("meta.selection holds only its kind.");
  // The default serves this check only; the body is stored as it came, without a platform.
  const json platform = meta.value("platform", json("web"));
  if (platform != "web" && platform != "windows" && platform != "macos" && platform != "linux") return refuse("Unknown platform.");
  std::lock_guard lock(mutex_);
  const std::string id = "issue-" + std::to_string(issues_.size() + 1);
  issues_.push_back({{"id", id}, {"device", device}, {"body", body}});
  return {200, {{"ok", true}, {"id", id}}};
}

CloudAnswer ControllerReports::beta_submit(const std::string& device, const json& body) {
  if (!body.is_object()) return refuse("A JSON object is required.");
  if (!text(body.value("manufacturer", json()))) return refuse("Manufacturer is required.");
  if (!text(body.value("model", json()))) return refuse("Controller model is required.");
  if (!body.value("profile", json()).is_object()) return refuse("A profile is required.");
  // Any other value, or none, falls back to community_mapping instead of being refused.
  const std::string proposed = body.value("proposedCompatibility", json()) == "community_tested" ? "community_tested" : "community_mapping";
  std::lock_guard lock(mutex_);
  const std::string id = "beta-" + std::to_string(submissions_.size() + 1);
  json submission = {{"id", id}, {"status", "received"}, {"proposedCompatibility", proposed}};
  // The stored record also keeps the device and the whole body, while the answer returns just the
  // short submission.
  submissions_.push_back({{"submission", submission}, {"device", device}, {"body", body}});
  return {200, {{"submission", submission}}};
}

// The copy is made under the lock, so later reports do not alter what the caller holds.
json ControllerReports::issue_reports() const {
  std::lock_guard lock(mutex_);
  return issues_;
}

json ControllerReports::beta_submissions() const {
  std::lock_guard lock(mutex_);
  return submissions_;
}

}  // namespace vt::webservice
