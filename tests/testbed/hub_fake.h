#pragma once

// The hub on a test bed: its REST API under /api/v1/ with a scripted answer per endpoint, an
// avatar host under /avatars/, and the requests each endpoint received.
//
// `serve_defaults()` gives every endpoint a plausible successful answer (the credential endpoint
// answers 404: no credential kept); a test then replaces the answers it is about with `answer`
// (standing) or `enqueue` (once, before the standing one).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/http.h"
#include "testbed/testbed.h"

namespace velmo::testbed {

class HubFake {
 public:
  enum class Endpoint {
    Profile,          // GET user/profile
    Keys,             // GET keys
    Announcements,    // GET announcements
    MarkRead,         // POST announcements/{id}/read
    PublicSettings,   // GET settings/public
    Token,            // POST auth/app/token
    Refresh,          // POST auth/refresh
    Logout,           // POST auth/logout
    Credential,       // GET auth/remote-agent/credential
    StoreCredential,  // PUT auth/remote-agent/credential
    Authorize,        // POST auth/app/authorize
  };

  static constexpr std::string_view kApiPath = "/api/v1/";
  static constexpr std::string_view kAvatarPath = "/avatars/";

  // What the defaults answer.
  static constexpr std::string_view kAccessToken = "access-token-1";
  static constexpr std::string_view kRefreshToken = "refresh-token-1";
  static constexpr std::int64_t kExpiresIn = 3600;
  static constexpr std::string_view kRefreshedAccessToken = "access-token-2";
  static constexpr std::string_view kRefreshedRefreshToken = "refresh-token-2";
  static constexpr std::string_view kAuthorizationCode = "relay-authorization-code";
  static constexpr std::string_view kRelayUrl = "https://relay.velmo.example";
  static constexpr std::string_view kOidcProviderId = "velmo";

  // The bed must outlive the fake.
  explicit HubFake(TestBed& bed) : m_bed(bed) {}

  // "https://127.0.0.1:<port>/api/v1/", with the trailing slash.
  std::string base_url() const;
  // Trusts only the bed's CA, whatever the environment says.
  http::ClientOptions client_options() const;
  // "https://127.0.0.1:<port>/avatars/<name>".
  std::string avatar_url(std::string_view name) const;

  // An answer with the envelope {"data": <data_json>}.
  static Answer data(std::string_view data_json, int status = 200);

  void serve_defaults();
  void answer(Endpoint endpoint, Answer answer);
  void enqueue(Endpoint endpoint, Answer answer);
  void answer_avatar(std::string_view name, Answer answer);

  // The requests the endpoint received, oldest first.
  std::vector<LoggedRequest> requests(Endpoint endpoint) const;
  std::vector<LoggedRequest> avatar_requests() const;

 private:
  TestBed& m_bed;
};

}  // namespace velmo::testbed
