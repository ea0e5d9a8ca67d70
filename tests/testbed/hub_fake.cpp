/*
 * Maps each HubFake::Endpoint to one method and one path below kApiPath, and uses that single
 * mapping both to install answers on the bed and to pick that endpoint's requests out of the bed's
 * log, so the two always agree. Payloads go through data() into the hub's {"data": ...} envelope.
 * serve_defaults installs a standing answer for every endpoint from the class constants. Avatars
 * sit outside the API path under kAvatarPath and are matched by prefix.
 */
#include "testbed/hub_fake.h"

#include <algorithm>
#include <iterator>
#include <utility>

namespace velmo::testbed {
namespace {

struct Route {
  std::string_view method;
  // Below the API path; a trailing "*" matches any rest.
  std::string_view path;
};

Route route_of(HubFake::Endpoint endpoint) {
  switch (endpoint) {
    case HubFake::Endpoint::Profile:
      return {"GET", "user/profile"};
    case HubFake::Endpoint::Keys:
      return {"GET", "keys"};
    case HubFake::Endpoint::Announcements:
      return {"GET", "announcements"};
    case HubFake::Endpoint::MarkRead:
      // The announcement id varies, so the route ends in "*"; matches() treats it as a prefix, so
      // POST /api/v1/announcements/7/read counts as MarkRead.
      return {"POST", "announcements/*"};
    case HubFake::Endpoint::PublicSettings:
      return {"GET", "settings/public"};
    case HubFake::Endpoint::Token:
      return {"POST", "auth/app/token"};
    case HubFake::Endpoint::Refresh:
      return {"POST", "auth/refresh"};
    case HubFake::Endpoint::Logout:
      return {"POST", "auth/logout"};
    case HubFake::Endpoint::Credential:
      return {"GET", "auth/remote-agent/credential"};
    case HubFake::Endpoint::StoreCredential:
      return {"PUT", "auth/remote-agent/credential"};
    case HubFake::Endpoint::Authorize:
      return {"POST", "auth/app/authorize"};
  }
  // Reached only for a value outside the enum; it yields an empty method and path.
  return {};
}

std::string full_path(std::string_view path) {
  return std::string(HubFake::kApiPath) + std::string(path);
}

bool matches(const Route& route, const LoggedRequest& request) {
  if (request.method != route.method) return false;
  const std::string path = full_path(route.path);
  if (path.ends_with('*'))
    return request.path.starts_with(std::string_view(path).substr(0, path.size() - 1));
  return request.path == path;
}

// Builds the text by concatenation with no escaping, so the tokens must hold no quote or
// backslash. session_json("a","b") gives
// {"access_token":"a","refresh_token":"b","expires_in":3600}.
std::string session_json(std::string_view access, std::string_view refresh) {
  return R"({"access_token":")" + std::string(access) + R"(","refresh_token":")" +
         std::string(refresh) + R"(","expires_in":)" + std::to_string(HubFake::kExpiresIn) + "}";
}

}  // namespace

// Uses the bed's own loopback address, so unlike the download host no connect_to routing is
// needed.
std::string HubFake::base_url() const {
  return m_bed.url(kApiPath);
}

// Sets only the CA file, so trust rests on the bed's CA alone.
http::ClientOptions HubFake::client_options() const {
  http::ClientOptions options;
  options.ca_file = m_bed.ca_file();
  return options;
}

std::string HubFake::avatar_url(std::string_view name) const {
  return m_bed.url(std::string(kAvatarPath) + std::string(name));
}

// data("true", 200) gives the body {"data":true}.
Answer HubFake::data(std::string_view data_json, int status) {
  return Answer::json(R"({"data":)" + std::string(data_json) + "}", status);
}

void HubFake::serve_defaults() {
  answer(
      Endpoint::Profile,
      data(R"({"username":"alice","email":"alice@example.test","avatar_url":"","balance":12.5})"));
  // One active key with a quota and one expired key, listed newest id first.
  answer(Endpoint::Keys,
         data(R"({"items":[{"id":2,"key":"sk-two","name":"second","status":"active",)"
              R"("quota":10,"quota_used":2.5,"expires_at":"2031-01-01T00:00:00Z"},)"
              R"({"id":1,"key":"sk-one","name":"first","status":"expired"}],)"
              R"("total":2,"page":1})"));
  answer(Endpoint::Announcements,
         data(R"([{"id":7,"title":"Welcome","content":"**hello**","notify_mode":"popup",)"
              R"("created_at":"2030-01-01T00:00:00Z","read_at":null}])"));
  answer(Endpoint::MarkRead, data("true"));
  // The relay URL and provider id come from the class constants, so tests can compare against
  // kRelayUrl and kOidcProviderId.
  answer(Endpoint::PublicSettings,
         data(R"({"api_base_url":"https://api.velmo.example","remote_agent_relay_url":")" +
              std::string(kRelayUrl) + R"(","remote_agent_oidc_provider_id":")" +
              std::string(kOidcProviderId) +
              R"(","credits_display_enabled":true,"credits_display_rate":100})"));
  answer(Endpoint::Token, data(session_json(kAccessToken, kRefreshToken)));
  answer(Endpoint::Refresh, data(session_json(kRefreshedAccessToken, kRefreshedRefreshToken)));
  answer(Endpoint::Logout, data("null"));
  // Sent without the data envelope: a 404 whose body carries only a reason.
  answer(Endpoint::Credential, Answer::json(R"({"reason":"no credential"})", 404));
  answer(Endpoint::StoreCredential, data(R"({"version":1})"));
  answer(Endpoint::Authorize, data(R"({"code":")" + std::string(kAuthorizationCode) + R"("})"));
}

// A standing answer, replacing any earlier standing answer for the same method and path.
void HubFake::answer(Endpoint endpoint, Answer answer) {
  const Route route = route_of(endpoint);
  m_bed.answer(std::string(route.method), full_path(route.path), std::move(answer));
}

// Sent once, ahead of the standing answer, for the endpoint's next request.
void HubFake::enqueue(Endpoint endpoint, Answer answer) {
  const Route route = route_of(endpoint);
  m_bed.enqueue(std::string(route.method), full_path(route.path), std::move(answer));
}

void HubFake::answer_avatar(std::string_view name, Answer answer) {
  // Installed at the full avatar path, outside kApiPath.
  m_bed.answer("GET", std::string(kAvatarPath) + std::string(name), std::move(answer));
}

// Filters the bed's whole request log through matches(), so wildcard routes collect every id.
std::vector<LoggedRequest> HubFake::requests(Endpoint endpoint) const {
  const Route route = route_of(endpoint);
  std::vector<LoggedRequest> out;
  std::ranges::copy_if(m_bed.requests(), std::back_inserter(out),
                       [&](const LoggedRequest& request) { return matches(route, request); });
  return out;
}

std::vector<LoggedRequest> HubFake::avatar_requests() const {
  std::vector<LoggedRequest> out;
  std::ranges::copy_if(m_bed.requests(), std::back_inserter(out),
                       [](const LoggedRequest& r) { return r.path.starts_with(kAvatarPath); });
  return out;
}

}  // namespace velmo::testbed
