#include "testbed/demo.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/crypto.h"
#include "core/encoding.h"
#include "core/text.h"
#include "core/url.h"
#include "support/app_bundles.h"
#include "support/test_support.h"
#include "testbed/download_host_fake.h"
#include "testbed/hub_fake.h"
#include "testbed/model_api_fake.h"
#include "testbed/relay_fake.h"

namespace velmo::testbed {

namespace {

using Json = nlohmann::ordered_json;
using Hub = HubFake::Endpoint;
using App = DownloadHostFake::App;

// What the application's compiled-in addresses are; the bed answers for their hosts.
constexpr std::string_view kPublicApi = "https://api.velmo.example/v1";
constexpr std::string_view kRelay = "https://relay.velmo.example";

// The installer images hold this much of an application, so a download arrives in many pieces.
constexpr std::size_t kImageFillerBytes = 4 * 1024 * 1024;
constexpr std::size_t kImagePieceBytes = 128 * 1024;
constexpr std::string_view kImageFiller = "Contents/Resources/app.asar";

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

// The model API's refusal of a key, as OpenAI-compatible APIs word one.
Answer refusal(int status, std::string_view message, std::string_view type) {
  return Answer::json(Json{{"error", {{"message", message}, {"type", type}}}}.dump(), status);
}

// The key a model API request carries: a bearer token (models, Codex) or "x-api-key" (Claude).
std::string key_of(const LoggedRequest& request) {
  if (auto key = request.header("x-api-key")) return std::string(text::trim(*key));
  const std::string authorization = request.header("Authorization").value_or("");
  constexpr std::string_view kBearer = "Bearer ";
  if (!authorization.starts_with(kBearer)) return {};
  return std::string(text::trim(std::string_view(authorization).substr(kBearer.size())));
}

enum class Quota { Ignored, Counts };

// How the model API answers each demo key: an expired or unknown key is refused everywhere; a
// key whose quota is used up may still list its models, while a request to a model is refused.
Responder by_key_status(Answer for_active, Quota quota) {
  std::map<std::string, std::string> statuses;
  const Json keys = demo_keys();
  for (const Json& key : keys["items"])
    statuses[key["key"].get<std::string>()] = key["status"].get<std::string>();
  return [statuses = std::move(statuses), for_active = std::move(for_active),
          quota](const LoggedRequest& request) {
    const auto found = statuses.find(key_of(request));
    if (found == statuses.end()) {
      return refusal(401, "Invalid API key.", "invalid_request_error");
    }
    if (found->second == "expired") {
      return refusal(401, "This key expired on 2024-01-01.", "invalid_request_error");
    }
    if (found->second == "quota_exhausted" && quota == Quota::Counts) {
      return refusal(429, "This key has used all of its quota.", "insufficient_quota");
    }
    return for_active;
  };
}

// A little of an application's content: the same bytes on every run.
std::string filler(std::size_t size) {
  std::string bytes(size, '\0');
  std::uint32_t state = 0x9e3779b9U;
  for (char& byte : bytes) {
    state = state * 1664525U + 1013904223U;
    byte = static_cast<char>(state >> 24);
  }
  return bytes;
}

enum class Image { Signed, FlippedAfterSigning };

// The installer image of `app`, signed as its maker signs it, or with one byte of the
// application changed after signing.
std::string installer_image(testing::AppBundle app, Image kind) {
  app.extra_files.emplace_back(kImageFiller, filler(kImageFillerBytes));
  testing::TempDir volume;
  const std::filesystem::path bundle = testing::build_app_bundle(volume.path(), app);
  if (kind == Image::FlippedAfterSigning) {
    std::string content = testing::read_all(bundle / kImageFiller);
    content[content.size() / 2] = static_cast<char>(~content[content.size() / 2]);
    testing::write_all(bundle / kImageFiller, content);
  }
  return testing::make_disk_image(volume.path());
}

// Publishes the image under `version` in the app's catalog, sent in pieces with no length
// announced, so the download's total is the catalog's size and its progress moves piece by
// piece.
void publish_installer(TestBed& bed, App app, std::string_view version, const std::string& image,
                       std::chrono::milliseconds piece_delay) {
  DownloadHostFake::Entry entry;
  entry.version = std::string(version);
  entry.url = DownloadHostFake::url(DownloadHostFake::image_path(app, version));
  entry.sha256 = encoding::hex_encode(crypto::sha256(image));
  entry.size = image.size();
  DownloadHostFake(bed).serve_catalog(app, entry);
  std::vector<Chunk> pieces;
  for (std::size_t at = 0; at < image.size(); at += kImagePieceBytes)
    pieces.emplace_back(image.substr(at, kImagePieceBytes), piece_delay);
  bed.answer("GET", DownloadHostFake::image_path(app, version),
             Answer::text(200)
                 .header("Content-Type", "application/x-apple-diskimage")
                 .streamed(std::move(pieces)));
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

void serve_demo(TestBed& bed, const DemoOptions& options) {
  HubFake hub(bed);
  hub.serve_defaults();
  hub.answer(Hub::Profile, data({{"username", "demo"},
                                 {"email", "demo@velmo.example"},
                                 {"avatar_url", ""},
                                 {"balance", 42.5}}));
  hub.answer(Hub::Keys, data(demo_keys()));
  hub.answer(Hub::Announcements, data(demo_announcements()));
  // The production model API (key tests, the base URL written into configurations) and relay,
  // which the bed plays under their own names.
  hub.answer(Hub::PublicSettings, data({{"api_base_url", kPublicApi},
                                        {"remote_agent_relay_url", kRelay},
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

  // The relay under its own name, sending the user to the hub's sign-in page above.
  RelayFake relay(bed);
  relay.serve_defaults();

  ModelApiFake models(bed);
  models.serve_defaults();
  using Model = ModelApiFake::Endpoint;
  models.respond(Model::Models,
                 by_key_status(ModelApiFake::model_list({"gpt-5", "gpt-5-mini", "o4-mini",
                                                         "claude-sonnet-4", "claude-opus-4"}),
                               Quota::Ignored));
  models.respond(
      Model::Responses,
      by_key_status(ModelApiFake::event_stream({ModelApiFake::event("response.created"),
                                                ModelApiFake::event("response.completed")}),
                    Quota::Counts));
  models.respond(
      Model::Messages,
      by_key_status(Answer::json(R"({"type":"message","role":"assistant","content":[]})"),
                    Quota::Counts));

  const Image image = options.refused_images ? Image::FlippedAfterSigning : Image::Signed;
  publish_installer(bed, App::ChatGPT, kDemoChatgptVersion,
                    installer_image(testing::chatgpt_app(std::string(kDemoChatgptVersion)), image),
                    options.image_piece_delay);
  publish_installer(bed, App::Claude, kDemoClaudeVersion,
                    installer_image(testing::claude_app(std::string(kDemoClaudeVersion)), image),
                    options.image_piece_delay);
}

}  // namespace velmo::testbed
