// Installing a downloaded package: the bundle swapped whole, hostile packages refused with the
// bundle left as it was, and kills at every file-changing system call.

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/scope_guard.h"
#include "core/tar_test_support.h"
#include "platform/updater.h"
#include "platform/updater_test_support.h"

namespace velmo::updater {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using tar_test::dir;
using tar_test::file;
using tar_test::hardlink;
using tar_test::symlink;
using tar_test::TarEntry;
using updater_test::bundle_entries;
using updater_test::expected_bundle;
using updater_test::kApp;
using updater_test::names_in;
using updater_test::snapshot;
using updater_test::write_bundle;

class UpdaterInstallTest : public updater_test::UpdaterTest {
 protected:
  UpdaterInstallTest() {
    // The installed version: another program and resource, a file the new one drops.
    std::vector<TarEntry> old = bundle_entries("0.2.6");
    old.push_back(file(kApp + "/Contents/Resources/retired.txt", "only in 0.2.6"));
    write_bundle(old, bundle());
    m_old = snapshot(bundle());
  }

  // The package of `entries`, published, found and downloaded with its signature checked, as
  // the update to `offered`.
  Package downloaded(const std::vector<TarEntry>& entries, const std::string& offered = "0.3.0") {
    const std::string package = tar_test::make_tar_gz(entries);
    m_feed.publish("0.3.0", package, sign(package));
    const auto found = m_updater->check(30s);
    EXPECT_TRUE(found.has_value() && found->has_value());
    Update update = **found;
    update.version = offered;
    return VELMO_MUST(m_updater->download(update, 30s, nullptr));
  }

  std::unique_ptr<Updater> m_updater = make_updater();
  std::map<std::string, std::string> m_old;
};

TEST_F(UpdaterInstallTest, SwapsTheBundleForThePackagesAndRemovesTheOldOne) {
  const auto entries = bundle_entries("0.3.0");
  const Package package = downloaded(entries);
  struct stat before {};
  ASSERT_EQ(::stat(bundle().c_str(), &before), 0);

  ASSERT_OK(m_updater->install(package));

  EXPECT_EQ(snapshot(bundle()), expected_bundle(entries));
  EXPECT_EQ(names_in(bundle().parent_path()), std::vector<std::string>{kApp});
  struct stat after {};
  ASSERT_EQ(::stat(bundle().c_str(), &after), 0);
  EXPECT_NE(after.st_ino, before.st_ino) << "a new folder takes the bundle's place";
  EXPECT_EQ(after.st_mode & 07777, 0755u) << "the bundle keeps its permissions";
  // The same package installs again over itself.
  ASSERT_OK(m_updater->install(package));
  EXPECT_EQ(snapshot(bundle()), expected_bundle(entries));
}

// Packages that pass their signature but not the unpacking checks: nothing is installed, the
// staging folder is gone, and the error names the entry.
TEST_F(UpdaterInstallTest, RefusesHostilePackagesAndLeavesTheBundleAsItWas) {
  const auto good = bundle_entries("0.3.0");
  auto with = [&](std::vector<TarEntry> extra, bool first = false) {
    std::vector<TarEntry> entries = good;
    entries.insert(first ? entries.begin() : entries.end(), extra.begin(), extra.end());
    return entries;
  };
  auto without_program = [&] {
    std::vector<TarEntry> entries = good;
    std::erase_if(entries, [](const TarEntry& e) { return e.path.ends_with("/velmo-desktop"); });
    return entries;
  };
  const std::string fifo = kApp + "/Contents/fifo";
  struct Case {
    std::string_view name;
    std::vector<TarEntry> entries;
    std::string error;
  };
  const Case cases[] = {
      {"a parent reference", with({file("../escaped.txt", "x")}),
       "the update package holds an unsafe path: ../escaped.txt"},
      {"a parent reference inside the bundle", with({file(kApp + "/Contents/../../escaped", "x")}),
       "the update package holds an unsafe path: " + kApp + "/Contents/../../escaped"},
      {"an absolute path", with({file("/tmp/escaped", "x")}),
       "the update package holds an unsafe path: /tmp/escaped"},
      {"a tar bomb: files beside the bundle folder", with({file("README.txt", "x")}, true),
       "the update package holds a file outside " + kApp + ": README.txt"},
      {"a link out of the bundle", with({symlink(kApp + "/Contents/passwd", "/etc/passwd")}),
       "the update package holds a link that leads outside its folder: " + kApp +
           "/Contents/passwd"},
      {"a link up and out", with({symlink(kApp + "/Contents/up", "../../..")}),
       "the update package holds a link that leads outside its folder: " + kApp + "/Contents/up"},
      {"a hard link to a file beside the bundle",
       with({hardlink(kApp + "/Contents/h", "other/file")}),
       "the update package holds a link that leads outside its folder: " + kApp + "/Contents/h"},
      {"a write through a link",
       with({symlink(kApp + "/Contents/via", "Resources"), file(kApp + "/Contents/via/x", "x")}),
       "the update package writes through a link: " + kApp + "/Contents/via/x"},
      {"a pipe", with({TarEntry{fifo, archive::EntryType::Other, "", 0644, 0, ""}}),
       "the update package holds a device, pipe or socket: " + fifo},
      {"no program", without_program(),
       "the update package holds no application: " + kApp + "/" + std::string(kBundleProgram) +
           " is missing"},
      {"the bundle folder is a file",
       {file(kApp, "x")},
       "the update package holds no folder " + kApp + ": " + kApp},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Package package = downloaded(c.entries);
    const auto installed = m_updater->install(package);
    ASSERT_FALSE(installed.has_value());
    EXPECT_EQ(installed.error().display(), c.error);
    EXPECT_EQ(snapshot(bundle()), m_old);
    EXPECT_EQ(names_in(bundle().parent_path()), std::vector<std::string>{kApp});
    EXPECT_FALSE(stdfs::exists(m_dir.path() / "escaped.txt"));
  }
}

// A signed package is signed for good: one that is not the version it is offered as, or not
// newer than the running one, would roll the application back. Nothing is swapped.
TEST_F(UpdaterInstallTest, RefusesAPackageThatDoesNotDeclareTheOfferedNewerVersion) {
  auto with_info = [](std::string plist) {
    std::vector<TarEntry> entries = bundle_entries("0.3.0");
    std::erase_if(entries, [](const TarEntry& e) { return e.path == updater_test::kInfoPlist; });
    if (!plist.empty()) entries.push_back(file(updater_test::kInfoPlist, plist));
    return entries;
  };
  const std::string where = "the update package declares no version: " + updater_test::kInfoPlist;
  struct Case {
    std::string_view name;
    std::vector<TarEntry> entries;
    std::string offered;
    std::string error;
  };
  const Case cases[] = {
      {"an old package offered as new", bundle_entries("0.2.5"), "9.9.9",
       "the update package holds version 0.2.5, not the offered 9.9.9"},
      {"the running version offered as new", bundle_entries("0.2.6"), "0.3.0",
       "the update package holds version 0.2.6, not the offered 0.3.0"},
      {"a newer package offered as another", bundle_entries("0.3.1"), "0.3.0",
       "the update package holds version 0.3.1, not the offered 0.3.0"},
      {"the running version", bundle_entries("0.2.6"), "0.2.6",
       "the update package's version 0.2.6 is not newer than the running 0.2.6"},
      {"an older version", bundle_entries("0.2.5"), "0.2.5",
       "the update package's version 0.2.5 is not newer than the running 0.2.6"},
      {"no Info.plist", with_info(""), "0.3.0", where + " is missing"},
      {"no short version string",
       with_info(updater_test::info_plist({{"CFBundleVersion", "0.3.0"}})), "0.3.0",
       where + " holds no CFBundleShortVersionString"},
      {"an Info.plist that is no property list", with_info("0.3.0\n"), "0.3.0",
       where + " holds no CFBundleShortVersionString"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto installed = m_updater->install(downloaded(c.entries, c.offered));
    ASSERT_FALSE(installed.has_value());
    EXPECT_EQ(installed.error().display(), c.error);
    EXPECT_EQ(snapshot(bundle()), m_old);
    EXPECT_EQ(names_in(bundle().parent_path()), std::vector<std::string>{kApp});
  }
}

TEST_F(UpdaterInstallTest, RemovesWhatAKilledInstallLeftWithoutFollowingItsLinks) {
  const stdfs::path staging = Updater::staging_folder(bundle());
  EXPECT_EQ(staging.filename(), "." + kApp + ".update");
  const stdfs::path outside = m_dir.path() / "outside";
  testing::write_all(outside / "keep.txt", "not ours");
  stdfs::create_directories(staging / kApp / "Contents");
  testing::write_all(staging / kApp / "Contents" / "half", "half a bundle");
  stdfs::create_directory_symlink(outside, staging / "link");

  const auto entries = bundle_entries("0.3.0");
  ASSERT_OK(m_updater->install(downloaded(entries)));
  EXPECT_EQ(snapshot(bundle()), expected_bundle(entries));
  EXPECT_EQ(names_in(bundle().parent_path()), std::vector<std::string>{kApp});
  EXPECT_EQ(testing::read_all(outside / "keep.txt"), "not ours");
}

TEST_F(UpdaterInstallTest, MissingBundleIsAnErrorAndNothingIsUnpacked) {
  const Package package = downloaded(bundle_entries("0.3.0"));
  stdfs::remove_all(bundle());
  const auto installed = m_updater->install(package);
  ASSERT_FALSE(installed.has_value());
  EXPECT_EQ(installed.error().display(), "文件操作失败：No such file or directory");
  EXPECT_TRUE(names_in(bundle().parent_path()).empty());
}

// ---------------------------------------------------------------------------------------------
// Kills

// Whether a system call changes files: writes, creations, removals, renames, links, modes,
// times and flushes. An open counts when it may create or truncate.
bool changes_files(std::uint64_t nr, const std::uint64_t (&args)[6]) {
  switch (nr) {
    case SYS_openat:
      return (args[2] & (O_CREAT | O_TRUNC | O_TMPFILE)) != 0;
#ifdef SYS_open
    case SYS_open:
      return (args[1] & (O_CREAT | O_TRUNC | O_TMPFILE)) != 0;
    case SYS_creat:
    case SYS_mkdir:
    case SYS_rmdir:
    case SYS_unlink:
    case SYS_rename:
    case SYS_link:
    case SYS_symlink:
    case SYS_chmod:
#endif
    case SYS_write:
    case SYS_pwrite64:
    case SYS_writev:
    case SYS_pwritev:
    case SYS_pwritev2:
    case SYS_ftruncate:
    case SYS_truncate:
    case SYS_fallocate:
    case SYS_mkdirat:
    case SYS_unlinkat:
    case SYS_renameat:
    case SYS_renameat2:
    case SYS_linkat:
    case SYS_symlinkat:
    case SYS_fchmod:
    case SYS_fchmodat:
    case SYS_utimensat:
    case SYS_fsync:
    case SYS_fdatasync:
    case SYS_syncfs:
    case SYS_sync_file_range:
      return true;
    default:
      return false;
  }
}

enum class Then { Kill, Resume };

// Runs `body` in a child traced with ptrace. As the child enters its `step`-th file-changing
// system call, before the kernel carries it out, `at_step` runs with the child held there and
// says whether it is killed with SIGKILL or goes on. True when it was killed; false when it
// ended, which must be with success.
bool traced_to_system_call(int step, const std::function<bool()>& body,
                           const std::function<Then()>& at_step) {
  const pid_t child = ::fork();
  if (child == 0) {
    if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) ::_exit(3);
    ::raise(SIGSTOP);
    ::_exit(body() ? 0 : 1);
  }
  int status = 0;
  EXPECT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSTOPPED(status));
  EXPECT_EQ(::ptrace(PTRACE_SETOPTIONS, child, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL),
            0);
  int seen = 0;
  int pass_on = 0;
  for (;;) {
    if (::ptrace(PTRACE_SYSCALL, child, nullptr, pass_on) != 0) {
      ADD_FAILURE() << "ptrace: " << std::strerror(errno);
      ::kill(child, SIGKILL);
    }
    pass_on = 0;
    EXPECT_EQ(::waitpid(child, &status, 0), child);
    if (WIFEXITED(status)) {
      EXPECT_EQ(WEXITSTATUS(status), 0) << "the operation failed";
      return false;
    }
    if (WIFSIGNALED(status)) {
      ADD_FAILURE() << "the child died of signal " << WTERMSIG(status);
      return false;
    }
    if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
      pass_on = WSTOPSIG(status);
      continue;
    }
    __ptrace_syscall_info info{};
    EXPECT_GT(::ptrace(PTRACE_GET_SYSCALL_INFO, child, sizeof info, &info), 0);
    if (info.op == PTRACE_SYSCALL_INFO_ENTRY && changes_files(info.entry.nr, info.entry.args) &&
        ++seen == step && at_step() == Then::Kill) {
      ::kill(child, SIGKILL);
      EXPECT_EQ(::waitpid(child, &status, 0), child);
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
      return true;
    }
  }
}

bool killed_before_system_call(int step, const std::function<bool()>& body) {
  return traced_to_system_call(step, body, [] { return Then::Kill; });
}

using UpdaterInstallSlowTest = UpdaterInstallTest;

// An install killed as it enters any of its file-changing system calls leaves the old bundle
// or the new one whole at the bundle's path; an install killed again from what the first left
// does too; the next start removes the staging folder it left, and the next install finishes
// the update and leaves nothing beside the bundle.
TEST_F(UpdaterInstallSlowTest, KilledInstallLeavesAWholeBundleAndTheNextStartCleansUp) {
  const auto entries = bundle_entries("0.3.0");
  const Package package = downloaded(entries);
  const auto new_bundle = expected_bundle(entries);
  const stdfs::path saved = m_dir.path() / "saved";
  stdfs::copy(bundle(), saved, stdfs::copy_options::recursive | stdfs::copy_options::copy_symlinks);

  auto whole = [&](std::string_view when) {
    const auto now = snapshot(bundle());
    EXPECT_TRUE(now == m_old || now == new_bundle) << when << ": a partial bundle";
    return now == new_bundle;
  };
  auto install = [&] { return m_updater->install(package).has_value(); };
  std::set<bool> outcomes;
  int step = 1;
  for (;; ++step) {
    SCOPED_TRACE("killed at file-changing call " + std::to_string(step));
    stdfs::remove_all(bundle().parent_path());
    stdfs::create_directories(bundle().parent_path());
    stdfs::copy(saved, bundle(),
                stdfs::copy_options::recursive | stdfs::copy_options::copy_symlinks);

    const bool killed = killed_before_system_call(step, install);
    outcomes.insert(whole("after the kill"));
    if (killed) {
      static_cast<void>(killed_before_system_call(step, install));
      whole("after a second kill");
    }
    ASSERT_OK(m_updater->remove_stale_staging());
    EXPECT_EQ(names_in(bundle().parent_path()), std::vector<std::string>{kApp});
    whole("after the next start");
    ASSERT_OK(m_updater->install(package));
    EXPECT_EQ(snapshot(bundle()), new_bundle);
    EXPECT_EQ(names_in(bundle().parent_path()), std::vector<std::string>{kApp});
    if (!killed) break;
  }
  EXPECT_GT(step, static_cast<int>(entries.size()));
  EXPECT_EQ(outcomes, (std::set<bool>{false, true})) << "kills before and after the exchange";
}

}  // namespace
}  // namespace velmo::updater

namespace velmo::updater {
namespace {

// A start while an install runs (in another process, held inside its unpacking) leaves the
// staging folder to it, and the install finishes.
TEST_F(UpdaterInstallTest, AStartLeavesTheStagingFolderOfARunningInstall) {
  const auto entries = bundle_entries("0.3.0");
  const Package package = downloaded(entries);
  const stdfs::path staging = Updater::staging_folder(bundle());
  bool checked = false;
  const bool killed = traced_to_system_call(
      4, [&] { return m_updater->install(package).has_value(); },
      [&] {
        EXPECT_TRUE(stdfs::is_directory(staging)) << "the install has begun unpacking";
        EXPECT_OK(make_updater()->remove_stale_staging());
        EXPECT_TRUE(stdfs::is_directory(staging));
        checked = true;
        return Then::Resume;
      });
  EXPECT_FALSE(killed);
  EXPECT_TRUE(checked);
  EXPECT_EQ(snapshot(bundle()), expected_bundle(entries));
  EXPECT_EQ(names_in(bundle().parent_path()), std::vector<std::string>{kApp});
}

// What this process writes to its standard error while it lives.
class StandardErrorCapture {
 public:
  StandardErrorCapture() {
    std::fflush(stderr);
    m_saved = ::dup(STDERR_FILENO);
    const int file = ::open(m_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(file, STDERR_FILENO);
    ::close(file);
  }
  ~StandardErrorCapture() { restore(); }
  StandardErrorCapture(const StandardErrorCapture&) = delete;
  StandardErrorCapture& operator=(const StandardErrorCapture&) = delete;

  // What was written; the capture ends.
  std::string text() {
    restore();
    return testing::read_all(m_file);
  }

 private:
  void restore() {
    if (m_saved < 0) return;
    std::fflush(stderr);
    ::dup2(m_saved, STDERR_FILENO);
    ::close(m_saved);
    m_saved = -1;
  }

  testing::TempDir m_dir;
  stdfs::path m_file = m_dir.path() / "stderr";
  int m_saved = -1;
};

// What may stand at the staging name. Only a real folder of this user's is removed, at a start
// and before an install; nothing is removed through a link.
enum class Who { Anyone, Root };

struct StagingCase {
  std::string_view name;
  std::function<void(const stdfs::path& staging, const stdfs::path& outside)> plant;
  bool removed;
  Who who = Who::Anyone;
};

std::vector<StagingCase> staging_cases() {
  return {
      {"nothing there", [](const stdfs::path&, const stdfs::path&) {}, true},
      {"a killed install's folder, with a link out of it",
       [](const stdfs::path& staging, const stdfs::path& outside) {
         testing::write_all(staging / kApp / "Contents" / "half", "half a bundle");
         stdfs::create_directory_symlink(outside, staging / "link");
       },
       true},
      {"a link in its place",
       [](const stdfs::path& staging, const stdfs::path& outside) {
         stdfs::create_directory_symlink(outside, staging);
       },
       false},
      {"a file in its place",
       [](const stdfs::path& staging, const stdfs::path&) {
         testing::write_all(staging, "a file");
       },
       false},
      {"another user's folder",
       [](const stdfs::path& staging, const stdfs::path&) {
         testing::write_all(staging / "theirs", "x");
         EXPECT_EQ(::chown(staging.c_str(), 4242, 4242), 0);
       },
       false, Who::Root},
  };
}

// Why a case for `who` cannot be tried by this user; none when it can.
std::optional<std::string> why_left_out(Who who) {
  if (who == Who::Root && ::geteuid() != 0) return "only root can give a folder to another user";
  return std::nullopt;
}

std::string left_alone(const stdfs::path& staging) {
  return "the update's staging folder " + staging.string() +
         " is not a folder of this user's; it was left as it is";
}

TEST_F(UpdaterInstallTest, AStartRemovesOnlyAStaleStagingFolderOfItsOwnAndLogsWhatStays) {
  const stdfs::path staging = Updater::staging_folder(bundle());
  const stdfs::path outside = m_dir.path() / "outside";
  testing::write_all(outside / "keep.txt", "not ours");
  testing::CasesTried tried;
  for (const StagingCase& c : staging_cases()) {
    SCOPED_TRACE(c.name);
    if (const auto why = why_left_out(c.who)) {
      tried.left_out(c.name, *why);
      continue;
    }
    tried.ran(c.name);
    c.plant(staging, outside);
    StandardErrorCapture errors;
    const auto removed = m_updater->remove_stale_staging();
    const std::string logged = errors.text();
    EXPECT_EQ(removed.has_value(), c.removed);
    EXPECT_EQ(stdfs::exists(stdfs::symlink_status(staging)), !c.removed);
    if (removed.has_value()) {
      EXPECT_EQ(logged, "");
    } else {
      EXPECT_EQ(logged,
                "updater: left from an earlier update: " + removed.error().display() + "\n");
      EXPECT_EQ(removed.error().display(), left_alone(staging));
    }
    EXPECT_EQ(snapshot(bundle()), m_old);
    EXPECT_EQ(testing::read_all(outside / "keep.txt"), "not ours");
    std::error_code ec;
    stdfs::remove_all(staging, ec);
  }
  if (tried.none_ran()) GTEST_SKIP() << tried.summary();
}

// What stands at `path`, as a link, a file or a folder with its owner and what it holds.
std::string standing(const stdfs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return "nothing";
  if (S_ISLNK(st.st_mode)) return "link " + stdfs::read_symlink(path).string();
  if (!S_ISDIR(st.st_mode)) return "file " + testing::read_all(path);
  std::string folder = "folder of " + std::to_string(st.st_uid);
  for (const auto& [name, what] : snapshot(path))
    folder += "; " + name + " " + what;
  return folder;
}

TEST_F(UpdaterInstallTest, AnInstallRefusesToUnpackBesideAnythingButAFolderOfItsOwn) {
  const stdfs::path staging = Updater::staging_folder(bundle());
  const stdfs::path outside = m_dir.path() / "outside";
  testing::write_all(outside / "keep.txt", "not ours");
  testing::CasesTried tried;
  for (const StagingCase& c : staging_cases()) {
    // Refusals only: the removals are shown above, at a start and before an install.
    if (c.removed) continue;
    SCOPED_TRACE(c.name);
    if (const auto why = why_left_out(c.who)) {
      tried.left_out(c.name, *why);
      continue;
    }
    tried.ran(c.name);
    c.plant(staging, outside);
    const std::string planted = standing(staging);
    const auto installed = m_updater->install(downloaded(bundle_entries("0.3.0")));
    ASSERT_FALSE(installed.has_value());
    EXPECT_EQ(installed.error().display(), left_alone(staging));
    EXPECT_EQ(standing(staging), planted);
    EXPECT_EQ(snapshot(bundle()), m_old);
    EXPECT_EQ(testing::read_all(outside / "keep.txt"), "not ours");
    std::error_code ec;
    stdfs::remove_all(staging, ec);
  }
  if (tried.none_ran()) GTEST_SKIP() << tried.summary();
}

// ---------------------------------------------------------------------------------------------
// As a user bound by permission bits

constexpr uid_t kNobody = 65534;

// What a body run by `run_bound_by_permissions` did.
struct RunAsUser {
  // Why the body could not run as such a user; none when it ran.
  std::optional<std::string> not_run;
  bool succeeded = false;
  // What it wrote to standard error.
  std::string errors;
};

// Runs `body` in a child process as a user bound by permission bits, which root is not: this
// user, or for root nobody (65534), who is first given `folder` with everything in it. The child
// must reach `folder` and run `programs`. Tests run as root in CI, where a folder's mode stops
// no removal.
RunAsUser run_bound_by_permissions(const stdfs::path& folder,
                                   const std::vector<stdfs::path>& programs,
                                   const std::function<bool()>& body) {
  enum : int { kCannotBecome = 125, kCannotReach = 126 };
  const bool root = ::geteuid() == 0;
  if (root) {
    EXPECT_EQ(::lchown(folder.c_str(), kNobody, kNobody), 0);
    for (const auto& entry : stdfs::recursive_directory_iterator(folder)) {
      EXPECT_EQ(::lchown(entry.path().c_str(), kNobody, kNobody), 0) << entry.path();
    }
  }
  RunAsUser ran;
  int errors[2];
  if (::pipe2(errors, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe2: " << std::strerror(errno);
    return ran;
  }
  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(errors[1], STDERR_FILENO);
    if (root && (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
                 ::setresuid(kNobody, kNobody, kNobody) != 0)) {
      ::_exit(kCannotBecome);
    }
    // As a program the user started: a change of user leaves a process undumpable, which shuts
    // it out of its own /proc/self.
    ::prctl(PR_SET_DUMPABLE, 1);
    if (::access(folder.c_str(), R_OK | W_OK | X_OK) != 0) ::_exit(kCannotReach);
    for (const stdfs::path& program : programs) {
      if (::access(program.c_str(), X_OK) != 0) ::_exit(kCannotReach);
    }
    ::_exit(body() ? 0 : 1);
  }
  ::close(errors[1]);
  char buffer[4096];
  for (ssize_t n; (n = ::read(errors[0], buffer, sizeof buffer)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    ran.errors.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(errors[0]);
  int status = 0;
  EXPECT_EQ(::waitpid(child, &status, 0), child);
  const std::string who = root ? "nobody (65534)" : "this user";
  if (!WIFEXITED(status)) {
    ADD_FAILURE() << "the child ended without exiting: " << status;
  } else if (WEXITSTATUS(status) == kCannotBecome) {
    ran.not_run = "the test cannot become " + who;
  } else if (WEXITSTATUS(status) == kCannotReach) {
    ran.not_run = who + " cannot reach " + folder.string() + " or run what the test needs";
  }
  ran.succeeded = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return ran;
}

// A folder of the user's own inside the staging folder that the user may not list or change
// goes with it all the same; a link inside is removed, never followed; and a failure names the
// folder that stays.
TEST_F(UpdaterInstallTest, AStartRemovesTheStagingFolderWhateverTheModesOfItsOwnFoldersInside) {
  const stdfs::path staging = Updater::staging_folder(bundle());
  const stdfs::path applications = bundle().parent_path();
  const stdfs::path outside = m_dir.path() / "outside";
  testing::write_all(outside / "keep.txt", "not ours");
  ASSERT_EQ(::chmod(outside.c_str(), 0555), 0);
  // So that a user who is not root can remove the test's folder.
  const ScopeGuard reopen([&] { ::chmod(outside.c_str(), 0755); });
  // Innermost first, so that each mode is set while its parent may still be searched.
  const std::vector<std::pair<std::string, mode_t>> sealed = {
      {kApp + "/Contents/MacOS", 0},    {kApp + "/Contents", 0500}, {kApp, 0555},
      {"write-only/search-only", 0100}, {"write-only", 0300},
  };
  struct Case {
    std::string_view name;
    // The mode of the folder that holds the bundle and the staging folder.
    mode_t applications_mode;
    std::string error;
  };
  const Case cases[] = {
      {"folders of its own without write or search permission", 0755, ""},
      {"a folder beside the bundle that the user may not change", 0555,
       "the update's staging folder " + staging.string() +
           " could not be removed: 文件操作失败：Permission denied"},
  };
  testing::CasesTried tried;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::write_all(staging / kApp / std::string(kBundleProgram), "#!/bin/sh\n");
    testing::write_all(staging / "write-only" / "search-only" / "file", "x");
    stdfs::create_directory_symlink(outside, staging / kApp / "Contents" / "MacOS" / "link");
    for (const auto& [folder, mode] : sealed) {
      ASSERT_EQ(::chmod((staging / folder).c_str(), mode), 0) << folder;
    }
    ASSERT_EQ(::chmod(applications.c_str(), c.applications_mode), 0);

    const RunAsUser ran = run_bound_by_permissions(
        m_dir.path(), {}, [&] { return m_updater->remove_stale_staging().has_value(); });
    ASSERT_EQ(::chmod(applications.c_str(), 0755), 0);
    if (ran.not_run) {
      tried.left_out(c.name, *ran.not_run);
    } else {
      tried.ran(c.name);
      if (c.error.empty()) {
        EXPECT_TRUE(ran.succeeded) << ran.errors;
        EXPECT_EQ(ran.errors, "");
        EXPECT_EQ(names_in(applications), std::vector<std::string>{kApp});
      } else {
        EXPECT_FALSE(ran.succeeded);
        EXPECT_EQ(ran.errors, "updater: left from an earlier update: " + c.error + "\n");
        EXPECT_TRUE(stdfs::is_directory(stdfs::symlink_status(staging)));
      }
    }
    EXPECT_EQ(snapshot(bundle()), m_old);
    struct stat outside_now {};
    ASSERT_EQ(::stat(outside.c_str(), &outside_now), 0);
    EXPECT_EQ(outside_now.st_mode & 07777, 0555u) << "the link was followed";
    EXPECT_EQ(testing::read_all(outside / "keep.txt"), "not ours");
    // What a failed removal left, opened outermost first for a user who is not root.
    for (auto it = sealed.rbegin(); it != sealed.rend(); ++it) {
      ::chmod((staging / it->first).c_str(), 0755);
    }
    std::error_code ec;
    stdfs::remove_all(staging, ec);
  }
  if (tried.none_ran()) GTEST_SKIP() << tried.summary();
}

// An install gives the new bundle the installed one's mode. Over a bundle of mode 0555 it puts
// folders its owner may not empty into the staging folder; they go all the same, and once the
// bundle may be changed, the next update installs.
TEST_F(UpdaterInstallTest, AnInstallOverABundleOfMode0555LeavesNothingInTheNextOnesWay) {
  const auto entries = bundle_entries("0.3.0");
  const Package package = downloaded(entries);
  if (::geteuid() == 0) {
    // Downloaded by the user who installs it.
    ASSERT_EQ(::fchown(package.fd(), kNobody, kNobody), 0);
  }
  // The stand-in runs from a copy in the test's folder, which the user the install runs as can
  // reach: the build may lie in a home no one else may enter.
  const stdfs::path plist_buddy = m_dir.path() / "tools" / "PlistBuddy";
  stdfs::create_directories(plist_buddy.parent_path());
  stdfs::copy_file(stdfs::path(VELMO_MACOS_TOOLS_DIR) / "PlistBuddy", plist_buddy);
  platform::tools::set_override_for_testing(platform::tools::Tool::PlistBuddy,
                                            plist_buddy.string());
  const std::vector<stdfs::path> programs = {plist_buddy};
  const auto install = [&] {
    const auto installed = m_updater->install(package);
    if (!installed.has_value()) std::fprintf(stderr, "%s\n", installed.error().display().c_str());
    return installed.has_value();
  };

  ASSERT_EQ(::chmod(bundle().c_str(), 0555), 0);
  // Its answer is not what this test is about: what it leaves is.
  const RunAsUser first = run_bound_by_permissions(m_dir.path(), programs, install);
  if (first.not_run) GTEST_SKIP() << *first.not_run;
  EXPECT_EQ(names_in(bundle().parent_path()), std::vector<std::string>{kApp}) << first.errors;
  const auto now = snapshot(bundle());
  EXPECT_TRUE(now == m_old || now == expected_bundle(entries)) << "a partial bundle";

  ASSERT_EQ(::chmod(bundle().c_str(), 0755), 0);
  const RunAsUser second = run_bound_by_permissions(m_dir.path(), programs, [&] {
    return install() && m_updater->remove_stale_staging().has_value();
  });
  EXPECT_TRUE(second.succeeded) << second.errors;
  EXPECT_EQ(second.errors, "");
  EXPECT_EQ(snapshot(bundle()), expected_bundle(entries));
  EXPECT_EQ(names_in(bundle().parent_path()), std::vector<std::string>{kApp});
}

}  // namespace
}  // namespace velmo::updater
