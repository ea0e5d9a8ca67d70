#include "core/fs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/test_support.h"

namespace velmo::fs {
namespace {

using velmo::testing::read_all;
using velmo::testing::TempDir;
using velmo::testing::write_all;

enum class Step { CreateTemp, CopyMode, Write, Sync, Rename };

// Fails one step of the replacement, as a full disk or a lost device would.
class FailingOps : public FileOps {
 public:
  explicit FailingOps(Step step) : m_step(step) {}
  Result<UniqueFd> create_temp(const std::filesystem::path& dir, std::string_view stem,
                               std::filesystem::path& created) override {
    if (m_step == Step::CreateTemp) return AppError::io_errno(ENOSPC);
    return FileOps::create_temp(dir, stem, created);
  }
  Result<void> copy_mode_and_owner(int fd, const struct ::stat& like) override {
    if (m_step == Step::CopyMode) return AppError::io_errno(EPERM);
    return FileOps::copy_mode_and_owner(fd, like);
  }
  Result<void> write_all(int fd, std::string_view bytes) override {
    if (m_step == Step::Write) {
      // Leave part of the data behind, as a short write before the failure would.
      (void)FileOps::write_all(fd, bytes.substr(0, bytes.size() / 2));
      return AppError::io_errno(ENOSPC);
    }
    return FileOps::write_all(fd, bytes);
  }
  Result<void> sync(int fd) override {
    if (m_step == Step::Sync) return AppError::io_errno(EIO);
    return FileOps::sync(fd);
  }
  Result<void> rename(const std::filesystem::path& from, const std::filesystem::path& to) override {
    if (m_step == Step::Rename) return AppError::io_errno(EXDEV);
    return FileOps::rename(from, to);
  }

 private:
  Step m_step;
};

mode_t mode_of(const std::filesystem::path& path) {
  struct ::stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_mode & 07777;
}

TEST(AtomicWriteTest, FailedStepLeavesTheOldFileAndNoTempFile) {
  for (Step step : {Step::CreateTemp, Step::CopyMode, Step::Write, Step::Sync, Step::Rename}) {
    SCOPED_TRACE(static_cast<int>(step));
    TempDir dir;
    const auto target = dir.path() / "config.toml";
    write_all(target, "old bytes\n");
    FailingOps ops(step);
    auto r = atomic_write(target, "new bytes that are longer\n", ops);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), AppError::Kind::Io);
    EXPECT_EQ(read_all(target), "old bytes\n");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
  }
}

TEST(AtomicWriteTest, NewFileIsPrivateAndParentsAreCreated) {
  TempDir dir;
  const auto target = dir.path() / "a" / "b" / "auth.json";
  ASSERT_OK(atomic_write(target, "{}"));
  EXPECT_EQ(read_all(target), "{}");
  EXPECT_EQ(mode_of(target), 0600u);
}

TEST(AtomicWriteTest, ExistingFileKeepsItsMode) {
  TempDir dir;
  const auto target = dir.path() / "config.toml";
  write_all(target, "x");
  ASSERT_EQ(::chmod(target.c_str(), 0644), 0);
  ASSERT_OK(atomic_write(target, "y"));
  EXPECT_EQ(read_all(target), "y");
  EXPECT_EQ(mode_of(target), 0644u);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST(AtomicWriteTest, ReplacesEmptyAndLargeContents) {
  TempDir dir;
  const auto target = dir.path() / "f";
  const std::string large(3 * 1024 * 1024 + 7, 'z');
  ASSERT_OK(atomic_write(target, large));
  EXPECT_EQ(read_all(target), large);
  ASSERT_OK(atomic_write(target, ""));
  EXPECT_EQ(read_all(target), "");
}

TEST(ReadFileTest, MissingFileIsIoWithTheSystemText) {
  TempDir dir;
  auto r = read_file(dir.path() / "nope");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "文件操作失败：No such file or directory");
}

}  // namespace
}  // namespace velmo::fs
