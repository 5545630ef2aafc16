// The GTK back end's window: a GtkWindow holding one WebKitWebView. Internal
// to the GTK shell; nothing outside os/ sees a GTK or WebKit name.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "os/loop_queue.h"
#include "os/shell.h"
#include "os/window_channel.h"

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitScriptDialog WebKitScriptDialog;
typedef struct _WebKitPermissionRequest WebKitPermissionRequest;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _GdkMonitor GdkMonitor;

namespace vt::os {

class WindowStateStore;

// A GDK monitor in physical pixels (GDK's are logical: times its scale).
Monitor monitor_from_gdk(GdkMonitor* monitor);

class GtkWebWindow : public Window, public WebView, public std::enable_shared_from_this<GtkWebWindow> {
 public:
  struct Deps {
    std::function<void(std::function<void()>)> dispatch;
    std::shared_ptr<LoopQueue> loop;  // where questions are answered
    std::function<std::shared_ptr<GtkWebWindow>(const std::string& label)> find;
    std::function<void(GtkWebWindow&)> on_destroyed;
    WindowStateStore* state = nullptr;
    bool automation = false;  // the view is made to be driven by WebDriver
    // A modal dialog of this window opened (true) or closed: the shell
    // answers the open ones when the program ends.
    std::function<void(GtkWidget*, bool open)> track_dialog;
  };
  // On the loop thread; `create_widgets` builds the window and its view.
  GtkWebWindow(WindowOptions options, Deps deps);
  ~GtkWebWindow() override;
  void create_widgets();

  const std::string& label() const override { return options_.label; }
  WebView& webview() override { return *this; }
  GtkWidget* view_widget() const { return view_; }
  GtkWidget* window_widget() const { return window_; }
  void unminimize() override;
  void set_focus() override;
  void minimize() override;
  void show() override;
  void hide() override;
  void set_title(std::string title) override;
  void request_close() override;
  void destroy() override;
  WindowGeometry geometry() const override;
  void maximize() override;
  void set_position(PhysicalPosition position) override;
  void set_size(PhysicalSize inner) override;
  void set_logical_size(double width, double height) override;
  void set_fullscreen(bool on) override;
  void center() override;
  void show_without_activating() override;
  Result<bool> is_minimized() override;
  Result<bool> is_maximized() override;
  Result<bool> is_visible() override;
  Result<bool> is_fullscreen() override;
  Result<PhysicalPosition> outer_position() override;
  Result<PhysicalSize> outer_size() override;
  Result<PhysicalSize> inner_size() override;
  Result<std::optional<Monitor>> current_monitor() override;
  Result<double> scale_factor() override;
  void set_event_hook(WindowEventHook hook) override;
  void drop_files(std::vector<DroppedPath> paths) override;

  void post_message_json(std::string json) override;
  void eval_script(std::string script) override;
  void set_message_handler(WebMessageHandler handler) override;
  void navigate(std::string url) override;
  std::string current_url() const override;

  // On the loop thread, inside the opener's "create" handler: the new view
  // of a page's window.open, made related to `opener` so the page can script
  // it, goes into the window labelled `label`, which must be waiting for one.
  // WebKit wants a view made here and now: one made earlier aborts it.
  GtkWidget* hand_over_to(const std::string& label, WebKitWebView* opener);
  GtkWidget* adopt_view_of(WebKitWebView* opener);

  // Signal handlers, on the loop thread.
  bool on_close_requested();
  void on_page_event(WindowEventKind kind);  // page_gone, page_loaded
  void on_destroyed();
  void on_configure(int x, int y, int width, int height);
  void on_state(bool maximized, bool minimized, bool fullscreen);
  void on_focus(bool in);
  void on_page_message(const std::string& envelope);
  void on_drag_data(std::vector<DroppedPath> paths);
  void on_drag_drop();
  // A page's alert, confirm or prompt as a dialog titled like the window and
  // parented to it; the page gets the answer when the user gives it.
  void show_script_dialog(WebKitScriptDialog* dialog);
  // Whether one of those shows now (loop thread).
  bool page_question_open() const { return page_questions_ > 0; }
  // The user's answer to a permission the hook left undecided; `req` is
  // answered when it comes (or at once, when this run already asked).
  void ask_permission(PermissionKind kind, WebKitPermissionRequest* req);
  const WindowOptions& options() const { return options_; }
  void save_state();

 private:
  bool emit(const WindowEvent& event) { return channel_.emit(event); }
  void create_view();
  void connect_view();
  template <class T, class F>
  Result<T> ask(F read);

  WindowOptions options_;
  Deps deps_;
  GtkWidget* window_ = nullptr;
  GtkWidget* view_ = nullptr;
  mutable std::mutex mu_;  // guards the fields below: the loop writes, any thread reads
  WindowGeometry geometry_;
  WindowGeometry reported_;  // the last configure, maximised or not
  bool destroyed_ = false;
  std::vector<DroppedPath> drag_paths_;
  bool drop_pending_ = false;
  int page_questions_ = 0;  // loop thread only
  WindowChannel channel_;  // hooks and the last drop, under its own lock
};

}  // namespace vt::os
