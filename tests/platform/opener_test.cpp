#include "platform/opener.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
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
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  return program;
}

TEST(XdgOpener, PassesTheLinkAsOneArgument) {
  testing::TempDir dir;
  const std::filesystem::path args = dir.path() / "args";
  const std::filesystem::path program =
      write_opener(dir, "printf '%s\\n' \"$#\" \"$1\" > '" + args.string() + "'");
  const std::string link = "https://hub.velmo.example/authorize?a=1&b=two words;$(true)";

  XdgOpener opener(program);
  ASSERT_OK(opener.open_url(link, 10s));
  EXPECT_EQ(testing::read_all(args), "1\n" + link + "\n");
}

TEST(XdgOpener, FailsWhenTheOpenerCannotRunOrReportsAnError) {
  testing::TempDir dir;
  XdgOpener failing(write_opener(dir, "exit 4"));
  Result<void> failed = failing.open_url("https://example.test/", 10s);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().detail(), "xdg-open exited with status 4");

  XdgOpener missing(dir.path() / "absent");
  EXPECT_FALSE(missing.open_url("https://example.test/", 10s).has_value());
}

TEST(XdgOpener, StopsAnOpenerPastItsTimeLimit) {
  testing::TempDir dir;
  tasks::ManualClock clock;
  XdgOpener opener(write_opener(dir, "exec sleep 600"), clock);
  auto opening =
      std::async(std::launch::async, [&] { return opener.open_url("https://example.test/", 10s); });
  ASSERT_TRUE(clock.wait_for_waiters(1));
  clock.advance(10s);
  Result<void> result = opening.get();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().detail(), "xdg-open did not finish in time");
}

}  // namespace
}  // namespace velmo::platform
