/*
 * Tests the functions that work on two homes at once: the user's .codex under the fixture's home
 * folder, and the isolated home at AppPaths::codex_dir under the application's data root.
 * apply_api_key writes the provider into both homes, switch_codex_to_official puts the user's home
 * back from its baseline and then mirrors it into the isolated home through sync_desktop_config,
 * and codex_status and key_catalog_scope read both. Refusals and failure injection check through
 * snapshot() that neither home changes when an operation fails, while a failure in the mirror
 * after a switch leaves the user's home switched.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/codex_config.h"
#include "codex_test_support.h"
#include "support/test_support.h"

namespace velmo::codex_config {
namespace {

using codex_test::make_key;
using codex_test::snapshot;
using codex_test::StepFailingOps;
using codex_test::utc;
using velmo::testing::read_all;
using velmo::testing::ScopedHome;
using velmo::testing::TempDir;
using velmo::testing::write_all;

// The least a home needs for the provider to count as active with the gpt catalog; cases derive
// variants with with().
const std::string kProvider =
    "model_provider = \"velmo\"\n"
    "[model_providers.velmo]\n"
    "base_url = \"https://api.velmo.example/v1\"\n"
    "model_catalog_url = \"https://api.velmo.example/v1/models?catalog=gpt\"\n"
    "wire_api = \"responses\"\n"
    "experimental_bearer_token = \"sk\"\n"
    "requires_openai_auth = false\n"
    "http_headers = { \"x-openai-actor-authorization\" = \"local-image-extension\" }\n";

// Replaces the first occurrence only; if from is absent, find returns npos and replace throws
// std::out_of_range, failing the test.
std::string with(std::string text, std::string_view from, std::string_view to) {
  text.replace(text.find(from), from.size(), to);
  return text;
}

// A record for key 5 whose preserveOfficialLogin is the argument; sync cases use it to decide what
// happens to auth.json.
std::string record(bool preserve) {
  return std::string("{\"keyId\": 5, \"keyName\": \"k\", \"baseUrl\": \"b\", ") +
         "\"preserveOfficialLogin\": " + (preserve ? "true" : "false") +
         ", \"appliedAt\": \"2025-01-01T00:00:00Z\"}";
}

// The user's ~/.codex and the isolated home of the application's data folder.
class CodexHomesTest : public ::testing::Test {
 protected:
  std::filesystem::path desktop() const { return m_home.path() / ".codex"; }
  std::filesystem::path isolated() const { return m_paths.codex_dir; }

  // The data root sits under the home's Library/Application Support, so the isolated home also
  // lives inside the temporary home.
  static AppPaths paths_under(const std::filesystem::path& home) {
    return VELMO_MUST(AppPaths::from_root(home / "Library/Application Support/VelmoDesktop"));
  }

  ScopedHome m_home;
  // Initialised after m_home because it is declared later, so paths_under sees the scoped home
  // path.
  AppPaths m_paths = paths_under(m_home.path());
  tasks::ManualClock m_clock;
};

// Trace of apply: the key is trimmed from "  sk-abc  " to sk-abc, the trailing-slash URL becomes
// base_url .../v1 with ?catalog=gpt on the catalog URL, defaults are prepended, model_provider's
// value is replaced with its comment kept, the provider table and [features] flag are appended,
// and auth.json is removed.
TEST_F(CodexHomesTest, ApplyThenSwitchBackRestoresTheExactBytes) {
  const std::string start =
      "# mine\nmodel_provider = \"openai\" # default\nmodel = \"o3\"\n\n[profiles.fast]\n"
      "model = \"o4-mini\"\n";
  write_all(desktop() / "config.toml", start);
  write_all(desktop() / "auth.json", "{\"auth_mode\":\"chatgpt\"}");

  ASSERT_OK(apply_api_key(m_paths, make_key("  sk-abc  ", 12), "https://api.velmo.example/",
                          OfficialLogin::Remove, CodexCatalogScope::Gpt, m_clock));
  const std::string applied =
      "review_model = \"gpt-5.6-sol\"\n"
      "model_reasoning_effort = \"low\"\n"
      "disable_response_storage = true\n"
      "network_access = \"enabled\"\n"
      "\n"
      "# mine\n"
      "model_provider = \"velmo\" # default\n"
      "model = \"o3\"\n"
      "\n"
      "[profiles.fast]\n"
      "model = \"o4-mini\"\n"
      "\n"
      "[model_providers.velmo]\n"
      "name = \"Velmo\"\n"
      "base_url = \"https://api.velmo.example/v1\"\n"
      "model_catalog_url = \"https://api.velmo.example/v1/models?catalog=gpt\"\n"
      "wire_api = \"responses\"\n"
      "experimental_bearer_token = \"sk-abc\"\n"
      "requires_openai_auth = false\n"
      "http_headers = { \"x-openai-actor-authorization\" = \"local-image-extension\" }\n"
      "\n"
      "[features]\n"
      "api_key_model_discovery = true\n";
  EXPECT_EQ(read_all(desktop() / "config.toml"), applied);
  EXPECT_FALSE(std::filesystem::exists(desktop() / "auth.json"));
  // The isolated home had no configuration: it gets the block with every default.
  EXPECT_EQ(VELMO_MUST(CodexConfigManager::create(isolated())).active_velmo_provider_id(), "velmo");
  EXPECT_EQ(VELMO_MUST(codex_status(m_paths)).status_text, "已配置");

  // Switching back restores the user's exact bytes and auth.json, then the mirror gives the
  // isolated home the same files and both records are gone.
  m_clock.advance(std::chrono::seconds(1));
  auto switched = switch_codex_to_official(m_paths, m_clock);
  ASSERT_OK(switched);
  EXPECT_EQ(*switched, OfficialLoginFile::Present);
  EXPECT_EQ(read_all(desktop() / "config.toml"), start);
  EXPECT_EQ(read_all(desktop() / "auth.json"), "{\"auth_mode\":\"chatgpt\"}");
  // The runtime's home follows through the mirror.
  EXPECT_EQ(read_all(isolated() / "config.toml"), start);
  EXPECT_EQ(read_all(isolated() / "auth.json"), "{\"auth_mode\":\"chatgpt\"}");
  EXPECT_FALSE(std::filesystem::exists(desktop() / ".velmo-provider.json"));
  EXPECT_FALSE(std::filesystem::exists(isolated() / ".velmo-provider.json"));
}

// An inline model_providers table cannot be merged, so apply fails; the user's home is unchanged
// and the isolated home keeps its config without a record.
TEST_F(CodexHomesTest, InlineProvidersAreRefusedInBothHomes) {
  write_all(desktop() / "config.toml",
            "model_providers = { x = { base_url = \"https://e.test\" } }\n");
  write_all(isolated() / "config.toml", "model = \"o3\"\n");
  const auto desktop_before = snapshot(desktop());
  auto r = apply_api_key(m_paths, make_key(), "", OfficialLogin::Remove, CodexCatalogScope::Gpt,
                         m_clock);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(),
            "现有 Codex 配置使用了内联 model_providers，无法安全合并 Velmo 配置。");
  EXPECT_EQ(snapshot(desktop()), desktop_before);
  EXPECT_EQ(snapshot(isolated()).config, "model = \"o3\"\n");
  EXPECT_EQ(snapshot(isolated()).record, std::nullopt);
}

// A failure anywhere in the two-home apply leaves both homes as they were.
TEST_F(CodexHomesTest, TwoHomeApplyFailureAtAnyStepLeavesBothHomes) {
  write_all(desktop() / "config.toml", "model = \"o3\"\n");
  write_all(desktop() / "auth.json", "{}");
  write_all(isolated() / "config.toml", "# isolated\n");
  const auto desktop_before = snapshot(desktop());
  const auto isolated_before = snapshot(isolated());
  // Rebuilds both homes, backups included, to the same starting bytes before each injected
  // failure.
  const auto fresh = [&] {
    std::filesystem::remove_all(desktop());
    std::filesystem::remove_all(isolated());
    write_all(desktop() / "config.toml", "model = \"o3\"\n");
    write_all(desktop() / "auth.json", "{}");
    write_all(isolated() / "config.toml", "# isolated\n");
  };
  StepFailingOps counting;
  ASSERT_OK(apply_api_key(m_paths, make_key(), "", OfficialLogin::Remove, CodexCatalogScope::All,
                          m_clock, counting));
  // The counting run with CodexCatalogScope::All must exceed 30 operations, so the loop walks a
  // long two-home sequence.
  ASSERT_GT(counting.steps(), 30);

  for (int step = 1; step <= counting.steps(); ++step) {
    SCOPED_TRACE(step);
    fresh();
    StepFailingOps failing(step);
    auto r = apply_api_key(m_paths, make_key(), "", OfficialLogin::Remove, CodexCatalogScope::All,
                           m_clock, failing);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), StepFailingOps::failure_text(step));
    EXPECT_EQ(snapshot(desktop()), desktop_before);
    EXPECT_EQ(snapshot(isolated()), isolated_before);
  }
}

// A clock set back names new backups older than the ones before: a failing two-home apply still
// rolls the isolated home back from the backup it took, and keeps that backup.
TEST_F(CodexHomesTest, FailedApplyRollsBackFromItsOwnBackupWhateverTheClockSays) {
  // Created over the isolated home only to take backups now and list them afterwards.
  CodexConfigManager manager = VELMO_MUST(CodexConfigManager::create(isolated(), m_clock));
  write_all(isolated() / "config.toml", "stale = true\n");
  m_clock.set_utc_now(utc(2099, 1, 1, 0, 0, 0));
  // Ten backups dated 2099, which sort as newer than anything the apply will name.
  for (int i = 0; i < 10; ++i) {
    ASSERT_OK(manager.create_backup());
    m_clock.advance(std::chrono::seconds(1));
  }
  write_all(isolated() / "config.toml", "# isolated\n");
  write_all(isolated() / "auth.json", "{}");
  write_all(desktop() / "config.toml", "model = \n");  // not TOML: the second apply fails
  // The apply's own backup will be named 20250601-000000-000, the oldest-looking one.
  m_clock.set_utc_now(utc(2025, 6, 1, 0, 0, 0));
  const auto before = snapshot(isolated());

  auto r = apply_api_key(m_paths, make_key(), "", OfficialLogin::Remove, CodexCatalogScope::Gpt,
                         m_clock);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().display().starts_with("现有 Codex config.toml 无法安全合并："));
  EXPECT_EQ(snapshot(isolated()), before);
  const auto backups = manager.backups_newest_first();
  // Ten 2099 backups plus the apply's own: it is kept although ten newer-named ones exist, and it
  // lists last.
  ASSERT_EQ(backups.size(), 11u);
  EXPECT_EQ(backups.back().filename(), "20250601-000000-000");
}

// A config.toml crafted to nest deeper than the parser's stack allows: every reader refuses it
// before it is parsed, with the answer it gives for a file that does not parse.
TEST_F(CodexHomesTest, EveryReaderRefusesCraftedNesting) {
  std::string parts;
  // 50000 segments make a 100000-character dotted key; the two texts place it in a table header
  // and in a bare key.
  for (int i = 0; i < 50000; ++i)
    parts += "a.";
  const std::string crafted[] = {"[" + parts + "a]\nx = 1\n", parts + "a = 1\n"};
  for (const std::string& text : crafted) {
    // Only the first eight characters, enough to tell the two forms apart without printing the
    // whole text.
    SCOPED_TRACE(text.substr(0, 8));
    std::filesystem::remove_all(desktop());
    std::filesystem::remove_all(isolated());
    write_all(desktop() / "config.toml", text);
    write_all(desktop() / "auth.json", "{}");
    CodexConfigManager manager = VELMO_MUST(CodexConfigManager::create(desktop(), m_clock));
    const std::string merge = "现有 Codex config.toml 无法安全合并：";

    auto valid = validate_config_toml(text);
    ASSERT_FALSE(valid.has_value());
    EXPECT_TRUE(valid.error().display().starts_with(merge)) << valid.error().display();

    const auto before = snapshot(desktop());
    auto applied = apply_api_key(m_paths, make_key(), "", OfficialLogin::Remove,
                                 CodexCatalogScope::Gpt, m_clock);
    ASSERT_FALSE(applied.has_value());
    EXPECT_TRUE(applied.error().display().starts_with(merge)) << applied.error().display();
    EXPECT_EQ(snapshot(desktop()), before);
    // Nothing reached the isolated home: all its files are absent.
    EXPECT_EQ(snapshot(isolated()), codex_test::HomeFiles{});

    EXPECT_EQ(manager.active_velmo_provider_id(), std::nullopt);
    auto scope = manager.active_catalog_scope();
    ASSERT_FALSE(scope.has_value());
    EXPECT_EQ(scope.error().display(), "无法读取 Codex 配置。");
    auto catalog = key_catalog_scope(m_paths);
    ASSERT_FALSE(catalog.has_value());
    EXPECT_EQ(catalog.error().display(), "无法读取 Codex 配置。");
    // Status does not fail on the unreadable config; it reports the user's home as not configured.
    EXPECT_FALSE(VELMO_MUST(codex_status(m_paths)).desktop_configured);

    auto switched = manager.switch_to_official();
    ASSERT_FALSE(switched.has_value());
    // Switch treats the unreadable config as not applied and refuses with the not-in-use message.
    EXPECT_EQ(switched.error().display(), "Codex 当前没有使用 Velmo。");

    // Sync succeeds but copies nothing, as for any invalid source config.
    ASSERT_OK(sync_desktop_config(desktop(), isolated()));
    EXPECT_FALSE(std::filesystem::exists(isolated() / "config.toml"));
  }
}

TEST_F(CodexHomesTest, CatalogScopeOfAHome) {
  struct Case {
    std::string_view name;
    std::optional<std::string> config;
    std::optional<CodexCatalogScope> scope;
    std::string_view error;
  };
  // No config gives no scope and no error; a plain-HTTP base URL makes the provider inactive, so
  // also no scope; an unknown or missing catalog URL, or invalid TOML, is an error; a trailing
  // slash on base_url still matches the All catalog.
  const Case cases[] = {
      {"no config.toml", std::nullopt, std::nullopt, ""},
      {"gpt catalog", kProvider, CodexCatalogScope::Gpt, ""},
      {"all catalog", with(kProvider, "?catalog=gpt", ""), CodexCatalogScope::All, ""},
      {"all catalog, base URL with a trailing slash",
       with(with(kProvider, "?catalog=gpt", ""), "/v1\"\nmodel_catalog", "/v1/\"\nmodel_catalog"),
       CodexCatalogScope::All, ""},
      {"plain HTTP provider is not active", with(kProvider, "https://api", "http://api"),
       std::nullopt, ""},
      {"another catalog", with(kProvider, "catalog=gpt", "catalog=claude"), std::nullopt,
       "无法识别当前 Codex 模型目录。"},
      {"catalog URL missing", with(kProvider, "model_catalog_url", "# model_catalog_url"),
       std::nullopt, "无法识别当前 Codex 模型目录。"},
      {"not TOML", "model = \n", std::nullopt, "无法读取 Codex 配置。"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(desktop());
    if (c.config) write_all(desktop() / "config.toml", *c.config);
    auto scope = VELMO_MUST(CodexConfigManager::create(desktop())).active_catalog_scope();
    // A non-empty expected error selects the failure branch; an empty one means the call must
    // succeed with c.scope.
    if (!c.error.empty()) {
      ASSERT_FALSE(scope.has_value());
      EXPECT_EQ(scope.error().display(), c.error);
      continue;
    }
    ASSERT_OK(scope);
    EXPECT_EQ(*scope, c.scope);
  }
}

// Neither home configured falls back to Gpt; the isolated home's All is used while the user's home
// has none; once the user's home selects the gpt catalog it takes precedence.
TEST_F(CodexHomesTest, KeyCatalogScopeFallsBackToTheIsolatedHomeThenGpt) {
  EXPECT_EQ(VELMO_MUST(key_catalog_scope(m_paths)), CodexCatalogScope::Gpt);
  write_all(isolated() / "config.toml", with(kProvider, "?catalog=gpt", ""));
  EXPECT_EQ(VELMO_MUST(key_catalog_scope(m_paths)), CodexCatalogScope::All);
  write_all(desktop() / "config.toml", kProvider);
  EXPECT_EQ(VELMO_MUST(key_catalog_scope(m_paths)), CodexCatalogScope::Gpt);
}

TEST_F(CodexHomesTest, CodexStateAndStatusFacts) {
  // Each of the four names alone counts as state, even when created as a folder.
  for (std::string_view name : {"auth.json", "config.toml", "sessions", "state_5.sqlite"}) {
    SCOPED_TRACE(name);
    TempDir home;
    EXPECT_FALSE(has_codex_state(home.path()));
    std::filesystem::create_directories(home.path() / name);
    EXPECT_TRUE(has_codex_state(home.path()));
  }

  CodexStatus status = VELMO_MUST(codex_status(m_paths));
  EXPECT_FALSE(status.detected);
  EXPECT_FALSE(status.applied);
  EXPECT_EQ(status.status_text, std::nullopt);

  // A record only in the isolated home: applied is read from it, but there are no state files and
  // the user's home has no provider.
  write_all(isolated() / ".velmo-provider.json", record(false));
  status = VELMO_MUST(codex_status(m_paths));
  EXPECT_FALSE(status.detected);  // the record alone is not Codex state
  ASSERT_TRUE(status.applied);
  EXPECT_EQ(status.applied->key_id, 5);
  EXPECT_FALSE(status.configured);
  EXPECT_EQ(status.status_text, "手机已配置，桌面未配置");

  write_all(desktop() / "config.toml", kProvider);
  // The backup folder is in the isolated home and still sets has_backup.
  std::filesystem::create_directories(isolated() / ".velmo-backups" / "20250101-000000-000");
  status = VELMO_MUST(codex_status(m_paths));
  EXPECT_TRUE(status.detected);
  EXPECT_TRUE(status.desktop_configured);
  EXPECT_TRUE(status.configured);
  EXPECT_EQ(status.status_text, "已配置");
  EXPECT_TRUE(status.has_backup);
}

TEST_F(CodexHomesTest, StatusRefusesAHomeItCannotUse) {
  {
    // A relative HOME makes the user's home relative, which status refuses, naming the path.
    velmo::testing::ScopedEnv home("HOME", "relative-home");
    auto status = codex_status(m_paths);
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ(status.error().display(), "Codex 配置目录不安全：relative-home/.codex");
  }
  AppPaths relative = m_paths;
  // A relative isolated home is refused the same way.
  relative.codex_dir = "codex";
  auto status = codex_status(relative);
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().display(), "Codex 配置目录不安全：codex");
}

// The mirror of ~/.codex into the isolated home.
TEST_F(CodexHomesTest, SyncFollowsTheUsersHome) {
  struct Side {
    std::optional<std::string> config;
    std::optional<std::string> auth;
    std::optional<std::string> record;
  };
  struct Case {
    std::string_view name;
    Side source;
    Side target;
    std::vector<std::string> changed;
    Side expected_target;
  };
  const std::string invalid = "model = \n";
  // .velmo-provider.json is never copied and changed lists what was written as config.toml,
  // .velmo-provider.json, auth.json; when the user's config no longer selects the provider the
  // target record goes and auth.json follows the source; otherwise a target record with
  // preserveOfficialLogin false removes auth.json and true copies it; an invalid, non-UTF-8 or
  // absent source config leaves the target config and record alone.
  const Case cases[] = {
      {"identical homes",
       {kProvider, "{}", record(true)},
       {kProvider, "{}", record(true)},
       {},
       {kProvider, "{}", record(true)}},
      {"provider removed in the user's home",
       {"model = \"o3\"\n", "{\"a\":1}", std::nullopt},
       {kProvider, std::nullopt, record(false)},
       {"config.toml", ".velmo-provider.json", "auth.json"},
       {"model = \"o3\"\n", "{\"a\":1}", std::nullopt}},
      {"provider removed, no official login in the user's home",
       {"model = \"o3\"\n", std::nullopt, std::nullopt},
       {kProvider, "{\"old\":1}", record(true)},
       {"config.toml", ".velmo-provider.json", "auth.json"},
       {"model = \"o3\"\n", std::nullopt, std::nullopt}},
      {"record gives up the official login",
       {kProvider, "{\"a\":1}", record(true)},
       {kProvider, "{\"a\":1}", record(false)},
       {"auth.json"},
       {kProvider, std::nullopt, record(false)}},
      {"invalid source config: nothing copied, record kept, login rule applies",
       {invalid, "{\"a\":1}", std::nullopt},
       {kProvider, std::nullopt, record(true)},
       {"auth.json"},
       {kProvider, "{\"a\":1}", record(true)}},
      {"source config not UTF-8 is not copied",
       {"model = \"caf\xE9\"\n", std::nullopt, std::nullopt},
       {kProvider, std::nullopt, record(true)},
       {},
       {kProvider, std::nullopt, record(true)}},
      {"no source config: neither config nor record touched",
       {std::nullopt, "{\"a\":1}", std::nullopt},
       {"x = 1\n", "{\"b\":1}", record(true)},
       {"auth.json"},
       {"x = 1\n", "{\"a\":1}", record(true)}},
      {"the record is never copied",
       {kProvider, std::nullopt, record(true)},
       {std::nullopt, std::nullopt, std::nullopt},
       {"config.toml"},
       {kProvider, std::nullopt, std::nullopt}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each side's absent fields leave that file absent in a freshly emptied home.
    for (const auto& [home, side] : {std::pair{desktop(), c.source}, {isolated(), c.target}}) {
      std::filesystem::remove_all(home);
      std::filesystem::create_directories(home);
      if (side.config) write_all(home / "config.toml", *side.config);
      if (side.auth) write_all(home / "auth.json", *side.auth);
      if (side.record) write_all(home / ".velmo-provider.json", *side.record);
    }
    const auto source_before = snapshot(desktop());
    auto changed = sync_desktop_config(desktop(), isolated());
    ASSERT_OK(changed);
    EXPECT_EQ(*changed, c.changed);
    const auto after = snapshot(isolated());
    EXPECT_EQ(after.config, c.expected_target.config);
    EXPECT_EQ(after.auth, c.expected_target.auth);
    EXPECT_EQ(after.record, c.expected_target.record);
    // The mirror only reads the user's home.
    EXPECT_EQ(snapshot(desktop()), source_before);
  }
}

TEST_F(CodexHomesTest, SyncRefusesUnsafeFolders) {
  struct Case {
    std::string_view name;
    std::filesystem::path source;
    std::filesystem::path target;
    std::string_view error;
  };
  // Relative paths are refused; /tmp/x//codex/ and /tmp/x/./codex are one folder once normalised,
  // so source and target coincide; / as target fails the home check instead, having no parent.
  const Case cases[] = {
      {"relative source", "home/.codex", "/tmp/x/codex", "Codex 配置同步目录不安全。"},
      {"relative target", "/tmp/x/.codex", "codex", "Codex 配置同步目录不安全。"},
      {"same folder written differently", "/tmp/x//codex/", "/tmp/x/./codex",
       "Codex 配置同步目录不安全。"},
      {"target without a parent", "/tmp/x/.codex", "/", "Codex 配置目录不安全：/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = sync_desktop_config(c.source, c.target);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), AppError::Kind::Invalid);
    EXPECT_EQ(r.error().display(), c.error);
  }
  // create applies the same home check: a relative path, the root and the root written /. are each
  // refused with the path in the message.
  for (const char* path : {"relative/codex", "/", "/."}) {
    SCOPED_TRACE(path);
    auto r = CodexConfigManager::create(path);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), std::string("Codex 配置目录不安全：") + path);
  }
}

TEST_F(CodexHomesTest, FailedMirrorAfterSwitchingKeepsTheUsersHomeSwitched) {
  write_all(desktop() / "config.toml", "model = \"o3\"\n");
  ASSERT_OK(apply_api_key(m_paths, make_key(), "", OfficialLogin::Remove, CodexCatalogScope::Gpt,
                          m_clock));
  // A folder where the isolated config.toml should be cannot be replaced by a file.
  std::filesystem::remove(isolated() / "config.toml");
  std::filesystem::create_directories(isolated() / "config.toml" / "x");
  m_clock.advance(std::chrono::seconds(1));
  // The switch succeeds on the user's home and then the mirror fails; the error is Invalid with
  // the prefix for a switched desktop whose mirror failed.
  auto r = switch_codex_to_official(m_paths, m_clock);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), AppError::Kind::Invalid);
  EXPECT_TRUE(r.error().display().starts_with(
      "Codex Desktop 已切回官方，但手机远程的配置同步失败：文件操作失败："))
      << r.error().display();
  // The user's home is not rolled back: config is back to its start and the record is gone.
  EXPECT_EQ(read_all(desktop() / "config.toml"), "model = \"o3\"\n");
  EXPECT_FALSE(std::filesystem::exists(desktop() / ".velmo-provider.json"));
}

}  // namespace
}  // namespace velmo::codex_config
