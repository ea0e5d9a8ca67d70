#include "testbed/demo.h"

#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "core/url.h"
#include "testbed/hub_fake.h"
#include "testbed/model_api_fake.h"
#include "testbed/relay_fake.h"

namespace velmo::testbed {

namespace {

using Json = nlohmann::ordered_json;
using Hub = HubFake::Endpoint;

Answer data(const Json& value) {
  return HubFake::data(value.dump());
}

Json demo_keys() {
  return Json{{"items", Json::array({
                            {{"id", 31},
                             {"key", "sk-velmo-demo-macbook-7f3a9c2e41b8"},
                             {"name", "MacBook"},
                             {"status", "active"},
                             {"quota", 0},
                             {"quota_used", 3.75},
                             {"expires_at", nullptr}},
                            {{"id", 32},
                             {"key", "sk-velmo-demo-studio-0b6d58e2c9a4"},
                             {"name", "Studio"},
                             {"status", "active"},
                             {"quota", 50},
                             {"quota_used", 12.3},
                             {"expires_at", "2031-06-30T00:00:00Z"}},
                            {{"id", 33},
                             {"key", "sk-velmo-demo-shared-5e1f07c3d2aa"},
                             {"name", "Team"},
                             {"status", "quota_exhausted"},
                             {"quota", 20},
                             {"quota_used", 20},
                             {"expires_at", nullptr}},
                            {{"id", 30},
                             {"key", "sk-velmo-demo-old-93c4be1a6f70"},
                             {"name", "Old laptop"},
                             {"status", "expired"},
                             {"quota", 0},
                             {"quota_used", 0},
                             {"expires_at", "2024-01-01T00:00:00Z"}},
                        })},
              {"total", 4},
              {"page", 1}};
}

Json demo_announcements() {
  return Json::array({
      {{"id", 103},
       {"title", "Welcome to the Velmo demo"},
       {"content",
        "**Everything here is played by the test bed** on this computer.\n\n"
        "- Pick a key on the Codex or Claude page\n"
        "- Test it against the demo model API\n"
        "- Sign out and in again: the sign-in page answers at once\n\n"
        "[Velmo](https://velmo.example/) · ![a picture that is never loaded]"
        "(https://images.velmo.example/demo.png)"},
       {"notify_mode", "popup"},
       {"created_at", "2030-03-02T09:00:00Z"},
       {"read_at", nullptr}},
      {{"id", 102},
       {"title", "Relay maintenance"},
       {"content",
        "The relay restarts on **Saturday at 02:00 UTC**; agents reconnect by themselves."},
       {"notify_mode", "list"},
       {"created_at", "2030-02-20T09:00:00Z"},
       {"read_at", nullptr}},
      {{"id", 101},
       {"title", "New models"},
       {"content", "`gpt-5-mini` and `claude-opus-4` are available to every key."},
       {"notify_mode", "list"},
       {"created_at", "2030-02-01T09:00:00Z"},
       {"read_at", "2030-02-02T10:00:00Z"}},
  });
}

// The agent credential the hub keeps for the user, as the real hub does.
struct KeptCredential {
  std::mutex mutex;
  std::optional<std::string> credential;
};

}  // namespace

void serve_demo(TestBed& bed) {
  HubFake hub(bed);
  hub.serve_defaults();
  hub.answer(Hub::Profile, data({{"username", "demo"},
                                 {"email", "demo@velmo.example"},
                                 {"avatar_url", ""},
                                 {"balance", 42.5}}));
  hub.answer(Hub::Keys, data(demo_keys()));
  hub.answer(Hub::Announcements, data(demo_announcements()));
  // The bed is the public model API (key tests, the base URL written into configurations) and
  // the relay.
  hub.answer(Hub::PublicSettings, data({{"api_base_url", bed.url()},
                                        {"remote_agent_relay_url", bed.url()},
                                        {"remote_agent_oidc_provider_id", HubFake::kOidcProviderId},
                                        {"credits_display_enabled", true},
                                        {"credits_display_rate", 100}}));

  auto kept = std::make_shared<KeptCredential>();
  const std::string credential_path =
      std::string(HubFake::kApiPath) + "auth/remote-agent/credential";
  bed.respond("GET", credential_path, [kept](const LoggedRequest&) {
    std::scoped_lock lock(kept->mutex);
    if (!kept->credential) return Answer::json(R"({"reason":"no credential"})", 404);
    return HubFake::data(R"({"version":1,"credential":)" + *kept->credential + "}");
  });
  bed.respond("PUT", credential_path, [kept](const LoggedRequest& request) {
    const Json body = Json::parse(request.body, nullptr, false);
    if (!body.is_object() || !body.contains("credential"))
      return Answer::json(R"({"reason":"no credential given"})", 400);
    std::scoped_lock lock(kept->mutex);
    kept->credential = body["credential"].dump();
    return HubFake::data(R"({"version":1})");
  });

  // The sign-in page: the user is signed in at once and the browser is sent back to the
  // application's callback with a code and the state it was given.
  bed.respond("GET", std::string(kDemoSignInPath), [](const LoggedRequest& request) {
    const url::FormPairs query = url::FormPairs::parse(request.query);
    const auto redirect = query.last("redirect_uri");
    auto target = redirect ? url::Url::parse(*redirect) : std::nullopt;
    if (!target) return Answer::text(400, "no redirect_uri");
    target->append_query_pair("code", "demo-sign-in-code");
    target->append_query_pair("state", query.last("state").value_or(""));
    return Answer::text(302).header("Location", target->serialize());
  });

  // The relay and its sign-in page are the bed itself, where the demo computer points the
  // application (VELMO_TEST_RELAY_URL, VELMO_TEST_SIGN_IN_URL).
  RelayFake relay(bed, bed.url(), bed.url("/authorize"));
  relay.serve_defaults();

  ModelApiFake models(bed);
  models.serve_defaults();
  models.answer(ModelApiFake::Endpoint::Models,
                ModelApiFake::model_list(
                    {"gpt-5", "gpt-5-mini", "o4-mini", "claude-sonnet-4", "claude-opus-4"}));
}

}  // namespace velmo::testbed
