#pragma once

// The relay on a test bed, reached under its own host name (the bed must carry kHost among its
// names; `bed_options()` gives that). It plays the relay's side of the sign-in:
// - params: keeps the proof hash and public key, answers {"url": <sign-in page on the hub's
//   sign-in host>} whose `redirect_uri` is the relay's callback and whose `state` names the
//   sign-in;
// - callback: checks the state and the hub fake's authorisation code and redirects (302) to
//   "velmochat://oauth/velmo?flow=auth&pending=<token>";
// - finalize: checks that the pending token is one it gave out, that SHA-256 of the proof is
//   the hash given with params, that the public key is the same, and both Ed25519 signatures
//   (over the challenge, and over "Derid content key v1", a zero byte and the content key),
//   with libsodium directly; answers {"success": true, "token": kToken} only when every check
//   holds, and records what it checked.
// `serve_defaults()` installs that behaviour; `answer`/`enqueue` script an endpoint instead.

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/http.h"
#include "testbed/testbed.h"

namespace velmo::testbed {

class RelayFake {
 public:
  enum class Endpoint {
    Params,    // GET /v1/auth/external/velmo/params
    Callback,  // GET /v1/auth/external/velmo/callback
    Finalize,  // POST /v1/auth/external/velmo/finalize
  };

  static constexpr std::string_view kHost = "relay.velmo.example";
  static constexpr std::string_view kProvider = "velmo";
  static constexpr std::string_view kSignInPage = "https://hub.velmo.example/authorize";
  static constexpr std::string_view kToken = "relay-account-token-1";
  static constexpr std::string_view kPending = "pending-token-";

  // What one finalize request was found to be.
  struct Finalized {
    std::string pending;
    bool known_pending = false;
    bool proof_matches = false;
    bool public_key_matches = false;
    bool signature_valid = false;
    bool content_signature_valid = false;
    std::string public_key;          // Base64 as sent
    std::string content_public_key;  // Base64 as sent

    bool all_valid() const {
      return known_pending && proof_matches && public_key_matches && signature_valid &&
             content_signature_valid;
    }
  };

  // The bed must outlive the fake.
  explicit RelayFake(TestBed& bed);
  // A relay at `origin` whose sign-in requests send the user to `sign_in_page`, for a client
  // that reaches the bed by its own address (a program with the test hooks) rather than by
  // routing kHost.
  RelayFake(TestBed& bed, std::string origin, std::string sign_in_page);

  // Bed options with the relay's (and the hub's sign-in) host name.
  static Options bed_options();
  // Trusts only the bed's CA and reaches kHost:443 at the bed.
  http::ClientOptions client_options() const;
  // "https://relay.velmo.example" followed by the endpoint's path.
  static std::string url_of(Endpoint endpoint);
  static std::string path_of(Endpoint endpoint);

  void serve_defaults();
  void answer(Endpoint endpoint, Answer answer);
  void enqueue(Endpoint endpoint, Answer answer);

  std::vector<LoggedRequest> requests(Endpoint endpoint) const;
  std::vector<Finalized> finalized() const;

 private:
  struct State;

  TestBed& m_bed;
  std::shared_ptr<State> m_state;
};

}  // namespace velmo::testbed
