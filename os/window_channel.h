// What a window hands to the program, shared by every back end: its event
// hook, its page-message handler and the last files dropped on it (a page
// message naming dropped files is matched against them). Own lock; hooks run
// outside it.
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "os/shell.h"
#include "os/webview.h"

namespace vt::os {

class WindowChannel {
 public:
  void set_event_hook(WindowEventHook hook) {
    std::lock_guard lock(mu_);
    event_hook_ = std::move(hook);
  }
  void set_message_handler(WebMessageHandler handler) {
    std::lock_guard lock(mu_);
    message_handler_ = std::move(handler);
  }

  // The hook's answer (true keeps the window open on a close request).
  bool emit(const WindowEvent& event) {
    WindowEventHook hook;
    {
      std::lock_guard lock(mu_);
      hook = event_hook_;
    }
    return hook ? hook(event) : false;
  }

  // Keeps the drop for the page's message about it, then tells the program.
  void files_dropped(std::vector<DroppedPath> paths) {
    {
      std::lock_guard lock(mu_);
      last_drop_ = paths;
    }
    emit({WindowEventKind::files_dropped, std::move(paths)});
  }

  // An envelope the page's script sent; anything not from our script is dropped.
  void page_message(const std::string& text) {
    auto env = parse_page_envelope(text);
    if (!env) return;
    WebMessage msg;
    msg.json = std::move(env->json);
    WebMessageHandler handler;
    {
      std::lock_guard lock(mu_);
      if (env->with_objects) msg.additional = match_dropped_paths(last_drop_, env->file_names);
      handler = message_handler_;
    }
    if (handler) handler(msg);
  }

 private:
  std::mutex mu_;
  std::vector<DroppedPath> last_drop_;
  WindowEventHook event_hook_;
  WebMessageHandler message_handler_;
};

}  // namespace vt::os
