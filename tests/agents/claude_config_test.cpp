// The Claude configuration's records and rules that need no files.

#include "agents/claude_config.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "codex_test_support.h"
#include "support/test_support.h"

namespace velmo::claude_config {
namespace {

using codex_test::utc;

// is_discoverable_claude_model matches either word anywhere in the id, in any case, so a longer
// word containing it such as Claudette counts, a split spelling does not, and an empty id never
// does.
TEST(ClaudeConfigTextTest, AcceptsIdsNamingClaudeOrAnthropicInAnyCase) {
  struct Case {
    std::string_view id;
    bool discoverable;
  };
  const Case cases[] = {
      {"claude-sonnet-4-5", true},  {"us.anthropic.claude-3-haiku", true},
      {"Vendor/CLAUDE-Opus", true}, {"ANTHROPIC-proxy", true},
      {"my-Claudette", true},       {"gpt-5", false},
      {"clau-de", false},           {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(is_discoverable_claude_model(c.id), c.discoverable);
  }
}

// is_velmo_url accepts the hub domain or any subdomain after trimming spaces, with any port and
// path. It refuses the domain with extra letters before it, followed by further labels, used as
// user info before another host, written without a scheme, or inside a mailto address.
TEST(ClaudeConfigTextTest, HubUrlsAreTheDomainAndItsSubdomainsOnly) {
  struct Case {
    std::string_view url;
    bool hub;
  };
  const Case cases[] = {
      {"https://velmo.example", true},
      {"https://api.velmo.example/v1/claude", true},
      {"  HTTPS://Gateway.VELMO.Example:8443/x  ", true},
      {"gateway://API.Velmo.Example/x", true},  // not a special scheme: the host keeps its case
      {"https://notvelmo.example", false},
      {"https://velmo.example.attacker.test", false},
      {"https://velmo.example@attacker.test/", false},
      {"api.velmo.example", false},  // not a URL
      {"mailto:someone@velmo.example", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(is_velmo_url(c.url), c.hub);
  }
}

// gateway_base_url takes an address already ending in /v1: the Claude scope drops that /v1, and
// the All scope appends /claude to it; a path prefix such as /team is kept in both.
TEST(ClaudeConfigTextTest, GatewayBaseUrlOfEachScope) {
  struct Case {
    std::string_view normalized;
    ClaudeCatalogScope scope;
    std::string_view gateway;
  };
  const Case cases[] = {
      {"https://api.velmo.example/v1", ClaudeCatalogScope::Claude, "https://api.velmo.example"},
      {"https://api.velmo.example/v1", ClaudeCatalogScope::All,
       "https://api.velmo.example/v1/claude"},
      {"https://h.example/team/v1", ClaudeCatalogScope::Claude, "https://h.example/team"},
      {"https://h.example/team/v1", ClaudeCatalogScope::All, "https://h.example/team/v1/claude"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.normalized);
    EXPECT_EQ(gateway_base_url(c.normalized, c.scope), c.gateway);
  }
}

// read_applied accepts extra members but rejects duplicates, a missing member, a non-integer
// keyId, an appliedAt that is not a timestamp, and a top level other than an object.
TEST(ClaudeConfigTextTest, AppliedRecordReading) {
  struct Case {
    std::string_view name;
    std::string text;
    bool readable;
  };
  const std::string tail =
      "\"baseUrl\": \"https://api.velmo.example\", "
      "\"appliedAt\": \"2025-01-01T08:00:00.5+08:00\"}";
  const Case cases[] = {
      {"any offset, extra members", "{\"keyId\": 3, \"keyName\": \"k\", \"x\": [1], " + tail, true},
      {"doubled member", "{\"keyId\": 3, \"keyId\": 3, \"keyName\": \"k\", " + tail, false},
      {"missing member", "{\"keyName\": \"k\", " + tail, false},
      {"wrong type", "{\"keyId\": 3.5, \"keyName\": \"k\", " + tail, false},
      {"not a time",
       "{\"keyId\": 3, \"keyName\": \"k\", \"baseUrl\": \"b\", \"appliedAt\": \"today\"}", false},
      {"not an object", "[]", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto record = read_applied(c.text);
    ASSERT_EQ(record.has_value(), c.readable);
    if (record.has_value()) {
      EXPECT_EQ(record->key_id, 3);
      // Eight o'clock plus half a second at offset +08:00 is midnight UTC plus 500 milliseconds,
      // the same instant for every readable case.
      EXPECT_EQ(record->applied_at, utc(2025, 1, 1, 0, 0, 0, 500));
    }
  }
}

TEST(ClaudeConfigTextTest, ManifestWrittenFormAndReading) {
  const BackupManifest manifest{{{"settings.json", true}, {"applied.json", false}},
                                utc(2025, 3, 4, 5, 6, 7, 89)};
  // The manifest is written with two-space indentation, files before createdAt, and createdAt in
  // UTC with three-digit milliseconds, so 89 ms becomes .089; reading that text back gives an
  // equal manifest.
  const std::string text = VELMO_MUST(write_manifest(manifest));
  EXPECT_EQ(text,
            "{\n"
            "  \"files\": [\n"
            "    {\n"
            "      \"name\": \"settings.json\",\n"
            "      \"present\": true\n"
            "    },\n"
            "    {\n"
            "      \"name\": \"applied.json\",\n"
            "      \"present\": false\n"
            "    }\n"
            "  ],\n"
            "  \"createdAt\": \"2025-03-04T05:06:07.089Z\"\n"
            "}");
  EXPECT_EQ(VELMO_MUST(read_manifest(text)), manifest);

  // Each lacks something reading requires: an entry without present, no createdAt, or files given
  // as an object rather than an array.
  for (std::string_view unreadable :
       {"{\"files\": [{\"name\": \"a\"}], \"createdAt\": \"2025-01-01T00:00:00Z\"}",
        "{\"files\": []}", "{\"files\": {}, \"createdAt\": \"2025-01-01T00:00:00Z\"}"}) {
    SCOPED_TRACE(unreadable);
    EXPECT_FALSE(read_manifest(unreadable).has_value());
  }
}

}  // namespace
}  // namespace velmo::claude_config
