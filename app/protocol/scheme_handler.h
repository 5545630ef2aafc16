// Where the web view's requests of the scheme "vantztolve" enter: each one
// becomes one task on the task runtime, so the windows' event loop never waits
// for a route. Answers go back in the order tasks finish.
#pragma once

#include <functional>
#include <memory>

#include "app/app_handle.h"
#include "app/protocol/request.h"

namespace vt::app {

// The one-shot callback that answers exactly one request. It is called at most
// once; a responder dropped without an answer (a task that failed or was never
// run) answers 500 instead, so no page fetch is left hanging.
class Responder {
 public:
  using Callback = std::function<void(ProtocolResponse)>;

  explicit Responder(Callback callback);
  Responder(Responder&& other) noexcept;
  Responder& operator=(Responder&& other) noexcept;
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;
  ~Responder();

  void respond(ProtocolResponse response);
  bool answered() const { return !callback_; }

 private:
  Callback callback_;
};

inline constexpr std::string_view kRequestDroppedError =
    "Vantz Tolve DJ could not finish this request. Please try again.";

// The body of a request task: the guarded, routed answer handed to the
// responder. A route that throws is answered with 500 in the JSON error form.
void run_request_task(const AppHandle& app, ProtocolRequest request, Responder responder);

// Starts a request task on the handle's runtime and forgets it.
void spawn_request_task(const AppHandle& app, ProtocolRequest request, Responder responder);

// Called once per request on the event-loop thread; returns at once.
void scheme_handler(const AppHandle& app, ProtocolRequest request, Responder::Callback responder);

}  // namespace vt::app
