/*
 * Works out how a user's folder may be spelled, then strips a JSON value of private members and of
 * those spellings. user_folder_forms builds the list; redact_report_value takes such a list,
 * recurses through arrays and objects, and runs hide_folder on each string once per form, in list
 * order. Calls share no state: a value is moved down the recursion and the cleaned one is handed
 * back up.
 */
#include "app/diagnostics/report_privacy.h"

#include <nlohmann/json.hpp>

#include <array>
#include <string_view>

#include "os/system_info.h"
#include "os/unicode.h"

namespace vt::app {
namespace {

using json = nlohmann::json;

// Keys are compared whole and with their case, so a new private member must be listed in its exact
// spelling.
constexpr std::array<std::string_view, 8> kPrivateKeys{"user",  "token",      "grant",       "email",
                                                       "username", "serialTail", "accessToken", "refreshToken"};

// A short form counts only when it fits the system's 520-unit buffer.
constexpr size_t kShortPathUnits = 520;

std::string ascii_fold(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

bool same_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ascii_fold(a) == ascii_fold(b);
}

bool is_private(std::string_view key) {
  for (std::string_view k : kPrivateKeys)
    if (k == key) return true;
  return false;
}

void hide_folder(std::string& text, const std::string& folder) {
  if (folder.empty()) return;
  // Folding touches only A to Z and keeps the length, so a position found in the folded copy also
  // fits the text itself.
  const std::string needle = ascii_fold(folder);
  const std::string_view marker = kUserFolderMarker;
  size_t from = 0;
  for (;;) {
    // Folded again on each round, since the last replacement may have shifted what follows it.
    size_t at = ascii_fold(text).find(needle, from);
    if (at == std::string::npos) return;
    text.replace(at, folder.size(), marker);
    from = at + marker.size();
  }
}

}  // namespace

std::vector<std::string> user_folder_forms(const std::optional<std::string>& userprofile,
                                           const std::optional<std::string>& home, const os::SystemInfo& info) {
  std::vector<std::string> forms;
  if (userprofile && !userprofile->empty() && os::is_valid_utf8(*userprofile)) {
    forms.push_back(*userprofile);
    if (auto brief = info.short_path(*userprofile)) {
      // The limit counts UTF-16 units rather than UTF-8 bytes; the longest form accepted has 519.
      size_t units = os::utf8_to_utf16(*brief).size();
      if (units >= 1 && units < kShortPathUnits && !same_ignoring_ascii_case(*brief, forms[0])) {
        forms.push_back(*brief);
        return forms;
      }
    }
  }
  if (home && os::is_valid_utf8(*home)) {
    std::string h = *home;
    while (!h.empty() && h.back() == '/') h.pop_back();
    if (!h.empty() && (forms.empty() || !same_ignoring_ascii_case(h, forms[0]))) forms.push_back(std::move(h));
  }
  return forms;
}

json redact_report_value(json value, const std::vector<std::string>& user_folders) {
  if (value.is_string()) {
    std::string& text = value.get_ref<std::string&>();
    for (const std::string& folder : user_folders) hide_folder(text, folder);
    return value;
  }
  if (value.is_array()) {
    for (json& element : value) element = redact_report_value(std::move(element), user_folders);
    return value;
  }
  if (value.is_object()) {
    // A fresh object is filled because erasing members from the one being walked would upset its
    // iterators.
    json kept = json::object();
    for (auto& [key, member] : value.items()) {
      if (is_private(key)) continue;
      kept[key] = redact_report_value(std::move(member), user_folders);
    }
    return kept;
  }
  return value;
}

}  // namespace vt::app
