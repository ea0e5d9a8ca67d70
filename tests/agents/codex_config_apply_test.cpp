/*
 * Tests what applying a key does to config.toml in a Codex home. Pure text helpers come first:
 * TOML string escaping, replacing an assignment's value, validating provider ids and TOML, and
 * recognising an active provider. Whole applies then run through a fresh CodexConfigManager on a
 * temporary home with a manual clock. Each apply case writes a starting config, runs apply, and
 * compares the exact result, assembled from kDefaults, block() and kFeatures in the order apply
 * lays them out. Refusal and failure tests take a snapshot of the home first and require it
 * unchanged afterwards, with StepFailingOps failing each file step in turn.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "agents/codex_config.h"
#include "codex_test_support.h"
#include "support/test_support.h"

namespace velmo::codex_config {
namespace {

using codex_test::make_key;
using codex_test::mode_of;
using codex_test::snapshot;
using codex_test::StepFailingOps;
using velmo::testing::read_all;
using velmo::testing::TempDir;
using velmo::testing::write_all;

// Given the hub address with a trailing slash, apply records the address ending in /v1 instead,
// and this is the form the block contains.
constexpr std::string_view kBase = "https://api.velmo.example/v1";

// Root keys apply puts above the user's lines. Only missing ones are added, so a config that
// already sets model keeps its own and gets the other four.
const std::string kDefaults =
    "model = \"gpt-5.6-sol\"\n"
    "review_model = \"gpt-5.6-sol\"\n"
    "model_reasoning_effort = \"low\"\n"
    "disable_response_storage = true\n"
    "network_access = \"enabled\"\n";

// The provider table apply appends last. catalog is the path after the base: /models?catalog=gpt
// for the Gpt scope and /models for All. token is the key as it appears after TOML escaping.
std::string block(std::string_view id = "velmo", std::string_view catalog = "/models?catalog=gpt",
                  std::string_view token = "sk-abc") {
  return "[model_providers." + std::string(id) +
         "]\n"
         "name = \"Velmo\"\n"
         "base_url = \"" +
         std::string(kBase) +
         "\"\n"
         "model_catalog_url = \"" +
         std::string(kBase) + std::string(catalog) +
         "\"\n"
         "wire_api = \"responses\"\n"
         "experimental_bearer_token = \"" +
         std::string(token) +
         "\"\n"
         "requires_openai_auth = false\n"
         "http_headers = { \"x-openai-actor-authorization\" = \"local-image-extension\" }\n";
}

// Appended after the block only when the config has no features table that could take the flag.
const std::string kFeatures = "\n[features]\napi_key_model_discovery = true\n";

class CodexApplyTest : public ::testing::Test {
 protected:
  // A new manager on each call, reading the home afresh; a FileOps can be passed in to inject
  // failures.
  CodexConfigManager manager(fs::FileOps& ops = fs::system_file_ops()) {
    return VELMO_MUST(CodexConfigManager::create(m_home, m_clock, ops));
  }
  Result<AppliedConfig> apply(const ApiKey& key = make_key(),
                              OfficialLogin login = OfficialLogin::Remove,
                              CodexCatalogScope scope = CodexCatalogScope::Gpt,
                              std::string_view base = "https://api.velmo.example/") {
    return manager().apply(key, base, login, scope);
  }
  void write_config(const std::string& text) { write_all(m_home / "config.toml", text); }
  std::string config() { return read_all(m_home / "config.toml"); }

  TempDir m_dir;
  std::filesystem::path m_home = m_dir.path() / "codex";
  tasks::ManualClock m_clock;
};

// Only quote, backslash, newline, carriage return and tab are escaped; non-ASCII text, other
// control bytes and single quotes pass through inside the double quotes.
TEST(CodexConfigTextTest, TomlStringEscapesOnlyTheFiveCharacters) {
  struct Case {
    std::string_view name;
    std::string_view input;
    std::string_view expected;
  };
  const Case cases[] = {
      {"plain", "sk-abc", "\"sk-abc\""},
      {"quote and backslash", "a\"b\\c", "\"a\\\"b\\\\c\""},
      {"line breaks and tab", "a\nb\rc\td", "\"a\\nb\\rc\\td\""},
      {"other characters stay", "你好\x01'", "\"你好\x01'\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(toml_string(c.input), c.expected);
  }
}

// replace_assignment keeps the line up to its '=', writes one space and the new value, and keeps a
// trailing comment with one space before '#'. Quoting decides where that comment starts: a '#'
// inside a basic string, or after an escaped quote, is text. A single-quoted literal has no
// escapes, so 'a\' ends at its second quote. A line with no '=' comes back unchanged; for example
// "  model_provider=\"x\"" becomes "  model_provider= \"velmo\"".
TEST(CodexConfigTextTest, ReplaceAssignmentKeepsKeyPartAndComment) {
  struct Case {
    std::string_view name;
    std::string_view line;
    std::string_view expected;
  };
  const Case cases[] = {
      {"comment after value", "model_provider = \"openai\" # default",
       "model_provider = \"velmo\" # default"},
      {"indented, no spaces", "  model_provider=\"x\"", "  model_provider= \"velmo\""},
      {"hash inside double quotes", "model_provider = \"a#b\"   # c",
       "model_provider = \"velmo\" # c"},
      {"escaped quote inside double quotes", "model_provider = \"a\\\"#\" #c",
       "model_provider = \"velmo\" #c"},
      {"backslash ends a single-quoted string", "model_provider = 'a\\' # c",
       "model_provider = \"velmo\" # c"},
      {"hash inside single quotes", "model_provider = 'a#b'", "model_provider = \"velmo\""},
      {"no equals sign", "model_provider", "model_provider"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(replace_assignment(c.line, "\"velmo\""), c.expected);
  }
}

// Provider ids must be non-empty and free of spaces, dots and non-ASCII letters, and the name must
// not be blank; every refusal has the same message. Text of only whitespace, U+3000 included,
// validates, while a parse error is Invalid and names its line.
TEST(CodexConfigTextTest, ProviderIdentityAndConfigValidation) {
  EXPECT_OK(validate_provider_identity("my-prov_2", "Velmo"));
  for (auto [id, name] : {std::pair{"", "Velmo"},
                          {"my prov", "Velmo"},
                          {"prov.x", "Velmo"},
                          {"prövider", "Velmo"},
                          {"velmo", " \t"}}) {
    SCOPED_TRACE(id);
    auto r = validate_provider_identity(id, name);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), "Velmo Codex Provider 标识无效。");
  }
  EXPECT_OK(validate_config_toml(""));
  EXPECT_OK(validate_config_toml(" \n\t\u3000"));
  auto bad = validate_config_toml("a = \n");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind(), AppError::Kind::Invalid);
  EXPECT_TRUE(bad.error().display().starts_with("现有 Codex config.toml 无法安全合并："))
      << bad.error().display();
  EXPECT_NE(bad.error().display().find("line 1"), std::string::npos) << bad.error().display();
}

// active_velmo_provider accepts whatever id model_provider selects when that table has an HTTPS
// base_url (leading spaces allowed), requires_openai_auth exactly false, a non-blank token, the
// responses wire API and the expected actor header. Breaking any one of these gives none.
TEST(CodexConfigTextTest, ActiveProviderTest) {
  const std::string good =
      "model_provider = \"custom\"\n"
      "[model_providers.custom]\n"
      "base_url = \"  https://x.test/v1\"\n"
      "wire_api = \"responses\"\n"
      "experimental_bearer_token = \"k\"\n"
      "requires_openai_auth = false\n"
      "http_headers = { \"x-openai-actor-authorization\" = \"local-image-extension\" }\n";
  // Replaces only the first occurrence, so each case changes a single part of good.
  const auto with = [&](std::string_view from, std::string_view to) {
    std::string text = good;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  struct Case {
    std::string_view name;
    std::string text;
    bool active;
  };
  const Case cases[] = {
      {"a block under any id", good, true},
      {"plain HTTP", with("https://", "http://"), false},
      {"requires_openai_auth missing", with("requires_openai_auth = false\n", ""), false},
      {"requires_openai_auth true", with("= false", "= true"), false},
      {"blank token", with("\"k\"", "\" \""), false},
      {"other wire API", with("\"responses\"", "\"chat\""), false},
      {"other actor header value", with("local-image-extension", "other"), false},
      {"model_provider not a string", with("\"custom\"\n", "1\n"), false},
      {"no table of the selected id", with("[model_providers.custom]", "[model_providers.x]"),
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    toml::table table = VELMO_MUST(codex_toml::parse(c.text));
    auto active = active_velmo_provider(table);
    EXPECT_EQ(active.has_value(), c.active);
    if (active) {
      EXPECT_EQ(active->id, "custom");
    }
  }
}

// make_key()'s defaults give key id 12, and the record's time is the manual clock's current time.
// A missing config becomes model_provider, the defaults, a blank line, the block and then the
// features table.
TEST_F(CodexApplyTest, MissingConfigBecomesTheDefaultsAndTheBlock) {
  auto applied = apply();
  ASSERT_OK(applied);
  EXPECT_EQ(config(), "model_provider = \"velmo\"\n" + kDefaults + "\n" + block() + kFeatures);
  EXPECT_EQ(manager().active_velmo_provider_id(), "velmo");
  EXPECT_EQ(applied->key_id, 12);
  EXPECT_EQ(applied->base_url, kBase);
  EXPECT_EQ(applied->applied_at, m_clock.utc_now());
  EXPECT_EQ(manager().current(), *applied);
}

// How apply chooses the provider and edits the user's lines.
TEST_F(CodexApplyTest, EditsTheUsersLinesAsTheProviderChoiceRequires) {
  struct Case {
    std::string_view name;
    std::string input;
    std::string expected;
  };
  // What the cases show: a valid custom id selected by model_provider is taken over along with its
  // table and every sub-table under it, arrays of tables included. An invalid id is left alone and
  // velmo is selected instead. A section's own model_provider does not count, so a root selection
  // goes on top. Header detection ignores comments after headers and lines inside multi-line
  // strings. A multi-line selection is replaced whole, and a byte-order mark stays first.
  const Case cases[] = {
      {"built-in provider selected, with a comment",
       "model_provider = \"openai\" # mine\nmodel = \"o3\"\n",
       "review_model = \"gpt-5.6-sol\"\nmodel_reasoning_effort = \"low\"\n"
       "disable_response_storage = true\nnetwork_access = \"enabled\"\n\n"
       "model_provider = \"velmo\" # mine\nmodel = \"o3\"\n\n" +
           block() + kFeatures},
      {"custom provider taken over with its sub-table",
       "model_provider = \"my-prov_1\"\n\n[model_providers.my-prov_1]\n# old\nbase_url = \"x\"\n\n"
       "[model_providers.my-prov_1.extra]\nk = 1\n\n[model_providers.keep]\nname = \"K\"\n",
       kDefaults + "\nmodel_provider = \"my-prov_1\"\n\n[model_providers.keep]\nname = \"K\"\n\n" +
           block("my-prov_1") + kFeatures},
      {"provider id with a space is not taken over",
       "model_provider = \"my prov\"\n[model_providers.\"my prov\"]\nname = \"M\"\n",
       kDefaults + "\nmodel_provider = \"velmo\"\n[model_providers.\"my prov\"]\nname = \"M\"\n\n" +
           block() + kFeatures},
      {"velmo's own table replaced, blank lines at the end dropped",
       "model_provider = \"velmo\"\n[model_providers.velmo]\nname = \"Old\"\n\n\n",
       kDefaults + "\nmodel_provider = \"velmo\"\n\n" + block() + kFeatures},
      {"the keys of an array of tables are not root keys", "[[profiles]]\nmodel = \"m\"\n",
       "model_provider = \"velmo\"\n" + kDefaults + "\n[[profiles]]\nmodel = \"m\"\n\n" + block() +
           kFeatures},
      // The root selection goes on top; the sections' own selections stay as they were.
      {"model_provider only under an array of tables",
       "[[profiles]]\nmodel_provider = \"openai\"\n",
       "model_provider = \"velmo\"\n" + kDefaults +
           "\n[[profiles]]\nmodel_provider = \"openai\"\n\n" + block() + kFeatures},
      {"model_provider only under a header with a comment",
       "[profiles.fast] # quick\nmodel_provider = \"openai\"\n",
       "model_provider = \"velmo\"\n" + kDefaults +
           "\n[profiles.fast] # quick\nmodel_provider = \"openai\"\n\n" + block() + kFeatures},
      {"a model_providers line after a header is left alone", "[profiles.x]\nmodel_providers = 1\n",
       "model_provider = \"velmo\"\n" + kDefaults + "\n[profiles.x]\nmodel_providers = 1\n\n" +
           block() + kFeatures},
      {"array-of-tables sections after the dropped table stay, the provider's own go",
       "model_provider = \"mine\"\n[model_providers.mine]\nbase_url = \"x\"\n"
       "[[model_providers.mine.extra]]\nk = 1\n[[hooks]]\nc = 1\n",
       kDefaults + "\nmodel_provider = \"mine\"\n[[hooks]]\nc = 1\n\n" + block("mine") + kFeatures},
      {"a header with a comment after it ends the dropped table too",
       "model_provider = \"mine\"\n[model_providers.mine]\nbase_url = \"x\"\n[[hooks]] # mine\nc = "
       "1\n",
       kDefaults + "\nmodel_provider = \"mine\"\n[[hooks]] # mine\nc = 1\n\n" + block("mine") +
           kFeatures},
      {"lines inside a multi-line string are text",
       "instructions = \"\"\"\n[Rules]\nmodel_provider = \"x\"\n\"\"\"\nmodel_provider = "
       "\"openai\"\n",
       kDefaults +
           "\ninstructions = \"\"\"\n[Rules]\nmodel_provider = \"x\"\n\"\"\"\nmodel_provider = "
           "\"velmo\"\n\n" +
           block() + kFeatures},
      {"a multi-line selection is replaced whole", "model_provider = \"\"\"\nopenai\"\"\"\n",
       kDefaults + "\nmodel_provider = \"velmo\"\n\n" + block() + kFeatures},
      {"a byte-order mark stays first", "\xEF\xBB\xBF# mine\nmodel = \"o3\"\n",
       "\xEF\xBB\xBFmodel_provider = \"velmo\"\nreview_model = \"gpt-5.6-sol\"\n"
       "model_reasoning_effort = \"low\"\ndisable_response_storage = true\n"
       "network_access = \"enabled\"\n\n# mine\nmodel = \"o3\"\n\n" +
           block() + kFeatures},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(m_home);
    write_config(c.input);
    ASSERT_OK(apply());
    EXPECT_EQ(config(), c.expected);
  }
}

// The discovery flag goes into whatever table `features` already is.
TEST_F(CodexApplyTest, SetsTheDiscoveryFlagInEveryShapeOfFeatures) {
  struct Case {
    std::string_view name;
    std::string input;
    std::string expected_tail;  // after the defaults
  };
  // A [features] header or inline table gets the flag inside it, and dotted keys get one more
  // dotted line. A flag that is false is flipped, keeping its comment. A features table only
  // implied by [features.sub] gets a new [features] table after the block.
  const Case cases[] = {
      {"[features] header", "[features]\nweb_search = true # on\n",
       "[features]\nweb_search = true # on\napi_key_model_discovery = true\n\n" + block()},
      {"inline table", "features = { web_search = true }\n",
       "features = { web_search = true, api_key_model_discovery = true }\n\n" + block()},
      {"dotted root keys", "features.web_search = true\n",
       "features.web_search = true\nfeatures.api_key_model_discovery = true\n\n" + block()},
      {"flag already false", "features.api_key_model_discovery = false # off\n",
       "features.api_key_model_discovery = true # off\n\n" + block()},
      {"implicit table of [features.sub]", "[features.sub]\nx = 1\n",
       "[features.sub]\nx = 1\n\n" + block() + kFeatures},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(m_home);
    write_config(c.input);
    ASSERT_OK(apply());
    EXPECT_EQ(config(), "model_provider = \"velmo\"\n" + kDefaults + "\n" + c.expected_tail);
  }
}

// Refusals leave every file of the home as it was.
TEST_F(CodexApplyTest, RefusesWhatItCannotMergeAndChangesNothing) {
  struct Case {
    std::string_view name;
    std::string config;
    ApiKey key;
    std::string_view base;
    std::string expected;  // the whole text, or its beginning when it ends with "…"
  };
  const Case cases[] = {
      {"inline model_providers", "model_providers = { x = { base_url = \"https://e.test\" } }\n",
       make_key(), "https://api.velmo.example/",
       "现有 Codex 配置使用了内联 model_providers，无法安全合并 Velmo 配置。"},
      {"dotted model_providers", "model_providers.x.base_url = \"https://e.test\"\n", make_key(),
       "https://api.velmo.example/",
       "现有 Codex 配置使用了内联 model_providers，无法安全合并 Velmo 配置。"},
      {"features is a string", "features = \"all\"\n", make_key(), "https://api.velmo.example/",
       "Codex 的 features 配置必须是表。"},
      {"features is an array of tables", "[[features]]\nx = 1\n", make_key(),
       "https://api.velmo.example/", "Codex 的 features 配置必须是表。"},
      {"invalid TOML", "model = \n", make_key(), "https://api.velmo.example/",
       "现有 Codex config.toml 无法安全合并：…"},
      {"blank key", "model = \"m\"\n", make_key(" \t "), "https://api.velmo.example/",
       "所选 Velmo API Key 为空。"},
      {"plain HTTP address", "model = \"m\"\n", make_key(), "http://api.velmo.example/",
       "Velmo API 地址无效。"},
      {"quoted provider header stands twice",
       "model_provider = \"velmo\"\n[\"model_providers\".velmo]\nname = \"x\"\n", make_key(),
       "https://api.velmo.example/", "现有 Codex config.toml 无法安全合并：…"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(m_home);
    write_config(c.config);
    // Each case also writes auth.json, so the snapshot covers the login file that
    // OfficialLogin::Remove would delete.
    write_all(m_home / "auth.json", "{\"token\":1}");
    const auto before = snapshot(m_home);
    auto r = apply(c.key, OfficialLogin::Remove, CodexCatalogScope::Gpt, c.base);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), AppError::Kind::Invalid);
    if (c.expected.ends_with("…")) {
      std::string_view prefix(c.expected);
      // The ellipsis takes several bytes in UTF-8, so its string_view size is what gets removed
      // from the end.
      prefix.remove_suffix(std::string_view("…").size());
      EXPECT_TRUE(r.error().display().starts_with(prefix)) << r.error().display();
      // The message must go on past the prefix, carrying the detail after the colon.
      EXPECT_GT(r.error().display().size(), prefix.size());
    } else {
      EXPECT_EQ(r.error().display(), c.expected);
    }
    EXPECT_EQ(snapshot(m_home), before);
    // A refusal after the backup step leaves that backup behind, complete.
    for (const auto& backup : manager().backups_newest_first()) {
      EXPECT_TRUE(std::filesystem::exists(backup / "manifest.json")) << backup;
    }
  }
}

TEST_F(CodexApplyTest, CarriageReturnAnywhereMakesEveryLineEndCarriageReturn) {
  // One CRLF line ending anywhere makes apply write every line with CRLF, including the defaults
  // and the block it adds.
  write_config("# mine\r\nmodel = \"o3\"\n[features]\nx = 1\n");
  ASSERT_OK(apply());
  std::string expected =
      "model_provider = \"velmo\"\nreview_model = \"gpt-5.6-sol\"\nmodel_reasoning_effort = "
      "\"low\"\n"
      "disable_response_storage = true\nnetwork_access = \"enabled\"\n\n"
      "# mine\nmodel = \"o3\"\n[features]\nx = 1\napi_key_model_discovery = true\n\n" +
      block();
  // Each '\n' gets a '\r' inserted before it, which moves that '\n' one place right, so the next
  // search starts at at + 2. For "a\nb", at is 1, the text becomes "a\r\nb", and the search
  // resumes at 3.
  for (std::size_t at = expected.find('\n'); at != std::string::npos;
       at = expected.find('\n', at + 2)) {
    expected.insert(at, "\r");
  }
  EXPECT_EQ(config(), expected);
}

TEST_F(CodexApplyTest, OfficialLoginIsRemovedUnlessPreserved) {
  write_all(m_home / "auth.json", "{}");
  // Preserve leaves auth.json in place and the record says so; Remove then deletes it.
  ASSERT_OK(apply(make_key(), OfficialLogin::Preserve));
  EXPECT_TRUE(std::filesystem::exists(m_home / "auth.json"));
  EXPECT_TRUE(manager().current()->preserve_official_login);

  ASSERT_OK(apply(make_key(), OfficialLogin::Remove));
  EXPECT_FALSE(std::filesystem::exists(m_home / "auth.json"));
  // Nothing to remove the second time.
  ASSERT_OK(apply(make_key(), OfficialLogin::Remove));
}

TEST_F(CodexApplyTest, KeyIsEscapedAndTheNameKeptAsGiven) {
  // The key is trimmed and escaped in the TOML token, while keyName goes into the record with its
  // spaces and quotes, JSON-escaped; the All scope gives the plain /models catalog.
  auto applied = apply(make_key("  sk-\"a\\b  ", 7, "  my key \"1\" "), OfficialLogin::Remove,
                       CodexCatalogScope::All);
  ASSERT_OK(applied);
  EXPECT_EQ(config(), "model_provider = \"velmo\"\n" + kDefaults + "\n" +
                          block("velmo", "/models", "sk-\\\"a\\\\b") + kFeatures);
  EXPECT_EQ(read_all(m_home / ".velmo-provider.json"),
            "{\n"
            "  \"keyId\": 7,\n"
            "  \"keyName\": \"  my key \\\"1\\\" \",\n"
            "  \"baseUrl\": \"https://api.velmo.example/v1\",\n"
            "  \"preserveOfficialLogin\": false,\n"
            "  \"appliedAt\": \"2025-01-01T00:00:00Z\"\n"
            "}");
}

TEST_F(CodexApplyTest, SecondApplyReplacesTheBlockAndTheRecord) {
  write_config("model = \"o3\"\n");
  ASSERT_OK(apply(make_key("sk-one", 1, "one")));
  m_clock.advance(std::chrono::seconds(1));
  // The second key and scope fully replace the first block's token and catalog.
  ASSERT_OK(apply(make_key("sk-two", 2, "two"), OfficialLogin::Remove, CodexCatalogScope::All));
  // The block moves to the end again; the features table the first apply added stays put.
  EXPECT_EQ(config(),
            "model_provider = \"velmo\"\nreview_model = \"gpt-5.6-sol\"\n"
            "model_reasoning_effort = \"low\"\ndisable_response_storage = true\n"
            "network_access = \"enabled\"\n\nmodel = \"o3\"\n\n"
            "[features]\napi_key_model_discovery = true\n\n" +
                block("velmo", "/models", "sk-two"));
  EXPECT_EQ(manager().current()->key_id, 2);
}

TEST_F(CodexApplyTest, ConfigThatIsNotUtf8IsBackedUpUnchangedAndReplaced) {
  const std::string latin1 = "model = \"caf\xE9\"\n";
  write_config(latin1);
  // A config that is not UTF-8 is not merged: apply writes a config as if none existed, and its
  // single backup holds the unchanged bytes.
  ASSERT_OK(apply());
  EXPECT_EQ(config(), "model_provider = \"velmo\"\n" + kDefaults + "\n" + block() + kFeatures);
  const auto backups = manager().backups_newest_first();
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_EQ(read_all(backups[0] / "config.toml"), latin1);
}

// Secrets: new files and backup copies are the owner's alone; a replaced file keeps its mode.
TEST_F(CodexApplyTest, NewFilesArePrivateAndExistingOnesKeepTheirMode) {
  write_all(m_home / "auth.json", "{}");
  ASSERT_OK(apply());
  EXPECT_EQ(mode_of(m_home / "config.toml"), 0600u);
  EXPECT_EQ(mode_of(m_home / ".velmo-provider.json"), 0600u);
  const auto backup = manager().backups_newest_first().at(0);
  EXPECT_EQ(mode_of(backup), 0700u);
  EXPECT_EQ(mode_of(backup / "auth.json"), 0600u);
  EXPECT_EQ(mode_of(backup / "manifest.json"), 0600u);

  // Widening the config's mode before a second apply shows that a replaced file keeps the mode it
  // had, while its backup copy is still 0600.
  ASSERT_EQ(::chmod((m_home / "config.toml").c_str(), 0644), 0);
  m_clock.advance(std::chrono::seconds(1));
  ASSERT_OK(apply());
  EXPECT_EQ(mode_of(m_home / "config.toml"), 0644u);
  EXPECT_EQ(mode_of(manager().backups_newest_first().at(0) / "config.toml"), 0600u);
}

// Every step that changes a file can fail: whichever it is, the home ends as it began and the
// failure of that step is what the caller gets.
TEST_F(CodexApplyTest, FailureAtAnyStepLeavesTheHomeAsItWas) {
  write_config("# mine\nmodel_provider = \"openai\"\n");
  write_all(m_home / "auth.json", "{\"official\":true}");
  // Ten backups already there, so the pruning has one to delete.
  for (int i = 0; i < 10; ++i) {
    ASSERT_OK(manager().create_backup());
    m_clock.advance(std::chrono::seconds(1));
  }
  const auto before = snapshot(m_home);

  // The starting home is copied aside, so every failing run below starts from the same files.
  std::filesystem::copy(m_home, m_dir.path() / "start", std::filesystem::copy_options::recursive);
  StepFailingOps counting;
  // A pass with no failure counts the file steps, so the loop below can fail each one in turn.
  ASSERT_OK(manager(counting).apply(make_key(), "", OfficialLogin::Remove, CodexCatalogScope::Gpt));
  ASSERT_GT(counting.steps(), 20);

  for (int step = 1; step <= counting.steps(); ++step) {
    SCOPED_TRACE(step);
    std::filesystem::remove_all(m_home);
    std::filesystem::copy(m_dir.path() / "start", m_home, std::filesystem::copy_options::recursive);
    StepFailingOps failing(step);
    // Making step number step fail must give exactly that step's failure text and undo everything
    // done before it, leaving the snapshot equal to the start.
    auto r = manager(failing).apply(make_key(), "", OfficialLogin::Remove, CodexCatalogScope::Gpt);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), StepFailingOps::failure_text(step));
    EXPECT_EQ(snapshot(m_home), before);
  }
}

}  // namespace
}  // namespace velmo::codex_config
