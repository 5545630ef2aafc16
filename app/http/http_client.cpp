/*
 * Runs HTTP exchanges on the calling thread with libcurl. perform and stream both lead to run,
 * which checks the request, sets up one easy handle and drives it until it ends, is abandoned or
 * stalls. Meanwhile curl calls on_header and on_body, which fill a Transfer on run's stack or feed
 * the sink, and which note there why they cut a transfer short. After the loop run reads those
 * notes before curl's own result code. Transfers of one client have in common its settings and the
 * Shared block, through which connections, DNS answers and TLS sessions are reused.
 */
#include "app/http/http_client.h"

#include <curl/curl.h>

#include <array>
#include <cctype>
#include <cstdlib>
#include <mutex>
#include <optional>

namespace vt::app {
namespace {

void init_curl_once() {
  // curl's global set-up must come before other curl calls and must run once per process, however
  // many clients are built and on whichever threads.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// The state of one transfer, reached by the callbacks through curl's user pointer. It must stay in
// place until the easy handle is gone. The flags too_large, stopped and refused_redirect record
// why a callback broke off, since curl itself reports the same write error for each.
struct Transfer {
  HttpResponse response;
  size_t max_body = 0;
  bool too_large = false;
  // Redirects curl follows: each target must be one the client may send to.
  const HttpClientSettings* settings = nullptr;
  long status = 0;  // of the head being read
  std::optional<std::string> refused_redirect;
  // Streamed transfers only.
  CURL* easy = nullptr;
  const HttpSink* sink = nullptr;
  bool head_sent = false;
  bool stopped = false;
  // Starts at construction rather than at the first byte, which is how the stall limit also covers
  // connecting.
  std::chrono::steady_clock::time_point last_byte = std::chrono::steady_clock::now();

  // The final answer's head, once: redirects curl follows never reach here
  // with a body, so the first body piece belongs to the final answer.
  bool send_head() {
    if (head_sent) return true;
    head_sent = true;
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    // A sink without an on_head accepts every answer.
    if (sink->on_head && !sink->on_head(uint16_t(status), response.headers)) stopped = true;
    return !stopped;
  }
};

// The statuses curl follows with FOLLOWLOCATION.
bool is_followed_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// A Location value made absolute against the address being fetched.
std::string redirect_target(CURL* easy, std::string_view location) {
  // The string belongs to the easy handle and must not be freed here, unlike the one curl_url_get
  // returns below.
  const char* current = nullptr;
  curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &current);
  CURLU* url = curl_url();
  std::string out(location);
  // Setting a second URL on the same handle resolves it against the first, so "/b" keeps the
  // current scheme and host. The flag lets unknown schemes parse too, leaving the verdict to
  // client_allows_url. If anything fails, the raw Location is returned, and a relative one is then
  // refused for having no scheme.
  if (url && current && curl_url_set(url, CURLUPART_URL, current, 0) == CURLUE_OK &&
      curl_url_set(url, CURLUPART_URL, std::string(location).c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    char* full = nullptr;
    if (curl_url_get(url, CURLUPART_URL, &full, 0) == CURLUE_OK && full) out = full;
    curl_free(full);
  }
  curl_url_cleanup(url);
  return out;
}

// curl calls this once per header line, status line and closing blank line included. Returning
// anything but the full size aborts the transfer, so lines that are ignored must still report
// their size.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  t->last_byte = std::chrono::steady_clock::now();
  if (line.starts_with("HTTP/")) {
    // A new status line: an interim answer (100 Continue) came before it.
    t->response.headers = HeaderList{};
    // In "HTTP/1.1 302 Found" the space is at 8, so the three characters from 9 give 302. A line
    // without a space gives 0, which matches no redirect.
    size_t space = line.find(' ');
    t->status = space == std::string_view::npos ? 0 : std::atol(std::string(line.substr(space + 1, 3)).c_str());
    return line.size();
  }
  std::string_view content = trim(line);
  if (content.empty()) return line.size();
  if (line.front() == ' ' || line.front() == '\t') {
    // An obsolete folded line continues the previous value.
    const HeaderList& old = t->response.headers;
    // With no header before it there is nothing to continue, and the line is dropped.
    if (!old.empty()) {
      HeaderList rebuilt;
      for (size_t i = 0; i + 1 < old.size(); ++i) rebuilt.add(old[i].name, old[i].value);
      rebuilt.add(old[old.size() - 1].name, old[old.size() - 1].value + " " + std::string(content));
      t->response.headers = std::move(rebuilt);
    }
    return line.size();
  }
  size_t colon = content.find(':');
  if (colon == std::string_view::npos) return line.size();
  // Checked while the head is still arriving, before curl can contact the new address. When
  // redirects are not followed the test is skipped, and Location simply stays among the headers
  // for the caller.
  if (t->settings && t->settings->follow_redirects && is_followed_redirect(t->status) &&
      header_name_equals(trim(content.substr(0, colon)), "location")) {
    std::string target = redirect_target(t->easy, trim(content.substr(colon + 1)));
    if (!client_allows_url(*t->settings, target)) {
      t->refused_redirect = target;
      return 0;  // makes curl stop with a write error
    }
  }
  t->response.headers.add(std::string(trim(content.substr(0, colon))),
                          std::string(trim(content.substr(colon + 1))));
  return line.size();
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  t->last_byte = std::chrono::steady_clock::now();
  // Streamed pieces go straight to the sink, so neither max_body nor response.body plays a part
  // for them.
  if (t->sink) {
    if (!t->send_head()) return 0;
    if (t->sink->on_body && !t->sink->on_body(std::string_view(data, n))) {
      t->stopped = true;
      return 0;  // makes curl stop with a write error
    }
    return n;
  }
  // Tested before appending, so the stored body never passes the limit; a body of exactly max_body
  // bytes is still accepted.
  if (t->response.body.size() + n > t->max_body) {
    t->too_large = true;
    return 0;  // makes curl stop with a write error
  }
  t->response.body.append(data, n);
  return n;
}

HttpError build_error(std::string text) {
  return HttpError{HttpFailure::Build, "builder error: " + std::move(text)};
}

}  // namespace

// Holds curl's share handle and one mutex for each kind of shared data, so work on DNS answers
// does not wait for work on TLS sessions. curl keeps a raw pointer to this block, which is why it
// lives on the heap at a fixed address.
struct HttpClient::Shared {
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Shared*>(user)->locks[size_t(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Shared*>(user)->locks[size_t(data)].unlock();
  }
};

HttpClient::HttpClient(HttpClientSettings settings)
    : settings_(settings), shared_(std::make_unique<Shared>()) {
  init_curl_once();
  shared_->share = curl_share_init();
  curl_share_setopt(shared_->share, CURLSHOPT_LOCKFUNC, &Shared::lock);
  curl_share_setopt(shared_->share, CURLSHOPT_UNLOCKFUNC, &Shared::unlock);
  // The lock callbacks get this pointer back as their user argument, so it is set before any data
  // kind is shared.
  curl_share_setopt(shared_->share, CURLSHOPT_USERDATA, shared_.get());
  curl_share_setopt(shared_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  curl_share_setopt(shared_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(shared_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
}

HttpClient::~HttpClient() {
  // Runs while shared_ is still alive, because the clean-up itself calls the lock callbacks.
  // Transfers must have ended by then, as curl will not free a share that is in use.
  if (shared_->share) curl_share_cleanup(shared_->share);
}

HttpOutcome HttpClient::perform(const HttpRequest& request,
                                const std::function<bool()>& keep_going) const {
  return run(request, nullptr, std::chrono::milliseconds::zero(), keep_going);
}

HttpOutcome HttpClient::stream(const HttpRequest& request, const HttpSink& sink,
                               std::chrono::milliseconds stall,
                               const std::function<bool()>& keep_going) const {
  return run(request, &sink, stall, keep_going);
}

HttpOutcome HttpClient::run(const HttpRequest& request, const HttpSink* sink,
                            std::chrono::milliseconds stall,
                            const std::function<bool()>& keep_going) const {
  // Everything that can be refused is refused before a curl handle exists, so these early returns
  // have nothing to release.
  if (!is_http_token(request.method)) return build_error("invalid HTTP method");
  if (!client_allows_url(settings_, request.url))
    return build_error("URL scheme is not allowed: " + request.url.substr(0, request.url.find(':')));
  for (const auto& h : request.headers) {
    if (!is_http_token(h.name)) return build_error("invalid header name \"" + h.name + "\"");
    // curl sends header lines as given; a line break inside a value would start a further header.
    if (has_control_character(h.value))
      return build_error("the value of header \"" + h.name + "\" holds a control character");
  }

  Transfer transfer;
  transfer.max_body = settings_.max_body_bytes;
  transfer.settings = &settings_;
  // Zeroed so that an empty first byte later means curl wrote no message. It has to outlive the
  // easy handle, which writes into it.
  char errbuf[CURL_ERROR_SIZE] = {};

  CURL* easy = curl_easy_init();
  if (!easy) return build_error("the HTTP client could not make a transfer");
  transfer.easy = easy;
  transfer.sink = sink;
  curl_slist* list = nullptr;
  bool has_content_type = false;
  for (const auto& h : request.headers) {
    if (header_name_equals(h.name, "content-type")) has_content_type = true;
    // To curl, "Name:" with nothing behind it means remove this header, while "Name;" means send
    // it empty. An empty value therefore needs the semicolon.
    std::string line = h.name + (h.value.empty() ? ";" : ": " + h.value);
    list = curl_slist_append(list, line.c_str());
  }
  // curl's own additions that the web service must not see.
  list = curl_slist_append(list, "Expect:");
  // Without this, curl would label a request body as form data whenever the caller named no type.
  if (!has_content_type) list = curl_slist_append(list, "Content-Type:");

  const char* protocols = settings_.allow_plain_http ? "http,https" : "https";
  curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(easy, CURLOPT_SHARE, shared_->share);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, protocols);
  // A second guard on redirects: curl itself refuses other schemes, while on_header also checks
  // the host for plain http.
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, settings_.follow_redirects ? 1L : 0L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, settings_.max_redirects);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
  // Keeps curl from using signals for time-outs, which would be unsuitable in a program with
  // several threads.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                   long(std::chrono::duration_cast<std::chrono::milliseconds>(settings_.connect_timeout).count()));
  // Zero switches this limit off, which leaves a long download bounded by the stall limit alone.
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, long(request.timeout.count()));
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPIDLE, long(settings_.tcp_keepalive.count()));
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPINTVL, long(settings_.tcp_keepalive.count()));
  curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN, long(settings_.pool_idle_timeout.count()));
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, list);

  if (request.method == "GET") {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else {
    if (request.body) {
      // The explicit size lets a body hold zero bytes. curl does not copy the data, so the request
      // must stay unchanged until the transfer is over.
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(request.body->size()));
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body->data());
    }
    // Only replaces the method's name: with a body curl works as for a POST, without one as for a
    // GET, so a DELETE without a body sends none.
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  // Driving the transfer through a multi handle gives the loop its turn to ask keep_going and
  // check for a stall, which a blocking curl call would not. The handle can be thrown away each
  // time because pooled connections live in the share.
  CURLM* multi = curl_multi_init();
  curl_multi_add_handle(multi, easy);
  CURLcode result = CURLE_OK;
  bool done = false, abandoned = false, stalled = false;
  while (!done) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi, &running);
    if (mc != CURLM_OK) {
      // Falls to the default case below and so ends as Transport, with the multi handle's message
      // as its text.
      result = CURLE_RECV_ERROR;
      snprintf(errbuf, sizeof errbuf, "%s", curl_multi_strerror(mc));
      break;
    }
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg == CURLMSG_DONE) {
        // The result is copied at once, as the message is no longer valid after the handle is
        // removed.
        result = msg->data.result;
        done = true;
      }
    }
    // Comes before the two checks below, so a transfer that has just finished is not reported as
    // abandoned or stalled.
    if (done) break;
    if (keep_going && !keep_going()) {
      abandoned = true;
      break;
    }
    if (stall.count() > 0 && std::chrono::steady_clock::now() - transfer.last_byte > stall) {
      stalled = true;
      break;
    }
    // Returns early when the connection has activity, so 20 ms is the longest wait between two
    // checks, not a fixed pace.
    curl_multi_poll(multi, nullptr, 0, 20, nullptr);
  }
  long status = 0;
  // Status and head are read here because both need the easy handle, which is destroyed just
  // below.
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  // An answer without a body still shows its head to the sink.
  if (sink && done && result == CURLE_OK && !transfer.stopped) transfer.send_head();
  // The easy handle leaves the multi handle before either is destroyed, and the header list goes
  // last because the easy handle points into it.
  curl_multi_remove_handle(multi, easy);
  curl_easy_cleanup(easy);
  curl_multi_cleanup(multi);
  curl_slist_free_all(list);

  // These two left the loop early with result still CURLE_OK, so they must be answered before the
  // switch, which would take them for a success.
  if (abandoned) return HttpError{HttpFailure::Abandoned, "the request was abandoned"};
  if (stalled)
    return HttpError{HttpFailure::Stalled, "no data arrived for " + std::to_string(stall.count()) + " ms"};
  // From here to the size check, the notes left by the callbacks take the place of curl's general
  // write error, which would otherwise come out as Transport.
  if (transfer.stopped) return HttpError{HttpFailure::Stopped, "the receiver stopped the transfer"};
  if (transfer.refused_redirect)
    return HttpError{HttpFailure::Redirect, "a redirect to an address this client may not use: " +
                                                *transfer.refused_redirect};
  std::string text = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(result));
  if (transfer.too_large)
    return HttpError{HttpFailure::BadAnswer, "the answer is larger than " +
                                                 std::to_string(settings_.max_body_bytes) +
                                                 " bytes"};
  switch (result) {
    case CURLE_OK:
      break;
    case CURLE_URL_MALFORMAT:
    case CURLE_BAD_FUNCTION_ARGUMENT:
      return build_error(text);
    case CURLE_TOO_MANY_REDIRECTS:
      return HttpError{HttpFailure::Redirect, text};
    // The peer closed before the stated length: a song's download tells that
    // short body apart from a broken connection.
    case CURLE_PARTIAL_FILE:
      return HttpError{sink ? HttpFailure::Truncated : HttpFailure::Transport, text};
    // Disallowed schemes were refused before sending, so an unsupported
    // protocol here is the server's: an answer without an HTTP status line.
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_WEIRD_SERVER_REPLY:
      return HttpError{HttpFailure::BadAnswer, text};
    default:
      return HttpError{HttpFailure::Transport, text};
  }
  if (status < 100 || status > 999)
    return HttpError{HttpFailure::BadAnswer, "the answer has no valid status"};
  transfer.response.status = uint16_t(status);
  // For a streamed transfer the body is empty here, since on_body gave every piece to the sink.
  return std::move(transfer.response);
}

bool client_allows_url(const HttpClientSettings& settings, std::string_view url) {
  auto scheme_is = [&](std::string_view scheme) {
    if (url.size() < scheme.size()) return false;
    for (size_t i = 0; i < scheme.size(); ++i)
      if (std::tolower(static_cast<unsigned char>(url[i])) != scheme[i]) return false;
    return true;
  };
  if (scheme_is("https://")) return true;
  if (!settings.allow_plain_http || !scheme_is("http://")) return false;
  // Plain http reaches only this machine's 127.0.0.1, with any port.
  std::string_view authority = url.substr(7);
  // The part up to the first slash, question mark or hash, or all of the rest when there is none.
  authority = authority.substr(0, authority.find_first_of("/?#"));
  constexpr std::string_view kLoopback = "127.0.0.1";
  if (!authority.starts_with(kLoopback)) return false;
  std::string_view port = authority.substr(kLoopback.size());
  if (port.empty()) return true;
  // ":8080" passes and so does a lone colon, while ":80x" fails. Text such as ".example" or
  // "@host" after the loopback address fails on its first character, so a longer host name or a
  // user part cannot pass for this machine.
  return port[0] == ':' && port.find_first_not_of("0123456789", 1) == std::string_view::npos;
}

std::string http_status_text(unsigned code) {
  const char* phrase = nullptr;
  switch (code) {
    case 100: phrase = "Continue"; break;
    case 101: phrase = "Switching Protocols"; break;
    case 102: phrase = "Processing"; break;
    case 200: phrase = "OK"; break;
    case 201: phrase = "Created"; break;
    case 202: phrase = "Accepted"; break;
    case 203: phrase = "Non Authoritative Information"; break;
    case 204: phrase = "No Content"; break;
    case 205: phrase = "Reset Content"; break;
    case 206: phrase = "Partial Content"; break;
    case 207: phrase = "Multi-Status"; break;
    case 208: phrase = "Already Reported"; break;
    case 226: phrase = "IM Used"; break;
    case 300: phrase = "Multiple Choices"; break;
    case 301: phrase = "Moved Permanently"; break;
    case 302: phrase = "Found"; break;
    case 303: phrase = "See Other"; break;
    case 304: phrase = "Not Modified"; break;
    case 305: phrase = "Use Proxy"; break;
    case 307: phrase = "Temporary Redirect"; break;
    case 308: phrase = "Permanent Redirect"; break;
    case 400: phrase = "Bad Request"; break;
    case 401: phrase = "Unauthorized"; break;
    case 402: phrase = "Payment Required"; break;
    case 403: phrase = "Forbidden"; break;
    case 404: phrase = "Not Found"; break;
    case 405: phrase = "Method Not Allowed"; break;
    case 406: phrase = "Not Acceptable"; break;
    case 407: phrase = "Proxy Authentication Required"; break;
    case 408: phrase = "Request Timeout"; break;
    case 409: phrase = "Conflict"; break;
    case 410: phrase = "Gone"; break;
    case 411: phrase = "Length Required"; break;
    case 412: phrase = "Precondition Failed"; break;
    case 413: phrase = "Payload Too Large"; break;
    case 414: phrase = "URI Too Long"; break;
    case 415: phrase = "Unsupported Media Type"; break;
    case 416: phrase = "Range Not Satisfiable"; break;
    case 417: phrase = "Expectation Failed"; break;
    case 418: phrase = "I'm a teapot"; break;
    case 421: phrase = "Misdirected Request"; break;
    case 422: phrase = "Unprocessable Entity"; break;
    case 423: phrase = "Locked"; break;
    case 424: phrase = "Failed Dependency"; break;
    case 426: phrase = "Upgrade Required"; break;
    case 428: phrase = "Precondition Required"; break;
    case 429: phrase = "Too Many Requests"; break;
    case 431: phrase = "Request Header Fields Too Large"; break;
    case 451: phrase = "Unavailable For Legal Reasons"; break;
    case 500: phrase = "Internal Server Error"; break;
    case 501: phrase = "Not Implemented"; break;
    case 502: phrase = "Bad Gateway"; break;
    case 503: phrase = "Service Unavailable"; break;
    case 504: phrase = "Gateway Timeout"; break;
    case 505: phrase = "HTTP Version Not Supported"; break;
    case 506: phrase = "Variant Also Negotiates"; break;
    case 507: phrase = "Insufficient Storage"; break;
    case 508: phrase = "Loop Detected"; break;
    case 510: phrase = "Not Extended"; break;
    case 511: phrase = "Network Authentication Required"; break;
    // The phrase stays null, so 299 reads "299 <unknown status code>".
    default: break;
  }
  return std::to_string(code) + " " + (phrase ? phrase : "<unknown status code>");
}

}  // namespace vt::app
