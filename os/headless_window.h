// The headless back end's window: no pixels, a simulated geometry, and a web
// view whose page is any shim connected over the loopback WebSocket with this
// window's label. Internal to the headless shell.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "os/loop_queue.h"
#include "os/loopback_server.h"
#include "os/shell.h"
#include "os/window_channel.h"

namespace vt::os {

class HeadlessWindow : public Window, public WebView, public std::enable_shared_from_this<HeadlessWindow> {
 public:
  // `loop` is the shell's; `on_destroyed` runs on the loop; `monitors` gives
  // the shell's simulated monitors. Logical and physical pixels are one here.
  HeadlessWindow(WindowOptions options, WindowGeometry geometry, std::shared_ptr<LoopQueue> loop,
                 std::function<void(HeadlessWindow&)> on_destroyed, std::function<std::vector<Monitor>()> monitors);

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

  // WebView
  void post_message_json(std::string json) override;
  void eval_script(std::string script) override;
  void set_message_handler(WebMessageHandler handler) override;
  void navigate(std::string url) override;
  std::string current_url() const override;

  // From the shell, on the loop thread.
  void attach_peer(std::shared_ptr<WebSocketPeer> peer);
  void detach_peer(const std::shared_ptr<WebSocketPeer>& peer);
  void receive_envelope(const std::string& text);
  bool destroyed() const;
  bool remember_state() const { return options_.remember_state; }

 private:
  void send_frame(const std::string& frame);
  bool emit(const WindowEvent& event) { return channel_.emit(event); }
  void dispatch_(std::function<void()> fn) { (void)loop_->post(std::move(fn)); }
  // Answers `read` of the geometry on the loop; an error once the window is gone.
  template <class T, class F>
  Result<T> ask(F read);

  WindowOptions options_;
  std::shared_ptr<LoopQueue> loop_;
  std::function<void(HeadlessWindow&)> on_destroyed_;
  std::function<std::vector<Monitor>()> monitors_;
  mutable std::mutex mu_;  // guards everything below; the loop writes, any thread reads
  WindowGeometry geometry_;
  std::string url_;
  bool destroyed_ = false;
  std::vector<std::shared_ptr<WebSocketPeer>> peers_;
  WindowChannel channel_;  // hooks and the last drop, under its own lock
};

}  // namespace vt::os
