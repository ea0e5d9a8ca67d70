/*
 * Exercises the hub client and its helpers. decode_response turns an HTTP answer into a payload or
 * a single AppError. status_text, normalize_public_api_base_url and profile_display_name are
 * checked on their own. HubClient is then driven against a TestBed running a HubFake. The fixture
 * starts the bed with kept-open connections, serves the fake's default answers, and builds the
 * client from the fake's base URL and client options. Each test overrides single endpoints with
 * Answer values and reads back the requests the fake logged, to check request shapes, error kinds
 * and texts, body limits, avatar fetching, and that nothing is retried or redirected.
 */
#include "hub/hub.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/encoding.h"
#include "support/test_support.h"
#include "testbed/hub_fake.h"
#include "testbed/testbed.h"

namespace velmo {
namespace {

using json::ordered_json;
using testbed::Answer;
using testbed::Cut;
using testbed::HubFake;
using testbed::LoggedRequest;
using testbed::TestBed;
using Endpoint = HubFake::Endpoint;

constexpr std::string_view kSessionExpired = "Velmo 登录已过期，请重新登录。";
constexpr std::string_view kMissingData = "Velmo 响应缺少 data。";

// Builds a response with only a status and a body, which is all that decode_response needs here.
http::Response answer(int status, std::string body) {
  http::Response response;
  response.status = status;
  response.body = std::move(body);
  return response;
}

// Gives nullopt on success, so a comparison against an expected Kind fails when the call wrongly
// succeeds.
template <typename T>
std::optional<AppError::Kind> failure_kind(const Result<T>& result) {
  if (result.has_value()) return std::nullopt;
  return result.error().kind();
}

// A 401 is always SessionExpired, whatever its body. Any other error status is read as an
// envelope: reason wins over message, even when reason is empty, and with neither the text is the
// generic request failure with the status. A body that cannot be read as an envelope gives the
// invalid-response text with the status. A success status with absent or null data gives
// kMissingData.
TEST(HubDecodeTest, TurnsEveryAnswerIntoThePayloadOrOneError) {
  struct Case {
    std::string_view name;
    int status;
    std::string body;
    AppError::Kind kind;
    std::string text;
  };
  // Data on an error status is never used, so a 500 carrying a valid payload still fails. An
  // unregistered code such as 599 falls back to the unknown-status phrase.
  const Case cases[] = {
      {"401 with an HTML body", 401, "<html>no</html>", AppError::Kind::SessionExpired,
       std::string(kSessionExpired)},
      {"401 with a payload", 401, R"({"data":{"code":"c"}})", AppError::Kind::SessionExpired,
       std::string(kSessionExpired)},
      {"502 with an HTML body", 502, "<html><body>Bad Gateway</body></html>", AppError::Kind::Hub,
       "Velmo 返回了无效响应（HTTP 502 Bad Gateway）。"},
      {"403 with a reason", 403, R"({"reason":"key disabled"})", AppError::Kind::Hub,
       "key disabled"},
      {"403 with reason and message", 403, R"({"message":"m","reason":"r"})", AppError::Kind::Hub,
       "r"},
      {"403 with a message", 403, R"({"message":"slow down"})", AppError::Kind::Hub, "slow down"},
      {"403 with an empty reason", 403, R"({"reason":"","message":"m"})", AppError::Kind::Hub, ""},
      {"403 with an empty object", 403, "{}", AppError::Kind::Hub,
       "Velmo 请求失败（HTTP 403 Forbidden）。"},
      {"error status with a payload", 500, R"({"data":{"code":"c"}})", AppError::Kind::Hub,
       "Velmo 请求失败（HTTP 500 Internal Server Error）。"},
      {"unknown status", 599, "{}", AppError::Kind::Hub,
       "Velmo 请求失败（HTTP 599 <unknown status code>）。"},
      {"200 without data", 200, "{}", AppError::Kind::Hub, std::string(kMissingData)},
      {"200 with null data and a message", 200, R"({"data":null,"message":"m"})",
       AppError::Kind::Hub, std::string(kMissingData)},
      {"204 without data", 204, R"({"reason":"r"})", AppError::Kind::Hub,
       std::string(kMissingData)},
      {"200 with an incomplete payload", 200, R"({"data":{}})", AppError::Kind::Hub,
       "Velmo 返回了无效响应（HTTP 200 OK）。"},
      {"200 with data doubled", 200, R"({"data":{"code":"a"},"data":{"code":"b"}})",
       AppError::Kind::Hub, "Velmo 返回了无效响应（HTTP 200 OK）。"},
      {"404 followed by text", 404, R"({"reason":"gone"} trailing)", AppError::Kind::Hub,
       "Velmo 返回了无效响应（HTTP 404 Not Found）。"},
      {"403 with a reason of the wrong type", 403, R"({"reason":1})", AppError::Kind::Hub,
       "Velmo 返回了无效响应（HTTP 403 Forbidden）。"},
      {"an empty 503", 503, "", AppError::Kind::Hub,
       "Velmo 返回了无效响应（HTTP 503 Service Unavailable）。"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = hub::decode_response<AppAuthorizationCode>(answer(c.status, c.body));
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error().kind(), c.kind);
    EXPECT_EQ(decoded.error().display(), c.text);
  }

  // A successful status gives the payload and ignores the rest of the envelope.
  auto code = hub::decode_response<AppAuthorizationCode>(
      answer(201, R"({"data":{"code":"c-1"},"reason":"ignored","message":"ignored"})"));
  ASSERT_OK(code);
  EXPECT_EQ(code->code, "c-1");
  // A payload of 0 is accepted as an ordered_json value, because only absent or null data counts
  // as missing.
  auto any = hub::decode_response<ordered_json>(answer(200, R"({"data":0})"));
  ASSERT_OK(any);
  EXPECT_EQ(*any, ordered_json(0));
}

// Formats the code followed by its standard reason phrase, or by "<unknown status code>" when the
// code has no phrase.
TEST(HubDecodeTest, StatusTextsUseTheStandardPhrases) {
  EXPECT_EQ(hub::status_text(200), "200 OK");
  EXPECT_EQ(hub::status_text(404), "404 Not Found");
  EXPECT_EQ(hub::status_text(429), "429 Too Many Requests");
  EXPECT_EQ(hub::status_text(502), "502 Bad Gateway");
  EXPECT_EQ(hub::status_text(299), "299 <unknown status code>");
}

TEST(HubNormalizeTest, NormalisesThePublicApiBaseUrl) {
  struct Case {
    std::string_view name;
    std::string_view input;
    std::string expected;
  };
  const std::string builtin(hub::kPublicApiBaseUrl);
  const Case cases[] = {
      {"quoted, spaced, upper case, default port", "  'https://API.Example.test:443/openai/' ",
       "https://api.example.test/openai/v1"},
      {"empty", "", builtin},
      {"blank", " \t\u3000\n", builtin},
      {"two quotes", "\"\"", builtin},
      {"quotes around spaces", "' '", builtin},
      {"no path", "https://api.example.test", "https://api.example.test/v1"},
      {"root path", "https://api.example.test/", "https://api.example.test/v1"},
      {"already v1 with slashes", "https://api.example.test/v1//", "https://api.example.test/v1"},
      {"upper-case V1 is another segment", "https://api.example.test/V1",
       "https://api.example.test/V1/v1"},
      {"v1 inside a word", "https://api.example.test/apiv1", "https://api.example.test/apiv1/v1"},
      {"other port kept", "\"https://api.example.test:8443/x\"",
       "https://api.example.test:8443/x/v1"},
      {"host that is not ASCII", "https://例え.test/v1", "https://xn--r8jz45g.test/v1"},
      {"host that IDNA refuses", "https://\u2603.test/v1", ""},
      {"one quote pair only", "\"'https://api.example.test'\"", ""},
      {"lone quote", "'https://api.example.test", ""},
      {"http", "http://api.example.test/v1", ""},
      {"no scheme", "api.example.test/v1", ""},
      {"user name", "https://user@api.example.test/v1", ""},
      {"password", "https://:pw@api.example.test/v1", ""},
      {"empty query", "https://api.example.test/v1?", ""},
      {"query", "https://api.example.test/v1?a=1", ""},
      {"empty fragment", "https://api.example.test/v1#", ""},
      {"fragment", "https://api.example.test/v1#top", ""},
      {"not a URL", "https://", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto normalized = hub::normalize_public_api_base_url(c.input);
    // An empty expected value marks a case that must be refused. The streamed *normalized is only
    // evaluated when the assertion fails, which is when a value exists.
    if (c.expected.empty()) {
      ASSERT_FALSE(normalized.has_value()) << *normalized;
      EXPECT_EQ(normalized.error(), AppError::invalid("Velmo API 地址无效。"));
    } else {
      ASSERT_OK(normalized);
      EXPECT_EQ(*normalized, c.expected);
    }
  }
}

// Returns the trimmed user name, or the trimmed email if the name is blank, or an empty string if
// both are blank.
TEST(HubProfileNameTest, PrefersTheTrimmedUserName) {
  EXPECT_EQ(hub::profile_display_name("  alice ", "a@example.test"), "alice");
  EXPECT_EQ(hub::profile_display_name(" \t", "  a@example.test \n"), "a@example.test");
  EXPECT_EQ(hub::profile_display_name("", " "), "");
}

// The compiled-in base ends with a slash. The request-shape test shows calls going to paths under
// /api/v1/.
TEST(HubClientSetupTest, ProductionUsesTheCompiledInAddress) {
  auto client = HubClient::production();
  ASSERT_OK(client);
  EXPECT_EQ(client->base_url().serialize(), "https://hub.velmo.example/api/v1/");
}

// Plain http, a URL with no host and unparseable text all give the same invalid error.
TEST(HubClientSetupTest, RefusesABaseUrlThatIsNotHttpsWithAHost) {
  for (std::string_view base : {"http://hub.example.test/api/v1/", "https://", "not a url"}) {
    SCOPED_TRACE(base);
    auto client = HubClient::create_for_testing(base, {});
    ASSERT_FALSE(client.has_value());
    EXPECT_EQ(client.error(), AppError::invalid("Velmo Hub API 地址无效。"));
  }
}

// A hub client on the test bed's hub, which answers every endpoint with its defaults.
class HubClientTest : public ::testing::Test {
 protected:
  // The order matters: the fake is built on the running bed, the defaults are served, and only
  // then is the client made from the fake's base URL and client options.
  void SetUp() override {
    // Like the real hub, the bed keeps connections open between requests.
    testbed::Options options;
    options.connections = testbed::Connections::KeptOpen;
    m_bed.emplace(VELMO_MUST(TestBed::start(options)));
    m_hub.emplace(*m_bed);
    m_hub->serve_defaults();
    m_client.emplace(
        VELMO_MUST(HubClient::create_for_testing(hub().base_url(), hub().client_options())));
  }

  TestBed& bed() { return *m_bed; }
  HubFake& hub() { return *m_hub; }
  const HubClient& client() { return *m_client; }

  // The client is given the bed's CA explicitly; nothing in the environment is trusted.
  testing::ScopedEnv m_cert_file{"SSL_CERT_FILE", "/nonexistent/ca.pem"};
  testing::ScopedEnv m_curl_bundle{"CURL_CA_BUNDLE", "/nonexistent/ca.pem"};
  // These are optionals because they are built in SetUp. The fake is made from the bed, and
  // reverse declaration order destroys the client and the fake before the bed.
  std::optional<TestBed> m_bed;
  std::optional<HubFake> m_hub;
  std::optional<HubClient> m_client;
};

// Each case must produce exactly one request at its endpoint. The path, query, Authorization
// header and body must match, and bodies must be sent as application/json. The key list always
// asks for page 1 of 200 items, sorted by created_at descending. Mark-read puts the id in the path
// as given, even -12. The code exchange body adds a fixed client_id and redirect_uri and escapes
// the quote in the verifier.
TEST_F(HubClientTest, SendsEachRequestInItsShape) {
  struct Case {
    std::string_view name;
    std::function<void(const HubClient&)> call;
    Endpoint endpoint;
    std::string path;
    std::string query;
    std::optional<std::string> authorization;
    std::optional<std::string> body;
  };
  const std::string bearer = "Bearer tok-1";
  const Case cases[] = {
      {"announcements", [](const HubClient& c) { EXPECT_OK(c.announcements("tok-1")); },
       Endpoint::Announcements, "/api/v1/announcements", "", bearer, std::nullopt},
      {"key list", [](const HubClient& c) { EXPECT_OK(c.list_keys("tok-1")); }, Endpoint::Keys,
       "/api/v1/keys", "page=1&page_size=200&sort_by=created_at&sort_order=desc", bearer,
       std::nullopt},
      {"mark read", [](const HubClient& c) { EXPECT_OK(c.mark_announcement_read("tok-1", -12)); },
       Endpoint::MarkRead, "/api/v1/announcements/-12/read", "", bearer, "{}"},
      {"code exchange",
       [](const HubClient& c) { EXPECT_OK(c.exchange_authorization("the code", "ver\"ifier")); },
       Endpoint::Token, "/api/v1/auth/app/token", "", std::nullopt,
       R"({"grant_type":"authorization_code","client_id":"velmo-macos",)"
       R"("redirect_uri":"velmodesktop://auth/callback","code":"the code",)"
       R"("code_verifier":"ver\"ifier"})"},
      {"refresh", [](const HubClient& c) { EXPECT_OK(c.refresh("r-1")); }, Endpoint::Refresh,
       "/api/v1/auth/refresh", "", std::nullopt, R"({"refresh_token":"r-1"})"},
      {"logout", [](const HubClient& c) { c.logout("r-1"); }, Endpoint::Logout,
       "/api/v1/auth/logout", "", std::nullopt, R"({"refresh_token":"r-1"})"},
      {"logout without a refresh token", [](const HubClient& c) { c.logout(std::nullopt); },
       Endpoint::Logout, "/api/v1/auth/logout", "", std::nullopt, "{}"},
      {"relay settings", [](const HubClient& c) { EXPECT_OK(c.remote_agent_settings()); },
       Endpoint::PublicSettings, "/api/v1/settings/public", "", std::nullopt, std::nullopt},
      {"credential", [](const HubClient& c) { EXPECT_OK(c.get_managed_credential("tok-1")); },
       Endpoint::Credential, "/api/v1/auth/remote-agent/credential", "", bearer, std::nullopt},
      {"store credential",
       [](const HubClient& c) {
         // The expected body keeps "z" before "a", so the credential is sent in its own key order.
         EXPECT_OK(c.put_managed_credential("tok-1", ordered_json::parse(R"({"z":1,"a":[2]})")));
       },
       Endpoint::StoreCredential, "/api/v1/auth/remote-agent/credential", "", bearer,
       R"({"credential":{"z":1,"a":[2]}})"},
      {"store a null credential",
       [](const HubClient& c) { EXPECT_OK(c.put_managed_credential("tok-1", nullptr)); },
       Endpoint::StoreCredential, "/api/v1/auth/remote-agent/credential", "", bearer,
       R"({"credential":null})"},
      {"app authorisation",
       [](const HubClient& c) {
         EXPECT_OK(c.authorize_remote_agent_oidc(
             "tok-1", ordered_json::parse(R"({"state":"s","client_id":"relay"})")));
       },
       Endpoint::Authorize, "/api/v1/auth/app/authorize", "", bearer,
       R"({"state":"s","client_id":"relay"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The request log is cleared for each case, so requests from earlier cases do not add to the
    // count.
    bed().clear_requests();
    c.call(client());
    const auto sent = hub().requests(c.endpoint);
    ASSERT_EQ(sent.size(), 1u);
    const LoggedRequest& request = sent[0];
    EXPECT_EQ(request.path, c.path);
    EXPECT_EQ(request.query, c.query);
    EXPECT_EQ(request.header("Authorization"), c.authorization);
    if (c.body) {
      EXPECT_EQ(request.body, *c.body);
      EXPECT_EQ(request.header("Content-Type"), "application/json");
    } else {
      EXPECT_EQ(request.body, "");
    }
    // No user agent, cookies, Accept or other headers of our own.
    std::vector<std::string> names;
    // The headers must be exactly Host, plus Authorization when a token is sent, plus Content-Type
    // and Content-Length when there is a body.
    for (const auto& header : request.headers)
      names.push_back(header.first);
    std::vector<std::string> expected = {"Host"};
    if (c.authorization) expected.emplace_back("Authorization");
    if (c.body) expected.insert(expected.end(), {"Content-Type", "Content-Length"});
    EXPECT_THAT(names, ::testing::UnorderedElementsAreArray(expected));
  }
}

// The profile request carries the bearer token, while the settings request goes out without one.
TEST_F(HubClientTest, ProfileCombinesTheUserAndThePublicSettings) {
  auto profile = client().profile("tok-1");
  ASSERT_OK(profile);
  EXPECT_EQ(*profile, (AccountProfile{"alice", std::nullopt, 12.5, 100.0}));
  const auto settings = hub().requests(Endpoint::PublicSettings);
  ASSERT_EQ(settings.size(), 1u);
  EXPECT_EQ(settings[0].header("Authorization"), std::nullopt);
  ASSERT_EQ(hub().requests(Endpoint::Profile).size(), 1u);
  EXPECT_EQ(hub().requests(Endpoint::Profile)[0].header("Authorization"), "Bearer tok-1");

  struct Case {
    std::string_view name;
    Answer settings;
    AccountProfile profile;
  };
  const std::string settings_prefix =
      R"({"api_base_url":"","remote_agent_relay_url":"","remote_agent_oidc_provider_id":"",)";
  // A failed, unreadable or cut settings answer does not fail the profile. It only leaves the last
  // two fields empty. The cases show that the fourth field also stays empty unless the credits
  // flag is on and the rate is non-zero.
  const Case cases[] = {
      {"settings refused",
       Answer::json(R"({"reason":"down"})", 500),
       {"alice", std::nullopt, std::nullopt, std::nullopt}},
      {"settings unreadable",
       HubFake::data("{}"),
       {"alice", std::nullopt, std::nullopt, std::nullopt}},
      {"settings cut",
       Answer::json("{}").cut_at(Cut::BeforeHeaders),
       {"alice", std::nullopt, std::nullopt, std::nullopt}},
      {"credits enabled at rate 0",
       HubFake::data(settings_prefix + R"("credits_display_enabled":true})"),
       {"alice", std::nullopt, 12.5, std::nullopt}},
      {"credits disabled with a rate",
       HubFake::data(settings_prefix + R"("credits_display_rate":3})"),
       {"alice", std::nullopt, 12.5, std::nullopt}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    hub().answer(Endpoint::PublicSettings, c.settings);
    auto result = client().profile("tok-1");
    ASSERT_OK(result);
    EXPECT_EQ(*result, c.profile);
  }
}

// Only a failure of the profile request itself makes the call fail: 401 gives SessionExpired, a
// reason gives a Hub error, and a wrong-typed field gives the invalid-response text.
TEST_F(HubClientTest, ProfileFailsOnlyWithTheProfileRequest) {
  struct Case {
    std::string_view name;
    Answer profile;
    AppError::Kind kind;
    std::string text;
  };
  const Case cases[] = {
      {"401", Answer::json(R"({"data":{}})", 401), AppError::Kind::SessionExpired,
       std::string(kSessionExpired)},
      {"refused", Answer::json(R"({"reason":"banned"})", 403), AppError::Kind::Hub, "banned"},
      {"wrong type", HubFake::data(R"({"username":7})"), AppError::Kind::Hub,
       "Velmo 返回了无效响应（HTTP 200 OK）。"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    hub().answer(Endpoint::Profile, c.profile);
    auto result = client().profile("tok-1");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), c.kind);
    EXPECT_EQ(result.error().display(), c.text);
  }

  // A 401 answer's body is read like any other before the status counts.
  hub().answer(Endpoint::Profile, Answer::text(401, std::string(4096, 'x')).cut_at(Cut::MidBody));
  auto cut_401 = client().profile("tok-1");
  ASSERT_FALSE(cut_401.has_value());
  EXPECT_EQ(cut_401.error().kind(), AppError::Kind::Http);

  hub().answer(Endpoint::Profile, Answer::json("{}").cut_at(Cut::MidBody));
  auto cut = client().profile("tok-1");
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error().kind(), AppError::Kind::Http);
  EXPECT_TRUE(cut.error().display().starts_with("网络请求失败：")) << cut.error().display();
}

// Content-Type must be an image type. It is matched without regard to case, any parameters after
// ";" are dropped, and the type is lower-cased into the data URL. A control character, an empty
// body, a body over kMaxAvatarBytes (even when streamed), a never-ending stream, an error status
// or a cut body all give nullopt. A body of exactly kMaxAvatarBytes is accepted.
TEST_F(HubClientTest, AvatarIsFetchedIntoADataUrlWithinItsLimits) {
  const std::string png(10, '\x89');
  const std::string png_base64 = "iYmJiYmJiYmJiQ==";
  struct Case {
    std::string_view name;
    Answer avatar;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"image with a parameter", Answer::text(200, png).header("Content-Type", "IMAGE/PNG ; q=1"),
       "data:image/png;base64," + png_base64},
      {"exactly 1 MiB",
       Answer::text(200, std::string(hub::kMaxAvatarBytes, 'a')).header("Content-Type", "image/x"),
       "data:image/x;base64," +
           encoding::base64_encode(encoding::as_bytes(std::string(hub::kMaxAvatarBytes, 'a')))},
      {"streamed in pieces",
       Answer::text(200)
           .header("Content-Type", "image/gif")
           .streamed({testbed::Chunk("GI"), testbed::Chunk("F")}),
       "data:image/gif;base64,R0lG"},
      {"not an image", Answer::text(200, png).header("Content-Type", "text/html"), std::nullopt},
      {"no content type", Answer::text(200, png), std::nullopt},
      {"control character in the type",
       Answer::text(200, png).header("Content-Type", "image/png\x01"), std::nullopt},
      {"empty body", Answer::text(200).header("Content-Type", "image/png"), std::nullopt},
      {"one byte too many",
       Answer::text(200, std::string(hub::kMaxAvatarBytes + 1, 'a'))
           .header("Content-Type", "image/png"),
       std::nullopt},
      {"streamed past the limit",
       Answer::text(200)
           .header("Content-Type", "image/png")
           .streamed({testbed::Chunk(std::string(hub::kMaxAvatarBytes, 'a')), testbed::Chunk("b")}),
       std::nullopt},
      {"streamed without end",
       Answer::text(200).header("Content-Type", "image/png").repeat_without_end(png), std::nullopt},
      {"error status", Answer::text(404, png).header("Content-Type", "image/png"), std::nullopt},
      {"cut body", Answer::text(200, png).header("Content-Type", "image/png").cut_at(Cut::MidBody),
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    hub().answer_avatar("a.png", c.avatar);
    // The URL passed in has spaces and a newline around it, which are trimmed before the fetch.
    EXPECT_EQ(client().avatar_data_url("  " + hub().avatar_url("a.png") + "\n"), c.expected);
  }

  // The avatar is fetched without the session's token.
  const auto fetched = hub().avatar_requests();
  ASSERT_FALSE(fetched.empty());
  EXPECT_EQ(fetched[0].header("Authorization"), std::nullopt);

  // Through the profile, the avatar ends up in the record.
  hub().answer_avatar("me.png", Answer::text(200, png).header("Content-Type", "image/png"));
  hub().answer(Endpoint::Profile, HubFake::data(R"({"username":"u","avatar_url":")" +
                                                hub().avatar_url("me.png") + R"("})"));
  auto profile = client().profile("tok-1");
  ASSERT_OK(profile);
  EXPECT_EQ(profile->avatar, "data:image/png;base64," + png_base64);
}

// An image data URL is returned, trimmed, without any request. Its "data:" prefix must be
// lower-case and its total length must be at most kMaxAvatarDataUrlBytes. Non-image data URLs,
// plain http, relative paths and empty text give nullopt, and the empty request log proves nothing
// was fetched.
TEST_F(HubClientTest, AvatarDataUrlsAndOtherSchemesAreNotFetched) {
  const std::string prefix = "data:image/png;base64,";
  // The URL is exactly at the limit, so appending one "A" goes one byte over it.
  const std::string largest =
      prefix + std::string(hub::kMaxAvatarDataUrlBytes - prefix.size(), 'A');
  EXPECT_EQ(client().avatar_data_url(" " + largest + " "), largest);
  EXPECT_EQ(client().avatar_data_url(largest + "A"), std::nullopt);
  EXPECT_EQ(client().avatar_data_url("data:text/plain;base64,AA=="), std::nullopt);
  EXPECT_EQ(client().avatar_data_url("DATA:image/png;base64,AA=="), std::nullopt);
  std::string http_url = hub().avatar_url("a.png");
  // Replaces the first five characters, "https", with "http". This relies on the bed URL starting
  // with https.
  http_url.replace(0, 5, "http");
  EXPECT_EQ(client().avatar_data_url(http_url), std::nullopt);
  EXPECT_EQ(client().avatar_data_url(""), std::nullopt);
  EXPECT_EQ(client().avatar_data_url("/relative.png"), std::nullopt);
  EXPECT_TRUE(bed().requests().empty());
}

// The keys come back in the order the fake sent them. api_base_url is taken from the public
// settings after normalisation, and a blank value falls back to the compiled-in address.
TEST_F(HubClientTest, KeyListNeedsTheKeysAndTheSettings) {
  auto list = client().list_keys("tok-1");
  ASSERT_OK(list);
  ASSERT_EQ(list->keys.size(), 2u);
  EXPECT_EQ(list->keys[0].id, 2);
  EXPECT_EQ(list->keys[1].id, 1);
  EXPECT_EQ(list->api_base_url, "https://api.velmo.example/v1");

  hub().answer(Endpoint::PublicSettings,
               HubFake::data(R"({"api_base_url":" 'https://Api.Example.test/gw/' ",)"
                             R"("remote_agent_relay_url":"","remote_agent_oidc_provider_id":""})"));
  auto quoted = client().list_keys("tok-1");
  ASSERT_OK(quoted);
  EXPECT_EQ(quoted->api_base_url, "https://api.example.test/gw/v1");

  hub().answer(Endpoint::PublicSettings,
               HubFake::data(R"({"api_base_url":"","remote_agent_relay_url":"",)"
                             R"("remote_agent_oidc_provider_id":""})"));
  auto blank = client().list_keys("tok-1");
  ASSERT_OK(blank);
  EXPECT_EQ(blank->api_base_url, hub::kPublicApiBaseUrl);

  struct Case {
    std::string_view name;
    Endpoint endpoint;
    Answer answer;
    AppError::Kind kind;
    std::string text;
  };
  // A failure of either request fails the whole list. That includes settings whose api_base_url
  // does not normalise, which is reported as Invalid, not Hub.
  const Case cases[] = {
      {"settings refused", Endpoint::PublicSettings,
       Answer::json(R"({"message":"maintenance"})", 503), AppError::Kind::Hub, "maintenance"},
      {"api base refused", Endpoint::PublicSettings,
       HubFake::data(R"({"api_base_url":"http://api.example.test","remote_agent_relay_url":"",)"
                     R"("remote_agent_oidc_provider_id":""})"),
       AppError::Kind::Invalid, "Velmo API 地址无效。"},
      {"keys expired", Endpoint::Keys, Answer::text(401, "nope"), AppError::Kind::SessionExpired,
       std::string(kSessionExpired)},
      {"keys without items", Endpoint::Keys, HubFake::data("{}"), AppError::Kind::Hub,
       "Velmo 返回了无效响应（HTTP 200 OK）。"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // serve_defaults clears earlier overrides, so only this case's endpoint differs from the
    // default answers.
    hub().serve_defaults();
    hub().answer(c.endpoint, c.answer);
    auto result = client().list_keys("tok-1");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), c.kind);
    EXPECT_EQ(result.error().display(), c.text);
  }
}

// Each of these calls reads its body under the same cap. An unending body fails with the transport
// text once 8388608 bytes are exceeded, instead of hanging or growing without bound.
TEST_F(HubClientTest, AnAnswerWithoutEndFailsAtItsLimit) {
  struct Case {
    std::string_view name;
    Endpoint endpoint;
    std::function<Result<void>(const HubClient&)> call;
  };
  const auto done = [](const auto& r) -> Result<void> {
    if (r.has_value()) return ok();
    return r.error();
  };
  const Case cases[] = {
      {"profile", Endpoint::Profile, [&](const HubClient& c) { return done(c.profile("t")); }},
      {"key list", Endpoint::Keys, [&](const HubClient& c) { return done(c.list_keys("t")); }},
      {"refresh", Endpoint::Refresh, [&](const HubClient& c) { return done(c.refresh("r")); }},
      {"credential", Endpoint::Credential,
       [&](const HubClient& c) { return done(c.get_managed_credential("t")); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    hub().serve_defaults();
    // The body opens a JSON string and never closes it, so only the size limit can end the read.
    hub().answer(c.endpoint,
                 Answer::json(R"({"data":{"x":")").repeat_without_end(std::string(4096, 'x')));
    const Result<void> result = c.call(client());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().display(),
              "网络请求失败：Answer body larger than the limit of 8388608 bytes");
  }
}

// Marking an announcement read accepts any non-null data, whether true or an object. Null data
// gives kMissingData, and a 401 gives the session-expired text even though its data is true.
TEST_F(HubClientTest, AnnouncementsAndMarkingThemRead) {
  auto list = client().announcements("tok-1");
  ASSERT_OK(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].notify_mode, "popup");

  struct Case {
    std::string_view name;
    Answer answer;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {"data true", HubFake::data("true"), std::nullopt},
      {"data an object", HubFake::data(R"({"read":true})"), std::nullopt},
      {"data null", HubFake::data("null"), std::string(kMissingData)},
      {"401", Answer::json(R"({"data":true})", 401), std::string(kSessionExpired)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    hub().answer(Endpoint::MarkRead, c.answer);
    auto marked = client().mark_announcement_read("tok-1", 7);
    if (c.error) {
      ASSERT_FALSE(marked.has_value());
      EXPECT_EQ(marked.error().display(), *c.error);
    } else {
      EXPECT_OK(marked);
    }
  }
}

// The exchange returns the fake's tokens and lifetime unchanged. A refresh answer holding only an
// access token leaves the other two fields empty.
TEST_F(HubClientTest, SessionCallsReturnWhatTheHubSent) {
  auto exchanged = client().exchange_authorization("c", "v");
  ASSERT_OK(exchanged);
  EXPECT_EQ(*exchanged, (HubSession{std::string(HubFake::kAccessToken),
                                    std::string(HubFake::kRefreshToken), HubFake::kExpiresIn}));

  hub().answer(Endpoint::Refresh, HubFake::data(R"({"access_token":"only"})"));
  auto refreshed = client().refresh("r");
  ASSERT_OK(refreshed);
  EXPECT_EQ(*refreshed, (HubSession{"only", std::nullopt, std::nullopt}));

  // A 401 means an expired session even when the body carries a valid-looking payload.
  hub().answer(Endpoint::Refresh, Answer::json(R"({"data":{"access_token":"x"}})", 401));
  auto expired = client().refresh("r");
  ASSERT_FALSE(expired.has_value());
  EXPECT_TRUE(expired.error().is_session_expired());

  // A lifetime sent as text makes the payload unreadable, which gives a Hub error with the
  // invalid-response text.
  hub().answer(Endpoint::Token, HubFake::data(R"({"access_token":"a","expires_in":"soon"})"));
  auto unreadable = client().exchange_authorization("c", "v");
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_EQ(unreadable.error(), AppError::hub("Velmo 返回了无效响应（HTTP 200 OK）。"));
}

// logout returns nothing and must come back for every kind of answer. Each answer must still have
// received exactly one request.
TEST_F(HubClientTest, LogoutIgnoresEveryAnswerAndFailure) {
  const Answer answers[] = {
      Answer::json(R"({"reason":"no"})", 500),
      Answer::text(200, "not json"),
      Answer::json("{}").cut_at(Cut::BeforeHeaders),
      Answer::json(std::string(4096, 'x')).cut_at(Cut::MidBody),
      // The body is never waited for: a hub that sends its headers and then stalls does not
      // hold up the sign-out.
      Answer::text(200)
          .header("Content-Type", "text/plain")
          .streamed({{"late", testbed::kForever}}),
  };
  for (const auto& a : answers) {
    hub().answer(Endpoint::Logout, a);
    client().logout("r");
  }
  EXPECT_EQ(hub().requests(Endpoint::Logout).size(), std::size(answers));

  // A hub that cannot be reached at all.
  const std::string base = hub().base_url();
  const http::ClientOptions options = hub().client_options();
  bed().stop();
  auto offline = VELMO_MUST(HubClient::create_for_testing(base, options));
  // Even when the hub cannot be reached, logout returns, while refresh reports the failure as an
  // Http error.
  offline.logout(std::nullopt);
  auto refused = offline.refresh("r");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), AppError::Kind::Http);
}

// The relay URL and provider id are passed on exactly as sent, spaces and tab included. If either
// one is blank after trimming, the settings are refused as not configured.
TEST_F(HubClientTest, RemoteAgentSettingsMustNameRelayAndProvider) {
  auto settings = client().remote_agent_settings();
  ASSERT_OK(settings);
  EXPECT_EQ(settings->relay_url, HubFake::kRelayUrl);
  EXPECT_EQ(settings->oidc_provider_id, HubFake::kOidcProviderId);

  hub().answer(Endpoint::PublicSettings,
               HubFake::data(R"({"api_base_url":"","remote_agent_relay_url":" https://r ",)"
                             R"("remote_agent_oidc_provider_id":"\tp "})"));
  auto untrimmed = client().remote_agent_settings();
  ASSERT_OK(untrimmed);
  EXPECT_EQ(untrimmed->relay_url, " https://r ");
  EXPECT_EQ(untrimmed->oidc_provider_id, "\tp ");

  for (std::string_view blank :
       {R"("remote_agent_relay_url":"   ","remote_agent_oidc_provider_id":"p")",
        R"("remote_agent_relay_url":"https://r","remote_agent_oidc_provider_id":"")"}) {
    SCOPED_TRACE(blank);
    hub().answer(Endpoint::PublicSettings,
                 HubFake::data(R"({"api_base_url":"",)" + std::string(blank) + "}"));
    auto refused = client().remote_agent_settings();
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), AppError::invalid("Velmo Remote Agent 尚未配置。"));
  }

  // Unlike the credential, a 404 here is a plain Hub error carrying its reason.
  hub().answer(Endpoint::PublicSettings, Answer::json(R"({"reason":"off"})", 404));
  auto missing = client().remote_agent_settings();
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), AppError::hub("off"));
}

// A 404 means no credential, whatever its body, even one that is cut. Null data still gives
// kMissingData, and 401 and 403 are errors as usual.
TEST_F(HubClientTest, ManagedCredentialIsNoneOn404) {
  struct Case {
    std::string_view name;
    Answer answer;
    std::optional<std::uint32_t> version;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {"404 with JSON", Answer::json(R"({"reason":"none"})", 404), std::nullopt, std::nullopt},
      {"404 with HTML", Answer::text(404, "<html/>"), std::nullopt, std::nullopt},
      {"404 whose body is cut", Answer::text(404, std::string(4096, 'x')).cut_at(Cut::MidBody),
       std::nullopt, std::nullopt},
      {"a credential", HubFake::data(R"({"version":2,"credential":{"k":"v"}})"), 2u, std::nullopt},
      {"data null", HubFake::data("null"), std::nullopt, std::string(kMissingData)},
      {"401", Answer::text(401), std::nullopt, std::string(kSessionExpired)},
      {"403", Answer::json(R"({"message":"not yours"})", 403), std::nullopt, "not yours"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    hub().answer(Endpoint::Credential, c.answer);
    auto credential = client().get_managed_credential("tok-1");
    if (c.error) {
      ASSERT_FALSE(credential.has_value());
      EXPECT_EQ(credential.error().display(), *c.error);
      continue;
    }
    ASSERT_OK(credential);
    if (!c.version) {
      EXPECT_EQ(*credential, std::nullopt);
      continue;
    }
    ASSERT_TRUE(credential->has_value());
    EXPECT_EQ((*credential)->version, *c.version);
    EXPECT_EQ((*credential)->credential, ordered_json::parse(R"({"k":"v"})"));
  }

  // Only a 404 stops at the head: any other answer's body is read first, so a 401 whose body
  // is cut is a transport failure, not an expired session.
  hub().answer(Endpoint::Credential,
               Answer::text(401, std::string(4096, 'x')).cut_at(Cut::MidBody));
  auto cut_401 = client().get_managed_credential("tok-1");
  ASSERT_FALSE(cut_401.has_value());
  EXPECT_EQ(cut_401.error().kind(), AppError::Kind::Http);
}

// Storing succeeds on any non-null data, including 0, a string, an empty list or an object. Only
// null data is refused, as kMissingData.
TEST_F(HubClientTest, StoringTheCredentialNeedsAnyPayload) {
  const auto value = ordered_json::parse(R"({"version":1})");
  for (std::string_view data : {"0", "\"stored\"", "[]", R"({"version":1,"credential":null})"}) {
    SCOPED_TRACE(data);
    hub().answer(Endpoint::StoreCredential, HubFake::data(data));
    EXPECT_OK(client().put_managed_credential("tok-1", value));
  }
  hub().answer(Endpoint::StoreCredential, HubFake::data("null"));
  auto missing = client().put_managed_credential("tok-1", value);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), AppError::hub(std::string(kMissingData)));
}

// A refused authorisation passes the hub's reason through as a Hub error.
TEST_F(HubClientTest, AppAuthorisationGivesTheCode) {
  auto code = client().authorize_remote_agent_oidc("tok-1", ordered_json::object());
  ASSERT_OK(code);
  EXPECT_EQ(code->code, HubFake::kAuthorizationCode);

  hub().answer(Endpoint::Authorize, Answer::json(R"({"reason":"provider mismatch"})", 400));
  auto refused = client().authorize_remote_agent_oidc("tok-1", ordered_json::object());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), AppError::hub("provider mismatch"));
}

// A path that cannot be resolved against the base fails with an Invalid error before anything is
// sent, as the empty request log shows.
TEST_F(HubClientTest, APathThatCannotBeResolvedSendsNothing) {
  const AppError unresolvable = AppError::invalid("无法创建 Velmo API 请求地址。");
  EXPECT_EQ(client().get("https://[::1", std::nullopt).error(), unresolvable);
  EXPECT_EQ(client().post_public("https://[::1", ordered_json::object()).error(), unresolvable);
  EXPECT_EQ(client().put_authorized("https://[::1", "t", nullptr).error(), unresolvable);
  EXPECT_TRUE(bed().requests().empty());
}

// A 302 is treated as an invalid answer and its Location is never followed. Only one request
// reaches the endpoint, and none reaches "/x".
TEST_F(HubClientTest, NoRequestIsRetriedOrRedirected) {
  hub().answer(Endpoint::Announcements, Answer::text(302).header("Location", bed().url("/x")));
  auto redirected = client().announcements("tok-1");
  ASSERT_FALSE(redirected.has_value());
  EXPECT_EQ(redirected.error(), AppError::hub("Velmo 返回了无效响应（HTTP 302 Found）。"));

  EXPECT_EQ(hub().requests(Endpoint::Announcements).size(), 1u);
  for (const auto& request : bed().requests())
    EXPECT_NE(request.path, "/x");
}

TEST_F(HubClientTest, APostIsSentOnceWhenTheHubDropsAKeptConnection) {
  // An earlier answer leaves a connection open; the hub reads the next request and closes the
  // connection without answering. Sent again, a refresh token would be spent twice.
  struct Case {
    std::string_view name;
    Endpoint endpoint;
    std::function<std::optional<AppError::Kind>(const HubClient&)> failure;
  };
  const Case cases[] = {
      {"refresh", Endpoint::Refresh,
       [](const HubClient& c) { return failure_kind(c.refresh("r-1")); }},
      {"code exchange", Endpoint::Token,
       [](const HubClient& c) {
         return failure_kind(c.exchange_authorization("code", "verifier"));
       }},
      {"mark read", Endpoint::MarkRead,
       [](const HubClient& c) { return failure_kind(c.mark_announcement_read("tok-1", 7)); }},
      {"app authorisation", Endpoint::Authorize,
       [](const HubClient& c) {
         return failure_kind(c.authorize_remote_agent_oidc("tok-1", ordered_json::object()));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bed().clear_requests();
    // A successful GET first leaves a kept-open connection. The queued answer then closes that
    // connection before any headers are sent.
    ASSERT_OK(client().announcements("tok-1"));
    hub().enqueue(c.endpoint, Answer::json("{}").cut_at(Cut::BeforeHeaders));

    // The call must fail with Http rather than be sent again on a new connection, so the endpoint
    // logs exactly one request.
    EXPECT_EQ(c.failure(client()), AppError::Kind::Http);
    EXPECT_EQ(hub().requests(c.endpoint).size(), 1u);
  }
}

}  // namespace
}  // namespace velmo
