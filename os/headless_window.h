// The headless back end's window: no pixels, a simulated geometry, and a web
// view whose page is any shim connected over the loopback WebSocket with this
// window's label. Internal to the headless shell.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "os/loopback_server.h"
#include "os/shell.h"
#include "os/window_channel.h"

namespace vt::os {

class HeadlessWindow : public Window, public WebView, public std::enable_shared_from_this<HeadlessWindow> {
 public:
  // `dispatch` queues onto the shell's loop; `on_destroyed` runs on the loop.
  HeadlessWindow(WindowOptions options, WindowGeometry geometry, std::function<void(std::function<void()>)> dispatch,
                 std::function<void(HeadlessWindow&)> on_destroyed);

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

 private:
  void send_frame(const std::string& frame);
  bool emit(const WindowEvent& event) { return channel_.emit(event); }

  WindowOptions options_;
  std::function<void(std::function<void()>)> dispatch_;
  std::function<void(HeadlessWindow&)> on_destroyed_;
  mutable std::mutex mu_;  // guards everything below; the loop writes, any thread reads
  WindowGeometry geometry_;
  std::string url_;
  bool destroyed_ = false;
  std::vector<std::shared_ptr<WebSocketPeer>> peers_;
  WindowChannel channel_;  // hooks and the last drop, under its own lock
};

}  // namespace vt::os
