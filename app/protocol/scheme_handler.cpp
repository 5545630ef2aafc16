#include "app/protocol/scheme_handler.h"

#include "app/protocol/answers.h"
#include "app/protocol/origin_guard.h"
#include "app/runtime.h"

namespace vt::app {

Responder::Responder(Callback callback) : callback_(std::move(callback)) {}

Responder::Responder(Responder&& other) noexcept : callback_(std::move(other.callback_)) {
  other.callback_ = nullptr;
}

Responder& Responder::operator=(Responder&& other) noexcept {
  if (this != &other) {
    if (callback_) respond(internal_error_response(Error{std::string(kRequestDroppedError)}));
    callback_ = std::move(other.callback_);
    other.callback_ = nullptr;
  }
  return *this;
}

Responder::~Responder() {
  if (!callback_) return;
  try {
    respond(internal_error_response(Error{std::string(kRequestDroppedError)}));
  } catch (...) {
    // A destructor must not throw; the web view is gone if its callback fails.
  }
}

void Responder::respond(ProtocolResponse response) {
  if (!callback_) return;
  Callback callback = std::move(callback_);
  callback_ = nullptr;
  callback(std::move(response));
}

void run_request_task(const AppHandle& app, ProtocolRequest request, Responder responder) {
  ProtocolResponse response;
  try {
    response = handle_protocol_request(app, std::move(request));
  } catch (...) {
    // A failing route ends only its own request, and still answers it.
    response = internal_error_response(Error{std::string(kRequestDroppedError)});
    response.headers.set("x-content-type-options", "nosniff");
  }
  responder.respond(std::move(response));
}

void spawn_request_task(const AppHandle& app, ProtocolRequest request, Responder responder) {
  // The task owns its copy of the handle, the request and the responder. The
  // shared_ptr box lets a copyable std::function carry the move-only parts.
  struct Task {
    AppHandle app;
    ProtocolRequest request;
    Responder responder;
  };
  auto task = std::make_shared<Task>(Task{app, std::move(request), std::move(responder)});
  Runtime* runtime = app.runtime;
  if (!runtime) {
    // No runtime (a tool or test without one): answer on the calling thread.
    run_request_task(task->app, std::move(task->request), std::move(task->responder));
    return;
  }
  // Routes may block (files, the database, dialogs), so request tasks run on
  // the blocking pool, which gives a task a thread of its own while every
  // thread is busy: a slow route holds one thread and never holds up another
  // request. Its own blocking work runs on that same thread (`run_blocking`).
  runtime->spawn_blocking(
      [task] { run_request_task(task->app, std::move(task->request), std::move(task->responder)); });
}

void scheme_handler(const AppHandle& app, ProtocolRequest request, Responder::Callback responder) {
  spawn_request_task(app, std::move(request), Responder(std::move(responder)));
}

}  // namespace vt::app
