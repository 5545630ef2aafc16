// The diagnostic report as plain text for support: a labelled summary a
// person reads at a glance, then the whole (already cleaned) report as
// indented JSON. It holds nothing the report does not.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace vt::app {

std::string diagnostics_report_text(const nlohmann::json& report);

// "—" for null, a text as its own characters, anything else compact JSON.
std::string report_value_text(const nlohmann::json& value);

// The label padded to 22 characters, the value, a line feed.
void push_report_line(std::string& out, std::string_view label, std::string_view value);

// Steps through `controllers`, skipping outputs: "name (support)" of the next
// element, or nothing when the list is used up.
class ControllerReportItems {
 public:
  explicit ControllerReportItems(const nlohmann::json& controllers) : list_(controllers) {}
  std::optional<std::string> next();

 private:
  const nlohmann::json& list_;
  size_t at_ = 0;
};

}  // namespace vt::app
