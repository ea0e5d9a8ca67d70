#include "core/fs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/text.h"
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

// A file that takes a secret is the owner's alone, whatever it was before; the mode is set
// before the file takes the target's place, and a link keeps leading to it.
TEST(AtomicWriteTest, OwnerOnlyWriteMakesTheTargetPrivate) {
  TempDir dir;
  const auto kept = dir.path() / "dotfiles" / "settings.json";
  const auto link = dir.path() / "home" / "settings.json";
  write_all(kept, "{}");
  ASSERT_EQ(::chmod(kept.c_str(), 0644), 0);
  std::filesystem::create_directories(link.parent_path());
  std::filesystem::create_symlink(kept, link);
  const auto fresh = dir.path() / "home" / "new.json";
  const FileWrite writes[] = {{link, "{\"token\":1}", Access::OwnerOnly},
                              {fresh, "{}", Access::OwnerOnly}};
  ASSERT_OK(atomic_write_all(writes));
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(read_all(kept), "{\"token\":1}");
  EXPECT_EQ(mode_of(kept), 0600u);
  EXPECT_EQ(mode_of(fresh), 0600u);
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

std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Dotfile managers link configuration files into place: the write replaces the file the link
// leads to, in that file's folder, and leaves the link as it was.
TEST(AtomicWriteTest, WritesThroughSymbolicLinksAndKeepsThem) {
  struct Case {
    std::string_view name;
    std::vector<std::pair<std::string, std::string>> links;  // link (in home) -> where it points
    std::string target;                                      // the file written, under the dir
  };
  const Case cases[] = {
      {"relative link", {{"home/config.toml", "../dotfiles/config.toml"}}, "dotfiles/config.toml"},
      {"absolute link", {{"home/config.toml", "@/dotfiles/config.toml"}}, "dotfiles/config.toml"},
      {"chain of links",
       {{"home/config.toml", "middle.toml"}, {"home/middle.toml", "../dotfiles/config.toml"}},
       "dotfiles/config.toml"},
      {"link to a file not there yet",
       {{"home/config.toml", "../dotfiles/new.toml"}},
       "dotfiles/new.toml"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::filesystem::create_directories(dir.path() / "home");
    std::filesystem::create_directories(dir.path() / "dotfiles");
    if (c.target == "dotfiles/config.toml") {
      write_all(dir.path() / c.target, "old");
      ASSERT_EQ(::chmod((dir.path() / c.target).c_str(), 0640), 0);
    }
    for (const auto& [link, to] : c.links) {
      const std::string resolved = to.starts_with('@') ? (dir.path() / to.substr(2)).string() : to;
      std::filesystem::create_symlink(resolved, dir.path() / link);
    }

    ASSERT_OK(atomic_write(dir.path() / "home" / "config.toml", "new"));
    EXPECT_EQ(read_all(dir.path() / c.target), "new");
    EXPECT_EQ(mode_of(dir.path() / c.target), c.target == "dotfiles/config.toml" ? 0640u : 0600u);
    for (const auto& [link, to] : c.links) {
      EXPECT_TRUE(std::filesystem::is_symlink(dir.path() / link)) << link;
    }
    // No temporary file is left in either folder.
    for (const char* folder : {"home", "dotfiles"}) {
      for (const std::string& name : names_in(dir.path() / folder)) {
        EXPECT_EQ(name.find(".tmp-"), std::string::npos) << name;
      }
    }
  }

  TempDir dir;
  std::filesystem::create_symlink("b", dir.path() / "a");
  std::filesystem::create_symlink("a", dir.path() / "b");
  auto loop = atomic_write(dir.path() / "a", "x");
  ASSERT_FALSE(loop.has_value());
  EXPECT_EQ(loop.error().kind(), AppError::Kind::Io);
}

// A link in a sticky folder that every user can write is followed as the kernel follows one
// there: only when it is the user's own or the folder owner's. Another user's link, which could
// point at any file of the user's, is refused before anything is written or deleted.
TEST(AtomicWriteTest, AnotherUsersLinkInASharedFolderIsNotFollowed) {
  constexpr uid_t kFolderOwner = 65533;
  constexpr uid_t kAnotherUser = 65534;
  const uid_t me = ::geteuid();
  struct Case {
    std::string_view name;
    mode_t folder_mode;
    uid_t link_owner;
    bool followed;
  };
  const Case cases[] = {
      {"another user's, in a sticky folder all can write", 01777, kAnotherUser, false},
      {"the folder owner's, there", 01777, kFolderOwner, true},
      {"the user's own, there", 01777, me, true},
      {"another user's, in a folder all can write that is not sticky", 0777, kAnotherUser, true},
      {"another user's, in a sticky folder only its group can write", 01775, kAnotherUser, true},
  };
  velmo::testing::CasesTried tried;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (me != 0) {
      tried.left_out(c.name, "only root can give a folder and a link to other users");
      continue;
    }
    tried.ran(c.name);
    TempDir dir;
    const auto secret = dir.path() / "home" / "secret.txt";
    write_all(secret, "private");
    ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
    const auto shared = dir.path() / "shared";
    std::filesystem::create_directory(shared);
    ASSERT_EQ(::chown(shared.c_str(), kFolderOwner, kFolderOwner), 0);
    ASSERT_EQ(::chmod(shared.c_str(), c.folder_mode), 0);
    const auto settings = shared / "settings.json";
    std::filesystem::create_symlink(secret, settings);
    ASSERT_EQ(::lchown(settings.c_str(), c.link_owner, c.link_owner), 0);
    // The user's own link to it, from the folder the user configured, is followed on to it.
    const auto configured = dir.path() / "home" / "settings.json";
    std::filesystem::create_symlink(settings, configured);

    for (const auto& path : {settings, configured}) {
      SCOPED_TRACE(path.string());
      auto written = atomic_write(path, "{\"env\":{}}");
      EXPECT_EQ(written.has_value(), c.followed);
      if (c.followed) {
        EXPECT_EQ(read_all(secret), "{\"env\":{}}");
        write_all(secret, "private");
        continue;
      }
      ASSERT_FALSE(written.has_value());
      EXPECT_EQ(written.error().display(),
                "文件操作失败：" + settings.string() +
                    " is another user's symbolic link in a shared folder; it is not followed");
      EXPECT_FALSE(remove_written_file(path).has_value());
      EXPECT_EQ(read_all(secret), "private");
      EXPECT_EQ(mode_of(secret), 0600u);
      EXPECT_EQ(names_in(secret.parent_path()),
                (std::vector<std::string>{"secret.txt", "settings.json"}));
      EXPECT_EQ(names_in(shared), std::vector<std::string>{"settings.json"});
    }
  }
  if (tried.none_ran()) GTEST_SKIP() << tried.summary();
}

// Dies just before renaming, as a write killed at its last moment would.
class KillBeforeRenameOps : public FileOps {
 public:
  Result<void> rename(const std::filesystem::path&, const std::filesystem::path&) override {
    ::raise(SIGKILL);
    return ok();
  }
};

TEST(AtomicWriteTest, NextWriteRemovesTheTemporaryOfAKilledWrite) {
  TempDir dir;
  const auto target = dir.path() / "auth.json";
  write_all(target, "old");
  // Names that only look alike belong to someone else.
  const std::vector<std::string> others = {".auth.json.tmp-short", ".config.toml.tmp-AbC123",
                                           "auth.json.tmp-AbC123", ".auth.json.tmp-AbC1234"};
  for (const std::string& name : others)
    write_all(dir.path() / name, "theirs");

  const pid_t child = ::fork();
  if (child == 0) {
    KillBeforeRenameOps ops;
    (void)atomic_write(target, "{\"token\":\"secret\"}", ops);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(names_in(dir.path()).size(), others.size() + 2);  // the target and the leftover

  ASSERT_OK(atomic_write(target, "new"));
  std::vector<std::string> expected = others;
  expected.push_back("auth.json");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names_in(dir.path()), expected);
  EXPECT_EQ(read_all(target), "new");
}

// A script that another program runs is executable from the moment it stands in place.
TEST(AtomicWriteTest, ProgramWriteIsExecutableWhenItTakesThePlace) {
  TempDir dir;
  const auto existing = dir.path() / "old-script";
  write_all(existing, "#!/bin/sh\n");
  ASSERT_EQ(::chmod(existing.c_str(), 0600), 0);
  const auto fresh = dir.path() / "bin" / "new-script";
  const FileWrite writes[] = {{existing, "#!/bin/sh\nexit 0\n", Access::Program},
                              {fresh, "#!/bin/sh\nexit 0\n", Access::Program}};
  // Killed just before the first rename: what would take the place is already executable.
  const pid_t child = ::fork();
  if (child == 0) {
    KillBeforeRenameOps ops;
    (void)atomic_write_all(writes, ops);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  int waiting = 0;
  for (const std::string& name : names_in(dir.path())) {
    if (!name.starts_with(".old-script.tmp-")) continue;
    ++waiting;
    EXPECT_EQ(mode_of(dir.path() / name), 0755u);
  }
  EXPECT_EQ(waiting, 1);
  ASSERT_OK(atomic_write_all(writes));
  EXPECT_EQ(mode_of(existing), 0755u);
  EXPECT_EQ(mode_of(fresh), 0755u);
}

// Leaves what a write of `target` killed just before its rename leaves.
void kill_a_write_of(const std::filesystem::path& target) {
  const pid_t child = ::fork();
  if (child == 0) {
    KillBeforeRenameOps ops;
    (void)atomic_write(target, "{\"token\":\"secret\"}", ops);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
}

// The names in `dir` that `before` did not hold.
std::vector<std::string> new_names(const std::filesystem::path& dir,
                                   const std::vector<std::string>& before) {
  std::vector<std::string> added;
  for (const std::string& name : names_in(dir)) {
    if (std::find(before.begin(), before.end(), name) == before.end()) added.push_back(name);
  }
  return added;
}

// A temporary name is 12 bytes longer than its target's: a name up to the file system's
// 255-byte limit is still written, and the leftovers of killed writes of long names that share
// their head are each found by the next write of their own target alone.
TEST(AtomicWriteTest, NamesUpToTheLimitAreWrittenAndTheirLeftoversToldApart) {
  TempDir dir;
  const std::string longest(255, 'n');
  ASSERT_OK(atomic_write(dir.path() / longest, "whole"));
  EXPECT_EQ(read_all(dir.path() / longest), "whole");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{longest});

  const std::string head(240, 'h');
  const auto first = dir.path() / (head + "-first.txt");
  const auto second = dir.path() / (head + "-second.txt");
  std::vector<std::string> seen = names_in(dir.path());
  kill_a_write_of(first);
  const std::vector<std::string> first_left = new_names(dir.path(), seen);
  seen = names_in(dir.path());
  kill_a_write_of(second);
  const std::vector<std::string> second_left = new_names(dir.path(), seen);
  ASSERT_EQ(first_left.size(), 1U);
  ASSERT_EQ(second_left.size(), 1U);
  EXPECT_LE(first_left[0].size(), 255U);

  ASSERT_OK(atomic_write(first, "first"));
  std::vector<std::string> expected = {longest, first.filename().string(), second_left[0]};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names_in(dir.path()), expected);
  ASSERT_OK(atomic_write(second, "second"));
  expected = {longest, first.filename().string(), second.filename().string()};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names_in(dir.path()), expected);
  EXPECT_EQ(read_all(first), "first");
  EXPECT_EQ(read_all(second), "second");

  // A long name is cut between characters, never inside one.
  std::string wide;
  for (int i = 0; i < 84; ++i)
    wide += "文";
  const auto chinese = dir.path() / wide;
  seen = names_in(dir.path());
  kill_a_write_of(chinese);
  const std::vector<std::string> wide_left = new_names(dir.path(), seen);
  ASSERT_EQ(wide_left.size(), 1U);
  EXPECT_TRUE(text::is_valid_utf8(wide_left[0])) << wide_left[0];
  ASSERT_OK(atomic_write(chinese, "wide"));
  EXPECT_EQ(new_names(dir.path(), seen), std::vector<std::string>{wide});
}

TEST(RemoveWrittenFileTest, TakesTheLeftoversOfKilledWritesWithIt) {
  TempDir dir;
  const auto plain = dir.path() / "auth.json";
  write_all(plain, "old");
  kill_a_write_of(plain);
  write_all(dir.path() / ".auth.json.tmp-short", "theirs");
  ASSERT_OK(remove_written_file(plain));
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{".auth.json.tmp-short"});
  // Gone already: nothing to do, and no error.
  EXPECT_OK(remove_written_file(plain));

  // Through a link the write went into the linked file's folder: that file and its leftovers
  // go, the link stays.
  std::filesystem::create_directory(dir.path() / "dotfiles");
  const auto linked = dir.path() / "dotfiles" / "key.json";
  write_all(linked, "mine");
  const auto link = dir.path() / "key.json";
  std::filesystem::create_symlink(linked, link);
  kill_a_write_of(link);
  ASSERT_EQ(names_in(dir.path() / "dotfiles").size(), 2U);
  ASSERT_OK(remove_written_file(link));
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(names_in(dir.path() / "dotfiles"), std::vector<std::string>{});
  // A dangling link is a file already gone.
  EXPECT_OK(remove_written_file(link));
}

// Records the order of the steps of a write, and can fail one.
class RecordingOps : public FileOps {
 public:
  std::vector<std::string> events;
  std::string fail_write_of;

  Result<UniqueFd> create_temp(const std::filesystem::path& dir, std::string_view stem,
                               std::filesystem::path& created) override {
    auto fd = FileOps::create_temp(dir, stem, created);
    if (fd.has_value()) m_names[fd->get()] = std::string(stem);
    return fd;
  }
  Result<UniqueFd> create_new(const std::filesystem::path& file) override {
    auto fd = FileOps::create_new(file);
    if (fd.has_value()) m_names[fd->get()] = file.filename().string();
    return fd;
  }
  Result<void> write_all(int fd, std::string_view bytes) override {
    if (m_names[fd] == fail_write_of) return AppError::io_errno(ENOSPC);
    events.push_back("write " + m_names[fd]);
    return FileOps::write_all(fd, bytes);
  }
  Result<void> sync(int fd) override {
    events.push_back("sync " + m_names[fd]);
    return FileOps::sync(fd);
  }
  Result<void> rename(const std::filesystem::path& from, const std::filesystem::path& to) override {
    events.push_back("rename " + to.filename().string());
    return FileOps::rename(from, to);
  }

 private:
  std::map<int, std::string> m_names;
};

TEST(AtomicWriteTest, SeveralFilesAreAllFlushedBeforeTheFirstRenameThenRenamedInOrder) {
  TempDir dir;
  write_all(dir.path() / "b", "old b");
  RecordingOps ops;
  const FileWrite writes[] = {{dir.path() / "b", "new b"}, {dir.path() / "a", "new a"}};
  ASSERT_OK(atomic_write_all(writes, ops));
  EXPECT_EQ(ops.events, (std::vector<std::string>{"write b", "write a", "sync b", "sync a",
                                                  "rename b", "rename a"}));
  EXPECT_EQ(read_all(dir.path() / "a"), "new a");
  EXPECT_EQ(read_all(dir.path() / "b"), "new b");

  // A failure before the renames changes no file and leaves no temporary one.
  RecordingOps failing;
  failing.fail_write_of = "a";
  const FileWrite again[] = {{dir.path() / "b", "newer b"}, {dir.path() / "a", "newer a"}};
  ASSERT_FALSE(atomic_write_all(again, failing).has_value());
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(read_all(dir.path() / "b"), "new b");
}

// Records the steps of a move, answers as if the file to move were on another mount when
// asked, and can fail one step.
class MoveOps : public FileOps {
 public:
  bool other_mount = false;
  std::optional<Step> fail;
  std::vector<std::string> steps;

  Result<void> copy_mode_and_owner(int fd, const struct ::stat& like) override {
    steps.push_back("mode");
    if (fail == Step::CopyMode) return AppError::io_errno(EPERM);
    return FileOps::copy_mode_and_owner(fd, like);
  }
  Result<void> write_all(int fd, std::string_view bytes) override {
    if (steps.empty() || steps.back() != "write") steps.push_back("write");
    if (fail == Step::Write) return AppError::io_errno(ENOSPC);
    return FileOps::write_all(fd, bytes);
  }
  Result<void> sync(int fd) override {
    steps.push_back("sync");
    if (fail == Step::Sync) return AppError::io_errno(EIO);
    return FileOps::sync(fd);
  }
  Result<bool> rename_within_mount(const std::filesystem::path& from,
                                   const std::filesystem::path& to) override {
    steps.push_back("move");
    if (other_mount) return false;
    if (fail == Step::Rename) return AppError::io_errno(ENAMETOOLONG);
    return FileOps::rename_within_mount(from, to);
  }
  Result<void> rename(const std::filesystem::path& from, const std::filesystem::path& to) override {
    steps.push_back("rename");
    if (fail == Step::Rename) return AppError::io_errno(ENAMETOOLONG);
    return FileOps::rename(from, to);
  }
};

// Sets the process's umask for one test and restores it after.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : m_before(::umask(mask)) {}
  ~ScopedUmask() { ::umask(m_before); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t m_before;
};

TEST(AtomicMoveTest, TakesThePlaceWholeAsANewFileOnceFlushed) {
  TempDir dir;
  const auto staged = dir.path() / "staging" / "download";
  const auto target = dir.path() / "saved" / "new.txt";
  struct Case {
    std::string_view name;
    mode_t umask;
    mode_t expected;
  };
  // The mode a new file of the user's gets, whatever the file it replaces had (0600 below).
  const Case cases[] = {{"a new file", 022, 0644}, {"a replaced one", 027, 0640}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_all(staged, std::string(c.name));
    ASSERT_EQ(::chmod(staged.c_str(), 0600), 0);
    if (std::filesystem::exists(target)) {
      ASSERT_EQ(::chmod(target.c_str(), 0600), 0);
    }
    ScopedUmask mask(c.umask);
    MoveOps ops;
    ASSERT_OK(atomic_move(staged, target, ops));
    EXPECT_EQ(ops.steps, (std::vector<std::string>{"mode", "sync", "move"}));
    EXPECT_EQ(read_all(target), c.name);
    EXPECT_EQ(mode_of(target), c.expected);
    EXPECT_FALSE(std::filesystem::exists(staged));
  }

  // A failed step leaves the target as it was.
  for (Step step : {Step::CopyMode, Step::Sync, Step::Rename}) {
    SCOPED_TRACE(static_cast<int>(step));
    write_all(staged, "never");
    MoveOps failing;
    failing.fail = step;
    auto moved = atomic_move(staged, target, failing);
    ASSERT_FALSE(moved.has_value());
    EXPECT_EQ(moved.error().kind(), AppError::Kind::Io);
    EXPECT_EQ(read_all(target), "a replaced one");
    EXPECT_EQ(names_in(target.parent_path()), std::vector<std::string>{"new.txt"});
  }
}

// A symbolic link at the chosen name, which another user may plant in a shared folder, is
// replaced itself: the file it leads to keeps its bytes and mode, however the move goes.
TEST(AtomicMoveTest, ALinkAtTheNameIsReplacedAndWhereItLeadsNeverTouched) {
  TempDir dir;
  const auto important = dir.path() / "home" / "important.txt";
  write_all(important, "the user's own");
  ASSERT_EQ(::chmod(important.c_str(), 0600), 0);
  const auto staged = dir.path() / "staging" / "download";
  const auto link = dir.path() / "shared" / "diag.txt";
  ScopedUmask mask(022);
  for (const bool other_mount : {false, true}) {
    SCOPED_TRACE(other_mount ? "from another mount" : "within the mount");
    std::filesystem::create_directories(link.parent_path());
    std::filesystem::create_symlink(important, link);
    write_all(staged, "the export");
    MoveOps ops;
    ops.other_mount = other_mount;
    ASSERT_OK(atomic_move(staged, link, ops));
    EXPECT_FALSE(std::filesystem::is_symlink(link));
    EXPECT_EQ(read_all(link), "the export");
    EXPECT_EQ(mode_of(link), 0644u);
    EXPECT_EQ(read_all(important), "the user's own");
    EXPECT_EQ(mode_of(important), 0600u);
    EXPECT_EQ(names_in(important.parent_path()), std::vector<std::string>{"important.txt"});
    std::filesystem::remove(link);
  }
}

// From another mount the bytes travel as atomic_write's do: a temporary file beside the target,
// flushed, renamed; the file moved from stays for its owner to remove.
TEST(AtomicMoveTest, FromAnotherMountCopiesTheBytesThroughATemporaryFile) {
  TempDir dir;
  const auto staged = dir.path() / "staging" / "download";
  const std::string large(3 * 1024 * 1024 + 7, 'z');
  write_all(staged, large);
  const auto target = dir.path() / "saved.txt";
  write_all(target, "old");
  ASSERT_EQ(::chmod(target.c_str(), 0600), 0);
  ScopedUmask mask(022);
  MoveOps ops;
  ops.other_mount = true;
  ASSERT_OK(atomic_move(staged, target, ops));
  EXPECT_EQ(ops.steps,
            (std::vector<std::string>{"mode", "sync", "move", "write", "mode", "sync", "rename"}));
  EXPECT_EQ(read_all(target), large);
  EXPECT_EQ(mode_of(target), 0644u);
  EXPECT_EQ(read_all(staged), large);

  for (Step step : {Step::Write, Step::Rename}) {
    SCOPED_TRACE(static_cast<int>(step));
    MoveOps failing;
    failing.other_mount = true;
    failing.fail = step;
    ASSERT_FALSE(atomic_move(staged, dir.path() / "other.txt", failing).has_value());
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"saved.txt", "staging"}));
  }
}

// Copies from another mount and dies once part of the bytes are written, as a save killed half
// way would.
class KillMidCopyOps : public FileOps {
 public:
  Result<bool> rename_within_mount(const std::filesystem::path&,
                                   const std::filesystem::path&) override {
    return false;
  }
  Result<void> write_all(int fd, std::string_view bytes) override {
    if (++m_writes == 2) ::raise(SIGKILL);
    return FileOps::write_all(fd, bytes);
  }

 private:
  int m_writes = 0;
};

// The part of a copy that a kill leaves is the owner's alone, whatever mode the saved file was
// to get; the next save of the name removes it.
TEST(AtomicMoveTest, ACopyKilledHalfWayLeavesAPartOnlyItsOwnerCanRead) {
  TempDir dir;
  const auto staged = dir.path() / "staging" / "download";
  write_all(staged, std::string(1024 * 1024, 'p'));
  const auto target = dir.path() / "saved" / "big.txt";
  std::filesystem::create_directories(target.parent_path());
  ScopedUmask mask(022);
  const pid_t child = ::fork();
  if (child == 0) {
    KillMidCopyOps ops;
    (void)atomic_move(staged, target, ops);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  const std::vector<std::string> left = names_in(target.parent_path());
  ASSERT_EQ(left.size(), 1u);
  ASSERT_TRUE(left[0].starts_with(".big.txt.tmp-")) << left[0];
  const auto part = target.parent_path() / left[0];
  EXPECT_EQ(mode_of(part), 0600u);
  EXPECT_LT(std::filesystem::file_size(part), 1024u * 1024u);

  MoveOps ops;
  ops.other_mount = true;
  ASSERT_OK(atomic_move(staged, target, ops));
  EXPECT_EQ(names_in(target.parent_path()), std::vector<std::string>{"big.txt"});
  EXPECT_EQ(mode_of(target), 0644u);
}

// What is moved is the file in the staging place itself, never where a link there leads.
TEST(AtomicMoveTest, ALinkOrAFolderInThePlaceOfTheFileIsRefused) {
  TempDir dir;
  const auto secret = dir.path() / "secret";
  write_all(secret, "not the download");
  const auto target = dir.path() / "saved.txt";
  std::filesystem::create_symlink(secret, dir.path() / "linked");
  std::filesystem::create_directory(dir.path() / "folder");
  for (const char* name : {"linked", "folder"}) {
    SCOPED_TRACE(name);
    auto moved = atomic_move(dir.path() / name, target);
    ASSERT_FALSE(moved.has_value());
    EXPECT_EQ(moved.error().kind(), AppError::Kind::Io);
    EXPECT_FALSE(std::filesystem::exists(target));
  }
  EXPECT_EQ(read_all(secret), "not the download");
}

TEST(WriteNewFilesTest, FlushesEveryFileAndNeverOverwrites) {
  TempDir dir;
  RecordingOps ops;
  const FileWrite files[] = {{dir.path() / "config.toml", "c"}, {dir.path() / "auth.json", "a"}};
  ASSERT_OK(write_new_files(files, ops));
  EXPECT_EQ(ops.events, (std::vector<std::string>{"write config.toml", "write auth.json",
                                                  "sync config.toml", "sync auth.json"}));
  EXPECT_EQ(read_all(dir.path() / "auth.json"), "a");
  EXPECT_EQ(mode_of(dir.path() / "auth.json"), 0600u);

  const FileWrite existing[] = {{dir.path() / "config.toml", "other"}};
  ASSERT_FALSE(write_new_files(existing).has_value());
  EXPECT_EQ(read_all(dir.path() / "config.toml"), "c");
}

TEST(ReadFileTest, MissingFileIsIoWithTheSystemText) {
  TempDir dir;
  auto r = read_file(dir.path() / "nope");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "文件操作失败：No such file or directory");
}

// Something else put where a file was expected: refused at once, never waited on.
TEST(ReadFileTest, OnlyRegularFilesAreRead) {
  TempDir dir;
  const auto pipe = dir.path() / "settings.json";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  const auto folder = dir.path() / "config";
  std::filesystem::create_directory(folder);
  const auto linked = dir.path() / "linked.json";
  write_all(dir.path() / "real.json", "{}");
  std::filesystem::create_symlink("real.json", linked);

  auto from_pipe = read_file(pipe);
  ASSERT_FALSE(from_pipe.has_value());
  EXPECT_EQ(from_pipe.error().display(), "文件操作失败：Invalid argument");
  {
    // A writer that never writes: opening no longer waits for one, reading would wait for data.
    UniqueFd writer(::open(pipe.c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_TRUE(writer);
    EXPECT_FALSE(read_file(pipe).has_value());
  }
  auto from_folder = read_file(folder);
  ASSERT_FALSE(from_folder.has_value());
  EXPECT_EQ(from_folder.error().display(), "文件操作失败：Is a directory");
  auto through_link = read_file(linked);
  ASSERT_OK(through_link);
  EXPECT_EQ(*through_link, "{}");
}

TEST(ReadSmallFileTest, ReadsUpToItsLimitAndNothingElse) {
  TempDir dir;
  struct Case {
    std::string_view name;
    std::size_t size;
    bool read;
  };
  const Case cases[] = {
      {"empty", 0, true},
      {"at the limit", 100, true},
      {"one byte more", 101, false},
      {"far larger", 10'000'000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto file = dir.path() / "registry.json";
    write_all(file, std::string(c.size, 'x'));
    auto r = read_small_file(file, 100);
    if (c.read) {
      ASSERT_OK(r);
      EXPECT_EQ(r->size(), c.size);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().display(), "文件操作失败：File too large");
    }
  }
  const auto pipe = dir.path() / "pipe.json";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  EXPECT_FALSE(read_small_file(pipe, 100).has_value());
}

// "file", "folder", "pipe", "link" (to the file) and "dangling" (a link to nothing).
void plant_every_kind_of_entry(const std::filesystem::path& dir) {
  write_all(dir / "file", "x");
  std::filesystem::create_directory(dir / "folder");
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  std::filesystem::create_symlink(dir / "file", dir / "link");
  std::filesystem::create_symlink(dir / "gone", dir / "dangling");
}

TEST(RegularFileAtTest, FollowsLinksAndTakesNothingElseForAFile) {
  TempDir dir;
  plant_every_kind_of_entry(dir.path());
  struct Case {
    std::string_view name;
    bool regular;
  };
  const Case cases[] = {
      {"file", true},  {"link", true},      {"folder", false},
      {"pipe", false}, {"dangling", false}, {"missing", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(regular_file_at(dir.path() / c.name), c.regular);
  }
  // A path that cannot be looked at is no file, without an exception.
  EXPECT_FALSE(regular_file_at(dir.path() / "file" / "below"));
}

// Through a link (`Follow`) a dangling one is nothing; the entry itself (`Replace`) is any link.
TEST(ExistsTest, ALinkCountsByTheRuleAWriteWithTheSameLinksFollows) {
  TempDir dir;
  plant_every_kind_of_entry(dir.path());
  struct Case {
    std::string_view name;
    bool followed;        // exists(Follow)
    bool itself;          // exists(Replace)
    bool regular_itself;  // regular_file_at(Replace)
  };
  const Case cases[] = {
      {"file", true, true, true},          {"folder", true, true, false},
      {"pipe", true, true, false},         {"link", true, true, false},
      {"dangling", false, true, false},    {"missing", false, false, false},
      {"file/below", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(exists(dir.path() / c.name, Links::Follow), c.followed);
    EXPECT_EQ(exists(dir.path() / c.name, Links::Replace), c.itself);
    EXPECT_EQ(regular_file_at(dir.path() / c.name, Links::Replace), c.regular_itself);
  }
}

}  // namespace
}  // namespace velmo::fs
