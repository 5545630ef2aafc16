/*
 * Simulates a desktop window whose state is a geometry record and whose page is reached through
 * WebSocket peers. Changes are queued with dispatch_, made under mu_, and followed by an event
 * once the lock is released, so an event hook can call geometry(), which takes the same lock.
 * Queries run on the loop and fail once the window is destroyed. Messages, scripts and navigation
 * go to the attached peers as small JSON frames. Destroying the window closes its peers before it
 * announces the end.
 */
#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

#include "os/headless_window.h"
#include "os/simulated_monitors.h"

namespace vt::os {
namespace {

// One-key object whose key names the kind of frame: key "e" and text f() give {"e":"f()"}. Invalid
// UTF-8 is replaced rather than thrown on.
std::string frame_of(const char* key, const std::string& text) {
  nlohmann::json f = nlohmann::json::object();
  f[key] = text;
  return f.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

// url_ reads the member options_, as the parameter has been moved from by then.
HeadlessWindow::HeadlessWindow(WindowOptions options, WindowGeometry geometry, std::shared_ptr<LoopQueue> loop,
                               std::function<void(HeadlessWindow&)> on_destroyed,
                               std::function<std::vector<Monitor>()> monitors)
    : options_(std::move(options)),
      loop_(std::move(loop)),
      on_destroyed_(std::move(on_destroyed)),
      monitors_(std::move(monitors)),
      geometry_(geometry),
      url_(options_.url) {}

// Runs read on the loop with mu_ held. The captured self keeps the window alive until the query
// has run, and a destroyed window answers with an error instead of its last geometry.
template <class T, class F>
Result<T> HeadlessWindow::ask(F read) {
  return loop_->ask<T>([this, self = shared_from_this(), read]() -> Result<T> {
    std::lock_guard lock(mu_);
    if (destroyed_) return Error{"the window is gone"};
    return read(geometry_);
  });
}

Result<bool> HeadlessWindow::is_minimized() {
  return ask<bool>([](const WindowGeometry& g) { return g.minimized; });
}
Result<bool> HeadlessWindow::is_maximized() {
  return ask<bool>([](const WindowGeometry& g) { return g.maximized; });
}
Result<bool> HeadlessWindow::is_visible() {
  return ask<bool>([](const WindowGeometry& g) { return g.visible; });
}
Result<bool> HeadlessWindow::is_fullscreen() {
  return ask<bool>([](const WindowGeometry& g) { return g.fullscreen; });
}
Result<PhysicalPosition> HeadlessWindow::outer_position() {
  return ask<PhysicalPosition>([](const WindowGeometry& g) { return PhysicalPosition{g.x, g.y}; });
}
// No frame is simulated around the content, so both sizes are the same.
Result<PhysicalSize> HeadlessWindow::outer_size() { return inner_size(); }
// Negative sizes become 0 before the unsigned cast, which would turn -1 into 4294967295.
Result<PhysicalSize> HeadlessWindow::inner_size() {
  return ask<PhysicalSize>(
      [](const WindowGeometry& g) { return PhysicalSize{uint32_t(std::max(g.width, 0)), uint32_t(std::max(g.height, 0))}; });
}

// Position and size are read in one query, so they belong to the same moment. The monitor table is
// fetched afterwards, outside the lock.
Result<std::optional<Monitor>> HeadlessWindow::current_monitor() {
  auto where = ask<std::pair<PhysicalPosition, PhysicalSize>>([](const WindowGeometry& g) {
    return std::make_pair(PhysicalPosition{g.x, g.y},
                          PhysicalSize{uint32_t(std::max(g.width, 0)), uint32_t(std::max(g.height, 0))});
  });
  if (!where) return where.error();
  return monitor_under(monitors_(), where->first, where->second);
}

// A simulated window is scaled as the monitor it stands on, else not at all.
Result<double> HeadlessWindow::scale_factor() {
  auto where = current_monitor();
  if (!where) return where.error();
  // The outer result fails when the window is gone; an empty inner one means no monitor was found.
  return *where ? (*where)->scale : 1.0;
}

// Only the flag changes; width and height keep their values. A repeated call sends no second
// event.
void HeadlessWindow::maximize() {
  dispatch_([this, self = shared_from_this()] {
    {
      std::lock_guard lock(mu_);
      if (destroyed_ || geometry_.maximized) return;
      geometry_.maximized = true;
    }
    emit({WindowEventKind::resized, {}});
  });
}

void HeadlessWindow::set_position(PhysicalPosition p) {
  dispatch_([this, self = shared_from_this(), p] {
    {
      std::lock_guard lock(mu_);
      if (destroyed_ || (geometry_.x == p.x && geometry_.y == p.y)) return;
      geometry_.x = p.x;
      geometry_.y = p.y;
    }
    emit({WindowEventKind::moved, {}});
  });
}

void HeadlessWindow::set_size(PhysicalSize s) {
  dispatch_([this, self = shared_from_this(), s] {
    {
      std::lock_guard lock(mu_);
      // Capped before the comparison, so the values fit an int and asking for 2000000 on a window
      // already 1000000 wide counts as no change in width.
      int w = int(std::min<uint32_t>(s.width, 1000000)), h = int(std::min<uint32_t>(s.height, 1000000));
      if (destroyed_ || (geometry_.width == w && geometry_.height == h)) return;
      geometry_.width = w;
      geometry_.height = h;
    }
    emit({WindowEventKind::resized, {}});
  });
}

// Logical and physical pixels are one here.
void HeadlessWindow::set_logical_size(double width, double height) {
  // Rounded first, then clamped: 799.5 becomes 800, and 0.4 becomes 0 and then 1.
  set_size({uint32_t(std::clamp(std::lround(width), 1L, 1000000L)), uint32_t(std::clamp(std::lround(height), 1L, 1000000L))});
}

void HeadlessWindow::set_fullscreen(bool on) {
  dispatch_([this, self = shared_from_this(), on] {
    {
      std::lock_guard lock(mu_);
      if (destroyed_ || geometry_.fullscreen == on) return;
      geometry_.fullscreen = on;
    }
    emit({WindowEventKind::resized, {}});
  });
}

void HeadlessWindow::center() {
  dispatch_([this, self = shared_from_this()] {
    // Fetched before the lock is taken, so the callback does not run under mu_.
    std::vector<Monitor> table = monitors_();
    {
      std::lock_guard lock(mu_);
      if (destroyed_) return;
      PhysicalPosition to = centred_position(
          table, {geometry_.x, geometry_.y}, {uint32_t(std::max(geometry_.width, 0)), uint32_t(std::max(geometry_.height, 0))});
      // A window already centred sends no moved event.
      if (to.x == geometry_.x && to.y == geometry_.y) return;
      geometry_.x = to.x;
      geometry_.y = to.y;
    }
    emit({WindowEventKind::moved, {}});
  });
}

// show() leaves the focused flag alone, so it already shows without activating.
void HeadlessWindow::show_without_activating() { show(); }

// Focus is not given back here: minimize() cleared it, and set_focus() sets it again.
void HeadlessWindow::unminimize() {
  dispatch_([this, self = shared_from_this()] {
    {
      std::lock_guard lock(mu_);
      if (destroyed_ || !geometry_.minimized) return;
      geometry_.minimized = false;
    }
    emit({WindowEventKind::resized, {}});
  });
}

// Also makes the window visible, and sends its event even when the window already had focus.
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

// Focus is dropped with the same change, but the only event sent is resized.
void HeadlessWindow::minimize() {
  dispatch_([this, self = shared_from_this()] {
    {
      std::lock_guard lock(mu_);
      if (destroyed_ || geometry_.minimized) return;
      geometry_.minimized = true;
      geometry_.focused = false;
    }
    emit({WindowEventKind::resized, {}});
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
    // A true answer from emit keeps the window open; otherwise the close goes on to destroy().
    if (emit({WindowEventKind::close_requested, {}})) return;
    destroy();
  });
}

// destroyed_ is set first, so a second call returns early and the event and callback happen once.
// The peers are taken out under the lock and closed after it, because detach_peer() takes the same
// lock. self keeps the window alive through on_destroyed_.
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
  // The lambda is mutable so that the captured paths can be moved on.
  dispatch_([this, self = shared_from_this(), paths = std::move(paths)]() mutable {
    channel_.files_dropped(std::move(paths));
  });
}

// Sends from a copy of the list, so the lock is not held while sending and a peer detached
// meanwhile stays alive until its turn. With no peer attached the frame is dropped, not kept for
// later.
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

// The address changes before the frame goes out, so current_url() gives the new one even when no
// page is attached.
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

// This check and the swap in destroy() share the lock: a peer is either in the list destroy()
// closes or is closed here.
void HeadlessWindow::attach_peer(std::shared_ptr<WebSocketPeer> peer) {
  std::lock_guard lock(mu_);
  if (destroyed_) {
    peer->close();
    return;
  }
  peers_.push_back(std::move(peer));
}

// Erasing a peer that is not listed does nothing, as after destroy() has emptied the list.
void HeadlessWindow::detach_peer(const std::shared_ptr<WebSocketPeer>& peer) {
  std::lock_guard lock(mu_);
  std::erase(peers_, peer);
}

void HeadlessWindow::receive_envelope(const std::string& text) { channel_.page_message(text); }

// Takes the lock itself; code already holding mu_ reads destroyed_ directly.
bool HeadlessWindow::destroyed() const {
  std::lock_guard lock(mu_);
  return destroyed_;
}

}  // namespace vt::os
