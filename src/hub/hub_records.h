#pragma once

// The records the hub sends, the ones the page receives, and the signed-in session.
//
// Every hub answer is one JSON envelope around one payload record; readers take the whole body
// and are strict: a missing required field, a field given twice (also once under each of its two
// keys), a wrong JSON type or anything after the value makes the record unreadable, with a
// failure text (`AppError::json`) that names the field by its key ("missing field `items`") or
// the record ("invalid type: null, expected struct ApiKey"). Keys a record does not know are
// ignored. What the caller reports for an unreadable answer is the caller's rule.
//
// The page's forms of the records are written by the application's one page writer
// (desktop/page_records.h); the stored session is written here.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"

namespace velmo {

// One hub API key. Read from the hub's form (snake_case) and from the page's form (the page
// hands a key back as a command argument).
struct ApiKey {
  std::int64_t id = 0;
  std::string key;
  std::string name;
  std::string status;
  double quota = 0;
  double quota_used = 0;
  std::optional<std::string> expires_at;

  friend bool operator==(const ApiKey&, const ApiKey&) = default;
};

// The hub's paged list; paging keys beside `items` are ignored.
template <typename T>
struct Page {
  std::vector<T> items;
};

struct Announcement {
  std::int64_t id = 0;
  std::string title;
  std::string content;  // Markdown
  std::string notify_mode;
  std::string created_at;
  std::optional<std::string> read_at;  // absent: unread

  friend bool operator==(const Announcement&, const Announcement&) = default;
};

// The user profile as the hub gives it; every field has a default.
struct RawProfile {
  std::string username;
  std::string email;
  std::string avatar_url;
  std::optional<double> balance;
};

// The account as the page shows it (written only).
struct AccountProfile {
  std::string name;
  std::optional<std::string> avatar;  // a "data:" URL
  std::optional<double> balance;
  std::optional<double> credits_rate;

  friend bool operator==(const AccountProfile&, const AccountProfile&) = default;
};

// The key list as the page shows it (written only).
struct KeyList {
  std::vector<ApiKey> keys;
  std::string api_base_url;
};

struct PublicSettings {
  std::string api_base_url;
  std::string remote_agent_relay_url;
  std::string remote_agent_oidc_provider_id;
  bool credits_display_enabled = false;
  double credits_display_rate = 0;
};

// The remote-agent credential the hub keeps for the user; `credential` may be JSON null.
struct ManagedCredential {
  std::uint32_t version = 0;
  json::ordered_json credential;
};

struct AppAuthorizationCode {
  std::string code;
};

// The signed-in session, in the hub's form both when read from the hub and when stored.
struct HubSession {
  std::string access_token;
  std::optional<std::string> refresh_token;
  std::optional<std::int64_t> expires_in;

  friend bool operator==(const HubSession&, const HubSession&) = default;
};

// One hub answer. A missing or null `data` is no payload; whether that is an error is the
// caller's decision.
template <typename T>
struct Envelope {
  std::optional<T> data;
  std::optional<std::string> reason;
  std::optional<std::string> message;
};

namespace hub_records {

// Readers of a whole hub answer body, defined for the payload types the hub sends: Page<ApiKey>,
// std::vector<Announcement>, RawProfile, PublicSettings, ManagedCredential, AppAuthorizationCode,
// HubSession, and json::ordered_json, which takes any JSON value (for answers whose payload is
// dropped).
template <typename T>
Result<Envelope<T>> read_envelope(std::string_view body);

// The page's `key` argument (page or hub form). Doubled keys cannot be seen in an already parsed
// value; the text form below sees them.
Result<ApiKey> read_api_key(const json::ordered_json& value);
Result<ApiKey> read_api_key(std::string_view text);

// The stored session text.
Result<HubSession> read_hub_session(std::string_view text);

// The stored session text: access_token, refresh_token, expires_in, absent ones as null.
Result<std::string> write_hub_session(const HubSession& session);

}  // namespace hub_records
}  // namespace velmo
