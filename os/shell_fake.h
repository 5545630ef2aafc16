// A shell for tests of the program's window logic. Its windows are records
// the test reads and drives (moved or closed as a user would), its monitors
// any table the test sets, and its event loop runs only when the test says:
// on a thread of its own (`start_loop`) or on the test's thread
// (`run_pending`). Questions and commands act on a window's record at once,
// from any thread; commands are also noted as text ("show", "focus",
// "maximize", "position 10,20", "size 800x600", "fullscreen", "center", ...) for a test to read.
// Logical pixels are physical ones divided by the scale of the monitor a
// window is built on.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "os/loop_queue.h"
#include "os/shell.h"
#include "os/window_channel.h"

namespace vt::os {

class FakeShell;

class FakeWindow : public Window, public WebView, public std::enable_shared_from_this<FakeWindow> {
 public:
  struct State {
    PhysicalPosition position;  // outer top-left corner
    PhysicalSize inner;
    uint32_t title_bar = 0;  // outer height = inner height + title bar
    bool minimized = false;
    bool maximized = false;
    bool visible = true;
    bool fullscreen = false;
    bool focused = false;
    bool destroyed = false;
    double scale_factor = 1.0;  // any value, not-a-number included
  };

  FakeWindow(FakeShell& shell, WindowOptions options, State state);

  // Window
  const std::string& label() const override { return options_.label; }
  WebView& webview() override { return *this; }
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

  // WebView: scripts and messages are kept for the test.
  void post_message_json(std::string json) override;
  void eval_script(std::string script) override;
  void set_message_handler(WebMessageHandler handler) override;
  void navigate(std::string url) override;
  std::string current_url() const override;

  // What the test reads.
  const WindowOptions& options() const { return options_; }
  State state() const;
  std::vector<std::string> operations() const;
  std::vector<std::string> scripts() const;
  std::vector<std::string> posted() const;

  // What the test does as the user or the window system would; each raises
  // the window's events. `close_box` answers whether the window stayed open.
  void user_moves(PhysicalPosition position);
  void user_resizes(PhysicalSize inner);
  void set_minimized(bool minimized);
  void set_maximized(bool maximized);
  void set_title_bar(uint32_t height);
  void set_scale_factor(double scale);
  bool close_box();
  void page_says(const std::string& json);
  // While set, every question fails.
  void fail_questions(bool fail);

 private:
  template <class T, class F>
  Result<T> ask(F read) const;
  void note(std::string operation);
  bool emit(WindowEventKind kind) { return channel_.emit({kind, {}}); }

  FakeShell& shell_;
  const WindowOptions options_;
  mutable std::mutex mu_;  // everything below
  State state_;
  bool fail_questions_ = false;
  std::string url_;
  std::vector<std::string> operations_;
  std::vector<std::string> scripts_;
  std::vector<std::string> posted_;
  WindowChannel channel_;  // own lock; hooks run outside `mu_`
};

class FakeShell : public Shell {
 public:
  FakeShell();
  ~FakeShell() override;

  // Shell
  Status register_scheme(const std::string& scheme, SchemeHandler handler) override;
  Result<std::shared_ptr<Window>> build_window(WindowOptions options) override;
  std::shared_ptr<Window> window(const std::string& label) const override;
  void dispatch(std::function<void()> fn) override;
  Status run_on_main_thread(std::function<void()> job) override;
  Result<std::vector<Monitor>> monitors() override;
  Result<std::optional<Monitor>> primary_monitor() override;
  int run(std::function<void()> on_ready) override;
  void exit(int code) override;
  bool on_loop_thread() const override;

  // The Add-music dialog answers this (at first a failure, as a desktop
  // without the dialog answers); what it was asked, in order.
  void pick_music(MusicDialogOptions options, MusicDialogDone done) override;
  void answer_music_dialogs(MusicDialogAnswer answer);
  std::vector<MusicDialogOptions> music_dialogs() const;

  // Save dialogs answer this path (at first nothing, as a cancel); what
  // they were asked, in order.
  void pick_save_file(SaveDialogOptions options, SaveDialogDone done) override;
  void answer_save_dialogs(std::optional<std::filesystem::path> path);
  std::vector<SaveDialogOptions> save_dialogs() const;

  // The monitors, in the order they are listed (empty at first).
  void set_monitors(std::vector<Monitor> monitors);
  void fail_monitors(bool fail);
  // The next builds fail with this text; empty: they work again.
  void fail_builds(std::string error);
  std::shared_ptr<FakeWindow> fake_window(const std::string& label) const;
  // Every build that succeeded, in order, with the options it was given.
  std::vector<WindowOptions> built() const;

  // The loop on a thread of its own, running jobs as they come.
  void start_loop();
  // The calling thread runs what is queued as the loop thread; answers how many ran.
  size_t run_pending();
  size_t pending() const;
  // The loop has ended: later jobs are refused, queued ones dropped unrun.
  void end_loop();

 private:
  friend class FakeWindow;
  void forget(const std::string& label);

  std::shared_ptr<LoopQueue> loop_ = std::make_shared<LoopQueue>();
  std::thread loop_thread_;
  mutable std::mutex mu_;  // everything below
  std::vector<Monitor> monitors_;
  MusicDialogAnswer music_answer_{MusicDialogAnswer::Kind::failed, {}, {}, 0, "no Add-music answer was set"};
  std::vector<MusicDialogOptions> music_dialogs_;
  std::optional<std::filesystem::path> save_answer_;
  std::vector<SaveDialogOptions> save_dialogs_;
  bool fail_monitors_ = false;
  std::string fail_builds_;
  std::map<std::string, std::shared_ptr<FakeWindow>> windows_;
  std::vector<WindowOptions> built_;
  int exit_code_ = 0;
};

}  // namespace vt::os
