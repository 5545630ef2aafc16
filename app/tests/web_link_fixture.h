// Test doubles for the web-service link: a link over its own online state,
// account block and in-process secret store, and a scripted fake service on
// 127.0.0.1 that answers with whatever the test says and records what it got.
#pragma once

#include <httplib.h>

#include <asio.hpp>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/account/website.h"
#include "app/protocol/desktop/account_routes.h"
#include "os/clock.h"
#include "os/credentials.h"
#include "test_folder.h"

namespace vt::test {

struct SeenRequest {
  std::string method, path, body;
  httplib::Headers headers;
  std::string target;  // as sent: path and query, not decoded
  bool has_header(const std::string& name) const { return headers.count(name) > 0; }
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string("<none>") : it->second;
  }
};

class FakeService {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  // On another loopback address ("127.0.0.2") it stands for a host
  // elsewhere that only a redirect names.
  explicit FakeService(std::string host = "127.0.0.1") : host_(std::move(host)) {
    auto route = [this](const httplib::Request& req, httplib::Response& res) {
      Handler h;
      {
        std::lock_guard lock(mutex_);
        seen_.push_back({req.method, req.path, req.body, req.headers, req.target});
        h = handler_;
      }
      if (h) h(req, res);
    };
    server_.set_keep_alive_max_count(1);  // nothing lingers when the test ends
    server_.Get(".*", route);
    server_.Post(".*", route);
    server_.Put(".*", route);
    server_.Delete(".*", route);
    port_ = server_.bind_to_any_port(host_);
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~FakeService() {
    server_.stop();
    thread_.join();
  }

  void on(Handler h) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(h);
  }
  // Answers every request with this status, content type and body.
  void answer(int status, std::string content_type, std::string body) {
    on([=](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_content(body, content_type);
    });
  }
  std::vector<SeenRequest> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  size_t count(const std::string& path) const {
    std::lock_guard lock(mutex_);
    size_t n = 0;
    for (auto& r : seen_) n += r.path == path;
    return n;
  }
  std::string origin() const { return "http://" + host_ + ":" + std::to_string(port_); }

 private:
  std::string host_;
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mutex_;
  Handler handler_;
  std::vector<SeenRequest> seen_;
};

// Answers every connection with fixed bytes (for answers no HTTP server would
// send), then closes it.
class RawService {
 public:
  explicit RawService(std::string reply) : reply_(std::move(reply)), acceptor_(io_) {
    asio::ip::tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), 0);
    acceptor_.open(ep.protocol());
    acceptor_.bind(ep);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~RawService() {
    asio::post(io_, [this] { acceptor_.close(); });
    io_.stop();
    thread_.join();
  }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  void accept() {
    acceptor_.async_accept([this](const asio::error_code& ec, asio::ip::tcp::socket s) {
      if (ec) return;
      auto sock = std::make_shared<asio::ip::tcp::socket>(std::move(s));
      auto buf = std::make_shared<std::array<char, 4096>>();
      sock->async_read_some(asio::buffer(*buf), [this, sock, buf](const asio::error_code&, size_t) {
        asio::error_code ignored;
        asio::write(*sock, asio::buffer(reply_), ignored);
        sock->shutdown(asio::socket_base::shutdown_both, ignored);
      });
      accept();
    });
  }
  std::string reply_;
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
  int port_ = 0;
};

// A port nothing listens on: bound, then closed.
inline std::string closed_origin() {
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, asio::ip::tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  int port = a.local_endpoint().port();
  a.close();
  return "http://127.0.0.1:" + std::to_string(port);
}

struct LinkFixture {
  explicit LinkFixture(std::string origin,
                       app::HttpClientSettings settings = app::https_client_settings(app::website_origin()))
      : client(std::make_shared<app::HttpClient>(settings)),
        link(std::move(origin), client, net, account, store) {
    account.device_id = "0f0e0d0c-0b0a-4908-8706-050403020100";
    account.api_cache_dir = dir / "cache" / "api";
    std::filesystem::create_directories(account.api_cache_dir);
    link.unix_seconds = [this] { return now_secs.load(); };
  }

  bool signed_in() const { return store.secret(app::kRefreshTokenTarget).has_value(); }

  TestFolder dir;
  os::MemoryCredentialStore store;
  app::NotifyOne check;
  app::NetState net{[] { return int64_t(os::unix_ms()); }, check};
  app::AccountState account;
  std::shared_ptr<app::HttpClient> client;
  std::atomic<int64_t> now_secs{1'700'000'000};
  app::WebLink link;
};

// Plain http to our loopback servers needs a build for a local service.
#define VT_REQUIRE_LOCAL_ORIGIN()                                                   \
  if (!vt::app::origin_allows_plain_http(vt::app::website_origin()))                \
  GTEST_SKIP() << "built for a remote web service; loopback tests need plain http"

}  // namespace vt::test

#include "app/account/sign_in.h"

namespace vt::test {

struct BrowserVisit {
  int approve_status = 0;
  std::string callback_url;
  int callback_status = 0;
  std::string callback_body;
};

// Plays the system browser on the stand-in's approval page: opens it,
// approves, and follows the redirect to the program's loopback listener.
inline BrowserVisit play_browser(const std::string& origin, const std::string& approve_url) {
  BrowserVisit visit;
  httplib::Client service(origin);
  std::string path = approve_url.substr(origin.size());
  auto page = service.Get(path);
  if (!page || page->status != 200) return visit;
  std::string id = path.substr(path.find("request=") + 8);
  auto approved = service.Post("/desktop/approve", "request=" + id, "application/x-www-form-urlencoded");
  if (!approved) return visit;
  visit.approve_status = approved->status;
  visit.callback_url = approved->get_header_value("Location");
  const std::string base = "http://127.0.0.1:";
  size_t slash = visit.callback_url.find('/', base.size());
  httplib::Client loopback(visit.callback_url.substr(0, slash));
  auto cb = loopback.Get(visit.callback_url.substr(slash));
  if (cb) {
    visit.callback_status = cb->status;
    visit.callback_body = cb->body;
  }
  return visit;
}

// Waits until the sign-in in progress has ended.
inline bool wait_sign_in_done(app::WebLink& link, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    {
      std::lock_guard lock(link.account.sign_in_mutex);
      if (!link.account.sign_in.active) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}
inline bool wait_sign_in_done(LinkFixture& f, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  return wait_sign_in_done(f.link, limit);
}

// Runs each sign-in task on a thread the test joins.
struct TaskThreads {
  std::vector<std::thread> threads;
  app::SignInSpawner spawner() {
    return [this](std::function<void()> body) { threads.emplace_back(std::move(body)); };
  }
  ~TaskThreads() {
    for (auto& t : threads) t.join();
  }
};

// A whole sign-in with the stand-in at the link's origin.
inline void sign_in_through_browser(app::WebLink& link) {
  TaskThreads tasks;
  auto started = app::start_sign_in(link, tasks.spawner());
  ASSERT_EQ(started.status, 200) << started.body.dump();
  auto visit = play_browser(link.origin, started.body["approveUrl"].get<std::string>());
  ASSERT_EQ(visit.callback_status, 200);
  ASSERT_TRUE(wait_sign_in_done(link));
}
inline void sign_in_through_browser(LinkFixture& f) { sign_in_through_browser(f.link); }

}  // namespace vt::test
