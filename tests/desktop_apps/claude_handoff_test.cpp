/*
 * Tests the launcher handoff helpers against temporary homes and environment variables, so that
 * each test sees only the files it creates. Argument parsing (flag_value, has_flag), session-id
 * checks and version-folder parsing are pure functions checked with case tables. The engine search
 * (resolve_engine, engine_in_version, is_desktop_engine) and find_transcript are checked against
 * real folders, links and modification times built under the scoped home. The entry point
 * run_if_requested runs in this process, with its error descriptor pointed at a temporary file
 * whose text is compared afterwards.
 */
#include "desktop_apps/claude_handoff.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace velmo::claude_handoff {
namespace {

namespace stdfs = std::filesystem;
using testing::ScopedEnv;
using testing::ScopedHome;
using testing::TempDir;
using Args = std::vector<std::string>;
using Names = std::vector<std::string_view>;

// ---------------------------------------------------------------------------------------------
// Flags and session ids

TEST(FlagValueTest, TakesTheValueOfTheFirstMatchingArgument) {
  // One table row: a label for the trace, the arguments, the accepted names, and the expected
  // value, where nullopt means no value.
  struct Case {
    const char* name;
    Args args;
    Names names;
    std::optional<std::string> value;
  };
  // Shared by most rows, so the rows differ only in their arguments.
  const Names session = {"--resume", "-r", "--session-id"};
  // The rows pin these rules. A value comes after "name=" or in the next argument, unless that
  // argument starts with '-'. The first argument that matches any name decides, even when it has
  // no value: {"--resume", "--verbose", "-r", "abc"} gives nullopt. Arguments are scanned in
  // order, not names, so {"-r", "a", "--resume", "b"} gives "a". Bytes that are not valid UTF-8
  // become U+FFFD before comparing, so "\xff-x" does not start with a dash, and "--resume\xff" no
  // longer equals "--resume".
  const Case cases[] = {
      {"separate value", {"-p", "--resume", "abc"}, session, "abc"},
      {"joined value", {"--input-format=stream-json"}, {"--input-format"}, "stream-json"},
      {"joined empty value", {"--resume="}, session, ""},
      {"joined value may start with a dash", {"--resume=-x"}, session, "-x"},
      {"empty next argument is a value", {"--resume", ""}, session, ""},
      {"next argument is a flag", {"--resume", "--verbose", "-r", "abc"}, session, std::nullopt},
      {"no next argument", {"-p", "--resume"}, session, std::nullopt},
      {"a lone dash is a flag too", {"-r", "-"}, session, std::nullopt},
      {"later names match earlier arguments first", {"-r", "a", "--resume", "b"}, session, "a"},
      {"second occurrence never looked at", {"--resume", "a", "--resume", "b"}, session, "a"},
      {"longer flag is another flag", {"--resumes", "a", "--resume-x=b"}, session, std::nullopt},
      {"compared after lossy decoding", {"--resume", "a\xff"}, session, "a\xef\xbf\xbd"},
      {"joined value decoded lossily", {"--resume=\xff-"}, session, "\xef\xbf\xbd-"},
      {"next argument starting with an undecodable byte is a value",
       {"--resume", "\xff-x"},
       session,
       "\xef\xbf\xbd-x"},
      {"an undecodable byte after the name makes another flag",
       {"--resume\xff", "a", "-r\xff=b"},
       session,
       std::nullopt},
      {"no match", {"-p", "hello"}, session, std::nullopt},
  };
  for (const Case& c : cases) {
    // Labels any failure with the row's name, since the loop alone would not show which row
    // failed.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(flag_value(c.args, c.names), c.value);
  }
}

// has_flag accepts a name exactly or a name followed by '='. Any other suffix ("-pc",
// "--printer"), a different case ("-P") or an undecodable byte next to the name does not count.
// Bytes after the '=' are never examined, so "-p=\xff" still counts.
TEST(HasFlagTest, ExactOrWithValue) {
  struct Case {
    Args args;
    bool present;
  };
  const Names names = {"--print", "-p", "-r"};
  const Case cases[] = {
      {{"-p"}, true},   {{"--print"}, true},    {{"-r=abc"}, true},  {{"--print=1"}, true},
      {{"-pc"}, false}, {{"--printer"}, false}, {{"x", "y"}, false}, {{}, false},
      {{"-P"}, false},  {{"-p\xff"}, false},    {{"\xff-p"}, false}, {{"-p=\xff"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    EXPECT_EQ(has_flag(c.args, names), c.present);
  }
}

// A session id is 1 to 128 bytes of ASCII letters, digits and dashes. 128 is accepted and 129
// rejected; an underscore, a slash, a space, a newline and the two-byte é all fail.
TEST(SessionIdTest, LettersDigitsAndDashesUpTo128Bytes) {
  EXPECT_TRUE(is_session_id("0b5c2f7e-1d2a-4c3b-9e8f-abcdefABCDEF"));
  EXPECT_TRUE(is_session_id(std::string(128, 'a')));
  for (std::string bad :
       {std::string(), std::string(129, 'a'), std::string("a_b"), std::string("a/b"),
        std::string("a@b"), std::string("a b"), std::string("caf\xc3\xa9"), std::string("a\nb")}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(is_session_id(bad));
  }
}

// parse_version needs at least two dot-separated decimal parts, each of which fits in uint64. So
// "3" fails, "02.10" gives {2, 10}, and 18446744073709551616 (one past the maximum) fails. Signs,
// suffixes and empty parts are rejected.
TEST(VersionFolderTest, NamesThatAreVersions) {
  using V = std::vector<std::uint64_t>;
  struct Case {
    const char* name;
    std::optional<V> version;
  };
  const Case cases[] = {
      {"2.1", V{2, 1}},
      {"2.1.0", V{2, 1, 0}},
      {"02.10", V{2, 10}},
      {"18446744073709551615.0", V{18446744073709551615u, 0}},
      {"3", std::nullopt},
      {"2.1.3-beta", std::nullopt},
      {"latest", std::nullopt},
      {"1..2", std::nullopt},
      {".1", std::nullopt},
      {"1.", std::nullopt},
      {"18446744073709551616.0", std::nullopt},
      {"-1.2", std::nullopt},
      {"1.\xff", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_version(c.name), c.version);
  }
  // A prefix is lower than the longer version; numbers compare as numbers.
  EXPECT_LT(*parse_version("1.2"), *parse_version("1.2.0"));
  EXPECT_LT(*parse_version("9.9"), *parse_version("10.0"));
}

// ---------------------------------------------------------------------------------------------
// Engine search

class EngineSearchTest : public ::testing::Test {
 protected:
  // Builds one of the two per-app search roots below the scoped home, for example
  // home/Library/Application Support/Claude/claude-code.
  stdfs::path root(const char* app) const {
    return m_home.path() / "Library/Application Support" / app / "claude-code";
  }

  // Creates "claude.app/Contents/MacOS/claude" inside `folder`.
  static stdfs::path engine(const stdfs::path& folder) {
    stdfs::path executable = folder / "claude.app/Contents/MacOS/claude";
    testing::write_all(executable, "engine");
    return executable;
  }

  // Moves the time back from the file clock's now, so the folders compared by engine_in_version
  // get a known order whatever the current time is.
  static void set_mtime(const stdfs::path& path, int minutes_ago) {
    stdfs::last_write_time(path,
                           stdfs::file_time_type::clock::now() - std::chrono::minutes(minutes_ago));
  }

  // Redirects HOME to a fresh temporary folder for the fixture's lifetime, so both roots start
  // empty.
  ScopedHome m_home;
  // Holds VELMO_CLAUDE_BINARY for the whole test; tests that need an override nest their own
  // ScopedEnv over it.
  ScopedEnv m_override{"VELMO_CLAUDE_BINARY", nullptr};
};

// Version folders from both roots compete together. "latest" and "11" are not versions and are
// skipped, and 10.0 beats 9.9 because the parts compare as numbers.
TEST_F(EngineSearchTest, HighestVersionOfBothRoots) {
  engine(root("Claude-3p") / "9.9");
  engine(root("Claude") / "2.1");
  const stdfs::path ten = engine(root("Claude-3p") / "10.0");
  engine(root("Claude") / "latest");
  engine(root("Claude") / "11");
  EXPECT_EQ(resolve_engine(), ten);
}

// {2,1} is a prefix of {2,1,0}, so 2.1.0 wins. When both roots hold 2.1.0, the "Claude" root wins:
// on an equal version the root searched later is kept.
TEST_F(EngineSearchTest, LongerVersionAndLaterRootWinTies) {
  engine(root("Claude-3p") / "2.1");
  engine(root("Claude-3p") / "2.1.0");
  EXPECT_EQ(resolve_engine(), root("Claude-3p") / "2.1.0/claude.app/Contents/MacOS/claude");
  const stdfs::path later = engine(root("Claude") / "2.1.0");
  EXPECT_EQ(resolve_engine(), later);
}

// A directory sitting at the executable's path is not an engine, so the search falls back to the
// lower version 1.0.
TEST_F(EngineSearchTest, VersionFolderWithoutAnEngineIsNoCandidate) {
  const stdfs::path older = engine(root("Claude") / "1.0");
  stdfs::create_directories(root("Claude") / "2.0/claude.app/Contents/MacOS/claude");
  EXPECT_EQ(resolve_engine(), older);
}

// engine_in_version prefers a hashed subfolder that holds a regular ".verified" file over a newer
// one that does not.
TEST_F(EngineSearchTest, InsideAVersionFolder) {
  const stdfs::path version = root("Claude") / "2.0.1";
  // Hashed folders: only the older one was verified by Claude Desktop.
  const stdfs::path verified = engine(version / "aaa");
  testing::write_all(version / "aaa/.verified", "");
  engine(version / "bbb");
  // Set after writing the marker, because writing it changed aaa's modification time.
  set_mtime(version / "aaa", 60);
  set_mtime(version / "bbb", 1);
  EXPECT_EQ(engine_in_version(version), verified);

  // Without any marker the newest folder wins. (Changing a folder's entries changes its
  // modification time, so the times are set again after each change.)
  stdfs::remove(version / "aaa/.verified");
  set_mtime(version / "aaa", 60);
  EXPECT_EQ(engine_in_version(version), version / "bbb/claude.app/Contents/MacOS/claude");
  // A ".verified" folder is no marker.
  stdfs::create_directories(version / "aaa/.verified");
  set_mtime(version / "aaa", 60);
  EXPECT_EQ(engine_in_version(version), version / "bbb/claude.app/Contents/MacOS/claude");

  // An engine directly inside beats every hashed folder.
  const stdfs::path direct = engine(version);
  EXPECT_EQ(engine_in_version(version), direct);
  // A version folder that does not exist yields nullopt rather than an error.
  EXPECT_EQ(engine_in_version(root("Claude") / "missing"), std::nullopt);
}

// An override that names an existing file is returned ahead of any version folder.
TEST_F(EngineSearchTest, OverrideNamingAFileWins) {
  engine(root("Claude") / "2.0");
  const stdfs::path mine = m_home.path() / "bin" / "my-claude";
  testing::write_all(mine, "x");
  ScopedEnv env("VELMO_CLAUDE_BINARY", mine.c_str());
  EXPECT_EQ(resolve_engine(), mine);
}

// An empty value, a directory and a missing path are each ignored, and the search falls through to
// the version folder.
TEST_F(EngineSearchTest, UnusableOverrideIsIgnored) {
  const stdfs::path desktop = engine(root("Claude") / "2.0");
  for (std::string value :
       {std::string(), m_home.path().string(), (m_home.path() / "missing").string()}) {
    SCOPED_TRACE(value);
    ScopedEnv env("VELMO_CLAUDE_BINARY", value.c_str());
    EXPECT_EQ(resolve_engine(), desktop);
  }
}

// Either fixed system path would be found ahead of the home install and break the nullopt
// expectation, so the test skips on such machines. Afterwards, home/.local/bin/claude under the
// scoped home is found.
TEST_F(EngineSearchTest, FallsBackToTheUsersOwnInstall) {
  for (const char* fixed : {"/opt/homebrew/bin/claude", "/usr/local/bin/claude"}) {
    if (stdfs::exists(fixed)) GTEST_SKIP() << fixed << " exists on this machine";
  }
  EXPECT_EQ(resolve_engine(), std::nullopt);
  const stdfs::path local = m_home.path() / ".local/bin/claude";
  testing::write_all(local, "x");
  EXPECT_EQ(resolve_engine(), local);
}

// is_desktop_engine asks for a path strictly below one of the roots, matched by whole path
// components. So "claude-codex" does not match "claude-code", and the root itself is not below
// itself. A link placed outside the roots is not followed, even though its target lies inside
// them.
TEST_F(EngineSearchTest, DesktopEngineByWholeComponents) {
  struct Case {
    const char* name;
    stdfs::path path;
    bool desktop;
  };
  const stdfs::path link = m_home.path() / "link-to-engine";
  stdfs::create_directories(root("Claude") / "2.0");
  // The target exists, so the link resolves; it is rejected only because of where it sits.
  stdfs::create_symlink(root("Claude") / "2.0", link);
  const Case cases[] = {
      {"engine of the first root", root("Claude-3p") / "2.0/claude.app/Contents/MacOS/claude",
       true},
      {"engine of the second root", root("Claude") / "1.0/x/claude", true},
      {"the root itself", root("Claude"), false},
      {"a longer folder name", m_home.path() / "Library/Application Support/Claude/claude-codex/1",
       false},
      {"through a link outside the roots", link / "claude.app/Contents/MacOS/claude", false},
      {"elsewhere", "/usr/local/bin/claude", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_desktop_engine(c.path), c.desktop);
  }
}

// With HOME pointing at a link, the engine path counts both as the process table gives it (through
// the real folder) and as spelled through the link. A separate link elsewhere still does not
// count.
TEST_F(EngineSearchTest, DesktopEngineOfAHomeReachedThroughALink) {
  struct Case {
    const char* name;
    stdfs::path path;
    bool desktop;
  };
  const stdfs::path real = m_home.path() / "real";
  const stdfs::path link = m_home.path() / "home";
  const stdfs::path inside = "Library/Application Support/Claude/claude-code/2.0/claude.app";
  stdfs::create_directories(real / inside);
  stdfs::create_directory_symlink(real, link);
  stdfs::create_directory_symlink(real / inside, m_home.path() / "elsewhere");
  // Overrides the HOME that ScopedHome set, for this test only.
  ScopedEnv home("HOME", link.c_str());
  const Case cases[] = {
      {"as the process table names it", real / inside / "Contents/MacOS/claude", true},
      {"as given, through the home folder's link", link / inside / "Contents/MacOS/claude", true},
      {"through a link outside the roots", m_home.path() / "elsewhere/Contents/MacOS/claude",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_desktop_engine(c.path), c.desktop);
  }
}

// ---------------------------------------------------------------------------------------------
// Transcripts

TEST(TranscriptTest, FoundInAProjectFolderOfTheConfigurationFolder) {
  ScopedHome home;
  // Keeps a configuration folder from the host out of the search, so the default home/.claude is
  // used.
  ScopedEnv config("CLAUDE_CONFIG_DIR", nullptr);
  const stdfs::path transcript = home.path() / ".claude/projects/-work-app/abc-1.jsonl";
  testing::write_all(transcript, "{}\n");
  // An empty project folder next to the real one checks that every project folder is searched.
  stdfs::create_directories(home.path() / ".claude/projects/-other");
  EXPECT_EQ(find_transcript("abc-1"), transcript);
  EXPECT_EQ(find_transcript("abc-2"), std::nullopt);
  // Not a session id: never looked for, even where such a file exists.
  testing::write_all(home.path() / ".claude/projects/-work-app/a_b.jsonl", "{}\n");
  // The id is checked before any file lookup, so an existing "a_b.jsonl" is never returned.
  EXPECT_EQ(find_transcript("a_b"), std::nullopt);
}

// An absolute CLAUDE_CONFIG_DIR replaces home/.claude. A relative one is ignored, and the search
// falls back to the home folder.
TEST(TranscriptTest, AbsoluteConfigurationFolderFromTheEnvironment) {
  ScopedHome home;
  TempDir elsewhere;
  const stdfs::path in_home = home.path() / ".claude/projects/p/s.jsonl";
  const stdfs::path in_config = elsewhere.path() / "projects/p/s.jsonl";
  testing::write_all(in_home, "{}\n");
  testing::write_all(in_config, "{}\n");
  {
    ScopedEnv config("CLAUDE_CONFIG_DIR", elsewhere.path().c_str());
    EXPECT_EQ(find_transcript("s"), in_config);
  }
  {
    ScopedEnv config("CLAUDE_CONFIG_DIR", "relative/config");
    EXPECT_EQ(find_transcript("s"), in_home);
  }
}

// ---------------------------------------------------------------------------------------------
// Entry

struct Captured {
  // nullopt means run_if_requested did not take the run; otherwise this is the exit code it
  // returned.
  std::optional<int> code;
  std::string error;
};

// Runs the entry in this process with standard error captured; only for runs that never
// replace the process.
Captured run_entry(const Args& args) {
  TempDir dir;
  const stdfs::path error_file = dir.path() / "stderr";
  // The stream only supplies a descriptor; the text is read back from the file's path after
  // closing.
  FILE* error = std::fopen(error_file.c_str(), "w+");
  Context context;
  // Messages the entry writes to context.error land in the temporary file instead of the test's
  // own error stream.
  context.error = ::fileno(error);
  Captured captured;
  captured.code = run_if_requested(args, context);
  // Closed before reading, so the whole written text is in the file.
  std::fclose(error);
  captured.error = testing::read_all(error_file);
  return captured;
}

// Launcher mode needs the second argument to be exactly "--velmo-claude-launcher". The flag with a
// value, in a later position or with extra characters leaves the run untouched and writes nothing.
TEST(LauncherEntryTest, OnlyTheExactFirstArgumentAsksForLauncherMode) {
  ScopedHome home;
  for (const Args& args :
       {Args{"velmo-desktop"}, Args{"velmo-desktop", "--velmo-claude-launcher=1"},
        Args{"velmo-desktop", "-p", "--velmo-claude-launcher"},
        Args{"velmo-desktop", "--velmo-claude-launcherx"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    const Captured captured = run_entry(args);
    EXPECT_EQ(captured.code, std::nullopt);
    EXPECT_EQ(captured.error, "");
  }
}

// The override points at a missing path, which is ignored, and the home is empty, so no engine is
// found and the entry returns 127 with the message.
TEST(LauncherEntryTest, NoEngineExits127WithItsMessage) {
  for (const char* fixed : {"/opt/homebrew/bin/claude", "/usr/local/bin/claude"}) {
    if (stdfs::exists(fixed)) GTEST_SKIP() << fixed << " exists on this machine";
  }
  ScopedHome home;
  ScopedEnv override_env("VELMO_CLAUDE_BINARY", (home.path() / "missing").c_str());
  const Captured captured =
      run_entry({"velmo-desktop", "--velmo-claude-launcher", "--input-format", "stream-json"});
  EXPECT_EQ(captured.code, 127);
  EXPECT_EQ(captured.error,
            "Claude Code is not installed. Install Claude Desktop or Claude Code.\n");
}

}  // namespace
}  // namespace velmo::claude_handoff
