/*
 * Lays a report out as aligned "label value" lines and then appends the same JSON, indented.
 * diagnostics_report_text copies one section at a time out of the report, turns single members
 * into text through text_of and report_value_text, and lets push_report_line append each line to
 * one growing string. Controllers are first gathered into one comma-separated line by
 * ControllerReportItems, while each audio output gets a line of its own.
 */
#include "app/diagnostics/report_text.h"

#include <nlohmann/json.hpp>

#include "app/diagnostics/diagnostics_report.h"

namespace vt::app {
namespace {

using json = nlohmann::json;

constexpr size_t kLabelWidth = 22;
constexpr const char* kDot = " \u00b7 ";

// Invalid UTF-8 in a text becomes U+FFFD rather than stopping the report.
std::string dump_json(const json& value, int indent) {
  return value.dump(indent, ' ', false, json::error_handler_t::replace);
}

// Because report_value_text turns null into a dash, a null member leaves a visible gap mark in its
// line instead of breaking it.
std::string text_of(const json& section, std::string_view name) {
  return report_value_text(copy_member(section, {name}));
}

std::string output_line(const json& output) {
  return text_of(output, "device") + kDot + text_of(output, "driver") + kDot + text_of(output, "sampleRate") +
         " Hz \u00b7 buffer " + text_of(output, "bufferFrames") + " frames (" + text_of(output, "bufferMs") +
         " ms) \u00b7 latency " + text_of(output, "latencyMs") + " ms \u00b7 dropouts " + text_of(output, "dropouts");
}

}  // namespace

std::string report_value_text(const json& value) {
  if (value.is_null()) return "\u2014";
  if (value.is_string()) return value.get<std::string>();
  // An indent of -1 asks the library for its one-line form, so a nested value cannot break the
  // summary's line layout.
  return dump_json(value, -1);
}

void push_report_line(std::string& out, std::string_view label, std::string_view value) {
  out += label;
  // "Controllers" has 11 characters and gets 11 spaces, so its value starts in column 23. A label
  // of 22 or more gets no padding and touches its value. Sizes are bytes, so a non-ASCII label
  // would be padded too little.
  if (label.size() < kLabelWidth) out.append(kLabelWidth - label.size(), ' ');
  out += value;
  out += '\n';
}

std::optional<std::string> ControllerReportItems::next() {
  if (!list_.is_array()) return std::nullopt;
  while (at_ < list_.size()) {
    // The position moves on before the element is judged, so a skipped output is not looked at
    // again and each call resumes behind the last one.
    const json& element = list_[at_++];
    if (element.is_object() && copy_member(element, {"direction"}) == "output") continue;
    return text_of(element, "name") + " (" + text_of(element, "support") + ")";
  }
  return std::nullopt;
}

std::string diagnostics_report_text(const json& report) {
  std::string out = "Vantz Tolve DJ: diagnostic report\n";
  out +=
      "(This report carries no sign-in tokens, no e-mail address and no user name; your user folder is shown as "
      "\"%USERPROFILE%\".)\n\n";

  push_report_line(out, "Generated", text_of(report, "generated"));

  const json app = copy_member(report, {"app"});
  push_report_line(out, "App version", text_of(app, "version") + " (" + text_of(app, "build") + ")");

  const json windows = copy_member(report, {"windows"});
  push_report_line(out, "System",
                   text_of(windows, "product") + " " + text_of(windows, "version") + " (build " +
                       text_of(windows, "build") + ", " + text_of(windows, "arch") + ")");

  const json display = copy_member(report, {"display"});
  const json monitors = copy_member(display, {"monitors"});
  push_report_line(out, "Display",
                   "DPI " + text_of(display, "dpiAwareness") + kDot +
                       std::to_string(monitors.is_array() ? monitors.size() : 0) + " screen(s)");

  const json audio = copy_member(report, {"audio"});
  push_report_line(out, "Audio", text_of(audio, "state"));
  const json outputs = copy_member(audio, {"outputs"});
  if (outputs.is_array())
    for (const json& output : outputs) push_report_line(out, "  Output", output_line(output));

  const json controllers = copy_member(report, {"controllers"});
  std::string items;
  // The walker keeps only a reference, so the copied list must be a named variable that outlives
  // it.
  ControllerReportItems walk(controllers);
  while (auto item = walk.next()) {
    if (!items.empty()) items += ", ";
    items += *item;
  }
  push_report_line(out, "Controllers", items.empty() ? "none" : items);

  const json api = copy_member(report, {"api"});
  // Only the JSON boolean true counts as online; null, a number or the text "true" all read as
  // offline.
  const bool online = copy_member(api, {"online"}) == json(true);
  push_report_line(out, "Connection",
                   text_of(api, "site") + kDot + (online ? "online" : "offline") + " \u00b7 signed in: " +
                       text_of(api, "signedIn"));

  const json library = copy_member(report, {"library"});
  push_report_line(out, "Library", text_of(library, "songs") + " songs \u00b7 scan " + text_of(library, "scan"));

  out += "\nFull report (JSON):\n";
  try {
    // The dump is complete before it is appended, so an exception leaves the summary above it
    // unharmed.
    out += dump_json(report, 2);
  } catch (const json::exception&) {
    // nothing of the JSON part; the closing line feed still comes
  }
  out += '\n';
  return out;
}

}  // namespace vt::app
