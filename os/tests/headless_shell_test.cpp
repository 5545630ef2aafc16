/*
 * Checks a local HTTP and WebSocket server, the windowless desktop shell built on it, and the file
 * that keeps window geometry. The server tests talk to an echo handler over real sockets through
 * `Conn`, whose reads give up after five seconds, so a missing answer fails instead of hanging.
 * Most shell tests go through `HeadlessRun`: the loop occupies the test's thread while a second
 * thread plays the page or an outside tool, then ends the loop. Windows and message handlers are
 * set up in the ready callback, before that second thread starts.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "os/files.h"
#include "os/loopback_server.h"
#include "os/shell.h"
#include "os/tests/loopback_client.h"
#include "os/window_state.h"

using namespace vt::os;
using vt::test::Conn;
namespace fs = std::filesystem;

namespace {

// The process id in the name keeps test processes running at once out of each other's directory. A
// leftover of the same name is removed first, so a test starts from an empty directory that its
// user alone can enter.
fs::path temp_dir(const std::string& name) {
  auto d = fs::temp_directory_path() / ("vt-shell-" + name + "-" + std::to_string(::getpid()));
  fs::remove_all(d);
  fs::create_directories(d);
  ::chmod(d.c_str(), 0700);
  return d;
}

// A server whose handler echoes the request as JSON.
std::unique_ptr<LoopbackServer> echo_server(LoopbackHandlers extra = {}) {
  // Replaces an `on_request` the caller may have set; the limits and WebSocket hooks in `extra`
  // are kept. The lookup of "ORIGIN" finds the "Origin" the client sends only if header names are
  // matched without regard to case.
  extra.on_request = [](HttpRequest req, SchemeResponder respond) {
    if (req.target == "/drop") return;  // never answers
    nlohmann::json j = {{"method", req.method}, {"target", req.target}, {"body", req.body},
                        {"origin", req.header("ORIGIN")}};
    // Status 201 marks an answer as coming from this handler. The line break inside the X-Evil
    // value would start a Set-Cookie header if it were written out as it stands.
    respond(SchemeResponse{201, {{"Content-Type", "application/json"}, {"X-Evil", "a\r\nSet-Cookie: x"}}, j.dump()});
  };
  // Port 0 lets the system pick a free port, so tests can run side by side; they learn the number
  // from `port()`.
  auto s = LoopbackServer::start("127.0.0.1", 0, std::move(extra));
  EXPECT_TRUE(s.ok());
  return std::move(*s);
}

}  // namespace

TEST(LoopbackServer, AnswersRequestsWithBodiesAndKeepsTheConnection) {
  auto server = echo_server();
  Conn c(server->port());
  ASSERT_TRUE(c.ok());
  auto r1 = c.request("POST", "/__desktop/x?q=1", R"({"a":1})", "Origin: vantztolve://localhost\r\n");
  ASSERT_TRUE(r1);
  EXPECT_EQ(r1->status, 201);
  auto j = nlohmann::json::parse(r1->body);
  EXPECT_EQ(j["method"], "POST");
  EXPECT_EQ(j["target"], "/__desktop/x?q=1");
  EXPECT_EQ(j["body"], R"({"a":1})");
  EXPECT_EQ(j["origin"], "vantztolve://localhost");
  // A value cannot smuggle a header line.
  EXPECT_NE(r1->head.find("X-Evil: aSet-Cookie: x\r\n"), std::string::npos);
  // `Conn` expects no body after HEAD, whatever Content-Length says. A body sent regardless would
  // stay in its buffer and be taken for the start of a later answer.
  auto r2 = c.request("HEAD", "/same-connection");
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->status, 201);
  EXPECT_TRUE(r2->body.empty());
}

// Sends raw text, since `Conn::request` would build a well-formed message. The refusals are told
// apart by status: 413 for a body declared too large, 411 for a chunked body without a length, 431
// for an oversized head and 400 for what does not parse.
TEST(LoopbackServer, RefusesWhatItCannotReadWithAStatus) {
  auto server = echo_server();
  struct Case {
    std::string raw;
    int status;
  } cases[] = {
      {"POST /x HTTP/1.1\r\nContent-Length: 999999999999\r\n\r\n", 413},
      {"POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", 411},
      {"POST /x HTTP/1.1\r\nContent-Length: -5\r\n\r\n", 400},
      {"GET x HTTP/1.1\r\n\r\n", 400},
      {"GET /x SPDY/9\r\n\r\n", 400},
      {"GET /x HTTP/1.1\r\nX: " + std::string(70000, 'a') + "\r\n\r\n", 431},
      // Lines that end in a bare line feed: answered, not waited on.
      {"GET /x HTTP/1.1\nHost: 127.0.0.1\n\n", 400},
      {"GET /x HTTP/1.1\r\nHost: 127.0.0.1\n\r\n", 400},
  };
  // Each case has its own connection, so unread bytes of one malformed request cannot become the
  // beginning of the next.
  for (const auto& c : cases) {
    Conn conn(server->port());
    conn.send(c.raw);
    auto r = conn.read_response();
    ASSERT_TRUE(r) << c.raw.substr(0, 40);
    EXPECT_EQ(r->status, c.status) << c.raw.substr(0, 40);
  }
}

// A connection is held to time limits while its request arrives: a quiet
// one is closed, a request still unfinished at its limit is answered 408.
TEST(LoopbackServer, RequestsThatDoNotArriveInTimeAreEnded) {
  LoopbackHandlers h;
  // The limits are far below the client's five-second read time-out, so it is the server that ends
  // the wait.
  h.limits.idle_time = std::chrono::milliseconds(50);
  h.limits.head_time = std::chrono::milliseconds(50);
  h.limits.body_time = std::chrono::milliseconds(50);
  auto server = echo_server(std::move(h));
  // The last case needs a complete head, so that what is outstanding is the body: 3 of the 10
  // declared bytes arrive and 7 never do.
  const std::string host = "Host: 127.0.0.1:" + std::to_string(server->port()) + "\r\n";
  struct Case {
    std::string sent;
    int status;  // 0: closed without an answer
  } cases[] = {
      {"", 0},
      {"GET /x HTTP/1.1\r\nHo", 408},
      {"POST /x HTTP/1.1\r\n" + host + "Content-Length: 10\r\n\r\n123", 408},
  };
  for (const auto& c : cases) {
    Conn conn(server->port());
    conn.send(c.sent);
    auto r = conn.read_response();
    // A missing answer alone could also mean that the client's own read timed out. `closed()`
    // settles it, being true only when the read reports the end of the stream.
    if (c.status == 0) {
      EXPECT_FALSE(r) << c.sent;
      EXPECT_TRUE(conn.closed()) << c.sent;
    } else {
      ASSERT_TRUE(r) << c.sent;
      EXPECT_EQ(r->status, c.status) << c.sent;
    }
  }
}

// Past the cap a newcomer takes the place of the connection that has gone
// longest without progress, so half-sent requests cannot shut others out.
TEST(LoopbackServer, HalfSentRequestsGiveWayToNewcomersPastTheCap) {
  LoopbackHandlers h;
  h.limits.max_connections = 4;
  // Long enough that the stalled heads should not expire while the twelve connections and the
  // newcomer are being set up, yet short enough for the 408 to arrive within the client's five
  // seconds.
  h.limits.head_time = std::chrono::milliseconds(2000);
  auto server = echo_server(std::move(h));
  std::vector<std::unique_ptr<Conn>> stalled;
  for (int i = 0; i < 12; ++i) {
    stalled.push_back(std::make_unique<Conn>(server->port()));
    stalled.back()->send("GET /never-finished HTTP/1.1\r\nHost: ");
  }
  Conn whole(server->port());
  auto r = whole.request("GET", "/answered");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 201);
  // Nine made room (twelve and one newcomer for four places); the others
  // are still there when their time runs out.
  int closed = 0, timed_out = 0;
  // A connection that is neither answered nor closed adds to neither count, so the two exact
  // totals also show that none was left hanging.
  for (auto& c : stalled) {
    auto answer = c->read_response();
    if (answer) timed_out += answer->status == 408;
    else closed += c->closed();
  }
  EXPECT_EQ(closed, 9);
  EXPECT_EQ(timed_out, 3);
}

// An answer far larger than the socket takes at once goes out in many
// partial writes: head then body, every byte in
// order, and the connection still frames the next answer.
TEST(LoopbackServer, LargeAnswersArriveWholeThroughPartialWrites) {
  std::string big;
  // Running numbers ("0,1,2,...") make a lost, repeated or swapped piece show up, which a single
  // repeated letter would not. The odd 3 bytes past 24 MiB keep the target off a round block size;
  // the last number may carry the text slightly beyond it.
  for (uint32_t i = 0; big.size() < (size_t(24) << 20) + 3; ++i) big += std::to_string(i) + ",";
  LoopbackHandlers h;
  // `big` is captured by reference, so it has to outlive the server; being declared before the
  // server, it is destroyed after it.
  h.on_request = [&big](HttpRequest req, SchemeResponder respond) {
    respond(SchemeResponse{200, {{"Content-Type", "text/plain"}}, req.target == "/big" ? big : "small"});
  };
  auto server = LoopbackServer::start("127.0.0.1", 0, std::move(h));
  ASSERT_TRUE(server.ok());
  Conn c((*server)->port());
  auto r = c.request("GET", "/big");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_NE(r->head.find("Content-Length: " + std::to_string(big.size()) + "\r\n"), std::string::npos);
  // Compared inside EXPECT_TRUE because EXPECT_EQ would print both texts of over 24 MiB on
  // failure.
  EXPECT_TRUE(r->body == big) << "the body differs from its " << r->body.size() << "th byte on";
  // If the first answer had sent more bytes than its Content-Length, the surplus would be read
  // here as the head of this one.
  auto next = c.request("GET", "/after");
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, "small");
}

// For "/drop" the echo handler returns without calling its responder. The server has to notice
// that the responder is gone and answer by itself, or the client would wait until its time-out.
TEST(LoopbackServer, DroppedResponderAnswers500) {
  auto server = echo_server();
  Conn c(server->port());
  auto r = c.request("GET", "/drop");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
}

TEST(LoopbackServer, WebSocketHandshakeFramesAndOriginCheck) {
  // This key and its accept value are the worked example of the WebSocket standard, RFC 6455;
  // `Conn::upgrade` sends the same key.
  EXPECT_EQ(websocket_accept_key("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  LoopbackHandlers h;
  h.websocket_path = "/ws";
  // An empty origin stands for a client that sends no Origin header, as `Conn::upgrade` does by
  // default.
  h.accept_websocket_origin = [](const std::string& o) { return o.empty() || o == "http://127.0.0.1:1"; };
  h.on_ws_text = [](const std::shared_ptr<WebSocketPeer>& peer, std::string text) { peer->send_text("echo:" + text); };
  auto server = echo_server(std::move(h));

  Conn foreign(server->port());
  EXPECT_FALSE(foreign.upgrade("/ws", "https://evil.example"));

  Conn c(server->port());
  ASSERT_TRUE(c.upgrade("/ws?label=main"));
  c.send_text("hello");
  EXPECT_EQ(c.read_text(), "echo:hello");
  std::string big(70000, 'z');
  // A payload above 125 bytes needs the 16-bit length form: 300 goes out as 126 followed by the
  // bytes 0x01 and 0x2C. The echo, 305 bytes with its prefix, takes the same form on the way back.
  c.send_text(std::string(300, 'y'));
  EXPECT_EQ(c.read_text(), "echo:" + std::string(300, 'y'));
  // Opcode 0x9 is a ping, which must be answered by a pong with the same payload. `read_text`
  // skips control frames but keeps their payload in `last_control_`, so the pong is picked up
  // while reading the echo of "after".
  c.send_text("ping-data", 0x9);
  c.send_text("after");
  EXPECT_EQ(c.read_text(), "echo:after");
  EXPECT_EQ(c.last_control_, "ping-data");
}

// Runs a headless shell's loop on this thread; `body` runs on another thread
// once the server takes connections, and the loop ends when it returns.
struct HeadlessRun {
  std::unique_ptr<Shell> shell;
  // Set on the body's thread just before `body` starts, so it is for use inside `body`; in
  // `on_ready` it is still 0.
  uint16_t port = 0;
  // Can be fulfilled once, so an object serves a single run. The listening callback holds `this`,
  // so the object must also stay where it was built.
  std::promise<uint16_t> listening;
  explicit HeadlessRun(fs::path state_file = {}) {
    HeadlessOptions o;
    o.shell.window_state_file = std::move(state_file);
    o.on_listening = [this](uint16_t p) { listening.set_value(p); };
    auto s = make_headless_shell(std::move(o));
    EXPECT_TRUE(s.ok());
    shell = std::move(*s);
  }
  // `on_ready` runs on the loop, and only then does the second thread start, wait for the port and
  // run `body`. A failed ASSERT inside `body` returns from that lambda alone, so `exit` is still
  // reached and the loop does not hang. Code 7 shows that the loop ended this way and not by its
  // last window closing, which gives 0.
  int run(std::function<void()> on_ready, std::function<void()> body) {
    std::thread t;
    int code = shell->run([&] {
      on_ready();
      t = std::thread([&] {
        port = listening.get_future().get();
        body();
        shell->exit(7);
      });
    });
    // The thread uses `body` and this object by reference, so it has to finish before they go
    // away.
    t.join();
    return code;
  }
  // `run` with a window "main" built first.
  int run_with_main(std::function<void()> body) {
    return run(
        [&] {
          WindowOptions o;
          o.label = "main";
          ASSERT_TRUE(shell->build_window(o).ok());
        },
        std::move(body));
  }
};

TEST(HeadlessShell, ServesTheSchemeWithTheSchemesOrigin) {
  HeadlessRun h;
  std::vector<SchemeRequest> seen;
  // The handler may run on different threads, yet `seen` has no lock: the client waits for each
  // answer before its next request, and the entry is added before the answer is sent.
  ASSERT_TRUE(h.shell->register_scheme("vantztolve", [&](SchemeRequest r, SchemeResponder respond) {
    // On the loop, or on the request's own thread when it says so.
    EXPECT_TRUE(r.on_own_thread || h.shell->on_loop_thread());
    seen.push_back(r);
    // Answered later, from another thread, as a request task does.
    std::thread([respond, body = r.body] { respond(SchemeResponse{200, {{"Content-Type", "text/plain"}}, "ok:" + body}); })
        .detach();
  }));
  const std::string own = "http://127.0.0.1:";
  int code = h.run([] {},
                   [&] {
                     Conn c(h.port);
                     // The page's own origin, with the real port, must reach the handler as the
                     // scheme's origin. The foreign origin of the next request must arrive
                     // unchanged, so that the handler can still tell the two apart.
                     auto r = c.request("POST", "/__desktop/info?x=1", "body",
                                        "Origin: " + own + std::to_string(h.port) + "\r\n");
                     ASSERT_TRUE(r);
                     EXPECT_EQ(r->body, "ok:body");
                     auto r2 = c.request("GET", "/x", "", "Origin: https://evil.example\r\n");
                     ASSERT_TRUE(r2);
                     // The shell answers the shim path itself; that is why `seen` holds two
                     // requests after three were made.
                     auto shim = c.request("GET", kHeadlessShimPath);
                     ASSERT_TRUE(shim);
                     EXPECT_EQ(shim->status, 200);
                     EXPECT_NE(shim->body.find("window.chrome.webview = webview"), std::string::npos);
                   });
  EXPECT_EQ(code, 7);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].url, "vantztolve://localhost/__desktop/info?x=1");
  auto origin_of = [](const SchemeRequest& r) {
    for (auto& [k, v] : r.headers)
      if (k == "Origin") return v;
    return std::string();
  };
  EXPECT_EQ(origin_of(seen[0]), "vantztolve://localhost");
  EXPECT_EQ(origin_of(seen[1]), "https://evil.example");
}

TEST(HeadlessShell, WebMessagesBothWaysAndScripts) {
  HeadlessRun h;
  std::shared_ptr<Window> main;
  // The handler fulfils this promise, and a second `set_value` would throw, so the page may send
  // just one message in this test.
  std::promise<WebMessage> got;
  int code = h.run(
      [&] {
        WindowOptions o;
        o.label = "main";
        o.url = "vantztolve://localhost/";
        auto w = h.shell->build_window(o);
        ASSERT_TRUE(w.ok());
        main = *w;
        main->webview().set_message_handler([&](const WebMessage& m) {
          got.set_value(m);
          main->webview().post_message_json(R"({"vantzAudio":{"type":"status"}})");
          main->webview().eval_script("window.x = 1;");
        });
        // A label names one window: building a second "main" while the first exists is refused.
        EXPECT_FALSE(h.shell->build_window(o).ok());
      },
      [&] {
        // The drop comes before the message that refers to it. The page knows only the name
        // "song.mp3"; the shell matches it to the dropped file and hands the handler the full
        // path.
        main->drop_files({{"/music/song.mp3", false}});
        Conn c(h.port);
        ASSERT_TRUE(c.upgrade(std::string(kHeadlessSocketPath) + "?label=main"));
        // On the socket a page message is JSON text wrapped as a string under "m", with file names
        // beside it under "files". The other way, "m" carries a posted message and "e" a script,
        // read below in the order the handler sent them.
        c.send_text(R"({"m":"{\"vantzPaths\":{\"id\":\"r1\"}}","files":["song.mp3"]})");
        auto m = got.get_future().get();
        EXPECT_EQ(m.json, R"({"vantzPaths":{"id":"r1"}})");
        ASSERT_EQ(m.additional.size(), 1u);
        EXPECT_EQ(m.additional[0].path, "/music/song.mp3");
        EXPECT_EQ(c.read_text(), R"({"m":"{\"vantzAudio\":{\"type\":\"status\"}}"})");
        EXPECT_EQ(c.read_text(), R"({"e":"window.x = 1;"})");
      });
  EXPECT_EQ(code, 7);
}

TEST(HeadlessShell, CloseHookAndLastWindowEndTheLoop) {
  HeadlessRun h;
  std::atomic<int> close_asks{0};
  // Calls the shell's own `run`, with no second thread and no `exit`: the loop can end only
  // because its last window closes, which gives code 0.
  int code = h.shell->run([&] {
    WindowOptions o;
    o.label = "main";
    auto w = *h.shell->build_window(o);
    // Returning true holds the close back. The first request raises the count to 1 and the window
    // stays; the second raises it to 2, the hook returns false and the window closes.
    w->set_event_hook([&](const WindowEvent& e) {
      if (e.kind != WindowEventKind::close_requested) return false;
      // The first close is held back, as the close flow does; the second passes.
      return ++close_asks == 1;
    });
    w->request_close();
    w->request_close();
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(close_asks.load(), 2);
}

TEST(HeadlessShell, WindowStateIsRestoredAndItsLossMeansTheBuiltInSize) {
  auto dir = temp_dir("state");
  auto file = dir / ".window-state.json";
  WindowOptions o;
  o.label = "main";
  o.width = 1440;
  o.height = 900;
  o.min_width = 1024;
  o.min_height = 640;
  // Each call is a separate shell lifetime on the same state file: build the window, read the
  // geometry it was given, leave the loop.
  auto open_and_read = [&](std::function<void(Window&)> change) {
    HeadlessRun h(file);
    WindowGeometry g;
    h.shell->run([&] {
      auto w = *h.shell->build_window(o);
      g = w->geometry();
      if (change) change(*w);
      h.shell->exit(0);
    });
    return g;
  };
  EXPECT_EQ(open_and_read({}).width, 1440);
  WindowStateStore store(file);
  WindowGeometry saved;
  saved.width = 1200;
  saved.height = 700;
  saved.x = 40;
  saved.y = 30;
  saved.maximized = true;
  // Replaces the entry before the next shell starts. 1200 by 700 lies above the minimum of 1024 by
  // 640; a size below it would count as no state.
  ASSERT_TRUE(store.save("main", saved));
  auto g = open_and_read({});
  EXPECT_EQ(g.width, 1200);
  EXPECT_EQ(g.height, 700);
  EXPECT_EQ(g.x, 40);
  EXPECT_TRUE(g.maximized);
  fs::remove(file);
  g = open_and_read({});
  EXPECT_EQ(g.width, 1440);
  EXPECT_EQ(g.height, 900);
  EXPECT_TRUE(fs::exists(file));  // written at exit
}

// An entry is used whole or not at all. With a minimum of 1024 by 640, width 1100 passes and 500
// does not; text, fractions and a number beyond 32 bits are refused rather than converted. The
// position may be absent.
TEST(WindowStateStore, UnusableEntriesMeanNoState) {
  auto dir = temp_dir("store");
  auto file = dir / "w.json";
  struct Case {
    std::string text;
    bool usable;
  } cases[] = {
      {R"({"main":{"width":1100,"height":700,"x":1,"y":2}})", true},
      {R"({"main":{"width":1100,"height":700}})", true},
      {R"({"main":{"width":500,"height":700}})", false},
      {R"({"main":{"width":"1100","height":700}})", false},
      {R"({"main":{"width":1100.5,"height":700}})", false},
      {R"({"main":{"width":99999999999,"height":700}})", false},
      {R"({"other":{"width":1100,"height":700}})", false},
      {R"({"main":[]})", false},
      {"[]", false},
      {"{truncated", false},
      // Nested past the JSON reader's limit: the whole file is unreadable.
      {R"({"main":{"width":1100,"height":700},"x":)" + std::string(200, '[') + std::string(200, ']') + "}", false},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(write_file_atomic(file, c.text));
    EXPECT_EQ(WindowStateStore(file).load("main", 1024, 640).has_value(), c.usable) << c.text;
  }
  // Saving one window keeps the others.
  ASSERT_TRUE(write_file_atomic(file, R"({"library":{"width":800,"height":600}})"));
  WindowStateStore store(file);
  WindowGeometry g;
  g.width = 1300;
  g.height = 800;
  ASSERT_TRUE(store.save("main", g));
  // The minimum of 0 by 0 lets the 800 by 600 entry load, which the 1024 by 640 used above would
  // reject.
  EXPECT_TRUE(store.load("library", 0, 0).has_value());
  EXPECT_EQ(store.load("main", 0, 0)->width, 1300);
}

TEST(HeadlessShell, OnlyThePagesOwnOriginsOpenTheMessageSocket) {
  HeadlessRun h;
  ASSERT_TRUE(h.shell->register_scheme("vantztolve", [](SchemeRequest, SchemeResponder) {}));
  h.run_with_main([&] {
    const std::string port = std::to_string(h.port);
    struct Case {
      std::string origin;
      bool opens;
    } cases[] = {
        {"", true},
        {"http://127.0.0.1:" + port, true},
        {"http://localhost:" + port, true},
        {"http://vantztolve.localhost", true},
        {"http://vantztolve.localhost:" + port, true},
        {"https://evil.example", false},
        {"http://127.0.0.1:1", false},
        {"null", false},
    };
    for (const auto& c : cases) {
      Conn conn(h.port);
      EXPECT_EQ(conn.upgrade(kHeadlessSocketPath, c.origin), c.opens) << c.origin;
    }
  });
}

// A page on a name that resolves to 127.0.0.1 (DNS rebinding) sends its own
// name as Host: nothing it asks for is answered, nor is its socket opened.
TEST(HeadlessShell, AnswersOnlyUnderItsOwnHostNames) {
  HeadlessRun h;
  // Answers 200 to whatever reaches it, so a 421 below shows that the request was stopped before
  // the scheme handler.
  ASSERT_TRUE(h.shell->register_scheme("vantztolve", [](SchemeRequest, SchemeResponder respond) {
    respond(SchemeResponse{200, {{"Content-Type", "text/plain"}}, "ok"});
  }));
  h.run_with_main([&] {
    const std::string port = std::to_string(h.port);
    struct Case {
      std::string host;
      // The numeric address and "localhost" need the exact port, while the scheme's name also
      // passes without one. Case does not matter. Several refused names begin with an accepted
      // one, which a comparison of the beginning alone would let through.
      bool answered;
    } cases[] = {
        {"127.0.0.1:" + port, true},
        {"localhost:" + port, true},
        {"LOCALHOST:" + port, true},
        {"vantztolve.localhost", true},
        {"vantztolve.localhost:" + port, true},
        {"evil.example:" + port, false},
        {"evil.example", false},
        {"127.0.0.1", false},
        {"127.0.0.1:1", false},
        {"localhost", false},
        {"other.localhost:" + port, false},
        {"vantztolve.localhost.evil.example", false},
        {"127.0.0.1:" + port + ".evil.example", false},
        {" 127.0.0.1:" + port + "x", false},
        {"", false},  // no Host header at all
    };
    for (const auto& c : cases) {
      // One path leads to the scheme handler and the other is served by the shell itself; both
      // must check the host. The Sec-Fetch-Site header is what a browser would send for a rebound
      // page, since to the browser that page is on the same origin, so it must not count in the
      // request's favour.
      for (const char* path : {"/__desktop/info", kHeadlessShimPath}) {
        Conn conn(h.port);
        conn.set_host(c.host);
        auto r = conn.request("GET", path, "", "Sec-Fetch-Site: same-origin\r\n");
        ASSERT_TRUE(r.has_value()) << c.host << " " << path;
        EXPECT_EQ(r->status, c.answered ? 200 : 421) << c.host << " " << path;
      }
      Conn socket(h.port);
      socket.set_host(c.host);
      EXPECT_EQ(socket.upgrade(kHeadlessSocketPath), c.answered) << c.host;
    }
    // The test hooks stand for the desktop: a foreign name reaches them no more.
    Conn drop(h.port);
    drop.set_host("evil.example:" + port);
    auto r = drop.request("POST", kHeadlessDropPath, R"({"paths":[]})");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 421);
  });
}

TEST(HeadlessShell, TheSaveDialogHookReadsItsBodyWithTheDepthLimit) {
  HeadlessRun h;
  h.run_with_main([&] {
    // Two hundred nested arrays, properly closed: the body is valid JSON and has the required
    // path, so only its depth can cause the 400.
    const std::string deep = std::string(200, '[') + std::string(200, ']');
    struct Case {
      std::string body;
      int status;
    } cases[] = {
        {R"({"path":"/tmp/x.txt"})", 204},
        {R"({"path":"/tmp/x.txt","more":)" + deep + "}", 400},
    };
    for (const auto& c : cases) {
      Conn conn(h.port);
      auto r = conn.request("POST", kHeadlessSaveDialogPath, c.body);
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(r->status, c.status) << c.body.substr(0, 40);
    }
  });
}

TEST(HeadlessShell, DropsFromOutsideThePageReachItsNextMessageWithFiles) {
  HeadlessRun h;
  std::shared_ptr<Window> main;
  std::promise<WebMessage> got;
  int code = h.run(
      [&] {
        WindowOptions o;
        o.label = "main";
        auto w = h.shell->build_window(o);
        ASSERT_TRUE(w.ok());
        main = *w;
        main->webview().set_message_handler([&](const WebMessage& m) { got.set_value(m); });
      },
      [&] {
        const std::string drop = kHeadlessDropPath;
        struct Case {
          std::string target, body, headers;
          // The first and last bodies are well formed, so their 403 comes from the Origin header
          // alone; even the page's own origin does not open these hooks. The others carry no
          // origin and fail on their content, or on a label that no window has.
          int status;
        } refused[] = {
            {drop, R"({"paths":[{"path":"/etc"}]})", "Origin: http://127.0.0.1:" + std::to_string(h.port) + "\r\n", 403},
            {drop, R"({"paths":"/music"})", "", 400},
            {drop, R"({"paths":[{"isDir":true}]})", "", 400},
            {drop, "not json", "", 400},
            {drop + "?label=other", R"({"paths":[]})", "", 404},
            // The controller hooks are refused to pages the same way.
            {std::string(kHeadlessMidiPath) + "plug", R"({"name":"Pad","input":true})", "Origin: null\r\n", 403},
        };
        for (const auto& c : refused) {
          Conn conn(h.port);
          auto r = conn.request("POST", c.target, c.body, c.headers);
          ASSERT_TRUE(r.has_value()) << c.body;
          EXPECT_EQ(r->status, c.status) << c.body;
        }
        Conn conn(h.port);
        // Without a label the drop goes to "main". The text "yes" is no boolean, so the second
        // path is taken as a plain file instead of the request being refused.
        auto r = conn.request("POST", drop, R"({"paths":[{"path":"/music/Set","isDir":true},{"path":"/music/a.wav","isDir":"yes"}]})");
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->status, 204);
        Conn ws(h.port);
        ASSERT_TRUE(ws.upgrade(std::string(kHeadlessSocketPath) + "?label=main"));
        ws.send_text(R"({"m":"{\"vantzPaths\":\"p1\"}","files":["Set","a.wav"]})");
        auto m = got.get_future().get();
        ASSERT_EQ(m.additional.size(), 2u);
        EXPECT_EQ(m.additional[0].path, "/music/Set");
        EXPECT_TRUE(m.additional[0].is_dir);
        EXPECT_EQ(m.additional[1].path, "/music/a.wav");
        EXPECT_FALSE(m.additional[1].is_dir);
      });
  EXPECT_EQ(code, 7);
}

TEST(HeadlessShell, WindowsAnswerOnTheLoopAndStandOnSimulatedMonitors) {
  HeadlessRun h;
  std::shared_ptr<Window> main;
  std::vector<WindowEventKind> events;
  int code = h.run(
      [&] {
        WindowOptions o;
        o.label = "main";
        o.width = 1000;
        o.height = 700;
        o.x = 100;
        o.y = 50;
        main = *h.shell->build_window(o);
        // Set after the window is built, so the list checked at the end starts with the first
        // change made by the body.
        main->set_event_hook([&](const WindowEvent& e) {
          events.push_back(e.kind);
          return false;
        });
        // On the loop itself a question is answered at once.
        EXPECT_EQ(*main->outer_position(), (PhysicalPosition{100, 50}));
        // Asks for a view from an opener without giving one, so the build has to fail.
        WindowOptions opened;
        opened.label = "library";
        opened.view_from_opener = true;
        EXPECT_FALSE(h.shell->build_window(opened).ok());
      },
      [&] {
        auto monitors = h.shell->monitors();
        ASSERT_TRUE(monitors.ok());
        ASSERT_EQ(monitors->size(), 1u);
        EXPECT_EQ((*monitors)[0].work_size, (PhysicalSize{1920, 1040}));
        EXPECT_EQ((*h.shell->primary_monitor())->name, "Virtual-1");
        EXPECT_EQ((*main->current_monitor())->name, "Virtual-1");

        // These calls come from outside the loop, and the questions after them must already see
        // their effect. Maximizing sets the flag and reports a second resize, but the simulated
        // inner size stays 640 by 480.
        main->set_position({2500, 10});
        main->set_size({640, 480});
        main->maximize();
        EXPECT_EQ(*main->outer_position(), (PhysicalPosition{2500, 10}));
        EXPECT_EQ(*main->inner_size(), (PhysicalSize{640, 480}));
        EXPECT_TRUE(*main->is_maximized());
        EXPECT_TRUE(*main->is_visible());
        EXPECT_FALSE(*main->is_fullscreen());
        // The question succeeds but its answer is empty: x = 2500 lies to the right of the one
        // monitor, 1920 wide.
        EXPECT_FALSE(main->current_monitor()->has_value());

        const std::string body = R"({"monitors":[{"name":"Right","x":1920,"y":0,"width":1920,"height":1080}]})";
        Conn refused(h.port);
        EXPECT_EQ(refused.request("POST", kHeadlessMonitorsPath, body, "Origin: null\r\n")->status, 403);
        Conn bad(h.port);
        EXPECT_EQ(bad.request("POST", kHeadlessMonitorsPath, R"({"monitors":{}})")->status, 400);
        Conn plug(h.port);
        EXPECT_EQ(plug.request("POST", kHeadlessMonitorsPath, body)->status, 204);
        // The posted list replaces the old one. "Right" spans x from 1920 to 3839, so the window
        // at 2500 is now on it although it has not moved.
        EXPECT_EQ((*main->current_monitor())->name, "Right");
        EXPECT_FALSE(h.shell->primary_monitor()->has_value());
      });
  EXPECT_EQ(code, 7);
  EXPECT_EQ(events, (std::vector<WindowEventKind>{WindowEventKind::moved, WindowEventKind::resized,
                                                  WindowEventKind::resized}));
  // Once the loop has ended, questions from other threads are refused rather than left waiting.
  EXPECT_FALSE(std::async(std::launch::async, [&] { return main->is_minimized().ok(); }).get());
  // `std::launch::async` forces a new thread. The test's own thread ran the loop, and questions
  // asked there are answered directly.
  EXPECT_FALSE(std::async(std::launch::async, [&] { return h.shell->run_on_main_thread([] {}).ok(); }).get());
}
