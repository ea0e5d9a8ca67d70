/*
 * Tests the launchctl tool's setenv, getenv and unsetenv verbs, each run with run_tool against a
 * temporary root that holds all its state. Values are stored in gui/<uid>/environment under that
 * root, the path environment_file computes. A fault switch is a file under faults/ named after a
 * verb, written by set_fault, that changes how that one verb runs. Calls are appended to calls.log
 * only when that file already exists.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

#include "launchd_state.h"
#include "macos_tools/macos_tools_test_support.h"

namespace velmo {
namespace {

using namespace std::chrono_literals;
using testing::run_tool;
using testing::TempDir;

testing::ToolRun launchctl(const TempDir& root, const std::vector<std::string>& args) {
  return run_tool("launchctl", root.path(), args);
}

void set_fault(const TempDir& root, const std::string& verb, const std::string& text) {
  std::filesystem::create_directories(root.path() / "faults");
  testing::write_all(root.path() / "faults" / verb, text);
}

// ::getuid gives the id of the user running the test, so this is the file the tool uses for that
// user.
std::filesystem::path environment_file(const TempDir& root) {
  return root.path() / "gui" / std::to_string(::getuid()) / "environment";
}

TEST(LaunchctlStandIn, KeepsEveryValueExactlyUntilUnset) {
  TempDir root;
  // Values with a newline, backslashes, bytes that are not UTF-8, an empty string and non-ASCII
  // text must each come back from getenv unchanged, followed by one newline.
  const std::string values[] = {
      "/Applications/Velmo Desktop.app/Contents/Resources/DesktopBridge/velmo-codex-bridge",
      "two\nlines",
      "back\\slash \\n",
      std::string("not UTF-8 \xff\xfe"),
      "",
      "名字 = 值",
  };
  for (const std::string& value : values) {
    SCOPED_TRACE(value);
    EXPECT_EQ(launchctl(root, {"setenv", "CODEX_CLI_PATH", value}).exit_code, 0);
    const testing::ToolRun got = launchctl(root, {"getenv", "CODEX_CLI_PATH"});
    EXPECT_EQ(got.exit_code, 0);
    EXPECT_EQ(got.out, value + "\n");
  }
  EXPECT_EQ(launchctl(root, {"setenv", "OTHER", "kept"}).exit_code, 0);
  EXPECT_EQ(launchctl(root, {"unsetenv", "CODEX_CLI_PATH"}).exit_code, 0);
  // Unsetting a name that was never set still succeeds.
  EXPECT_EQ(launchctl(root, {"unsetenv", "NEVER_SET"}).exit_code, 0);
  const testing::ToolRun unset = launchctl(root, {"getenv", "CODEX_CLI_PATH"});
  EXPECT_EQ(unset.exit_code, 0);
  // getenv on an unset name exits 0 and prints nothing, not even a newline.
  EXPECT_EQ(unset.out, "");
  EXPECT_EQ(launchctl(root, {"getenv", "OTHER"}).out, "kept\n");
}

TEST(LaunchctlStandIn, RefusesCallsItDoesNotUnderstand) {
  TempDir root;
  struct Case {
    std::vector<std::string> args;
    int exit_code;
  };
  // 64 marks a usage error (unknown verb or wrong argument count); 1 marks a bad name, one
  // containing '=' or empty.
  const Case cases[] = {
      {{}, 64},
      {{"bogus"}, 64},
      {{"setenv", "A"}, 64},
      {{"setenv", "A", "1", "2"}, 64},
      {{"getenv"}, 64},
      {{"setenv", "A=B", "1"}, 1},
      {{"setenv", "", "1"}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const testing::ToolRun ran = launchctl(root, c.args);
    EXPECT_EQ(ran.exit_code, c.exit_code);
    EXPECT_FALSE(ran.err.empty());
  }
  // No refused call may create the state file.
  EXPECT_FALSE(std::filesystem::exists(environment_file(root)));
}

TEST(LaunchctlStandIn, ConcurrentChangesAreNotLost) {
  TempDir root;
  std::vector<std::future<int>> runs;
  // Eight setenv processes run at once; all eight values must survive, so no writer may overwrite
  // another's change.
  for (int i = 0; i < 8; ++i) {
    runs.push_back(std::async(std::launch::async, [&root, i] {
      return launchctl(root, {"setenv", "VAR_" + std::to_string(i), std::to_string(i)}).exit_code;
    }));
  }
  for (auto& run : runs)
    EXPECT_EQ(run.get(), 0);
  for (int i = 0; i < 8; ++i)
    EXPECT_EQ(launchctl(root, {"getenv", "VAR_" + std::to_string(i)}).out,
              std::to_string(i) + "\n");
}

TEST(LaunchctlStandIn, ADamagedStateFileIsReportedAndLeftAsItIs) {
  TempDir root;
  ASSERT_EQ(launchctl(root, {"setenv", "A", "1"}).exit_code, 0);
  testing::write_all(environment_file(root), "A=1\nbroken line\n");
  for (const auto& args :
       {std::vector<std::string>{"getenv", "A"}, std::vector<std::string>{"setenv", "B", "2"},
        std::vector<std::string>{"unsetenv", "A"}}) {
    SCOPED_TRACE(args[0]);
    const testing::ToolRun ran = launchctl(root, args);
    EXPECT_EQ(ran.exit_code, 1);
    EXPECT_NE(ran.err.find("line 2"), std::string::npos) << ran.err;
  }
  // Neither the failed setenv nor the failed unsetenv may rewrite the damaged file.
  EXPECT_EQ(testing::read_all(environment_file(root)), "A=1\nbroken line\n");
}

TEST(LaunchctlStandIn, FaultSwitchesFailTheirVerbOnly) {
  TempDir root;
  ASSERT_EQ(launchctl(root, {"setenv", "A", "1"}).exit_code, 0);
  // This switch makes setenv exit 5 with that text and change nothing, so getenv, which has no
  // switch, still prints 1.
  set_fault(root, "setenv", "exit 5\nstderr Operation not permitted\n");
  const testing::ToolRun faulted = launchctl(root, {"setenv", "A", "2"});
  EXPECT_EQ(faulted.exit_code, 5);
  EXPECT_EQ(faulted.err, "Operation not permitted\n");
  EXPECT_EQ(launchctl(root, {"getenv", "A"}).out, "1\n");

  // An exit value that is not a number makes getenv fail with 1 and an error that mentions the
  // fault switch.
  set_fault(root, "getenv", "exit five\n");
  const testing::ToolRun unreadable = launchctl(root, {"getenv", "A"});
  EXPECT_EQ(unreadable.exit_code, 1);
  EXPECT_NE(unreadable.err.find("fault switch"), std::string::npos);
}

TEST(LaunchctlStandIn, AHangingCallRunsUntilItsCallerKillsIt) {
  TempDir root;
  set_fault(root, "unsetenv", "hang\n");
  // The ManualClock moves only when advanced; waiting for one waiter ensures process::run is
  // waiting before the 10 second advance reaches its timeout.
  tasks::ManualClock clock;
  auto running = std::async(std::launch::async, [&] {
    return process::run(testing::tool_command("launchctl", root.path(), {"unsetenv", "A"}), 10s,
                        clock);
  });
  ASSERT_TRUE(clock.wait_for_waiters(1));
  clock.advance(10s);
  auto done = running.get();
  ASSERT_OK(done);
  // A timeout is not an error: run succeeds and sets timed_out.
  EXPECT_TRUE(done->timed_out);
}

TEST(LaunchctlStandIn, LogsCallsOnlyWhenTheLogExists) {
  TempDir root;
  ASSERT_EQ(launchctl(root, {"setenv", "A", "x y"}).exit_code, 0);
  // Without calls.log, setenv does not create it.
  EXPECT_FALSE(std::filesystem::exists(root.path() / "calls.log"));

  testing::write_all(root.path() / "calls.log", "");
  ASSERT_EQ(launchctl(root, {"setenv", "A", "x y\n"}).exit_code, 0);
  ASSERT_EQ(launchctl(root, {"getenv", "A"}).exit_code, 0);
  // One line per call, with the space written as \x20 and the newline as \n.
  EXPECT_EQ(testing::read_all(root.path() / "calls.log"),
            "launchctl setenv A x\\x20y\\n\nlaunchctl getenv A\n");
}

}  // namespace
}  // namespace velmo
