#include "agents/codex_probe.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/crypto.h"
#include "core/encoding.h"
#include "core/fs.h"
#include "core/process.h"
#include "platform/process_table.h"
#include "platform/tools.h"
#include "support/test_support.h"

namespace velmo::codex_probe {
namespace {

namespace stdfs = std::filesystem;
using testing::ScopedEnv;
using testing::ScopedHome;
using testing::TempDir;

// Writes the script, then sets mode 0755 (owner rwx, group and others r-x), replacing whatever
// mode the write left, so the file can be run directly by path.
void write_executable(const stdfs::path& path, const std::string& text) {
  testing::write_all(path, text);
  stdfs::permissions(path, stdfs::perms::owner_all | stdfs::perms::group_read |
                               stdfs::perms::group_exec | stdfs::perms::others_read |
                               stdfs::perms::others_exec);
}

// ---------------------------------------------------------------------------------------------
// Codex executable

class ResolveCodexTest : public ::testing::Test {
 protected:
  // Every lookup inside the bundle now starts at m_apps instead of the real applications folder;
  // TearDown undoes this so later tests are not affected.
  void SetUp() override { platform::tools::set_applications_root_for_testing(m_apps.path()); }
  void TearDown() override { platform::tools::reset_for_testing(); }

  // Creates a file at the given place inside the fake application bundle and returns its full
  // path, which is what resolution is expected to answer.
  stdfs::path bundled(const char* inside) {
    stdfs::path path = m_apps.path() / "ChatGPT.app" / inside;
    testing::write_all(path, "codex");
    return path;
  }

  // m_apps is the fake applications root; m_other lies outside it and holds override targets.
  TempDir m_apps;
  TempDir m_other;
};

// An override that names an existing file is returned even though a bundled binary is present.
TEST_F(ResolveCodexTest, OverrideNamingAFileWins) {
  bundled("Contents/Resources/codex");
  const stdfs::path mine = m_other.path() / "my-codex";
  testing::write_all(mine, "x");
  ScopedEnv env("VELMO_CODEX_BINARY", mine.c_str());
  EXPECT_EQ(resolve_codex_binary(), mine);
}

// Three unusable overrides are tried: an empty value, a directory and a path that does not exist.
// Each one is ignored. With both bundle places present, the nested command-line bundle is chosen
// over the plain Resources file.
TEST_F(ResolveCodexTest, UnusableOverrideFallsBackToTheBundle) {
  const stdfs::path cli = bundled("Contents/Resources/codex-cli/CodexCLI.app/Contents/MacOS/codex");
  bundled("Contents/Resources/codex");
  for (std::string value :
       {std::string(), m_other.path().string(), (m_other.path() / "missing").string()}) {
    SCOPED_TRACE(value);
    ScopedEnv env("VELMO_CODEX_BINARY", value.c_str());
    EXPECT_EQ(resolve_codex_binary(), cli);
  }
}

TEST_F(ResolveCodexTest, SecondBundlePlaceAndNothing) {
  // With no override and nothing under the root, there is no answer at all.
  ScopedEnv env("VELMO_CODEX_BINARY", nullptr);
  EXPECT_EQ(resolve_codex_binary(), std::nullopt);
  // A folder where the command-line bundle would be does not count.
  stdfs::create_directories(m_apps.path() /
                            "ChatGPT.app/Contents/Resources/codex-cli/CodexCLI.app/Contents/"
                            "MacOS/codex");
  // The plain Resources file is used only because the first place holds a directory, not a file.
  const stdfs::path plain = bundled("Contents/Resources/codex");
  EXPECT_EQ(resolve_codex_binary(), plain);
}

// ---------------------------------------------------------------------------------------------
// Version probe

TEST(CliVersionTest, FirstLineOfStandardOutput) {
  struct Case {
    const char* name;
    const char* body;
    std::optional<std::string> version;
  };
  // version is what cli_version must answer; nullopt means no version. Traced: "  codex-cli 0.42.0
  // \nsecond" keeps the first line only, trims its spaces and gives "codex-cli 0.42.0". A non-zero
  // exit still answers, standard error is not read, and an empty first line gives nothing even
  // when later lines exist. The invalid byte comes back as U+FFFD.
  const Case cases[] = {
      {"first line only, trimmed", "printf '  codex-cli 0.42.0 \\nsecond\\n'", "codex-cli 0.42.0"},
      {"carriage return dropped", "printf 'v1.2\\r\\n'", "v1.2"},
      {"no final line feed", "printf '2.0.1'", "2.0.1"},
      {"failure status still answers", "echo 1.0.0; exit 3", "1.0.0"},
      {"standard error only", "echo 1.0.0 >&2", std::nullopt},
      {"empty first line", "printf '\\n1.0\\n'", std::nullopt},
      {"nothing", "exit 0", std::nullopt},
      {"invalid bytes replaced", "printf 'v\\377'", "v\xef\xbf\xbd"},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The same script path is rewritten for every case.
    const stdfs::path script = dir.path() / "probe";
    write_executable(script, std::string("#!/bin/sh\n") + c.body + "\n");
    EXPECT_EQ(cli_version(script), c.version);
  }
  // A program that does not exist gives no version rather than an error.
  EXPECT_EQ(cli_version(dir.path() / "missing"), std::nullopt);
}

TEST(CliVersionTest, ReadsNoInputAndPassesOnlyTheVersionFlag) {
  TempDir dir;
  const stdfs::path script = dir.path() / "probe";
  // `cat` ends at once on the null device; an inherited terminal or pipe would hang it.
  write_executable(script, "#!/bin/sh\ncat >/dev/null\necho \"$# $1\"\n");
  // "$# $1" prints the argument count and the first argument, so "1 --version" proves that exactly
  // one argument was passed.
  EXPECT_EQ(cli_version(script), "1 --version");
}

TEST(CliVersionTest, HangingProgramGivesNoneAfterTenSecondsAndLeavesNoProcess) {
  TempDir dir;
  const stdfs::path fifo = dir.path() / "started";
  // The FIFO blocks the advancer thread until the script has started and written both of its
  // process ids.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const stdfs::path script = dir.path() / "hang";
  // It starts a child of its own, then says so through the FIFO, then waits for a minute.
  write_executable(script,
                   "#!/bin/sh\nsleep 60 &\necho \"$$ $!\" > '" + fifo.string() + "'\nwait\n");

  // The manual clock replaces real time, so the test decides when the ten-second limit passes.
  tasks::ManualClock clock;
  pid_t shell = 0;
  pid_t sleeper = 0;
  // Opened while both run, so that each one's end is seen whatever happens to its id later.
  std::vector<fs::UniqueFd> endings;
  bool alive_before_limit = false;
  // This thread drives time while cli_version blocks on the main thread; every variable it
  // captures is read only after join.
  std::thread advancer([&] {
    // Opening the FIFO waits for the script to write; only then has the limit been set.
    FILE* in = std::fopen(fifo.c_str(), "r");
    if (in != nullptr) {
      // If the ids cannot be parsed, both are zeroed, so the ASSERT_GT checks below fail instead
      // of probing unrelated processes.
      if (std::fscanf(in, "%d %d", &shell, &sleeper) != 2) shell = sleeper = 0;
      std::fclose(in);
    }
    for (pid_t pid : {shell, sleeper}) {
      // A pidfd becomes readable when its process ends; a failed open yields -1, which the
      // ASSERT_TRUE below reports.
      if (pid > 0) endings.emplace_back(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    }
    // This waits until cli_version is waiting on the clock, so the advances below count against
    // its limit.
    clock.wait_for_waiters(1);
    // Nine seconds is under the limit, so the shell must still be running at this point.
    clock.advance(std::chrono::seconds(9));
    auto before =
        platform::system_process_table().refresh(shell, platform::ProcessDetail::Executable);
    // The outer optional is whether the lookup worked; the inner one is whether the process was
    // found.
    alive_before_limit = before.has_value() && before->has_value();
    // This reaches exactly ten seconds, the limit at which cli_version must kill both processes
    // and give up.
    clock.advance(std::chrono::seconds(1));
  });
  const auto version = cli_version(script, clock);
  advancer.join();

  EXPECT_EQ(version, std::nullopt);
  ASSERT_GT(shell, 0);
  ASSERT_GT(sleeper, 0);
  EXPECT_TRUE(alive_before_limit);
  // Both were sent SIGKILL; the one that is not our child may take a moment to end.
  ASSERT_EQ(endings.size(), 2u);
  for (const fs::UniqueFd& ending : endings) {
    ASSERT_TRUE(ending);
    // Each pidfd gets up to 30 seconds to become readable; a return of 1 means that process has
    // ended.
    pollfd ended{ending.get(), POLLIN, 0};
    EXPECT_EQ(::poll(&ended, 1, 30'000), 1);
  }
  auto& table = platform::system_process_table();
  // After both ends were seen, the process table must no longer find either id.
  for (pid_t pid : {shell, sleeper}) {
    auto found = table.refresh(pid, platform::ProcessDetail::Executable);
    ASSERT_OK(found);
    EXPECT_FALSE(found->has_value()) << "process " << pid << " is still there";
  }
}

// ---------------------------------------------------------------------------------------------
// Claude launcher script

process::Completion run_script(const stdfs::path& script, const stdfs::path& home,
                               std::vector<std::string> args,
                               std::vector<std::string> shell = {"/bin/sh"}) {
  // Runs the script through the given shell with its arguments appended. The environment is exact,
  // holding only HOME and a PATH without /opt/homebrew/bin. A failed start fails the test and
  // returns an empty Completion, so the caller's checks fail rather than dereference nothing.
  process::Command command;
  command.argv = std::move(shell);
  command.argv.push_back(script.string());
  command.argv.insert(command.argv.end(), args.begin(), args.end());
  command.env = process::Environment::exact()
                    .set("HOME", home.string())
                    .set("PATH", "/usr/local/bin:/usr/bin:/bin");
  auto done = process::run(command);
  EXPECT_TRUE(done.has_value());
  return done.has_value() ? *done : process::Completion{};
}

TEST(ClaudeLauncherScriptTest, TemplateIsKeptByteForByte) {
  // Rendered with its own placeholder as the path, the script is the template itself.
  const std::string script = claude_launcher_script("@DESKTOP_APP@");
  // The size, the line count and the digest pin every byte of the template, so any edit to it must
  // update all three together.
  EXPECT_EQ(script.size(), 1830u);
  EXPECT_EQ(std::count(script.begin(), script.end(), '\n'), 58);
  EXPECT_EQ(encoding::hex_encode(crypto::sha256(script)),
            "392212697072c6a42d13596748099d95e4a4d15b5671a494dc4d1fb4b82995db");
  EXPECT_TRUE(script.starts_with("#!/bin/sh\nset -eu\n"));
}

TEST(ClaudeLauncherScriptTest, PassesTheShellSyntaxCheck) {
  TempDir dir;
  // The second path mixes an apostrophe, double quotes, $HOME and backticks; the rendering must
  // quote it so that the shell still parses the script.
  for (const char* app : {"/Applications/Velmo Desktop.app/Contents/MacOS/velmo-desktop",
                          "/tmp/it's \"quoted\" $HOME `x`/velmo"}) {
    SCOPED_TRACE(app);
    const stdfs::path script = dir.path() / "claude";
    testing::write_all(script, claude_launcher_script(app));
    process::Command check;
    // sh -n parses the script without running any of it.
    check.argv = {"/bin/sh", "-n", script.string()};
    auto done = process::run(check);
    ASSERT_OK(done);
    EXPECT_TRUE(done->success()) << done->stderr_bytes;
  }
}

TEST(ClaudeLauncherScriptTest, RunsTheApplicationInLauncherModeWithItsArguments) {
  ScopedHome home;
  // An apostrophe in the path must stay one shell word.
  const stdfs::path app = home.path() / "It's Velmo" / "velmo-desktop";
  const stdfs::path seen = home.path() / "seen";
  // The fake application writes each argument it receives, in brackets, one per line, into the
  // seen file.
  write_executable(
      app, "#!/bin/sh\nfor a in \"$@\"; do echo \"[$a]\"; done > '" + seen.string() + "'\n");
  const std::string script = claude_launcher_script(app);
  // Inside single quotes, an apostrophe is written as '\'' (close the quote, add an escaped
  // apostrophe, reopen the quote).
  EXPECT_NE(script.find("app='" + (home.path() / "It'\\''s Velmo").string() + "/velmo-desktop'\n"),
            std::string::npos);
  const stdfs::path path = home.path() / "claude-launcher";
  testing::write_all(path, script);

  // "two words" must arrive as one argument.
  auto done = run_script(path, home.path(), {"-p", "two words"});
  EXPECT_EQ(done.exit_code, 0) << done.stderr_bytes;
  // The launcher flag comes first, then the caller's arguments, unchanged.
  EXPECT_EQ(testing::read_all(seen), "[--velmo-claude-launcher]\n[-p]\n[two words]\n");
}

// The application path is never created, so the script has to fall back to searching the two
// support folders.
TEST(ClaudeLauncherScriptTest, WithoutTheApplicationRunsTheNewestClaudeDesktopEngine) {
  ScopedHome home;
  const stdfs::path support = home.path() / "Library/Application Support";
  auto engine = [&](const stdfs::path& folder, const std::string& name) {
    write_executable(folder / "claude.app/Contents/MacOS/claude",
                     "#!/bin/sh\necho " + name + " \"$@\"\n");
  };
  // An older version in the other support folder, which must lose to 2.10.0.
  engine(support / "Claude/claude-code/2.9.0", "old");
  // Version order, not name order: 2.10.0 is the newest.
  const stdfs::path newest = support / "Claude-3p/claude-code/2.10.0";
  // Of the three engine folders under the newest version, only bbbb holds a .verified marker. It
  // wins over both aaaa and cccc, even though cccc sorts last.
  engine(newest / "aaaa", "unverified");
  engine(newest / "bbbb", "verified");
  testing::write_all(newest / "bbbb/.verified", "");
  engine(newest / "cccc", "later-unverified");
  // An empty folder whose name is not a version, holding no engine; it must not break the search.
  stdfs::create_directories(support / "Claude/claude-code/latest");

  const stdfs::path path = home.path() / "claude-launcher";
  testing::write_all(path, claude_launcher_script(home.path() / "removed/velmo-desktop"));
  auto done = run_script(path, home.path(), {"--version"});
  EXPECT_EQ(done.exit_code, 0) << done.stderr_bytes;
  EXPECT_EQ(done.stdout_bytes, "verified --version\n");
}

// The target's /bin/sh is dash or bash in POSIX mode; under either, `set -e` ends the search's
// subshell at the first failing command, so a missing first folder must not fail the search.
TEST(ClaudeLauncherScriptTest, FallbackFindsAnEngineWhateverFolderIsMissing) {
  struct Case {
    const char* name;
    stdfs::path engine;  // below the home folder
  };
  const Case cases[] = {
      {"only Claude's folder", "Library/Application Support/Claude/claude-code/2.1.0"},
      {"only Claude-3p's folder, unverified",
       "Library/Application Support/Claude-3p/claude-code/2.1.0/0a1b"},
      {"neither folder", ".local/bin"},
  };
  // Both shells must be present on the machine at these paths.
  const std::vector<std::vector<std::string>> shells = {{"/bin/dash"}, {"/bin/bash", "--posix"}};
  for (const auto& shell : shells) {
    for (const Case& c : cases) {
      SCOPED_TRACE(shell.front() + ", " + c.name);
      ScopedHome home;
      // The .local/bin case uses a plain file, not the bundle layout used under the support
      // folders.
      const bool fixed = c.engine == ".local/bin";
      const stdfs::path engine =
          home.path() / c.engine / (fixed ? "claude" : "claude.app/Contents/MacOS/claude");
      write_executable(engine, "#!/bin/sh\necho found \"$@\"\n");
      const stdfs::path path = home.path() / "claude-launcher";
      testing::write_all(path, claude_launcher_script(home.path() / "removed/velmo-desktop"));
      auto done = run_script(path, home.path(), {"-p", "x"}, shell);
      EXPECT_EQ(done.exit_code, 0) << done.stderr_bytes;
      EXPECT_EQ(done.stdout_bytes, "found -p x\n");
    }
  }
}

TEST(ClaudeLauncherScriptTest, WithoutAnyEngineSaysSoAndExits127) {
  // The script also checks these fixed install paths, so an installed copy would be found and the
  // test could not see the failure.
  for (const char* fixed : {"/opt/homebrew/bin/claude", "/usr/local/bin/claude"}) {
    if (access(fixed, X_OK) == 0) GTEST_SKIP() << fixed << " exists on this machine";
  }
  ScopedHome home;
  const stdfs::path path = home.path() / "claude-launcher";
  testing::write_all(path, claude_launcher_script(home.path() / "removed/velmo-desktop"));
  auto done = run_script(path, home.path(), {});
  // 127 is the shell's status for a command that was not found.
  EXPECT_EQ(done.exit_code, 127);
  EXPECT_EQ(done.stderr_bytes, "Claude Code is not installed.\n");
  EXPECT_EQ(done.stdout_bytes, "");
}

}  // namespace
}  // namespace velmo::codex_probe
