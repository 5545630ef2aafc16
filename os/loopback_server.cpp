#include "os/loopback_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "os/thread.h"

namespace vt::os {
namespace {

constexpr size_t kMaxHeaderBytes = 64 * 1024;
constexpr size_t kMaxBodyBytes = size_t(512) << 20;
constexpr size_t kMaxFrameBytes = size_t(64) << 20;
// What a WebSocket may have waiting to be sent: past it, a page that does not
// read is closed rather than let hold the program's memory. A frame is always
// taken when nothing waits, so one larger message still goes out.
constexpr size_t kMaxQueuedBytes = size_t(2) << 20;
// A file body goes out this much at a time.
constexpr size_t kFileChunkBytes = 64 * 1024;
// After a refusal that leaves a body unread, how long its bytes are read and
// dropped so that the client sees the answer rather than a reset.
constexpr auto kLingerTime = std::chrono::seconds(2);

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

std::string trim(const std::string& s) {
  size_t a = s.find_first_not_of(" \t");
  if (a == std::string::npos) return {};
  size_t b = s.find_last_not_of(" \t\r");
  return s.substr(a, b - a + 1);
}

const char* reason_phrase(int status) {
  switch (status) {
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 413: return "Content Too Large";
    case 416: return "Range Not Satisfiable";
    case 421: return "Misdirected Request";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

// Blocking socket I/O that gives up when the server stops (the fd is shut down).
bool write_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= size_t(n);
  }
  return true;
}

using Clock = std::chrono::steady_clock;

// The order in which connections last got anywhere (a byte of a request read,
// a piece of an answer or a frame written): the one longest without is the
// first to make room for a newcomer.
struct Progress {
  std::shared_ptr<std::atomic<uint64_t>> clock;
  std::shared_ptr<std::atomic<uint64_t>> last = std::make_shared<std::atomic<uint64_t>>(0);
  void touch() const { last->store(clock->fetch_add(1) + 1, std::memory_order_relaxed); }
};

// Writes all of `first` then `second` on the connection's own thread, as one
// gathered send while the socket takes it all (a head and its body leave in
// one segment, without first being copied together), giving up when the
// peer takes nothing for `stall` or the connection is shut down.
bool send_all(int fd, std::string_view first, std::string_view second, const Progress& progress,
              std::chrono::milliseconds stall) {
  iovec iov[2];
  size_t count = 0;
  for (std::string_view piece : {first, second})
    if (!piece.empty()) iov[count++] = {const_cast<char*>(piece.data()), piece.size()};
  iovec* next = iov;
  while (count > 0) {
    msghdr msg{};
    msg.msg_iov = next;
    msg.msg_iovlen = count;
    ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd, POLLOUT, 0};
      int ready = ::poll(&p, 1, int(std::min<int64_t>(stall.count(), INT32_MAX)));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0 || (p.revents & (POLLERR | POLLHUP | POLLNVAL))) return false;
      continue;
    }
    if (n <= 0) return false;
    progress.touch();
    // Past the pieces written whole, then into the one written in part.
    for (size_t left = size_t(n); left > 0;) {
      if (left >= next->iov_len) {
        left -= next->iov_len;
        ++next;
        --count;
      } else {
        next->iov_base = static_cast<char*>(next->iov_base) + left;
        next->iov_len -= left;
        left = 0;
      }
    }
  }
  return true;
}

// The end of the head in `buf`: the index just past the first empty line,
// found from `from` on; npos when there is none yet. Bare line feeds end it
// too, so such a head is answered (400) rather than waited on.
size_t head_end(const std::string& buf, size_t from) {
  for (size_t i = buf.find('\n', from); i != std::string::npos; i = buf.find('\n', i + 1)) {
    if (i + 1 < buf.size() && buf[i + 1] == '\n') return i + 2;
    if (i + 2 < buf.size() && buf[i + 1] == '\r' && buf[i + 2] == '\n') return i + 3;
  }
  return std::string::npos;
}

// A WebSocket's sending side. Sends come from any thread (the main loop among
// them) and never wait for the peer: what the socket cannot take at once
// waits in a bounded queue that the connection's own thread writes out as
// the socket drains (it is woken through `wake_fd`).
class SocketPeer : public WebSocketPeer {
 public:
  SocketPeer(int fd, Progress progress)
      : fd_(fd), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), progress_(std::move(progress)) {}
  ~SocketPeer() override {
    if (wake_ >= 0) ::close(wake_);
  }
  bool send_text(const std::string& text) override { return send_frame(0x1, text); }
  void close() override {
    std::lock_guard lock(write_mu_);
    if (closed_) return;
    queue_locked(encode(0x8, std::string("\x03\xe8", 2)));
    flush_locked();
    end_locked();
  }
  bool send_frame(int opcode, const std::string& payload) {
    std::lock_guard lock(write_mu_);
    if (closed_) return false;
    if (!queue_locked(encode(opcode, payload))) {
      end_locked();
      return false;
    }
    if (!flush_locked()) return false;
    if (queued() > 0 && wake_ >= 0) {
      uint64_t one = 1;
      (void)!::write(wake_, &one, sizeof one);
    }
    return true;
  }
  // On the connection's thread, when its socket can take more.
  void flush() {
    std::lock_guard lock(write_mu_);
    if (!closed_) flush_locked();
  }
  bool pending() {
    std::lock_guard lock(write_mu_);
    return !closed_ && queued() > 0;
  }
  int wake_fd() const { return wake_; }
  void mark_closed() {
    std::lock_guard lock(write_mu_);
    closed_ = true;
    out_.clear();
  }

 private:
  static std::string encode(int opcode, const std::string& payload) {
    std::string frame;
    frame += char(0x80 | opcode);
    size_t n = payload.size();
    if (n < 126) {
      frame += char(n);
    } else if (n <= 0xffff) {
      frame += char(126);
      frame += char((n >> 8) & 0xff);
      frame += char(n & 0xff);
    } else {
      frame += char(127);
      for (int i = 7; i >= 0; --i) frame += char((uint64_t(n) >> (8 * i)) & 0xff);
    }
    frame += payload;
    return frame;
  }
  size_t queued() const { return out_.size() - sent_; }
  bool queue_locked(const std::string& frame) {
    if (queued() > 0 && queued() + frame.size() > kMaxQueuedBytes) return false;
    if (sent_ > 0 && sent_ == out_.size()) {
      out_.clear();
      sent_ = 0;
    }
    out_ += frame;
    return true;
  }
  // Writes what the socket takes now; false (and closed) when it failed.
  bool flush_locked() {
    while (queued() > 0) {
      ssize_t n = ::send(fd_, out_.data() + sent_, queued(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      if (n <= 0) {
        end_locked();
        return false;
      }
      sent_ += size_t(n);
      progress_.touch();
    }
    // What was written is let go once it is a good part of the queue.
    if (sent_ > 0 && sent_ * 2 >= out_.size()) {
      out_.erase(0, sent_);
      sent_ = 0;
    }
    return true;
  }
  void end_locked() {
    closed_ = true;
    out_.clear();
    sent_ = 0;
    ::shutdown(fd_, SHUT_RDWR);
  }

  int fd_;
  int wake_;
  Progress progress_;
  std::mutex write_mu_;  // guards everything below
  bool closed_ = false;
  std::string out_;  // frames not yet written, from `sent_` on
  size_t sent_ = 0;
};

// Blocking reads that give up when the server stops or closes the connection
// (the fd is shut down), and at the deadline when one is set.
class Reader {
 public:
  Reader(int fd, Progress progress) : fd_(fd), progress_(std::move(progress)) {}
  // While it waits for bytes, the reader also writes out what `peer` has
  // queued as the socket drains.
  void set_outbox(SocketPeer* peer) { outbox_ = peer; }
  void set_deadline(Clock::duration within) {
    deadline_ = Clock::now() + within;
    timed_out_ = false;
  }
  void clear_deadline() { deadline_.reset(); }
  bool timed_out() const { return timed_out_; }
  // Waits until at least one byte of a request is there.
  bool wait_for_bytes() {
    while (buf_.empty())
      if (!fill()) return false;
    return true;
  }
  // Reads up to and including the empty line that ends a head; false on
  // close, at the deadline, or when too long.
  bool read_head(std::string& head, bool& too_long) {
    too_long = false;
    size_t from = 0;
    for (;;) {
      size_t end = head_end(buf_, from);
      if (end != std::string::npos && end > kMaxHeaderBytes) {
        too_long = true;
        return false;
      }
      if (end != std::string::npos) {
        head = buf_.substr(0, end);
        buf_.erase(0, end);
        return true;
      }
      if (buf_.size() > kMaxHeaderBytes) {
        too_long = true;
        return false;
      }
      // The empty line may straddle two reads.
      from = buf_.size() >= 2 ? buf_.size() - 2 : 0;
      if (!fill()) return false;
    }
  }
  // Exactly `n` bytes. A large body is read straight into `out` past what
  // is buffered, so it is held once, not twice.
  bool read_exact(size_t n, std::string& out) {
    constexpr size_t kBuffered = 65536;
    while (n <= kBuffered && buf_.size() < n)
      if (!fill()) return false;
    if (buf_.size() >= n) {
      out.assign(buf_, 0, n);
      buf_.erase(0, n);
      return true;
    }
    out = std::move(buf_);
    buf_.clear();
    out.reserve(n);
    char tmp[16384];
    while (out.size() < n) {
      ssize_t got = receive(tmp, std::min(sizeof tmp, n - out.size()));
      if (got <= 0) return false;
      out.append(tmp, size_t(got));
    }
    return true;
  }

 private:
  bool fill() {
    char tmp[16384];
    ssize_t n = receive(tmp, sizeof tmp);
    if (n <= 0) return false;
    buf_.append(tmp, size_t(n));
    return true;
  }
  // 0 on close, failure or the deadline.
  ssize_t receive(char* into, size_t size) {
    for (;;) {
      if (deadline_ || outbox_) {
        int wait = -1;
        if (deadline_) {
          auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline_ - Clock::now()).count();
          if (left <= 0) {
            timed_out_ = true;
            return 0;
          }
          wait = int(std::min<int64_t>(left, INT32_MAX));
        }
        const bool writing = outbox_ && outbox_->pending();
        pollfd p[2] = {{fd_, short(POLLIN | (writing ? POLLOUT : 0)), 0}, {outbox_ ? outbox_->wake_fd() : -1, POLLIN, 0}};
        int ready = ::poll(p, outbox_ ? 2 : 1, wait);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return 0;
        if (ready == 0) {
          timed_out_ = true;
          return 0;
        }
        if (outbox_ && (p[1].revents & POLLIN)) {
          uint64_t count;
          (void)!::read(p[1].fd, &count, sizeof count);
        }
        if (p[0].revents & POLLOUT) outbox_->flush();
        if (!(p[0].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL))) continue;
      }
      ssize_t n = ::recv(fd_, into, size, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n > 0) progress_.touch();
      return n < 0 ? 0 : n;
    }
  }
  int fd_;
  Progress progress_;
  SocketPeer* outbox_ = nullptr;
  std::string buf_;
  std::optional<Clock::time_point> deadline_;
  bool timed_out_ = false;
};

// The status line and headers, up to and including the empty line.
std::string serialize_head(const SchemeResponse& r, bool keep_alive) {
  std::string out;
  out.reserve(256);
  out += "HTTP/1.1 ";
  out += std::to_string(r.status);
  out += ' ';
  out += reason_phrase(r.status);
  out += "\r\n";
  for (const auto& [k, v] : r.headers) {
    if (equals_ignoring_case(k, "content-length") || equals_ignoring_case(k, "connection") ||
        equals_ignoring_case(k, "transfer-encoding"))
      continue;
    out += k;
    out += ": ";
    // Header injection through a value cannot happen: values lose CR and LF.
    for (char c : v)
      if (c != '\r' && c != '\n') out += c;
    out += "\r\n";
  }
  out += "Content-Length: ";
  out += std::to_string(r.file ? r.file->size() : r.body.size());
  out += keep_alive ? "\r\nConnection: keep-alive\r\n\r\n" : "\r\nConnection: close\r\n\r\n";
  return out;
}

std::string serialize(const SchemeResponse& r, bool head_only, bool keep_alive) {
  std::string out = serialize_head(r, keep_alive);
  if (!head_only) out += r.body;
  return out;
}

SchemeResponse plain(int status, std::string text) {
  return SchemeResponse{status, {{"Content-Type", "text/plain; charset=utf-8"}}, std::move(text)};
}

}  // namespace

bool names_loopback_server(std::string_view host, std::string_view address, uint16_t port,
                           const std::vector<std::string>& names) {
  const std::string given = lower(std::string(host));
  const std::string with_port = ":" + std::to_string(port);
  if (given == lower(std::string(address)) + with_port || given == "localhost" + with_port) return true;
  for (const auto& name : names) {
    const std::string n = lower(name);
    if (!n.empty() && (given == n || given == n + with_port)) return true;
  }
  return false;
}

std::string HttpRequest::header(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (equals_ignoring_case(k, name)) return v;
  return {};
}

std::string websocket_accept_key(const std::string& key) {
  std::string in = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(in.data(), in.size(), digest, &len, EVP_sha1(), nullptr);
  unsigned char b64[64];
  int n = EVP_EncodeBlock(b64, digest, int(len));
  return std::string(reinterpret_cast<char*>(b64), size_t(n));
}

struct LoopbackServer::Impl : std::enable_shared_from_this<Impl> {
  LoopbackHandlers handlers;
  std::string address;
  int listen_fd = -1;
  uint16_t port = 0;
  std::atomic<bool> stopping{false};
  std::mutex mu;
  std::condition_variable cv;
  // Under `mu`: every open connection by fd. A busy one has a handler at
  // work on its request; every other one may be closed to make room, the one
  // longest without progress first. A closed one was shut down to make room
  // and no longer counts.
  struct Connection {
    bool busy = false;
    Progress progress;
    bool closed = false;
  };
  std::map<int, Connection> connections;
  std::shared_ptr<std::atomic<uint64_t>> clock = std::make_shared<std::atomic<uint64_t>>(0);
  int active = 0;        // connection threads plus the accept thread
  bool accepting = false;  // under `mu`; the accept thread waits for it

  // Under `mu`: room for one more connection, made by shutting down the one
  // longest without progress when the cap is reached; false when all are busy.
  bool make_room_locked() {
    size_t open = 0;
    int oldest = -1;
    uint64_t oldest_progress = UINT64_MAX;
    for (auto& [fd, c] : connections) {
      if (c.closed) continue;
      ++open;
      const uint64_t last = c.progress.last->load(std::memory_order_relaxed);
      if (!c.busy && last < oldest_progress) {
        oldest = fd;
        oldest_progress = last;
      }
    }
    if (open < std::max<size_t>(handlers.limits.max_connections, 1)) return true;
    if (oldest < 0) return false;
    connections[oldest].closed = true;
    ::shutdown(oldest, SHUT_RDWR);
    return true;
  }

  void set_busy(int fd, bool busy) {
    std::lock_guard lock(mu);
    auto it = connections.find(fd);
    if (it == connections.end()) return;
    it->second.busy = busy;
    it->second.progress.touch();
  }

  void accept_loop() {
    {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return accepting || stopping; });
    }
    for (;;) {
      int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        break;
      }
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      bool busy = false;
      Progress progress{clock};
      {
        std::lock_guard lock(mu);
        if (stopping) {
          ::close(fd);
          break;
        }
        busy = !make_room_locked();
        if (!busy) {
          progress.touch();
          connections[fd] = Connection{false, progress, false};
          ++active;
        }
      }
      if (busy) {
        auto out = serialize(plain(503, "the server is busy"), false, false);
        write_all(fd, out.data(), out.size());
        ::close(fd);
        continue;
      }
      auto self = shared_from_this();
      auto st = spawn_detached({"loopback-http"}, [self, fd, progress] { self->serve(fd, progress); });
      if (!st) {
        std::lock_guard lock(mu);
        connections.erase(fd);
        ::close(fd);
        --active;
      }
    }
    finish_thread();
  }

  void finish_thread() {
    std::lock_guard lock(mu);
    --active;
    cv.notify_all();
  }

  void refuse(int fd, int status, std::string text) {
    auto out = serialize(plain(status, std::move(text)), false, false);
    write_all(fd, out.data(), out.size());
  }

  // A refusal before a body that was sent anyway: the answer goes out, then
  // what arrives is read and dropped for a while, so that the client reads
  // the answer instead of meeting a reset connection.
  void refuse_unread(int fd, int status, std::string text) {
    refuse(fd, status, std::move(text));
    ::shutdown(fd, SHUT_WR);
    const auto until = Clock::now() + kLingerTime;
    char sink[16384];
    for (;;) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
      pollfd p{fd, POLLIN, 0};
      if (left <= 0 || ::poll(&p, 1, int(left)) <= 0) return;
      if (::recv(fd, sink, sizeof sink, 0) <= 0) return;
    }
  }

  // The answer on the wire; a file body goes out a chunk at a time.
  bool write_answer(int fd, const SchemeResponse& resp, bool head_only, bool keep_alive, const Progress& progress) {
    const auto stall = handlers.limits.idle_time;
    const std::string head = serialize_head(resp, keep_alive);
    const std::string_view body = head_only ? std::string_view() : std::string_view(resp.body);
    if (!send_all(fd, head, body, progress, stall)) return false;
    if (!resp.file || head_only) return true;
    std::string chunk(kFileChunkBytes, '\0');
    for (uint64_t at = 0; at < resp.file->size();) {
      auto got = resp.file->read_at(at, chunk.data(), size_t(std::min<uint64_t>(chunk.size(), resp.file->size() - at)));
      // The head promised the whole file: one that cannot be read, or that
      // shrank, ends the connection.
      if (!got || *got == 0) return false;
      if (!send_all(fd, std::string_view(chunk.data(), *got), {}, progress, stall)) return false;
      at += *got;
    }
    return true;
  }

  void serve(int fd, Progress progress) {
    Reader reader(fd, progress);
    const LoopbackLimits& limits = handlers.limits;
    for (;;) {
      // A connection that goes quiet between requests is closed without a word.
      reader.set_deadline(limits.idle_time);
      if (!reader.wait_for_bytes()) break;
      reader.set_deadline(limits.head_time);
      std::string head;
      bool too_long = false;
      if (!reader.read_head(head, too_long)) {
        if (too_long) refuse(fd, 431, "header too large");
        else if (reader.timed_out()) refuse(fd, 408, "the request took too long to arrive");
        break;
      }
      HttpRequest req;
      std::string version;
      if (!parse_head(head, req, version)) {
        refuse(fd, 400, "bad request");
        break;
      }
      if (!req.header("transfer-encoding").empty()) {
        refuse(fd, 411, "a body needs a Content-Length");
        break;
      }
      std::string cl = req.header("content-length");
      if (!cl.empty()) {
        char* end = nullptr;
        errno = 0;
        unsigned long long n = std::strtoull(cl.c_str(), &end, 10);
        if (errno != 0 || end == cl.c_str() || *end != '\0' || cl[0] == '-') {
          refuse(fd, 400, "bad Content-Length");
          break;
        }
        // The route's limit is known from the head: a body past it is
        // refused before a byte of it is read.
        size_t limit = handlers.body_limit ? std::min(handlers.body_limit(req), kMaxBodyBytes) : kMaxBodyBytes;
        if (n > limit) {
          refuse_unread(fd, 413, "body too large");
          break;
        }
        reader.set_deadline(limits.body_time);
        if (!reader.read_exact(size_t(n), req.body)) {
          if (reader.timed_out()) refuse(fd, 408, "the request took too long to arrive");
          break;
        }
      }
      reader.clear_deadline();
      if (!names_loopback_server(req.header("host"), address, port, handlers.host_names)) {
        refuse(fd, 421, "this server answers only under its own names");
        break;
      }
      std::string path = req.target.substr(0, req.target.find('?'));
      if (!handlers.websocket_path.empty() && path == handlers.websocket_path &&
          equals_ignoring_case(req.header("upgrade"), "websocket")) {
        serve_websocket(fd, reader, req, progress);
        break;
      }
      bool keep_alive = !equals_ignoring_case(req.header("connection"), "close") && version == "HTTP/1.1";
      bool head_only = req.method == "HEAD";
      set_busy(fd, true);
      SchemeResponse resp = answer(std::move(req));
      set_busy(fd, false);
      if (!write_answer(fd, resp, head_only, keep_alive, progress) || !keep_alive) break;
    }
    {
      std::lock_guard lock(mu);
      connections.erase(fd);
    }
    ::close(fd);
    finish_thread();
  }

  static bool parse_head(const std::string& head, HttpRequest& req, std::string& version) {
    // Lines end in CR LF; a bare line feed is a malformed request.
    for (size_t i = head.find('\n'); i != std::string::npos; i = head.find('\n', i + 1))
      if (i == 0 || head[i - 1] != '\r') return false;
    size_t line_end = head.find("\r\n");
    std::string line = head.substr(0, line_end);
    size_t a = line.find(' ');
    size_t b = line.rfind(' ');
    if (a == std::string::npos || b == a) return false;
    req.method = line.substr(0, a);
    req.target = line.substr(a + 1, b - a - 1);
    version = line.substr(b + 1);
    if (req.method.empty() || req.target.empty() || req.target[0] != '/') return false;
    if (version != "HTTP/1.1" && version != "HTTP/1.0") return false;
    size_t pos = line_end + 2;
    while (pos < head.size()) {
      size_t e = head.find("\r\n", pos);
      if (e == std::string::npos || e == pos) break;
      std::string h = head.substr(pos, e - pos);
      pos = e + 2;
      size_t colon = h.find(':');
      if (colon == std::string::npos || colon == 0) return false;
      req.headers.emplace_back(h.substr(0, colon), trim(h.substr(colon + 1)));
    }
    return true;
  }

  // Waits for the handler's answer; a handler that drops its responder
  // answers 500, and a stopping server gives up waiting.
  SchemeResponse answer(HttpRequest req) {
    // Most answers come back on this very thread before the handler returns;
    // then nothing waits or wakes. The responder's last copy, when it goes
    // unanswered, answers 500.
    struct Pending {
      std::mutex mu;
      std::condition_variable cv;
      std::optional<SchemeResponse> answer;
      void set(SchemeResponse r) {
        {
          std::lock_guard lock(mu);
          if (answer) return;
          answer.emplace(std::move(r));
        }
        cv.notify_all();
      }
      bool answered() {
        std::lock_guard lock(mu);
        return answer.has_value();
      }
    };
    struct Dropped {
      std::shared_ptr<Pending> pending;
      ~Dropped() {
        if (!pending->answered()) pending->set(plain(500, "the request was dropped"));
      }
    };
    auto pending = std::make_shared<Pending>();
    {
      auto dropped = std::make_shared<Dropped>();
      dropped->pending = pending;
      SchemeResponder responder = [dropped](SchemeResponse r) { dropped->pending->set(std::move(r)); };
      dropped.reset();
      handlers.on_request(std::move(req), std::move(responder));
    }
    std::unique_lock lock(pending->mu);
    while (!pending->cv.wait_for(lock, std::chrono::milliseconds(100), [&] { return pending->answer.has_value(); })) {
      if (stopping) return plain(503, "the program is closing");
    }
    return std::move(*pending->answer);
  }

  void serve_websocket(int fd, Reader& reader, const HttpRequest& req, const Progress& progress) {
    std::string key = req.header("sec-websocket-key");
    std::string origin = req.header("origin");
    bool allowed = !handlers.accept_websocket_origin || handlers.accept_websocket_origin(origin);
    if (key.empty() || !allowed) {
      auto out = serialize(plain(key.empty() ? 400 : 403, "websocket refused"), false, false);
      write_all(fd, out.data(), out.size());
      return;
    }
    std::string out = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                      "Sec-WebSocket-Accept: " +
                      websocket_accept_key(key) + "\r\n\r\n";
    if (!write_all(fd, out.data(), out.size())) return;
    auto peer = std::make_shared<SocketPeer>(fd, progress);
    reader.set_outbox(peer.get());
    if (handlers.on_ws_open) handlers.on_ws_open(peer, req);
    std::string message;
    for (;;) {
      std::string h;
      if (!reader.read_exact(2, h)) break;
      bool fin = (h[0] & 0x80) != 0;
      int opcode = h[0] & 0x0f;
      bool masked = (h[1] & 0x80) != 0;
      uint64_t len = uint8_t(h[1]) & 0x7f;
      std::string ext;
      if (len == 126) {
        if (!reader.read_exact(2, ext)) break;
        len = (uint64_t(uint8_t(ext[0])) << 8) | uint8_t(ext[1]);
      } else if (len == 127) {
        if (!reader.read_exact(8, ext)) break;
        len = 0;
        for (char c : ext) len = (len << 8) | uint8_t(c);
      }
      // Clients must mask; a huge frame or message ends the connection.
      if (!masked || len > kMaxFrameBytes || message.size() + len > kMaxFrameBytes) {
        peer->close();
        break;
      }
      std::string mask, payload;
      if (!reader.read_exact(4, mask) || !reader.read_exact(size_t(len), payload)) break;
      for (size_t i = 0; i < payload.size(); ++i) payload[i] = char(payload[i] ^ mask[i % 4]);
      if (opcode == 0x8) {
        peer->close();
        break;
      }
      if (opcode == 0x9) {
        peer->send_frame(0xA, payload);
        continue;
      }
      if (opcode == 0xA) continue;
      if (opcode == 0x1 || opcode == 0x2 || opcode == 0x0) {
        message += payload;
        if (fin) {
          if (handlers.on_ws_text) handlers.on_ws_text(peer, std::move(message));
          message.clear();
        }
      }
    }
    reader.set_outbox(nullptr);
    peer->mark_closed();
    if (handlers.on_ws_close) handlers.on_ws_close(peer);
  }
};

LoopbackServer::LoopbackServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

LoopbackServer::~LoopbackServer() { stop(); }

uint16_t LoopbackServer::port() const { return impl_->port; }

Result<std::unique_ptr<LoopbackServer>> LoopbackServer::start(const std::string& host, uint16_t port,
                                                               LoopbackHandlers handlers) {
  auto server = listen(host, port, std::move(handlers));
  if (server) (*server)->accept_connections();
  return server;
}

Result<std::unique_ptr<LoopbackServer>> LoopbackServer::listen(const std::string& host, uint16_t port,
                                                                LoopbackHandlers handlers) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) return Error{"not an IPv4 address: " + host};
  if ((ntohl(addr.sin_addr.s_addr) >> 24) != 127) return Error{"only loopback addresses are served"};
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error{std::strerror(errno)};
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0) {
    std::string text = std::strerror(errno);
    ::close(fd);
    return Error{text};
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  auto impl = std::make_shared<Impl>();
  impl->handlers = std::move(handlers);
  impl->address = host;
  impl->listen_fd = fd;
  impl->port = ntohs(addr.sin_port);
  impl->active = 1;
  auto st = spawn_detached({"loopback-accept"}, [impl] { impl->accept_loop(); });
  if (!st) {
    ::close(fd);
    return Error{st.error_text()};
  }
  return std::unique_ptr<LoopbackServer>(new LoopbackServer(std::move(impl)));
}

void LoopbackServer::accept_connections(std::vector<std::string> more_host_names) {
  std::lock_guard lock(impl_->mu);
  if (impl_->accepting) return;
  // Connection threads read the names without the lock: they start only
  // after the accept thread has seen `accepting` under it.
  auto& names = impl_->handlers.host_names;
  names.insert(names.end(), more_host_names.begin(), more_host_names.end());
  impl_->accepting = true;
  impl_->cv.notify_all();
}

void LoopbackServer::stop() {
  if (!impl_ || impl_->stopping.exchange(true)) return;
  std::unique_lock lock(impl_->mu);
  impl_->cv.notify_all();
  ::shutdown(impl_->listen_fd, SHUT_RDWR);
  for (const auto& [fd, connection] : impl_->connections) ::shutdown(fd, SHUT_RDWR);
  impl_->cv.wait(lock, [&] { return impl_->active == 0; });
  ::close(impl_->listen_fd);
}

}  // namespace vt::os
