/*
 * Parses hub answer bodies into the records of hub_records.h and writes the stored session text.
 * `read_envelope` parses the body, opens the top object and passes the envelope's reader together
 * with any non-null `data` value to the `PayloadReader` specialisation for T. Each payload reader
 * opens its own object through that reader and fills its fields with required, defaulted or
 * optional lookups, returning the first failure through VELMO_TRY. The field readers for ApiKey,
 * Announcement and HubSession are shared by the nested payloads and the standalone text readers.
 * `read_envelope` is defined here, so it links only for the eight payload types instantiated
 * explicitly below.
 */
#include "hub/hub_records.h"

#include <utility>

namespace velmo::hub_records {

using json::ObjectReader;
using json::ordered_json;

namespace {

// An empty optional becomes JSON null, not a missing key, so the written session always carries
// all three keys.
template <typename T>
ordered_json or_null(const std::optional<T>& value) {
  if (!value) return nullptr;
  return ordered_json(*value);
}

// Requires `id`, `key`, `name` and `status`. The quota fields fall back to 0 and `expires_at`
// stays empty when absent.
Result<ApiKey> read_api_key_fields(const ObjectReader& r) {
  ApiKey out;
  out.id = VELMO_TRY(r.required<std::int64_t>("id"));
  out.key = VELMO_TRY(r.required<std::string>("key"));
  out.name = VELMO_TRY(r.required<std::string>("name"));
  out.status = VELMO_TRY(r.required<std::string>("status"));
  // `quota` has only this spelling, and an absent quota reads as 0.0, the same as an explicit
  // zero.
  out.quota = VELMO_TRY(r.defaulted<double>("quota", 0.0));
  // The page hands keys back in its own form, so both spellings are read everywhere.
  out.quota_used = VELMO_TRY(r.defaulted<double>({"quotaUsed", "quota_used"}, 0.0));
  out.expires_at = VELMO_TRY(r.optional<std::string>({"expiresAt", "expires_at"}));
  return out;
}

Result<Announcement> read_announcement_fields(const ObjectReader& r) {
  Announcement out;
  out.id = VELMO_TRY(r.required<std::int64_t>("id"));
  out.title = VELMO_TRY(r.required<std::string>("title"));
  out.content = VELMO_TRY(r.required<std::string>("content"));
  // Only `notify_mode` falls back to empty text and only `read_at` may be absent; every other
  // announcement field is required.
  out.notify_mode = VELMO_TRY(r.defaulted<std::string>("notify_mode", std::string()));
  out.created_at = VELMO_TRY(r.required<std::string>("created_at"));
  out.read_at = VELMO_TRY(r.optional<std::string>("read_at"));
  return out;
}

Result<HubSession> read_hub_session_fields(const ObjectReader& r) {
  HubSession out;
  out.access_token = VELMO_TRY(r.required<std::string>("access_token"));
  // A session with nothing but an access token is readable; the refresh token and lifetime stay
  // empty.
  out.refresh_token = VELMO_TRY(r.optional<std::string>("refresh_token"));
  out.expires_in = VELMO_TRY(r.optional<std::int64_t>("expires_in"));
  return out;
}

// Payload readers: each is given the envelope's reader (for the document's doubled keys) and
// the `data` value, which is neither missing nor null.
template <typename T>
struct PayloadReader;

template <>
struct PayloadReader<Page<ApiKey>> {
  static Result<Page<ApiKey>> read(const ObjectReader& envelope, const ordered_json& data) {
    // The page is opened through the envelope's reader and each item through the page's reader, so
    // doubled keys are still caught in nested records.
    ObjectReader page = VELMO_TRY(envelope.nested(data, "struct Page"));
    const ordered_json::array_t* items = VELMO_TRY(page.required_array("items"));
    Page<ApiKey> out;
    out.items.reserve(items->size());
    for (const ordered_json& item : *items) {
      ObjectReader key = VELMO_TRY(page.nested(item, "struct ApiKey"));
      // The first unreadable item fails the whole page; a partial list is never returned.
      out.items.push_back(VELMO_TRY(read_api_key_fields(key)));
    }
    return out;
  }
};

template <>
struct PayloadReader<std::vector<Announcement>> {
  static Result<std::vector<Announcement>> read(const ObjectReader& envelope,
                                                const ordered_json& data) {
    // The announcements payload is a bare array rather than a Page, so `data` itself must be an
    // array.
    const ordered_json::array_t* items = VELMO_TRY(json::read_array(data));
    std::vector<Announcement> out;
    out.reserve(items->size());
    for (const ordered_json& item : *items) {
      ObjectReader announcement = VELMO_TRY(envelope.nested(item, "struct Announcement"));
      out.push_back(VELMO_TRY(read_announcement_fields(announcement)));
    }
    return out;
  }
};

template <>
struct PayloadReader<RawProfile> {
  static Result<RawProfile> read(const ObjectReader& envelope, const ordered_json& data) {
    ObjectReader r = VELMO_TRY(envelope.nested(data, "struct RawProfile"));
    RawProfile out;
    out.username = VELMO_TRY(r.defaulted<std::string>("username", std::string()));
    out.email = VELMO_TRY(r.defaulted<std::string>("email", std::string()));
    out.avatar_url = VELMO_TRY(r.defaulted<std::string>("avatar_url", std::string()));
    out.balance = VELMO_TRY(r.optional<double>("balance"));
    return out;
  }
};

template <>
struct PayloadReader<PublicSettings> {
  static Result<PublicSettings> read(const ObjectReader& envelope, const ordered_json& data) {
    ObjectReader r = VELMO_TRY(envelope.nested(data, "struct PublicSettings"));
    PublicSettings out;
    // All three URL and id strings are required, while the credits display is off with rate 0 when
    // its keys are absent.
    out.api_base_url = VELMO_TRY(r.required<std::string>("api_base_url"));
    out.remote_agent_relay_url = VELMO_TRY(r.required<std::string>("remote_agent_relay_url"));
    out.remote_agent_oidc_provider_id =
        VELMO_TRY(r.required<std::string>("remote_agent_oidc_provider_id"));
    out.credits_display_enabled = VELMO_TRY(r.defaulted<bool>("credits_display_enabled", false));
    out.credits_display_rate = VELMO_TRY(r.defaulted<double>("credits_display_rate", 0.0));
    return out;
  }
};

template <>
struct PayloadReader<ManagedCredential> {
  static Result<ManagedCredential> read(const ObjectReader& envelope, const ordered_json& data) {
    ObjectReader r = VELMO_TRY(envelope.nested(data, "struct ManagedCredential"));
    ManagedCredential out;
    out.version = VELMO_TRY(r.required<std::uint32_t>("version"));
    // The `credential` key must be present, but any JSON value, including null, is taken as it is.
    out.credential = VELMO_TRY(r.required<ordered_json>("credential"));
    return out;
  }
};

template <>
struct PayloadReader<AppAuthorizationCode> {
  static Result<AppAuthorizationCode> read(const ObjectReader& envelope, const ordered_json& data) {
    ObjectReader r = VELMO_TRY(envelope.nested(data, "struct AppAuthorizationCode"));
    AppAuthorizationCode out;
    out.code = VELMO_TRY(r.required<std::string>("code"));
    return out;
  }
};

template <>
struct PayloadReader<HubSession> {
  static Result<HubSession> read(const ObjectReader& envelope, const ordered_json& data) {
    ObjectReader r = VELMO_TRY(envelope.nested(data, "struct HubSession"));
    return read_hub_session_fields(r);
  }
};

template <>
struct PayloadReader<ordered_json> {
  // Returns `data` unchanged, whatever its JSON type; `read_envelope` never passes it a null.
  static Result<ordered_json> read(const ObjectReader&, const ordered_json& data) { return data; }
};

}  // namespace

template <typename T>
Result<Envelope<T>> read_envelope(std::string_view body) {
  json::Document document = VELMO_TRY(json::parse(body));
  ObjectReader r = VELMO_TRY(ObjectReader::open(document, "struct Envelope"));
  Envelope<T> out;
  // A missing key gives a null pointer here, so a missing `data` and a null one both leave
  // `out.data` empty.
  const ordered_json* data = VELMO_TRY(r.find("data"));
  if (data != nullptr && !data->is_null()) out.data = VELMO_TRY(PayloadReader<T>::read(r, *data));
  // These are read after the payload, so an unreadable `data` fails the whole envelope before
  // `reason` or `message` is looked at.
  out.reason = VELMO_TRY(r.optional<std::string>("reason"));
  out.message = VELMO_TRY(r.optional<std::string>("message"));
  return out;
}

// One instantiation for each payload type listed in the header; a new payload type needs both a
// PayloadReader and a line here.
template Result<Envelope<Page<ApiKey>>> read_envelope(std::string_view);
template Result<Envelope<std::vector<Announcement>>> read_envelope(std::string_view);
template Result<Envelope<RawProfile>> read_envelope(std::string_view);
template Result<Envelope<PublicSettings>> read_envelope(std::string_view);
template Result<Envelope<ManagedCredential>> read_envelope(std::string_view);
template Result<Envelope<AppAuthorizationCode>> read_envelope(std::string_view);
template Result<Envelope<HubSession>> read_envelope(std::string_view);
template Result<Envelope<ordered_json>> read_envelope(std::string_view);

Result<ApiKey> read_api_key(const ordered_json& value) {
  ObjectReader r = VELMO_TRY(ObjectReader::open(value, "struct ApiKey"));
  return read_api_key_fields(r);
}

// Parses the text itself, unlike the overload above, so a key given twice is caught.
Result<ApiKey> read_api_key(std::string_view text) {
  json::Document document = VELMO_TRY(json::parse(text));
  ObjectReader r = VELMO_TRY(ObjectReader::open(document, "struct ApiKey"));
  return read_api_key_fields(r);
}

Result<HubSession> read_hub_session(std::string_view text) {
  json::Document document = VELMO_TRY(json::parse(text));
  ObjectReader r = VELMO_TRY(ObjectReader::open(document, "struct HubSession"));
  return read_hub_session_fields(r);
}

// ordered_json keeps insertion order, so a session without a refresh token is written as
// {"access_token":"a","refresh_token":null,"expires_in":3600}, which `read_hub_session` reads back
// unchanged.
Result<std::string> write_hub_session(const HubSession& session) {
  ordered_json out = ordered_json::object();
  out["access_token"] = session.access_token;
  out["refresh_token"] = or_null(session.refresh_token);
  out["expires_in"] = or_null(session.expires_in);
  return json::write_compact(out);
}

}  // namespace velmo::hub_records
