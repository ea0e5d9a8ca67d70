/*
 * Tests the JSON readers for hub records. read_envelope<T> unwraps an envelope with optional data,
 * reason and message, and read_api_key, read_hub_session and write_hub_session handle single
 * records. Each reader returns either the typed record or a Json-kind AppError whose detail text
 * names the problem in a fixed wording: missing field, invalid type or value, duplicate field or
 * trailing characters, sometimes with a line and column. ApiKey accepts two spellings of some
 * keys, snake case and camel case, and refuses a record that uses both spellings at once. Absent
 * optional fields fall back to defaults, but an explicit null for a non-optional field is an
 * error.
 */
#include "hub/hub_records.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <string_view>

#include "support/test_support.h"

namespace velmo::hub_records {
namespace {

using json::ordered_json;

// Unknown keys such as "extra", extra page fields such as total and page, a negative id and any
// status text are all accepted.
TEST(HubRecordsTest, ReadsKeyListAnswers) {
  auto empty = read_envelope<Page<ApiKey>>(R"({"data":{"items":[],"total":0,"page":1}})");
  ASSERT_OK(empty);
  ASSERT_TRUE(empty->data.has_value());
  EXPECT_TRUE(empty->data->items.empty());

  // Item 0 gives an integer quota of 7, which is stored as 7.0. Item 1 leaves out quota,
  // quota_used and expires_at, so it gets 0.0, 0.0 and nullopt.
  auto full = read_envelope<Page<ApiKey>>(
      R"({"data":{"items":[{"id":9,"key":"sk-a","name":"A","status":"active","quota":7,)"
      R"("quota_used":1.5,"expires_at":"2031-01-01","extra":[1]},)"
      R"({"id":-3,"key":"sk-b","name":"B","status":"odd"}]},"reason":"r","message":"m"})");
  ASSERT_OK(full);
  ASSERT_EQ(full->data->items.size(), 2u);
  EXPECT_EQ(full->data->items[0],
            (ApiKey{9, "sk-a", "A", "active", 7.0, 1.5, std::string("2031-01-01")}));
  EXPECT_EQ(full->data->items[1], (ApiKey{-3, "sk-b", "B", "odd", 0.0, 0.0, std::nullopt}));
  EXPECT_EQ(full->reason, "r");
  EXPECT_EQ(full->message, "m");

  // A null data is not an error at this level. The envelope simply has no payload, while message
  // is still read and an absent reason stays nullopt.
  auto no_payload = read_envelope<Page<ApiKey>>(R"({"data":null,"message":"later"})");
  ASSERT_OK(no_payload);
  EXPECT_FALSE(no_payload->data.has_value());
  EXPECT_EQ(no_payload->message, "later");
  EXPECT_EQ(no_payload->reason, std::nullopt);

  // Whitespace around the top-level value is allowed. An empty object reads as an envelope with no
  // data.
  auto bare = read_envelope<Page<ApiKey>>("  {}\n");
  ASSERT_OK(bare);
  EXPECT_FALSE(bare->data.has_value());
}

// Positions count from column 1 and point at the last character of the offending token. In
// `{"data":null,"data"` the second "data" key closes with its quote at column 19. After the
// 21-character object, a space and "x" put the trailing text at column 23.
TEST(HubRecordsTest, RefusesUnreadableAnswers) {
  struct Case {
    std::string_view name;
    std::string_view body;
    std::string error;
  };
  // Ids must be JSON integers, so 7.0 and "7" are both refused. Errors about two-spelling fields
  // name the camel-case key: the expires_at case reports `expiresAt`, and a doubled quota_used is
  // reported as `quotaUsed` with no position.
  const Case cases[] = {
      {"data without items", R"({"data":{}})", "missing field `items`"},
      {"not JSON", "<html>Bad Gateway</html>", "expected value at line 1 column 1"},
      {"trailing text", R"({"data":{"items":[]}} x)", "trailing characters at line 1 column 23"},
      {"not an object", "[]", "invalid type: sequence, expected struct Envelope"},
      {"page not an object", R"({"data":[]})", "invalid type: sequence, expected struct Page"},
      {"item not an object", R"({"data":{"items":[7]}})",
       "invalid type: integer, expected struct ApiKey"},
      {"data doubled", R"({"data":null,"data":{"items":[]}})",
       "duplicate field `data` at line 1 column 19"},
      {"quota used under both keys",
       R"({"data":{"items":[{"id":1,"key":"k","name":"n","status":"s","quota_used":1,)"
       R"("quotaUsed":1}]}})",
       "duplicate field `quotaUsed`"},
      {"field doubled in an item",
       R"({"data":{"items":[{"id":1,"key":"k","name":"n","status":"s","id":2}]}})",
       "duplicate field `id` at line 1 column 64"},
      {"whole id as float", R"({"data":{"items":[{"id":7.0,"key":"k","name":"n","status":"s"}]}})",
       "invalid type for field `id`: floating point, expected i64"},
      {"id as string", R"({"data":{"items":[{"id":"7","key":"k","name":"n","status":"s"}]}})",
       "invalid type for field `id`: string, expected i64"},
      {"expiry of the wrong type",
       R"({"data":{"items":[{"id":1,"key":"k","name":"n","status":"s","expires_at":5}]}})",
       "invalid type for field `expiresAt`: integer, expected a string"},
      {"quota null",
       R"({"data":{"items":[{"id":1,"key":"k","name":"n","status":"s","quota":null}]}})",
       "invalid type for field `quota`: null, expected f64"},
      {"reason of the wrong type", R"({"reason":403})",
       "invalid type for field `reason`: integer, expected a string"},
  };
  // Every refusal must be of Json kind, with exactly the detail text in the table.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto envelope = read_envelope<Page<ApiKey>>(c.body);
    ASSERT_FALSE(envelope.has_value());
    EXPECT_EQ(envelope.error().kind(), AppError::Kind::Json);
    EXPECT_EQ(envelope.error().detail(), c.error);
  }
}

// Only id, key, name and status are required. The page form round-trips int64 max, an escaped
// quote, non-ASCII text, 1e20 and camel-case keys to the same record. The string_view overload and
// the ordered_json overload must agree.
TEST(HubRecordsTest, ApiKeyReadsTheHubsFormAndThePagesForm) {
  auto hub_form = read_api_key(std::string_view(R"({"id":1,"key":"k","name":"n","status":"s"})"));
  ASSERT_OK(hub_form);
  EXPECT_EQ(*hub_form, (ApiKey{1, "k", "n", "s", 0.0, 0.0, std::nullopt}));

  auto whole_quota =
      read_api_key(std::string_view(R"({"id":2,"key":"k","name":"n","status":"s","quota":7})"));
  ASSERT_OK(whole_quota);
  EXPECT_EQ(*whole_quota, (ApiKey{2, "k", "n", "s", 7.0, 0.0, std::nullopt}));

  // The page hands back what it was given: the page form reads as the same record.
  const ApiKey key{
      std::numeric_limits<std::int64_t>::max(), "sk-\"ü\"", "名字", "quota_exhausted", 1e20, 0.1,
      std::string("2031-01-01T00:00:00Z")};
  const std::string page_form =
      R"({"id":9223372036854775807,"key":"sk-\"ü\"","name":"名字","status":"quota_exhausted",)"
      R"("quota":1e20,"quotaUsed":0.1,"expiresAt":"2031-01-01T00:00:00Z"})";
  auto back = read_api_key(std::string_view(page_form));
  ASSERT_OK(back);
  EXPECT_EQ(*back, key);
  auto from_value = read_api_key(ordered_json::parse(page_form));
  ASSERT_OK(from_value);
  EXPECT_EQ(*from_value, key);

  // Failure texts name the two doubled-key fields by their page keys.
  EXPECT_EQ(
      read_api_key(std::string_view(R"({"id":1,"key":"k","name":"n","status":"s","expiresAt":null,)"
                                    R"("expires_at":null})"))
          .error()
          .detail(),
      "duplicate field `expiresAt`");
  EXPECT_EQ(read_api_key(ordered_json::parse(R"({"id":1,"key":"k","name":"n"})")).error().detail(),
            "missing field `status`");
  // A JSON null passed to the value overload gives a type error naming the ApiKey struct.
  EXPECT_EQ(read_api_key(ordered_json(nullptr)).error().detail(),
            "invalid type: null, expected struct ApiKey");
}

// notify_mode defaults to an empty string. read_at becomes nullopt whether it is absent or
// explicitly null.
TEST(HubRecordsTest, AnnouncementsReadHubKeys) {
  auto envelope = read_envelope<std::vector<Announcement>>(
      R"({"data":[{"id":1,"title":"T","content":"# c","created_at":"2030-01-01"},)"
      R"({"id":2,"title":"U","content":"","notify_mode":"popup","created_at":"c",)"
      R"("read_at":"2030-02-02"},)"
      R"({"id":3,"title":"V","content":"","created_at":"c","read_at":null}]})");
  ASSERT_OK(envelope);
  const auto& list = *envelope->data;
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].notify_mode, "");
  EXPECT_EQ(list[0].read_at, std::nullopt);
  EXPECT_EQ(list[2].read_at, std::nullopt);
  EXPECT_EQ(list[1], (Announcement{2, "U", "", "popup", "c", std::string("2030-02-02")}));

  // The record is never read from the page, so its keys are not accepted.
  auto page_keys = read_envelope<std::vector<Announcement>>(
      R"({"data":[{"id":1,"title":"T","content":"","createdAt":"c"}]})");
  ASSERT_FALSE(page_keys.has_value());
  EXPECT_EQ(page_keys.error().detail(), "missing field `created_at`");
  // An object where the list belongs is reported as a map, not as a missing field.
  auto not_a_list = read_envelope<std::vector<Announcement>>(R"({"data":{}})");
  ASSERT_FALSE(not_a_list.has_value());
  EXPECT_EQ(not_a_list.error().detail(), "invalid type: map, expected a sequence");
}

// An empty profile object is valid: the strings default to empty and balance to nullopt. An
// integer balance of 3 reads as 3.0.
TEST(HubRecordsTest, ReadsProfileSettingsCredentialAndCode) {
  auto profile = read_envelope<RawProfile>(R"({"data":{}})");
  ASSERT_OK(profile);
  EXPECT_EQ(profile->data->username, "");
  EXPECT_EQ(profile->data->email, "");
  EXPECT_EQ(profile->data->avatar_url, "");
  EXPECT_EQ(profile->data->balance, std::nullopt);
  auto balance = read_envelope<RawProfile>(R"({"data":{"username":"u","balance":3}})");
  ASSERT_OK(balance);
  EXPECT_EQ(balance->data->balance, 3.0);

  // The relay URL is kept exactly as sent, with its spaces. The credits flag and rate default to
  // false and 0.0 when absent.
  auto settings =
      read_envelope<PublicSettings>(R"({"data":{"api_base_url":"","remote_agent_relay_url":" r ",)"
                                    R"("remote_agent_oidc_provider_id":"p"}})");
  ASSERT_OK(settings);
  EXPECT_EQ(settings->data->remote_agent_relay_url, " r ");
  EXPECT_FALSE(settings->data->credits_display_enabled);
  EXPECT_EQ(settings->data->credits_display_rate, 0.0);

  // version takes the full u32 range, up to 4294967295. The credential may be JSON null and is
  // kept as a raw value.
  auto null_credential =
      read_envelope<ManagedCredential>(R"({"data":{"version":4294967295,"credential":null}})");
  ASSERT_OK(null_credential);
  EXPECT_EQ(null_credential->data->version, 4294967295u);
  EXPECT_TRUE(null_credential->data->credential.is_null());
  // dump() gives "b" before "a", so the stored credential keeps the order the keys were sent in.
  auto document =
      read_envelope<ManagedCredential>(R"({"data":{"version":1,"credential":{"b":1,"a":[true]}}})");
  ASSERT_OK(document);
  EXPECT_EQ(document->data->credential.dump(), R"({"b":1,"a":[true]})");

  auto code = read_envelope<AppAuthorizationCode>(R"({"data":{"code":"c-1"}})");
  ASSERT_OK(code);
  EXPECT_EQ(code->data->code, "c-1");

  // A payload of false still counts as present. Only absent or null data leaves data empty.
  auto any = read_envelope<ordered_json>(R"({"data":false})");
  ASSERT_OK(any);
  ASSERT_TRUE(any->data.has_value());
  EXPECT_EQ(*any->data, ordered_json(false));

  struct Case {
    std::string_view name;
    Result<void> result;
    std::string error;
  };
  // Turns each differently typed Result into Result<void>, so one table can hold outcomes from
  // several record types.
  auto outcome = [](const auto& r) -> Result<void> {
    if (r.has_value()) return ok();
    return r.error();
  };
  const Case cases[] = {
      {"settings without relay",
       outcome(read_envelope<PublicSettings>(
           R"({"data":{"api_base_url":"","remote_agent_oidc_provider_id":"p"}})")),
       "missing field `remote_agent_relay_url`"},
      {"credits flag null",
       outcome(read_envelope<PublicSettings>(
           R"({"data":{"api_base_url":"","remote_agent_relay_url":"","remote_agent_oidc_provider_id":"",)"
           R"("credits_display_enabled":null}})")),
       "invalid type for field `credits_display_enabled`: null, expected a boolean"},
      {"credential missing", outcome(read_envelope<ManagedCredential>(R"({"data":{"version":1}})")),
       "missing field `credential`"},
      {"negative version",
       outcome(read_envelope<ManagedCredential>(R"({"data":{"version":-1,"credential":1}})")),
       "invalid value for field `version`: integer, expected u32"},
      {"balance as text", outcome(read_envelope<RawProfile>(R"({"data":{"balance":"1"}})")),
       "invalid type for field `balance`: string, expected f64"},
      {"code missing", outcome(read_envelope<AppAuthorizationCode>(R"({"data":{"c":1}})")),
       "missing field `code`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.result.has_value());
    EXPECT_EQ(c.result.error().detail(), c.error);
  }
}

// write_hub_session always writes all three keys in a fixed order, with null for an absent refresh
// token or lifetime. Reading that text back gives an equal session, including a negative
// expires_in of -5.
TEST(HubRecordsTest, StoredSessionReadsAndWritesEveryKey) {
  auto only_token = read_hub_session(R"({"access_token":"a"})");
  ASSERT_OK(only_token);
  EXPECT_EQ(*only_token, (HubSession{"a", std::nullopt, std::nullopt}));
  EXPECT_EQ(VELMO_MUST(write_hub_session(*only_token)),
            R"({"access_token":"a","refresh_token":null,"expires_in":null})");

  const HubSession full{"a", std::string("r"), std::int64_t{-5}};
  const std::string text = VELMO_MUST(write_hub_session(full));
  EXPECT_EQ(text, R"({"access_token":"a","refresh_token":"r","expires_in":-5})");
  EXPECT_EQ(VELMO_MUST(read_hub_session(text)), full);

  // Inside an envelope the extra token_type key is ignored, and a null refresh_token becomes
  // nullopt.
  auto from_hub = read_envelope<HubSession>(
      R"({"data":{"access_token":"a","refresh_token":null,"expires_in":3600,"token_type":"x"}})");
  ASSERT_OK(from_hub);
  EXPECT_EQ(*from_hub->data, (HubSession{"a", std::nullopt, std::int64_t{3600}}));

  struct Case {
    std::string_view name;
    std::string_view text;
    std::string error;
  };
  // Empty text fails at column 0 because no character was read. A doubled access_token is placed
  // at the closing quote of its second key.
  const Case cases[] = {
      {"token doubled", R"({"access_token":"a","access_token":"b"})",
       "duplicate field `access_token` at line 1 column 34"},
      {"no token", R"({"refresh_token":"r"})", "missing field `access_token`"},
      {"fractional lifetime", R"({"access_token":"a","expires_in":1.5})",
       "invalid type for field `expires_in`: floating point, expected i64"},
      {"empty text", "", "EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto session = read_hub_session(c.text);
    ASSERT_FALSE(session.has_value());
    EXPECT_EQ(session.error().detail(), c.error);
  }
}

}  // namespace
}  // namespace velmo::hub_records
