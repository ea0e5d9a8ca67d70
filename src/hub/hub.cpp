/*
 * Talks to the hub's HTTP API over https. HubClient joins relative paths onto its base URL, adds
 * an optional bearer token and a body-size limit, and sends through its http::Client. Buffered
 * answers are read through one decode template: it turns a 401 into a session-expired error, reads
 * the hub's envelope, and returns either the data or an error text taken from reason, message or
 * the status line. The avatar, logout and managed-credential calls stream instead, using head and
 * chunk handlers to stop early or to skip bodies they do not need.
 */
#include "hub/hub.h"

#include <algorithm>
#include <charconv>
#include <utility>

#include "core/encoding.h"
#include "core/text.h"

namespace velmo {

using json::ordered_json;

namespace hub {
namespace {

constexpr std::string_view kInvalidBaseUrl = "Velmo Hub API 地址无效。";
constexpr std::string_view kInvalidRequestUrl = "无法创建 Velmo API 请求地址。";
constexpr std::string_view kInvalidPublicApiUrl = "Velmo API 地址无效。";
constexpr std::string_view kMissingData = "Velmo 响应缺少 data。";
constexpr std::string_view kRemoteAgentNotConfigured = "Velmo Remote Agent 尚未配置。";

// The registered reason phrases. Our own table, so the texts the user sees do not depend on
// what a server or a library writes.
struct ReasonPhrase {
  int status;
  std::string_view phrase;
};

// reason_phrase searches this table linearly. A status that is not listed gets a placeholder
// phrase instead of failing.
constexpr ReasonPhrase kReasonPhrases[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {103, "Early Hints"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Content Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Content"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {425, "Too Early"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
};

// Finds the entry by projecting each row onto its status. For example, 404 gives "Not Found",
// while 299 is not in the table and gives "<unknown status code>".
std::string_view reason_phrase(int status) {
  const auto* found = std::ranges::find(kReasonPhrases, status, &ReasonPhrase::status);
  if (found == std::ranges::end(kReasonPhrases)) return "<unknown status code>";
  return found->phrase;
}

// The whole 2xx range, ends included. decode uses it to pick the data branch, and the avatar head
// handler uses it to accept an answer.
bool is_success(int status) {
  return status >= 200 && status <= 299;
}

// The order of checks matters. A 401 is checked before parsing, so it means an expired session
// even when the body is not JSON. Any other unreadable body becomes a hub error naming the status;
// for example, a 502 with an HTML page gives "…（HTTP 502 Bad Gateway）。".
template <typename T>
Result<T> decode(const http::Response& response) {
  // A 401 means the session is gone whatever the body says, even when it is not JSON.
  if (response.status == 401) return AppError::session_expired();
  auto envelope = hub_records::read_envelope<T>(response.body);
  if (!envelope.has_value()) {
    return AppError::hub("Velmo 返回了无效响应（HTTP " + status_text(response.status) + "）。");
  }
  // A success status is not enough on its own: the envelope must also carry data, or the call
  // fails with the missing-data text.
  if (is_success(response.status)) {
    if (!envelope->data) return AppError::hub(std::string(kMissingData));
    return std::move(*envelope->data);
  }
  // For a failure status the hub's texts are preferred: reason first, then message, and the
  // generic status-line text only when both are absent.
  if (envelope->reason) return AppError::hub(std::move(*envelope->reason));
  if (envelope->message) return AppError::hub(std::move(*envelope->message));
  return AppError::hub("Velmo 请求失败（HTTP " + status_text(response.status) + "）。");
}

// Removes every trailing slash, not just one: "a//" becomes "a". An empty string, or one made only
// of slashes, ends up empty.
void strip_trailing_slashes(std::string& text) {
  while (!text.empty() && text.back() == '/')
    text.pop_back();
}

// The media type of an image answer ("image/png"), or none when the header is unusable or names
// something else.
std::optional<std::string> image_type(const std::optional<std::string>& content_type) {
  // A missing header, or one holding a control or non-ASCII byte other than tab, gives none.
  if (!content_type) return std::nullopt;
  const bool visible = std::ranges::all_of(
      *content_type, [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7e); });
  if (!visible) return std::nullopt;
  std::string_view type(*content_type);
  // Keeps only what comes before the first ';', trimmed and lowercased. For example, " Image/PNG;
  // q=1" gives "image/png".
  type = text::trim(type.substr(0, type.find(';')));
  std::string lower = text::ascii_lower(type);
  if (!lower.starts_with("image/")) return std::nullopt;
  return lower;
}

// Whether the answer announces a body longer than `limit`; an unreadable length announces
// nothing (the body's own length is checked when it has been read).
bool declares_more_than(const http::Headers& headers, std::size_t limit) {
  // An absent header announces nothing and gives false.
  const auto declared = headers.get("Content-Length");
  if (!declared) return false;
  const std::string_view digits = text::trim(*declared);
  std::uint64_t length = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), length);
  // A length too large for 64 bits is certainly over any limit, so it gives true.
  if (ec == std::errc::result_out_of_range) return true;
  // Anything else that is not plain digits gives false, such as an empty value, a sign or trailing
  // text. The streamed body limit still applies in that case.
  if (ec != std::errc() || end != digits.data() + digits.size()) return false;
  return length > limit;
}

}  // namespace

// Status code and phrase, for example "404 Not Found" or "599 <unknown status code>".
std::string status_text(int status) {
  return std::to_string(status) + " " + std::string(reason_phrase(status));
}

// Explicit specialisations of the declared template, one for each answer type the client reads.
// Each one only forwards to decode.
template <>
Result<Page<ApiKey>> decode_response(const http::Response& response) {
  return decode<Page<ApiKey>>(response);
}
template <>
Result<std::vector<Announcement>> decode_response(const http::Response& response) {
  return decode<std::vector<Announcement>>(response);
}
template <>
Result<RawProfile> decode_response(const http::Response& response) {
  return decode<RawProfile>(response);
}
template <>
Result<PublicSettings> decode_response(const http::Response& response) {
  return decode<PublicSettings>(response);
}
template <>
Result<ManagedCredential> decode_response(const http::Response& response) {
  return decode<ManagedCredential>(response);
}
template <>
Result<AppAuthorizationCode> decode_response(const http::Response& response) {
  return decode<AppAuthorizationCode>(response);
}
template <>
Result<HubSession> decode_response(const http::Response& response) {
  return decode<HubSession>(response);
}
template <>
Result<ordered_json> decode_response(const http::Response& response) {
  return decode<ordered_json>(response);
}

// Accepts the settings' API address as typed. Surrounding spaces are trimmed, and one pair of
// matching quotes is dropped and the rest trimmed again. A blank result falls back to
// kPublicApiBaseUrl.
Result<std::string> normalize_public_api_base_url(std::string_view input) {
  std::string_view trimmed = text::trim(input);
  // Quotes are removed only when the first and last characters are the same quote and there are at
  // least two characters. A lone quote is kept, so the parse below fails on it.
  if (trimmed.size() >= 2 && trimmed.front() == trimmed.back() &&
      (trimmed.front() == '"' || trimmed.front() == '\''))
    trimmed = text::trim(trimmed.substr(1, trimmed.size() - 2));
  if (trimmed.empty()) return std::string(kPublicApiBaseUrl);

  auto parsed = url::Url::parse(trimmed);
  // Only an https URL with a non-empty host is accepted, and it may have no user name, password,
  // query or fragment.
  if (!parsed || parsed->scheme() != "https" || !parsed->host() || parsed->host()->empty() ||
      !parsed->username().empty() || !parsed->password().empty() || parsed->query() ||
      parsed->fragment())
    return AppError::invalid(std::string(kInvalidPublicApiUrl));

  // The path always ends in exactly one "/v1". For example, "/" becomes "/v1", "/base/" becomes
  // "/base/v1", and "/v1/" stays "/v1". "/apiv1" does not end in "/v1", so it becomes "/apiv1/v1".
  std::string path = parsed->path();
  strip_trailing_slashes(path);
  if (path.empty())
    path = "/v1";
  else if (!path.ends_with("/v1"))
    path += "/v1";
  parsed->set_path(path);

  // Any trailing slash in the serialised form is removed as well.
  std::string out = parsed->serialize();
  strip_trailing_slashes(out);
  return out;
}

// The trimmed username, or the trimmed email when the username is blank. Both may be blank, and
// then the name is empty.
std::string profile_display_name(std::string_view username, std::string_view email) {
  const std::string_view name = text::trim(username);
  if (!name.empty()) return std::string(name);
  return std::string(text::trim(email));
}

}  // namespace hub

Result<HubClient> HubClient::create(std::string_view base_url, http::ClientOptions options) {
  auto parsed = url::Url::parse(base_url);
  // Only the scheme and a non-empty host are checked here. An http base, or one without a host,
  // fails before any HTTP client is made.
  if (!parsed || parsed->scheme() != "https" || !parsed->host() || parsed->host()->empty())
    return AppError::invalid(std::string(hub::kInvalidBaseUrl));
  http::Client client = VELMO_TRY(http::Client::create(std::move(options)));
  return HubClient(std::move(*parsed), std::move(client));
}

Result<HubClient> HubClient::production() {
  http::ClientOptions options;
  options.timeout = hub::kRequestTimeLimit;
  return create(hub::kHubApiBaseUrl, std::move(options));
}

Result<HubClient> HubClient::create_for_testing(std::string_view base_url,
                                                http::ClientOptions options) {
  return create(base_url, std::move(options));
}

// A path that cannot be joined onto the base URL fails with an Invalid error. profile relies on
// that kind to tell this failure apart from network or hub failures.
Result<url::Url> HubClient::resolve(std::string_view path) const {
  auto resolved = m_base_url.join(path);
  if (!resolved) return AppError::invalid(std::string(hub::kInvalidRequestUrl));
  return std::move(*resolved);
}

// The answer body is buffered up to kMaxBufferedBodyBytes. The bearer header is added only when a
// token is given.
Result<http::Response> HubClient::get(std::string_view path,
                                      std::optional<std::string_view> access_token) const {
  const url::Url target = VELMO_TRY(resolve(path));
  http::Request request = http::Request::get(target.serialize());
  request.limit_body(http::kMaxBufferedBodyBytes);
  if (access_token) request.bearer(*access_token);
  return m_client.send(request);
}

// The body is written as compact JSON before the request is built. An encoding failure ends the
// call without sending anything.
Result<http::Response> HubClient::send_json(std::string method, std::string_view path,
                                            std::optional<std::string_view> access_token,
                                            const ordered_json& body) const {
  const url::Url target = VELMO_TRY(resolve(path));
  std::string text = VELMO_TRY(json::write_compact(body));
  http::Request request = http::Request::with_method(std::move(method), target.serialize());
  request.json(std::move(text));
  request.limit_body(http::kMaxBufferedBodyBytes);
  if (access_token) request.bearer(*access_token);
  return m_client.send(request);
}

Result<http::Response> HubClient::post_public(std::string_view path,
                                              const ordered_json& body) const {
  return send_json("POST", path, std::nullopt, body);
}

Result<http::Response> HubClient::post_authorized(std::string_view path,
                                                  std::string_view access_token,
                                                  const ordered_json& body) const {
  return send_json("POST", path, access_token, body);
}

Result<http::Response> HubClient::put_authorized(std::string_view path,
                                                 std::string_view access_token,
                                                 const ordered_json& body) const {
  return send_json("PUT", path, access_token, body);
}

Result<PublicSettings> HubClient::public_settings() const {
  const http::Response response = VELMO_TRY(get("settings/public", std::nullopt));
  return hub::decode_response<PublicSettings>(response);
}

// The profile is fetched and decoded first, and any failure there, a 401 included, ends the call.
// The avatar follows, and a failed avatar only leaves it out.
Result<AccountProfile> HubClient::profile(std::string_view access_token) const {
  const http::Response response = VELMO_TRY(get("user/profile", access_token));
  const RawProfile raw = VELMO_TRY(hub::decode_response<RawProfile>(response));
  std::optional<std::string> avatar = avatar_data_url(raw.avatar_url);

  // The settings only decide how the balance is shown; without them the balance is not shown
  // at all rather than shown in the wrong unit. An unresolvable path still fails the call.
  std::optional<PublicSettings> settings;
  auto answer = get("settings/public", std::nullopt);
  // Only an Invalid error, meaning the path could not be resolved, fails the whole call. A network
  // error or an undecodable settings answer just leaves settings empty.
  if (!answer.has_value() && answer.error().kind() == AppError::Kind::Invalid)
    return std::move(answer).error();
  if (answer.has_value()) {
    auto decoded = hub::decode_response<PublicSettings>(*answer);
    if (decoded.has_value()) settings = std::move(*decoded);
  }

  AccountProfile out;
  out.name = hub::profile_display_name(raw.username, raw.email);
  out.avatar = std::move(avatar);
  // Without settings both balance and credits_rate stay unset. With settings, the rate is copied
  // only when credits display is enabled and the rate is above 0.
  if (settings) {
    out.balance = raw.balance;
    if (settings->credits_display_enabled && settings->credits_display_rate > 0)
      out.credits_rate = settings->credits_display_rate;
  }
  return out;
}

// Turns the profile's avatar into a data URL, or gives none; it never fails. A value that already
// starts with "data:image/" (case-sensitive) is passed through if it fits kMaxAvatarDataUrlBytes.
// Any other value must parse as an https URL, which is then fetched.
std::optional<std::string> HubClient::avatar_data_url(std::string_view avatar_url) const {
  const std::string_view trimmed = text::trim(avatar_url);
  if (trimmed.starts_with("data:image/")) {
    if (trimmed.size() > hub::kMaxAvatarDataUrlBytes) return std::nullopt;
    return std::string(trimmed);
  }
  const auto target = url::Url::parse(trimmed);
  if (!target || target->scheme() != "https") return std::nullopt;

  http::Request request = http::Request::get(target->serialize());
  request.time_limit(hub::kAvatarTimeLimit);
  // A body that grows past the limit is given up as soon as it does.
  request.limit_body(hub::kMaxAvatarBytes);
  std::optional<std::string> type;
  std::string body;
  bool refused = false;
  // Refuses a non-2xx answer, a type that is not an image, or an announced length over
  // kMaxAvatarBytes. Returning false stops the stream, and refused makes the outcome none however
  // the stream reports that stop.
  const http::HeadHandler on_head = [&](const http::ResponseHead& head) {
    type = hub::image_type(head.headers.get("Content-Type"));
    if (!hub::is_success(head.status) || !type ||
        hub::declares_more_than(head.headers, hub::kMaxAvatarBytes)) {
      refused = true;
      return false;
    }
    return true;
  };
  const http::ChunkHandler on_chunk = [&](std::string_view piece) {
    body.append(piece);
    return true;
  };
  const auto result = m_client.stream(request, on_head, on_chunk);
  // A transport error, a refusal, an incomplete stream or an empty body all give none.
  if (!result.has_value() || refused || result->end != http::StreamEnd::Complete || body.empty())
    return std::nullopt;
  // The media type is the lowercased one from the head, with its parameters dropped. For example,
  // a 2xx "image/png" answer gives "data:image/png;base64,…".
  return "data:" + *type + ";base64," + encoding::base64_encode(encoding::as_bytes(body));
}

// Only the first page is asked for: up to 200 keys, newest first. Keys beyond that are not listed.
Result<KeyList> HubClient::list_keys(std::string_view access_token) const {
  url::Url target = VELMO_TRY(resolve("keys"));
  target.append_query_pair("page", "1");
  target.append_query_pair("page_size", "200");
  target.append_query_pair("sort_by", "created_at");
  target.append_query_pair("sort_order", "desc");
  http::Request request = http::Request::get(target.serialize());
  request.limit_body(http::kMaxBufferedBodyBytes);
  request.bearer(access_token);
  const http::Response response = VELMO_TRY(m_client.send(request));
  Page<ApiKey> page = VELMO_TRY(hub::decode_response<Page<ApiKey>>(response));

  // The public settings are fetched after the keys, and their API base URL is normalised. A
  // failure of either fails the whole listing, even though the keys were already read.
  const PublicSettings settings = VELMO_TRY(public_settings());
  std::string api_base_url = VELMO_TRY(hub::normalize_public_api_base_url(settings.api_base_url));
  return KeyList{std::move(page.items), std::move(api_base_url)};
}

Result<std::vector<Announcement>> HubClient::announcements(std::string_view access_token) const {
  const http::Response response = VELMO_TRY(get("announcements", access_token));
  return hub::decode_response<std::vector<Announcement>>(response);
}

// Posts an empty JSON object. The answer must still decode with data present, but that data is
// discarded.
Result<void> HubClient::mark_announcement_read(std::string_view access_token,
                                               std::int64_t id) const {
  const std::string path = "announcements/" + std::to_string(id) + "/read";
  const http::Response response =
      VELMO_TRY(post_authorized(path, access_token, ordered_json::object()));
  VELMO_TRY(hub::decode_response<ordered_json>(response));
  return ok();
}

// Trades the code for a session at the public token endpoint, with no bearer token. The PKCE
// fields are sent as a JSON body together with the same client_id and redirect_uri used to build
// the sign-in URL.
Result<HubSession> HubClient::exchange_authorization(std::string_view code,
                                                     std::string_view code_verifier) const {
  ordered_json body = ordered_json::object();
  body["grant_type"] = "authorization_code";
  body["client_id"] = hub::kClientId;
  body["redirect_uri"] = hub::kRedirectUri;
  body["code"] = code;
  body["code_verifier"] = code_verifier;
  const http::Response response = VELMO_TRY(post_public("auth/app/token", body));
  return hub::decode_response<HubSession>(response);
}

Result<HubSession> HubClient::refresh(std::string_view refresh_token) const {
  ordered_json body = ordered_json::object();
  body["refresh_token"] = refresh_token;
  const http::Response response = VELMO_TRY(post_public("auth/refresh", body));
  return hub::decode_response<HubSession>(response);
}

// Best effort, with no result. A path that cannot be resolved, or a body that cannot be encoded,
// returns silently, and the request carries no bearer token.
void HubClient::logout(std::optional<std::string_view> refresh_token) const {
  auto target = resolve("auth/logout");
  if (!target.has_value()) return;
  // Without a refresh token the key is left out rather than sent as null.
  ordered_json body = ordered_json::object();
  if (refresh_token) body["refresh_token"] = *refresh_token;
  auto text = json::write_compact(body);
  if (!text.has_value()) return;
  http::Request request = http::Request::post(target->serialize());
  request.json(std::move(*text));
  // Only the status line and headers are waited for; the answer itself says nothing we use.
  const http::HeadHandler stop_at_head = [](const http::ResponseHead&) { return false; };
  const http::ChunkHandler ignore_body = [](std::string_view) { return true; };
  // The head handler always returns false, so the stream ends once the status and headers arrive.
  // Its result, error or not, is ignored.
  static_cast<void>(m_client.stream(request, stop_at_head, ignore_body));
}

Result<RemoteAgentSettings> HubClient::remote_agent_settings() const {
  PublicSettings settings = VELMO_TRY(public_settings());
  // Both settings must be non-blank after trimming, or the call fails as Invalid. The values are
  // returned untrimmed.
  if (text::trim(settings.remote_agent_relay_url).empty() ||
      text::trim(settings.remote_agent_oidc_provider_id).empty())
    return AppError::invalid(std::string(hub::kRemoteAgentNotConfigured));
  return RemoteAgentSettings{std::move(settings.remote_agent_relay_url),
                             std::move(settings.remote_agent_oidc_provider_id)};
}

Result<std::optional<ManagedCredential>> HubClient::get_managed_credential(
    std::string_view access_token) const {
  const url::Url target = VELMO_TRY(resolve("auth/remote-agent/credential"));
  http::Request request = http::Request::get(target.serialize());
  request.limit_body(http::kMaxBufferedBodyBytes);
  request.bearer(access_token);
  // A 404 means the hub keeps no credential; its body is never read.
  http::Response response;
  // Returning false on a 404 stops the stream before any chunk, so a 404 body is never collected.
  const http::HeadHandler on_head = [](const http::ResponseHead& head) {
    return head.status != 404;
  };
  const http::ChunkHandler on_chunk = [&response](std::string_view piece) {
    response.body.append(piece);
    return true;
  };
  http::StreamResult result = VELMO_TRY(m_client.stream(request, on_head, on_chunk));
  // A 404 means no credential and is a success with none. Any other status is rebuilt into a
  // Response from the head and the collected body and goes through decode, so a 401 still reports
  // an expired session.
  if (result.head.status == 404) return std::optional<ManagedCredential>();
  response.status = result.head.status;
  response.headers = std::move(result.head.headers);
  ManagedCredential credential = VELMO_TRY(hub::decode_response<ManagedCredential>(response));
  return std::optional<ManagedCredential>(std::move(credential));
}

Result<void> HubClient::put_managed_credential(std::string_view access_token,
                                               const ordered_json& credential) const {
  // The caller's credential is sent nested under a "credential" key.
  ordered_json body = ordered_json::object();
  body["credential"] = credential;
  const http::Response response =
      VELMO_TRY(put_authorized("auth/remote-agent/credential", access_token, body));
  // The answer's payload must be there, but what the hub stored is not read back from it.
  VELMO_TRY(hub::decode_response<ordered_json>(response));
  return ok();
}

Result<AppAuthorizationCode> HubClient::authorize_remote_agent_oidc(
    std::string_view access_token, const ordered_json& request) const {
  // The caller's request object is posted as it is, with the access token as bearer.
  const http::Response response =
      VELMO_TRY(post_authorized("auth/app/authorize", access_token, request));
  return hub::decode_response<AppAuthorizationCode>(response);
}

}  // namespace velmo
