// The backups of the Claude configuration: naming, listing, the baseline, pruning, restoring,
// and rolling back from the backup an operation took.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/claude_config.h"
#include "claude_test_support.h"
#include "support/test_support.h"

namespace velmo::claude_config {
namespace {

using claude_test::ClaudeHomeTest;
using codex_test::StepFailingOps;
using codex_test::utc;
using velmo::testing::read_all;
using velmo::testing::write_all;

const std::string kRecord =
    "{\"keyId\": 1, \"keyName\": \"k\", \"baseUrl\": \"https://api.velmo.example\", "
    "\"appliedAt\": \"2025-01-01T00:00:00Z\"}";

class ClaudeBackupTest : public ClaudeHomeTest {
 protected:
  std::vector<std::string> backup_names() {
    std::vector<std::string> names;
    for (const auto& folder : manager().backups_newest_first()) {
      names.push_back(folder.filename().string());
    }
    return names;
  }
  std::vector<std::string> folder_names() {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(backups())) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.rbegin(), names.rend());
    return names;
  }
  // A backup folder made by hand: the manifest's elements and the copies it holds.
  void make_backup(const std::string& name, const std::vector<BackedUpFile>& files,
                   const std::map<std::string, std::string>& copies = {}) {
    const auto folder = backups() / name;
    std::filesystem::create_directories(folder);
    write_all(folder / "manifest.json",
              VELMO_MUST(write_manifest({files, utc(2025, 1, 1, 0, 0, 0)})));
    for (const auto& [file, bytes] : copies)
      write_all(folder / file, bytes);
  }
  std::optional<std::string> baseline_name() {
    ClaudeConfigManager found = manager();
    auto baseline = found.baseline_backup(found.backups_newest_first());
    if (!baseline) return std::nullopt;
    return baseline->filename().string();
  }
};

TEST_F(ClaudeBackupTest, BackupIsNamedByTheClockAndCopiesTheRegularFiles) {
  m_clock.set_utc_now(utc(2025, 3, 4, 5, 6, 7, 89) + std::chrono::microseconds(999));
  write_all(settings(), "{\"theme\": \"dark\"}");
  write_all(applied(), "not even a record");
  // A link to a regular file counts as the file; a folder in a file's place is not copied.
  write_all(m_home.path() / "elsewhere" / "profile.json", "{}");
  std::filesystem::create_directories(profile().parent_path());
  std::filesystem::create_symlink(m_home.path() / "elsewhere" / "profile.json", profile());
  std::filesystem::create_directories(desktop_config());

  const auto first = VELMO_MUST(manager().create_backup());
  EXPECT_EQ(first.filename(), "20250304-050607-089");
  EXPECT_EQ(read_all(first / "settings.json"), "{\"theme\": \"dark\"}");
  EXPECT_EQ(read_all(first / "applied.json"), "not even a record");
  EXPECT_FALSE(std::filesystem::is_symlink(first / "profile.json"));
  EXPECT_EQ(read_all(first / "profile.json"), "{}");
  EXPECT_FALSE(std::filesystem::exists(first / "claude_desktop_config.json"));
  EXPECT_EQ(VELMO_MUST(read_manifest(read_all(first / "manifest.json"))),
            (BackupManifest{{{"claude_desktop_config.json", false},
                             {"_meta.json", false},
                             {"profile.json", true},
                             {"settings.json", true},
                             {"applied.json", true}},
                            utc(2025, 3, 4, 5, 6, 7, 89) + std::chrono::microseconds(999)}));

  // Within the same millisecond the next free suffix is taken; a suffixed name counts as newer.
  ASSERT_OK(manager().create_backup());
  ASSERT_OK(manager().create_backup());
  EXPECT_EQ(backup_names(),
            (std::vector<std::string>{"20250304-050607-089-2", "20250304-050607-089-1",
                                      "20250304-050607-089"}));
}

// A folder without a manifest (a backup killed before it was complete) is not a backup to the
// status or the baseline, but it is a folder to the pruning.
TEST_F(ClaudeBackupTest, PruningKeepsTheTenNewestFoldersAndTheBaseline) {
  struct Case {
    std::string_view name;
    bool oldest_is_baseline;
    bool newest_is_incomplete;
    std::size_t left;
    bool oldest_left;
  };
  const Case cases[] = {
      {"oldest is the baseline", true, false, 11, true},
      {"no baseline", false, false, 10, false},
      {"an incomplete folder among the newest", false, true, 10, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(state());
    std::filesystem::remove(applied());
    if (!c.oldest_is_baseline) write_all(applied(), kRecord);
    const std::string oldest = VELMO_MUST(manager().create_backup()).filename().string();
    write_all(applied(), kRecord);
    for (int i = 0; i < 12; ++i) {
      tick();
      ASSERT_OK(manager().create_backup());
    }
    if (c.newest_is_incomplete) {
      std::filesystem::create_directories(backups() / "20991231-235959-999");
      EXPECT_EQ(manager().backups_newest_first().size(), 13u);
    }
    ASSERT_OK(manager().prune_backups());
    const std::vector<std::string> left = folder_names();
    EXPECT_EQ(left.size(), c.left);
    EXPECT_EQ(left.back() == oldest, c.oldest_left);
    if (c.newest_is_incomplete) {
      EXPECT_EQ(left.front(), "20991231-235959-999");
    }
  }

  std::filesystem::remove_all(state());
  std::filesystem::create_directories(backups() / "20250101-000000-000");
  EXPECT_FALSE(manager().status().has_backup);
}

TEST_F(ClaudeBackupTest, BaselineIsTheNewestBackupTakenWithoutTheApplication) {
  const std::vector<BackedUpFile> unmanaged = {{"settings.json", true}, {"applied.json", false}};
  const std::string on_hub = "{\"env\":{\"ANTHROPIC_BASE_URL\":\"https://api.velmo.example\"}}";
  struct Case {
    std::string_view name;
    std::vector<BackedUpFile> files;
    std::map<std::string, std::string> copies;
    bool baseline;
  };
  const Case cases[] = {
      {"the record was there", {{"applied.json", true}}, {{"applied.json", kRecord}}, false},
      {"the record is listed twice, once present",
       {{"applied.json", false}, {"applied.json", true}},
       {},
       false},
      {"the record was absent, copies gone", {{"applied.json", false}}, {}, true},
      {"Claude Code on the hub's domain", unmanaged, {{"settings.json", on_hub}}, false},
      {"Claude Code on another host",
       unmanaged,
       {{"settings.json", "{\"env\":{\"ANTHROPIC_BASE_URL\":\"https://mine.test\"}}"}},
       true},
      {"Claude Desktop's library names the application's profile",
       {{"_meta.json", true}, {"applied.json", false}},
       {{"_meta.json", "{\"appliedId\":\"" + std::string(PROFILE_ID) + "\"}"}},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(state());
    make_backup("20250101-000000-000", {{"applied.json", false}});
    make_backup("20250102-000000-000", c.files, c.copies);
    // Unreadable manifests are passed over.
    std::filesystem::create_directories(backups() / "20250103-000000-000");
    write_all(backups() / "20250103-000000-000" / "manifest.json", "{\"files\": [");
    EXPECT_EQ(baseline_name(), c.baseline ? "20250102-000000-000" : "20250101-000000-000");
  }
}

// A backup whose manifest promises a copy that is gone: the files before it are restored, the
// restore stops there, and the files after it are left as they are.
TEST_F(ClaudeBackupTest, RestoreStopsAtTheFirstMissingCopy) {
  write_all(desktop_config(), "{\"deploymentMode\":\"1p\"}");
  write_all(meta(), "{\"appliedId\":\"mine\"}");
  write_all(settings(), "{\"theme\":\"dark\"}");
  const auto backup = VELMO_MUST(manager().create_backup());
  std::filesystem::remove(backup / "settings.json");
  ASSERT_OK(apply());
  const auto applied_state = snapshot();

  auto restored = manager().restore_from(backup);
  ASSERT_FALSE(restored.has_value());
  EXPECT_EQ(restored.error().kind(), AppError::Kind::Io);
  const auto after = snapshot();
  EXPECT_EQ(after.desktop_config, "{\"deploymentMode\":\"1p\"}");
  EXPECT_EQ(after.meta, "{\"appliedId\":\"mine\"}");
  EXPECT_EQ(after.profile, std::nullopt);
  EXPECT_EQ(after.settings, applied_state.settings);
  EXPECT_EQ(after.applied, applied_state.applied);
}

// A clock set back names a new backup older than every other. The apply still keeps the backup
// it took (here neither the newest ten by name nor the baseline), and a failing apply rolls
// back from it, not from the newest by name.
TEST_F(ClaudeBackupTest, RollsBackFromItsOwnBackupWhateverTheClockSays) {
  write_all(applied(), kRecord);
  write_all(settings(), "{\"stale\":true}");
  m_clock.set_utc_now(utc(2099, 1, 1, 0, 0, 0));
  for (int i = 0; i < 10; ++i) {
    ASSERT_OK(manager().create_backup());
    tick();
  }
  const auto start = [&] {
    std::filesystem::remove_all(desktop());
    write_all(applied(), kRecord);
    write_all(settings(), "{\"env\":{\"ANTHROPIC_API_KEY\":\"sk-user\"}}");
  };
  start();
  m_clock.set_utc_now(utc(2025, 6, 1, 0, 0, 0));
  const auto before = snapshot();

  StepFailingOps counting;
  ASSERT_OK(apply(counting));
  EXPECT_EQ(folder_names().size(), 11u);
  EXPECT_EQ(folder_names().back(), "20250601-000000-000");

  // The same apply again, failing at the step the first one ended with.
  start();
  tick();
  StepFailingOps failing(counting.steps());
  auto r = apply(failing);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), StepFailingOps::failure_text(counting.steps()));
  EXPECT_EQ(snapshot(), before);
}

}  // namespace
}  // namespace velmo::claude_config
