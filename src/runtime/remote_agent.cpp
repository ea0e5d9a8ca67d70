/*
 * Creates and stores a Remote Agent identity and its relay credential. A 32-byte secret yields an
 * Ed25519 signing key directly and an X25519 content key through a two-step HMAC-SHA512
 * derivation. The secret bundle and relay token go into a JSON access key file, which is validated
 * on every read and write. relay_sign_in runs the relay flow in a fixed order: params with a proof
 * hash, hub OIDC authorisation, relay callback, native redirect with a pending token, and a signed
 * finalize. credential_step picks between the hub's stored copy, the local file and a new sign-in.
 */
#include "runtime/remote_agent.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include "core/encoding.h"
#include "core/fs.h"
#include "core/text.h"
#include "hub/auth.h"

namespace velmo::remote_agent {
namespace {

// The key of the first derivation step; fixed for good, since it decides every content key.
constexpr std::string_view kDerivationLabel = "Velmo agent identity seed";
// The assertion pins the label's length, so an accidental edit of the text stops the build instead
// of changing every key.
static_assert(kDerivationLabel.size() == 25);

// What the content key's signature covers before the key itself: this text and a zero byte.
constexpr std::string_view kContentKeyContext{"Derid content key v1\0", 21};

constexpr std::string_view kInvalidSecret = "Remote Agent 账户密钥无效。";
constexpr std::string_view kInvalidAccessKey = "Remote Agent 托管凭据无效。";
constexpr std::string_view kInvalidRelayAddress = "Relay 地址无效。";

std::string base64(std::span<const uint8_t> bytes) {
  return encoding::base64_encode(bytes);
}

// A member's value when `value` is an object that has it.
const json::ordered_json* member(const json::ordered_json& value, std::string_view key) {
  // Returning null for non-objects lets calls be chained on missing parts, as in
  // member(*encryption, "publicKey"), without checks between.
  if (!value.is_object()) return nullptr;
  const auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

bool is_key_of_32_bytes(const json::ordered_json* value) {
  // A missing member, a non-string value, or text that does not decode to exactly 32 bytes all
  // give false.
  if (value == nullptr || !value->is_string()) return false;
  const auto decoded = encoding::base64_decode(value->get_ref<const std::string&>());
  return decoded.has_value() && decoded->size() == 32;
}

std::span<const uint8_t, 32> fixed32(std::span<const uint8_t> bytes) {
  // The span must hold at least 32 bytes. Callers pass bundle.secret only after validate_bundle
  // has checked that its size is 32.
  return bytes.first<32>();
}

// The relay's path for one request, joined onto its address.
Result<url::Url> relay_endpoint(const RelayClient& client, std::string_view provider,
                                std::string_view name) {
  const auto base = url::Url::parse(client.addresses().relay);
  if (!base) return AppError::invalid(std::string(kInvalidRelayAddress));
  // For provider "p" and name "params", the path joined is "v1/auth/external/p/params". A failure
  // to parse and a failure to join give the same error.
  auto joined = base->join("v1/auth/external/" + std::string(provider) + "/" + std::string(name));
  if (!joined) return AppError::invalid(std::string(kInvalidRelayAddress));
  return *joined;
}

std::optional<std::string> host_of(std::string_view address) {
  const auto parsed = url::Url::parse(address);
  if (!parsed) return std::nullopt;
  return parsed->host();
}

bool is_success(int status) {
  return status >= 200 && status <= 299;
}

// Every read of a relay answer fails the same way as its transport.
AppError as_http(const AppError& error) {
  // Errors already of kind Http pass unchanged, and others are rewrapped with their detail, so
  // callers see one error kind for a bad answer.
  return error.kind() == AppError::Kind::Http ? error : AppError::http(error.detail());
}

// A header value the way an HTTP library accepts it as text: visible ASCII, spaces and tabs.
bool is_visible_header_text(std::string_view value) {
  return std::ranges::all_of(value, [](char c) {
    const auto b = static_cast<unsigned char>(c);
    // Tab and bytes 0x20 to 0x7E pass. Other control characters, DEL and any byte of 0x80 or above
    // make the value rejected.
    return b == '\t' || (b >= 0x20 && b < 0x7F);
  });
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Identity

Result<crypto::Key32> derive_content_seed(std::span<const uint8_t> secret) {
  // Any size other than 32 is refused before hashing.
  if (secret.size() != 32) return AppError::auth(std::string(kInvalidSecret));
  // The root digest is HMAC-SHA512 keyed by the label over the secret. Only its second 32 bytes
  // are used below.
  const crypto::Sha512Digest root =
      crypto::hmac_sha512(encoding::as_bytes(kDerivationLabel), secret);
  // The child "content" of a two-level key tree: the root's second half is its chain code.
  static constexpr std::array<uint8_t, 8> kChild = {0, 'c', 'o', 'n', 't', 'e', 'n', 't'};
  // The child digest is keyed by the root's chain code over 0x00 followed by "content". Its first
  // 32 bytes become the seed.
  const crypto::Sha512Digest child =
      crypto::hmac_sha512(std::span<const uint8_t>(root).subspan(32), kChild);
  crypto::Key32 seed{};
  std::copy_n(child.begin(), seed.size(), seed.begin());
  return seed;
}

Result<crypto::X25519KeyPair> content_key_pair(std::span<const uint8_t> secret) {
  const crypto::Key32 seed = VELMO_TRY(derive_content_seed(secret));
  auto pair = crypto::x25519_key_pair(seed);
  // A seed that yields no key pair is reported as an invalid secret, the same as a wrong length.
  if (!pair) return AppError::auth(std::string(kInvalidSecret));
  return *pair;
}

Result<SecretBundle> make_secret_bundle() {
  SecretBundle bundle;
  bundle.secret.resize(32);
  // The bundle is filled only from the system's random source. If that fails, the whole bundle
  // fails rather than using a partly filled secret.
  if (auto filled = crypto::random_bytes(std::span<uint8_t>(bundle.secret)); !filled.has_value()) {
    return AppError::auth("无法生成 Agent 身份：" + filled.error().detail());
  }
  const crypto::X25519KeyPair content = VELMO_TRY(content_key_pair(bundle.secret));
  bundle.content_secret_key.assign(content.secret_key.begin(), content.secret_key.end());
  bundle.version = 1;
  // Validation here re-derives the content key and checks the version, so a bundle is never
  // returned in a state that validate_bundle would reject.
  VELMO_TRY(validate_bundle(bundle));
  return bundle;
}

Result<void> validate_bundle(const SecretBundle& bundle) {
  if (bundle.version != 1 || bundle.secret.size() != 32 || bundle.content_secret_key.size() != 32)
    return AppError::auth(std::string(kInvalidSecret));
  const crypto::X25519KeyPair content = VELMO_TRY(content_key_pair(bundle.secret));
  // The stored content key must equal the one derived from the secret, so the two halves of a
  // bundle cannot drift apart. A mismatch gets its own message, distinct from a malformed bundle.
  if (!std::ranges::equal(content.secret_key, bundle.content_secret_key))
    return AppError::auth("Remote Agent 账户密钥不匹配。");
  return ok();
}

Result<std::string> signing_public_key(const SecretBundle& bundle) {
  VELMO_TRY(validate_bundle(bundle));
  // The signing key is seeded from the secret itself, while the content key comes from the derived
  // seed, so the two keys differ although both depend only on the secret.
  return base64(crypto::ed25519_key_pair(fixed32(bundle.secret)).public_key);
}

// ---------------------------------------------------------------------------------------------
// Access key file

std::filesystem::path access_key_path(const AppPaths& paths) {
  return paths.kestrin_dir / "servers" / "velmo" / "access.key";
}

Result<void> validate_access_key_value(const json::ordered_json& document) {
  const json::ordered_json* token = member(document, "token");
  std::string_view token_text;
  // A missing or non-string token leaves the view empty, which the trim check below rejects.
  if (token != nullptr && token->is_string()) token_text = token->get_ref<const std::string&>();
  const json::ordered_json* encryption = member(document, "encryption");
  // The size limit is checked on the untrimmed token, and the trimmed token must not be empty.
  // encryption must be an object whose publicKey and machineKey each decode to 32 bytes.
  const bool valid = token_text.size() <= kMaxTokenBytes && !text::trim(token_text).empty() &&
                     encryption != nullptr &&
                     is_key_of_32_bytes(member(*encryption, "publicKey")) &&
                     is_key_of_32_bytes(member(*encryption, "machineKey"));
  if (!valid) return AppError::auth(std::string(kInvalidAccessKey));
  return ok();
}

Result<std::optional<json::ordered_json>> read_access_key(const AppPaths& paths) {
  const std::filesystem::path path = access_key_path(paths);
  // A missing file is not an error and gives an empty optional. A present file that cannot be
  // read, parsed or validated is an error.
  if (!fs::regular_file_at(path)) return std::optional<json::ordered_json>();
  const std::string bytes = VELMO_TRY(fs::read_file(path));
  json::ordered_json document = VELMO_TRY(json::parse(bytes)).take_root();
  VELMO_TRY(validate_access_key_value(document));
  return std::optional<json::ordered_json>(std::move(document));
}

namespace {

Result<void> store_access_key(const AppPaths& paths, const json::ordered_json& document,
                              fs::FileOps& ops) {
  // Validating before creating directories leaves the disk untouched when the document is
  // rejected.
  VELMO_TRY(validate_access_key_value(document));
  const std::filesystem::path path = access_key_path(paths);
  VELMO_TRY(ops.create_directories(path.parent_path()));
  const std::string bytes = VELMO_TRY(json::write_pretty(document, json::FinalNewline::No));
  // The file is the application's own: a link in its place is replaced, never written through.
  return atomic_write(path, bytes, ops, fs::Links::Replace);
}

}  // namespace

Result<void> write_access_key(const AppPaths& paths, std::string_view token,
                              const SecretBundle& bundle, fs::FileOps& ops) {
  VELMO_TRY(validate_bundle(bundle));
  // A token of only whitespace is refused. A non-blank token is stored as given, without trimming.
  if (text::trim(token).empty()) return AppError::auth("Relay 凭据为空。");
  const crypto::X25519KeyPair content = VELMO_TRY(content_key_pair(bundle.secret));
  json::ordered_json encryption = json::ordered_json::object();
  encryption["publicKey"] = base64(content.public_key);
  // machineKey holds the content secret key and publicKey its public half, both as base64 of 32
  // bytes.
  encryption["machineKey"] = base64(content.secret_key);
  json::ordered_json document = json::ordered_json::object();
  document["token"] = std::string(token);
  document["encryption"] = std::move(encryption);
  return store_access_key(paths, document, ops);
}

Result<void> write_managed_access_key(const AppPaths& paths, const json::ordered_json& document,
                                      fs::FileOps& ops) {
  // A document received from the hub goes through the same validation as one built locally.
  return store_access_key(paths, document, ops);
}

Result<void> remove_access_key(const AppPaths& paths, fs::FileOps& ops) {
  const std::filesystem::path path = access_key_path(paths);
  std::error_code ec;
  // symlink_status does not follow a link. If the status cannot be read, it does not count as
  // existing, so removal is still attempted.
  const std::filesystem::file_status own = std::filesystem::symlink_status(path, ec);
  // A folder or other thing by that name is not ours to delete. A link is deleted itself: what
  // it leads to lies outside the application's folders.
  if (std::filesystem::exists(own) && !std::filesystem::is_regular_file(own) &&
      !std::filesystem::is_symlink(own)) {
    return ok();
  }
  return fs::remove_written_file(path, ops, fs::Links::Replace);
}

// ---------------------------------------------------------------------------------------------
// Relay sign-in

Result<RelayClient> RelayClient::create(http::ClientOptions options, RelayAddresses addresses) {
  // The relay time limit replaces whatever timeout the caller passed in.
  options.timeout = kRelayTimeLimit;
  auto client = http::Client::create(std::move(options));
  if (!client.has_value()) return as_http(client.error());
  return RelayClient(std::move(*client), std::move(addresses));
}

std::string proof_hash(std::string_view proof) {
  // The relay gets this lowercase hex SHA-256 of the proof in the params request. The proof itself
  // is sent only at finalize.
  return encoding::hex_encode(crypto::sha256(proof));
}

Result<url::Url> relay_params(const RelayClient& client, std::string_view provider,
                              std::string_view proof_hash, std::string_view public_key) {
  url::Url address = VELMO_TRY(relay_endpoint(client, provider, "params"));
  address.append_query_pair("proofHash", proof_hash);
  address.append_query_pair("publicKey", public_key);
  const http::Response response = VELMO_TRY(client.http().send(
      http::Request::get(address.serialize()).limit_body(http::kMaxBufferedBodyBytes)));
  if (!is_success(response.status)) return AppError::hub("Relay 无法创建 Velmo 登录请求。");
  return read_relay_params(response.body, client.addresses().sign_in_page);
}

Result<url::Url> read_relay_params(std::string_view body, std::string_view sign_in_page) {
  auto document = json::parse(body);
  if (!document.has_value()) return as_http(document.error());
  auto reader = json::ObjectReader::open(*document, "struct RelayParams");
  if (!reader.has_value()) return as_http(reader.error());
  auto sign_in = reader->required<std::string>("url");
  if (!sign_in.has_value()) return as_http(sign_in.error());

  auto parsed = url::Url::parse(*sign_in);
  if (!parsed) return AppError::hub("Relay 返回了无效登录地址。");
  // Only an https address on the same host as the configured sign-in page is accepted, so the hub
  // is never sent to a different site.
  if (parsed->scheme() != "https" || parsed->host() != host_of(sign_in_page))
    return AppError::hub("Relay 返回了非 Velmo 登录地址。");
  return *parsed;
}

json::ordered_json parse_oidc_request(const url::Url& sign_in_url) {
  static constexpr std::string_view kKeys[] = {
      "response_type",         "client_id", "redirect_uri", "code_challenge",
      "code_challenge_method", "scope",     "nonce",
  };
  const url::FormPairs query = sign_in_url.query_pairs();
  json::ordered_json request = json::ordered_json::object();
  // Each of the seven keys is always present in the result. A key missing from the query gets an
  // empty string, and a repeated key uses its last value.
  for (std::string_view key : kKeys)
    request[std::string(key)] = query.last(key).value_or("");
  return request;
}

Result<url::Url> relay_callback_url(const url::Url& sign_in_url, std::string_view code,
                                    std::string_view relay) {
  const url::FormPairs query = sign_in_url.query_pairs();
  // The first redirect_uri and state are used here, while parse_oidc_request took the last of
  // each.
  const auto redirect_uri = query.first("redirect_uri");
  if (!redirect_uri) return AppError::hub("Relay 登录请求缺少回调地址。");
  const auto state = query.first("state");
  if (!state) return AppError::hub("Relay 登录请求缺少状态。");
  auto callback = url::Url::parse(*redirect_uri);
  // The callback receives the hub's authorisation code: only the relay itself may get it.
  if (!callback || callback->scheme() != "https" || callback->host() != host_of(relay))
    return AppError::hub("Relay 登录回调地址无效。");
  callback->append_query_pair("code", code);
  callback->append_query_pair("state", *state);
  return *callback;
}

Result<url::Url> exchange_relay_callback(const RelayClient& client, const url::Url& callback) {
  http::ResponseHead head;
  const auto keep_head = [&head](const http::ResponseHead& received) {
    head = received;
    // Returning false stops reading once the head has been received.
    return false;  // the body is of no use
  };
  const http::StreamResult ended = VELMO_TRY(client.http().stream(
      http::Request::get(callback.serialize()), keep_head, [](std::string_view) { return false; }));
  static_cast<void>(ended);
  // Only a 3xx answer counts, since the native callback address arrives as a redirect target.
  if (head.status < 300 || head.status > 399)
    return AppError::hub("Relay OIDC 回调没有返回原生应用。");
  const auto location = head.headers.get("Location");
  // The Location value is checked for visible text before parsing, so control or non-ASCII bytes
  // are rejected as missing.
  if (!location || !is_visible_header_text(*location))
    return AppError::hub("Relay OIDC 回调缺少 Location。");
  auto target = url::Url::parse(*location);
  if (!target) return AppError::hub("Relay 原生回调地址无效。");
  return *target;
}

Result<std::string> pending_from_native_callback(const url::Url& location,
                                                 std::string_view provider) {
  // All three parts must match. For provider "p", the path must be exactly "/p" under scheme
  // velmochat and host oauth.
  if (location.scheme() != "velmochat" || location.host() != std::optional<std::string>("oauth") ||
      location.path() != "/" + std::string(provider)) {
    return AppError::hub("Relay 返回了无效原生回调。");
  }
  const url::FormPairs query = location.query_pairs();
  // The last flow value must be "auth", and any error parameter, even an empty one, fails the
  // callback.
  if (query.last("flow") != std::optional<std::string>("auth") || query.contains("error"))
    return AppError::hub("Relay 登录回调失败。");
  auto pending = query.last("pending");
  if (!pending || pending->empty()) return AppError::hub("Relay 回调缺少 pending token。");
  return std::move(*pending);
}

Result<json::ordered_json> finalize_body(const SecretBundle& bundle, std::string_view pending,
                                         std::string_view proof,
                                         std::span<const uint8_t, 32> challenge) {
  VELMO_TRY(validate_bundle(bundle));
  const crypto::Ed25519KeyPair signing = crypto::ed25519_key_pair(fixed32(bundle.secret));
  const crypto::X25519KeyPair content = VELMO_TRY(content_key_pair(bundle.secret));

  // The challenge signature uses the signing key. The second signature ties the content public key
  // to the same signing key under the fixed context prefix.
  const auto signature = crypto::ed25519_sign(signing, challenge);
  if (!signature) return AppError::auth("无法签署 Relay 证明。");
  std::vector<uint8_t> message(kContentKeyContext.begin(), kContentKeyContext.end());
  message.insert(message.end(), content.public_key.begin(), content.public_key.end());
  const auto content_signature = crypto::ed25519_sign(signing, message);
  if (!content_signature) return AppError::auth("无法签署内容密钥。");

  json::ordered_json body = json::ordered_json::object();
  body["pending"] = std::string(pending);
  body["publicKey"] = base64(signing.public_key);
  body["challenge"] = base64(challenge);
  body["signature"] = base64(*signature);
  body["proof"] = std::string(proof);
  body["contentPublicKey"] = base64(content.public_key);
  body["contentPublicKeySig"] = base64(*content_signature);
  return body;
}

Result<std::string> finalize_relay(const RelayClient& client, std::string_view provider,
                                   const SecretBundle& bundle, std::string_view pending,
                                   std::string_view proof) {
  VELMO_TRY(validate_bundle(bundle));
  // A fresh random challenge is drawn for each finalize, so two calls never sign the same
  // challenge except by chance.
  std::array<uint8_t, 32> challenge{};
  if (auto filled = crypto::random_bytes(challenge); !filled.has_value())
    return AppError::auth("无法生成 Relay 证明：" + filled.error().detail());
  const json::ordered_json body = VELMO_TRY(finalize_body(bundle, pending, proof, challenge));
  const url::Url address = VELMO_TRY(relay_endpoint(client, provider, "finalize"));
  const std::string compact = VELMO_TRY(json::write_compact(body));

  const http::Response response =
      VELMO_TRY(client.http().send(http::Request::post(address.serialize())
                                       .json(compact)
                                       .limit_body(http::kMaxBufferedBodyBytes)));
  if (!is_success(response.status)) return AppError::hub("Relay 无法完成 Velmo 登录。");
  return read_relay_finalized(response.body);
}

Result<std::string> read_relay_finalized(std::string_view body) {
  auto document = json::parse(body);
  if (!document.has_value()) return as_http(document.error());
  auto reader = json::ObjectReader::open(*document, "struct RelayFinalized");
  if (!reader.has_value()) return as_http(reader.error());
  auto success = reader->required<bool>("success");
  if (!success.has_value()) return as_http(success.error());
  auto token = reader->required<std::string>("token");
  if (!token.has_value()) return as_http(token.error());

  // Both fields must parse first. A false success flag or a blank token is then a hub error, even
  // with a 2xx status.
  if (!*success || text::trim(*token).empty()) return AppError::hub("Relay 没有返回账户凭据。");
  return std::move(*token);
}

Result<RelaySignIn> relay_sign_in(const HubClient& hub, const HubSession& session,
                                  const http::ClientOptions& relay_options,
                                  const RelayAddresses& addresses) {
  const RemoteAgentSettings settings = VELMO_TRY(hub.remote_agent_settings());
  // The hub's settings must name the same relay address and provider before any secret is
  // generated or any request goes to the relay.
  if (settings.relay_url != addresses.relay || settings.oidc_provider_id != kProviderId)
    return AppError::invalid("Velmo Remote Agent 生产配置不匹配。");
  const std::string_view provider = kProviderId;

  SecretBundle bundle = VELMO_TRY(make_secret_bundle());
  std::array<uint8_t, 32> proof_bytes{};
  if (auto filled = crypto::random_bytes(proof_bytes); !filled.has_value())
    return AppError::auth("无法生成 Relay 登录证明：" + filled.error().detail());
  // 32 random bytes encode to 43 characters of unpadded URL-safe base64.
  const std::string proof = encoding::base64_encode(proof_bytes, encoding::Base64Alphabet::UrlSafe,
                                                    encoding::Base64Padding::Unpadded);

  const RelayClient client = VELMO_TRY(RelayClient::create(relay_options, addresses));
  const std::string public_key = VELMO_TRY(signing_public_key(bundle));
  const url::Url sign_in = VELMO_TRY(relay_params(client, provider, proof_hash(proof), public_key));
  const AppAuthorizationCode code =
      VELMO_TRY(hub.authorize_remote_agent_oidc(session.access_token, parse_oidc_request(sign_in)));
  const url::Url callback = VELMO_TRY(relay_callback_url(sign_in, code.code, addresses.relay));
  const url::Url location = VELMO_TRY(exchange_relay_callback(client, callback));
  const std::string pending = VELMO_TRY(pending_from_native_callback(location, provider));
  std::string token = VELMO_TRY(finalize_relay(client, provider, bundle, pending, proof));
  // Nothing is written to disk here. The caller receives the token and the bundle together and
  // must store them.
  return RelaySignIn{std::move(token), std::move(bundle)};
}

Result<void> credential_step(const AppPaths& paths, const HubClient& hub, const HubSession& session,
                             const ProgressCallback& progress,
                             const http::ClientOptions& relay_options,
                             const RelayAddresses& addresses) {
  // The local file is read first, so a malformed local file fails the whole step before the hub is
  // asked.
  const std::optional<json::ordered_json> local = VELMO_TRY(read_access_key(paths));

  progress("正在读取你的 Agent 凭据…");
  const std::optional<ManagedCredential> stored =
      VELMO_TRY(hub.get_managed_credential(session.access_token));
  // A copy held by the hub takes precedence and overwrites any local file.
  if (stored) {
    progress("正在领取 Agent 凭据…");
    if (stored->version != 1) return AppError::auth("Velmo 返回了不支持的 Agent 凭据版本。");
    return write_managed_access_key(paths, stored->credential);
  }
  if (local) {
    progress("正在同步这台电脑的 Agent 凭据…");
    // With no copy on the hub, an existing local file is uploaded unchanged.
    return hub.put_managed_credential(session.access_token, *local);
  }

  progress("正在创建这台电脑的 Agent 身份…");
  const RelaySignIn signed_in = VELMO_TRY(relay_sign_in(hub, session, relay_options, addresses));
  VELMO_TRY(write_access_key(paths, signed_in.token, signed_in.bundle));
  progress("正在保存 Agent 凭据…");
  // The file is read back, so the upload carries exactly what was stored on disk.
  const std::optional<json::ordered_json> written = VELMO_TRY(read_access_key(paths));
  if (!written) return AppError::auth("新 Agent 凭据写入失败。");
  return hub.put_managed_credential(session.access_token, *written);
}

}  // namespace velmo::remote_agent
