// A blocking HTTP/1.1 and WebSocket client for tests of the loopback server.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>

namespace vt::test {

class Conn {
 public:
  explicit Conn(uint16_t port) : host_("127.0.0.1:" + std::to_string(port)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    timeval tv{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~Conn() { ::close(fd_); }
  bool ok() const { return ok_; }
  // Whether the server has closed the connection (its end read, nothing more
  // buffered); waits up to the read time-out for that.
  bool closed() {
    if (!buf_.empty()) return false;
    char c;
    return ::recv(fd_, &c, 1, 0) == 0;
  }
  // A small receive buffer, for a client that reads slowly or not at all.
  void set_receive_buffer(int bytes) { ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes); }
  // Reads up to the end of a response's head; its status, 0 when none came.
  int read_status() {
    while (buf_.find("\r\n\r\n") == std::string::npos)
      if (!fill()) return 0;
    return std::stoi(buf_.substr(9, 3));
  }
  // The Host header of later requests; empty: none.
  void set_host(std::string host) { host_ = std::move(host); }
  void send(const std::string& s) { ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL); }

  struct Response {
    int status = 0;
    std::string head;
    std::string body;
  };
  // Reads one response with a Content-Length body.
  std::optional<Response> read_response(bool head_only = false) {
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos)
      if (!fill()) return std::nullopt;
    Response r;
    r.head = buf_.substr(0, end + 4);
    buf_.erase(0, end + 4);
    r.status = std::stoi(r.head.substr(9, 3));
    size_t cl = r.head.find("Content-Length: ");
    size_t n = cl == std::string::npos ? 0 : std::stoul(r.head.substr(cl + 16));
    if (head_only) n = 0;
    while (buf_.size() < n)
      if (!fill()) return std::nullopt;
    r.body = buf_.substr(0, n);
    buf_.erase(0, n);
    return r;
  }
  std::optional<Response> request(const std::string& method, const std::string& target, const std::string& body = "",
                                  const std::string& extra_headers = "") {
    send(method + " " + target + " HTTP/1.1\r\n" + host_line() + extra_headers +
         (body.empty() && method == "GET" ? "" : "Content-Length: " + std::to_string(body.size()) + "\r\n") + "\r\n" +
         body);
    return read_response(method == "HEAD");
  }

  // WebSocket: the upgrade, then masked text frames out and frames in.
  bool upgrade(const std::string& target, const std::string& origin = "") {
    send("GET " + target +
         " HTTP/1.1\r\n" + host_line() + "Upgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n" +
         (origin.empty() ? "" : "Origin: " + origin + "\r\n") + "\r\n");
    auto r = read_response();
    return r && r->status == 101;
  }
  void send_text(const std::string& text, int opcode = 1) {
    std::string f;
    f += char(0x80 | opcode);
    size_t n = text.size();
    if (n < 126) {
      f += char(0x80 | n);
    } else {
      f += char(0x80 | 126);
      f += char(n >> 8);
      f += char(n & 0xff);
    }
    const char mask[4] = {0x11, 0x22, 0x33, 0x44};
    f.append(mask, 4);
    for (size_t i = 0; i < n; ++i) f += char(text[i] ^ mask[i % 4]);
    send(f);
  }
  // The next data frame's text; nullopt on close or timeout.
  std::optional<std::string> read_text() {
    for (;;) {
      while (buf_.size() < 2)
        if (!fill()) return std::nullopt;
      int opcode = buf_[0] & 0x0f;
      size_t len = uint8_t(buf_[1]) & 0x7f, off = 2;
      if (len == 126) {
        while (buf_.size() < 4)
          if (!fill()) return std::nullopt;
        len = (size_t(uint8_t(buf_[2])) << 8) | uint8_t(buf_[3]);
        off = 4;
      } else if (len == 127) {
        while (buf_.size() < 10)
          if (!fill()) return std::nullopt;
        len = 0;
        for (int i = 2; i < 10; ++i) len = (len << 8) | uint8_t(buf_[i]);
        off = 10;
      }
      while (buf_.size() < off + len)
        if (!fill()) return std::nullopt;
      std::string payload = buf_.substr(off, len);
      buf_.erase(0, off + len);
      if (opcode == 0x8) return std::nullopt;
      if (opcode == 0x1) return payload;
      last_control_ = payload;
    }
  }
  std::string last_control_;

 private:
  std::string host_line() const { return host_.empty() ? "" : "Host: " + host_ + "\r\n"; }
  bool fill() {
    char tmp[8192];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf_.append(tmp, size_t(n));
    return true;
  }
  std::string host_;
  int fd_ = -1;
  bool ok_ = false;
  std::string buf_;
};

}  // namespace vt::test
