/*
 * Tests the single-instance guard. In a private folder, the first acquirer holds instance.lock and
 * listens on instance.sock; later acquirers connect and send their LaunchRequest, which is the
 * working folder and then each argument, each followed by a NUL. A later acquirer returns once the
 * running instance answers "k", or fails with the reason after "r". Launches collects what a
 * primary's listen callback receives. FakeInstance takes the primary's side by hand, so a test can
 * drop, refuse or delay connections. Further tests cover the connection bound, the peer time
 * limit, the launch size bound, folder checks, instance_dir's choice of folder and deep_link_urls.
 */
#include "platform/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/fs.h"
#include "core/scope_guard.h"
#include "support/test_support.h"

namespace velmo::platform {
namespace {

using testing::TempDir;

// Records the launches a primary instance receives.
struct Launches {
  // Guards seen, because the callback can run while the test thread reads through taken.
  std::mutex mutex;
  std::vector<LaunchRequest> seen;

  std::function<void(LaunchRequest)> callback() {
    return [this](LaunchRequest launch) {
      std::scoped_lock lock(mutex);
      seen.push_back(std::move(launch));
    };
  }
  // Returns a copy taken under the lock, so the caller can compare it without holding the mutex.
  std::vector<LaunchRequest> taken() {
    std::scoped_lock lock(mutex);
    return seen;
  }
};

// A negative descriptor counts as not close-on-exec, so a missing descriptor fails the check
// instead of passing it.
bool close_on_exec(int fd) {
  return fd >= 0 && (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0;
}

TEST(SingleInstanceTest, FirstLaunchOwnsAPrivateFolderWithCloseOnExecDescriptors) {
  TempDir tmp;
  const auto dir = tmp.path() / "guard";
  // The launch is empty arguments with "/" as the working folder; the primary never sends it
  // anywhere.
  auto first = SingleInstance::acquire(dir, {{}, "/"});
  ASSERT_OK(first);
  EXPECT_TRUE(first->primary());
  struct ::stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  // Only the permission bits are compared: owner read, write and search, and nothing for group or
  // others.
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
  // The second acquire sees the lock taken, so it sends its launch and is not primary.
  auto second = SingleInstance::acquire(dir, launch);
  ASSERT_OK(second);
  EXPECT_FALSE(second->primary());
  // The hand-over returns after the first instance has taken the launch.
  EXPECT_EQ(launches.taken(), std::vector<LaunchRequest>{launch});

  // A third launch reaches the same primary, which shows that the listener keeps serving after its
  // first launch.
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
  // The size includes the trailing NUL; the path under a TempDir fits within sun_path.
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
  // The test holds the lock itself but never creates a listening socket, so a connection attempt
  // cannot succeed.
  int holder = ::open((dir / "instance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);

  // The third argument is how long acquire keeps trying to reach the lock holder; with zero it
  // gives up at once with the error below.
  auto launch = SingleInstance::acquire(dir, {{}, "/"}, std::chrono::milliseconds(0));
  ASSERT_FALSE(launch.has_value());
  EXPECT_EQ(launch.error().display(),
            "文件操作失败：another instance holds the lock but does not answer");
  ::close(holder);
}

// A connection to the instance socket in `dir`, as any program of the user's could open one.
fs::UniqueFd connect_to(const std::filesystem::path& dir) {
  // Connects as a bare client, without SingleInstance, so the test controls exactly what is sent
  // and when.
  fs::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const auto path = (dir / "instance.sock").string();
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0)
      << std::strerror(errno);
  return fd;
}

// Whether the running instance has closed this connection: waits for it, up to a limit that
// only guards against a hung test.
bool closed_by_instance(int fd) {
  // Readable covers both incoming data and the peer closing; recv then tells them apart.
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 30'000) != 1) return false;
  char byte = 0;
  const ssize_t n = ::recv(fd, &byte, 1, 0);
  // An orderly close reads 0 bytes, and a close with unread data may report ECONNRESET instead.
  // Any byte received, or a poll timeout, counts as not closed.
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

// A zero timeout asks only about the current state: no data and no close means the instance still
// holds the connection.
bool still_open(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 0;
}

TEST(SingleInstanceTest, ALaunchIsTakenWhilePeersThatSendNothingOrTrickleHoldTheirConnections) {
  struct Case {
    std::string_view name;
    std::function<std::vector<fs::UniqueFd>(const std::filesystem::path&)> peers;
  };
  // The first case holds kMaxPeers + 8 idle connections. The second holds one that sent 26 bytes:
  // "/home", a NUL, and the start of an argument with no NUL after it.
  const Case cases[] = {
      {"more idle peers than are served at once",
       [](const std::filesystem::path& dir) {
         std::vector<fs::UniqueFd> peers;
         for (std::size_t i = 0; i < SingleInstance::kMaxPeers + 8; ++i)
           peers.push_back(connect_to(dir));
         return peers;
       }},
      {"a peer that sent part of a launch and stalls",
       [](const std::filesystem::path& dir) {
         std::vector<fs::UniqueFd> peers;
         peers.push_back(connect_to(dir));
         const std::string part("/home\0velmodesktop://apply", 26);
         EXPECT_EQ(::send(peers.back().get(), part.data(), part.size(), MSG_NOSIGNAL),
                   static_cast<ssize_t>(part.size()));
         return peers;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const auto dir = tmp.path() / "guard";
    Launches launches;
    auto first = SingleInstance::acquire(dir, {{}, "/"});
    ASSERT_OK(first);
    ASSERT_OK(first->listen(launches.callback()));
    // held lives until the end of the iteration, so these connections stay open while the later
    // launch is handed over.
    const std::vector<fs::UniqueFd> held = c.peers(dir);

    // A sign-in callback comes this way: it must neither fail nor be lost.
    const LaunchRequest launch{{"velmodesktop://auth/callback?code=c&state=s"}, "/home/someone"};
    auto later = SingleInstance::acquire(dir, launch);
    ASSERT_OK(later);
    EXPECT_FALSE(later->primary());
    EXPECT_EQ(launches.taken(), std::vector<LaunchRequest>{launch});
  }
}

// With kMaxPeers + 1 connections, the instance closes only the earliest, peers[0], and keeps the
// other kMaxPeers open.
TEST(SingleInstanceTest, APeerBeyondTheBoundMakesTheOldestLetGo) {
  TempDir tmp;
  const auto dir = tmp.path() / "guard";
  auto first = SingleInstance::acquire(dir, {{}, "/"});
  ASSERT_OK(first);
  ASSERT_OK(first->listen([](LaunchRequest) {}));
  std::vector<fs::UniqueFd> peers;
  for (std::size_t i = 0; i < SingleInstance::kMaxPeers + 1; ++i)
    peers.push_back(connect_to(dir));
  EXPECT_TRUE(closed_by_instance(peers[0].get()));
  for (std::size_t i = 1; i < peers.size(); ++i)
    EXPECT_TRUE(still_open(peers[i].get())) << i;
}

TEST(SingleInstanceTest, APeerIsLetGoOnceItsTimeIsUp) {
  TempDir tmp;
  const auto dir = tmp.path() / "guard";
  Launches launches;
  auto first = SingleInstance::acquire(dir, {{}, "/"});
  ASSERT_OK(first);
  // A 50 ms limit makes the timeout observable without a long wait; the single "/" byte never
  // completes a launch.
  first->set_peer_limit_for_testing(std::chrono::milliseconds(50));
  ASSERT_OK(first->listen(launches.callback()));
  fs::UniqueFd stalled = connect_to(dir);
  ASSERT_EQ(::send(stalled.get(), "/", 1, MSG_NOSIGNAL), 1);
  EXPECT_TRUE(closed_by_instance(stalled.get()));
  // Letting the peer go must not deliver the partial launch to the callback.
  EXPECT_TRUE(launches.taken().empty());
}

// A running instance of the test's own: it holds the lock and listens on the instance socket in
// `dir`, and the test plays its side of each connection.
struct FakeInstance {
  // Same layout SingleInstance expects: a 0700 folder, instance.lock under an exclusive
  // non-blocking flock, and instance.sock listening with a backlog of 8. The listener is
  // non-blocking, so accept relies on poll first.
  explicit FakeInstance(const std::filesystem::path& dir) {
    EXPECT_EQ(::mkdir(dir.c_str(), 0700), 0);
    lock.reset(::open((dir / "instance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    EXPECT_EQ(::flock(lock.get(), LOCK_EX | LOCK_NB), 0);
    listener.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const auto path = (dir / "instance.sock").string();
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    EXPECT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(listener.get(), 8), 0);
  }

  // The next connection, waiting for it up to a limit that only guards against a hung test.
  fs::UniqueFd accept() {
    pollfd p{listener.get(), POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 30'000), 1);
    // An invalid descriptor results if nothing arrived in time; callers check it with ASSERT_TRUE.
    return fs::UniqueFd(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  }
  // Whether a connection is waiting to be accepted.
  bool connection_waiting() {
    pollfd p{listener.get(), POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
  }

  fs::UniqueFd lock;
  fs::UniqueFd listener;
};

TEST(SingleInstanceTest, ALaunchLetGoBeforeItWasTakenIsSentAgain) {
  TempDir tmp;
  const auto dir = tmp.path() / "guard";
  // It lets the first connection go without an answer (as it does with the oldest of too many),
  // and takes the second.
  FakeInstance instance(dir);
  const LaunchRequest launch{{"velmodesktop://apply-key?key_id=3&client=claude"}, "/"};
  // acquire blocks until it gets an answer, so it runs on another thread while this one plays the
  // instance.
  auto later = std::async(std::launch::async, [&] { return SingleInstance::acquire(dir, launch); });
  std::vector<std::string> received;
  for (int attempt = 0; attempt < 2; ++attempt) {
    fs::UniqueFd conn = instance.accept();
    ASSERT_TRUE(conn);
    received.push_back(testing::read_to_end(conn.get()));
    // The first connection is read and then closed without a byte back, and only the second gets
    // "k". acquire must therefore reconnect and send the whole launch again.
    if (attempt == 1) {
      ASSERT_EQ(::send(conn.get(), "k", 1, MSG_NOSIGNAL), 1);
    }
  }
  auto handed = later.get();
  ASSERT_OK(handed);
  EXPECT_FALSE(handed->primary());
  // 50 bytes: "/" and a NUL (2), the 46-byte argument and a NUL (47), giving 50.
  const std::string wire("/\0velmodesktop://apply-key?key_id=3&client=claude\0", 50);
  EXPECT_EQ(received, (std::vector<std::string>{wire, wire}));
}

// The launch's size as sent: the working folder "/" and one argument, each with a NUL after it.
LaunchRequest launch_of_size(std::size_t bytes) {
  // bytes - 3 letters plus "/" and two NULs give exactly bytes; for example 10 gives 7 letters, 1
  // + 1 + 7 + 1 = 10.
  return {{std::string(bytes - 3, 'a')}, "/"};
}

// The same reason text is used when the sender rejects a launch itself and when the running
// instance refuses one, as both tests below expect.
const std::string kTooLarge = "the launch is larger than the " +
                              std::to_string(SingleInstance::kMaxLaunchBytes) +
                              " bytes the running instance takes";

TEST(SingleInstanceTest, ALaunchOverTheBoundFailsWithItsReasonBeforeItConnects) {
  TempDir tmp;
  const auto dir = tmp.path() / "guard";
  FakeInstance instance(dir);
  // One byte over the bound. The size is checked before connecting, so no connection reaches the
  // fake instance.
  auto launch = SingleInstance::acquire(dir, launch_of_size(SingleInstance::kMaxLaunchBytes + 1));
  ASSERT_FALSE(launch.has_value());
  EXPECT_EQ(launch.error().display(),
            "this launch cannot be handed to the running instance: " + kTooLarge);
  EXPECT_FALSE(instance.connection_waiting());

  // One at the bound is sent.
  auto at_bound = std::async(std::launch::async, [&] {
    return SingleInstance::acquire(dir, launch_of_size(SingleInstance::kMaxLaunchBytes));
  });
  fs::UniqueFd conn = instance.accept();
  ASSERT_TRUE(conn);
  // A launch of exactly kMaxLaunchBytes arrives whole, and "k" lets acquire succeed.
  EXPECT_EQ(testing::read_to_end(conn.get()).size(), SingleInstance::kMaxLaunchBytes);
  ASSERT_EQ(::send(conn.get(), "k", 1, MSG_NOSIGNAL), 1);
  conn.reset();
  ASSERT_OK(at_bound.get());
}

TEST(SingleInstanceTest, ALaunchTheRunningInstanceRefusesEndsAtOnceWithItsReason) {
  struct Case {
    std::string_view name;
    std::size_t launch_bytes;
    // Whether the instance reads the launch to its end before it refuses it.
    bool reads_it;
  };
  // A launch too large for the socket's buffers is still being sent when the refusal comes.
  const Case cases[] = {
      {"once it was sent whole", 64, true},
      {"while it is being sent", SingleInstance::kMaxLaunchBytes, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const auto dir = tmp.path() / "guard";
    FakeInstance instance(dir);
    // The launch sizes are 64 bytes, read whole before refusing, and kMaxLaunchBytes, which the
    // instance refuses without reading, so the refusal arrives while the sender may still be
    // writing.
    auto later = std::async(std::launch::async, [&] {
      return SingleInstance::acquire(dir, launch_of_size(c.launch_bytes));
    });
    {
      fs::UniqueFd conn = instance.accept();
      ASSERT_TRUE(conn);
      if (c.reads_it) {
        EXPECT_EQ(testing::read_to_end(conn.get()).size(), c.launch_bytes);
      }
      // "r" marks a refusal, and the rest is the reason; its last byte is not valid UTF-8 and
      // shows up differently in the displayed error.
      const std::string refusal = "rnot now: \xff";
      ASSERT_EQ(::send(conn.get(), refusal.data(), refusal.size(), MSG_NOSIGNAL),
                static_cast<ssize_t>(refusal.size()));
    }
    auto handed = later.get();
    ASSERT_FALSE(handed.has_value());
    EXPECT_EQ(handed.error().display(),
              "the running instance refused this launch: not now: \xef\xbf\xbd");
    // The launch ended there: it connected once.
    EXPECT_FALSE(instance.connection_waiting());
  }
}

TEST(SingleInstanceTest, ARunningInstanceRefusesAPeerOverTheBoundWithTheReasonAndServesOthers) {
  TempDir tmp;
  const auto dir = tmp.path() / "guard";
  Launches launches;
  auto first = SingleInstance::acquire(dir, {{}, "/"});
  ASSERT_OK(first);
  ASSERT_OK(first->listen(launches.callback()));

  // Peers that send what they like, as any program of the user's may: a launch at the bound is
  // taken, one byte more is refused.
  struct Case {
    std::string_view name;
    std::string sent;
    std::string answer;
    std::size_t taken;
  };
  const LaunchRequest at_bound = launch_of_size(SingleInstance::kMaxLaunchBytes);
  // Builds the wire form by hand: "/" and a NUL, the argument, then its NUL, kMaxLaunchBytes in
  // all.
  std::string wire("/\0", 2);
  wire += at_bound.args[0];
  wire.push_back('\0');
  const Case cases[] = {
      {"at the bound", wire, "k", 1},
      {"one byte over", wire + 'a', "r" + kTooLarge, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::UniqueFd peer = connect_to(dir);
    std::string_view unsent = c.sent;
    // send may take only part of a large buffer, so the loop resends the rest until all of it is
    // written.
    while (!unsent.empty()) {
      const ssize_t n = ::send(peer.get(), unsent.data(), unsent.size(), MSG_NOSIGNAL);
      ASSERT_GT(n, 0) << std::strerror(errno);
      unsent.remove_prefix(static_cast<std::size_t>(n));
    }
    ::shutdown(peer.get(), SHUT_WR);
    std::string answer;
    char buf[1024];
    for (;;) {
      const ssize_t n = ::recv(peer.get(), buf, sizeof buf, 0);
      if (n <= 0) break;
      answer.append(buf, static_cast<std::size_t>(n));
    }
    EXPECT_EQ(answer, c.answer);
    // The over-bound peer gets "r" and the size reason, and the count stays 1: it was not
    // delivered.
    EXPECT_EQ(launches.taken().size(), c.taken);
  }

  // A proper launch after the refused peer still arrives, so one bad peer does not stop the
  // listener.
  const LaunchRequest launch{{"velmodesktop://auth/callback?code=c&state=s"}, "/home/someone"};
  auto later = SingleInstance::acquire(dir, launch);
  ASSERT_OK(later);
  EXPECT_FALSE(later->primary());
  EXPECT_EQ(launches.taken(), (std::vector<LaunchRequest>{at_bound, launch}));
}

TEST(SingleInstanceTest, RefusesAFolderOthersCouldReach) {
  struct Case {
    std::string_view name;
    std::function<void(const std::filesystem::path&)> prepare;
    // Giving a folder to another user takes root.
    bool root_only = false;
  };
  // Each case makes the folder unfit: group access, an owner other than the user, a symlink to an
  // otherwise fit folder, or a plain file. acquire must fail without creating instance.lock.
  const Case cases[] = {
      {"open to the group",
       [](const std::filesystem::path& dir) {
         ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
         ASSERT_EQ(::chmod(dir.c_str(), 0750), 0);
       }},
      {"owned by another user",
       [](const std::filesystem::path& dir) {
         ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
         // geteuid() + 4242 is just some uid other than the caller's; the chown succeeds only as
         // root, hence root_only.
         ASSERT_EQ(::chown(dir.c_str(), ::geteuid() + 4242, static_cast<gid_t>(-1)), 0);
       },
       true},
      {"a symbolic link to a private folder",
       [](const std::filesystem::path& dir) {
         const auto real = dir.parent_path() / "real";
         ASSERT_EQ(::mkdir(real.c_str(), 0700), 0);
         std::filesystem::create_directory_symlink(real, dir);
       }},
      {"a file", [](const std::filesystem::path& dir) { testing::write_all(dir, "not a folder"); }},
  };
  testing::CasesTried tried;
  for (const auto& c : cases) {
    if (c.root_only && ::geteuid() != 0) {
      tried.left_out(c.name, "only root can give a folder to another user");
      continue;
    }
    tried.ran(c.name);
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
  // A 120-character folder name alone exceeds the 108 bytes that sun_path holds on Linux, so the
  // socket path cannot fit.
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
  // Each folder is created as 0700 and then chmod'ed, so the umask does not change the intended
  // mode.
  for (const auto& [dir, mode] : {std::pair{own, 0700}, std::pair{readable, 0755},
                                  std::pair{others, 0700}, std::pair{writable, 01777}}) {
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(dir.c_str(), static_cast<mode_t>(mode)), 0);
  }
  // Only root can give the folder to another user.
  const bool others_given_away =
      ::geteuid() == 0 && ::chown(others.c_str(), ::geteuid() + 4242, static_cast<gid_t>(-1)) == 0;
  ASSERT_TRUE(others_given_away || ::geteuid() != 0);

  struct Case {
    std::string_view name;
    const char* runtime;
    std::filesystem::path expected;
  };
  const auto fallback = home.path() / "Library" / "Caches" / "app.velmo.desktop";
  // XDG_RUNTIME_DIR is used only if it names an existing absolute folder owned by the user that no
  // one else can write, mode 0755 included. Anything else, including 01777, another owner,
  // missing, relative, empty or unset, falls back to the cache folder under the home folder.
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
  testing::CasesTried tried;
  for (const auto& c : cases) {
    if (c.runtime == others.c_str() && !others_given_away) {
      tried.left_out(c.name, "only root can give a folder to another user");
      continue;
    }
    tried.ran(c.name);
    SCOPED_TRACE(c.name);
    testing::ScopedEnv env("XDG_RUNTIME_DIR", c.runtime);
    auto dir = instance_dir("app.velmo.desktop");
    ASSERT_OK(dir);
    EXPECT_EQ(*dir, c.expected);
  }
}

// Root only: a folder in /tmp owned by another user, with the name the guard would get there, must
// not block the start. instance_dir falls back to the home folder when XDG_RUNTIME_DIR is unset.
TEST(SingleInstanceTest, AnotherUsersFolderInTmpDoesNotStopTheStart) {
  // Without a runtime folder the guard once lived at /tmp/<identifier>-<uid>, a name any local
  // user could take first.
  const std::string identifier = "app.velmo.test-" + std::to_string(::getpid());
  const std::filesystem::path squatted = "/tmp/" + identifier + "-" + std::to_string(::geteuid());
  if (::geteuid() != 0) GTEST_SKIP() << "only root can make a folder that another user owns";
  ASSERT_EQ(::mkdir(squatted.c_str(), 0700), 0);
  // Removes the squatted folder on every exit from the test, including failed assertions.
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
  // Each launch computes the folder again; both calls must give the same path for the second
  // launch to reach the first.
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
  // Matching ignores case and needs a colon right after the scheme. A bare scheme or a longer
  // scheme with the same start is skipped, and order is kept.
  EXPECT_EQ(deep_link_urls(args, "velmodesktop"),
            (std::vector<std::string>{"velmodesktop://apply-key?key_id=1&client=codex",
                                      "VelmoDesktop://auth/callback?code=x", "velmodesktop:"}));
}

}  // namespace
}  // namespace velmo::platform
