/*
 * Converts between the transports' request and response types and the app's own, and starts the
 * handling of each request. A scheme request is converted, run on its own thread or given to
 * scheme_handler, and its answer is converted back for the transport's responder. answer_and_wait
 * offers the same handling to callers that need the answer as a return value.
 */
#include "app/protocol/http_bridge.h"

#include <future>
#include <memory>

#include "app/protocol/scheme_handler.h"

namespace vt::app {

ProtocolRequest protocol_request_from_http(std::string method, std::string_view target, HeaderList headers,
                                           std::string body) {
  ProtocolRequest request;
  request.method = std::move(method);
  // A target such as "/a?b=1" gets the loopback origin in front so that `uri` is a full address; a
  // target that does not start with a slash is kept as it came.
  request.uri = target.starts_with('/') ? std::string(kLoopbackOrigin) + std::string(target) : std::string(target);
  request.headers = std::move(headers);
  request.body = std::move(body);
  return request;
}

ProtocolRequest protocol_request_from_scheme(os::SchemeRequest scheme) {
  ProtocolRequest request;
  request.method = std::move(scheme.method);
  request.uri = std::move(scheme.url);
  for (auto& [name, value] : scheme.headers) request.headers.add(std::move(name), std::move(value));
  request.body = std::move(scheme.body);
  return request;
}

os::SchemeResponse scheme_response_from(ProtocolResponse response) {
  os::SchemeResponse out;
  out.status = response.status;
  out.headers.reserve(response.headers.size());
  for (const auto& h : response.headers) out.headers.emplace_back(h.name, h.value);
  out.body = std::move(response.body);
  // Carried over beside the body, so an answer that names a file reaches the transport with it.
  out.file = std::move(response.file);
  return out;
}

namespace {

void answer_scheme_request(const AppHandle& app, os::SchemeRequest request, os::SchemeResponder responder) {
  // Read first because the request is moved away below.
  const bool own_thread = request.on_own_thread;
  Responder::Callback answer = [responder = std::move(responder)](ProtocolResponse r) {
    responder(scheme_response_from(std::move(r)));
  };
  // A transport that gives the request a thread of its own (the loopback
  // server's connection) has it answered there, without a task's hand-over.
  if (own_thread) run_request_task(app, protocol_request_from_scheme(std::move(request)), Responder(std::move(answer)));
  else scheme_handler(app, protocol_request_from_scheme(std::move(request)), std::move(answer));
}

}  // namespace

os::SchemeHandler make_scheme_handler(AppHandle app) {
  return [app = std::move(app)](os::SchemeRequest request, os::SchemeResponder responder) {
    answer_scheme_request(app, std::move(request), std::move(responder));
  };
}

// Keeps only the pointer, so the handle must outlive the returned handler. It is followed at each
// request, so a change made to the handle after this call is seen, unlike with the copy held by
// the overload above.
os::SchemeHandler make_scheme_handler(const AppHandle* app) {
  return [app](os::SchemeRequest request, os::SchemeResponder responder) {
    answer_scheme_request(*app, std::move(request), std::move(responder));
  };
}

ProtocolResponse answer_and_wait(const AppHandle& app, ProtocolRequest request) {
  // Shared because a promise cannot be copied and the callback needs its own hold on it, however
  // long it is kept.
  auto answer = std::make_shared<std::promise<ProtocolResponse>>();
  std::future<ProtocolResponse> done = answer->get_future();
  // The responder answers exactly once, so the promise is set exactly once.
  scheme_handler(app, std::move(request), [answer](ProtocolResponse r) { answer->set_value(std::move(r)); });
  // Blocks the calling thread until the answer arrives, so the caller must not be the thread that
  // has to produce it.
  return done.get();
}

}  // namespace vt::app
