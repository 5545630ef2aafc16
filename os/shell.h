// The desktop shell: the event loop on the main thread, windows by label with
// their web views, the program's URI scheme, and hand-offs onto the loop.
//
// Back ends: `make_gtk_shell` (GTK 3 + WebKitGTK, real windows) and
// `make_headless_shell` (no window; the scheme over loopback HTTP and web
// messages over a loopback WebSocket, for tests driving Chromium).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "os/result.h"
#include "os/webview.h"

namespace vt::os {

// Window and monitor geometry in physical (device) pixels, on the virtual
// desktop that spans every monitor.
struct PhysicalPosition {
  int32_t x = 0;
  int32_t y = 0;
  bool operator==(const PhysicalPosition&) const = default;
};
struct PhysicalSize {
  uint32_t width = 0;
  uint32_t height = 0;
  bool operator==(const PhysicalSize&) const = default;
};

// One monitor as the desktop reports it. The work area is the part that
// panels and docks leave free. `scale` is physical pixels per logical one.
struct Monitor {
  std::optional<std::string> name;
  PhysicalPosition position;
  PhysicalSize size;
  PhysicalPosition work_position;
  PhysicalSize work_size;
  double scale = 1.0;
  bool primary = false;
  bool operator==(const Monitor&) const = default;
};

// The last geometry the window system reported, in logical pixels, kept for
// the window state file; the questions of `Window` answer what is now.
struct WindowGeometry {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool maximized = false;
  bool minimized = false;
  bool visible = true;
  bool decorated = true;
  bool fullscreen = false;
  bool focused = false;
};

// moved and resized follow every change of place or size, maximising and
// minimising and their undoing included. page_gone: the process that ran the
// window's page ended without being asked to (a crash, or killed for its
// memory), so the page answers nothing until it is loaded again; page_loaded:
// a page finished loading in the window.
enum class WindowEventKind {
  close_requested,
  destroyed,
  focused,
  unfocused,
  moved,
  resized,
  files_dropped,
  page_gone,
  page_loaded,
};

struct WindowEvent {
  WindowEventKind kind = WindowEventKind::close_requested;
  std::vector<DroppedPath> paths;  // files_dropped
};

// Returns true to keep the window open on close_requested; ignored otherwise.
using WindowEventHook = std::function<bool(const WindowEvent&)>;

struct WindowOptions {
  std::string label;
  std::string url;
  std::string title;
  // The inner size and, when given, the outer top-left corner, in logical pixels.
  double width = 800;
  double height = 600;
  std::optional<double> x;
  std::optional<double> y;
  int min_width = 0;
  int min_height = 0;
  bool visible = true;
  bool focused = true;  // false: built without taking the focus
  // false: ".window-state.json" neither restores this window nor keeps it.
  bool remember_state = true;
  // false: files dropped on the window are left to the page alone (no files_dropped).
  bool native_file_drops = true;
  // The window is built without a web view and waits, hidden, for a
  // new-window request of another window's page to hand it over
  // (NewWindowDecision::hand_over); that page's new view goes into it. A back
  // end whose pages open their own windows refuses to build it.
  bool view_from_opener = false;
  // Chromium command-line switches; a back end applies what it has an
  // equivalent for (see `browser_settings_from_args`).
  std::string browser_args;
  // false: the web view's own drop handling is off, so drops reach the page.
  bool webview_drop_handling = true;
  // The colour ("#rrggbb") the window and its web view show until the page
  // paints, so a start shows the page's own background from its first frame.
  std::string background;
  PermissionHook on_permission;
  NavigationHook on_navigation;
  NewWindowHook on_new_window;
};

// What a back end without Chromium can honour of the switches.
struct BrowserSettings {
  bool autoplay_without_gesture = false;
  bool no_background_throttling = false;
  std::vector<std::string> unsupported;  // switches with no equivalent
};
BrowserSettings browser_settings_from_args(const std::string& args);

class Window {
 public:
  virtual ~Window() = default;
  virtual const std::string& label() const = 0;
  virtual WebView& webview() = 0;
  // Window operations are safe from any thread (queued onto the loop).
  virtual void unminimize() = 0;
  virtual void set_focus() = 0;
  virtual void minimize() = 0;
  virtual void show() = 0;
  virtual void hide() = 0;
  virtual void set_title(std::string title) = 0;
  // Asks to close, as the user's close button does (close_requested first).
  virtual void request_close() = 0;
  // Closes without asking.
  virtual void destroy() = 0;
  virtual WindowGeometry geometry() const = 0;
  // Queued like the ones above; in physical pixels the outer top-left
  // corner and the inner (client) size.
  virtual void maximize() = 0;
  virtual void set_position(PhysicalPosition position) = 0;
  virtual void set_size(PhysicalSize inner) = 0;
  // Also queued: the inner size in logical pixels (so it scales with the
  // monitor); full screen on the monitor the window stands on, or back to
  // its frame; the frame centred on the work area of the monitor it stands
  // on (the nearest one when it stands on none); shown without taking the
  // keyboard focus from the window that has it.
  virtual void set_logical_size(double width, double height) = 0;
  virtual void set_fullscreen(bool on) = 0;
  virtual void center() = 0;
  virtual void show_without_activating() = 0;
  // Questions answered on the loop thread: asked there they are answered at
  // once, asked elsewhere they wait for it. An error when the loop has ended
  // or the window is gone.
  virtual Result<bool> is_minimized() = 0;
  virtual Result<bool> is_maximized() = 0;
  virtual Result<bool> is_visible() = 0;
  virtual Result<bool> is_fullscreen() = 0;
  virtual Result<PhysicalPosition> outer_position() = 0;
  virtual Result<PhysicalSize> outer_size() = 0;
  virtual Result<PhysicalSize> inner_size() = 0;
  // The monitor the window stands on; none when it stands on none.
  virtual Result<std::optional<Monitor>> current_monitor() = 0;
  // Physical pixels per logical one of the window, as the window system
  // scales it now.
  virtual Result<double> scale_factor() = 0;
  virtual void set_event_hook(WindowEventHook hook) = 0;
  // Files dropped onto the window, as the system named them: raises
  // files_dropped, and the paths go with the page's next
  // postMessageWithAdditionalObjects that names those files.
  virtual void drop_files(std::vector<DroppedPath> paths) = 0;
};

// A dialog that picks one folder.
struct FolderDialogOptions {
  std::string title;
  std::optional<std::filesystem::path> start_folder;  // shown first when set
  std::string owner_label;                            // the window it belongs to, when it exists
};
using FolderDialogDone = std::function<void(std::optional<std::filesystem::path>)>;

// A dialog that picks one or more files.
struct FileDialogFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot
};
struct FileDialogOptions {
  std::string title;
  std::vector<FileDialogFilter> filters;
  std::string owner_label;  // the window it belongs to, when it exists
};
// The chosen files; empty when the dialog was cancelled.
using FilesDialogDone = std::function<void(std::vector<std::filesystem::path>)>;

// The Add-music dialog: songs chosen with the accept button, or a whole
// folder with a button of its own (the single folder selected, else the
// folder shown; one that is not an existing folder keeps the dialog open).
struct MusicDialogOptions {
  std::string title;
  std::vector<FileDialogFilter> filters;  // the first is selected
  std::string accept_label;
  std::string folder_button;
  std::optional<std::filesystem::path> start_folder;
  // The folder the last such dialog of this run ended in is shown first.
  bool remember_place = false;
  std::string owner_label;  // the window it belongs to, when it exists
};
struct MusicDialogAnswer {
  enum class Kind { folder, files, cancelled, failed };
  Kind kind = Kind::cancelled;
  std::filesystem::path folder;              // folder
  std::vector<std::filesystem::path> files;  // files, in the dialog's order
  int code = 0;                              // failed: the system's code and text
  std::string error;
};
using MusicDialogDone = std::function<void(MusicDialogAnswer)>;

// A dialog that names one file to save; the system asks before a file that
// exists is replaced.
struct SaveDialogOptions {
  std::string title;
  std::string file_name;  // proposed
  std::vector<FileDialogFilter> filters;
  std::optional<std::filesystem::path> start_folder;  // shown first when set
  std::string owner_label;                            // the window it belongs to, when it exists
};
// The chosen path; nothing when the dialog was cancelled.
using SaveDialogDone = std::function<void(std::optional<std::filesystem::path>)>;

// A dialog that tells the user why the program cannot go on.
struct ErrorDialogOptions {
  std::string title;    // the window's
  std::string message;  // the headline
  std::string detail;   // the reason, below it
};

class Shell {
 public:
  virtual ~Shell() = default;
  // Shows the error on the loop thread, where it must be called, and returns
  // once the user has closed it. A back end without dialogs (or the windows
  // to show them in) shows nothing and returns at once.
  virtual void show_error(ErrorDialogOptions options) { (void)options; }
  // Asks the user for one folder on the loop thread; `done` gets the folder,
  // or nothing when the dialog was cancelled. A back end without dialogs
  // answers nothing at once.
  virtual void pick_folder(FolderDialogOptions options, FolderDialogDone done) {
    (void)options;
    done(std::nullopt);
  }
  // Asks the user for several files on the loop thread; `done` gets them, or
  // nothing when the dialog was cancelled. A back end without dialogs answers
  // nothing at once.
  virtual void pick_files(FileDialogOptions options, FilesDialogDone done) {
    (void)options;
    done({});
  }
  // Shows the Add-music dialog on the loop thread; `done` gets the answer. A
  // back end without dialogs answers a failure at once.
  virtual void pick_music(MusicDialogOptions options, MusicDialogDone done) {
    (void)options;
    MusicDialogAnswer failed;
    failed.kind = MusicDialogAnswer::Kind::failed;
    failed.error = "this desktop has no Add-music dialog";
    done(std::move(failed));
  }
  // Asks the user where to save a file, on the loop thread; `done` gets the
  // path, or nothing when the dialog was cancelled. A back end without
  // dialogs answers nothing at once.
  virtual void pick_save_file(SaveDialogOptions options, SaveDialogDone done) {
    (void)options;
    done(std::nullopt);
  }
  // Registers a URI scheme, before any window is built. The scheme is secure
  // and CORS-enabled, so fetch, WebCrypto and the Origin header behave.
  virtual Status register_scheme(const std::string& scheme, SchemeHandler handler) = 0;
  // The most body bytes a request of the scheme may send, by its method and
  // path (raw, without the query). A back end that reads bodies itself
  // answers 413 to a larger one from its head, before reading it; the web
  // view's own back end reads them whole and leaves the check to the handler.
  using SchemeBodyLimit = std::function<size_t(std::string_view method, std::string_view path)>;
  virtual void limit_scheme_bodies(SchemeBodyLimit limit) { (void)limit; }
  // On the loop thread. The window state of the last run, when kept, wins
  // over the size in `options`.
  virtual Result<std::shared_ptr<Window>> build_window(WindowOptions options) = 0;
  virtual std::shared_ptr<Window> window(const std::string& label) const = 0;
  // Runs `fn` on the loop thread, always queued; safe from any thread.
  virtual void dispatch(std::function<void()> fn) = 0;
  // Runs `job` on the loop thread: at once when called there, else queued
  // behind what was dispatched before. Fails once the loop has ended; a job
  // that never runs is destroyed unrun, releasing what it holds (so a reply
  // it was to send tells its waiter, see os/main_thread.h).
  virtual Status run_on_main_thread(std::function<void()> job) = 0;
  // The monitors in the desktop's order, and the primary one (none when the
  // desktop names none); answered on the loop thread like a window's questions.
  virtual Result<std::vector<Monitor>> monitors() = 0;
  virtual Result<std::optional<Monitor>> primary_monitor() = 0;
  // Runs the loop on the calling (main) thread: `on_ready` once when it
  // starts, until `exit` or the last window closes. Returns the exit code.
  virtual int run(std::function<void()> on_ready) = 0;
  virtual void exit(int code) = 0;
  virtual bool on_loop_thread() const = 0;
};

struct ShellOptions {
  // ".window-state.json" of the data folder; empty: no window state is kept.
  std::filesystem::path window_state_file;
  // Every window's icon: PNG images of its sizes; empty: the desktop's default.
  std::vector<std::string> window_icons;
  // The name of the program's desktop file without ".desktop": its windows'
  // class (X11) and application id (Wayland), by which docks find the file.
  // Empty: the desktop's default.
  std::string app_id;
  // Lets WebKit's WebDriver drive the first window (page tests of the real
  // program). The driver reaches WebKit through the inspector server that
  // WEBKIT_INSPECTOR_SERVER opens; without that variable nothing listens.
  bool automation = false;
};

// Fails when no display can be opened.
Result<std::unique_ptr<Shell>> make_gtk_shell(ShellOptions options);

struct HeadlessOptions {
  ShellOptions shell;
  std::string host = "127.0.0.1";
  uint16_t port = 0;  // 0: any free port
  // Called with the port once `run`'s `on_ready` has returned and the
  // server takes connections; prints nothing itself. The port is bound from
  // the start: a client that connects earlier waits until then. The server
  // answers only to requests whose Host names it (see os/loopback_server.h):
  // its address or "localhost" with the port, or "<scheme>.localhost".
  std::function<void(uint16_t port)> on_listening;
  // The simulated monitors; empty: one 1920 x 1080 monitor "Virtual-1" with a
  // 40-pixel panel at its foot. A test replaces them with a POST to
  // kHeadlessMonitorsPath.
  std::vector<Monitor> monitors;
};

// The shim's WebSocket and script live at paths the router never serves.
inline constexpr const char* kHeadlessSocketPath = "/.vantz-webview/socket";
inline constexpr const char* kHeadlessShimPath = "/.vantz-webview/shim.js";
// Where a test, standing in for the desktop, drops files onto a headless window.
inline constexpr const char* kHeadlessDropPath = "/.vantz-webview/drop";
// Where it plays the simulated MIDI controllers, "<this><action>" (os/midi_sim_hooks.h).
inline constexpr const char* kHeadlessMidiPath = "/.vantz-webview/midi/";
// Where it sets the simulated monitors: {"monitors": [{"name", "x", "y",
// "width", "height", "workX", "workY", "workWidth", "workHeight", "scale",
// "primary"}]}, physical pixels (os/simulated_monitors.h).
inline constexpr const char* kHeadlessMonitorsPath = "/.vantz-webview/monitors";
// What later save dialogs answer: {"path": text} as if the user chose that
// file, {"path": null} (the start) as if they cancelled.
inline constexpr const char* kHeadlessSaveDialogPath = "/.vantz-webview/save-dialog";

Result<std::unique_ptr<Shell>> make_headless_shell(HeadlessOptions options);

}  // namespace vt::os
