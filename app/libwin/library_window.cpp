/*
 * Builds the library window hidden, hands it to the page's window.open and handles its events. A
 * preparation builds it early and sets `prepared`; a later request takes that window, builds one
 * on the spot, or brings the open one forward. Each hand-over also starts a thread that shows the
 * window if the page has not done so after a delay. Moves and resizes update the runtime's pending
 * record, not the file.
 */
#include "app/libwin/library_window.h"

#include <charconv>
#include <chrono>

#include "app/desktop/close_flow.h"
#include "app/desktop/main_window.h"
#include "app/desktop/navigation.h"
#include "app/libwin/libwin_actions.h"
#include "app/libwin/libwin_log.h"
#include "app/libwin/libwin_state.h"
#include "os/thread.h"

namespace vt::app {
namespace {

// Short-lived and unjoined; a thread that cannot start leaves its step undone.
void on_a_thread_of_its_own(const AppHandle& app, void (*step)(const AppHandle&)) {
  (void)os::spawn_detached({"libwin-show"}, [app, step] { step(app); });
}

// The scale of the first monitor holding the rectangle's centre; 1 without one.
double scale_at_centre(const AppHandle& app, const LibWinRect& r) {
  auto monitors = app.shell->monitors();
  if (!monitors) return 1.0;
  // Widened to 64 bits because x is signed and width unsigned: in 32 bits a negative x would wrap.
  // An x of -1920 with width 1200 gives -1320.
  int64_t cx = int64_t(r.x) + r.width / 2, cy = int64_t(r.y) + r.height / 2;
  for (const os::Monitor& m : *monitors) {
    // Left and top edges count as inside, right and bottom do not, so a centre at 1920 belongs to
    // the monitor starting there and not to the one ending there.
    if (m.position.x <= cx && cx < int64_t(m.position.x) + m.size.width && m.position.y <= cy &&
        cy < int64_t(m.position.y) + m.size.height)
      return m.scale;
  }
  return 1.0;
}

// Without a precision argument to_chars writes the fewest digits that read back as the same value,
// such as "1.25" or "1".
std::string shortest(double v) {
  char buf[32];
  auto end = std::to_chars(buf, buf + sizeof buf, v).ptr;
  return std::string(buf, end);
}

os::WindowOptions library_window_options(const LibWinRect& r, double scale) {
  os::WindowOptions o;
  o.label = kLibraryWindowLabel;
  o.url = "about:blank";
  o.title = kLibraryWindowTitle;
  o.min_width = 520;
  o.min_height = 360;
  // Logical: the placement is physical. The window always opens where the
  // placement puts it, whatever the page's window.open asked for.
  o.width = r.width / scale;
  // Physical divided by scale: a height of 900 at scale 1.5 becomes 600.
  o.height = r.height / scale;
  o.x = r.x / scale;
  o.y = r.y / scale;
  // Stays hidden and without focus until libwin_show and libwin_focus act on it.
  o.visible = false;
  o.focused = false;
  o.webview_drop_handling = false;
  o.native_file_drops = false;
  o.remember_state = false;
  o.view_from_opener = true;
  o.on_navigation = [](const std::string& url) { return library_window_navigation(url); };
  return o;
}

void record_geometry(const AppHandle& app, os::Window& window) {
  // A minimised window leaves the pending record untouched. A failed query counts as not
  // minimised.
  if (window.is_minimized().value_or(false)) return;
  const bool maximized = window.is_maximized().value_or(false);
  // The saved record is the base, so fields not touched here, such as `undocked` and `opening`,
  // carry over. A pending record replaces it, being newer than the file.
  LibWinState state = load_libwin_state(app);
  LibWinRuntime& runtime = libwin_runtime(app);
  {
    std::lock_guard lock(runtime.pending_mu);
    if (runtime.pending) state = *runtime.pending;
  }
  state.maximized = maximized;
  // A maximised window keeps its last normal geometry.
  if (!maximized) {
    auto position = window.outer_position();
    auto inner = window.inner_size();
    // Position and size are updated together: if either query fails, the earlier four values stay.
    if (position && inner) {
      state.x = position->x;
      state.y = position->y;
      state.width = inner->width;
      state.height = inner->height;
    }
  }
  auto monitor = window.current_monitor();
  // A failed query and a window on no monitor both clear the name.
  state.monitor = monitor && *monitor ? (*monitor)->name : std::nullopt;
  std::lock_guard lock(runtime.pending_mu);
  runtime.pending = std::move(state);
}

}  // namespace

void mark_libwin_opening(const AppHandle& app) {
  // Works on the saved file, not the pending record. A missing or unreadable file loads as
  // defaults, so this may write a first record with just `opening` set.
  LibWinState state = load_libwin_state(app);
  if (state.opening) return;
  state.opening = true;
  save_libwin_state(app, state);
}

void clear_libwin_opening(const AppHandle& app) {
  LibWinState state = load_libwin_state(app);
  if (!state.opening) return;
  state.opening = false;
  save_libwin_state(app, state);
}

std::shared_ptr<os::Window> build_library_window(const AppHandle& app) {
  if (!app.shell) return nullptr;
  LibWinRuntime& runtime = libwin_runtime(app);
  // Reset for each new window: a true left from an earlier one would make show_library_unasked
  // return without showing this one.
  runtime.shown = false;
  const LibWinRect wanted = libwin_placement(app, load_libwin_state(app));
  const double scale = scale_at_centre(app, wanted);
  const auto started = runtime.clock->now();
  auto built = app.shell->build_window(library_window_options(wanted, scale));
  if (!built) {
    append_libwin_log(app, "app: the window could not be built: " + built.error_text());
    return nullptr;
  }
  std::shared_ptr<os::Window> window = *built;
  std::string at;
  if (auto p = window->outer_position()) at = std::to_string(p->x) + "," + std::to_string(p->y);
  // Clamped to zero below, in case the clock was set back during the build.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(runtime.clock->now() - started).count();
  append_libwin_log(app, "app: built in " + std::to_string(std::max<int64_t>(ms, 0)) + " ms, " +
                             std::to_string(wanted.width) + "x" + std::to_string(wanted.height) + " at " + at +
                             " (wanted " + std::to_string(wanted.x) + "," + std::to_string(wanted.y) + "; scale " +
                             shortest(scale) + ")");
  // Weak: the window holds its hook.
  std::weak_ptr<os::Window> weak = window;
  // Once the window is gone, lock() gives null and library_window_event returns at once.
  window->set_event_hook(
      [app, weak](const os::WindowEvent& event) { return library_window_event(app, weak.lock(), event); });
  return window;
}

Status post_library_window_preparation(const AppHandle& app, os::ReplySender reply) {
  if (!app.shell) return Error{"there is no desktop shell"};
  // The returned Status covers queuing the job, not the build, which runs later. `reply` moves
  // into the job, so it is answered from there.
  return app.shell->run_on_main_thread([app, reply = std::move(reply)] {
    // A failed build is in the log already; the page's window.open then builds on the spot.
    if (build_library_window(app)) libwin_runtime(app).prepared = true;
    // Sent after `prepared` is set, so a page that waits for the reply before calling window.open
    // finds the flag in place.
    reply.send();
  });
}

os::NewWindowDecision show_library_window(const AppHandle& app, const std::string& url) {
  auto parsed = parse_url(url);
  // Refused before any window is looked up or built: text that does not parse, another origin, or
  // another path.
  if (!parsed || !is_app_origin(*parsed) || parsed->path != kLibraryWindowPath) return os::NewWindowDecision::deny();
  if (!get_webview_window(app, kLibraryWindowLabel)) {
    append_libwin_log(app, "app: building the library window (it wasn't prepared)");
    // Written to the file before the build starts. A failed build clears it below; a successful
    // one leaves it set.
    mark_libwin_opening(app);
    if (!build_library_window(app)) {
      clear_libwin_opening(app);
      return os::NewWindowDecision::deny();
    }
    // The thread sleeps before it looks at `shown`, so it can be started ahead of the hand-over.
    on_a_thread_of_its_own(app, show_library_unasked);
    return os::NewWindowDecision::hand_over(kLibraryWindowLabel);
  }
  // Exchanged: one preparation is handed over once.
  if (libwin_runtime(app).prepared.exchange(false)) {
    append_libwin_log(app, "app: handing over the prepared window");
    on_a_thread_of_its_own(app, show_library_unasked);
    return os::NewWindowDecision::hand_over(kLibraryWindowLabel);
  }
  append_libwin_log(app, "app: asked again while open: bringing it to the front");
  on_a_thread_of_its_own(app, show_and_focus_library_window);
  // Denied because the existing window serves the request; handing over here would offer the same
  // window twice.
  return os::NewWindowDecision::deny();
}

bool library_window_event(const AppHandle& app, const std::shared_ptr<os::Window>& window,
                          const os::WindowEvent& event) {
  if (!window) return false;
  switch (event.kind) {
    case os::WindowEventKind::moved:
    case os::WindowEventKind::resized:
      record_geometry(app, *window);
      return false;
    case os::WindowEventKind::close_requested:
      // The page docks the library first; its close route destroys the window.
      // A page whose process is gone docks nothing.
      if (auto main = get_webview_window(app, kMainWindowLabel); main && !main_page_gone()) {
        main->webview().eval_script(std::string(kLibraryDockScript));
      } else {
        // With no live main page, nobody would call the close route, so the window is destroyed
        // here.
        window->destroy();
      }
      // Holds back the default close in both cases: the page closes the window later, or it has
      // just been destroyed.
      return true;
    default:
      return false;
  }
}

}  // namespace vt::app
