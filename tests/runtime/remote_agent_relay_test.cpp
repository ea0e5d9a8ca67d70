// The relay sign-in and the agent credential step, against the hub and relay of a test bed.

#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>

#include <array>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/encoding.h"
#include "core/json.h"
#include "core/url.h"
#include "runtime/remote_agent.h"
#include "support/test_support.h"
#include "testbed/hub_fake.h"
#include "testbed/relay_fake.h"
#include "testbed/testbed.h"

namespace velmo::remote_agent {
namespace {

namespace stdfs = std::filesystem;
using json::ordered_json;
using testbed::Answer;
using testbed::HubFake;
using testbed::LoggedRequest;
using testbed::RelayFake;
using testbed::TestBed;
using HubEndpoint = HubFake::Endpoint;
using RelayEndpoint = RelayFake::Endpoint;

// Parses a URL written into a test; bad text records a non-fatal failure and yields a placeholder
// URL, so the test goes on to its later checks instead of dereferencing an empty result.
url::Url must_parse(std::string_view text) {
  auto parsed = url::Url::parse(text);
  if (!parsed) ADD_FAILURE() << "not a URL: " << text;
  return parsed.value_or(*url::Url::parse("https://invalid.example/"));
}

// Checks that `r` failed with `kind`; an empty `text` checks the kind alone. ASSERT_FALSE only
// leaves this helper, so the calling test keeps running.
template <typename T>
void expect_error(const Result<T>& r, AppError::Kind kind, std::string_view text) {
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), kind) << r.error().display();
  if (!text.empty()) {
    EXPECT_EQ(r.error().detail(), text);
  }
}

constexpr std::string_view kSignIn =
    "https://hub.velmo.example/authorize?response_type=code&client_id=c&redirect_uri="
    "https%3A%2F%2Frelay.velmo.example%2Fcb&code_challenge=cc&code_challenge_method=S256&"
    "scope=openid&nonce=n&state=s1";

// The same query holds two redirect_uri and two state values, to show the two functions reading
// duplicates from opposite ends.
TEST(RelayRequestTest, AuthorisationRequestTakesLastValuesAndCallbackTheFirst) {
  const url::Url sign_in = must_parse(
      "https://hub.velmo.example/authorize?redirect_uri=https%3A%2F%2Frelay.velmo.example%2Fa"
      "&state=s1&scope=openid+email&redirect_uri=https%3A%2F%2Frelay.velmo.example%2Fb"
      "&state=s2&client_id=relay&extra=1");
  // The request always has the same seven fields in this order, with an absent field written as an
  // empty string. A repeated name takes its last value, so redirect_uri ends in /b. `+` decodes to
  // a space, giving "openid email". Both state and the unknown `extra` are dropped.
  const ordered_json request = parse_oidc_request(sign_in);
  EXPECT_EQ(VELMO_MUST(json::write_compact(request)),
            R"({"response_type":"","client_id":"relay",)"
            R"("redirect_uri":"https://relay.velmo.example/b","code_challenge":"",)"
            R"("code_challenge_method":"","scope":"openid email","nonce":""})");

  // The callback instead keeps the first redirect_uri (/a) and the first state (s1). The code is
  // form-encoded, so "code a+b" becomes "code+a%2Bb": the space turns into `+` and the literal `+`
  // into %2B.
  auto callback = relay_callback_url(sign_in, "code a+b");
  ASSERT_OK(callback);
  EXPECT_EQ(callback->serialize(), "https://relay.velmo.example/a?code=code+a%2Bb&state=s1");
}

TEST(RelayRequestTest, CallbackGoesOnlyToTheRelaysOwnHostOverHttps) {
  struct Case {
    std::string_view name;
    std::string_view query;
    std::optional<std::string_view> callback;  // none: refused with `error`
    std::string_view error;
  };
  // The accepted cases must be https on the relay's exact host, with any port. A query already on
  // redirect_uri is kept, and code and state are added after it (x=1&y, then code=c1&state=s).
  // Refused are a missing redirect_uri or state, a relative or http target, another host, a
  // sub-domain, and a host hidden behind `user@`.
  const Case cases[] = {
      {"plain", "redirect_uri=https://relay.velmo.example/cb&state=s",
       "https://relay.velmo.example/cb?code=c1&state=s", ""},
      {"query kept", "redirect_uri=https%3A%2F%2Frelay.velmo.example%2Fcb%3Fx%3D1%26y&state=s",
       "https://relay.velmo.example/cb?x=1&y&code=c1&state=s", ""},
      {"another port on the relay's host",
       "redirect_uri=https%3A%2F%2Frelay.velmo.example%3A8443%2Fcb&state=s",
       "https://relay.velmo.example:8443/cb?code=c1&state=s", ""},
      {"no redirect_uri", "state=s", std::nullopt, "Relay 登录请求缺少回调地址。"},
      {"no state", "redirect_uri=https://relay.velmo.example/cb", std::nullopt,
       "Relay 登录请求缺少状态。"},
      {"relative redirect_uri", "redirect_uri=/cb&state=s", std::nullopt,
       "Relay 登录回调地址无效。"},
      {"http", "redirect_uri=http://relay.velmo.example/cb&state=s", std::nullopt,
       "Relay 登录回调地址无效。"},
      {"another host", "redirect_uri=https://collector.example/cb&state=s", std::nullopt,
       "Relay 登录回调地址无效。"},
      {"a sub-domain", "redirect_uri=https://x.relay.velmo.example/cb&state=s", std::nullopt,
       "Relay 登录回调地址无效。"},
      {"credentials before the host",
       "redirect_uri=https%3A%2F%2Frelay.velmo.example%40collector.example%2Fcb&state=s",
       std::nullopt, "Relay 登录回调地址无效。"},
  };
  // SCOPED_TRACE tags each failure with its case name, since all cases share one test.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = relay_callback_url(
        must_parse("https://hub.velmo.example/authorize?" + std::string(c.query)), "c1");
    if (c.callback) {
      ASSERT_OK(r);
      EXPECT_EQ(r->serialize(), *c.callback);
    } else {
      // Every refusal here is of kind Hub, and its detail is compared exactly.
      expect_error(r, AppError::Kind::Hub, c.error);
    }
  }
}

TEST(RelayRequestTest, NativeCallbackMustBeTheProvidersAuthFlowWithAPendingToken) {
  struct Case {
    std::string_view name;
    std::string_view location;
    std::optional<std::string_view> pending;
    std::string_view error;
  };
  constexpr std::string_view kBad = "Relay 返回了无效原生回调。";
  constexpr std::string_view kFailed = "Relay 登录回调失败。";
  constexpr std::string_view kNoPending = "Relay 回调缺少 pending token。";
  // The scheme is compared without regard to case, but the host and the path naming the provider
  // must match exactly; a trailing slash fails too. flow must be auth, and any error parameter
  // fails, even an empty one. pending takes its last occurrence, form-decoded ("b%2Bc+d" becomes
  // "b+c d"), and it fails when that last value is empty, even if an earlier one was not.
  const Case cases[] = {
      {"plain", "velmochat://oauth/velmo?flow=auth&pending=p1", "p1", ""},
      {"encoded, last occurrence", "velmochat://oauth/velmo?pending=a&flow=auth&pending=b%2Bc+d",
       "b+c d", ""},
      {"scheme in capitals", "VELMOCHAT://oauth/velmo?flow=auth&pending=p1", "p1", ""},
      {"another scheme", "velmo://oauth/velmo?flow=auth&pending=p1", std::nullopt, kBad},
      {"another host", "velmochat://auth/velmo?flow=auth&pending=p1", std::nullopt, kBad},
      {"host in capitals", "velmochat://OAUTH/velmo?flow=auth&pending=p1", std::nullopt, kBad},
      {"another provider", "velmochat://oauth/other?flow=auth&pending=p1", std::nullopt, kBad},
      {"provider with a trailing slash", "velmochat://oauth/velmo/?flow=auth&pending=p1",
       std::nullopt, kBad},
      {"https", "https://oauth/velmo?flow=auth&pending=p1", std::nullopt, kBad},
      {"flow login", "velmochat://oauth/velmo?flow=login&pending=p1", std::nullopt, kFailed},
      {"no flow", "velmochat://oauth/velmo?pending=p1", std::nullopt, kFailed},
      {"error present", "velmochat://oauth/velmo?flow=auth&error=denied&pending=p1", std::nullopt,
       kFailed},
      {"empty error present", "velmochat://oauth/velmo?flow=auth&error&pending=p1", std::nullopt,
       kFailed},
      {"empty pending", "velmochat://oauth/velmo?flow=auth&pending=", std::nullopt, kNoPending},
      {"last pending empty", "velmochat://oauth/velmo?flow=auth&pending=p1&pending=", std::nullopt,
       kNoPending},
      {"no pending", "velmochat://oauth/velmo?flow=auth", std::nullopt, kNoPending},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // "velmo" is the provider id that the callback's path must name.
    auto r = pending_from_native_callback(must_parse(c.location), "velmo");
    if (c.pending) {
      ASSERT_OK(r);
      EXPECT_EQ(*r, *c.pending);
    } else {
      expect_error(r, AppError::Kind::Hub, c.error);
    }
  }
}

// A hub and a relay on one test bed, the relay under its own name; paths in a fresh folder.
class RelayTest : public ::testing::Test {
 protected:
  // The bed must start before the fakes, which attach to it. Defaults are served before the hub
  // client is made from the hub fake's URL and options. These are optionals because each is built
  // from a value only available here.
  void SetUp() override {
    m_bed.emplace(VELMO_MUST(TestBed::start(RelayFake::bed_options())));
    m_hub.emplace(*m_bed);
    m_hub->serve_defaults();
    m_relay.emplace(*m_bed);
    m_relay->serve_defaults();
    m_client.emplace(
        VELMO_MUST(HubClient::create_for_testing(m_hub->base_url(), m_hub->client_options())));
  }

  // These accessors dereference the optionals, so they are usable only after SetUp.
  TestBed& bed() { return *m_bed; }
  HubFake& hub() { return *m_hub; }
  RelayFake& relay() { return *m_relay; }
  const HubClient& client() { return *m_client; }
  // Each call builds a fresh relay client from the relay fake's options.
  RelayClient relay_client() { return VELMO_MUST(RelayClient::create(relay().client_options())); }
  // All app paths sit under the fixture's temporary folder, so a test's key file never outlives
  // it.
  AppPaths paths() const { return VELMO_MUST(AppPaths::from_root(m_dir.path() / "VelmoDesktop")); }
  stdfs::path key_path() const { return access_key_path(paths()); }
  // A session carrying only the hub fake's access token; the other two fields stay empty.
  HubSession session() const { return HubSession{std::string(HubFake::kAccessToken), {}, {}}; }

  // Runs the credential step, collecting its texts.
  Result<void> run_step() {
    m_texts.clear();
    return credential_step(
        paths(), client(), session(), [this](std::string_view text) { m_texts.emplace_back(text); },
        relay().client_options());
  }

  // Builds the public-settings JSON by joining strings. The values go in unescaped, so they must
  // not contain quotes or backslashes.
  std::string settings(std::string_view relay_url, std::string_view provider) {
    return R"({"api_base_url":"","remote_agent_relay_url":")" + std::string(relay_url) +
           R"(","remote_agent_oidc_provider_id":")" + std::string(provider) + R"("})";
  }

  // Progress texts of the latest run_step, compared whole by the tests.
  std::vector<std::string> m_texts;
  // For each test's lifetime, both CA-bundle variables name a file that does not exist, so the
  // clients cannot pick certificates up from these variables.
  testing::ScopedEnv m_cert_file{"SSL_CERT_FILE", "/nonexistent/ca.pem"};
  testing::ScopedEnv m_curl_bundle{"CURL_CA_BUNDLE", "/nonexistent/ca.pem"};
  // Declared before the bed and fakes, so those are destroyed first and the folder and variables
  // last.
  testing::TempDir m_dir;
  std::optional<TestBed> m_bed;
  std::optional<HubFake> m_hub;
  std::optional<RelayFake> m_relay;
  std::optional<HubClient> m_client;
};

TEST_F(RelayTest, ParamsRequestCarriesTheProofHashAndKeyAndNeedsASignInPageOnTheHub) {
  const std::string hash = proof_hash("p");
  // The key starts with `+`, `/` and `=`. The query must percent-encode all three, as A%2B%2F%3D,
  // or the relay would read a different key.
  const std::string key = "A+/=" + std::string(40, 'x');
  auto page = relay_params(relay_client(), "velmo", hash, key);
  ASSERT_OK(page);
  // The page returned is the sign-in page, which lies on the hub's host.
  EXPECT_EQ(page->host(), std::optional<std::string>("hub.velmo.example"));
  const auto sent = relay().requests(RelayEndpoint::Params);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].query, "proofHash=" + hash + "&publicKey=A%2B%2F%3D" + std::string(40, 'x'));
  // The request reaches the bed, but it is addressed to the relay's own name in the Host header.
  EXPECT_EQ(sent[0].header("Host"), std::optional<std::string>("relay.velmo.example"));

  struct Case {
    std::string_view name;
    Answer answer;
    AppError::Kind kind;
    std::string_view error;  // empty: the kind says enough
  };
  // A non-2xx status or a redirect gives a Hub error with a fixed text. A body that is not JSON,
  // has no string `url`, repeats `url` or is cut off gives an Http error. A relative URL is
  // invalid. An http URL, or any host other than the hub's, is refused as not a sign-in address.
  // That includes a host with a suffix added and the relay's own host.
  const Case cases[] = {
      {"refused", Answer::json(R"({"url":"https://hub.velmo.example/a"})", 500),
       AppError::Kind::Hub, "Relay 无法创建 Velmo 登录请求。"},
      {"a redirect", Answer::text(302).header("Location", "https://hub.velmo.example/a"),
       AppError::Kind::Hub, "Relay 无法创建 Velmo 登录请求。"},
      {"not JSON", Answer::text(200, "<html>"), AppError::Kind::Http, ""},
      {"no url", Answer::json(R"({"href":"https://hub.velmo.example/a"})"), AppError::Kind::Http,
       ""},
      {"url twice",
       Answer::json(R"({"url":"https://hub.velmo.example/a","url":"https://hub.velmo.example/b"})"),
       AppError::Kind::Http, ""},
      {"url a number", Answer::json(R"({"url":7})"), AppError::Kind::Http, ""},
      {"cut mid-answer",
       Answer::json(R"({"url":"https://hub.velmo.example/a"})").cut_at(testbed::Cut::MidBody),
       AppError::Kind::Http, ""},
      {"url relative", Answer::json(R"({"url":"/authorize"})"), AppError::Kind::Hub,
       "Relay 返回了无效登录地址。"},
      {"url http", Answer::json(R"({"url":"http://hub.velmo.example/authorize"})"),
       AppError::Kind::Hub, "Relay 返回了非 Velmo 登录地址。"},
      {"url on another host", Answer::json(R"({"url":"https://hub.velmo.example.evil/a"})"),
       AppError::Kind::Hub, "Relay 返回了非 Velmo 登录地址。"},
      {"url on the relay", Answer::json(R"({"url":"https://relay.velmo.example/authorize"})"),
       AppError::Kind::Hub, "Relay 返回了非 Velmo 登录地址。"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Queues this case's answer for the next Params request, so each case meets exactly one bad
    // answer.
    relay().enqueue(RelayEndpoint::Params, c.answer);
    expect_error(relay_params(relay_client(), "velmo", hash, key), c.kind, c.error);
  }

  // The host differs from the hub's only in case, and it carries a port. It is accepted, and the
  // port stays on the returned URL (257).
  relay().enqueue(RelayEndpoint::Params,
                  Answer::json(R"({"url":"https://HUB.velmo.example:8443/authorize?x=1"})"));
  auto with_port = relay_params(relay_client(), "velmo", hash, key);
  ASSERT_OK(with_port);
  EXPECT_EQ(with_port->port(), std::optional<uint16_t>(8443));
}

TEST_F(RelayTest, CallbackMustRedirectWithAPlainLocation) {
  const url::Url callback = must_parse(RelayFake::url_of(RelayEndpoint::Callback) + "?code=c");
  struct Case {
    std::string_view name;
    Answer answer;
    std::optional<std::string_view> target;
    std::string_view error;
  };
  // Only a redirect counts: 302 and 307 pass, but a 200 with a Location does not. The Location
  // must be present and ASCII, where a non-ASCII one reads as missing, and it must be absolute.
  // Since the body is not read, a cut after the head still succeeds. A cut before the head is a
  // transport failure.
  const Case cases[] = {
      {"302", Answer::text(302).header("Location", "velmochat://oauth/velmo?flow=auth&pending=p"),
       "velmochat://oauth/velmo?flow=auth&pending=p", ""},
      {"307 with a body", Answer::text(307, "moved").header("Location", "velmochat://oauth/x"),
       "velmochat://oauth/x", ""},
      {"200", Answer::text(200).header("Location", "velmochat://oauth/velmo"), std::nullopt,
       "Relay OIDC 回调没有返回原生应用。"},
      {"400", Answer::text(400), std::nullopt, "Relay OIDC 回调没有返回原生应用。"},
      {"302 without Location", Answer::text(302), std::nullopt, "Relay OIDC 回调缺少 Location。"},
      {"302 with a non-ASCII Location",
       Answer::text(302).header("Location", "velmochat://oauth/velmo?pending=\xc3\xa9"),
       std::nullopt, "Relay OIDC 回调缺少 Location。"},
      {"302 with a relative Location", Answer::text(302).header("Location", "/native"),
       std::nullopt, "Relay 原生回调地址无效。"},
      // The body is never read, so a connection dropped after the head loses nothing.
      {"302 cut after its head",
       Answer::text(302, "moved")
           .header("Location", "velmochat://oauth/y")
           .cut_at(testbed::Cut::AfterHeaders),
       "velmochat://oauth/y", ""},
      {"cut before the head", Answer::text(302).cut_at(testbed::Cut::BeforeHeaders), std::nullopt,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    relay().enqueue(RelayEndpoint::Callback, c.answer);
    auto r = exchange_relay_callback(relay_client(), callback);
    if (c.target) {
      ASSERT_OK(r);
      EXPECT_EQ(r->serialize(), *c.target);
    } else {
      // An empty expected text marks a transport failure, of kind Http and with any detail.
      // Otherwise the kind is Hub and the text must match.
      expect_error(r, c.error.empty() ? AppError::Kind::Http : AppError::Kind::Hub, c.error);
    }
  }
}

TEST_F(RelayTest, FinaliseGivesTheTokenAsSentOnlyWhenTheRelayConfirms) {
  // One bundle serves every case, so a failure cannot come from a different key.
  const SecretBundle bundle = VELMO_MUST(make_secret_bundle());
  struct Case {
    std::string_view name;
    Answer answer;
    std::optional<std::string_view> token;
    AppError::Kind kind;
    std::string_view error;
  };
  // The token comes back byte for byte, surrounding spaces included, and extra fields are ignored.
  // success false, a blank token, or a non-2xx status, even with a good body, give a Hub error
  // with a text. A missing success, a null token or a cut answer give an Http error.
  const Case cases[] = {
      {"token with spaces kept", Answer::json(R"({"success":true,"token":" tok ","more":1})"),
       " tok ", AppError::Kind::Hub, ""},
      {"not a success", Answer::json(R"({"success":false,"token":"tok"})"), std::nullopt,
       AppError::Kind::Hub, "Relay 没有返回账户凭据。"},
      {"blank token", Answer::json(R"({"success":true,"token":" \t "})"), std::nullopt,
       AppError::Kind::Hub, "Relay 没有返回账户凭据。"},
      {"refused", Answer::json(R"({"success":true,"token":"tok"})", 403), std::nullopt,
       AppError::Kind::Hub, "Relay 无法完成 Velmo 登录。"},
      {"no success", Answer::json(R"({"token":"tok"})"), std::nullopt, AppError::Kind::Http, ""},
      {"token null", Answer::json(R"({"success":true,"token":null})"), std::nullopt,
       AppError::Kind::Http, ""},
      {"cut", Answer::text(200, "{}").cut_at(testbed::Cut::BeforeHeaders), std::nullopt,
       AppError::Kind::Http, ""},
      // The refusal names the field, never the value that held the token.
      {"success a text holding the token",
       Answer::json(R"({"success":"true relken-0 e","token":"relken-0"})"), std::nullopt,
       AppError::Kind::Http, "invalid type for field `success`: string, expected a boolean"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    relay().enqueue(RelayEndpoint::Finalize, c.answer);
    auto r = finalize_relay(relay_client(), "velmo", bundle, "pending", "proof");
    if (c.token) {
      ASSERT_OK(r);
      EXPECT_EQ(*r, *c.token);
    } else {
      expect_error(r, c.kind, c.error);
    }
  }
  // Each attempt was sent once, with a fresh challenge.
  const auto sent = relay().requests(RelayEndpoint::Finalize);
  // Each case produced exactly one Finalize request, with no retries.
  ASSERT_EQ(sent.size(), std::size(cases));
  const auto first = VELMO_MUST(json::parse_strict(sent[0].body));
  const auto second = VELMO_MUST(json::parse_strict(sent[1].body));
  // Two requests from the same bundle carry different challenges, so the challenge is made anew
  // for each call.
  EXPECT_NE(first["challenge"], second["challenge"]);
  EXPECT_EQ(sent[0].header("Content-Type"), std::optional<std::string>("application/json"));

  // Flipping one bit of byte 5 of the content secret key makes the bundle inconsistent with
  // itself.
  SecretBundle wrong = bundle;
  wrong.content_secret_key[5] ^= 0x40;
  // The mismatch is an Auth error found before any network use. The request count at 355 stays at
  // the number of cases.
  expect_error(finalize_relay(relay_client(), "velmo", wrong, "p", "q"), AppError::Kind::Auth,
               "Remote Agent 账户密钥不匹配。");
  EXPECT_EQ(relay().requests(RelayEndpoint::Finalize).size(), std::size(cases));
}

TEST_F(RelayTest, NewIdentityIsRegisteredAtTheRelayAndStoredLocallyAndAtTheHub) {
  // A first run with no local key and no hub credential goes through the full path. It reads,
  // creates an identity through the relay, and then saves it.
  ASSERT_OK(run_step());
  EXPECT_EQ(m_texts,
            (std::vector<std::string>{"正在读取你的 Agent 凭据…", "正在创建这台电脑的 Agent 身份…",
                                      "正在保存 Agent 凭据…"}));

  // The relay saw the proof that matches its hash and both signatures under the key it was given.
  const auto finalized = relay().finalized();
  ASSERT_EQ(finalized.size(), 1u);
  // The relay fake reports four checks on the one Finalize it got: the proof against the hash sent
  // with Params, the public key against the one given there, and both signatures.
  EXPECT_TRUE(finalized[0].proof_matches);
  EXPECT_TRUE(finalized[0].public_key_matches);
  EXPECT_TRUE(finalized[0].signature_valid);
  EXPECT_TRUE(finalized[0].content_signature_valid);

  // The hub authorised exactly the relay's request.
  const auto params = relay().requests(RelayEndpoint::Params);
  // The hub's Authorize body is the relay's sign-in request as parse_oidc_request reads it. It has
  // the seven fields, no state, and the relay's callback as redirect_uri, and it is sent with the
  // session's bearer token.
  const auto authorized = hub().requests(HubEndpoint::Authorize);
  ASSERT_EQ(authorized.size(), 1u);
  const ordered_json request = VELMO_MUST(json::parse_strict(authorized[0].body));
  EXPECT_EQ(request["redirect_uri"], RelayFake::url_of(RelayEndpoint::Callback));
  EXPECT_EQ(request["code_challenge_method"], "S256");
  EXPECT_EQ(request.size(), 7u);
  EXPECT_FALSE(request.contains("state"));
  EXPECT_EQ(authorized[0].header("Authorization"),
            std::optional<std::string>("Bearer " + std::string(HubFake::kAccessToken)));

  // The file: the relay's token and the content key it signed, pretty, private, no final newline.
  const std::string file = testing::read_all(key_path());
  // The file is pretty-printed exactly as write_pretty would write it, with no final newline.
  // token comes first, then encryption with publicKey before machineKey.
  EXPECT_FALSE(file.ends_with("\n"));
  const ordered_json key = VELMO_MUST(json::parse_strict(file));
  EXPECT_EQ(file, VELMO_MUST(json::write_pretty(key, json::FinalNewline::No)));
  ASSERT_EQ(key.size(), 2u);
  EXPECT_EQ(key.begin().key(), "token");
  EXPECT_EQ(key["token"], RelayFake::kToken);
  ASSERT_EQ(key["encryption"].size(), 2u);
  EXPECT_EQ(key["encryption"].begin().key(), "publicKey");
  const std::string public_key = key["encryption"]["publicKey"];
  const std::string machine_key = key["encryption"]["machineKey"];
  // 44 characters is the base64 length of 32 bytes: ceil(32/3) = 11 groups of 4.
  EXPECT_EQ(public_key.size(), 44u);
  EXPECT_EQ(machine_key.size(), 44u);
  EXPECT_EQ(public_key, finalized[0].content_public_key);
  // The machine key is the secret half of the content key the relay was given.
  const auto secret = VELMO_MUST(encoding::base64_decode(machine_key));
  ASSERT_EQ(secret.size(), 32u);
  std::array<uint8_t, 32> derived{};
  // crypto_scalarmult_base derives the X25519 public key from the 32-byte secret. It matching
  // publicKey proves the two halves belong together.
  ASSERT_EQ(crypto_scalarmult_base(derived.data(), secret.data()), 0);
  EXPECT_EQ(encoding::base64_encode(derived), public_key);
  struct stat st {};
  ASSERT_EQ(::stat(key_path().c_str(), &st), 0);
  // Only the owner may read or write the file: the permission bits are exactly 0600.
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // The hub keeps the same document.
  const auto stored = hub().requests(HubEndpoint::StoreCredential);
  ASSERT_EQ(stored.size(), 1u);
  // The hub receives the same document wrapped as {"credential": …}, and the relay was asked for
  // Params only once.
  EXPECT_EQ(VELMO_MUST(json::parse_strict(stored[0].body)), (ordered_json{{"credential", key}}));
  EXPECT_EQ(params.size(), 1u);

  // The next connection finds the local key and only uploads it again.
  ASSERT_OK(run_step());
  // On the second run the key is found locally, so only the upload step runs. No new Params
  // request is made, the stored body is identical, and the file is untouched.
  EXPECT_EQ(m_texts, (std::vector<std::string>{"正在读取你的 Agent 凭据…",
                                               "正在同步这台电脑的 Agent 凭据…"}));
  EXPECT_EQ(relay().requests(RelayEndpoint::Params).size(), 1u);
  EXPECT_EQ(hub().requests(HubEndpoint::StoreCredential).back().body, stored[0].body);
  EXPECT_EQ(testing::read_all(key_path()), file);
}

TEST_F(RelayTest, HubCredentialReplacesTheLocalKeyAsItIs) {
  // 32 bytes of value 9 encode to 44 characters, the length the key fields need.
  const std::string key32 = encoding::base64_encode(std::vector<uint8_t>(32, 9));
  testing::write_all(key_path(), R"({"token":"local","encryption":{"publicKey":")" + key32 +
                                     R"(","machineKey":")" + key32 + R"("}})");
  // The hub's credential has an extra "server" field and its keys in the other order. Both
  // survive, because the file must equal the hub's document re-pretty-printed, not the local
  // layout.
  const std::string credential = R"({"server":"eu","token":"hub","encryption":{"machineKey":")" +
                                 key32 + R"(","publicKey":")" + key32 + R"("}})";
  hub().answer(HubEndpoint::Credential,
               HubFake::data(R"({"version":1,"credential":)" + credential + "}"));
  ASSERT_OK(run_step());
  EXPECT_EQ(m_texts,
            (std::vector<std::string>{"正在读取你的 Agent 凭据…", "正在领取 Agent 凭据…"}));
  EXPECT_EQ(testing::read_all(key_path()),
            VELMO_MUST(json::write_pretty(VELMO_MUST(json::parse_strict(credential)),
                                          json::FinalNewline::No)));
  // Taking the hub's credential neither uploads again nor contacts the relay.
  EXPECT_TRUE(hub().requests(HubEndpoint::StoreCredential).empty());
  EXPECT_TRUE(relay().requests(RelayEndpoint::Params).empty());
}

TEST_F(RelayTest, FailuresGiveTheirTextAndLeaveTheAccessKeyAsItWas) {
  const std::string key32 = encoding::base64_encode(std::vector<uint8_t>(32, 3));
  const std::string local = R"({"token":"local","encryption":{"publicKey":")" + key32 +
                            R"(","machineKey":")" + key32 + R"("}})";
  // A sign-in URL whose redirect_uri is the bed's /collect path, on a host other than the relay's.
  // The loop below checks that the step never sends anything there.
  const std::string other_host_sign_in = "https://hub.velmo.example/authorize?redirect_uri=" +
                                         url::form_urlencode(bed().url("/collect")) + "&state=s";

  struct Case {
    std::string_view name;
    std::optional<std::string> local_key;  // the file before the step
    std::function<void(HubFake&, RelayFake&)> script;
    AppError::Kind kind;
    std::string error;
  };
  // Each case names its key file before the step (none means absent), a script that spoils one
  // answer, and the expected error.
  const std::vector<Case> cases = {
      {"hub credential of version 2", local,
       [&](HubFake& h, RelayFake&) {
         h.answer(HubEndpoint::Credential,
                  HubFake::data(R"({"version":2,"credential":)" + local + "}"));
       },
       AppError::Kind::Auth, "Velmo 返回了不支持的 Agent 凭据版本。"},
      {"hub credential with a bad key", local,
       [&](HubFake& h, RelayFake&) {
         // "AAAA" decodes to 3 bytes, not 32, so the hub's credential is refused as invalid.
         h.answer(HubEndpoint::Credential,
                  HubFake::data(R"({"version":1,"credential":{"token":"t","encryption":)"
                                R"({"publicKey":"AAAA","machineKey":"AAAA"}}})"));
       },
       AppError::Kind::Auth, "Remote Agent 托管凭据无效。"},
      {"hub credential null", local,
       [&](HubFake& h, RelayFake&) {
         h.answer(HubEndpoint::Credential, HubFake::data(R"({"version":1,"credential":null})"));
       },
       AppError::Kind::Auth, "Remote Agent 托管凭据无效。"},
      {"local key invalid, hub holds one", std::string(R"({"token":"x"})"),
       [&](HubFake& h, RelayFake&) {
         h.answer(HubEndpoint::Credential,
                  HubFake::data(R"({"version":1,"credential":)" + local + "}"));
       },
       AppError::Kind::Auth, "Remote Agent 托管凭据无效。"},
      {"relay URL with a trailing slash", std::nullopt,
       [&](HubFake& h, RelayFake&) {
         h.answer(HubEndpoint::PublicSettings,
                  HubFake::data(settings("https://relay.velmo.example/", "velmo")));
       },
       AppError::Kind::Invalid, "Velmo Remote Agent 生产配置不匹配。"},
      {"provider in capitals", std::nullopt,
       [&](HubFake& h, RelayFake&) {
         h.answer(HubEndpoint::PublicSettings,
                  HubFake::data(settings("https://relay.velmo.example", "Velmo")));
       },
       AppError::Kind::Invalid, "Velmo Remote Agent 生产配置不匹配。"},
      {"relay names another sign-in host", std::nullopt,
       [&](HubFake&, RelayFake& r) {
         r.answer(RelayEndpoint::Params,
                  Answer::json(R"({"url":"https://relay.velmo.example/a"})"));
       },
       AppError::Kind::Hub, "Relay 返回了非 Velmo 登录地址。"},
      {"relay answers without url", std::nullopt,
       [&](HubFake&, RelayFake& r) { r.answer(RelayEndpoint::Params, Answer::json("{}")); },
       AppError::Kind::Http, "missing field `url`"},
      {"callback on another host", std::nullopt,
       [&](HubFake&, RelayFake& r) {
         r.answer(RelayEndpoint::Params,
                  Answer::json(R"({"url":")" + other_host_sign_in + R"("})"));
       },
       AppError::Kind::Hub, "Relay 登录回调地址无效。"},
      {"callback answers 200", std::nullopt,
       [&](HubFake&, RelayFake& r) { r.answer(RelayEndpoint::Callback, Answer::text(200)); },
       AppError::Kind::Hub, "Relay OIDC 回调没有返回原生应用。"},
      {"blank token", std::nullopt,
       [&](HubFake&, RelayFake& r) {
         r.answer(RelayEndpoint::Finalize, Answer::json(R"({"success":true,"token":"  "})"));
       },
       AppError::Kind::Hub, "Relay 没有返回账户凭据。"},
      {"relay params without end", std::nullopt,
       [&](HubFake&, RelayFake& r) {
         r.answer(RelayEndpoint::Params, Answer::json(R"({"url":"https://hub.velmo.example/a?pad=)")
                                             .repeat_without_end(std::string(4096, 'p')));
       },
       AppError::Kind::Http, "Answer body larger than the limit of 8388608 bytes"},
      {"relay finalize without end", std::nullopt,
       [&](HubFake&, RelayFake& r) {
         r.answer(RelayEndpoint::Finalize, Answer::json(R"({"success":true,"token":")")
                                               .repeat_without_end(std::string(4096, 't')));
       },
       AppError::Kind::Http, "Answer body larger than the limit of 8388608 bytes"},
      {"token over 8192 bytes", std::nullopt,
       [&](HubFake&, RelayFake& r) {
         r.answer(RelayEndpoint::Finalize,
                  Answer::json(R"({"success":true,"token":")" + std::string(8193, 't') + R"("})"));
       },
       AppError::Kind::Auth, "Remote Agent 托管凭据无效。"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty app root, so no key file from an earlier case is seen.
    stdfs::remove_all(paths().root);
    if (c.local_key) testing::write_all(key_path(), *c.local_key);
    // The default answers are restored and the log is cleared, so only this case's script and
    // requests count.
    hub().serve_defaults();
    relay().serve_defaults();
    bed().clear_requests();
    c.script(hub(), relay());

    expect_error(run_step(), c.kind, c.error);
    // A failing step leaves an existing key file byte for byte as it was, and creates none where
    // there was none.
    if (c.local_key) {
      EXPECT_EQ(testing::read_all(key_path()), *c.local_key);
    } else {
      EXPECT_FALSE(stdfs::exists(key_path()));
    }
    EXPECT_TRUE(hub().requests(HubEndpoint::StoreCredential).empty());
    // No request of the failed run went to /collect.
    for (const LoggedRequest& r : bed().requests())
      EXPECT_NE(r.path, "/collect");
  }
}

TEST_F(RelayTest, InvalidLocalKeyEndsTheStepBeforeTheHubIsAsked) {
  // "[]" is valid JSON but not an object, so the step stops before any progress text or network
  // request.
  testing::write_all(key_path(), "[]");
  expect_error(run_step(), AppError::Kind::Auth, "Remote Agent 托管凭据无效。");
  EXPECT_TRUE(m_texts.empty());
  EXPECT_TRUE(bed().requests().empty());
}

}  // namespace
}  // namespace velmo::remote_agent
