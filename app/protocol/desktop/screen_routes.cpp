/*
 * Opens, configures and closes the second screen, and reports its status. Request bodies are read
 * leniently: a key that is missing or has the wrong type is treated as absent, and a broken body
 * has no keys at all. Status, config and close go through answer(), where an exception becomes
 * null with status 200, while open has its own handling because its failures carry a text and
 * status 409. Requests that are not handled here give nothing.
 */
#include "app/protocol/desktop/screen_routes.h"

#include <nlohmann/json.hpp>

#include "app/desktop/main_window.h"
#include "app/desktop/screen.h"
#include "app/protocol/answers.h"
#include "app/protocol/desktop/desktop_records.h"

namespace vt::app {
namespace {

// A key counts only with the expected type; anything else is absent.
std::optional<std::string> text_key(const nlohmann::json& body, const char* key) {
  if (!body.is_object()) return std::nullopt;
  auto it = body.find(key);
  if (it == body.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<bool> flag_key(const nlohmann::json& body, const char* key) {
  if (!body.is_object()) return std::nullopt;
  auto it = body.find(key);
  if (it == body.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

// An empty or broken body counts as null: every key absent.
nlohmann::json body_of(const ProtocolRequest& request) {
  // Null is not an object, so text_key and flag_key find nothing in it and the tasks need no
  // separate case for a bad body.
  return parse_body(request.body).value_or(nlohmann::json(nullptr));
}

Result<nlohmann::json> desktop_task_screen_open(const AppHandle& app, const nlohmann::json& body) {
  // Without "windowed" the screen is not asked for as a window; a missing "monitor" or "mode" is
  // passed on as none, for open_second_screen to deal with.
  return open_second_screen(app, text_key(body, "monitor"), flag_key(body, "windowed").value_or(false),
                            text_key(body, "mode"), true);
}

nlohmann::json desktop_task_screen_config(const AppHandle& app, const nlohmann::json& body) {
  ScreenConfig config = load_screen_config(app);
  // An unknown mode is ignored, not refused: {"mode": "grid", "autoOpen": true} changes auto_open
  // alone. The check also means that only these two words can reach the script below.
  if (auto mode = text_key(body, "mode"); mode && (*mode == "decks" || *mode == "nowplaying")) {
    config.mode = *mode;
    // A screen that is already open switches at once; without one, the saved setting is all that
    // changes.
    if (auto window = get_webview_window(app, kScreenWindowLabel)) window->webview().eval_script(screen_mode_script(*mode));
  }
  if (auto auto_open = flag_key(body, "autoOpen")) config.auto_open = *auto_open;
  save_screen_config(app, config);
  return screen_status_json(app);
}

// Destroyed, not asked to close, so nothing can keep it open.
nlohmann::json desktop_task_screen_close(const AppHandle& app) {
  if (auto window = get_webview_window(app, kScreenWindowLabel)) window->destroy();
  // Cleared even when there was no window, so a leftover value does not survive a close.
  screen_state(app).set_on(std::nullopt);
  return screen_status_json(app);
}

// A task that ends without an outcome answers null.
template <class Body>
ProtocolResponse answer(Body body) {
  nlohmann::json value;
  try {
    value = body();
  } catch (...) {
    value = nullptr;
  }
  return json_response(200, value);
}

}  // namespace

std::optional<ProtocolResponse> handle_screen_route(const AppHandle& app, const ProtocolRequest& request) {
  const std::string path = request.path();
  if (request.method == "GET") {
    if (path == "/__desktop/screen") return answer([&] { return screen_status_json(app); });
    return std::nullopt;
  }
  if (request.method != "POST") return std::nullopt;
  if (path == "/__desktop/screen/open") {
    // A failure that comes back as a result keeps its own text, while an exception gets a fixed
    // one; both are a 409.
    try {
      auto opened = desktop_task_screen_open(app, body_of(request));
      if (!opened) return error_response_owned(409, opened.error_text());
      return json_response(200, *opened);
    } catch (...) {
      return error_response(409, "the second screen could not be opened");
    }
  }
  if (path == "/__desktop/screen/config") return answer([&] { return desktop_task_screen_config(app, body_of(request)); });
  if (path == "/__desktop/screen/close") return answer([&] { return desktop_task_screen_close(app); });
  return std::nullopt;
}

}  // namespace vt::app
