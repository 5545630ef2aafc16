// The privacy pass over the diagnostic report: members that could carry
// credentials or personal data go, and the user's folder becomes
// "%USERPROFILE%" in every text. The JSON the page gets and the plain text
// are both made from its result.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace vt::os {
class SystemInfo;
}

namespace vt::app {

inline constexpr const char* kUserFolderMarker = "%USERPROFILE%";

// The user folder's forms, at most two, in the order the pass applies them:
// USERPROFILE when it is set, valid and not empty; then its short form when
// the system has one that differs ignoring ASCII case, else HOME (without
// trailing slashes) when it is set, is not "/" and differs from the first
// ignoring ASCII case. Linux sets no USERPROFILE, so HOME is what is hidden.
std::vector<std::string> user_folder_forms(const std::optional<std::string>& userprofile,
                                           const std::optional<std::string>& home, const os::SystemInfo& info);

// Drops the private members at any depth and hides every form of the user
// folder in every text (keys are never searched). Each search goes on after
// the marker it inserted, so the pass ends whatever the folder holds.
nlohmann::json redact_report_value(nlohmann::json value, const std::vector<std::string>& user_folders);

}  // namespace vt::app
