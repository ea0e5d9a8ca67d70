#pragma once

// The application's one client of the hub's REST API.
//
// Every request is a path relative to the compiled-in base URL, sent once with an optional
// bearer token and an optional compact JSON body: no retry, no redirect followed, and a POST is
// never repeated by the transport (an idempotent GET or PUT may be, when the kept-open connection
// it went out on dies before any answer). Every answer but logout's goes through
// `hub::decode_response`. One HubClient is built at start-up
// and shared by every task: it keeps no session (each call is given the access token it needs)
// and its HTTP client may carry several requests at once.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/http.h"
#include "core/json.h"
#include "core/url.h"
#include "hub/hub_records.h"

namespace velmo {

// The relay settings the hub announces, exactly as it sent them (not trimmed).
struct RemoteAgentSettings {
  std::string relay_url;
  std::string oidc_provider_id;
};

namespace hub {

inline constexpr std::string_view kHubApiBaseUrl = "https://hub.velmo.example/api/v1/";
// What a blank public API base URL from the hub stands for.
inline constexpr std::string_view kPublicApiBaseUrl = "https://api.velmo.example/v1";

inline constexpr std::chrono::seconds kRequestTimeLimit{30};
inline constexpr std::chrono::seconds kAvatarTimeLimit{10};
// The avatar travels inside the profile record, so it is kept small.
inline constexpr std::size_t kMaxAvatarBytes = 1024 * 1024;
inline constexpr std::size_t kMaxAvatarDataUrlBytes = 2 * 1024 * 1024;

inline constexpr std::string_view kClientId = "velmo-macos";
inline constexpr std::string_view kRedirectUri = "velmodesktop://auth/callback";

// "404 Not Found"; a code without a standard reason phrase shows "<unknown status code>".
std::string status_text(int status);

// Turns a hub answer into its payload or the error the user sees, in this order: 401 is
// SessionExpired whatever the body; a body that is not the envelope of T is Hub "Velmo 返回了
// 无效响应（HTTP <status text>）。" for any status; a 2xx answer gives its payload or Hub
// "Velmo 响应缺少 data。"; any other status gives Hub with the envelope's `reason`, else its
// `message`, else "Velmo 请求失败（HTTP <status text>）。". (Reading the body is the transport's
// work; its failures are Http before this is reached.)
template <typename T>
Result<T> decode_response(const http::Response& response);
template <>
Result<Page<ApiKey>> decode_response(const http::Response& response);
template <>
Result<std::vector<Announcement>> decode_response(const http::Response& response);
template <>
Result<RawProfile> decode_response(const http::Response& response);
template <>
Result<PublicSettings> decode_response(const http::Response& response);
template <>
Result<ManagedCredential> decode_response(const http::Response& response);
template <>
Result<AppAuthorizationCode> decode_response(const http::Response& response);
template <>
Result<HubSession> decode_response(const http::Response& response);
template <>
Result<json::ordered_json> decode_response(const http::Response& response);

// The public API base URL in the form the coding agents are given: quotes and white space
// around it dropped, https with a host and nothing but a path, the path ending in "/v1", no
// trailing slash. A blank text gives kPublicApiBaseUrl; a refused one is Invalid
// "Velmo API 地址无效。".
Result<std::string> normalize_public_api_base_url(std::string_view text);

// The trimmed user name, or else the trimmed e-mail address (which may be empty).
std::string profile_display_name(std::string_view username, std::string_view email);

}  // namespace hub

class HubClient {
 public:
  // On kHubApiBaseUrl, trusting the system store. Fails with Invalid "Velmo Hub API 地址无效。"
  // or Http when the client cannot be built.
  static Result<HubClient> production();
  // On another base URL with other client options (a test bed's address and CA). The same
  // checks as production; the release build never calls it.
  static Result<HubClient> create_for_testing(std::string_view base_url,
                                              http::ClientOptions options);

  HubClient(HubClient&&) noexcept = default;
  HubClient& operator=(HubClient&&) noexcept = default;

  const url::Url& base_url() const { return m_base_url; }

  // The request shapes. `path` is relative to the base URL, without a leading slash; one that
  // cannot be resolved is Invalid "无法创建 Velmo API 请求地址。" before anything is sent. The
  // answer is returned whatever its status; transport failures are Http.
  Result<http::Response> get(std::string_view path,
                             std::optional<std::string_view> access_token) const;
  Result<http::Response> post_public(std::string_view path, const json::ordered_json& body) const;
  Result<http::Response> post_authorized(std::string_view path, std::string_view access_token,
                                         const json::ordered_json& body) const;
  Result<http::Response> put_authorized(std::string_view path, std::string_view access_token,
                                        const json::ordered_json& body) const;

  // The account. `profile` reads the avatar and the public settings on a best-effort basis: when
  // the settings cannot be read, `balance` and `creditsRate` are null.
  Result<AccountProfile> profile(std::string_view access_token) const;
  // The 200 newest keys and the normalised public API base URL (both requests must succeed).
  Result<KeyList> list_keys(std::string_view access_token) const;
  Result<std::vector<Announcement>> announcements(std::string_view access_token) const;
  Result<void> mark_announcement_read(std::string_view access_token, std::int64_t id) const;
  // A "data:" URL of the avatar, or none on any failure; a "data:image/" URL of at most 2 MiB is
  // taken as it is, an https one is fetched (10 s, an image of 1 byte to 1 MiB).
  std::optional<std::string> avatar_data_url(std::string_view avatar_url) const;

  // The session.
  Result<HubSession> exchange_authorization(std::string_view code,
                                            std::string_view code_verifier) const;
  Result<HubSession> refresh(std::string_view refresh_token) const;
  // Tells the hub the session ends; the answer and every failure are dropped. The caller bounds
  // the whole call and clears the local session in every case.
  void logout(std::optional<std::string_view> refresh_token) const;

  // The remote agent. `remote_agent_settings` is Invalid "Velmo Remote Agent 尚未配置。" when
  // either value is blank; `get_managed_credential` gives none on 404.
  Result<RemoteAgentSettings> remote_agent_settings() const;
  Result<std::optional<ManagedCredential>> get_managed_credential(
      std::string_view access_token) const;
  Result<void> put_managed_credential(std::string_view access_token,
                                      const json::ordered_json& credential) const;
  Result<AppAuthorizationCode> authorize_remote_agent_oidc(std::string_view access_token,
                                                           const json::ordered_json& request) const;

 private:
  HubClient(url::Url base_url, http::Client client)
      : m_base_url(std::move(base_url)), m_client(std::move(client)) {}
  static Result<HubClient> create(std::string_view base_url, http::ClientOptions options);

  Result<url::Url> resolve(std::string_view path) const;
  Result<http::Response> send_json(std::string method, std::string_view path,
                                   std::optional<std::string_view> access_token,
                                   const json::ordered_json& body) const;
  Result<PublicSettings> public_settings() const;

  url::Url m_base_url;
  http::Client m_client;
};

}  // namespace velmo
