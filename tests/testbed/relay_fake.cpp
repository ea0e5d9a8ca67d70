/*
 * Plays the relay's half of the sign-in on a test bed. A State object shared with the bed's
 * responder threads holds the state of each sign-in, and one mutex guards it. The endpoints must
 * be used in order. params records a proof hash and public key under a new state. callback turns a
 * known state into a pending token. finalize checks the pending token, the proof and the two
 * Ed25519 signatures, and records every attempt. RelayFake itself only registers routes, forwards
 * scripted answers and reads back the bed's log and the recorded attempts.
 */
#include "testbed/relay_fake.h"

#include <sodium.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <utility>

#include "core/url.h"
#include "testbed/hub_fake.h"

namespace velmo::testbed {
namespace {

constexpr std::string_view kBase = "/v1/auth/external/velmo/";
constexpr std::string_view kOrigin = "https://relay.velmo.example";

// Gives nullopt when the key is missing, is not a string or is not valid standard Base64. The
// output buffer is sized to the encoded length, which decoded bytes never exceed, and is then
// shrunk to what was written.
std::optional<std::vector<unsigned char>> decode_base64(const nlohmann::json& body,
                                                        std::string_view key) {
  const auto it = body.find(key);
  if (it == body.end() || !it->is_string()) return std::nullopt;
  const auto& text = it->get_ref<const std::string&>();
  std::vector<unsigned char> out(text.size());
  size_t length = 0;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0) {
    return std::nullopt;
  }
  out.resize(length);
  return out;
}

// A 32-byte digest gives 64 lowercase hex characters plus the terminator. That is why params
// insists on a 64-character proofHash, and why an uppercase hash never matches.
std::string sha256_hex(std::string_view text) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  char hex[sizeof digest * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
  return hex;
}

bool verifies(const std::optional<std::vector<unsigned char>>& signature,
              const std::vector<unsigned char>& message,
              const std::optional<std::vector<unsigned char>>& public_key) {
  // The size checks run before the verify call, so a short signature or key is refused without
  // libsodium reading past the buffer.
  return signature && public_key && signature->size() == crypto_sign_BYTES &&
         public_key->size() == crypto_sign_PUBLICKEYBYTES &&
         crypto_sign_verify_detached(signature->data(), message.data(), message.size(),
                                     public_key->data()) == 0;
}

Answer refusal(int status, std::string_view why) {
  return Answer::json(nlohmann::json{{"error", why}}.dump(), status);
}

}  // namespace

// The responders hold this through a shared_ptr, so it must stay usable after the fake is
// destroyed. Every member past the two constants is touched only under the mutex.
struct RelayFake::State {
  State(std::string relay_origin, std::string page)
      : origin(std::move(relay_origin)), sign_in_page(std::move(page)) {}

  const std::string origin;
  const std::string sign_in_page;

  struct SignIn {
    std::string proof_hash;
    std::string public_key;
  };

  std::mutex mutex;
  // One counter numbers both states and pending tokens. For example, a first params gives
  // "state-1", and the callback after it gives "pending-token-2".
  int next = 0;
  // Maps each state handed out by params to the proof hash and public key sent with it.
  std::map<std::string, SignIn> by_state;
  // Maps each pending token to the state it came from. An entry is erased only by a finalize that
  // passes every check.
  std::map<std::string, std::string> state_of_pending;
  std::vector<Finalized> finalized;

  Answer params(const LoggedRequest& request) {
    const url::FormPairs query = url::FormPairs::parse(request.query);
    const auto proof_hash = query.last("proofHash");
    // last() takes the final value if a parameter repeats. Only proofHash's length is checked, not
    // that it is hex.
    const auto public_key = query.last("publicKey");
    if (!proof_hash || proof_hash->size() != 64 || !public_key)
      return refusal(400, "proofHash and publicKey are required");
    std::scoped_lock lock(mutex);
    const std::string state = "state-" + std::to_string(++next);
    by_state[state] = {*proof_hash, *public_key};
    // The sign-in page given at construction must parse as a URL, because the result is
    // dereferenced unchecked.
    url::Url page = *url::Url::parse(sign_in_page);
    page.append_query_pair("response_type", "code");
    page.append_query_pair("client_id", "velmo-relay");
    page.append_query_pair("redirect_uri", origin + path_of(Endpoint::Callback));
    page.append_query_pair("code_challenge", "challenge-" + std::to_string(next));
    page.append_query_pair("code_challenge_method", "S256");
    page.append_query_pair("scope", "openid profile");
    page.append_query_pair("nonce", "nonce-" + std::to_string(next));
    page.append_query_pair("state", state);
    return Answer::json(nlohmann::json{{"url", page.serialize()}}.dump());
  }

  Answer callback(const LoggedRequest& request) {
    const url::FormPairs query = url::FormPairs::parse(request.query);
    const auto state = query.last("state");
    std::scoped_lock lock(mutex);
    if (!state || !by_state.contains(*state)) return refusal(400, "unknown state");
    // A missing code compares as nullopt, so it is refused the same way as a wrong one.
    if (query.last("code") != std::optional<std::string>(HubFake::kAuthorizationCode))
      return refusal(400, "wrong authorisation code");
    const std::string pending = std::string(kPending) + std::to_string(++next);
    state_of_pending[pending] = *state;
    return Answer::text(302).header(
        "Location", "velmochat://oauth/velmo?flow=auth&pending=" + url::form_urlencode(pending));
  }

  Answer finalize(const LoggedRequest& request) {
    // Parsing without exceptions yields a discarded value on bad JSON, which fails the object test
    // below.
    const nlohmann::json body = nlohmann::json::parse(request.body, nullptr, false);
    if (!body.is_object()) return refusal(400, "body is not a JSON object");
    Finalized seen;
    seen.pending = body.value("pending", "");
    seen.public_key = body.value("publicKey", "");
    seen.content_public_key = body.value("contentPublicKey", "");

    std::scoped_lock lock(mutex);
    const auto pending = state_of_pending.find(seen.pending);
    seen.known_pending = pending != state_of_pending.end();
    // With an unknown pending token, the proof and key flags stay false. The signatures are still
    // checked so the record shows them.
    if (seen.known_pending) {
      const SignIn& sign_in = by_state[pending->second];
      seen.proof_matches = sha256_hex(body.value("proof", "")) == sign_in.proof_hash;
      seen.public_key_matches = seen.public_key == sign_in.public_key;
    }
    const auto public_key = decode_base64(body, "publicKey");
    const auto challenge = decode_base64(body, "challenge");
    const auto content_key = decode_base64(body, "contentPublicKey");
    // The challenge must decode to exactly 32 bytes. The signature over it is checked with the
    // public key from the same body.
    seen.signature_valid = challenge && challenge->size() == 32 &&
                           verifies(decode_base64(body, "signature"), *challenge, public_key);
    if (content_key && content_key->size() == 32) {
      // The explicit length of 21 keeps the trailing zero byte in the signed message, ahead of the
      // 32-byte content key.
      constexpr std::string_view kContext{"Derid content key v1\0", 21};
      std::vector<unsigned char> message(kContext.begin(), kContext.end());
      message.insert(message.end(), content_key->begin(), content_key->end());
      seen.content_signature_valid =
          verifies(decode_base64(body, "contentPublicKeySig"), message, public_key);
    }
    // Each finalize is recorded, including refused ones, before the answer is chosen.
    finalized.push_back(seen);
    if (!seen.all_valid()) return Answer::json(R"({"success":false,"token":""})", 401);
    // Only a fully valid finalize consumes the token. A refused one leaves it usable for another
    // attempt.
    if (seen.known_pending) state_of_pending.erase(pending);
    return Answer::json(nlohmann::json{{"success", true}, {"token", kToken}}.dump());
  }
};

RelayFake::RelayFake(TestBed& bed)
    : RelayFake(bed, std::string(kOrigin), std::string(kSignInPage)) {}

RelayFake::RelayFake(TestBed& bed, std::string origin, std::string sign_in_page)
    : m_bed(bed), m_state(std::make_shared<State>(std::move(origin), std::move(sign_in_page))) {
  // Every libsodium call above needs initialisation first. A repeat call returns 1, which passes
  // this check.
  if (sodium_init() < 0) std::abort();
}

Options RelayFake::bed_options() {
  Options options;
  // Both names go into the bed's certificate, so the relay and the hub's sign-in page verify
  // against the bed's CA.
  options.host_names = {std::string(kHost), "hub.velmo.example"};
  return options;
}

http::ClientOptions RelayFake::client_options() const {
  http::ClientOptions options;
  options.ca_file = m_bed.ca_file();
  // Connections to kHost:443 are sent to the bed's local port, while TLS still checks the
  // certificate against kHost.
  options.connect_to = {{std::string(kHost), 443, "127.0.0.1", m_bed.port()}};
  return options;
}

std::string RelayFake::path_of(Endpoint endpoint) {
  switch (endpoint) {
    case Endpoint::Params:
      return std::string(kBase) + "params";
    case Endpoint::Callback:
      return std::string(kBase) + "callback";
    case Endpoint::Finalize:
      return std::string(kBase) + "finalize";
  }
  // Reached only for a value outside the enum.
  return {};
}

// Always uses kOrigin, even for a fake built with another origin.
std::string RelayFake::url_of(Endpoint endpoint) {
  return std::string(kOrigin) + path_of(endpoint);
}

namespace {
std::string_view method_of(RelayFake::Endpoint endpoint) {
  // Must agree with the methods serve_defaults registers, or requests() and answer() would miss
  // the routes.
  return endpoint == RelayFake::Endpoint::Finalize ? "POST" : "GET";
}
}  // namespace

void RelayFake::serve_defaults() {
  // The responders keep the state alive on the bed's threads even if the fake goes first.
  m_bed.respond("GET", path_of(Endpoint::Params),
                [state = m_state](const LoggedRequest& r) { return state->params(r); });
  m_bed.respond("GET", path_of(Endpoint::Callback),
                [state = m_state](const LoggedRequest& r) { return state->callback(r); });
  m_bed.respond("POST", path_of(Endpoint::Finalize),
                [state = m_state](const LoggedRequest& r) { return state->finalize(r); });
}

void RelayFake::answer(Endpoint endpoint, Answer answer) {
  // Replaces the route's standing responder, including the one serve_defaults installed.
  m_bed.answer(std::string(method_of(endpoint)), path_of(endpoint), std::move(answer));
}

// The bed serves queued answers first and falls back to the standing responder once the queue is
// empty.
void RelayFake::enqueue(Endpoint endpoint, Answer answer) {
  m_bed.enqueue(std::string(method_of(endpoint)), path_of(endpoint), std::move(answer));
}

std::vector<LoggedRequest> RelayFake::requests(Endpoint endpoint) const {
  std::vector<LoggedRequest> out;
  const std::string path = path_of(endpoint);
  // Matches the exact path, so a request with a query still counts because the bed logs the query
  // separately.
  std::ranges::copy_if(m_bed.requests(), std::back_inserter(out), [&](const LoggedRequest& r) {
    return r.method == method_of(endpoint) && r.path == path;
  });
  return out;
}

std::vector<RelayFake::Finalized> RelayFake::finalized() const {
  // Returns a copy under the lock, since finalize may be appending on a bed thread.
  std::scoped_lock lock(m_state->mutex);
  return m_state->finalized;
}

}  // namespace velmo::testbed
