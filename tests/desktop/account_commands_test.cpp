/*
 * Tests four hub-backed account commands against a fake hub on a local test bed. They cover a
 * missing session, a refused access token, other hub errors and concurrent refusals. Each command
 * is reduced to a Command row holding a runner that returns its error text, the method and path of
 * its single hub request, and an answer that lets it succeed, so every test loops over the same
 * table. The fixture starts the bed, has the hub fake serve its defaults, and points the desktop
 * context at the hub's URL and the bed's CA file. Tests store a session, script answers per path,
 * run commands, then inspect the request log, the refresh count and the stored session.
 */
#include "desktop/commands/account_commands.h"

#include <gtest/gtest.h>

#include <future>
#include <latch>
#include <optional>
#include <string>
#include <vector>

#include "desktop_test_support.h"
#include "hub/auth.h"
#include "testbed/hub_fake.h"

namespace velmo {
namespace {

using testbed::Answer;
using testbed::HubFake;
using testbed::LoggedRequest;
using testing::DesktopFixture;

// Text every command reports when no session is stored or the hub keeps refusing; some tests
// compare it exactly, others use it as a prefix.
constexpr std::string_view kExpired = "Velmo 登录已过期，请重新登录。";

// Session stored before a command runs; its access token is the one refuse_stored_token and the
// concurrent test answer with 401.
const HubSession kStored{std::string(HubFake::kAccessToken), std::string(HubFake::kRefreshToken),
                         HubFake::kExpiresIn};
// Session expected in storage after a successful refresh; the hub fake's refreshed tokens must
// equal the literals in refreshed_session for the comparisons to hold.
const HubSession kRefreshed{std::string(HubFake::kRefreshedAccessToken),
                            std::string(HubFake::kRefreshedRefreshToken), HubFake::kExpiresIn};

// Unwraps the started bed with VELMO_MUST; used as a member initializer, so each test gets its own
// bed.
testbed::TestBed start_bed() {
  return VELMO_MUST(testbed::TestBed::start());
}

// Sends hub API calls to the fake hub and trusts the bed's CA file, so commands reach the bed.
desktop::ContextSettings on_bed(const HubFake& hub, const testbed::TestBed& bed) {
  desktop::ContextSettings settings;
  settings.addresses.hub_api = hub.base_url();
  settings.ca_file = bed.ca_file();
  return settings;
}

// A 401 answer, which the commands treat as a refused token and which starts the refresh path.
Answer refused() {
  return Answer::json(R"({"message":"expired"})", 401);
}

// One of the four commands, reduced to its outcome: the display text of its error, or "".
struct Command {
  const char* name;
  // Runs the command on the given context and state and returns error_of its result.
  std::string (*run)(desktop::Context& ctx, desktop::AppState& state);
  const char* method;  // of its hub request
  const char* path;
  Answer (*fine)();  // a successful answer to it
};

template <typename T>
std::string error_of(const Result<T>& result) {
  return result.has_value() ? "" : result.error().display();
}

// Tests index this table directly: index 2 is the announcement-read call and index 3 the key list.
const Command kCommands[] = {
    {"account_profile",
     [](desktop::Context& ctx, desktop::AppState& s) {
       return error_of(desktop::account_profile(ctx, s));
     },
     "GET", "/api/v1/user/profile",
     [] { return HubFake::data(R"({"username":"alice","email":"","avatar_url":""})"); }},
    {"list_announcements",
     [](desktop::Context& ctx, desktop::AppState& s) {
       return error_of(desktop::list_announcements(ctx, s));
     },
     "GET", "/api/v1/announcements", [] { return HubFake::data("[]"); }},
    {"mark_announcement_read",
     [](desktop::Context& ctx, desktop::AppState& s) {
       // Id 7 matches this row's path, so answers scripted for the path reach this call.
       return error_of(desktop::mark_announcement_read(ctx, s, 7));
     },
     "POST", "/api/v1/announcements/7/read", [] { return HubFake::data("true"); }},
    {"list_api_keys",
     [](desktop::Context& ctx, desktop::AppState& s) {
       return error_of(desktop::list_api_keys(ctx, s));
     },
     "GET", "/api/v1/keys", [] { return HubFake::data(R"({"items":[]})"); }},
};

// Refresh answer handing out new tokens with expiry 3600; it must match kRefreshed for the session
// checks to pass.
Answer refreshed_session() {
  return HubFake::data(R"({"access_token":"access-token-2","refresh_token":"refresh-token-2",)"
                       R"("expires_in":3600})");
}

class AccountCommandsTest : public ::testing::Test {
 protected:
  // Defaults go in before each test; tests then override single paths with m_bed.respond or
  // m_bed.answer.
  void SetUp() override { m_hub.serve_defaults(); }

  std::string run(const Command& command) { return command.run(*f.ctx, f.state()); }
  // Counts logged requests with exactly this path, e.g. 2 when a refused call is retried after a
  // successful refresh.
  std::size_t requests(std::string_view path) const {
    std::size_t n = 0;
    for (const LoggedRequest& r : m_bed.requests())
      n += r.path == path ? 1 : 0;
    return n;
  }
  std::size_t refreshes() const { return m_hub.requests(HubFake::Endpoint::Refresh).size(); }

  // The command's request answers 401 to the stored session's token and `then` to any other.
  void refuse_stored_token(const Command& command, Answer then) {
    m_bed.respond(command.method, command.path, [then](const LoggedRequest& request) {
      // The bearer token tells the first attempt from the retry: only the stored token gets 401,
      // and a retry carrying refreshed tokens gets then.
      return request.header("Authorization") == "Bearer " + kStored.access_token ? refused() : then;
    });
  }

  // Members initialize in declaration order: the bed must exist before the hub fake binds to it
  // and before the fixture reads the hub's URL and the bed's CA file.
  testbed::TestBed m_bed = start_bed();
  HubFake m_hub{m_bed};
  DesktopFixture f{testing::Publish::State, on_bed(m_hub, m_bed)};
};

TEST_F(AccountCommandsTest, WithoutAStoredSessionNothingIsAsked) {
  for (const Command& command : kCommands) {
    SCOPED_TRACE(command.name);
    // With no stored session each command fails before sending anything, which the empty request
    // log below confirms.
    EXPECT_EQ(run(command), kExpired);
  }
  EXPECT_TRUE(m_bed.requests().empty());
}

TEST_F(AccountCommandsTest, ARefusedTokenIsRefreshedOnceAndTheRequestMadeOnceMore) {
  // Expected storage is split because a 401 on the refresh leaves no session for the key list
  // while the other commands keep kStored.
  struct Case {
    const char* name;
    Answer refresh;
    bool refresh_succeeds;
    bool refused_again;  // the hub refuses the refreshed token too
    std::string error;   // the beginning of the answer's text; "" for success
    std::optional<HubSession> stored_after_key_list;
    std::optional<HubSession> stored_after_others;
  };
  const Case cases[] = {
      {"refreshed", refreshed_session(), true, false, "", kRefreshed, kRefreshed},
      {"refused again after the refresh", refreshed_session(), true, true, std::string(kExpired),
       kRefreshed, kRefreshed},
      {"refresh turned down", refused(), false, false, std::string(kExpired), std::nullopt,
       kStored},
      {"refresh lost on the network", Answer().cut_at(testbed::Cut::BeforeHeaders), false, false,
       "网络请求失败：", kStored, kStored},
      {"refresh answered with a hub error", Answer::json(R"({"reason":"维护中"})", 503), false,
       false, "维护中", kStored, kStored},
  };
  // Five cases times four commands give 20 runs, each resetting the stored session, the request
  // log and the refresh answer first.
  for (const Case& c : cases) {
    for (const Command& command : kCommands) {
      SCOPED_TRACE(std::string(c.name) + ", " + command.name);
      ASSERT_OK(auth::save_session(kStored));
      m_bed.clear_requests();
      m_hub.answer(HubFake::Endpoint::Refresh, c.refresh);
      // When refused_again the retry with the refreshed token also gets 401; otherwise it gets the
      // command's success answer.
      refuse_stored_token(command, c.refused_again ? refused() : command.fine());

      const std::string error = run(command);
      if (c.error.empty()) {
        EXPECT_EQ(error, "");
      } else {
        EXPECT_TRUE(error.starts_with(c.error)) << error;
      }
      // Exactly one refresh in every case: a failed refresh is not retried, and a second 401 after
      // refreshing starts no new one.
      EXPECT_EQ(refreshes(), 1u);
      // The request is repeated only after a successful refresh: 2 requests then, 1 when the
      // refresh is turned down, lost or answered with an error.
      EXPECT_EQ(requests(command.path), c.refresh_succeeds ? 2u : 1u);
      EXPECT_EQ(auth::load_session(), std::string_view(command.name) == "list_api_keys"
                                          ? c.stored_after_key_list
                                          : c.stored_after_others);
    }
  }
}

TEST_F(AccountCommandsTest, OtherHubErrorsAreAnsweredWithoutARefresh) {
  ASSERT_OK(auth::save_session(kStored));
  for (const Command& command : kCommands) {
    SCOPED_TRACE(command.name);
    // A non-401 error's message field becomes the error text directly, with no refresh.
    m_bed.answer(command.method, command.path, Answer::json(R"({"message":"没有这条公告"})", 404));
    EXPECT_EQ(run(command), "没有这条公告");
  }
  // A 500 without a message yields a generic text naming the status; kCommands[2] is the call
  // whose path is answered here.
  m_bed.answer("POST", "/api/v1/announcements/7/read", Answer::json("{}", 500));
  EXPECT_EQ(run(kCommands[2]), "Velmo 请求失败（HTTP 500 Internal Server Error）。");
  EXPECT_EQ(refreshes(), 0u);
  EXPECT_EQ(auth::load_session(), kStored);
}

TEST_F(AccountCommandsTest, CommandsRefusedTogetherCauseOneRefresh) {
  ASSERT_OK(auth::save_session(kStored));
  // The refresh is answered only once all three commands have had their token refused.
  std::latch all_refused(3);
  // The announcement-read command is left out, so three commands run at once and the latch counts
  // three refusals.
  for (const Command& command : {kCommands[0], kCommands[1], kCommands[3]}) {
    m_bed.respond(command.method, command.path,
                  [&all_refused, fine = command.fine()](const LoggedRequest& request) {
                    if (request.header("Authorization") != "Bearer " + kStored.access_token) {
                      return fine;
                    }
                    // Only first attempts carrying the stored token count down; retries with the
                    // refreshed token return fine before reaching this.
                    all_refused.count_down();
                    return refused();
                  });
  }
  m_bed.respond("POST", "/api/v1/auth/refresh", [&all_refused](const LoggedRequest&) {
    // Holding the refresh until all three refusals arrive makes each command meet its 401 while
    // one refresh is in flight, so a single refresh count shows they shared it.
    all_refused.wait();
    return refreshed_session();
  });
  std::vector<std::future<std::string>> running;
  for (const Command& command : {kCommands[0], kCommands[1], kCommands[3]}) {
    running.push_back(std::async(std::launch::async, [&, command] { return run(command); }));
  }
  for (auto& outcome : running)
    EXPECT_EQ(outcome.get(), "");
  EXPECT_EQ(refreshes(), 1u);
  EXPECT_EQ(auth::load_session(), kRefreshed);
}

// A sign-in that stores its session while the key list's refresh is being turned down: the
// key list forgets only the session the hub turned down.
TEST_F(AccountCommandsTest, TheKeyListKeepsASessionStoredWhileItsRefreshWasTurnedDown) {
  ASSERT_OK(auth::save_session(kStored));
  refuse_stored_token(kCommands[3], kCommands[3].fine());
  const HubSession signed_in{"access-token-9", std::string("refresh-token-9"), 60};
  // Stores signed_in before turning the refresh down, as a sign-in finishing during the refresh
  // would.
  m_bed.respond("POST", "/api/v1/auth/refresh", [&](const LoggedRequest&) {
    EXPECT_OK(auth::save_session(signed_in));
    return refused();
  });
  EXPECT_EQ(run(kCommands[3]), kExpired);
  // The key list drops the stored session only while it is still the refused one, so signed_in
  // survives.
  EXPECT_EQ(auth::load_session(), signed_in);
}

}  // namespace
}  // namespace velmo
