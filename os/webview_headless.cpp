#include <nlohmann/json.hpp>

#include "os/headless_window.h"

namespace vt::os {
namespace {

std::string frame_of(const char* key, const std::string& text) {
  nlohmann::json f = nlohmann::json::object();
  f[key] = text;
  return f.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

HeadlessWindow::HeadlessWindow(WindowOptions options, WindowGeometry geometry,
                               std::function<void(std::function<void()>)> dispatch,
                               std::function<void(HeadlessWindow&)> on_destroyed)
    : options_(std::move(options)),
      dispatch_(std::move(dispatch)),
      on_destroyed_(std::move(on_destroyed)),
      geometry_(geometry),
      url_(options_.url) {}

void HeadlessWindow::unminimize() {
  dispatch_([this, self = shared_from_this()] {
    std::lock_guard lock(mu_);
    geometry_.minimized = false;
  });
}

void HeadlessWindow::set_focus() {
  dispatch_([this, self = shared_from_this()] {
    {
      std::lock_guard lock(mu_);
      if (destroyed_) return;
      geometry_.focused = true;
      geometry_.visible = true;
    }
    emit({WindowEventKind::focused, {}});
  });
}

void HeadlessWindow::minimize() {
  dispatch_([this, self = shared_from_this()] {
    std::lock_guard lock(mu_);
    geometry_.minimized = true;
    geometry_.focused = false;
  });
}

void HeadlessWindow::show() {
  dispatch_([this, self = shared_from_this()] {
    std::lock_guard lock(mu_);
    geometry_.visible = true;
  });
}

void HeadlessWindow::hide() {
  dispatch_([this, self = shared_from_this()] {
    std::lock_guard lock(mu_);
    geometry_.visible = false;
  });
}

void HeadlessWindow::set_title(std::string title) {
  dispatch_([this, self = shared_from_this(), title = std::move(title)] {
    std::lock_guard lock(mu_);
    options_.title = title;
  });
}

void HeadlessWindow::request_close() {
  dispatch_([this, self = shared_from_this()] {
    if (destroyed()) return;
    if (emit({WindowEventKind::close_requested, {}})) return;
    destroy();
  });
}

void HeadlessWindow::destroy() {
  dispatch_([this, self = shared_from_this()] {
    std::vector<std::shared_ptr<WebSocketPeer>> peers;
    {
      std::lock_guard lock(mu_);
      if (destroyed_) return;
      destroyed_ = true;
      peers.swap(peers_);
    }
    for (auto& p : peers) p->close();
    emit({WindowEventKind::destroyed, {}});
    on_destroyed_(*this);
  });
}

WindowGeometry HeadlessWindow::geometry() const {
  std::lock_guard lock(mu_);
  return geometry_;
}

void HeadlessWindow::set_event_hook(WindowEventHook hook) { channel_.set_event_hook(std::move(hook)); }

void HeadlessWindow::drop_files(std::vector<DroppedPath> paths) {
  dispatch_([this, self = shared_from_this(), paths = std::move(paths)]() mutable {
    channel_.files_dropped(std::move(paths));
  });
}

void HeadlessWindow::send_frame(const std::string& frame) {
  std::vector<std::shared_ptr<WebSocketPeer>> peers;
  {
    std::lock_guard lock(mu_);
    peers = peers_;
  }
  for (auto& p : peers) p->send_text(frame);
}

void HeadlessWindow::post_message_json(std::string json) {
  dispatch_([this, self = shared_from_this(), frame = frame_of("m", json)] { send_frame(frame); });
}

void HeadlessWindow::eval_script(std::string script) {
  dispatch_([this, self = shared_from_this(), frame = frame_of("e", script)] { send_frame(frame); });
}

void HeadlessWindow::set_message_handler(WebMessageHandler handler) { channel_.set_message_handler(std::move(handler)); }

void HeadlessWindow::navigate(std::string url) {
  dispatch_([this, self = shared_from_this(), url = std::move(url)] {
    {
      std::lock_guard lock(mu_);
      url_ = url;
    }
    send_frame(frame_of("navigate", url));
  });
}

std::string HeadlessWindow::current_url() const {
  std::lock_guard lock(mu_);
  return url_;
}

void HeadlessWindow::attach_peer(std::shared_ptr<WebSocketPeer> peer) {
  std::lock_guard lock(mu_);
  if (destroyed_) {
    peer->close();
    return;
  }
  peers_.push_back(std::move(peer));
}

void HeadlessWindow::detach_peer(const std::shared_ptr<WebSocketPeer>& peer) {
  std::lock_guard lock(mu_);
  std::erase(peers_, peer);
}

void HeadlessWindow::receive_envelope(const std::string& text) { channel_.page_message(text); }

bool HeadlessWindow::destroyed() const {
  std::lock_guard lock(mu_);
  return destroyed_;
}

}  // namespace vt::os
