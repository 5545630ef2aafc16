// The headless shell: an event loop of queued functions on the main thread,
// windows without pixels, and a loopback server that carries what a real web
// view would: every request of the registered scheme (as
// "<scheme>://localhost" + the request target) and the page's web messages
// over a WebSocket to the shim script it serves.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "os/headless_window.h"
#include "os/loop_queue.h"
#include "os/loopback_server.h"
#include "os/midi_sim_hooks.h"
#include "os/shell.h"
#include "os/simulated_monitors.h"
#include "os/strict_json.h"
#include "os/window_state.h"

namespace vt::os {
namespace {

// The shim's transport: a WebSocket back to the serving program, with
// messages queued until it opens; the native side sends {"m": message},
// {"e": script} or {"navigate": address}.
constexpr const char* kSocketTransport = R"JS((function () {
  var queue = [];
  var label = (window.__vantzWindowLabel || 'main');
  var url = (location.protocol === 'https:' ? 'wss://' : 'ws://') + location.host +
    '/.vantz-webview/socket?label=' + encodeURIComponent(label);
  var ws = new WebSocket(url);
  ws.onopen = function () { while (queue.length) ws.send(queue.shift()); };
  ws.onmessage = function (ev) {
    var f;
    try { f = JSON.parse(ev.data); } catch (e) { return; }
    if (typeof f.m === 'string') window.chrome.webview.__vantzDeliver(f.m);
    else if (typeof f.e === 'string') (0, eval)(f.e);
    else if (typeof f.navigate === 'string') {
      var m = /^[a-z][a-z0-9+.-]*:\/\/localhost(\/.*)?$/.exec(f.navigate);
      if (m) location.href = location.origin + (m[1] || '/');
    }
  };
  return function (text) {
    if (ws.readyState === 1) ws.send(text); else if (ws.readyState === 0) queue.push(text);
  };
})())JS";

constexpr size_t kHookBodyBytes = size_t(32) << 20;

std::string query_param(const std::string& target, const std::string& key) {
  size_t q = target.find('?');
  if (q == std::string::npos) return {};
  std::string rest = target.substr(q + 1);
  size_t pos = 0;
  while (pos <= rest.size()) {
    size_t amp = rest.find('&', pos);
    if (amp == std::string::npos) amp = rest.size();
    std::string pair = rest.substr(pos, amp - pos);
    if (pair.rfind(key + "=", 0) == 0) return pair.substr(key.size() + 1);
    pos = amp + 1;
  }
  return {};
}

// Every browser request of a page carries an Origin; the test hooks stand
// for the desktop and the user's hands, which pages must not reach.
bool from_a_page(const HttpRequest& req) {
  for (const auto& [k, v] : req.headers) {
    std::string lk = k;
    std::transform(lk.begin(), lk.end(), lk.begin(), [](unsigned char c) { return std::tolower(c); });
    if (lk == "origin") return true;
  }
  return false;
}

// Page messages handed to the loop and not yet handled. Past the limit a
// socket's thread waits before it hands over another (and reads no more of
// its socket meanwhile), so pages that send faster than the loop handles
// cost themselves time rather than the program memory.
class MessageGate {
 public:
  static constexpr int kMaxWaiting = 256;
  // Waits for room; the place is given back when the returned hold goes
  // (with the job that carries it, run or dropped).
  std::shared_ptr<void> hold(const LoopQueue& loop) {
    {
      std::unique_lock lock(state_->mu);
      while (state_->waiting >= kMaxWaiting && !loop.ended())
        state_->cv.wait_for(lock, std::chrono::milliseconds(100));
      ++state_->waiting;
    }
    return std::shared_ptr<void>(nullptr, [state = state_](void*) {
      {
        std::lock_guard lock(state->mu);
        --state->waiting;
      }
      state->cv.notify_one();
    });
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    int waiting = 0;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

class HeadlessShell : public Shell {
 public:
  explicit HeadlessShell(HeadlessOptions options) : options_(std::move(options)) {
    if (!options_.shell.window_state_file.empty())
      state_ = std::make_unique<WindowStateStore>(options_.shell.window_state_file);
    monitors_ = options_.monitors.empty() ? default_simulated_monitors() : options_.monitors;
  }

  ~HeadlessShell() override {
    if (server_) server_->stop();
  }

  Status start_server() {
    LoopbackHandlers h;
    h.on_request = [this](HttpRequest req, SchemeResponder respond) { on_http(std::move(req), std::move(respond)); };
    h.body_limit = [this](const HttpRequest& head) { return body_limit(head); };
    h.websocket_path = kHeadlessSocketPath;
    h.accept_websocket_origin = [this](const std::string& origin) { return origin.empty() || own_origin(origin); };
    h.on_ws_open = [this](const std::shared_ptr<WebSocketPeer>& peer, const HttpRequest& req) {
      std::string label = query_param(req.target, "label");
      if (label.empty()) label = "main";
      {
        std::lock_guard lock(mu_);
        peer_labels_[peer.get()] = label;
      }
      dispatch([this, peer, label] {
        if (auto w = find(label)) w->attach_peer(peer);
        else peer->close();
      });
    };
    h.on_ws_text = [this](const std::shared_ptr<WebSocketPeer>& peer, std::string text) {
      std::string label = label_of(peer.get());
      auto held = messages_.hold(*loop_);
      dispatch([this, label, text = std::move(text), held] {
        if (auto w = find(label)) w->receive_envelope(text);
      });
    };
    h.on_ws_close = [this](const std::shared_ptr<WebSocketPeer>& peer) {
      std::string label = label_of(peer.get());
      {
        std::lock_guard lock(mu_);
        peer_labels_.erase(peer.get());
      }
      dispatch([this, peer, label] {
        if (auto w = find(label)) w->detach_peer(peer);
      });
    };
    auto server = LoopbackServer::listen(options_.host, options_.port, std::move(h));
    if (!server) return server.error();
    server_ = std::move(*server);
    return {};
  }

  Status register_scheme(const std::string& scheme, SchemeHandler handler) override {
    std::lock_guard lock(mu_);
    if (!scheme_.empty()) return Error{"the headless shell serves one scheme"};
    scheme_ = scheme;
    scheme_handler_ = std::move(handler);
    return {};
  }

  void limit_scheme_bodies(SchemeBodyLimit limit) override {
    std::lock_guard lock(mu_);
    body_limit_ = std::move(limit);
  }

  Result<std::shared_ptr<Window>> build_window(WindowOptions options) override {
    if (options.label.empty()) return Error{"a window needs a label"};
    if (find(options.label)) return Error{"a window labelled \"" + options.label + "\" already exists"};
    // Chromium opens the windows its pages ask for on its own.
    if (options.view_from_opener) return Error{"the pages of a headless window open their own windows"};
    WindowGeometry g;
    g.width = int(options.width);
    g.height = int(options.height);
    g.x = options.x ? int(*options.x) : 0;
    g.y = options.y ? int(*options.y) : 0;
    g.visible = options.visible;
    g.focused = options.focused && options.visible;
    if (state_ && options.remember_state) {
      if (auto saved = state_->load(options.label, options.min_width, options.min_height)) g = *saved;
    }
    g.width = std::max(g.width, options.min_width);
    g.height = std::max(g.height, options.min_height);
    auto w = std::make_shared<HeadlessWindow>(
        std::move(options), g, loop_, [this](HeadlessWindow& gone) { forget(gone); },
        [this] { return current_monitors(); });
    std::lock_guard lock(mu_);
    windows_[w->label()] = w;
    ever_had_window_ = true;
    return std::shared_ptr<Window>(w);
  }

  std::shared_ptr<Window> window(const std::string& label) const override { return find(label); }

  void dispatch(std::function<void()> fn) override { (void)loop_->post(std::move(fn)); }

  Status run_on_main_thread(std::function<void()> job) override { return loop_->run_or_post(std::move(job)); }

  // What a save dialog would answer is set from outside (kHeadlessSaveDialogPath).
  void pick_save_file(SaveDialogOptions options, SaveDialogDone done) override {
    (void)options;
    std::optional<std::filesystem::path> answer;
    {
      std::lock_guard lock(mu_);
      answer = save_answer_;
    }
    dispatch([done = std::move(done), answer = std::move(answer)] { done(answer); });
  }

  Result<std::vector<Monitor>> monitors() override {
    return loop_->ask<std::vector<Monitor>>([this]() -> Result<std::vector<Monitor>> { return current_monitors(); });
  }

  Result<std::optional<Monitor>> primary_monitor() override {
    auto all = monitors();
    if (!all) return all.error();
    for (const Monitor& m : *all)
      if (m.primary) return std::optional<Monitor>(m);
    return std::optional<Monitor>();
  }

  int run(std::function<void()> on_ready) override {
    loop_->bind_to_this_thread();
    // Requests are taken only once the set-up has run: before that the
    // routes have no state to answer from.
    dispatch([this, on_ready = std::move(on_ready)] {
      on_ready();
      // Chromium may reach the server under the scheme's own loopback name.
      std::vector<std::string> names;
      if (std::string host = scheme_host(); !host.empty()) names.push_back(host);
      server_->accept_connections(std::move(names));
      if (options_.on_listening) options_.on_listening(server_->port());
    });
    while (loop_->run_next()) {
    }
    save_all_states();
    if (server_) server_->stop();
    std::lock_guard lock(mu_);
    return exit_code_;
  }

  void exit(int code) override {
    {
      std::lock_guard lock(mu_);
      if (exiting_) return;
      exiting_ = true;
      exit_code_ = code;
    }
    // What is still queued is dropped unrun; later hand-overs are refused.
    loop_->end();
  }

  bool on_loop_thread() const override { return loop_->on_loop_thread(); }

 private:
  // "<scheme>.localhost", or empty before a scheme is registered.
  std::string scheme_host() const {
    std::lock_guard lock(mu_);
    return scheme_.empty() ? std::string() : scheme_ + ".localhost";
  }

  bool own_origin(const std::string& origin) const {
    if (!server_) return false;
    std::string port = std::to_string(server_->port());
    if (origin == "http://" + options_.host + ":" + port || origin == "http://localhost:" + port) return true;
    // Chromium may reach the server under the scheme's own loopback name.
    std::string host = scheme_host();
    return !host.empty() && (origin == "http://" + host || origin == "http://" + host + ":" + port);
  }

  std::shared_ptr<HeadlessWindow> find(const std::string& label) const {
    std::lock_guard lock(mu_);
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : it->second;
  }

  std::string label_of(WebSocketPeer* peer) const {
    std::lock_guard lock(mu_);
    auto it = peer_labels_.find(peer);
    return it == peer_labels_.end() ? std::string("main") : it->second;
  }

  std::vector<Monitor> current_monitors() const {
    std::lock_guard lock(mu_);
    return monitors_;
  }

  void forget(HeadlessWindow& gone) {
    if (state_ && gone.remember_state()) (void)state_->save(gone.label(), gone.geometry());
    bool none_left;
    {
      std::lock_guard lock(mu_);
      windows_.erase(gone.label());
      none_left = windows_.empty() && ever_had_window_;
    }
    if (none_left) exit(0);
  }

  void save_all_states() {
    if (!state_) return;
    std::map<std::string, std::shared_ptr<HeadlessWindow>> windows;
    {
      std::lock_guard lock(mu_);
      windows = windows_;
    }
    for (auto& [label, w] : windows)
      if (w->remember_state()) (void)state_->save(label, w->geometry());
  }

  size_t body_limit(const HttpRequest& head) const {
    std::string path = head.target.substr(0, head.target.find('?'));
    // The shell's own hooks take lists of paths, monitors or MIDI bytes.
    if (path.starts_with("/.vantz-webview/")) return kHookBodyBytes;
    std::lock_guard lock(mu_);
    return body_limit_ ? body_limit_(head.method, path) : SIZE_MAX;
  }

  void on_http(HttpRequest req, SchemeResponder respond) {
    std::string path = req.target.substr(0, req.target.find('?'));
    if (path == kHeadlessShimPath && req.method == "GET") {
      respond(SchemeResponse{200,
                             {{"Content-Type", "text/javascript; charset=utf-8"}, {"Cache-Control", "no-store"}},
                             webview_bridge_script(kSocketTransport)});
      return;
    }
    if (path == kHeadlessDropPath && req.method == "POST") {
      drop_from_outside(req, std::move(respond));
      return;
    }
    if (path == kHeadlessMonitorsPath && req.method == "POST") {
      set_monitors_from_outside(req, std::move(respond));
      return;
    }
    if (path == kHeadlessSaveDialogPath && req.method == "POST") {
      set_save_answer_from_outside(req, std::move(respond));
      return;
    }
    if (path.starts_with(kHeadlessMidiPath) && req.method == "POST") {
      play_midi_from_outside(path.substr(std::string_view(kHeadlessMidiPath).size()), req, std::move(respond));
      return;
    }
    SchemeHandler handler;
    std::string scheme;
    {
      std::lock_guard lock(mu_);
      handler = scheme_handler_;
      scheme = scheme_;
    }
    if (!handler) {
      respond(SchemeResponse{404, {{"Content-Type", "text/plain; charset=utf-8"}}, "no scheme is registered"});
      return;
    }
    SchemeRequest sr;
    sr.method = std::move(req.method);
    sr.url = scheme + "://localhost" + req.target;
    // The page's own origin is this server's; to the scheme handler it is the
    // scheme's origin, as in a window. Any other origin passes unchanged.
    for (auto& [k, v] : req.headers) {
      std::string lk = k;
      std::transform(lk.begin(), lk.end(), lk.begin(), [](unsigned char c) { return std::tolower(c); });
      if (lk == "origin" && own_origin(v)) v = scheme + "://localhost";
      sr.headers.emplace_back(std::move(k), std::move(v));
    }
    sr.body = std::move(req.body);
    // Answered on the connection's own thread when the loop has nothing to
    // do: a hop through it costs a wake of the main thread per request. With
    // work on the loop, the request waits behind it as before, so that what
    // the page sent ahead of it (a message, a drop) is handled first.
    if (loop_->idle()) {
      sr.on_own_thread = true;
      handler(std::move(sr), std::move(respond));
      return;
    }
    dispatch([handler = std::move(handler), sr = std::move(sr), respond = std::move(respond)]() mutable {
      handler(std::move(sr), std::move(respond));
    });
  }

  // Files dropped onto a window from outside, as a desktop's drag and drop
  // would: {"paths": [{"path", "isDir"}]} to "?label=" (default "main").
  void drop_from_outside(const HttpRequest& req, SchemeResponder respond) {
    auto answer = [&](int status, std::string text) {
      respond(SchemeResponse{status, {{"Content-Type", "text/plain; charset=utf-8"}}, std::move(text)});
    };
    if (from_a_page(req)) return answer(403, "drops come from outside the page");
    std::string label = query_param(req.target, "label");
    if (label.empty()) label = "main";
    auto body = parse_json_or_null(req.body);
    const auto* list = body.is_object() && body.contains("paths") && body["paths"].is_array() ? &body["paths"] : nullptr;
    if (!list) return answer(400, "expected {\"paths\": [{\"path\", \"isDir\"}]}");
    std::vector<DroppedPath> paths;
    for (const auto& p : *list) {
      if (!p.is_object() || !p.contains("path") || !p["path"].is_string()) return answer(400, "every entry needs a path");
      const bool dir = p.contains("isDir") && p["isDir"].is_boolean() && p["isDir"].get<bool>();
      paths.push_back(DroppedPath{p["path"].get<std::string>(), dir});
    }
    auto window = find(label);
    if (!window) return answer(404, "no window " + label);
    // Queued on the loop now, before the answer, so the page's next message
    // (which the sender may send as soon as it has the answer) finds it.
    window->drop_files(std::move(paths));
    answer(204, "");
  }

  // The monitors replaced from outside, as plugging and unplugging would.
  void set_monitors_from_outside(const HttpRequest& req, SchemeResponder respond) {
    auto answer = [&](int status, std::string text) {
      respond(SchemeResponse{status, {{"Content-Type", "text/plain; charset=utf-8"}}, std::move(text)});
    };
    if (from_a_page(req)) return answer(403, "monitors are plugged from outside the page");
    auto table = simulated_monitors_from_json(req.body);
    if (!table) return answer(400, table.error_text());
    {
      std::lock_guard lock(mu_);
      monitors_ = std::move(*table);
    }
    answer(204, "");
  }

  void set_save_answer_from_outside(const HttpRequest& req, SchemeResponder respond) {
    auto answer = [&](int status, std::string text) {
      respond(SchemeResponse{status, {{"Content-Type", "text/plain; charset=utf-8"}}, std::move(text)});
    };
    if (from_a_page(req)) return answer(403, "save dialogs are answered from outside the page");
    nlohmann::json body = parse_json_or_null(req.body);
    auto it = body.is_object() ? body.find("path") : body.end();
    if (!body.is_object() || it == body.end() || !(it->is_null() || it->is_string()))
      return answer(400, "expected {\"path\": text or null}");
    {
      std::lock_guard lock(mu_);
      if (it->is_null()) save_answer_.reset();
      else save_answer_ = std::filesystem::path(it->get<std::string>());
    }
    answer(204, "");
  }

  // The simulated controllers of the process's MIDI devices, played from outside.
  void play_midi_from_outside(const std::string& action, const HttpRequest& req, SchemeResponder respond) {
    auto answer = [&](int status, std::string content_type, std::string body) {
      respond(SchemeResponse{status, {{"Content-Type", std::move(content_type)}}, std::move(body)});
    };
    if (from_a_page(req)) return answer(403, "text/plain; charset=utf-8", "controllers are played from outside the page");
    auto sim = std::dynamic_pointer_cast<SimMidi>(system_midi());
    if (!sim) {
      return answer(409, "text/plain; charset=utf-8",
                    std::string("the MIDI devices are the system's; start with ") + kMidiBackendVariable + "=sim");
    }
    SimMidiHookAnswer a = answer_sim_midi_hook(*sim, action, req.body);
    answer(a.status, std::move(a.content_type), std::move(a.body));
  }

  HeadlessOptions options_;
  std::unique_ptr<WindowStateStore> state_;
  std::unique_ptr<LoopbackServer> server_;
  std::shared_ptr<LoopQueue> loop_ = std::make_shared<LoopQueue>();
  MessageGate messages_;
  mutable std::mutex mu_;
  bool exiting_ = false;
  int exit_code_ = 0;
  bool ever_had_window_ = false;
  std::vector<Monitor> monitors_;
  std::optional<std::filesystem::path> save_answer_;
  std::string scheme_;
  SchemeHandler scheme_handler_;
  SchemeBodyLimit body_limit_;
  std::map<std::string, std::shared_ptr<HeadlessWindow>> windows_;
  std::map<WebSocketPeer*, std::string> peer_labels_;
};

}  // namespace

Result<std::unique_ptr<Shell>> make_headless_shell(HeadlessOptions options) {
  auto shell = std::make_unique<HeadlessShell>(std::move(options));
  if (auto st = shell->start_server(); !st) return Error{"cannot listen: " + st.error_text()};
  return std::unique_ptr<Shell>(std::move(shell));
}

}  // namespace vt::os
