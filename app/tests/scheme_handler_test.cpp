/*
 * Checks how a request comes to its answer, first with the responder alone and then with
 * scheme_handler on a default runtime. The callbacks may run on the runtime's threads, so they
 * take the mutex before adding to the shared list and wake the test thread, which waits until the
 * expected number is in. Arrival order is left open: each answer carries the round and path it was
 * asked with, and the expected status is worked out from those two.
 */
#include "app/protocol/scheme_handler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "app/runtime.h"
#include "app/tests/asset_fixture.h"

namespace vt::app {
namespace {

TEST(Responder, AnswersAtMostOnceAndADroppedOneAnswers500) {
  std::vector<int> statuses;
  {
    Responder r([&](ProtocolResponse resp) { statuses.push_back(resp.status); });
    ProtocolResponse ok;
    ok.status = 200;
    r.respond(ok);
    r.respond(ok);
    EXPECT_TRUE(r.answered());
  }
  EXPECT_EQ(statuses, std::vector<int>{200});

  std::string body;
  { Responder dropped([&](ProtocolResponse resp) { statuses.push_back(resp.status); body = resp.body; }); }
  EXPECT_EQ(statuses, (std::vector<int>{200, 500}));
  EXPECT_EQ(body, std::string(R"({"error":")") + std::string(kRequestDroppedError) + "\"}");

  // Moving hands the duty on; the moved-from one stays silent.
  statuses.clear();
  {
    Responder a([&](ProtocolResponse resp) { statuses.push_back(resp.status); });
    Responder b(std::move(a));
    b.respond(ProtocolResponse{});
  }
  EXPECT_EQ(statuses, std::vector<int>{200});
}

TEST(SchemeHandler, EveryRequestOnTheRuntimeGetsItsOwnAnswer) {
  auto assets = testing::make_front_end_table();
  Runtime runtime;
  AppHandle app{nullptr, &assets.table, &runtime};

  std::mutex mu;
  std::condition_variable cv;
  struct Answer {
    int round;
    std::string path;
    ProtocolResponse response;
  };
  std::vector<Answer> answers;
  const std::vector<std::string> paths = {"/", "/online/js/studio.js", "/missing.js", "/__desktop/info",
                                          "/api/v1/me"};
  constexpr int kRounds = 20;
  for (int round = 0; round < kRounds; ++round) {
    for (const auto& path : paths) {
      ProtocolRequest request;
      request.uri = "vantztolve://localhost" + path;
      // Round 0 sends 8 MiB bodies (8 << 20 = 8388608 bytes) and the later rounds empty ones, so
      // each path is seen with both.
      request.body.assign(round == 0 ? size_t(8) << 20 : 0, 'b');
      scheme_handler(app, std::move(request), [&, round, path](ProtocolResponse r) {
        std::lock_guard lock(mu);
        answers.push_back({round, path, std::move(r)});
        cv.notify_all();
      });
    }
  }
  std::unique_lock lock(mu);
  // Five paths times 20 rounds make 100 answers. The lock is held again once the wait returns, so
  // the loop below reads the list without a race.
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return answers.size() == paths.size() * kRounds; }));
  for (const auto& [round, path, r] : answers) {
    // Without a state the forwarding has no web-service link: 503. Only a
    // forwarded request takes a body this big: the program's own routes and
    // its embedded files (which read none) refuse it.
    int want = path == "/" || path == "/online/js/studio.js" ? 200 : path.starts_with("/api/") ? 503 : 404;
    // The size refusal wins over the lookup: /missing.js answers 413 in round 0 and 404 in the
    // other rounds.
    if (round == 0 && !path.starts_with("/api/")) want = 413;
    EXPECT_EQ(r.status, want) << path;
    EXPECT_EQ(r.headers.count("x-content-type-options"), 1u) << path;
  }
}

}  // namespace
}  // namespace vt::app
