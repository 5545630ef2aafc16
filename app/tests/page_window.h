// A main window for tests: it keeps the page's message handler, what was
// posted to the page (from any thread) and how often it was asked to close.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "os/shell.h"

namespace vt::test {

// One object plays both the window and its web view, so a test has a single thing to look at.
// Close requests and posted messages are recorded under mu_, the message handler is kept, and the
// other calls do nothing or report fixed values.
class PageWindow final : public os::Window, public os::WebView {
 public:
  const std::string& label() const override { return label_; }
  os::WebView& webview() override { return *this; }
  void unminimize() override {}
  void set_focus() override {}
  void minimize() override {}
  void show() override {}
  void hide() override {}
  void set_title(std::string) override {}
  void request_close() override {
    std::lock_guard lock(mu_);
    ++closes_;
  }
  void destroy() override {}
  os::WindowGeometry geometry() const override { return {}; }
  void maximize() override {}
  void set_position(os::PhysicalPosition) override {}
  void set_size(os::PhysicalSize) override {}
  void set_logical_size(double, double) override {}
  void set_fullscreen(bool) override {}
  void center() override {}
  void show_without_activating() override {}
  Result<bool> is_minimized() override { return false; }
  Result<bool> is_maximized() override { return false; }
  Result<bool> is_visible() override { return true; }
  Result<bool> is_fullscreen() override { return false; }
  Result<os::PhysicalPosition> outer_position() override { return os::PhysicalPosition{}; }
  Result<os::PhysicalSize> outer_size() override { return os::PhysicalSize{}; }
  Result<os::PhysicalSize> inner_size() override { return os::PhysicalSize{}; }
  Result<std::optional<os::Monitor>> current_monitor() override { return std::optional<os::Monitor>{}; }
  Result<double> scale_factor() override { return 1.0; }
  void set_event_hook(os::WindowEventHook) override {}
  void drop_files(std::vector<os::DroppedPath>) override {}
  void post_message_json(std::string json) override {
    std::lock_guard lock(mu_);
    posted_.push_back(std::move(json));
    // The clock function runs with mu_ held, so it must not call posted(), stamps() or closes():
    // one thread can't lock a std::mutex twice. The two lists match index by index only if stamp
    // is set before the first post.
    if (stamp) stamps_.push_back(stamp());
  }
  void eval_script(std::string) override {}
  // Has to be called before page_says, which runs the handler on the caller's thread without
  // holding mu_; the handler may therefore post back to this window.
  void set_message_handler(os::WebMessageHandler h) override { handler_ = std::move(h); }
  void navigate(std::string) override {}
  std::string current_url() const override { return "vantztolve://localhost/"; }

  // The page posts a web message.
  void page_says(const std::string& json) { handler_(os::WebMessage{json, {}}); }

  // Answers a copy made under the lock, so a test can go through it while other threads still
  // post.
  std::vector<std::string> posted() const {
    std::lock_guard lock(mu_);
    return posted_;
  }
  // The `stamp` of each post, in order.
  std::vector<int64_t> stamps() const {
    std::lock_guard lock(mu_);
    return stamps_;
  }
  int closes() const {
    std::lock_guard lock(mu_);
    return closes_;
  }
  // Not guarded by mu_, so it has to be set before other threads begin to post.
  std::function<int64_t()> stamp;  // read at each post (a test's clock)

 private:
  std::string label_ = "main";
  os::WebMessageHandler handler_;
  // Mutable because the const readers lock it too.
  mutable std::mutex mu_;
  std::vector<std::string> posted_;
  std::vector<int64_t> stamps_;
  int closes_ = 0;
};

}  // namespace vt::test
