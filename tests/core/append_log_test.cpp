/*
 * Checks that AppendLog adds one line per write, made of a whole-second Unix time from its clock,
 * a space and the message, and that it creates its file with mode 0666 less the umask. A second
 * test puts links, a FIFO, a folder or old lines where the log goes, then checks where the write
 * lands and that the outside file is untouched. A log with no path, or whose folder is missing,
 * drops the line and creates nothing.
 */
#include "core/append_log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "core/fs.h"
#include "core/tasks.h"
#include "support/test_support.h"

namespace velmo {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

TEST(AppendLogTest, AppendsOneLinePerMessageStampedByItsClock) {
  testing::TempDir dir;
  const stdfs::path file = dir.path() / "actions.log";
  tasks::ManualClock clock;
  // 1'700'000'123'900 ms is 1700000123.9 s and is stamped 1700000123, so fractions are cut off,
  // not rounded; two seconds later the stamp is 1700000125.
  clock.set_utc_now(std::chrono::system_clock::time_point(1'700'000'123'900ms));
  const AppendLog log(file, clock);
  log.write("first");
  clock.advance(2s);
  log.write("second");
  // A clock before the epoch stamps 0.
  clock.set_utc_now(std::chrono::system_clock::time_point(-5s));
  log.write("third");
  EXPECT_EQ(testing::read_all(file), "1700000123 first\n1700000125 second\n0 third\n");

  // The umask can only be read by setting it, so it is set to 0 and put back at once; with a mask
  // of 022 the file should be 0644.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  struct ::stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
}

// A line is dropped rather than written anywhere but into a regular file of the log's own: a
// link in its place is replaced and what it leads to is left alone; a FIFO is not waited on.
TEST(AppendLogTest, WritesOnlyIntoARegularFileOfItsOwn) {
  struct Case {
    const char* name;
    // Puts something in the log's place; answers a descriptor to keep open meanwhile.
    std::function<fs::UniqueFd(const stdfs::path& log, const stdfs::path& outside)> plant;
    std::string expected;  // the log's bytes after one line; empty for no regular file
  };
  // Each expected stamp is the fresh ManualClock's time in whole seconds.
  const Case cases[] = {
      {"nothing there", [](const stdfs::path&, const stdfs::path&) { return fs::UniqueFd(); },
       "1735689600 line\n"},
      {"earlier lines",
       [](const stdfs::path& log, const stdfs::path&) {
         testing::write_all(log, "0 old\n");
         return fs::UniqueFd();
       },
       "0 old\n1735689600 line\n"},
      {"link to a user's file",
       [](const stdfs::path& log, const stdfs::path& outside) {
         stdfs::create_symlink(outside, log);
         return fs::UniqueFd();
       },
       "1735689600 line\n"},
      {"dangling link",
       [](const stdfs::path& log, const stdfs::path& outside) {
         stdfs::create_symlink(outside.parent_path() / "missing", log);
         return fs::UniqueFd();
       },
       "1735689600 line\n"},
      {"FIFO",
       [](const stdfs::path& log, const stdfs::path&) {
         EXPECT_EQ(::mkfifo(log.c_str(), 0600), 0);
         return fs::UniqueFd();
       },
       ""},
      {"FIFO with a reader",
       [](const stdfs::path& log, const stdfs::path&) {
         EXPECT_EQ(::mkfifo(log.c_str(), 0600), 0);
         return fs::UniqueFd(::open(log.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
       },
       ""},
      {"folder",
       [](const stdfs::path& log, const stdfs::path&) {
         stdfs::create_directory(log);
         return fs::UniqueFd();
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const stdfs::path log = dir.path() / "actions.log";
    const stdfs::path outside = dir.path() / "profile";
    testing::write_all(outside, "the user's file");
    // held keeps a reader open on the FIFO so that a write could go through without blocking; the
    // check below proves none did.
    const fs::UniqueFd held = c.plant(log, outside);
    // Taken without following links, so the cases that expect no regular file can check that the
    // same FIFO or folder is still in place.
    const auto before = stdfs::symlink_status(log).type();

    tasks::ManualClock clock;
    AppendLog(log, clock).write("line");

    EXPECT_EQ(testing::read_all(outside), "the user's file");
    if (held) {
      char byte = 0;
      // read returns 0 or fails when nothing is waiting; either result is below 1.
      EXPECT_LT(::read(held.get(), &byte, 1), 1) << "a line went into the FIFO";
    }
    if (c.expected.empty()) {
      EXPECT_EQ(stdfs::symlink_status(log).type(), before);
    } else {
      EXPECT_TRUE(stdfs::is_regular_file(stdfs::symlink_status(log)));
      EXPECT_EQ(testing::read_all(log), c.expected);
    }
  }
}

TEST(AppendLogTest, WithoutAFileOrItsFolderALineIsDropped) {
  testing::TempDir dir;
  AppendLog().write("dropped");
  AppendLog(dir.path() / "missing" / "x.log").write("dropped");
  // A missing folder is not created for the log.
  EXPECT_FALSE(stdfs::exists(dir.path() / "missing"));
}

}  // namespace
}  // namespace velmo
