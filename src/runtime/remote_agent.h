#pragma once

// The remote agent's identity, its access key file, and the relay sign-in that registers a new
// identity.
//
// Identity. A 32-byte secret is the seed of an Ed25519 signing key pair (its public half is the
// agent's public key at the relay) and, through a two-step HMAC-SHA512 derivation, of an X25519
// content key pair. The secret lives only in memory while one sign-in runs; the access key file
// keeps the content key pair and the relay's account token.
//
// Access key file. `<kestrin_dir>/servers/velmo/access.key`, the one credential the runtime
// reads: a JSON document, pretty-printed without a final newline, replaced atomically (a reader
// sees the old or the new document; a new file is created 0600, an existing one keeps its mode).
// A symbolic link in its place is replaced or deleted itself, never followed.
// A document is valid when its `token` is a string of 1 to 8192 bytes that is not blank and
// `encryption.publicKey` and `encryption.machineKey` are padded standard Base64 of 32 bytes
// each; other members are kept. The same checks guard every write, so that nothing written can
// fail to read back.
//
// Relay sign-in. The relay hands out a sign-in request for the hub's sign-in page; the hub
// authorises it with the user's session; the relay's callback redirects into a native
// `velmochat://` URL carrying a pending token; a signed request trades that token for the
// account token. The relay is reached only at its compiled-in address, by a client that follows
// no redirect and limits each request to 30 s. The relay may name the page to authorise only
// on the hub's sign-in host, and the callback that receives the hub's authorisation code only on
// its own host, over https.

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/crypto.h"
#include "core/error.h"
#include "core/fs.h"
#include "core/http.h"
#include "core/json.h"
#include "core/paths.h"
#include "core/url.h"
#include "hub/hub.h"
#include "hub/hub_records.h"

namespace velmo {

// The agent identity of one relay sign-in. Never stored or serialised as such.
struct SecretBundle {
  std::vector<uint8_t> secret;              // 32 bytes; the seed of the signing key pair
  std::vector<uint8_t> content_secret_key;  // 32 bytes; the content key pair's secret half
  std::uint32_t version = 1;
};

namespace remote_agent {

// The relay's address (an https origin) and its sign-in provider. The hub's public settings must
// name exactly these two.
inline constexpr std::string_view kRelayBaseUrl = "https://relay.velmo.example";
inline constexpr std::string_view kProviderId = "velmo";

inline constexpr std::chrono::seconds kRelayTimeLimit{30};
inline constexpr std::size_t kMaxTokenBytes = 8192;

// A progress text of the credential step; the step never waits on it.
using ProgressCallback = std::function<void(std::string_view message)>;

// ---------------------------------------------------------------------------------------------
// Identity

// From 32 operating-system random bytes.
Result<SecretBundle> make_secret_bundle();
// Version 1, two 32-byte keys, and a content key that follows from the secret.
Result<void> validate_bundle(const SecretBundle& bundle);
// The seed of the content key pair: HMAC-SHA512 keyed with the derivation label over the
// secret, then HMAC-SHA512 keyed with the second half of that over "\0content", first half.
Result<crypto::Key32> derive_content_seed(std::span<const uint8_t> secret);
// The content key pair derived from the secret.
Result<crypto::X25519KeyPair> content_key_pair(std::span<const uint8_t> secret);
// Standard Base64 of the Ed25519 public key (44 characters).
Result<std::string> signing_public_key(const SecretBundle& bundle);

// ---------------------------------------------------------------------------------------------
// Access key file

std::filesystem::path access_key_path(const AppPaths& paths);
// None when the path is not a regular file (absent, or a folder).
Result<std::optional<json::ordered_json>> read_access_key(const AppPaths& paths);
// {"token", "encryption": {"publicKey", "machineKey"}} from the relay's token (as sent) and the
// bundle's content key pair.
Result<void> write_access_key(const AppPaths& paths, std::string_view token,
                              const SecretBundle& bundle, fs::FileOps& ops = fs::system_file_ops());
// The hub's stored credential document, unchanged, after the checks.
Result<void> write_managed_access_key(const AppPaths& paths, const json::ordered_json& document,
                                      fs::FileOps& ops = fs::system_file_ops());
// Deletes the file when it is a regular file, or a symbolic link in its place (the link itself,
// never what it leads to); anything else is left alone.
Result<void> remove_access_key(const AppPaths& paths, fs::FileOps& ops = fs::system_file_ops());
Result<void> validate_access_key_value(const json::ordered_json& document);

using fs::atomic_write;

// ---------------------------------------------------------------------------------------------
// Relay sign-in

// The client of one sign-in: compiled-in address, no redirect followed, 30 s per request.
class RelayClient {
 public:
  // `options` only say how to reach and trust the relay (tests route its host to a test bed);
  // its time limit is always the relay's. A failure to build it is `Http`.
  static Result<RelayClient> create(http::ClientOptions options = {});

  const http::Client& http() const { return m_client; }

 private:
  explicit RelayClient(http::Client client) : m_client(std::move(client)) {}
  http::Client m_client;
};

// The lowercase hexadecimal SHA-256 of the text's bytes.
std::string proof_hash(std::string_view proof);

// Asks the relay for a sign-in request; the answer is the sign-in page URL, which must be https
// on the hub's sign-in host.
Result<url::Url> relay_params(const RelayClient& client, std::string_view provider,
                              std::string_view proof_hash, std::string_view public_key);
// The params answer's body: its `url`, which must be https on the hub's sign-in host. A body that
// is not a `RelayParams` object is `Http`; a URL that is not acceptable is `Hub`.
Result<url::Url> read_relay_params(std::string_view body);
// The authorisation request the hub signs: the seven OpenID-Connect keys of the URL's query, in
// a fixed order, each its last value or "".
json::ordered_json parse_oidc_request(const url::Url& sign_in_url);
// The sign-in request's first `redirect_uri` with `code` and the first `state` appended.
Result<url::Url> relay_callback_url(const url::Url& sign_in_url, std::string_view code);
// Calls the callback and returns where the relay redirects to; the body is never read.
Result<url::Url> exchange_relay_callback(const RelayClient& client, const url::Url& callback);
// The pending token of "velmochat://oauth/<provider>?flow=auth&pending=…".
Result<std::string> pending_from_native_callback(const url::Url& location,
                                                 std::string_view provider);
// The finalise request's body for a given challenge: the signatures over the challenge and over
// the content key, with the keys, the pending token and the proof.
Result<json::ordered_json> finalize_body(const SecretBundle& bundle, std::string_view pending,
                                         std::string_view proof,
                                         std::span<const uint8_t, 32> challenge);
// Trades the pending token for the relay account token, signing a fresh challenge.
Result<std::string> finalize_relay(const RelayClient& client, std::string_view provider,
                                   const SecretBundle& bundle, std::string_view pending,
                                   std::string_view proof);

// The finalise answer's body: the token as sent when `success` is true and the token is not
// blank. A body that is not a `RelayFinalized` object is `Http`; a refusal is `Hub`.
Result<std::string> read_relay_finalized(std::string_view body);

struct RelaySignIn {
  std::string token;
  SecretBundle bundle;
};

// The whole relay sign-in with a new identity, authorised by the session's access token.
// `relay_options` as for RelayClient::create.
Result<RelaySignIn> relay_sign_in(const HubClient& hub, const HubSession& session,
                                  const http::ClientOptions& relay_options = {});

// The agent credential step of the remote-agent connection: take the hub's stored credential,
// or upload the local one, or sign in at the relay with a new identity and store the result
// locally and at the hub. Runs under the operation lock; the session was refreshed before.
Result<void> credential_step(const AppPaths& paths, const HubClient& hub, const HubSession& session,
                             const ProgressCallback& progress,
                             const http::ClientOptions& relay_options = {});

}  // namespace remote_agent
}  // namespace velmo
