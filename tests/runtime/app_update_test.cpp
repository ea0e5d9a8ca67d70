/*
 * Checks the recovery marker kept in the updater folder: a small JSON object that records whether
 * the service is to be resumed and whether the desktop bridge is to be restored. Every test drives
 * mark_for_recovery, recovery_marker and clear_recovery through the AppPaths that the fixture
 * derives from a temporary root. The cases cover the exact text written and how a second
 * preparation merges with an earlier marker. They also cover what the reader accepts, FIFOs and
 * links placed at the marker's path, a process killed partway through a write, and a folder that
 * cannot be created.
 */
#include "runtime/app_update.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>

#include "kill_test_support.h"
#include "support/test_support.h"

namespace velmo::app_update {
namespace {

namespace stdfs = std::filesystem;

// Each accessor rebuilds AppPaths from the temporary root on every call. So file() and read()
// always name the same marker that mark_for_recovery and clear_recovery use, even after a test
// deletes the whole root.
class RecoveryMarkerTest : public ::testing::Test {
 protected:
  AppPaths paths() const { return VELMO_MUST(AppPaths::from_root(m_dir.path() / "VelmoDesktop")); }
  stdfs::path file() const { return marker_path(paths().updater_dir); }
  std::optional<RecoveryMarker> read() const { return recovery_marker(paths().updater_dir); }

  testing::TempDir m_dir;
};

TEST_F(RecoveryMarkerTest, WritesPrettyJsonThatReadsBack) {
  // A marker that was never written reads as nullopt, not as an error.
  EXPECT_EQ(read(), std::nullopt);
  // Replace ignores whatever was there before; here nothing was, so the call also has to create
  // the updater folder.
  ASSERT_OK(mark_for_recovery(paths(), true, false, ExistingMarker::Replace));
  EXPECT_EQ(file(), paths().root / "updater" / "restart-service-after-update.json");
  // Exact bytes: two-space indentation, resume_service before restore_desktop_bridge, and no
  // newline after the closing brace, so any change to the writer's layout shows up here.
  EXPECT_EQ(testing::read_all(file()),
            "{\n  \"resume_service\": true,\n  \"restore_desktop_bridge\": false\n}");
  EXPECT_EQ(read(), (RecoveryMarker{true, false}));
  // Nothing but the marker is left in the folder.
  EXPECT_EQ(std::distance(stdfs::directory_iterator(paths().updater_dir), {}), 1);
}

// KeepTrueValues keeps any field that is already true. An earlier {true, false} plus a written
// {false, true} gives {true, true}. A missing or unreadable marker adds nothing, so the written
// values stand, and Replace writes them exactly as given.
TEST_F(RecoveryMarkerTest, PreparingAgainKeepsWhatTheFirstPreparationRecorded) {
  struct Case {
    std::string_view name;
    std::optional<std::string> before;
    RecoveryMarker written;
    ExistingMarker existing;
    RecoveryMarker after;
  };
  // Compact one-line JSON, unlike the writer's output, so these cases also show that the merge
  // does not depend on the written layout.
  const std::string both_true = R"({"resume_service":true,"restore_desktop_bridge":true})";
  const std::string service_only = R"({"resume_service":true,"restore_desktop_bridge":false})";
  const Case cases[] = {
      // The first preparation stopped the service; the second finds it stopped.
      {"second prepare",
       service_only,
       {false, false},
       ExistingMarker::KeepTrueValues,
       {true, false}},
      {"second prepare adds the bridge",
       service_only,
       {false, true},
       ExistingMarker::KeepTrueValues,
       {true, true}},
      {"no marker before",
       std::nullopt,
       {false, true},
       ExistingMarker::KeepTrueValues,
       {false, true}},
      {"unreadable marker before",
       std::string(R"({"resume_service":"yes"})"),
       {false, false},
       ExistingMarker::KeepTrueValues,
       {false, false}},
      // The restore records that the service is back, so a retry does not restart it again.
      {"restore step done", both_true, {false, true}, ExistingMarker::Replace, {false, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts with no application root at all, so mark_for_recovery has to create the
    // updater folder itself when there is no earlier marker.
    stdfs::remove_all(paths().root);
    if (c.before) testing::write_all(file(), *c.before);
    ASSERT_OK(mark_for_recovery(paths(), c.written.resume_service, c.written.restore_desktop_bridge,
                                c.existing));
    EXPECT_EQ(read(), c.after);
  }
}

// The reader accepts surrounding white space and unknown keys in any order. Anything else gives
// nullopt rather than an error: a non-boolean or null value, a missing or repeated key, a
// top-level value other than an object, text after the object, or an empty file.
TEST_F(RecoveryMarkerTest, ReadsOnlyAnObjectWithBothBooleans) {
  struct Case {
    std::string_view name;
    std::string text;
    std::optional<RecoveryMarker> marker;
  };
  const Case cases[] = {
      {"plain", R"({"resume_service":false,"restore_desktop_bridge":true})",
       RecoveryMarker{false, true}},
      {"white space and an extra key",
       " \n{\"version\":3,\"restore_desktop_bridge\":false,\"resume_service\":true}\n ",
       RecoveryMarker{true, false}},
      {"a string for a boolean", R"({"resume_service":"true","restore_desktop_bridge":true})",
       std::nullopt},
      {"null for a boolean", R"({"resume_service":null,"restore_desktop_bridge":true})",
       std::nullopt},
      {"a key missing", R"({"resume_service":true})", std::nullopt},
      {"a key twice",
       R"({"resume_service":true,"restore_desktop_bridge":true,"resume_service":false})",
       std::nullopt},
      {"not an object", "[true,true]", std::nullopt},
      {"two documents", R"({"resume_service":true,"restore_desktop_bridge":true} {})",
       std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case overwrites the same file, so nothing needs removing between cases.
    testing::write_all(file(), c.text);
    EXPECT_EQ(read(), c.marker);
  }
  stdfs::remove(file());
  // A directory at the marker's path also reads as no marker.
  stdfs::create_directories(file());
  EXPECT_EQ(read(), std::nullopt);
}

// The marker is read at every start: something in its place that no one writes to must not
// stall the start, and only a preparation replaces it.
TEST_F(RecoveryMarkerTest, AFifoInPlaceOfTheMarkerReadsAsNoneWithoutWaiting) {
  // The FIFO is made under another name first, so that each case can move it to the marker's path
  // or link it there.
  const stdfs::path fifo = paths().updater_dir / "pipe";
  stdfs::create_directories(paths().updater_dir);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string_view name;
    std::function<void()> place;
  };
  const Case cases[] = {
      {"a FIFO", [&] { stdfs::rename(fifo, file()); }},
      {"a link to a FIFO", [&] { stdfs::create_symlink(fifo, file()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.place();
    // Opening a FIFO for reading blocks until a writer opens it, so this call returning at all is
    // part of the check; a reader that opened it in the usual blocking way would hang the test
    // here.
    EXPECT_EQ(read(), std::nullopt);
    // Clearing succeeds with the FIFO or the link in place.
    EXPECT_OK(clear_recovery(paths()));
    // With the old entry read as none, only the written values end up in the new marker.
    ASSERT_OK(mark_for_recovery(paths(), true, false, ExistingMarker::KeepTrueValues));
    EXPECT_EQ(read(), (RecoveryMarker{true, false}));
    // Removes the fresh marker, which is a regular file by now, so the next case can place its own
    // entry.
    stdfs::remove(file());
    // The rename case consumed the FIFO, so it is made again; the link case left it under its own
    // name.
    if (!stdfs::exists(fifo)) {
      ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    }
  }
}

// A kill -9 before any step of writing the marker leaves the former marker or the new one: a
// retried preparation still knows that the service is to be started again.
TEST_F(RecoveryMarkerTest, KilledWriteLeavesTheFormerMarkerOrTheNewOne) {
  struct Case {
    std::string_view name;
    std::optional<RecoveryMarker> before;
  };
  const Case cases[] = {{"no marker before", std::nullopt},
                        {"the first preparation's marker", RecoveryMarker{true, false}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // step numbers the file-changing steps; the loop raises it until the operation finishes before
    // the kill arrives.
    int step = 1;
    for (;; ++step) {
      SCOPED_TRACE(step);
      stdfs::remove_all(paths().root);
      if (c.before) {
        ASSERT_OK(mark_for_recovery(paths(), c.before->resume_service,
                                    c.before->restore_desktop_bridge, ExistingMarker::Replace));
      }
      const bool killed = runtime_test::killed_before_step(step, [&](fs::FileOps& ops) {
        return mark_for_recovery(paths(), false, true, ExistingMarker::KeepTrueValues, ops);
      });
      // This write passes false for resume_service, so only the earlier marker can make it true;
      // restore_desktop_bridge comes from the write. With no earlier marker the result is {false,
      // true}; after {true, false} it is {true, true}.
      const RecoveryMarker wanted{c.before.has_value(), true};
      if (!killed) {
        EXPECT_EQ(read(), wanted);
        break;
      }
      const auto left = read();
      // Whatever step the kill hit, the marker reads as either the old state or the complete new
      // one, never a partly written object.
      EXPECT_TRUE(left == c.before || left == wanted);
      // A retry after any kill reaches the merged result and leaves nothing but the marker in the
      // folder.
      ASSERT_OK(mark_for_recovery(paths(), false, true, ExistingMarker::KeepTrueValues));
      EXPECT_EQ(read(), wanted);
      EXPECT_EQ(std::distance(stdfs::directory_iterator(paths().updater_dir), {}), 1);
    }
    // An operation that ignored ops would finish unkilled at step 1; needing more than three steps
    // shows that the kills really landed inside the write.
    EXPECT_GT(step, 3);
  }
}

// Clearing with no marker succeeds and clearing after a marker removes the file. A directory at
// that path is left standing while clearing still reports success.
TEST_F(RecoveryMarkerTest, ClearingDeletesOnlyAFile) {
  EXPECT_OK(clear_recovery(paths()));
  ASSERT_OK(mark_for_recovery(paths(), false, false, ExistingMarker::Replace));
  EXPECT_OK(clear_recovery(paths()));
  EXPECT_FALSE(stdfs::exists(file()));
  stdfs::create_directories(file());
  EXPECT_OK(clear_recovery(paths()));
  EXPECT_TRUE(stdfs::is_directory(file()));
}

// The marker is the application's own: a link planted in its place is replaced by the written
// marker and deleted when clearing, and what it leads to is never touched.
TEST_F(RecoveryMarkerTest, ALinkInPlaceOfTheMarkerIsReplacedOrDeletedItself) {
  const stdfs::path outside = m_dir.path() / "outside";
  testing::write_all(outside, "the user's file");
  stdfs::create_directories(file().parent_path());
  // The marker's path becomes a link to a file outside the application root.
  stdfs::create_symlink(outside, file());
  ASSERT_OK(mark_for_recovery(paths(), true, false, ExistingMarker::KeepTrueValues));
  // The write replaced the link itself with a regular marker and left the target's text unchanged.
  EXPECT_FALSE(stdfs::is_symlink(file()));
  EXPECT_EQ(read(), (RecoveryMarker{true, false}));
  EXPECT_EQ(testing::read_all(outside), "the user's file");

  stdfs::remove(file());
  stdfs::create_symlink(outside, file());
  EXPECT_OK(clear_recovery(paths()));
  // symlink_status looks at the entry itself, so this checks that the link is gone, not merely
  // that its target cannot be reached.
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(file())));
  EXPECT_EQ(testing::read_all(outside), "the user's file");
}

// A regular file where the updater folder belongs makes the write fail with an Io error, and that
// file keeps its text.
TEST_F(RecoveryMarkerTest, AnUnwritableFolderIsAnIoError) {
  testing::write_all(paths().root / "placeholder", "");
  testing::write_all(paths().updater_dir, "a file where the folder belongs");
  auto r = mark_for_recovery(paths(), true, true, ExistingMarker::KeepTrueValues);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), AppError::Kind::Io);
  EXPECT_EQ(testing::read_all(paths().updater_dir), "a file where the folder belongs");
}

}  // namespace
}  // namespace velmo::app_update
