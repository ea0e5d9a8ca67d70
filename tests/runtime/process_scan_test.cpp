// Which processes use a folder.

#include "runtime/process_scan.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/fake_process_table.h"
#include "support/test_support.h"

// Declared here so that posix_spawn can hand the child shell this test process's own environment.
extern char** environ;  // NOLINT: the C library's

namespace velmo {
namespace {

using testing::FakeProcessTable;

// The path holds spaces, so matching is shown to work on whole path text and not on words split at
// spaces.
const std::filesystem::path kReleases =
    "/Users/me/Library/Application Support/VelmoDesktop/runtime/releases";
// kRelease lets the test ask about one folder and about its parent, kReleases, from the same
// process table.
const std::filesystem::path kRelease = kReleases / "kestrin-v0.2.12-darwin-arm64";

// An absent executable stands for a process whose image path is unknown, so only its arguments can
// match.
platform::ProcessInfo process(pid_t pid, std::optional<std::filesystem::path> exe,
                              std::vector<std::string> args) {
  platform::ProcessInfo info;
  info.pid = pid;
  info.executable = std::move(exe);
  info.arguments = std::move(args);
  return info;
}

// Sorting makes the comparisons independent of the order in which users_of returns its process
// ids.
std::vector<pid_t> sorted(std::vector<pid_t> pids) {
  std::sort(pids.begin(), pids.end());
  return pids;
}

// The cases show that a trailing slash on either side is ignored, that a match must end at a path
// component (so "/a/bc" is not in "/a/b"), and that the root folder and an empty folder contain
// nothing.
TEST(ProcessScanTest, PathIsWithinComparesKeys) {
  struct Case {
    std::string_view path;
    std::string_view folder;
    bool within;
  };
  const Case cases[] = {
      {"/a/b", "/a/b", true},
      {"/a/b/c", "/a/b", true},
      {"/A/B/c", "/a/b/", true},
      {"/a/b/", "/a/B", true},
      {"/a/bc", "/a/b", false},
      {"/a", "/a/b", false},
      {"/a/b", "/", false},
      {"/a/b", "", false},
      {"/a/\xc3\x84/x", "/a/\xc3\xa4", false},  // only ASCII letters fold
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " in " + std::string(c.folder));
    EXPECT_EQ(process_scan::path_is_within(c.path, c.folder), c.within);
  }
}

TEST(ProcessScanTest, UsersAreFoundByExecutableOrArgument) {
  FakeProcessTable table;
  const std::string release = kRelease.string();
  // Process 10 matches by its executable alone, since none of its arguments names the folder.
  table.add(process(10, kRelease / "velmo-kestrin", {"/bin/sh", "velmo-kestrin"}));
  table.add(process(11, "/usr/bin/node", {"node", release + "/package-dist/index.mjs", "daemon"}));
  // The path sits after "--home=", so an argument is searched for the path anywhere inside it, not
  // only at its start.
  table.add(process(12, "/usr/bin/codex", {"codex", "--home=" + release}));
  // A trailing "2" continues the last component, so this one is outside kRelease but still inside
  // kReleases.
  table.add(process(13, "/usr/bin/codex", {"codex", "--home=" + release + "2"}));
  // A closing quote ends a component, so the quoted path counts as a match.
  table.add(process(14, "/usr/bin/codex", {"codex", "--cwd=\"" + release + "\""}));
  // The first occurrence is preceded by "X" and followed by "x", but the second is followed by a
  // quote, so a later occurrence can match when an earlier one does not.
  table.add(process(15, "/usr/bin/tool", {"tool", "X" + release + "x " + release + "'"}));
  // No executable, and an upper-case argument that matches only because ASCII letters compare
  // without case.
  table.add(process(16, std::nullopt,
                    {"TOOL",
                     "/USERS/ME/LIBRARY/APPLICATION SUPPORT/"
                     "VELMODESKTOP/RUNTIME/RELEASES/KESTRIN-V0.2.12-"
                     "DARWIN-ARM64"}));
  // The "-old" sibling shares kRelease as a text prefix but not as a folder, so it counts only for
  // kReleases.
  table.add(process(17, kReleases / "kestrin-v0.2.12-darwin-arm64-old" / "kestrin", {}));
  table.add(process(18, std::nullopt, {}));
  // Matching by both executable and arguments must still yield pid 19 just once.
  table.add(process(19, kRelease / "kestrin", {"kestrin", release, release + "/x"}));
  // This process itself never counts.
  table.add(process(::getpid(), kRelease / "self", {"self", release}));

  auto scan = ProcessScan::create(table);
  ASSERT_OK(scan);
  EXPECT_EQ(sorted(scan->users_of(kRelease)), (std::vector<pid_t>{10, 11, 12, 14, 15, 16, 19}));
  EXPECT_EQ(sorted(scan->users_of(kReleases)),
            (std::vector<pid_t>{10, 11, 12, 13, 14, 15, 16, 17, 19}));
  // "kestrin-v0.2.12" is a text prefix of the release folder's name but not a folder that contains
  // it, so nothing is found.
  EXPECT_TRUE(scan->users_of(kReleases / "kestrin-v0.2.12").empty());
  EXPECT_TRUE(scan->users_of("/").empty());
  // Arguments detail is requested because matching reads argument lists and not just executables.
  EXPECT_EQ(table.calls().size(), 1u) << "one snapshot serves every question";
  EXPECT_EQ(table.calls()[0].detail, platform::ProcessDetail::Arguments);
}

// The cases show that "daemon" must be followed directly by "start-sync", and that a named
// executable counts only when its file name equals one of the names exactly and nothing follows
// argv[0].
TEST(ProcessScanTest, ControlProcessesAreRecognised) {
  const std::vector<std::string> names = {"Velmo Companion", "velmo-agent"};
  struct Case {
    std::string_view name;
    std::optional<std::filesystem::path> exe;
    std::vector<std::string> args;
    bool control;
  };
  const Case cases[] = {
      {"runner flag", "/x/node", {"node", "main.js", "--velmo-agent-runner"}, true},
      {"daemon start-sync", "/x/kestrin", {"kestrin", "daemon", "start-sync", "--takeover"}, true},
      {"start-sync before daemon", "/x/kestrin", {"kestrin", "start-sync", "daemon"}, false},
      {"daemon last", "/x/kestrin", {"kestrin", "daemon"}, false},
      {"named executable, no arguments", "/A/Velmo Companion", {"Velmo Companion"}, true},
      {"named executable, empty list", "/A/velmo-agent", {}, true},
      {"named executable with arguments", "/A/velmo-agent", {"velmo-agent", "--x"}, false},
      {"unknown executable", std::nullopt, {"velmo-agent"}, false},
      {"other name", "/A/velmo-agent2", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(process_scan::is_control_process(c.exe, c.args, names), c.control);
  }
}

// Processes 20 and 21 both use the watched folders but are control processes, so they do not count
// as sessions.
TEST(ProcessScanTest, LiveSessionsIgnoreControlProcesses) {
  const std::filesystem::path app = "/Applications/Velmo Companion.app";
  const std::filesystem::path data = "/Users/me/Library/Application Support/VelmoCompanion";
  const std::vector<std::string> names = {"Velmo Companion"};
  FakeProcessTable table;
  table.add(process(20, app / "Contents/MacOS/Velmo Companion", {"Velmo Companion"}));
  table.add(process(21, "/usr/bin/node",
                    {"node", (data / "runtime/x.mjs").string(), "daemon", "start-sync"}));
  auto scan = ProcessScan::create(table);
  ASSERT_OK(scan);
  EXPECT_FALSE(scan->has_live_sessions({app, data}, names));

  table.add(process(22, "/usr/bin/codex", {"codex", "--cd", (data / "work").string()}));
  // A scan is a snapshot, so a new one must be taken to see process 22.
  scan = ProcessScan::create(table);
  ASSERT_OK(scan);
  EXPECT_TRUE(scan->has_live_sessions({app, data}, names));
  // Process 22 works under the data folder only, so with the app folder alone there is no session.
  EXPECT_FALSE(scan->has_live_sessions({app}, names));
}

TEST(ProcessScanTest, SystemTableFindsAProcessByItsArgument) {
  testing::TempDir dir;
  // A shell that says it runs, then waits on a builtin read (no forked copy of itself) until its
  // input closes. Its word is awaited: the spawn returns before the new program's arguments are
  // readable, and a scan in that moment would see none.
  int input[2];
  int output[2];
  ASSERT_EQ(::pipe(input), 0);
  ASSERT_EQ(::pipe(output), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, input[0], 0);
  posix_spawn_file_actions_adddup2(&actions, output[1], 1);
  // The child must not keep input[1] open, or its read would never see end of input and waitpid
  // would hang.
  posix_spawn_file_actions_addclose(&actions, input[1]);
  posix_spawn_file_actions_addclose(&actions, output[0]);
  // The path is never created, so the scan must find the child by the argument's text alone.
  std::string inside = (dir.path() / "inside").string();
  // With -c, "sh" becomes $0 and the path becomes $1, so it appears only in the argument list and
  // not as the executable.
  std::vector<char*> argv = {
      const_cast<char*>("/bin/sh"), const_cast<char*>("-c"), const_cast<char*>("echo; read line"),
      const_cast<char*>("sh"),      inside.data(),           nullptr};
  pid_t child = 0;
  ASSERT_EQ(::posix_spawn(&child, "/bin/sh", &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(input[0]);
  ::close(output[1]);
  // The single byte is the newline from echo, which shows that the script is running and its
  // arguments are readable.
  char said = 0;
  ASSERT_EQ(::read(output[0], &said, 1), 1);
  ::close(output[0]);

  // Called without a table, create reads the system's real processes.
  auto scan = ProcessScan::create();
  ::close(input[1]);
  // The result is checked only after the child is reaped, so a failed scan does not leave the
  // shell waiting on its read.
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_OK(scan);
  // The test process itself never counts, so the child is expected to be the only user.
  EXPECT_EQ(scan->users_of(dir.path()), std::vector<pid_t>{child});
}

}  // namespace
}  // namespace velmo
