/*
 * Exercises the session of the web link against an in-process HTTP service, a credential store
 * that can be told to fail and a clock the tests move by hand. A session is a short-lived access
 * token in memory plus a refresh token in the store, or in memory too when the store refuses it.
 * get_access_token serves the warm token, refreshes a cold one and either keeps or ends the
 * session by what the service answers; sign_out goes through the same path to obtain a token for
 * its logout request. The last test covers the queueing lock by itself, with real threads.
 */
#include <gtest/gtest.h>

#include "app/account/auth.h"
#include "tools/vt-webservice/web_service.h"
#include "web_link_fixture.h"

namespace vt::app {
namespace {

using test::FakeService;
using test::LinkFixture;

// Writes the stored half of a session and bypasses store_session, so no access token is in memory
// and the next get_access_token has to refresh. The helper returns void because ASSERT_TRUE needs
// that; a failure leaves just this helper and the calling test runs on.
void put_refresh_token(LinkFixture& f, const std::string& token) {
  ASSERT_TRUE(f.store.write(kRefreshTokenTarget, kCredentialUser, token).ok());
}

TEST(SessionTokens, StoredTokenServesUntilItsLifetimeEnds) {
  VT_REQUIRE_LOCAL_ORIGIN();
  FakeService fake;
  fake.answer(200, "application/json", R"({"accessToken":"fresh","refreshToken":"rt-2"})");
  LinkFixture f(fake.origin());
  store_session(f.link, "warm", "rt-1");
  EXPECT_EQ(f.store.secret(kRefreshTokenTarget), "rt-1");
  EXPECT_EQ(f.store.user(kRefreshTokenTarget), "Vantz Tolve DJ");
  // The token was stored at T. At T + 839 it is still served from memory without a request; one
  // second more reaches the limit, so the end of the lifetime is exclusive.
  f.now_secs += 839;
  auto t = get_access_token(f.link);
  EXPECT_EQ(t.kind, TokenOutcome::Token);
  EXPECT_EQ(t.token, "warm");
  EXPECT_TRUE(fake.seen().empty());
  f.now_secs += 1;  // T + 840
  t = get_access_token(f.link);
  EXPECT_EQ(t.token, "fresh");
  auto seen = fake.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/api/desktop/auth/refresh");
  // The refresh sends the old token, rt-1. Its answer carries a replacement, which must reach the
  // store before the next refresh, as the last check of this test shows.
  EXPECT_EQ(seen[0].body, R"({"deviceId":"0f0e0d0c-0b0a-4908-8706-050403020100","refreshToken":"rt-1"})");
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  EXPECT_FALSE(seen[0].has_header("Authorization"));
  EXPECT_EQ(f.store.secret(kRefreshTokenTarget), "rt-2");
}

TEST(SessionTokens, NoStoredCredentialMeansSignedOutWithoutARequest) {
  FakeService fake;
  LinkFixture f(fake.origin());
  EXPECT_EQ(get_access_token(f.link).kind, TokenOutcome::None);
  EXPECT_TRUE(fake.seen().empty());
  // An empty store and an unreadable one are different outcomes: the first means nobody is signed
  // in, the second is a failure with a text to show. has_stored_refresh_token folds both into
  // false.
  f.store.fail_reads("The name org.freedesktop.secrets was not provided (2)");
  auto t = get_access_token(f.link);
  ASSERT_EQ(t.kind, TokenOutcome::Failed);
  EXPECT_EQ(t.error.kind, WebsiteError::Other);
  EXPECT_EQ(t.error.text,
            "The system's secret store read failed: The name org.freedesktop.secrets was not provided (2)");
  EXPECT_FALSE(has_stored_refresh_token(f.store));
}

TEST(SessionTokens, RefreshAnswers) {
  VT_REQUIRE_LOCAL_ORIGIN();
  // One answer of the refresh endpoint and what must follow from it. The error fields are compared
  // for Failed rows alone, so the None rows carry fillers there. A session ends on a 401 or 403
  // whose code is one of the three listed; the same status with another code, or with a body that
  // isn't JSON, leaves it in place. A 201 counts as a failure even with both tokens in its body.
  struct Row {
    int status;
    const char* body;
    TokenOutcome::Kind kind;
    WebsiteError::Kind error_kind;
    const char* text;
    bool session_kept;
  } rows[] = {
      {200, R"({"accessToken":"a"})", TokenOutcome::Failed, WebsiteError::Other,
       "refresh response is missing tokens", true},
      {200, "not json", TokenOutcome::Failed, WebsiteError::Other, "refresh response is missing tokens", true},
      {201, R"({"accessToken":"a","refreshToken":"b"})", TokenOutcome::Failed, WebsiteError::Other,
       "refresh failed: 201 Created", true},
      {400, "{}", TokenOutcome::Failed, WebsiteError::Other, "refresh failed: 400 Bad Request", true},
      {401, R"({"code":"desktop_signed_out"})", TokenOutcome::None, WebsiteError::Other, "", false},
      {403, R"({"code":"account_disabled"})", TokenOutcome::None, WebsiteError::Other, "", false},
      {401, R"({"code":"email_blocked"})", TokenOutcome::None, WebsiteError::Other, "", false},
      // The service answered and refused: not "offline"; the session stays.
      {401, R"({"code":"unauthorized"})", TokenOutcome::Failed, WebsiteError::Other,
       "sign-in check answered 401 Unauthorized", true},
      {403, "<html>", TokenOutcome::Failed, WebsiteError::Other, "sign-in check answered 403 Forbidden", true},
      {503, "{}", TokenOutcome::Failed, WebsiteError::Offline,
       "sign-in check answered 503 Service Unavailable", true},
  };
  for (const Row& r : rows) {
    FakeService fake;
    fake.answer(r.status, "application/json", r.body);
    LinkFixture f(fake.origin());
    put_refresh_token(f, "rt-1");
    // A cached answer belongs to the signed-in account, so it has to vanish together with the
    // session and survive when the session is kept.
    f.dir.write("cache/api/_api_controllers_profiles.json", "{}");
    auto t = get_access_token(f.link);
    EXPECT_EQ(t.kind, r.kind) << r.status << " " << r.body;
    if (t.kind == TokenOutcome::Failed) {
      EXPECT_EQ(t.error.kind, r.error_kind) << r.status << " " << r.body;
      EXPECT_EQ(t.error.text, r.text);
    }
    EXPECT_EQ(f.signed_in(), r.session_kept) << r.status << " " << r.body;
    EXPECT_EQ(std::filesystem::exists(f.dir / "cache/api/_api_controllers_profiles.json"), r.session_kept);
    // Ending a session empties the cache folder but leaves the folder itself, ready for the next
    // writes.
    EXPECT_TRUE(std::filesystem::is_directory(f.dir / "cache/api"));
  }
}

// A store that refuses the refresh token (no secret service, a locked
// keyring) leaves a session of this run only: the tokens live in memory, the
// refresh uses the kept token, and the end of the session forgets it.
TEST(SessionTokens, RefusedStoreKeepsTheSessionForThisRunOnly) {
  VT_REQUIRE_LOCAL_ORIGIN();
  webservice::WebService service({});
  ASSERT_TRUE(service.start());
  LinkFixture f(service.origin());
  f.store.fail_writes("no D-Bus session bus answers, so no secret service can be asked (0)");
  // Reads fail as well as writes, so a token that is found later can't have come from the store.
  f.store.fail_reads("no D-Bus session bus answers, so no secret service can be asked (0)");
  EXPECT_FALSE(signed_in(f.link));
  test::sign_in_through_browser(f);
  {
    // The sign-in state is read under its mutex, and the inner scope releases it before the calls
    // below. The dereference after the stream operator runs only when the check fails, which is
    // exactly when an error is present.
    std::lock_guard lock(f.account.sign_in_mutex);
    EXPECT_FALSE(f.account.sign_in.error.has_value()) << *f.account.sign_in.error;
  }
  EXPECT_TRUE(signed_in(f.link));
  EXPECT_EQ(session_only(f.link),
            "The system's secret store write failed: no D-Bus session bus answers, so no secret service can "
            "be asked (0)");
  // A refused write doesn't raise this counter, although the text above shows that one was tried.
  EXPECT_EQ(f.store.writes(), 0);
  auto status = auth_status_json(f.link);
  EXPECT_TRUE(status["signedIn"].get<bool>());
  EXPECT_TRUE(status["sessionOnly"].get<bool>());

  auto warm = get_access_token(f.link);
  ASSERT_EQ(warm.kind, TokenOutcome::Token);
  EXPECT_EQ(service.refresh_requests(), 0);
  // Cold: the refresh sends the token kept in memory and keeps the new pair there.
  f.now_secs += kAccessTokenLifetimeSecs;
  auto fresh = get_access_token(f.link);
  ASSERT_EQ(fresh.kind, TokenOutcome::Token) << fresh.error.text;
  EXPECT_NE(fresh.token, warm.token);
  EXPECT_EQ(service.refresh_requests(), 1);
  // The refresh tried to store the new pair and was refused again, so the session is still limited
  // to this run.
  EXPECT_TRUE(session_only(f.link).has_value());

  // The refresh above left a warm token, so the logout needs no further refresh. With an
  // unreadable store, signed_in can turn false only if the copy in memory is dropped too.
  sign_out(f.link);
  EXPECT_EQ(service.logout_requests(), 1);
  EXPECT_FALSE(signed_in(f.link));
  EXPECT_FALSE(session_only(f.link).has_value());
  EXPECT_FALSE(auth_status_json(f.link)["signedIn"].get<bool>());
}

// A store that answers again takes the next pair, and the session is
// remembered from then on.
TEST(SessionTokens, StoreThatAnswersAgainTakesTheNextPair) {
  FakeService fake;
  LinkFixture f(fake.origin());
  f.store.fail_writes("locked (9)");
  store_session(f.link, "a-1", "rt-1");
  EXPECT_EQ(session_only(f.link), "The system's secret store write failed: locked (9)");
  EXPECT_FALSE(f.store.secret(kRefreshTokenTarget).has_value());
  // Passing nullopt lifts the failure. The next store_session then both writes rt-2 and clears the
  // session-only note.
  f.store.fail_writes(std::nullopt);
  store_session(f.link, "a-2", "rt-2");
  EXPECT_FALSE(session_only(f.link).has_value());
  EXPECT_EQ(f.store.secret(kRefreshTokenTarget), "rt-2");
  EXPECT_TRUE(signed_in(f.link));
}

TEST(SessionTokens, TenCallersShareOneRefresh) {
  VT_REQUIRE_LOCAL_ORIGIN();
  webservice::WebService service({});
  ASSERT_TRUE(service.start());
  LinkFixture f(service.origin());
  test::sign_in_through_browser(f);
  ASSERT_TRUE(f.signed_in());
  drop_access_token(f.link);  // cold: the next callers must refresh

  // Sized before the threads start, so each caller writes its own element and no lock is needed;
  // the joins come before the first read.
  std::vector<std::string> tokens(10);
  std::vector<std::thread> callers;
  for (int i = 0; i < 10; ++i)
    callers.emplace_back([&, i] {
      auto t = get_access_token(f.link);
      // A failure is recorded as its text in angle brackets, so a mismatch below prints the
      // reason.
      tokens[i] = t.kind == TokenOutcome::Token ? t.token : "<" + t.error.text + ">";
    });
  for (auto& c : callers) c.join();
  EXPECT_EQ(service.refresh_requests(), 1);
  for (const auto& t : tokens) EXPECT_EQ(t, tokens[0]);
  // Ten identical failures would pass the comparison above; the prefix shows that the shared value
  // is a real token.
  EXPECT_TRUE(tokens[0].starts_with("at-")) << tokens[0];
}

// Both blocks use one service, so its logout count runs on from 1 to 2, while refreshes are
// measured against a snapshot taken just before each sign-out.
TEST(SignOut, TellsTheServiceThenForgetsTheSession) {
  VT_REQUIRE_LOCAL_ORIGIN();
  webservice::WebService service({});
  ASSERT_TRUE(service.start());
  {
    // Warm token: exactly one request, the logout.
    LinkFixture f(service.origin());
    test::sign_in_through_browser(f);
    f.dir.write("cache/api/_api_controllers_profiles.json", "{}");
    int refreshes = service.refresh_requests();
    sign_out(f.link);
    EXPECT_EQ(service.refresh_requests(), refreshes);
    EXPECT_EQ(service.logout_requests(), 1);
    EXPECT_EQ(service.live_sessions(), 0u);
    EXPECT_FALSE(f.signed_in());
    EXPECT_FALSE(f.account.tokens.access_token.has_value());
    // is_empty throws when the path is missing, so this also requires the folder to remain.
    EXPECT_TRUE(std::filesystem::is_empty(f.dir / "cache/api"));
    // Nobody signed in: nothing is sent.
    sign_out(f.link);
    EXPECT_EQ(service.logout_requests(), 1);
  }
  {
    // Cold token: a refresh first, then the logout with the new token.
    LinkFixture f(service.origin());
    test::sign_in_through_browser(f);
    drop_access_token(f.link);
    int refreshes = service.refresh_requests();
    sign_out(f.link);
    EXPECT_EQ(service.refresh_requests(), refreshes + 1);
    EXPECT_EQ(service.logout_requests(), 2);
    EXPECT_EQ(service.live_sessions(), 0u);
    EXPECT_FALSE(f.signed_in());
  }
}

TEST(SignOut, CompletesLocallyWhenTheServiceCannotBeTold) {
  VT_REQUIRE_LOCAL_ORIGIN();
  {
    LinkFixture f(test::closed_origin());
    put_refresh_token(f, "rt-1");
    f.dir.write("cache/api/x.json", "{}");
    // The stored token can't be removed here, so the block looks at the cache alone: that step
    // must still run after the failed removal.
    f.store.fail_removes("locked (9)");  // ignored
    sign_out(f.link);
    EXPECT_TRUE(std::filesystem::is_empty(f.dir / "cache/api"));
    f.store.fail_removes(std::nullopt);
  }
  {
    // A 500 to the logout does not stop the local sign-out.
    FakeService fake;
    fake.answer(500, "application/json", "{}");
    LinkFixture f(fake.origin());
    store_session(f.link, "warm", "rt-1");
    sign_out(f.link);
    // The warm token goes straight into the logout, so the 500 meets that request and no refresh
    // comes before it.
    EXPECT_EQ(fake.count("/api/desktop/auth/logout"), 1u);
    EXPECT_FALSE(f.signed_in());
    auto seen = fake.seen();
    EXPECT_EQ(seen.back().header("Authorization"), "Bearer warm");
    EXPECT_EQ(seen.back().body, "{}");
  }
  {
    // The refresh meets a sign-out code: no logout request.
    FakeService fake;
    // This answer ends the session during the refresh, which leaves no access token to authorize a
    // logout with.
    fake.answer(401, "application/json", R"({"code":"desktop_signed_out"})");
    LinkFixture f(fake.origin());
    put_refresh_token(f, "rt-1");
    sign_out(f.link);
    EXPECT_EQ(fake.count("/api/desktop/auth/logout"), 0u);
    EXPECT_FALSE(f.signed_in());
  }
}

TEST(FifoLock, GrantsInArrivalOrderAndLetsAStoppedWaiterGo) {
  FifoLock lock;
  ASSERT_TRUE(lock.lock());
  std::vector<int> order;
  std::mutex order_mutex;
  std::stop_source give_up;
  // Waits until n calls have joined the queue. The uncontended first lock counts as arrival 1, the
  // quitter is 2 and the three waiters are 3, 4 and 5. Starting each thread only after the one
  // before it has arrived fixes the expected order.
  auto wait_arrivals = [&](uint64_t n) {
    while (lock.arrivals() < n) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  std::thread quitter([&] { EXPECT_FALSE(lock.lock(give_up.get_token())); });
  wait_arrivals(2);
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&, i] {
      ASSERT_TRUE(lock.lock());
      {
        // The vector has a mutex of its own, so it stays intact even if the lock being tested let
        // two threads in at once.
        std::lock_guard g(order_mutex);
        order.push_back(i);
      }
      lock.unlock();
    });
    wait_arrivals(uint64_t(3 + i));
  }
  // The stop comes while this thread still holds the lock, so the quitter can leave only by giving
  // up. It is joined before the unlock, and the grant must then pass over its place to waiter 0.
  give_up.request_stop();
  quitter.join();
  lock.unlock();
  for (auto& w : waiters) w.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
}

}  // namespace
}  // namespace vt::app
