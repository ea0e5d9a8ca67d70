/*
 * Exercises CodexConfigManager's backups over a temporary home: how a backup is named from a
 * manual clock and what it records, how backups are listed and pruned around a kept baseline,
 * restore_latest, reading the applied record, and switch_to_official. The fixture's manager()
 * builds a new manager on every call over the same home and clock, so one step reaches the next
 * only through files on disk. tick() moves the clock so each apply or switch works on its own
 * second. Failure tests compare snapshot() of the home before and after, and StepFailingOps first
 * counts the file operations of a successful run, then fails each one in turn.
 */
#include <gtest/gtest.h>

#include <algorithm>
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
using velmo::testing::TempDir;
using velmo::testing::write_all;

class CodexBackupTest : public ::testing::Test {
 protected:
  // A new manager per call over m_home and m_clock; the default ops touch the real disk, and tests
  // pass a StepFailingOps to count or fail each file operation.
  CodexConfigManager manager(fs::FileOps& ops = fs::system_file_ops()) {
    return VELMO_MUST(CodexConfigManager::create(m_home, m_clock, ops));
  }
  // Applies with a trailing-slash base URL; the block the tests expect (kBlock) carries a base_url
  // ending in /v1 and a catalog URL with ?catalog=gpt.
  Result<AppliedConfig> apply(const ApiKey& key = make_key()) {
    return manager().apply(key, "https://api.velmo.example/", OfficialLogin::Remove,
                           CodexCatalogScope::Gpt);
  }
  // Each change takes its backup a second after the one before.
  void tick() { m_clock.advance(std::chrono::seconds(1)); }
  // Folder names in the order backups_newest_first returns them, so index 0 is the newest and
  // back() the oldest kept.
  std::vector<std::string> backup_names() {
    std::vector<std::string> names;
    for (const auto& folder : manager().backups_newest_first()) {
      names.push_back(folder.filename().string());
    }
    return names;
  }
  std::string config() { return read_all(m_home / "config.toml"); }

  TempDir m_dir;
  // Declared after m_dir so it is built from the temporary directory's path, since members
  // initialise in declaration order.
  std::filesystem::path m_home = m_dir.path() / "codex";
  // Starts at 2025-01-01 00:00:00.000 UTC, as the names asserted in the pruning test show.
  tasks::ManualClock m_clock;
};

TEST_F(CodexBackupTest, BackupIsNamedByTheClockAndRecordsWhatExisted) {
  // 89 ms plus 999 µs: the folder name keeps whole milliseconds (089) while createdAt keeps the
  // microseconds (.089999).
  m_clock.set_utc_now(utc(2025, 3, 4, 5, 6, 7, 89) + std::chrono::microseconds(999));
  write_all(m_home / "config.toml", "model = \"o3\"\n");
  // Not a valid record, yet it is copied byte for byte as metadata.json, so taking a backup does
  // not parse the record.
  write_all(m_home / ".velmo-provider.json", "not even a record");

  auto first = manager().create_backup();
  ASSERT_OK(first);
  EXPECT_EQ(first->filename(), "20250304-050607-089");
  EXPECT_EQ(read_all(*first / "config.toml"), "model = \"o3\"\n");
  EXPECT_EQ(read_all(*first / "metadata.json"), "not even a record");
  // No auth.json in the home, so none in the backup and authPresent is false in the manifest.
  EXPECT_FALSE(std::filesystem::exists(*first / "auth.json"));
  EXPECT_EQ(read_all(*first / "manifest.json"),
            "{\n"
            "  \"configPresent\": true,\n"
            "  \"authPresent\": false,\n"
            "  \"metadataPresent\": true,\n"
            "  \"createdAt\": \"2025-03-04T05:06:07.089999Z\"\n"
            "}");

  // Within the same millisecond the next free suffix is taken; a suffixed name counts as newer.
  ASSERT_OK(manager().create_backup());
  ASSERT_OK(manager().create_backup());
  EXPECT_EQ(backup_names(),
            (std::vector<std::string>{"20250304-050607-089-2", "20250304-050607-089-1",
                                      "20250304-050607-089"}));
}

// A plain file with a backup-style name is left out, while a symlink to a folder outside the home
// is listed; 20250103 sorts first as the newest.
TEST_F(CodexBackupTest, ListingTakesFoldersAndLinksToFoldersOnly) {
  const auto root = m_home / ".velmo-backups";
  std::filesystem::create_directories(root / "20250101-000000-000");
  std::filesystem::create_directories(root / "20250101-000000-000-1");
  write_all(root / "20250102-000000-000", "a file");
  std::filesystem::create_directories(m_dir.path() / "elsewhere");
  std::filesystem::create_directory_symlink(m_dir.path() / "elsewhere",
                                            root / "20250103-000000-000");
  EXPECT_EQ(backup_names(),
            (std::vector<std::string>{"20250103-000000-000", "20250101-000000-000-1",
                                      "20250101-000000-000"}));
  EXPECT_TRUE(manager().has_backup());

  TempDir empty;
  // A home without a backups folder has no backup; create here takes only the path.
  EXPECT_FALSE(VELMO_MUST(CodexConfigManager::create(empty.path() / "codex")).has_backup());
}

// The first apply on an unmanaged home makes the baseline and later backups are pruned to the ten
// newest plus it. Trace: applies at seconds 0 to 12 keep seconds 3 to 12 and second 0, so seconds
// 1 and 2 are dropped.
TEST_F(CodexBackupTest, BaselineSurvivesPruningUntilANewerUnmanagedBackup) {
  write_all(m_home / "config.toml", "model = \"o3\"\n");
  ASSERT_OK(apply());
  // Right after the first apply its backup is the only one, so index 0 is the baseline.
  const std::string baseline = backup_names().at(0);
  for (int i = 0; i < 12; ++i) {
    tick();
    ASSERT_OK(apply());
  }
  // Thirteen applies: the ten newest and the baseline are left.
  const std::vector<std::string> names = backup_names();
  ASSERT_EQ(names.size(), 11u);
  EXPECT_EQ(names.back(), baseline);
  EXPECT_EQ(names[9], "20250101-000003-000");  // the oldest managed one kept
  // baseline_backup chooses from the list it is given, here the full listing.
  EXPECT_EQ(manager().baseline_backup(manager().backups_newest_first())->filename(), baseline);

  // After switching back the home is unmanaged again: the next apply's backup is the baseline.
  tick();
  ASSERT_OK(manager().switch_to_official());
  tick();
  ASSERT_OK(apply());
  EXPECT_EQ(manager().baseline_backup(manager().backups_newest_first())->filename(),
            backup_names().at(0));
  // The new baseline is itself the newest backup, so it falls within the ten newest and no extra
  // slot is left to keep the old one.
  EXPECT_EQ(backup_names().size(), 10u);  // the old baseline is no longer kept
}

// A folder with no manifest.json still lists, and dated 2099 it is the newest; baseline_backup
// skips it, but restore_latest still chooses it and fails with an Io error rather than falling
// back to the older complete backup, leaving the home unchanged.
TEST_F(CodexBackupTest, BackupWithoutManifestIsListedButNeverTheBaseline) {
  write_all(m_home / "config.toml", "model = \"o3\"\n");
  ASSERT_OK(apply());
  const auto incomplete = m_home / ".velmo-backups" / "20991231-000000-000";
  std::filesystem::create_directories(incomplete);
  write_all(incomplete / "config.toml", "x = 1\n");

  EXPECT_EQ(backup_names().at(0), "20991231-000000-000");
  EXPECT_NE(manager().baseline_backup(manager().backups_newest_first()), incomplete);
  const auto before = snapshot(m_home);
  auto restored = manager().restore_latest();
  ASSERT_FALSE(restored.has_value());
  EXPECT_EQ(restored.error().kind(), AppError::Kind::Io);
  EXPECT_EQ(snapshot(m_home), before);
}

TEST_F(CodexBackupTest, RestoreLatestPutsBackTheNewestBackup) {
  auto none = manager().restore_latest();
  ASSERT_FALSE(none.has_value());
  // With no backups restore_latest fails with a user-facing message instead of doing nothing.
  EXPECT_EQ(none.error().display(), "没有可恢复的上一份 Codex 配置。");

  write_all(m_home / "config.toml", "model = \"o3\"\n");
  write_all(m_home / "auth.json", "{}");
  const auto start = snapshot(m_home);
  ASSERT_OK(apply());
  // The first apply's backup holds the original config and auth.json but no record, so restoring
  // it yields no record and the home matches start byte for byte, auth.json included.
  auto restored = manager().restore_latest();
  ASSERT_OK(restored);
  EXPECT_EQ(*restored, std::nullopt);
  EXPECT_EQ(snapshot(m_home), start);

  tick();
  ASSERT_OK(apply(make_key("sk-1", 1)));
  tick();
  ASSERT_OK(apply(make_key("sk-2", 2)));
  // The newest backup was taken by the sk-2 apply before it wrote, so it holds the sk-1 record and
  // restore_latest returns key_id 1.
  restored = manager().restore_latest();
  ASSERT_OK(restored);
  ASSERT_TRUE(restored->has_value());
  EXPECT_EQ((*restored)->key_id, 1);
}

// current() reads .velmo-provider.json and yields nullopt for a doubled, missing or mistyped key
// or an unparsable appliedAt, while unknown extra keys are accepted.
TEST_F(CodexBackupTest, AppliedRecordReading) {
  struct Case {
    std::string_view name;
    std::string text;
    bool readable;
  };
  // 08:00:00.5 at +08:00 is 00:00:00.500 UTC, which the readable case checks against applied_at.
  const std::string tail =
      "\"baseUrl\": \"https://api.velmo.example/v1\", \"preserveOfficialLogin\": true, "
      "\"appliedAt\": \"2025-01-01T08:00:00.5+08:00\"}";
  const Case cases[] = {
      {"any offset, extra keys", "{\"keyId\": 3, \"keyName\": \"k\", \"extra\": 1, " + tail, true},
      {"doubled key", "{\"keyId\": 3, \"keyId\": 4, \"keyName\": \"k\", " + tail, false},
      {"missing key", "{\"keyName\": \"k\", " + tail, false},
      {"wrong type", "{\"keyId\": \"3\", \"keyName\": \"k\", " + tail, false},
      {"not a time",
       "{\"keyId\": 3, \"keyName\": \"k\", \"baseUrl\": \"b\", "
       "\"preserveOfficialLogin\": true, \"appliedAt\": \"yesterday\"}",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_all(m_home / ".velmo-provider.json", c.text);
    std::optional<AppliedConfig> record = manager().current();
    ASSERT_EQ(record.has_value(), c.readable);
    if (record) {
      EXPECT_EQ(record->key_id, 3);
      EXPECT_TRUE(record->preserve_official_login);
      EXPECT_EQ(record->applied_at, utc(2025, 1, 1, 0, 0, 0, 500));
    }
  }
}

// The provider table apply writes for the fixture's default key and URL; edit cases paste it
// between the user's lines to see what switching back removes.
const std::string kBlock =
    "[model_providers.velmo]\n"
    "name = \"Velmo\"\n"
    "base_url = \"https://api.velmo.example/v1\"\n"
    "model_catalog_url = \"https://api.velmo.example/v1/models?catalog=gpt\"\n"
    "wire_api = \"responses\"\n"
    "experimental_bearer_token = \"sk-abc\"\n"
    "requires_openai_auth = false\n"
    "http_headers = { \"x-openai-actor-authorization\" = \"local-image-extension\" }\n";

// A comment, a trailing comment on model_provider and a later table: switching back must reproduce
// these bytes exactly.
const std::string kStart =
    "# mine\nmodel_provider = \"openai\" # default\nmodel = \"o3\"\n\n[profiles.fast]\n"
    "model = \"o4-mini\"\n";

// Switching back undoes exactly what apply did, in every respect the baseline remembers.
TEST_F(CodexBackupTest, SwitchingBackRestoresWhatTheBaselineHad) {
  struct Case {
    std::string_view name;
    std::optional<std::string> start;  // the user's config.toml before the first apply
    std::optional<std::string> edit;   // the user's config.toml after it, when edited
    std::string expected;
  };
  // With no baseline config and a user-edited model, only the model line survives, as
  // model_provider and network_access are dropped; sections the user added after the block stay
  // while the [features] flag apply wrote is removed; CRLF line endings come back unchanged.
  const Case cases[] = {
      {"built-in provider selected again", kStart, std::nullopt, kStart},
      {"no provider before: the line goes", "model = \"o3\"\n", std::nullopt, "model = \"o3\"\n"},
      {"custom provider taken over: its table and selection come back",
       "model_provider = \"mine\"\n\n[model_providers.mine]\nbase_url = \"https://m.test\"\n",
       std::nullopt,
       "model_provider = \"mine\"\n\n[model_providers.mine]\nbase_url = \"https://m.test\"\n"},
      {"no config before", std::nullopt, std::nullopt, ""},
      {"default changed by the user stays", std::nullopt,
       "model_provider = \"velmo\"\nmodel = \"gpt-x\"\nnetwork_access = \"enabled\"\n",
       "model = \"gpt-x\"\n"},
      {"default the baseline had stays", "model = \"gpt-5.6-sol\"\n", std::nullopt,
       "model = \"gpt-5.6-sol\"\n"},
      {"features with another key", "[features]\nweb_search = true\n", std::nullopt,
       "[features]\nweb_search = true\n"},
      {"empty features the baseline had", "a = 1\n\n[features]\n", std::nullopt,
       "a = 1\n\n[features]\n"},
      {"baseline's flag written back", "features = { api_key_model_discovery = false }\n",
       std::nullopt, "features = { api_key_model_discovery = false }\n"},
      {"provider table removed by hand, record left", "model = \"o3\"\n", "model = \"o3\"\n",
       "model = \"o3\"\n"},
      {"sections the user added after the application's block stay", "model = \"o3\"\n",
       "model = \"o3\"\nmodel_provider = \"velmo\"\n\n" + kBlock +
           "[[agents]]\nname = \"a\"\n\n[features]\napi_key_model_discovery = true\n",
       "model = \"o3\"\n\n[[agents]]\nname = \"a\"\n"},
      {"a section after the block whose header has a comment stays", "model = \"o3\"\n",
       "model = \"o3\"\nmodel_provider = \"velmo\"\n\n" + kBlock +
           "[profiles.x] # mine\nm = 1\n\n[features]\napi_key_model_discovery = true\n",
       "model = \"o3\"\n\n[profiles.x] # mine\nm = 1\n"},
      {"carriage returns", "model = \"o3\"\r\n[features]\r\nweb_search = true\r\n", std::nullopt,
       "model = \"o3\"\r\n[features]\r\nweb_search = true\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing the home also removes its backups, so each case's apply takes a fresh baseline.
    std::filesystem::remove_all(m_home);
    if (c.start) write_all(m_home / "config.toml", *c.start);
    // Ticking keeps each step on its own second, so anything named from the clock differs between
    // apply and switch.
    tick();
    ASSERT_OK(apply());
    if (c.edit) write_all(m_home / "config.toml", *c.edit);
    tick();
    auto switched = manager().switch_to_official();
    ASSERT_OK(switched);
    // No case writes an auth.json, so there is no official login file to bring back.
    EXPECT_EQ(*switched, OfficialLoginFile::Absent);
    EXPECT_EQ(config(), c.expected);
    EXPECT_FALSE(std::filesystem::exists(m_home / ".velmo-provider.json"));
    EXPECT_EQ(manager().active_velmo_provider_id(), std::nullopt);
  }
}

TEST_F(CodexBackupTest, OfficialLoginComesBackUnlessTheHomeHasItsOwn) {
  // Apply with OfficialLogin::Remove takes auth.json out of the home; switching back restores it
  // from the baseline.
  write_all(m_home / "auth.json", "{\"official\":1}");
  ASSERT_OK(apply());
  ASSERT_FALSE(std::filesystem::exists(m_home / "auth.json"));
  tick();
  EXPECT_EQ(VELMO_MUST(manager().switch_to_official()), OfficialLoginFile::Present);
  EXPECT_EQ(read_all(m_home / "auth.json"), "{\"official\":1}");

  tick();
  ASSERT_OK(apply());
  // The user logs in again after the second apply; switching back keeps this auth.json rather than
  // the baseline's.
  write_all(m_home / "auth.json", "{\"official\":2}");
  tick();
  EXPECT_EQ(VELMO_MUST(manager().switch_to_official()), OfficialLoginFile::Present);
  EXPECT_EQ(read_all(m_home / "auth.json"), "{\"official\":2}");
}

// Refused when config.toml does not select the provider and there is no record, and when the
// record has a doubled key even though model_provider names the provider; either way nothing is
// written and no backup is taken.
TEST_F(CodexBackupTest, SwitchRefusesWhenNothingIsTheApplications) {
  struct Case {
    std::string_view name;
    std::string config;
    std::optional<std::string> record;
  };
  const Case cases[] = {
      {"no provider, no record", "model = \"o3\"\n", std::nullopt},
      {"record with a doubled key", "model_provider = \"velmo\"\n",
       "{\"keyId\": 1, \"keyId\": 1, \"keyName\": \"k\", \"baseUrl\": \"b\", "
       "\"preserveOfficialLogin\": false, \"appliedAt\": \"2025-01-01T00:00:00Z\"}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(m_home);
    write_all(m_home / "config.toml", c.config);
    if (c.record) write_all(m_home / ".velmo-provider.json", *c.record);
    const auto before = snapshot(m_home);
    auto r = manager().switch_to_official();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), "Codex 当前没有使用 Velmo。");
    EXPECT_EQ(snapshot(m_home), before);
    EXPECT_FALSE(manager().has_backup());
  }
}

// After apply the config is edited into invalid TOML; switching back refuses with the merge error
// prefix and leaves the home as it was.
TEST_F(CodexBackupTest, SwitchRefusesAConfigThatNoLongerParses) {
  ASSERT_OK(apply());
  write_all(m_home / "config.toml", "model = \n");
  const auto before = snapshot(m_home);
  tick();
  auto r = manager().switch_to_official();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().display().starts_with("现有 Codex config.toml 无法安全合并："));
  EXPECT_EQ(snapshot(m_home), before);
}

// Ten extra backups make the switch prune as well, giving it more file steps to fail.
TEST_F(CodexBackupTest, SwitchFailureAtAnyStepLeavesTheHomeAsItWas) {
  write_all(m_home / "config.toml", kStart);
  write_all(m_home / "auth.json", "{}");
  ASSERT_OK(apply());
  for (int i = 0; i < 10; ++i) {
    tick();
    ASSERT_OK(manager().create_backup());
  }
  tick();
  const auto before = snapshot(m_home);
  // The copy lives outside the home so each run below can restore identical bytes, backups
  // included.
  std::filesystem::copy(m_home, m_dir.path() / "start", std::filesystem::copy_options::recursive);
  StepFailingOps counting;
  ASSERT_OK(manager(counting).switch_to_official());
  // Guards that the counting run did real work, so the loop covers more than a trivial path.
  ASSERT_GT(counting.steps(), 15);

  for (int step = 1; step <= counting.steps(); ++step) {
    SCOPED_TRACE(step);
    std::filesystem::remove_all(m_home);
    std::filesystem::copy(m_dir.path() / "start", m_home, std::filesystem::copy_options::recursive);
    // Fails the step-th file operation; the error must name that step and the home must match its
    // state before the switch.
    StepFailingOps failing(step);
    auto r = manager(failing).switch_to_official();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), StepFailingOps::failure_text(step));
    EXPECT_EQ(snapshot(m_home), before);
  }
}

}  // namespace
}  // namespace velmo::codex_config
