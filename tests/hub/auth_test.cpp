/*
 * Tests for the hub session store and for browser sign-in. The session tests point the
 * process-wide store at a FakeKeychain, then check what load_session, save_session and
 * clear_session keep in memory and when they call the store. The sign-in tests drive AuthState.
 * begin makes a LoginStart whose receiver gets the callback, and receive_callback matches deep
 * links against the pending state. wait_for_browser runs on its own thread, and every timeout runs
 * on a ManualClock that only the test advances. A FakeOpener stands in for the browser, and one
 * test exchanges the code against a TestBed server and saves the resulting session.
 */
#include "hub/auth.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/crypto.h"
#include "core/encoding.h"
#include "core/http.h"
#include "core/tasks.h"
#include "core/url.h"
#include "hub/hub.h"
#include "hub/hub_records.h"
#include "platform/fake_keychain.h"
#include "platform/fake_opener.h"
#include "platform/opener.h"
#include "support/test_support.h"
#include "testbed/testbed.h"

namespace velmo {
namespace {

using namespace std::chrono_literals;
using testing::FakeKeychain;
using testing::FakeOpener;
using Call = FakeKeychain::Call;
using WaitOutcome = Result<std::optional<LoginCallback>>;

// The item the session is stored under; tests read the fake store with these directly to see what
// was written.
constexpr std::string_view kService = "app.velmo.desktop.hub-session";
constexpr std::string_view kAccount = "session";

// A link that fails to parse is reported as a test failure. A fixed valid Url is still returned so
// the test can go on.
url::Url link(std::string_view text) {
  std::optional<url::Url> parsed = url::Url::parse(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed ? *parsed : *url::Url::parse("velmodesktop://invalid");
}

// Both values are form-encoded, so spaces and reserved characters in a code or state survive the
// round trip through the link.
url::Url callback_link(std::string_view state, std::string_view code) {
  return link("velmodesktop://auth/callback?code=" + url::form_urlencode(code) +
              "&state=" + url::form_urlencode(state));
}

// Yields an empty string when the sign-in URL has no state pair.
std::string state_of(const LoginStart& start) {
  return start.sign_in_url.query_pairs().first("state").value_or("");
}

// Two threads for the BrowserStep's blocking work.
std::unique_ptr<tasks::BlockingPool> make_pool() {
  return VELMO_MUST(tasks::BlockingPool::create(2));
}

// The session store is process-wide: each test points it at its own fake store.
class SessionStoreTest : public ::testing::Test {
 protected:
  SessionStoreTest() { auth::set_keychain_for_testing(&keychain); }
  // Reset so no later code reaches a fake that dies with this fixture.
  ~SessionStoreTest() override { auth::set_keychain_for_testing(nullptr); }

  FakeKeychain keychain;
};

// A first load that finds nothing is remembered. An item written afterwards is not seen, and the
// store is read only once. The first recorded call opens the store under the expected service and
// account.
TEST_F(SessionStoreTest, MissingItemIsCachedAndNotReadAgain) {
  EXPECT_EQ(auth::load_session(), std::nullopt);
  keychain.put(kService, kAccount, R"({"access_token":"written-elsewhere"})");
  EXPECT_EQ(auth::load_session(), std::nullopt);
  EXPECT_EQ(keychain.count(Call::Kind::Get), 1u);
  EXPECT_EQ(keychain.calls().front(),
            (Call{Call::Kind::Open, "app.velmo.desktop.hub-session", "session"}));
}

// An item without an access token counts as no session, and that answer is cached just like a
// missing item.
TEST_F(SessionStoreTest, UnreadableItemIsNoSessionAndIsCached) {
  keychain.put(kService, kAccount, R"({"refresh_token":"r"})");
  EXPECT_EQ(auth::load_session(), std::nullopt);
  keychain.put(kService, kAccount, R"({"access_token":"a"})");
  EXPECT_EQ(auth::load_session(), std::nullopt);
  EXPECT_EQ(keychain.count(Call::Kind::Get), 1u);
}

// Refusals are not cached. A load that fails because the store is unreachable or the read is
// refused returns nothing, and the next load asks the store again. Once a load succeeds, later
// loads come from memory, so Open is seen exactly twice.
TEST_F(SessionStoreTest, RefusedStoreIsNotCachedAndIsAskedAgain) {
  struct Case {
    std::string_view name;
    // A setter on the fake: passing an error makes that operation fail, and passing nullopt lets
    // it succeed again.
    void (FakeKeychain::*refuse)(std::optional<AppError>);
  };
  const Case cases[] = {
      {"store unreachable", &FakeKeychain::refuse_open},
      {"read refused", &FakeKeychain::fail_get},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeKeychain store;
    // Each case starts with an empty fresh store. The second case's first load returning nothing
    // relies on switching stores dropping whatever the earlier case cached.
    auth::set_keychain_for_testing(&store);
    store.put(kService, kAccount, R"({"access_token":"a","refresh_token":"r","expires_in":60})");
    (store.*c.refuse)(AppError::keychain("User interaction is not allowed."));
    EXPECT_EQ(auth::load_session(), std::nullopt);
    (store.*c.refuse)(std::nullopt);
    EXPECT_EQ(auth::load_session(), (HubSession{"a", "r", 60}));
    EXPECT_EQ(auth::load_session(), (HubSession{"a", "r", 60}));
    EXPECT_EQ(store.count(Call::Kind::Open), 2u);
  }
  // `store` is destroyed at the end of each iteration, so the pointer is moved back to the
  // fixture's fake rather than left dangling.
  auth::set_keychain_for_testing(&keychain);
}

// Absent fields are written as JSON null. The save also fills the cache, so the following load
// makes no Get.
TEST_F(SessionStoreTest, SavedSessionIsStoredAsCompactJsonAndServedFromMemory) {
  ASSERT_OK(auth::save_session(HubSession{"access", std::nullopt, std::nullopt}));
  EXPECT_EQ(keychain.password(kService, kAccount),
            R"({"access_token":"access","refresh_token":null,"expires_in":null})");
  EXPECT_EQ(auth::load_session(), (HubSession{"access", std::nullopt, std::nullopt}));
  EXPECT_EQ(keychain.count(Call::Kind::Get), 0u);
}

// Whichever way a save fails, both the cached and the stored session stay as before. An
// unreachable store is never written, and a refused write is tried once. Text that is not UTF-8
// fails before the store is touched, yet still reports a Keychain error.
TEST_F(SessionStoreTest, FailedSaveKeepsThePreviousSession) {
  const HubSession previous{"old", "old-refresh", 3600};
  const HubSession next{"new", "new-refresh", 3600};
  struct Case {
    std::string_view name;
    void (FakeKeychain::*fail)(std::optional<AppError>);
    HubSession session;
    std::string expected_text;
    std::size_t expected_sets;
  };
  const Case cases[] = {
      {"store unreachable", &FakeKeychain::refuse_open, next,
       "系统凭据存储不可用：The Secret Service is not available.", 0},
      {"write refused", &FakeKeychain::fail_set, next,
       "无法保存 Velmo 会话：The Secret Service is not available.", 1},
      // Not UTF-8: the session cannot be written as JSON at all.
      {"unencodable", nullptr, HubSession{"\xff", std::nullopt, std::nullopt},
       "无法编码 Velmo 会话：", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeKeychain store;
    auth::set_keychain_for_testing(&store);
    ASSERT_OK(auth::save_session(previous));
    const std::optional<std::string> stored = store.password(kService, kAccount);
    // Only the failing save's calls are counted against expected_sets.
    store.clear_calls();
    if (c.fail != nullptr)
      (store.*c.fail)(AppError::keychain("The Secret Service is not available."));

    Result<void> saved = auth::save_session(c.session);
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error().kind(), AppError::Kind::Keychain);
    // A prefix match, since each message continues with the underlying error's text.
    EXPECT_TRUE(saved.error().display().starts_with(c.expected_text)) << saved.error().display();
    EXPECT_EQ(store.count(Call::Kind::Set), c.expected_sets);
    EXPECT_EQ(auth::load_session(), previous);
    EXPECT_EQ(store.password(kService, kAccount), stored);
  }
  auth::set_keychain_for_testing(&keychain);
}

// clear_session always tries one Delete, even with nothing stored. It forgets the session in
// memory even when the delete is refused, so the next load returns nothing without reading the
// store. Only a refused delete leaves the item behind.
TEST_F(SessionStoreTest, ClearedSessionIsGoneEvenWhenTheDeleteFails) {
  struct Case {
    std::string_view name;
    bool stored;
    bool delete_fails;
  };
  const Case cases[] = {
      {"stored", true, false},
      {"nothing stored", false, false},
      {"delete refused", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeKeychain store;
    auth::set_keychain_for_testing(&store);
    if (c.stored) ASSERT_OK(auth::save_session(HubSession{"a", "r", 60}));
    if (c.delete_fails) store.fail_delete(AppError::keychain("The item could not be deleted."));

    auth::clear_session();
    EXPECT_EQ(auth::load_session(), std::nullopt);
    EXPECT_EQ(store.count(Call::Kind::Delete), 1u);
    EXPECT_EQ(store.count(Call::Kind::Get), 0u);
    EXPECT_EQ(store.password(kService, kAccount).has_value(), c.delete_fails);
  }
  auth::set_keychain_for_testing(&keychain);
}

// ---------------------------------------------------------------------------------------------
// Browser sign-in

class SignInTest : public ::testing::Test {
 protected:
  SignInTest() { auth::set_keychain_for_testing(&keychain); }
  // Advancing a day pushes any timed wait past its limit, and release unblocks a hung opener.
  // Waiting on m_wait then joins the worker thread before the store pointer is reset.
  ~SignInTest() override {
    // A test that failed half-way must not leave a wait or an opener blocked behind it.
    clock.advance(24h);
    opener.release();
    if (m_wait.valid()) m_wait.wait();
    auth::set_keychain_for_testing(nullptr);
  }

  LoginStart begin() {
    Result<LoginStart> start = auth_state.begin();
    EXPECT_TRUE(start.has_value()) << start.error().display();
    return std::move(*start);
  }

  // Appending lang=en checks that pairs added after begin survive into the opened URL. The report
  // callback records every message but fulfils m_reported only on the first, because a promise can
  // be set once.
  BrowserStep step_for(LoginStart start, platform::Opener& with_opener) {
    start.sign_in_url.append_query_pair("lang", "en");
    return BrowserStep{start.sign_in_url.serialize(), std::move(start.receiver),
                       [this](const std::string& message) {
                         reports.push_back(message);
                         if (!m_reported_set) {
                           m_reported_set = true;
                           m_reported.set_value();
                         }
                       },
                       with_opener, *pool};
  }

  // Runs the wait on its own thread, as the sign-in command's task would.
  std::future<WaitOutcome>& start_wait(BrowserStep step, std::stop_token stop = {}) {
    // The future is kept in m_wait so the destructor can join it. A second call replaces the
    // future that the earlier reference refers to.
    m_wait = std::async(std::launch::async, [this, s = std::move(step), stop]() mutable {
      return auth_state.wait_for_browser(std::move(s), stop);
    });
    return m_wait;
  }

  // The wait's outcome. A wait that does not end by itself is a failure, not a hung test: time
  // is then moved on so that it ends.
  WaitOutcome outcome_of(std::future<WaitOutcome>& wait) {
    // 30 seconds of real time, unlike the manual clock that drives the code under test.
    if (wait.wait_for(30s) != std::future_status::ready) {
      ADD_FAILURE() << "the wait did not end";
      clock.advance(24h);
      opener.release();
    }
    return wait.get();
  }

  // Until the browser step has opened the page and waits for the callback.
  void wait_until_waiting_for_callback() {
    // The first report means the page counts as opened. One waiter on the manual clock means the
    // callback wait has started its timer, so a later advance applies to it.
    ASSERT_EQ(m_reported.get_future().wait_for(30s), std::future_status::ready);
    ASSERT_TRUE(clock.wait_for_waiters(1));
  }

  FakeKeychain keychain;
  tasks::ManualClock clock;
  // Built on the manual clock, so sign-in deadlines move only when a test advances it.
  AuthState auth_state{clock};
  FakeOpener opener;
  std::unique_ptr<tasks::BlockingPool> pool = make_pool();
  std::vector<std::string> reports;

 private:
  std::promise<void> m_reported;
  // Guards m_reported against a second set_value from later reports.
  bool m_reported_set = false;
  std::future<WaitOutcome> m_wait;
};

TEST_F(SignInTest, SignsInEndToEndAgainstTheHub) {
  testbed::TestBed bed = VELMO_MUST(testbed::TestBed::start());
  bed.answer("POST", "/api/v1/auth/app/token",
             testbed::Answer::json(
                 R"({"data":{"access_token":"at-1","refresh_token":"rt-1","expires_in":7200}})"));
  http::ClientOptions options;
  options.ca_file = bed.ca_file();
  HubClient hub = VELMO_MUST(HubClient::create_for_testing(bed.url("/api/v1/"), options));

  LoginStart start = begin();
  const std::string state = state_of(start);
  std::vector<CallbackOutcome> outcomes;
  // The browser: the user signs in and the page sends a stale callback, then the real one.
  opener.on_open([&](const std::string&) {
    outcomes.push_back(auth_state.receive_callback(callback_link("stale-state", "code-0")));
    outcomes.push_back(auth_state.receive_callback(callback_link(state, "code-1")));
  });
  WaitOutcome outcome = outcome_of(start_wait(step_for(std::move(start), opener)));

  ASSERT_EQ(opener.urls().size(), 1u);
  // The opener stops itself when the step stops waiting for it.
  EXPECT_EQ(opener.time_limits(), std::vector<tasks::Clock::Duration>{10s});
  url::Url opened = link(opener.urls()[0]);
  EXPECT_EQ(opened.scheme(), "https");
  EXPECT_EQ(opened.host(), "hub.velmo.example");
  EXPECT_EQ(opened.path(), "/authorize");
  std::vector<std::string> names;
  for (const url::FormPair& pair : opened.query_pairs())
    names.push_back(pair.name);
  // The order begin produces, with lang last because step_for appended it.
  EXPECT_EQ(names,
            (std::vector<std::string>{"response_type", "client_id", "redirect_uri",
                                      "code_challenge", "code_challenge_method", "state", "lang"}));
  EXPECT_NE(opener.urls()[0].find("&redirect_uri=velmodesktop%3A%2F%2Fauth%2Fcallback&"),
            std::string::npos);
  EXPECT_EQ(outcomes,
            (std::vector<CallbackOutcome>{CallbackOutcome::Ignored, CallbackOutcome::Delivered}));
  EXPECT_EQ(reports, std::vector<std::string>{"请在浏览器中登录并授权，然后返回 Velmo Desktop。"});

  ASSERT_TRUE(outcome.has_value()) << outcome.error().display();
  ASSERT_TRUE(outcome->has_value());
  const LoginCallback& callback = **outcome;
  EXPECT_EQ(callback.code, "code-1");
  // The challenge is the unpadded URL-safe Base64 of the SHA-256 of the verifier the callback
  // carries back.
  EXPECT_EQ(opened.query_pairs().first("code_challenge"),
            encoding::base64_encode(crypto::sha256(callback.code_verifier),
                                    encoding::Base64Alphabet::UrlSafe,
                                    encoding::Base64Padding::Unpadded));
  // The delivered callback used up the pending sign-in, so there is nothing left to cancel.
  EXPECT_FALSE(auth_state.cancel_pending());

  Result<HubSession> session = callback.exchange(hub);
  ASSERT_OK(session);
  ASSERT_OK(auth::save_session(*session));

  std::vector<testbed::LoggedRequest> requests = bed.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, "/api/v1/auth/app/token");
  // The code exchange is sent without an Authorization header.
  EXPECT_EQ(requests[0].header("Authorization"), std::nullopt);
  EXPECT_EQ(requests[0].body,
            R"({"grant_type":"authorization_code","client_id":"velmo-macos",)"
            R"("redirect_uri":"velmodesktop://auth/callback","code":"code-1","code_verifier":")" +
                callback.code_verifier + R"("})");
  // After the save, the session is served from memory and stored as compact JSON.
  EXPECT_EQ(auth::load_session(), (HubSession{"at-1", "rt-1", 7200}));
  EXPECT_EQ(keychain.password(kService, kAccount),
            R"({"access_token":"at-1","refresh_token":"rt-1","expires_in":7200})");
}

// Every begin draws a new state and challenge, and it replaces any earlier pending sign-in.
TEST_F(SignInTest, BeginMakesFreshSecretsAndClosesTheOlderSignIn) {
  LoginStart first = begin();
  LoginStart second = begin();
  const std::string first_state = state_of(first);
  const std::string second_state = state_of(second);
  for (const std::string& state : {first_state, second_state}) {
    EXPECT_EQ(state.size(), 43u);
    EXPECT_EQ(
        state.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
        std::string::npos)
        << state;
  }
  EXPECT_NE(first_state, second_state);
  EXPECT_NE(first.sign_in_url.query_pairs().first("code_challenge"),
            second.sign_in_url.query_pairs().first("code_challenge"));

  // The older sign-in's receiver is closed, and its state no longer matches anything.
  EXPECT_EQ(first.receiver.recv_for(clock, 0s).error(), tasks::RecvError::Closed);
  EXPECT_EQ(auth_state.receive_callback(callback_link(first_state, "code")),
            CallbackOutcome::Ignored);
  EXPECT_EQ(auth_state.receive_callback(callback_link(second_state, "code")),
            CallbackOutcome::Delivered);
  auto received = second.receiver.recv_for(clock, 0s);
  ASSERT_TRUE(received.has_value());
  EXPECT_EQ(received->code, "code");
  EXPECT_EQ(received->code_verifier.size(), 43u);
}

// Each link below differs from a valid callback in one way. Every one is Ignored and leaves the
// sign-in pending.
TEST_F(SignInTest, InvalidCallbacksAreDroppedAndTheSignInWaitsOn) {
  LoginStart start = begin();
  const std::string state = state_of(start);
  const std::string q = "code=abc&state=" + url::form_urlencode(state);
  struct Case {
    std::string_view name;
    std::string link;
  };
  // The cases cover a duplicated name of any kind, codes that are empty or only spaces and a tab,
  // any fragment including an empty one, a host that differs only in case, and a changed path or
  // scheme.
  const Case cases[] = {
      {"wrong state", "velmodesktop://auth/callback?code=abc&state=x" + state},
      {"no state", "velmodesktop://auth/callback?code=abc"},
      {"state twice", "velmodesktop://auth/callback?" + q + "&state=" + state},
      {"code twice", "velmodesktop://auth/callback?" + q + "&code=abc"},
      {"other name twice", "velmodesktop://auth/callback?" + q + "&lang=en&lang=en"},
      {"blank code", "velmodesktop://auth/callback?code=+%09+&state=" + state},
      {"empty code", "velmodesktop://auth/callback?code=&state=" + state},
      {"no code", "velmodesktop://auth/callback?state=" + state},
      {"no query", "velmodesktop://auth/callback"},
      {"fragment", "velmodesktop://auth/callback?" + q + "#x"},
      {"empty fragment", "velmodesktop://auth/callback?" + q + "#"},
      {"capital host", "velmodesktop://Auth/callback?" + q},
      {"trailing slash", "velmodesktop://auth/callback/?" + q},
      {"other path", "velmodesktop://auth/done?" + q},
      {"apply-key host", "velmodesktop://apply-key/callback?" + q},
      {"other scheme", "otherapp://auth/callback?" + q},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(auth_state.receive_callback(link(c.link)), CallbackOutcome::Ignored);
  }
  // No invalid link reached the receiver.
  EXPECT_FALSE(start.receiver.ready());

  // The code goes on exactly as received, surrounding spaces included.
  EXPECT_EQ(auth_state.receive_callback(callback_link(state, " abc ")), CallbackOutcome::Delivered);
  auto received = start.receiver.recv_for(clock, 0s);
  ASSERT_TRUE(received.has_value());
  EXPECT_EQ(received->code, " abc ");
  // Used up: the same callback a second time finds nothing pending.
  EXPECT_EQ(auth_state.receive_callback(callback_link(state, "abc")), CallbackOutcome::Ignored);
}

// With nothing pending, a callback is Ignored. After 601 seconds, past the 600 second lifetime,
// even the right state is Ignored.
TEST_F(SignInTest, ExpiredOrAbsentSignInTakesNoCallback) {
  EXPECT_EQ(auth_state.receive_callback(callback_link("state", "code")), CallbackOutcome::Ignored);

  LoginStart start = begin();
  clock.advance(601s);
  EXPECT_EQ(auth_state.receive_callback(callback_link(state_of(start), "code")),
            CallbackOutcome::Ignored);
  // Still there until someone drops it.
  EXPECT_TRUE(auth_state.cancel_pending());
}

// Dropping the receiver leaves nowhere to deliver the code. The callback is Ignored and still ends
// the pending sign-in.
TEST_F(SignInTest, CallbackWhoseCommandHasGoneIsUsedUp) {
  LoginStart start = begin();
  const std::string state = state_of(start);
  start.receiver = {};
  EXPECT_EQ(auth_state.receive_callback(callback_link(state, "code")), CallbackOutcome::Ignored);
  EXPECT_FALSE(auth_state.cancel_pending());
}

// cancel_pending returns true only while a sign-in is pending. A cancelled wait succeeds with no
// callback rather than failing.
TEST_F(SignInTest, CancelEndsTheWaitWithNothing) {
  std::future<WaitOutcome>& wait = start_wait(step_for(begin(), opener));
  wait_until_waiting_for_callback();
  EXPECT_TRUE(auth_state.cancel_pending());
  WaitOutcome outcome = outcome_of(wait);
  ASSERT_OK(outcome);
  EXPECT_EQ(*outcome, std::nullopt);
  EXPECT_FALSE(auth_state.cancel_pending());
}

// The task running the sign-in command is stopped when the application shuts down.
TEST_F(SignInTest, StoppedWaitEndsWithNothingAndDropsTheSignIn) {
  // A stop request ends the wait like a cancel, and it also drops the pending sign-in.
  std::stop_source stop;
  std::future<WaitOutcome>& wait = start_wait(step_for(begin(), opener), stop.get_token());
  wait_until_waiting_for_callback();
  stop.request_stop();
  WaitOutcome outcome = outcome_of(wait);
  ASSERT_OK(outcome);
  EXPECT_EQ(*outcome, std::nullopt);
  EXPECT_FALSE(auth_state.cancel_pending());
}

TEST_F(SignInTest, NewerSignInEndsTheOlderWaitWithNothing) {
  std::future<WaitOutcome>& wait = start_wait(step_for(begin(), opener));
  wait_until_waiting_for_callback();
  // This begin closes the receiver the running wait listens on, so that wait ends with nothing.
  LoginStart newer = begin();
  WaitOutcome outcome = outcome_of(wait);
  ASSERT_OK(outcome);
  EXPECT_EQ(*outcome, std::nullopt);
}

// The timer starts once the page is open. At 599 seconds the wait is still running, and the 600th
// second ends it with an auth error and drops the sign-in.
TEST_F(SignInTest, WaitTimesOutAfterSixHundredSecondsAndDropsTheSignIn) {
  LoginStart start = begin();
  const std::string state = state_of(start);
  std::future<WaitOutcome>& wait = start_wait(step_for(std::move(start), opener));
  wait_until_waiting_for_callback();
  clock.advance(599s);
  EXPECT_EQ(wait.wait_for(0s), std::future_status::timeout);
  clock.advance(1s);
  WaitOutcome outcome = outcome_of(wait);
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error(), AppError::auth("登录等待超时，请重新登录。"));
  EXPECT_FALSE(auth_state.cancel_pending());
}

// The opener's error is replaced by a fixed auth message. No report is made, because the page
// never counted as opened.
TEST_F(SignInTest, OpenerThatFailsFailsTheSignIn) {
  LoginStart start = begin();
  opener.fail(AppError::io("xdg-open exited with status 3"));
  WaitOutcome failed = outcome_of(start_wait(step_for(std::move(start), opener)));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), AppError::auth("无法打开 Velmo 登录网页，请重试。"));
  EXPECT_TRUE(reports.empty());
  EXPECT_FALSE(auth_state.cancel_pending());
}

// Without a desktop the opener is the browser itself, running for as long as the page is open:
// the sign-in must go on, or the callback of a user signing in there would be refused.
TEST_F(SignInTest, OpenerStillRunningAfterTenSecondsCountsAsOpenAndTheWaitGoesOn) {
  LoginStart start = begin();
  const std::string state = state_of(start);
  // The opener never returns until released.
  opener.hang();
  std::future<WaitOutcome>& wait = start_wait(step_for(std::move(start), opener));
  // Waits until the opener's 10 second limit is on the clock, so the advances below apply to it.
  ASSERT_TRUE(clock.wait_for_waiters(1));
  // At 9 seconds the opener has not yet counted as opened, so no report has been made.
  clock.advance(9s);
  EXPECT_EQ(wait.wait_for(0s), std::future_status::timeout);
  EXPECT_TRUE(reports.empty());
  clock.advance(1s);
  wait_until_waiting_for_callback();
  EXPECT_EQ(reports, std::vector<std::string>{"请在浏览器中登录并授权，然后返回 Velmo Desktop。"});

  EXPECT_EQ(auth_state.receive_callback(callback_link(state, "code-1")),
            CallbackOutcome::Delivered);
  WaitOutcome outcome = outcome_of(wait);
  ASSERT_OK(outcome);
  ASSERT_TRUE(outcome->has_value());
  EXPECT_EQ((*outcome)->code, "code-1");
  // Ends the hung opener that the step left running.
  opener.release();
}

// Uses the real XdgOpener on a script that exits with status 1.
TEST_F(SignInTest, SystemOpenerExitingWithOneFailsTheSignIn) {
  testing::TempDir dir;
  const std::filesystem::path program = dir.path() / "xdg-open";
  testing::write_all(program, "#!/bin/sh\nexit 1\n");
  // Makes the script executable for its owner so it can be started.
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  platform::XdgOpener failing(program, clock);

  WaitOutcome outcome = outcome_of(start_wait(step_for(begin(), failing)));
  ASSERT_FALSE(outcome.has_value());
  // A failing system opener gives the same fixed message as a failing fake.
  EXPECT_EQ(outcome.error().display(), "无法打开 Velmo 登录网页，请重试。");
}

}  // namespace
}  // namespace velmo
