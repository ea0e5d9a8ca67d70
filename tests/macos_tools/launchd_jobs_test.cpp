// The job verbs of the launchctl stand-in, run as the program they are.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "macos_tools/macos_tools_test_support.h"
#include "platform/process_table.h"

namespace velmo {
namespace {

using testing::run_tool;
using testing::TempDir;
using testing::ToolRun;
using testing::write_all;

// The caller's own uid as decimal text; the tests put every job in this user's gui domain, and one
// case uses `getuid() + 1` to get a domain the tool refuses.
const std::string kUid = std::to_string(::getuid());
// The full service target; its last part must equal the Label that `job()` writes, or print and
// bootout would not find the job.
const std::string kTarget = "gui/" + kUid + "/app.test.job";

// Wraps `body` in an XML property list header and a root dictionary. `body` must already be
// well-formed key/value entries: nothing is escaped here, so callers write `&amp;` themselves.
std::string plist(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
         "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\"><dict>\n" +
         body + "</dict></plist>\n";
}

// Each test gets two fresh temporary folders. `m_root` is the tool's state root, passed to every
// run through the environment. `m_dir` holds plists and logs. Tool state therefore never leaks
// between tests.
class LaunchdJobsTest : public ::testing::Test {
 protected:
  // Each call is a separate launchctl process; only the files under `m_root` carry state from one
  // call to the next.
  ToolRun launchctl(const std::vector<std::string>& args) {
    return run_tool("launchctl", m_root.path(), args);
  }
  // Writes a property list for a job that sleeps, and answers its path.
  std::string job(const std::string& extra = "", bool run_at_load = true) {
    // Every call writes the same file, so a later call replaces the previous job definition on
    // disk.
    std::string path = (m_dir.path() / "job.plist").string();
    write_all(path, plist("<key>Label</key><string>app.test.job</string>\n"
                          "<key>ProgramArguments</key><array><string>/bin/sleep</string>"
                          "<string>300</string></array>\n" +
                          extra + "<key>RunAtLoad</key>" + (run_at_load ? "<true/>" : "<false/>") +
                          "\n"));
    return path;
  }
  // Reads the pid from `print`. It finds the tab plus "pid = " and parses the number that follows;
  // `std::stoi` stops at the line feed. It returns nullopt when no pid line is printed, as for a
  // stopped or unknown job.
  std::optional<pid_t> pid() {
    ToolRun printed = launchctl({"print", kTarget});
    std::size_t at = printed.out.find("\tpid = ");
    if (at == std::string::npos) return std::nullopt;
    // Offset 7 skips the 7 characters of "\tpid = ".
    return std::stoi(printed.out.substr(at + 7));
  }
  // Looks the pid up in the live process table; the tests read nullopt as "that process is gone".
  static std::optional<platform::ProcessInfo> process(pid_t pid) {
    auto found = platform::system_process_table().refresh(pid, platform::ProcessDetail::Everything);
    // A failed lookup and an absent process both come out as nullopt.
    return found.has_value() ? *found : std::nullopt;
  }
  // Runs even after a failed assertion, so no `/bin/sleep 300` outlives the test. The exit code is
  // ignored because many tests have nothing loaded by then.
  void TearDown() override { launchctl({"bootout", kTarget}); }

  TempDir m_root;
  TempDir m_dir;
};

// Session variables from setenv reach the job, plist EnvironmentVariables override them, and the
// job gets a fixed PATH and XPC_SERVICE_NAME but nothing else from the caller's environment.
TEST_F(LaunchdJobsTest, BootstrapStartsTheJobAndBootoutStopsIt) {
  // setenv comes before bootstrap because the environment is assembled from the session store when
  // the job starts.
  ASSERT_EQ(launchctl({"setenv", "FROM_SESSION", "session"}).exit_code, 0);
  ASSERT_EQ(launchctl({"setenv", "OVERRIDDEN", "session"}).exit_code, 0);
  const std::string out = (m_dir.path() / "logs" / "out.log").string();
  // The log folder is made ahead of time; the test only checks that the StandardOutPath file
  // exists once the job runs.
  std::filesystem::create_directories(m_dir.path() / "logs");
  // "a &amp; b" is XML-escaped; print output and the process environment must both show the
  // decoded "a & b".
  std::string path =
      job("<key>EnvironmentVariables</key><dict>\n"
          "<key>FROM_PLIST</key><string>a &amp; b</string>\n"
          "<key>OVERRIDDEN</key><string>plist</string>\n"
          "</dict><key>KeepAlive</key><true/>\n"
          "<key>StandardOutPath</key><string>" +
          out + "</string>\n");

  // bootstrap is given only the domain; the service name comes from the plist's Label.
  ToolRun loaded = launchctl({"bootstrap", "gui/" + kUid, path});
  ASSERT_EQ(loaded.exit_code, 0) << loaded.err;
  ToolRun printed = launchctl({"print", kTarget});
  EXPECT_EQ(printed.exit_code, 0);
  EXPECT_NE(printed.out.find(kTarget + " = {\n"), std::string::npos);
  EXPECT_NE(printed.out.find("\tstate = running\n"), std::string::npos);
  EXPECT_NE(printed.out.find("\t\tFROM_PLIST => a & b\n"), std::string::npos);
  EXPECT_NE(printed.out.find("\tproperties = keepalive | runatload\n"), std::string::npos);

  std::optional<pid_t> running = pid();
  ASSERT_TRUE(running.has_value());
  std::optional<platform::ProcessInfo> info = process(*running);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->arguments, (std::vector<std::string>{"/bin/sleep", "300"}));
  // Dereferenced without a check because `ProcessDetail::Everything` was requested, so the
  // environment is expected to be present.
  std::vector<platform::EnvironmentEntry> env = *info->environment;
  auto value = [&](const std::string& name) -> std::optional<std::string> {
    auto it = std::find_if(env.begin(), env.end(), [&](const auto& e) { return e.name == name; });
    return it == env.end() ? std::nullopt : std::optional(it->value);
  };
  EXPECT_EQ(value("FROM_PLIST"), "a & b");
  EXPECT_EQ(value("FROM_SESSION"), "session");
  // OVERRIDDEN was set in both places and ends up as "plist": the plist value wins over the
  // session value.
  EXPECT_EQ(value("OVERRIDDEN"), "plist");
  EXPECT_EQ(value("PATH"), "/usr/bin:/bin:/usr/sbin:/sbin");
  EXPECT_EQ(value("XPC_SERVICE_NAME"), "app.test.job");
  // The launchctl run itself carries VELMO_LAUNCHD_ROOT (see `tool_command`), so its absence shows
  // the job does not inherit the caller's environment.
  EXPECT_EQ(value("VELMO_LAUNCHD_ROOT"), std::nullopt) << "nothing else of the caller's";
  EXPECT_TRUE(std::filesystem::exists(out));

  // Despite KeepAlive, bootout ends the process and unloads the job, so the later print fails.
  ToolRun booted_out = launchctl({"bootout", kTarget});
  EXPECT_EQ(booted_out.exit_code, 0) << booted_out.err;
  EXPECT_FALSE(process(*running).has_value());
  ToolRun gone = launchctl({"print", kTarget});
  // 113 means "service not found"; the message names the label and the uid.
  EXPECT_EQ(gone.exit_code, 113);
  EXPECT_EQ(gone.err,
            "Could not find service \"app.test.job\" in domain for user gui: " + kUid + "\n");
}

// Each verb's exit code and the rule that every failure also writes to standard error.
TEST_F(LaunchdJobsTest, VerbsAnswerWithLaunchdsCodes) {
  std::string good = job();
  std::string no_label = (m_dir.path() / "no-label.plist").string();
  write_all(no_label, plist("<key>ProgramArguments</key><array><string>/bin/true</string>"
                            "</array>\n"));
  std::string not_plist = (m_dir.path() / "not.plist").string();
  write_all(not_plist, "Label = app.test.job\n");
  struct Case {
    std::vector<std::string> args;
    int exit_code;
  };
  // The cases run in order against shared state. The first three find nothing loaded. The first
  // good bootstrap loads the job, and repeating it fails with 5. `-x` is an unknown kickstart
  // option (64), and a target containing ".." is not resolved to the job.
  const Case cases[] = {
      {{"print", kTarget}, 113},
      {{"kickstart", kTarget}, 113},
      {{"bootout", kTarget}, 3},
      {{"bootstrap", "gui/" + kUid, no_label}, 5},
      {{"bootstrap", "gui/" + kUid, not_plist}, 5},
      {{"bootstrap", "gui/" + kUid, (m_dir.path() / "absent.plist").string()}, 5},
      {{"bootstrap", "gui/" + std::to_string(::getuid() + 1), good}, 5},
      {{"bootstrap", "gui/" + kUid, good}, 0},
      {{"bootstrap", "gui/" + kUid, good}, 5},
      {{"kickstart", "-x", kTarget}, 64},
      {{"print", "gui/" + kUid + "/../app.test.job"}, 113},
      {{"enable", kTarget}, 0},
  };
  for (const Case& c : cases) {
    // Labels any failure with the argument vector of the case that caused it.
    SCOPED_TRACE(::testing::PrintToString(c.args));
    ToolRun ran = launchctl(c.args);
    EXPECT_EQ(ran.exit_code, c.exit_code) << ran.err;
    // Every nonzero exit must also come with text on standard error.
    if (c.exit_code != 0) {
      EXPECT_FALSE(ran.err.empty());
    }
  }
}

TEST_F(LaunchdJobsTest, KickstartStartsAndWithKillRestarts) {
  // RunAtLoad is false, so bootstrap loads the job without starting it.
  ASSERT_EQ(launchctl({"bootstrap", "gui/" + kUid, job("", false)}).exit_code, 0);
  EXPECT_FALSE(pid().has_value()) << "not run at load";
  EXPECT_NE(launchctl({"print", kTarget}).out.find("\tstate = not running\n"), std::string::npos);

  ASSERT_EQ(launchctl({"kickstart", kTarget}).exit_code, 0);
  std::optional<pid_t> first = pid();
  ASSERT_TRUE(first.has_value());
  // A plain kickstart of a running job must keep the same pid.
  ASSERT_EQ(launchctl({"kickstart", kTarget}).exit_code, 0);
  EXPECT_EQ(pid(), first) << "a running job is left alone";

  // `-k` kills the running instance and starts a new one: a new pid appears and the old process
  // must be gone.
  ASSERT_EQ(launchctl({"kickstart", "-k", kTarget}).exit_code, 0);
  std::optional<pid_t> second = pid();
  ASSERT_TRUE(second.has_value());
  EXPECT_NE(second, first);
  EXPECT_FALSE(process(*first).has_value());
}

// The tool reads fault switches from files under the root's "faults" folder; creating or removing
// a file turns a switch on or off between calls.
TEST_F(LaunchdJobsTest, SwitchesKeepABootedOutJobAndLeaveAKickstartedOneStopped) {
  ASSERT_EQ(launchctl({"bootstrap", "gui/" + kUid, job()}).exit_code, 0);
  std::optional<pid_t> running = pid();
  ASSERT_TRUE(running.has_value());

  // While kickstart-stopped exists, `kickstart -k` still exits 0 and kills the process but starts
  // nothing. Removing the file lets the plain kickstart below start the job again.
  write_all(m_root.path() / "faults" / "kickstart-stopped", "");
  ASSERT_EQ(launchctl({"kickstart", "-k", kTarget}).exit_code, 0);
  EXPECT_FALSE(pid().has_value());
  EXPECT_FALSE(process(*running).has_value());
  std::filesystem::remove(m_root.path() / "faults" / "kickstart-stopped");

  ASSERT_EQ(launchctl({"kickstart", kTarget}).exit_code, 0);
  running = pid();
  ASSERT_TRUE(running.has_value());
  // While bootout-linger holds 3600, bootout ends the process yet the job stays loaded and print
  // reports "not running".
  write_all(m_root.path() / "faults" / "bootout-linger", "3600\n");
  ASSERT_EQ(launchctl({"bootout", kTarget}).exit_code, 0);
  EXPECT_FALSE(process(*running).has_value());
  ToolRun still = launchctl({"print", kTarget});
  EXPECT_EQ(still.exit_code, 0);
  EXPECT_NE(still.out.find("\tstate = not running\n"), std::string::npos);

  write_all(m_root.path() / "faults" / "bootout-linger", "-1\n");
  // The bootstrap fault file uses the `parse_fault` format: bootstrap exits with that code and
  // prints exactly those standard error lines.
  write_all(m_root.path() / "faults" / "bootstrap", "exit 5\nstderr Bootstrap failed: 5\n");
  ToolRun faulted = launchctl({"bootstrap", "gui/" + kUid, job()});
  EXPECT_EQ(faulted.exit_code, 5);
  EXPECT_EQ(faulted.err, "Bootstrap failed: 5\n");
}

// A "disabled" marker file under the job's services folder makes bootstrap fail with 119. After
// enable, the same bootstrap loads the job and, since RunAtLoad is true, starts it.
TEST_F(LaunchdJobsTest, DisabledJobIsNotLoadedUntilEnabled) {
  write_all(m_root.path() / "gui" / kUid / "services" / "app.test.job" / "disabled", "");
  EXPECT_EQ(launchctl({"bootstrap", "gui/" + kUid, job()}).exit_code, 119);
  ASSERT_EQ(launchctl({"enable", kTarget}).exit_code, 0);
  EXPECT_EQ(launchctl({"bootstrap", "gui/" + kUid, job()}).exit_code, 0);
  EXPECT_TRUE(pid().has_value());
}

// Each property list here must make bootstrap exit 5 and leave nothing loaded; print then answers
// 113, so no partial job is kept.
TEST_F(LaunchdJobsTest, RefusesAListOutOfBoundsAsAnyUnreadableOne) {
  using namespace std::string_literals;  // "…"s keeps a NUL inside
  struct Case {
    std::string_view name;
    std::string list;
  };
  const Case cases[] = {
      // libplist aborted the tool handing such a string out.
      {"a NUL in a string", "<plist><dict><key>Label</key><string>a\0b</string></dict></plist>"s},
      {"a NUL in an argument",
       plist("<key>Label</key><string>app.test.job</string>"
             "<key>ProgramArguments</key><array><string>/bin/sl\0eep</string></array>"s)},
      // Read as it comes, the list expanded to 2^40 values.
      {"shared references",
       testing::shared_references_plist({{"Label", "app.test.job"}, {"Program", "/bin/true"}}, 40)},
  };
  // Every case writes over the same file, replacing the previous case's content.
  const std::string path = (m_dir.path() / "job.plist").string();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_all(path, c.list);
    ToolRun ran = launchctl({"bootstrap", "gui/" + kUid, path});
    EXPECT_EQ(ran.exit_code, 5) << ran.err;
    EXPECT_EQ(launchctl({"print", kTarget}).exit_code, 113);
  }
}

// A Program path that does not exist: bootstrap still succeeds and the job stays loaded but not
// running. print reports the spawn failure as the system error text.
TEST_F(LaunchdJobsTest, AProgramThatCannotStartLeavesTheJobLoadedAndStopped) {
  std::string path = (m_dir.path() / "missing.plist").string();
  write_all(path, plist("<key>Label</key><string>app.test.job</string>\n"
                        "<key>Program</key><string>/nonexistent/program</string>\n"
                        "<key>RunAtLoad</key><true/>\n"));
  ASSERT_EQ(launchctl({"bootstrap", "gui/" + kUid, path}).exit_code, 0);
  ToolRun printed = launchctl({"print", kTarget});
  EXPECT_EQ(printed.exit_code, 0);
  EXPECT_NE(printed.out.find("\tstate = not running\n"), std::string::npos);
  EXPECT_NE(printed.out.find("\tlast spawn error = No such file or directory\n"),
            std::string::npos);
}

}  // namespace
}  // namespace velmo
