// The hub reads of the page with a stored session, driven from outside through
// velmo-command-host against the hub on the test bed. The session lives in the credential store
// of the private D-Bus session this suite runs in.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "host_test_support.h"
#include "hub/auth.h"
#include "hub/hub_records.h"
#include "platform/keychain.h"
#include "testbed/hub_fake.h"
#include "testbed/testbed.h"

namespace velmo {
namespace {

using testbed::Answer;
using testbed::HubFake;
using testing::CommandHost;
using Json = CommandHost::Json;

// The session stored before each test: the hub fake's first access token, its refresh token and
// expiry. SetUp makes the hub refuse this access token, so any call that uses it must refresh
// before it can succeed.
const HubSession kStored{std::string(HubFake::kAccessToken), std::string(HubFake::kRefreshToken),
                         HubFake::kExpiresIn};

// Opens the credential store item under the service and account names in auth, which is where the
// host looks for its session. VELMO_MUST turns an error into a test failure.
std::unique_ptr<platform::KeychainEntry> session_item() {
  return VELMO_MUST(
      platform::system_keychain().open_entry(auth::kSessionService, auth::kSessionAccount));
}

// The stored session as the credential store holds it now; none when no item is there.
std::optional<HubSession> stored_session() {
  // A missing item comes back as an empty text, not an error. That is how a forgotten session
  // shows up in the expectations below.
  const std::optional<std::string> text = VELMO_MUST(session_item()->get_password());
  if (!text.has_value()) return std::nullopt;
  return VELMO_MUST(hub_records::read_hub_session(*text));
}

// Written in the same record format that read_hub_session parses, so the host finds it as a stored
// login.
void store_session(const HubSession& session) {
  ASSERT_OK(session_item()->set_password(VELMO_MUST(hub_records::write_hub_session(session))));
}

testbed::TestBed start_bed() {
  return VELMO_MUST(testbed::TestBed::start());
}

class AccountSessionTest : public testing::HostTest {
 protected:
  void SetUp() override {
    // The default answers come first; the two routes below then make the keys and profile reads
    // depend on the token that is sent.
    m_hub.serve_defaults();
    // The hub refuses the first access token and takes any other.
    const auto refusing_first_token = [](Answer answer) {
      return [answer](const testbed::LoggedRequest& request) {
        // Example: the first list_api_keys call carries kAccessToken and gets 401. After the
        // refresh, the retry carries kRefreshedAccessToken and gets keys_answer.
        if (request.header("Authorization") == "Bearer " + std::string(HubFake::kAccessToken)) {
          return Answer::json(R"({"message":"expired"})", 401);
        }
        return answer;
      };
    };
    m_bed.respond("GET", "/api/v1/keys", refusing_first_token(keys_answer()));
    m_bed.respond("GET", "/api/v1/user/profile", refusing_first_token(profile_answer()));
    // Each test starts with kStored in the store, which is shared through the suite's private
    // D-Bus session.
    store_session(kStored);
  }
  // The item is removed after each test so no session outlives it; the store belongs to the whole
  // suite, not to the fixture.
  void TearDown() override { ASSERT_OK(session_item()->delete_password()); }

  static Answer keys_answer() {
    // Written in the hub's snake_case spelling. The test expects the host to answer quotaUsed,
    // expiresAt and a quota of 10.0.
    return HubFake::data(R"({"items":[{"id":2,"key":"sk-two","name":"second",)"
                         R"("status":"active","quota":10,"quota_used":2.5,)"
                         R"("expires_at":"2031-01-01T00:00:00Z"}],"total":1})");
  }
  static Answer profile_answer() {
    return HubFake::data(R"({"username":"alice","email":"","avatar_url":"","balance":1})");
  }

  std::unique_ptr<CommandHost> start_host() {
    // The host reaches the bed's hub and trusts its certificate only through these test hook
    // variables.
    return start({}, {{"VELMO_TEST_HUB_URL", m_hub.base_url()},
                      {"VELMO_TEST_CA_FILE", m_bed.ca_file().string()}});
  }

  // m_bed is declared before m_hub, so it is started before m_hub is built on it.
  testbed::TestBed m_bed = start_bed();
  HubFake m_hub{m_bed};
};

TEST_F(AccountSessionTest, AnExpiredAccessTokenIsRefreshedOnceThenTheKeysAreListed) {
  auto host = start_host();
  const Json answer = host->call("list_api_keys");
  EXPECT_EQ(answer["ok"], true) << answer;
  EXPECT_EQ(answer["value"], Json::parse(R"({"keys":[{"id":2,"key":"sk-two","name":"second",)"
                                         R"("status":"active","quota":10.0,"quotaUsed":2.5,)"
                                         R"("expiresAt":"2031-01-01T00:00:00Z"}],)"
                                         R"("apiBaseUrl":"https://api.velmo.example/v1"})"));
  // Exactly one refresh, sent with the stored refresh token. There are two key reads: the refused
  // one and the retry.
  const auto refreshes = m_hub.requests(HubFake::Endpoint::Refresh);
  ASSERT_EQ(refreshes.size(), 1u);
  EXPECT_EQ(refreshes[0].body, R"({"refresh_token":"refresh-token-1"})");
  EXPECT_EQ(m_hub.requests(HubFake::Endpoint::Keys).size(), 2u);
  // The refreshed pair replaces the stored one in the credential store, keeping the same expiry.
  EXPECT_EQ(stored_session(),
            (HubSession{std::string(HubFake::kRefreshedAccessToken),
                        std::string(HubFake::kRefreshedRefreshToken), HubFake::kExpiresIn}));
}

TEST_F(AccountSessionTest, OnlyTheKeyListForgetsASessionAndOnlyOneTheHubTurnedDown) {
  struct Case {
    const char* name;
    const char* cmd;
    Answer refresh;
    const char* error;  // the beginning of the answer's text
    bool kept;
  };
  // Only a 401 from the refresh, and only on the key list, clears the store. A connection cut
  // before the headers keeps the session, and so does a 401 on the profile read.
  const Case cases[] = {
      {"key list, refresh lost on the network", "list_api_keys",
       Answer().cut_at(testbed::Cut::BeforeHeaders), "网络请求失败：", true},
      {"key list, refresh turned down", "list_api_keys", Answer::text(401),
       "Velmo 登录已过期，请重新登录。", false},
      {"profile, refresh turned down", "account_profile", Answer::text(401),
       "Velmo 登录已过期，请重新登录。", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A case before this one may have deleted the session, so each case stores it again and starts
    // a fresh host.
    store_session(kStored);
    m_hub.answer(HubFake::Endpoint::Refresh, c.refresh);
    auto host = start_host();
    const Json answer = host->call(c.cmd);
    EXPECT_EQ(answer["ok"], false);
    // Only the start of the error is fixed; the text that follows may carry details of the
    // failure.
    EXPECT_THAT(answer["error"].get<std::string>(), ::testing::StartsWith(c.error));
    EXPECT_EQ(stored_session(), c.kept ? std::optional(kStored) : std::nullopt);
  }
}

}  // namespace
}  // namespace velmo
