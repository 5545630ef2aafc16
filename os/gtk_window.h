// The GTK back end's window: a GtkWindow holding one WebKitWebView. Internal
// to the GTK shell; nothing outside os/ sees a GTK or WebKit name.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "os/shell.h"
#include "os/window_channel.h"

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitScriptDialog WebKitScriptDialog;

namespace vt::os {

class WindowStateStore;

class GtkWebWindow : public Window, public WebView, public std::enable_shared_from_this<GtkWebWindow> {
 public:
  struct Deps {
    std::function<void(std::function<void()>)> dispatch;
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
  void unminimize() override;
  void set_focus() override;
  void minimize() override;
  void show() override;
  void hide() override;
  void set_title(std::string title) override;
  void request_close() override;
  void destroy() override;
  WindowGeometry geometry() const override;
  void set_event_hook(WindowEventHook hook) override;
  void drop_files(std::vector<DroppedPath> paths) override;

  void post_message_json(std::string json) override;
  void eval_script(std::string script) override;
  void set_message_handler(WebMessageHandler handler) override;
  void navigate(std::string url) override;
  std::string current_url() const override;

  // Signal handlers, on the loop thread.
  bool on_close_requested();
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
  const WindowOptions& options() const { return options_; }
  void save_state();

 private:
  bool emit(const WindowEvent& event) { return channel_.emit(event); }

  WindowOptions options_;
  Deps deps_;
  GtkWidget* window_ = nullptr;
  GtkWidget* view_ = nullptr;
  mutable std::mutex mu_;  // guards the fields below: the loop writes, any thread reads
  WindowGeometry geometry_;
  bool destroyed_ = false;
  std::vector<DroppedPath> drag_paths_;
  bool drop_pending_ = false;
  WindowChannel channel_;  // hooks and the last drop, under its own lock
};

}  // namespace vt::os
