#include "platform/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include "core/scope_guard.h"
#include "support/test_support.h"

namespace velmo::platform {
namespace {

using testing::TempDir;

// Records the launches a primary instance receives.
struct Launches {
  std::mutex mutex;
  std::vector<LaunchRequest> seen;

  std::function<void(LaunchRequest)> callback() {
    return [this](LaunchRequest launch) {
      std::scoped_lock lock(mutex);
      seen.push_back(std::move(launch));
    };
  }
  std::vector<LaunchRequest> taken() {
    std::scoped_lock lock(mutex);
    return seen;
  }
};

bool close_on_exec(int fd) {
  return fd >= 0 && (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0;
}

TEST(SingleInstanceTest, FirstLaunchOwnsAPrivateFolderWithCloseOnExecDescriptors) {
  TempDir tmp;
  const auto dir = tmp.path() / "guard";
  auto first = SingleInstance::acquire(dir, {{}, "/"});
  ASSERT_OK(first);
  EXPECT_TRUE(first->primary());
  struct ::stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // A restart by exec, or a child process, must never keep the lock or the socket.
  EXPECT_TRUE(close_on_exec(first->lock_fd_for_testing()));
  EXPECT_TRUE(close_on_exec(first->socket_fd_for_testing()));
}

TEST(SingleInstanceTest, SecondLaunchHandsItsArgumentsToTheFirst) {
  TempDir tmp;
  const auto dir = tmp.path() / "guard";
  Launches launches;
  auto first = SingleInstance::acquire(dir, {{}, "/"});
  ASSERT_OK(first);
  ASSERT_OK(first->listen(launches.callback()));

  // Arguments are bytes: empty ones, blanks and invalid UTF-8 arrive unchanged.
  const LaunchRequest launch{
      {"velmodesktop://apply-key?key_id=12&client=codex", "", "a b", std::string("\xff\xfe")},
      "/home/someone/work dir"};
  auto second = SingleInstance::acquire(dir, launch);
  ASSERT_OK(second);
  EXPECT_FALSE(second->primary());
  // The hand-over returns after the first instance has taken the launch.
  EXPECT_EQ(launches.taken(), std::vector<LaunchRequest>{launch});

  auto third = SingleInstance::acquire(dir, {{"--x"}, "/"});
  ASSERT_OK(third);
  EXPECT_FALSE(third->primary());
  EXPECT_EQ(launches.taken().size(), 2u);
}

TEST(SingleInstanceTest, NextLaunchIsPrimaryOnceTheFirstHasEnded) {
  TempDir tmp;
  const auto dir = tmp.path() / "guard";
  {
    auto first = SingleInstance::acquire(dir, {{}, "/"});
    ASSERT_OK(first);
    ASSERT_OK(first->listen([](LaunchRequest) {}));
  }
  auto next = SingleInstance::acquire(dir, {{}, "/"});
  ASSERT_OK(next);
  EXPECT_TRUE(next->primary());
}

TEST(SingleInstanceTest, ReplacesASocketLeftByAnInstanceThatDidNotEndCleanly) {
  TempDir tmp;
  const auto dir = tmp.path() / "guard";
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  // A socket file nobody listens on, as an exec'd or killed instance leaves it.
  int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const auto path = (dir / "instance.sock").string();
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(::bind(stale, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(stale);

  Launches launches;
  auto first = SingleInstance::acquire(dir, {{}, "/"});
  ASSERT_OK(first);
  ASSERT_TRUE(first->primary());
  ASSERT_OK(first->listen(launches.callback()));
  auto second = SingleInstance::acquire(dir, {{"again"}, "/"});
  ASSERT_OK(second);
  EXPECT_FALSE(second->primary());
  EXPECT_EQ(launches.taken().size(), 1u);
}

TEST(SingleInstanceTest, GivesUpWhenTheLockHolderNeverListens) {
  TempDir tmp;
  const auto dir = tmp.path() / "guard";
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  int holder = ::open((dir / "instance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);

  auto launch = SingleInstance::acquire(dir, {{}, "/"}, std::chrono::milliseconds(0));
  ASSERT_FALSE(launch.has_value());
  EXPECT_EQ(launch.error().display(),
            "文件操作失败：another instance holds the lock but does not answer");
  ::close(holder);
}

TEST(SingleInstanceTest, RefusesAFolderOthersCouldReach) {
  struct Case {
    std::string_view name;
    std::function<void(const std::filesystem::path&)> prepare;
  };
  const Case cases[] = {
      {"open to the group",
       [](const std::filesystem::path& dir) {
         ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
         ASSERT_EQ(::chmod(dir.c_str(), 0750), 0);
       }},
      {"owned by another user",
       [](const std::filesystem::path& dir) {
         ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
         ASSERT_EQ(::chown(dir.c_str(), ::geteuid() + 4242, static_cast<gid_t>(-1)), 0);
       }},
      {"a symbolic link to a private folder",
       [](const std::filesystem::path& dir) {
         const auto real = dir.parent_path() / "real";
         ASSERT_EQ(::mkdir(real.c_str(), 0700), 0);
         std::filesystem::create_directory_symlink(real, dir);
       }},
      {"a file", [](const std::filesystem::path& dir) { testing::write_all(dir, "not a folder"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const auto dir = tmp.path() / "guard";
    c.prepare(dir);
    auto launch = SingleInstance::acquire(dir, {{}, "/"});
    EXPECT_FALSE(launch.has_value());
    EXPECT_FALSE(std::filesystem::exists(dir / "instance.lock"));
  }
}

TEST(SingleInstanceTest, RefusesASocketPathTooLongForTheSystem) {
  TempDir tmp;
  const auto dir = tmp.path() / std::string(120, 'd');
  auto launch = SingleInstance::acquire(dir, {{}, "/"});
  ASSERT_FALSE(launch.has_value());
  EXPECT_TRUE(launch.error().display().starts_with("the instance socket path is too long"));
}

TEST(InstanceDirTest, UsesTheRuntimeFolderOnlyWhenNoOneElseCanWriteToIt) {
  TempDir tmp;
  testing::ScopedHome home;
  const auto own = tmp.path() / "own";
  const auto readable = tmp.path() / "readable";
  const auto others = tmp.path() / "others";
  const auto writable = tmp.path() / "writable";
  for (const auto& [dir, mode] : {std::pair{own, 0700}, std::pair{readable, 0755},
                                  std::pair{others, 0700}, std::pair{writable, 01777}}) {
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(dir.c_str(), static_cast<mode_t>(mode)), 0);
  }
  ASSERT_EQ(::chown(others.c_str(), ::geteuid() + 4242, static_cast<gid_t>(-1)), 0);

  struct Case {
    std::string_view name;
    const char* runtime;
    std::filesystem::path expected;
  };
  const auto fallback = home.path() / "Library" / "Caches" / "app.velmo.desktop";
  const Case cases[] = {
      {"the user's own runtime folder", own.c_str(), own / "app.velmo.desktop"},
      {"readable by others, writable by no one else", readable.c_str(),
       readable / "app.velmo.desktop"},
      {"another user's folder", others.c_str(), fallback},
      {"a shared folder like /tmp", writable.c_str(), fallback},
      {"a missing folder", (tmp.path() / "missing").c_str(), fallback},
      {"relative", "run", fallback},
      {"empty", "", fallback},
      {"unset", nullptr, fallback},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ScopedEnv env("XDG_RUNTIME_DIR", c.runtime);
    auto dir = instance_dir("app.velmo.desktop");
    ASSERT_OK(dir);
    EXPECT_EQ(*dir, c.expected);
  }
}

TEST(SingleInstanceTest, AnotherUsersFolderInTmpDoesNotStopTheStart) {
  // Without a runtime folder the guard once lived at /tmp/<identifier>-<uid>, a name any local
  // user could take first.
  const std::string identifier = "app.velmo.test-" + std::to_string(::getpid());
  const std::filesystem::path squatted = "/tmp/" + identifier + "-" + std::to_string(::geteuid());
  ASSERT_EQ(::mkdir(squatted.c_str(), 0700), 0);
  ScopeGuard remove([&] { ::rmdir(squatted.c_str()); });
  ASSERT_EQ(::chown(squatted.c_str(), ::geteuid() + 4242, static_cast<gid_t>(-1)), 0);
  testing::ScopedEnv runtime("XDG_RUNTIME_DIR", nullptr);
  testing::ScopedHome home;

  auto dir = instance_dir(identifier);
  ASSERT_OK(dir);
  Launches launches;
  auto first = SingleInstance::acquire(*dir, {{}, "/"});
  ASSERT_OK(first);
  EXPECT_TRUE(first->primary());
  ASSERT_OK(first->listen(launches.callback()));
  auto second = SingleInstance::acquire(*instance_dir(identifier), {{"again"}, "/"});
  ASSERT_OK(second);
  EXPECT_FALSE(second->primary());
  EXPECT_EQ(launches.taken().size(), 1u);
}

TEST(DeepLinkUrlsTest, PicksTheSchemesLinksInOrder) {
  const std::vector<std::string> args = {
      "--flag",
      "velmodesktop://apply-key?key_id=1&client=codex",
      "https://velmo.example/",
      "VelmoDesktop://auth/callback?code=x",
      "velmodesktop",
      "velmodesktopx://other",
      "velmodesktop:",
  };
  EXPECT_EQ(deep_link_urls(args, "velmodesktop"),
            (std::vector<std::string>{"velmodesktop://apply-key?key_id=1&client=codex",
                                      "VelmoDesktop://auth/callback?code=x", "velmodesktop:"}));
}

}  // namespace
}  // namespace velmo::platform
