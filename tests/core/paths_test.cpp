/*
 * Tests AppPaths. `from_root` refuses the file-system root, relative paths and the empty path with
 * an Invalid error; otherwise it derives six fixed subfolders under the root. `discover` places
 * the root under the home folder. `ensure` creates every folder, can be called again, and stops at
 * its first failure.
 */
#include "core/paths.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace velmo {
namespace {

using testing::ScopedHome;
using testing::TempDir;

TEST(AppPathsTest, RefusesUnsafeRoots) {
  struct Case {
    std::string_view name;
    std::filesystem::path root;
    std::string error;
  };
  const Case cases[] = {
      {"file-system root", "/", "Velmo Desktop 数据目录不安全：/"},
      {"relative", "data/VelmoDesktop", "Velmo Desktop 数据目录不安全：data/VelmoDesktop"},
      {"empty", "", "Velmo Desktop 数据目录不安全："},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each unsafe root must be refused, with the root's own text at the end of the message; the
    // empty case ends right after the colon.
    auto r = AppPaths::from_root(c.root);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), AppError::Kind::Invalid);
    EXPECT_EQ(r.error().display(), c.error);
  }
}

TEST(AppPathsTest, BuildsTheSevenFoldersUnderTheRoot) {
  // The root contains a space, which must carry into every derived folder unchanged.
  auto r = AppPaths::from_root("/home/u/Library/Application Support/VelmoDesktop");
  ASSERT_OK(r);
  const std::string root = "/home/u/Library/Application Support/VelmoDesktop";
  EXPECT_EQ(r->root, root);
  EXPECT_EQ(r->codex_dir, root + "/codex");
  EXPECT_EQ(r->codex_sqlite_dir, root + "/codex/sqlite");
  EXPECT_EQ(r->kestrin_dir, root + "/kestrin");
  EXPECT_EQ(r->runtime_dir, root + "/runtime");
  EXPECT_EQ(r->desktop_bridge_dir, root + "/desktop-bridge");
  EXPECT_EQ(r->updater_dir, root + "/updater");
  // A clone must compare equal to the original, field by field.
  EXPECT_EQ(r->clone(), *r);
}

TEST(AppPathsTest, DiscoversTheMacLayoutUnderHome) {
  // The root and the desktop codex home are both expected under the home folder that ScopedHome
  // provides.
  ScopedHome home;
  auto r = AppPaths::discover();
  ASSERT_OK(r);
  EXPECT_EQ(r->root, home.path() / "Library/Application Support/VelmoDesktop");
  auto codex = paths::desktop_codex_home();
  ASSERT_OK(codex);
  EXPECT_EQ(*codex, home.path() / ".codex");
}

TEST(AppPathsTest, EnsureCreatesEveryFolderAndIsRepeatable) {
  TempDir dir;
  auto p = AppPaths::from_root(dir.path() / "a" / "VelmoDesktop");
  ASSERT_OK(p);
  // The second call succeeds on folders that already exist.
  ASSERT_OK(p->ensure());
  ASSERT_OK(p->ensure());
  for (const auto& folder : {p->root, p->codex_dir, p->codex_sqlite_dir, p->kestrin_dir,
                             p->runtime_dir, p->desktop_bridge_dir, p->updater_dir}) {
    EXPECT_TRUE(std::filesystem::is_directory(folder)) << folder;
  }
}

TEST(AppPathsTest, EnsureStopsAtTheFirstFailure) {
  TempDir dir;
  // A regular file takes the root's place, so creating the root folder fails with an Io error.
  testing::write_all(dir.path() / "VelmoDesktop", "not a folder");
  auto p = AppPaths::from_root(dir.path() / "VelmoDesktop");
  ASSERT_OK(p);
  auto r = p->ensure();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), AppError::Kind::Io);
  // The folder still holds only that file: after the root fails, no further folder is attempted.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

}  // namespace
}  // namespace velmo
