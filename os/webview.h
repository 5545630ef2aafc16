// The web view inside a desktop window, as the program uses it: requests of the
// program's own URI scheme answered natively, JSON web messages both ways
// (`window.chrome.webview` in the page), scripts run in the page, and the
// permission, navigation and new-window hooks.
//
// Two back ends implement it: WebKitGTK (a real window) and a headless one
// that serves the scheme over loopback HTTP and carries web messages over a
// loopback WebSocket to a shim of `window.chrome.webview` (page tests).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "os/file_body.h"
#include "os/result.h"

namespace vt::os {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One request of the program's URI scheme. `url` is the whole address
// ("vantztolve://localhost/online/?x=1"); header names keep the case they came in.
struct SchemeRequest {
  std::string method;
  std::string url;
  HeaderList headers;
  std::string body;
  // The handler is called on a thread of this request's own, which it may
  // hold while it answers; otherwise it is on the event loop and must
  // return at once.
  bool on_own_thread = false;
};

struct SchemeResponse {
  SchemeResponse() = default;
  SchemeResponse(int status, HeaderList headers, std::string body = {})
      : status(status), headers(std::move(headers)), body(std::move(body)) {}

  int status = 200;
  HeaderList headers;
  std::string body;
  // When set, the body is this file's bytes and `body` is empty.
  std::shared_ptr<const FileBody> file;
};

// Answers one request, once, from any thread; the back end hands the answer
// to the event loop. A responder dropped without being called answers 500.
using SchemeResponder = std::function<void(SchemeResponse)>;
// Called for every request of a registered scheme: on the event-loop thread,
// or on the request's own thread when the request says so (`on_own_thread`).
using SchemeHandler = std::function<void(SchemeRequest, SchemeResponder)>;

enum class PermissionKind {
  autoplay,
  midi,
  midi_sysex,
  microphone,
  camera,
  camera_and_microphone,
  geolocation,
  notifications,
  clipboard_read,
  device_info,
  media_keys,
  pointer_lock,
  storage_access,
  other,
};
// no_decision leaves the request to the back end's default: WebKitGTK asks
// the user (once a session for each kind) for the microphone, the camera,
// the location, notifications and the clipboard.
enum class PermissionAnswer { allow, deny, no_decision };

// "mock": the page's microphone and camera are WebKit's fake capture
// devices, each still asked for as a real one would be (tests).
inline constexpr const char* kCaptureDevicesVariable = "VANTZ_CAPTURE";

enum class NewWindowAnswer { deny, allow, hand_over };
// The answer to a page's new window: none, a plain window of its own, or the
// waiting window labelled `label` (built with `view_from_opener`).
struct NewWindowDecision {
  NewWindowAnswer answer = NewWindowAnswer::deny;
  std::string label;
  static NewWindowDecision deny() { return {}; }
  static NewWindowDecision allow() { return {NewWindowAnswer::allow, {}}; }
  static NewWindowDecision hand_over(std::string label) { return {NewWindowAnswer::hand_over, std::move(label)}; }
};

struct DroppedPath {
  std::string path;
  bool is_dir = false;
};

// One message of the page: the JSON text it posted and, for
// postMessageWithAdditionalObjects, the native paths of the dropped files it
// passed along (WebKit gives the page no paths; the window keeps the last drop).
struct WebMessage {
  std::string json;
  std::vector<DroppedPath> additional;
};

using PermissionHook = std::function<PermissionAnswer(PermissionKind)>;
using NavigationHook = std::function<bool(const std::string& url)>;
using NewWindowHook = std::function<NewWindowDecision(const std::string& url, const std::string& features)>;
using WebMessageHandler = std::function<void(const WebMessage&)>;

class WebView {
 public:
  virtual ~WebView() = default;
  // Both are safe from any thread: they are queued onto the event loop.
  // `json` must be a JSON text; the page receives it parsed as `event.data`.
  virtual void post_message_json(std::string json) = 0;
  virtual void eval_script(std::string script) = 0;
  // Replaces the page's message handler; called on the event-loop thread.
  virtual void set_message_handler(WebMessageHandler handler) = 0;
  virtual void navigate(std::string url) = 0;
  virtual std::string current_url() const = 0;
};

// The page-side script that defines `window.chrome.webview`, over a
// transport the back end names. `send_expr` is a JS expression of a function
// taking one text (the envelope); the native side delivers with
// `window.chrome.webview.__vantzDeliver(text)`.
std::string webview_bridge_script(const std::string& send_expr);

// The envelope the page sends: {"m": message JSON text, "files": [names]}.
struct PageEnvelope {
  std::string json;
  std::vector<std::string> file_names;
  bool with_objects = false;
};
Result<PageEnvelope> parse_page_envelope(const std::string& text);

// The script that hands one message to the page's listeners.
std::string deliver_script(const std::string& json);

// The paths to attach to a postMessageWithAdditionalObjects: for each file
// name the page passed, the dropped path of that name (the last drop only).
std::vector<DroppedPath> match_dropped_paths(const std::vector<DroppedPath>& last_drop,
                                             const std::vector<std::string>& names);

}  // namespace vt::os
