// The release layout, its record and verdict, activation and the clean-ups of former releases.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/fake_process_table.h"
#include "runtime/runtime.h"
#include "runtime_test_support.h"
#include "support/test_support.h"

namespace velmo {
namespace {

using runtime_test::kRelease;
using runtime_test::tree;
using testing::FakeProcessTable;
using testing::read_all;
using testing::TempDir;
using testing::write_all;

// The six pinned values in the order the record writes them: version, commit, archive digest,
// overlay version, overlay digest, profile.
const runtime::RuntimePins kPins{"0.2.12",
                                 "a357c65536ba89669422977d6f7daf9aa0d17e73",
                                 "78993ceee2eb1e8662612f42fdba308142372dc0906105287bb8584cb12bd172",
                                 "0.2.12-velmo.11",
                                 "091438d405707b58f18fa1b8342509dd549b01f1e57e834bdb2026d0f134d4cd",
                                 "velmo-macos-core-v1"};

// Fails the first rename onto a chosen name (or a name with that prefix), and counts renames.
class RenameFailingOps : public fs::FileOps {
 public:
  explicit RenameFailingOps(std::string failing_target) : m_failing(std::move(failing_target)) {}
  // Every rename counts, including the failing one; only the first rename onto the matching name
  // fails, and later ones go through.
  Result<void> rename(const std::filesystem::path& from, const std::filesystem::path& to) override {
    ++m_renames;
    std::string name = to.filename().string();
    if (!m_failed && (match_prefix ? name.starts_with(m_failing) : name == m_failing)) {
      m_failed = true;
      return AppError::io("injected rename failure");
    }
    return FileOps::rename(from, to);
  }
  int renames() const { return m_renames; }
  // When true, m_failing is compared as a prefix of the target's file name instead of the whole
  // name.
  bool match_prefix = false;

 private:
  std::string m_failing;
  bool m_failed = false;
  int m_renames = 0;
};

// A process table with at most one process: a daemon whose executable lies in the folder of
// `releases` whose name begins with `running_from`, wherever that folder is at the time of the
// listing (as the system reports an executable that has been moved).
class MovingDaemonTable : public platform::ProcessTable {
 public:
  explicit MovingDaemonTable(std::filesystem::path releases) : m_releases(std::move(releases)) {}

  // Each call counts in lists. With running_from empty there is no process; otherwise there is one
  // entry for each folder whose name begins with it, using that folder's current name.
  Result<std::vector<platform::ProcessInfo>> list(platform::ProcessDetail) override {
    ++lists;
    std::vector<platform::ProcessInfo> out;
    if (running_from.empty()) return out;
    for (const std::string& name :
         runtime::directory_names(m_releases, runtime::EntryKind::Folders)) {
      if (!name.starts_with(running_from)) continue;
      platform::ProcessInfo info;
      // The same pid is reported for every matching folder.
      info.pid = 4242;
      info.executable = m_releases / name / "kestrin";
      info.arguments = {"kestrin", "daemon", "start-sync", "--takeover"};
      out.push_back(info);
    }
    return out;
  }
  // Reports no process for any pid, so a process looked up again counts as ended.
  Result<std::optional<platform::ProcessInfo>> refresh(pid_t, platform::ProcessDetail) override {
    return std::optional<platform::ProcessInfo>();
  }
  // Signals succeed without any effect.
  Result<void> send_signal(pid_t, platform::Signal) override { return ok(); }

  // Cleared to make the daemon end; a test sets it to a prefix such as ".previous-".
  std::string running_from;
  int lists = 0;

 private:
  std::filesystem::path m_releases;
};

class RuntimeReleaseTest : public ::testing::Test {
 protected:
  RuntimeManager manager(fs::FileOps* ops = nullptr) {
    return RuntimeManager(m_runtime, {&kPins, &m_processes, ops});
  }
  // Like manager(), but with the given table instead of the fake one and no injected ops.
  RuntimeManager manager_with(platform::ProcessTable& table) {
    return RuntimeManager(m_runtime, {&kPins, &table, nullptr});
  }
  std::filesystem::path releases() { return m_runtime / "releases"; }
  std::vector<std::string> previous_names() {
    std::vector<std::string> names =
        runtime::directory_names(releases(), runtime::EntryKind::Folders);
    std::erase_if(names, [](const std::string& n) { return !n.starts_with(".previous-"); });
    return names;
  }
  std::filesystem::path release() { return releases() / kRelease; }
  // A launcher file and a record are all the verdict needs, as the verdict test shows.
  void write_release(const std::filesystem::path& folder, const std::string& record) {
    write_all(folder / "velmo-kestrin", "#!/bin/sh\n");
    write_all(folder / ".velmo-runtime.json", record);
  }
  std::string matching_record() {
    return VELMO_MUST(runtime::write_runtime_metadata(runtime::metadata_for(kPins)));
  }

  TempDir m_dir;
  std::filesystem::path m_runtime = m_dir.path() / "runtime";
  FakeProcessTable m_processes;
  // Declared after m_runtime, so its releases path is built from an initialized runtime folder.
  MovingDaemonTable m_mover{m_runtime / "releases"};
};

TEST_F(RuntimeReleaseTest, RecordIsWrittenPrettyWithAllSixPinnedValues) {
  std::filesystem::create_directories(m_dir.path() / "staged");
  ASSERT_OK(manager().write_metadata(m_dir.path() / "staged"));
  // Two-space indentation, the six keys in pin order and no trailing line feed.
  EXPECT_EQ(read_all(m_dir.path() / "staged" / ".velmo-runtime.json"),
            "{\n"
            "  \"version\": \"0.2.12\",\n"
            "  \"commit\": \"a357c65536ba89669422977d6f7daf9aa0d17e73\",\n"
            "  \"archive_sha256\": "
            "\"78993ceee2eb1e8662612f42fdba308142372dc0906105287bb8584cb12bd172\",\n"
            "  \"overlay_version\": \"0.2.12-velmo.11\",\n"
            "  \"overlay_sha256\": "
            "\"091438d405707b58f18fa1b8342509dd549b01f1e57e834bdb2026d0f134d4cd\",\n"
            "  \"runtime_profile\": \"velmo-macos-core-v1\"\n"
            "}");
}

TEST_F(RuntimeReleaseTest, LayoutNamesThePathsUnderTheRuntimeFolder) {
  // Built with the path alone; the layout does not depend on the pins.
  RuntimeManager m(m_runtime);
  EXPECT_EQ(m.release_dir(), m_runtime / "releases" / "kestrin-v0.2.12-darwin-arm64");
  EXPECT_EQ(m.executable(), m.release_dir() / "velmo-kestrin");
  EXPECT_EQ(m.metadata_path(), m.release_dir() / ".velmo-runtime.json");
}

TEST_F(RuntimeReleaseTest, VerdictFollowsTheLauncherAndTheRecord) {
  const std::string base_only =
      "{\"version\":\"0.2.12\",\"commit\":\"a357c65536ba89669422977d6f7daf9aa0d17e73\","
      "\"archive_sha256\":\"78993ceee2eb1e8662612f42fdba308142372dc0906105287bb8584cb12bd172\"}";
  std::string full = matching_record();
  // Replaces the first occurrence of from; every from used below occurs in the record.
  auto with = [&](std::string_view from, std::string_view to) {
    std::string text = full;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  enum class Launcher { Missing, File, Folder };
  struct Case {
    std::string_view name;
    Launcher launcher;
    std::optional<std::string> record;
    RuntimeState state;
    bool base_ready;
  };
  // base_ready needs a launcher file and the three base values; with those present it also holds
  // for null optional values or another overlay, and whitespace and extra keys are accepted.
  const Case cases[] = {
      {"no launcher, correct record", Launcher::Missing, full, RuntimeState::Missing, false},
      {"launcher is a folder", Launcher::Folder, full, RuntimeState::Missing, false},
      {"no record", Launcher::File, std::nullopt, RuntimeState::WrongVersion, false},
      {"empty record", Launcher::File, "", RuntimeState::WrongVersion, false},
      {"record is not JSON", Launcher::File, "version=0.2.12", RuntimeState::WrongVersion, false},
      {"matching record", Launcher::File, full, RuntimeState::Ready, true},
      {"base keys only", Launcher::File, base_only, RuntimeState::WrongVersion, true},
      {"optional values null", Launcher::File, with("\"velmo-macos-core-v1\"", "null"),
       RuntimeState::WrongVersion, true},
      {"commit with a line feed", Launcher::File, with("0d17e73\"", "0d17e73\\n\""),
       RuntimeState::WrongVersion, false},
      {"commit in upper case", Launcher::File, with("a357c655", "A357C655"),
       RuntimeState::WrongVersion, false},
      {"other overlay", Launcher::File, with("velmo.11", "velmo.12"), RuntimeState::WrongVersion,
       true},
      {"extra keys", Launcher::File, with("{", "{\"channel\": \"dev\", \"extra\": [1],"),
       RuntimeState::Ready, true},
      {"doubled key", Launcher::File, with("{", "{\"version\": \"0.2.12\","),
       RuntimeState::WrongVersion, false},
      {"version is a number", Launcher::File, with("\"0.2.12\",", "2,"), RuntimeState::WrongVersion,
       false},
      {"surrounded by white space", Launcher::File, "\n " + full + " \n", RuntimeState::Ready,
       true},
  };
  // Each case starts from a new release folder, so no file from the previous case remains.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(m_runtime);
    std::filesystem::create_directories(release());
    if (c.launcher == Launcher::File) write_all(release() / "velmo-kestrin", "#!/bin/sh\n");
    if (c.launcher == Launcher::Folder)
      std::filesystem::create_directories(release() / "velmo-kestrin");
    if (c.record) write_all(release() / ".velmo-runtime.json", *c.record);
    EXPECT_EQ(manager().inspect(), c.state);
    EXPECT_EQ(manager().base_release_ready(), c.base_ready);
  }
}

// The staged release lies in .install-1 under releases, where a rename can publish it.
TEST_F(RuntimeReleaseTest, FirstActivationRenamesTheStagedFolderWithoutAScan) {
  std::filesystem::path staged = m_dir.path() / "runtime" / "releases" / ".install-1" / kRelease;
  write_release(staged, matching_record());
  ASSERT_OK(manager().activate(staged));
  EXPECT_EQ(manager().inspect(), RuntimeState::Ready);
  // With no former release there is nothing to check for use, so the process table is not read.
  EXPECT_TRUE(m_processes.calls().empty());
  // Activation moves only the release itself; the emptied .install-1 folder stays.
  EXPECT_EQ(tree(releases()), (std::vector<std::string>{".install-1/", kRelease + "/",
                                                        kRelease + "/.velmo-runtime.json",
                                                        kRelease + "/velmo-kestrin"}));
}

TEST_F(RuntimeReleaseTest, FormerReleaseInUseStaysUntilAStartFindsItUnused) {
  write_release(release(), "old");
  std::filesystem::path staged = releases() / ".install-1" / kRelease;
  write_release(staged, matching_record());
  // The daemon runs the executable of the old release; the system reports an executable at
  // the place its file has been moved to, so the process follows the release aside.
  m_mover.running_from = ".previous-";
  ASSERT_OK(manager_with(m_mover).activate(staged));
  EXPECT_EQ(read_all(release() / ".velmo-runtime.json"), matching_record());
  std::vector<std::string> previous = previous_names();
  ASSERT_EQ(previous.size(), 1u);
  // The former release is moved aside under .previous- followed by a 24-character suffix.
  EXPECT_EQ(previous[0].size(), std::string(".previous-").size() + 24);

  // While the daemon runs, a start leaves the folder alone.
  manager_with(m_mover).discard_bundled_archive_if_ready();
  EXPECT_EQ(previous_names(), previous);

  // Once it has ended, the next start removes it, but only while the release is ready.
  m_mover.running_from.clear();
  // The daemon has ended but the record no longer matches, so the release is not ready.
  write_all(release() / ".velmo-runtime.json", "{}");
  int scans = m_mover.lists;
  manager_with(m_mover).discard_bundled_archive_if_ready();
  EXPECT_EQ(previous_names(), previous);
  // A start reads the process table only when the release is ready.
  EXPECT_EQ(m_mover.lists, scans) << "no scan while the release is not ready";

  write_all(release() / ".velmo-runtime.json", matching_record());
  // Ready and unused: the former release is removed.
  manager_with(m_mover).discard_bundled_archive_if_ready();
  EXPECT_TRUE(previous_names().empty());
}

// A daemon run by Node.js (an executable outside the release) names the release only in its
// arguments, by the name the release had when it started, which the new release now bears: the
// former release stays for it all the same.
TEST_F(RuntimeReleaseTest, FormerReleaseNamedInArgumentsStaysAfterActivation) {
  write_release(release(), "old");
  std::filesystem::path staged = releases() / ".install-1" / kRelease;
  write_release(staged, matching_record());
  platform::ProcessInfo daemon;
  daemon.pid = 4343;
  // An executable outside the release, so only the arguments link the daemon to it.
  daemon.executable = "/Applications/ChatGPT.app/Contents/Resources/cua_node/bin/node";
  // The argument names the release path that the new release takes over after activation.
  daemon.arguments = {"node", (release() / "package-dist" / "index.mjs").string(), "daemon",
                      "start-sync", "--takeover"};
  m_processes.add(daemon);

  ASSERT_OK(manager().activate(staged));
  EXPECT_EQ(read_all(release() / ".velmo-runtime.json"), matching_record());
  ASSERT_EQ(previous_names().size(), 1u);
  // The former release kept aside is the old one, with its own record.
  EXPECT_EQ(read_all(releases() / previous_names()[0] / ".velmo-runtime.json"), "old");
}

TEST_F(RuntimeReleaseTest, UnusedFormerReleaseIsRemovedAtOnce) {
  write_release(release(), "old");
  std::filesystem::path staged = releases() / ".install-1" / kRelease;
  write_release(staged, matching_record());
  ASSERT_OK(manager().activate(staged));
  EXPECT_TRUE(previous_names().empty());
  // The former release was checked against the process table once, found unused and removed.
  EXPECT_EQ(m_processes.calls().size(), 1u);
}

TEST_F(RuntimeReleaseTest, FailedPublishingPutsTheFormerReleaseBack) {
  write_release(release(), "old");
  std::filesystem::path staged = releases() / ".install-1" / kRelease;
  write_release(staged, matching_record());

  // Fails publishing onto the release name while the move aside and the move back succeed.
  RenameFailingOps second(kRelease);
  auto result = manager(&second).activate(staged);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().display(), "文件操作失败：injected rename failure");
  // Three renames: moving the old release aside, the failed publish, and moving it back.
  EXPECT_EQ(second.renames(), 3) << "aside, publish, back";
  EXPECT_EQ(read_all(release() / ".velmo-runtime.json"), "old");
  EXPECT_TRUE(previous_names().empty());
  EXPECT_TRUE(std::filesystem::exists(staged));

  // When moving the release aside fails, nothing has changed.
  RenameFailingOps first(".previous-");
  first.match_prefix = true;
  result = manager(&first).activate(staged);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(first.renames(), 1);
  EXPECT_EQ(read_all(release() / ".velmo-runtime.json"), "old");
}

TEST_F(RuntimeReleaseTest, StaleCleanUpRemovesOnlyUnusedFoldersOfOtherVersions) {
  std::filesystem::create_directories(releases() / "kestrin-v0.2.11-darwin-arm64" / "bin");
  std::filesystem::create_directories(releases() / "kestrin-v0.2.10-darwin-arm64");
  std::filesystem::create_directories(releases() / "kestrin-other");
  std::filesystem::create_directories(releases() / ".install-abc");
  std::filesystem::create_directories(m_dir.path() / "elsewhere");
  std::filesystem::create_directory_symlink(m_dir.path() / "elsewhere",
                                            releases() / "kestrin-v0.1.0-link");
  // A regular file with a release-like name, which is not a folder and stays.
  write_all(releases() / "kestrin-v0.2.9-file", "");
  write_release(release(), matching_record());
  // A process runs the 0.2.10 executable, so that folder is in use and stays.
  platform::ProcessInfo user;
  user.pid = 77;
  user.executable = releases() / "kestrin-v0.2.10-darwin-arm64" / "kestrin";
  m_processes.add(user);

  manager().cleanup_stale_versions_best_effort();
  // Four folders remain: 0.2.10, kestrin-other, .install-abc and the current release; the link and
  // the file are not counted as folders.
  EXPECT_EQ(runtime::directory_names(releases(), runtime::EntryKind::Folders).size(), 4u);
  EXPECT_FALSE(std::filesystem::exists(releases() / "kestrin-v0.2.11-darwin-arm64"));
  EXPECT_TRUE(std::filesystem::exists(releases() / "kestrin-v0.2.10-darwin-arm64"));
  EXPECT_TRUE(std::filesystem::exists(releases() / "kestrin-other"));
  EXPECT_TRUE(std::filesystem::exists(releases() / ".install-abc"));
  EXPECT_TRUE(std::filesystem::is_symlink(releases() / "kestrin-v0.1.0-link"));
  EXPECT_TRUE(std::filesystem::exists(releases() / "kestrin-v0.2.9-file"));
  EXPECT_TRUE(std::filesystem::exists(release() / "velmo-kestrin"));
}

TEST_F(RuntimeReleaseTest, NoScanWhenThereIsNothingStale) {
  write_release(release(), matching_record());
  // A .previous- folder is not among the names this clean-up considers, so with no other candidate
  // the process table is never read.
  std::filesystem::create_directories(releases() / ".previous-in-progress");
  manager().cleanup_stale_versions_best_effort();
  EXPECT_TRUE(m_processes.calls().empty());
}

TEST_F(RuntimeReleaseTest, UnreadableProcessTableRemovesNothing) {
  write_release(release(), matching_record());
  std::filesystem::create_directories(releases() / ".previous-0123");
  std::filesystem::create_directories(releases() / "kestrin-v0.2.11-darwin-arm64");
  // Without a process list nothing can be shown to be unused, so both the former and the stale
  // release stay.
  m_processes.fail_list(AppError::io("no /proc"));
  manager().discard_bundled_archive_if_ready();
  EXPECT_TRUE(std::filesystem::exists(releases() / ".previous-0123"));
  EXPECT_TRUE(std::filesystem::exists(releases() / "kestrin-v0.2.11-darwin-arm64"));
}

TEST_F(RuntimeReleaseTest, DirectoryNamesTakeTheEntriesOwnType) {
  std::filesystem::create_directories(releases() / "folder");
  write_all(releases() / "file", "");
  std::filesystem::create_directory_symlink(releases() / "folder", releases() / "link");
  // A name that is not valid UTF-8 is left out of the results.
  std::filesystem::create_directories(releases() / "bad\xff");
  EXPECT_EQ(runtime::directory_names(releases(), runtime::EntryKind::Folders),
            std::vector<std::string>{"folder"});
  EXPECT_EQ(runtime::directory_names(releases(), runtime::EntryKind::RegularFiles),
            std::vector<std::string>{"file"});
  // A missing folder gives an empty list rather than an error.
  EXPECT_TRUE(
      runtime::directory_names(m_dir.path() / "absent", runtime::EntryKind::Folders).empty());
  // Names beginning with "kestrin-v" other than the current release count as stale; "kestrin" and
  // ".previous-x" do not.
  EXPECT_EQ(runtime::stale_release_names({"kestrin-v0.2.12-darwin-arm64", "kestrin-v0.2.11",
                                          "kestrin-v", "kestrin", ".previous-x"}),
            (std::vector<std::string>{"kestrin-v0.2.11", "kestrin-v"}));
}

}  // namespace
}  // namespace velmo
