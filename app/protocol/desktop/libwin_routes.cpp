/*
 * Matches the library window's requests to small tasks and wraps each in answer(), which turns a
 * thrown exception into that route's fallback value with status 200. The tasks work on the window
 * itself, its saved placement and its log; prepare, focus, state and close finish by reading the
 * status, so the page sees the result of the work. A path or method not handled here gives
 * nothing, and the caller can go on to the next route family.
 */
#include "app/protocol/desktop/libwin_routes.h"

#include <nlohmann/json.hpp>

#include "app/desktop/main_window.h"
#include "app/libwin/libwin_actions.h"
#include "app/libwin/libwin_log.h"
#include "app/libwin/libwin_state.h"
#include "app/libwin/library_window.h"
#include "app/libwin/window_actions.h"
#include "app/protocol/answers.h"
#include "app/protocol/desktop/desktop_records.h"

namespace vt::app {
namespace {

constexpr size_t kLogLinesAnswered = 60;

// Builds nothing without a main window either; the page then just gets the current status.
nlohmann::json desktop_task_libwin_prepare(const AppHandle& app) {
  // Prepared and waiting, or already the page's: nothing more to build.
  if (get_webview_window(app, kLibraryWindowLabel) || !get_webview_window(app, kMainWindowLabel))
    return libwin_status_json(app);
  append_libwin_log(app, "app: preparing the library window");
  // Marked before the work is posted, so the mark is already set when the main thread starts on
  // the window.
  mark_libwin_opening(app);
  auto [sender, receiver] = os::make_reply_channel();
  // Waits only when the work was posted, since otherwise nobody would use the sender. The result
  // of the wait is dropped because the status read below is the answer either way.
  if (post_library_window_preparation(app, std::move(sender))) (void)await_main_thread(app, "preparing it", receiver);
  return libwin_status_json(app);
}

nlohmann::json desktop_task_libwin_focus(const AppHandle& app) {
  libwin_show(app);
  libwin_focus(app);
  return libwin_status_json(app);
}

nlohmann::json desktop_task_libwin_state(const AppHandle& app, bool undocked) {
  // A placement the state loop has not written yet is written now, not lost.
  auto pending = take_pending_libwin_state(libwin_runtime(app));
  // The placement comes from the pending state or, failing that, from the saved one; only
  // `undocked` and `opening` are replaced before it is written back.
  LibWinState state = pending ? *pending : load_libwin_state(app);
  state.undocked = undocked;
  state.opening = false;
  save_libwin_state(app, state);
  return libwin_status_json(app);
}

nlohmann::json desktop_task_libwin_close(const AppHandle& app) {
  // The pending placement is written first, before the window it belongs to is destroyed.
  save_pending_libwin_state(app);
  clear_libwin_opening(app);
  libwin_runtime(app).prepared = false;
  // Destroyed, not asked to close: the close box's dock script must not run again.
  if (auto window = get_webview_window(app, kLibraryWindowLabel)) window->destroy();
  append_libwin_log(app, "app: closed");
  return libwin_status_json(app);
}

nlohmann::json desktop_task_libwin_log(const AppHandle& app) {
  nlohmann::json lines = nlohmann::json::array();
  for (auto& line : libwin_log_tail(app, kLogLinesAnswered)) lines.push_back(std::move(line));
  return nlohmann::json{{"lines", std::move(lines)}};
}

// A body that fails still gets its route's answer.
template <class Body>
ProtocolResponse answer(Body body, nlohmann::json on_failure) {
  // Any exception is swallowed here, so the page can tell a failure only by the fallback value and
  // not by the status code.
  nlohmann::json value;
  try {
    value = body();
  } catch (...) {
    value = std::move(on_failure);
  }
  return json_response(200, value);
}

}  // namespace

std::optional<ProtocolResponse> handle_libwin_route(const AppHandle& app, const ProtocolRequest& request) {
  const std::string path = request.path();
  if (request.method == "GET") {
    if (path == "/__desktop/libwin") return answer([&] { return libwin_status_json(app); }, nullptr);
    if (path == "/__desktop/libwin/log")
      return answer([&] { return desktop_task_libwin_log(app); }, nlohmann::json{{"lines", nlohmann::json::array()}});
    return std::nullopt;
  }
  if (request.method != "POST") return std::nullopt;
  if (path == "/__desktop/libwin/prepare") return answer([&] { return desktop_task_libwin_prepare(app); }, nullptr);
  if (path == "/__desktop/libwin/show") return answer([&] { return libwin_show_restored(app); }, nullptr);
  if (path == "/__desktop/libwin/focus") return answer([&] { return desktop_task_libwin_focus(app); }, nullptr);
  if (path == "/__desktop/libwin/close") return answer([&] { return desktop_task_libwin_close(app); }, nullptr);
  if (path == "/__desktop/libwin/state") {
    // A missing or ill-typed flag counts as false, so such a body records the window as docked.
    bool undocked = undocked_from_body(parse_body(request.body)).value_or(false);
    return answer([&] { return desktop_task_libwin_state(app, undocked); }, nullptr);
  }
  if (path == "/__desktop/libwin/trace") {
    std::string message = message_from_body(parse_body(request.body)).value_or("");
    // Serves as both the result and the fallback, so a trace that could not be logged looks the
    // same to the page.
    nlohmann::json ok = nlohmann::json{{"ok", true}};
    return answer(
        [&] {
          append_libwin_log(app, "page: " + message);
          return ok;
        },
        ok);
  }
  return std::nullopt;
}

}  // namespace vt::app
