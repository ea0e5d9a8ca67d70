/*
 * Tests the desktop's shared hub-session operations against a fake hub served by a test bed: two
 * refused commands share one refresh, current_hub_session handles each kind of stored session, a
 * refresh never stores a session after sign-out, and a clear is not undone by a refresh in flight.
 * Each test gets its own DesktopFixture, a test bed, a hub fake with default answers and a client
 * bound to that fake. Latches hold the hub's refresh answer until the test releases it, so each
 * race runs in one fixed order instead of by chance.
 */
#include "desktop/hub_session.h"

#include <gtest/gtest.h>

#include <future>
#include <latch>
#include <thread>

#include "desktop_test_support.h"
#include "hub/auth.h"
#include "testbed/hub_fake.h"

namespace velmo {
namespace {

using testbed::Answer;
using testbed::HubFake;
using testing::DesktopFixture;

constexpr std::string_view kRefreshPath = "/api/v1/auth/refresh";

const HubSession kStored{std::string(HubFake::kAccessToken), std::string(HubFake::kRefreshToken),
                         HubFake::kExpiresIn};
const HubSession kRefreshed{std::string(HubFake::kRefreshedAccessToken),
                            std::string(HubFake::kRefreshedRefreshToken), HubFake::kExpiresIn};

Answer refreshed_session() {
  // The tokens in this body must equal kRefreshed's, or the comparisons against kRefreshed after a
  // refresh fail.
  return HubFake::data(R"({"access_token":"access-token-2","refresh_token":"refresh-token-2",)"
                       R"("expires_in":3600})");
}

testbed::TestBed start_bed() {
  return VELMO_MUST(testbed::TestBed::start());
}

HubClient client_for(const HubFake& hub) {
  return VELMO_MUST(HubClient::create_for_testing(hub.base_url(), hub.client_options()));
}

struct HubSessionTest : ::testing::Test {
  DesktopFixture f;
  // Members are built in declaration order, and the order is needed: the hub fake is built on the
  // bed, and the client on the hub's address and options.
  testbed::TestBed bed = start_bed();
  HubFake hub{bed};
  HubClient client = client_for(hub);
  // Each latch counts down once, so a fixture can hold only one refresh.
  std::latch refresh_arrived{1};
  std::latch refresh_released{1};

  // Runs before each test body, so the handlers a test registers come after the defaults.
  void SetUp() override { hub.serve_defaults(); }
  std::size_t refreshes() const { return hub.requests(HubFake::Endpoint::Refresh).size(); }

  // The hub answers a refresh only once the test releases it, after telling it has arrived.
  void hold_refresh() {
    // The handler blocks the bed's answering thread, so nothing else is answered on it until
    // refresh_released opens.
    bed.respond("POST", std::string(kRefreshPath), [this](const testbed::LoggedRequest&) {
      refresh_arrived.count_down();
      refresh_released.wait();
      return refreshed_session();
    });
  }
};

// What a hub command does with a session the hub refuses: one refresh through the shared
// operation, then the same request again.
Result<AccountProfile> profile_with_recovery(const HubClient& client) {
  const std::optional<HubSession> session = auth::load_session();
  // With nothing stored there is nothing to refresh, so this fails without asking the hub.
  if (!session) return AppError::session_expired();
  auto profile = client.profile(session->access_token);
  // Only a session-expired error leads to a refresh; a success or any other error is returned
  // unchanged.
  if (profile.has_value() || !profile.error().is_session_expired()) return profile;
  // VELMO_TRY returns the refresh's error, so a refused refresh never sends the profile request
  // again.
  const HubSession fresh = VELMO_TRY(desktop::refresh_hub_session(client, *session));
  return client.profile(fresh.access_token);
}

TEST_F(HubSessionTest, TwoConcurrentExpiredSessionsCauseOneRefresh) {
  ASSERT_OK(auth::save_session(kStored));
  bed.respond("GET", "/api/v1/user/profile", [](const testbed::LoggedRequest& request) {
    // Only the stored access token is refused; any other bearer, such as the refreshed one, gets a
    // profile.
    if (request.header("Authorization") == "Bearer access-token-1") return Answer::text(401);
    return HubFake::data(R"({"username":"u","email":"e","avatar_url":""})");
  });
  // The first refresh waits until the second command has had its 401 too.
  std::latch second_expired(1);
  // The first refresh cannot answer until the second thread has had its 401, so both threads are
  // in recovery together, and a second refresh would be counted.
  bed.respond("POST", std::string(kRefreshPath), [&](const testbed::LoggedRequest&) {
    second_expired.wait();
    return refreshed_session();
  });

  auto first = std::async(std::launch::async, [&] { return profile_with_recovery(client); });
  // Both commands have been refused before either refresh answers.
  auto second = std::async(std::launch::async, [&] {
    auto refused = client.profile(HubFake::kAccessToken);
    second_expired.count_down();
    EXPECT_TRUE(refused.error().is_session_expired());
    return profile_with_recovery(client);
  });
  ASSERT_OK(first.get());
  ASSERT_OK(second.get());
  // Both recoveries shared one refresh, so the hub saw exactly one request.
  EXPECT_EQ(refreshes(), 1u);
  EXPECT_EQ(auth::load_session(), kRefreshed);
}

TEST_F(HubSessionTest, CurrentSessionRefreshesWhateverItHolds) {
  struct Case {
    const char* name;
    std::optional<HubSession> stored;
    std::optional<Answer> refresh;
    std::optional<HubSession> result;  // none: an error
    AppError::Kind error = AppError::Kind::Invalid;
    std::optional<HubSession> stored_after;
    std::size_t requests;
  };
  const HubSession no_refresh{"only-access", std::nullopt, std::nullopt};
  // Walk, for example, "hub failure keeps the session": the refresh gets a 500, the call fails
  // with a Hub error, kStored stays stored, and one request is counted. By contrast, a 401 clears
  // the stored session.
  const Case cases[] = {
      {"nothing stored", std::nullopt, std::nullopt, std::nullopt, AppError::Kind::SessionExpired,
       std::nullopt, 0},
      {"no refresh token", no_refresh, std::nullopt, no_refresh, {}, no_refresh, 0},
      {"refreshed and stored", kStored, refreshed_session(), kRefreshed, {}, kRefreshed, 1},
      {"refused by the hub", kStored, Answer::text(401), std::nullopt,
       AppError::Kind::SessionExpired, std::nullopt, 1},
      {"hub failure keeps the session", kStored, HubFake::data("null", 500), std::nullopt,
       AppError::Kind::Hub, kStored, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Requests and the stored session are reset for each case, so counts and state never carry
    // over from an earlier case.
    bed.clear_requests();
    auth::clear_session();
    if (c.stored) ASSERT_OK(auth::save_session(*c.stored));
    if (c.refresh) hub.answer(HubFake::Endpoint::Refresh, *c.refresh);
    auto result = desktop::current_hub_session(client);
    if (c.result) {
      ASSERT_OK(result);
      EXPECT_EQ(*result, *c.result);
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().kind(), c.error);
    }
    EXPECT_EQ(auth::load_session(), c.stored_after);
    EXPECT_EQ(refreshes(), c.requests);
  }
}

TEST_F(HubSessionTest, ARefreshNeverSignsASignedOutUserBackIn) {
  // Signed out before the refresh: nothing is sent and nothing stored.
  auto after = desktop::refresh_hub_session(client, kStored);
  ASSERT_FALSE(after.has_value());
  EXPECT_TRUE(after.error().is_session_expired());
  EXPECT_EQ(refreshes(), 0u);
  EXPECT_EQ(auth::load_session(), std::nullopt);

  // Signed out while the refresh is in flight.
  ASSERT_OK(auth::save_session(kStored));
  std::latch arrived(1);
  std::latch signed_out(1);
  bed.respond("POST", std::string(kRefreshPath), [&](const testbed::LoggedRequest&) {
    arrived.count_down();
    signed_out.wait();
    return refreshed_session();
  });
  auto during =
      std::async(std::launch::async, [&] { return desktop::refresh_hub_session(client, kStored); });
  // Clearing only after the request has arrived, and releasing the answer after that, makes the
  // sign-out land mid-flight.
  arrived.wait();
  auth::clear_session();
  signed_out.count_down();
  auto result = during.get();
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().is_session_expired());
  EXPECT_EQ(auth::load_session(), std::nullopt);
}

TEST_F(HubSessionTest, SignOutsClearWaitsForARefreshInFlight) {
  ASSERT_OK(auth::save_session(kStored));
  std::latch arrived(1);
  std::latch release(1);
  bed.respond("POST", std::string(kRefreshPath), [&](const testbed::LoggedRequest&) {
    arrived.count_down();
    release.wait();
    return refreshed_session();
  });
  auto refresh =
      std::async(std::launch::async, [&] { return desktop::refresh_hub_session(client, kStored); });
  arrived.wait();
  // The clear starts while the refresh is held; the test accepts either order of the two calls and
  // checks only the final state.
  auto cleared = std::async(std::launch::async, [] { desktop::clear_hub_session(); });
  release.count_down();
  ASSERT_OK(refresh.get());
  cleared.get();
  // The clear came after the refreshed session was stored, whichever ran first.
  EXPECT_EQ(auth::load_session(), std::nullopt);
}

}  // namespace
}  // namespace velmo
