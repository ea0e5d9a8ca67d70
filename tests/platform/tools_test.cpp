#include "platform/tools.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/own_executable.h"
#include "support/test_support.h"

namespace velmo::platform::tools {
namespace {

class ToolsTest : public ::testing::Test {
 protected:
  void TearDown() override { reset_for_testing(); }
};

// Where the bundle build puts the stand-ins: beside the running executable.
std::filesystem::path stand_in_dir() {
  // VELMO_MUST is used, so an unresolvable executable path fails the test instead of giving an
  // empty path.
  return VELMO_MUST(platform::own_executable()).parent_path() / "macos-tools";
}

TEST_F(ToolsTest, ResolvesStandInsInsideTheBundleAndRealToolsInPlace) {
  struct Case {
    std::string_view name;
    Tool tool;
    std::string_view mac_path;
    std::filesystem::path resolved;
  };
  const Case cases[] = {
      {"launchctl", Tool::Launchctl, "/bin/launchctl", stand_in_dir() / "launchctl"},
      {"hdiutil", Tool::Hdiutil, "/usr/bin/hdiutil", stand_in_dir() / "hdiutil"},
      {"codesign", Tool::Codesign, "/usr/bin/codesign", stand_in_dir() / "codesign"},
      {"PlistBuddy", Tool::PlistBuddy, "/usr/libexec/PlistBuddy", stand_in_dir() / "PlistBuddy"},
      {"plutil", Tool::Plutil, "/usr/bin/plutil", stand_in_dir() / "plutil"},
      {"open", Tool::Open, "/usr/bin/open", stand_in_dir() / "open"},
      {"ps", Tool::Ps, "/bin/ps", "/bin/ps"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(mac_path(c.tool), c.mac_path);
    EXPECT_EQ(resolve(c.tool), c.resolved);
  }
}

TEST_F(ToolsTest, RealToolsAreRunnableHere) {
  EXPECT_EQ(::access(resolve(Tool::Ps).c_str(), X_OK), 0);
}

TEST_F(ToolsTest, OverrideRedirectsOnlyItsToolUntilReset) {
  set_override_for_testing(Tool::Launchctl, "/tmp/fake-launchctl");
  set_override_for_testing(Tool::Ps, "/tmp/fake-ps");
  EXPECT_EQ(resolve(Tool::Launchctl), "/tmp/fake-launchctl");
  EXPECT_EQ(resolve(Tool::Ps), "/tmp/fake-ps");
  EXPECT_EQ(resolve(Tool::Plutil), stand_in_dir() / "plutil");
  EXPECT_EQ(mac_path(Tool::Launchctl), "/bin/launchctl");

  reset_for_testing();
  EXPECT_EQ(resolve(Tool::Launchctl), stand_in_dir() / "launchctl");
  EXPECT_EQ(resolve(Tool::Ps), "/bin/ps");
}

TEST_F(ToolsTest, ApplicationsRootIsApplicationsUnlessRedirected) {
  EXPECT_EQ(applications_root(), "/Applications");
  set_applications_root_for_testing("/tmp/apps");
  EXPECT_EQ(applications_root(), "/tmp/apps");
  reset_for_testing();
  EXPECT_EQ(applications_root(), "/Applications");
}

TEST_F(ToolsTest, OverridesCanChangeWhileOtherThreadsResolve) {
  const std::filesystem::path a = "/tmp/a-rather-long-path-so-the-string-lives-on-the-heap/one";
  const std::filesystem::path b = "/tmp/a-rather-long-path-so-the-string-lives-on-the-heap/two";
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        if (t % 2 == 0) {
          set_override_for_testing(Tool::Open, i % 2 == 0 ? a : b);
        } else {
          std::filesystem::path got = resolve(Tool::Open);
          EXPECT_TRUE(got == a || got == b || got == stand_in_dir() / "open") << got;
        }
      }
    });
  }
  for (auto& thread : threads)
    thread.join();
}

// A stand-in script for a tool, in its own folder.
class StubTool {
 public:
  // owner_all gives the owner read, write and execute, so the script can be run directly through
  // its #! line.
  explicit StubTool(const std::string& script) : m_path(m_dir.path() / "tool") {
    testing::write_all(m_path, "#!/bin/sh\n" + script);
    std::filesystem::permissions(m_path, std::filesystem::perms::owner_all);
  }
  const std::filesystem::path& path() const { return m_path; }

 private:
  testing::TempDir m_dir;
  std::filesystem::path m_path;
};

TEST_F(ToolsTest, RunGivesNullInputCapturesBothOutputsInAGroupOfItsOwn) {
  // read fails on the null device, so line becomes "none". Field 5 of /proc/<pid>/stat is the
  // process group id, which equals the shell's own pid only when it leads a group of its own.
  const StubTool stub(
      "read line || line=none\n"
      "echo \"$1 $line $(cut -d' ' -f5 /proc/$$/stat) $$\"\n"
      "echo err >&2\n");
  set_override_for_testing(Tool::Open, stub.path());
  auto done = run(Tool::Open, {"arg"});
  ASSERT_OK(done);
  std::istringstream fields(done->stdout_bytes);
  std::string arg, line, group, pid;
  fields >> arg >> line >> group >> pid;
  EXPECT_EQ(arg, "arg");
  EXPECT_EQ(line, "none") << "standard input was not the null device";
  EXPECT_EQ(group, pid) << "not in a process group of its own";
  EXPECT_EQ(done->stderr_bytes, "err\n");
}

TEST_F(ToolsTest, LaunchctlIsKilledAtItsLimitWhateverTheCallerAsks) {
  struct Case {
    const char* name;
    Tool tool;
    std::optional<tasks::Clock::Duration> asked;
    tasks::Clock::Duration killed_at;
  };
  using namespace std::chrono_literals;
  // Launchctl is stopped at kLaunchctlLimit when no limit or a longer one is asked, and at the
  // asked limit when that is shorter. Other tools use just the caller's limit.
  const Case cases[] = {
      {"launchctl, no limit asked", Tool::Launchctl, std::nullopt, kLaunchctlLimit},
      {"launchctl, a longer limit asked", Tool::Launchctl, 60s, kLaunchctlLimit},
      {"launchctl, a shorter limit asked", Tool::Launchctl, 10s, 10s},
      {"another tool, its caller's limit", Tool::Ps, 5s, 5s},
  };
  // exec sleep means the tool never ends on its own, so only the limit can end the run.
  const StubTool stub("exec sleep 3600\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set_override_for_testing(c.tool, stub.path());
    tasks::ManualClock clock;
    auto running = std::async(std::launch::async, [&] { return run(c.tool, {}, c.asked, clock); });
    // Waits until run is waiting on the manual clock, so the advance below is not lost before run
    // starts timing.
    ASSERT_TRUE(clock.wait_for_waiters(1));
    clock.advance(c.killed_at);
    // Only a guard against a hung test: the run ends once the clock reaches the limit.
    ASSERT_EQ(running.wait_for(30s), std::future_status::ready);
    auto done = running.get();
    ASSERT_OK(done);
    EXPECT_TRUE(done->timed_out);
  }
}

}  // namespace
}  // namespace velmo::platform::tools
