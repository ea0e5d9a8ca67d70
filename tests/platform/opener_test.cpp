/*
 * Tests XdgOpener by pointing it at a generated shell script that plays the role of xdg-open, so
 * each test decides what the opener program does. The tests check three things: the link arrives
 * as a single untouched argument; a nonzero exit status or a missing program becomes an error; and
 * a program still running when the injected clock has passed the timeout counts as success, while
 * the process it started keeps running.
 */
#include "platform/opener.h"

#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <sstream>
#include <string>

#include "core/tasks.h"
#include "support/test_support.h"

namespace velmo::platform {
namespace {

using namespace std::chrono_literals;

// A stand-in for xdg-open with the given shell body.
std::filesystem::path write_opener(const testing::TempDir& dir, const std::string& body) {
  const std::filesystem::path program = dir.path() / "xdg-open";
  testing::write_all(program, "#!/bin/sh\n" + body + "\n");
  // owner_all replaces the file's permissions with read, write and execute for the owner, so the
  // script can be run directly by path.
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  return program;
}

TEST(XdgOpener, PassesTheLinkAsOneArgument) {
  testing::TempDir dir;
  const std::filesystem::path args = dir.path() / "args";
  // The script writes its argument count and then its first argument, one per line. Any shell
  // reading of the link would split it at the space or act on the &, ; and $( ), and the count
  // would no longer be 1.
  const std::filesystem::path program =
      write_opener(dir, "printf '%s\\n' \"$#\" \"$1\" > '" + args.string() + "'");
  const std::string link = "https://hub.velmo.example/authorize?a=1&b=two words;$(true)";

  XdgOpener opener(program);
  ASSERT_OK(opener.open_url(link, 10s));
  // Exactly one argument, equal to the link byte for byte.
  EXPECT_EQ(testing::read_all(args), "1\n" + link + "\n");
}

TEST(XdgOpener, FailsWhenTheOpenerCannotRunOrReportsAnError) {
  testing::TempDir dir;
  // The exit status of the script is carried into the error detail, as the next check shows for
  // status 4.
  XdgOpener failing(write_opener(dir, "exit 4"));
  Result<void> failed = failing.open_url("https://example.test/", 10s);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().detail(), "xdg-open exited with status 4");

  // No file exists at this path, so nothing can be started, and that too must come back as an
  // error.
  XdgOpener missing(dir.path() / "absent");
  EXPECT_FALSE(missing.open_url("https://example.test/", 10s).has_value());
}

TEST(XdgOpener, LeavesABrowserRunningInTheForegroundAndCountsTheLinkAsHandedOver) {
  testing::TempDir dir;
  tasks::ManualClock clock;
  const std::filesystem::path started = dir.path() / "started";
  ASSERT_EQ(::mkfifo(started.c_str(), 0600), 0);
  // Without a desktop, xdg-open runs the browser and waits for it as long as it is open.
  const std::filesystem::path browser = dir.path() / "browser";
  // $PPID is the opener script and $$ is the browser script itself; exec keeps that pid for sleep.
  testing::write_all(
      browser, "#!/bin/sh\necho \"$PPID $$\" > '" + started.string() + "'\nexec sleep 1000\n");
  std::filesystem::permissions(browser, std::filesystem::perms::owner_all);
  XdgOpener opener(write_opener(dir, "'" + browser.string() + "' \"$1\""), clock);

  // open_url blocks until the manual clock reaches the timeout, so it runs on its own thread.
  auto opening =
      std::async(std::launch::async, [&] { return opener.open_url("https://example.test/", 10s); });
  std::istringstream pids(testing::read_all(started));
  pid_t opener_pid = 0;
  pid_t browser_pid = 0;
  pids >> opener_pid >> browser_pid;
  // Waiting until open_url sleeps on the clock keeps the advance from happening before the wait
  // starts. Advancing by the full 10s timeout then ends that wait.
  ASSERT_TRUE(clock.wait_for_waiters(1));
  clock.advance(10s);
  ASSERT_OK(opening.get());
  EXPECT_TRUE(testing::process_running(browser_pid)) << "the browser was closed";
  EXPECT_TRUE(testing::process_running(opener_pid));

  // The user closes the browser: the opener ends then, and nothing of it is left behind.
  ASSERT_EQ(::kill(browser_pid, SIGTERM), 0);
  // Killing only the browser must be enough for both processes to end.
  EXPECT_TRUE(testing::process_gone_eventually(opener_pid));
  EXPECT_TRUE(testing::process_gone_eventually(browser_pid));
}

}  // namespace
}  // namespace velmo::platform
