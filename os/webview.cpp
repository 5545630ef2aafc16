/*
 * Carries JSON text between a page and the native side. One function builds the script that gives
 * the page its messaging object, another unpacks the envelopes that script sends, and a third
 * builds the call that delivers a message back. An envelope is JSON holding JSON: the message
 * travels as text under "m", with file names beside it when the page passed objects. Those names
 * are then paired with the paths of the last drop. A separate parser turns a line of browser
 * switches into settings.
 */
#include "os/webview.h"

#include <nlohmann/json.hpp>

#include <filesystem>

#include "os/shell.h"
#include "os/strict_json.h"

namespace vt::os {
namespace {

using nlohmann::json;

// Compact output on one line. Invalid UTF-8 is replaced with U+FFFD, where the library's default
// handler would throw.
std::string dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

// Page side of `window.chrome.webview`, shaped after what the front end uses:
// postMessage of any JSON-able value, postMessageWithAdditionalObjects (the
// file objects travel as their names; the native side adds their paths) and
// "message" listeners that get `event.data` parsed. `__SEND__` is the transport.
constexpr const char* kBridgeScript = R"JS((function () {
  if (window.chrome && window.chrome.webview && window.chrome.webview.__vantzDeliver) return;
  var send = __SEND__;
  var listeners = [];
  function envelope(message, files) {
    var text = JSON.stringify(message === undefined ? null : message);
    var env = { m: text };
    if (files) env.files = files;
    return JSON.stringify(env);
  }
  var webview = {
    postMessage: function (message) { send(envelope(message)); },
    postMessageWithAdditionalObjects: function (message, objects) {
      var names = [];
      var list = objects || [];
      for (var i = 0; i < list.length; i++) {
        var o = list[i];
        names.push(o && typeof o.name === 'string' ? o.name : '');
      }
      send(envelope(message, names));
    },
    addEventListener: function (type, fn) {
      if (type === 'message' && typeof fn === 'function' && listeners.indexOf(fn) < 0) listeners.push(fn);
    },
    removeEventListener: function (type, fn) {
      var i = listeners.indexOf(fn);
      if (type === 'message' && i >= 0) listeners.splice(i, 1);
    }
  };
  Object.defineProperty(webview, '__vantzDeliver', {
    value: function (text) {
      var data;
      try { data = JSON.parse(text); } catch (e) { return; }
      var event = { type: 'message', data: data, source: webview };
      listeners.slice().forEach(function (fn) {
        try { fn.call(webview, event); } catch (e) { setTimeout(function () { throw e; }); }
      });
    }
  });
  window.chrome = window.chrome || {};
  window.chrome.webview = webview;
})();
)JS";

}  // namespace

std::string webview_bridge_script(const std::string& send_expr) {
  std::string s = kBridgeScript;
  const std::string marker = "__SEND__";
  // The template must keep its marker: with none found, replace would throw std::out_of_range.
  s.replace(s.find(marker), marker.size(), send_expr);
  return s;
}

// An object {"a":1} and the string '{"a":1}' posted by a page both end as the text {"a":1}. The
// string hi stays a JSON string, quotes included.
Result<PageEnvelope> parse_page_envelope(const std::string& text) {
  json doc = parse_json_or_null(text);
  if (!doc.is_object()) return Error{"web message envelope is not a JSON object"};
  auto m = doc.find("m");
  if (m == doc.end() || !m->is_string()) return Error{"web message envelope has no message"};
  PageEnvelope env;
  env.json = m->get<std::string>();
  // Parsed to check it and to see its type; env.json keeps the page's own text.
  auto parsed = parse_json(env.json);
  if (!parsed) return Error{"web message is not JSON"};
  const json& posted = *parsed;
  // Pages post their messages as JSON text, which the native side reads as
  // the message itself (a web view's "message as string"); other texts stay
  // the string they are.
  if (posted.is_string()) {
    // Only text that parses to an object is unwrapped, so a posted string "5" or "[1]" remains a
    // string.
    json inner = parse_json_or_null(posted.get_ref<const std::string&>());
    if (inner.is_object()) env.json = posted.get<std::string>();
  }
  // An empty list still sets with_objects, which tells a call that passed no files from a plain
  // postMessage.
  if (auto f = doc.find("files"); f != doc.end() && f->is_array()) {
    env.with_objects = true;
    for (const auto& n : *f) env.file_names.push_back(n.is_string() ? n.get<std::string>() : "");
  }
  return env;
}

// The text is quoted once more as a string, which the page's __vantzDeliver parses again. The &&
// chain makes it do nothing in a page without the bridge.
std::string deliver_script(const std::string& json_text) {
  // A JSON string is a valid JS string literal.
  return "window.chrome && window.chrome.webview && window.chrome.webview.__vantzDeliver(" +
         dump(json(json_text)) + ");";
}

std::vector<DroppedPath> match_dropped_paths(const std::vector<DroppedPath>& last_drop,
                                             const std::vector<std::string>& names) {
  std::vector<DroppedPath> out;
  std::vector<bool> used(last_drop.size(), false);
  for (const auto& name : names) {
    if (name.empty()) continue;
    for (size_t i = 0; i < last_drop.size(); ++i) {
      if (used[i]) continue;
      if (std::filesystem::path(last_drop[i].path).filename().string() == name) {
        used[i] = true;
        out.push_back(last_drop[i]);
        break;
      }
    }
  }
  return out;
}

// Splits at spaces alone, with no quoting, and compares whole switches, so one with another value
// lands in unsupported.
BrowserSettings browser_settings_from_args(const std::string& args) {
  BrowserSettings s;
  size_t pos = 0;
  while (pos < args.size()) {
    size_t end = args.find(' ', pos);
    if (end == std::string::npos) end = args.size();
    std::string sw = args.substr(pos, end - pos);
    // After the last switch this passes the end of the string, which ends the loop.
    pos = end + 1;
    if (sw.empty()) continue;
    if (sw == "--autoplay-policy=no-user-gesture-required") {
      s.autoplay_without_gesture = true;
    } else if (sw == "--disable-background-timer-throttling" || sw == "--disable-renderer-backgrounding" ||
               sw == "--disable-backgrounding-occluded-windows") {
      s.no_background_throttling = true;
    } else {
      s.unsupported.push_back(sw);
    }
  }
  return s;
}

}  // namespace vt::os
