#include "platform/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/fs.h"
#include "core/paths.h"
#include "core/text.h"

namespace velmo::platform {

namespace {

using fs::UniqueFd;
using Clock = std::chrono::steady_clock;

constexpr const char* kLockName = "instance.lock";
constexpr const char* kSocketName = "instance.sock";
// The running instance's answers: the launch was taken; or it was refused, followed by the
// reason, which the later launch prints (at most `kMaxReasonBytes` of it).
constexpr char kAck = 'k';
constexpr char kRefused = 'r';
constexpr std::size_t kMaxReasonBytes = 512;
// How long a later launch waits for the running instance once connected.
constexpr auto kPeerTimeout = std::chrono::seconds(10);
// How long the running instance gives one peer to send its launch. A launch sends it whole
// right after connecting; one dropped here tries again (see `hand_over`).
constexpr auto kPeerLimit = std::chrono::seconds(2);
constexpr auto kRetryStep = std::chrono::milliseconds(25);

AppError errno_error(std::string_view what, int err) {
  return AppError::io(std::string(what) + ": " + std::strerror(err));
}

Result<sockaddr_un> socket_address(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& text = path.native();
  if (text.size() >= sizeof(addr.sun_path)) {
    return AppError::invalid("the instance socket path is too long: " + text);
  }
  std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);
  return addr;
}

// Opens the guard's folder, creating it private when missing, and checks that nobody else can
// reach into it: a symbolic link, another owner or any group or other permission is refused.
Result<UniqueFd> open_private_dir(const std::filesystem::path& dir) {
  // A failure here shows as the folder's own creation failing.
  std::error_code ec;
  std::filesystem::create_directories(dir.parent_path(), ec);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return errno_error("cannot create " + dir.string(), errno);
  }
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return errno_error("cannot open " + dir.string(), errno);
  struct ::stat st {};
  if (::fstat(fd.get(), &st) != 0) return errno_error("cannot inspect " + dir.string(), errno);
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    return AppError::invalid("the instance folder " + dir.string() +
                             " is not private to this user");
  }
  return fd;
}

// Waits until `fd` is ready for `events` or the deadline passes.
bool wait_ready(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

// A launch on the wire: the working folder and each argument, each ended by a NUL byte.
// Arguments are bytes, not necessarily UTF-8, and can never hold a NUL themselves.
std::string encode(const LaunchRequest& launch) {
  std::string out = launch.cwd;
  out.push_back('\0');
  for (const auto& arg : launch.args) {
    out += arg;
    out.push_back('\0');
  }
  return out;
}

std::optional<LaunchRequest> decode(std::string_view data) {
  if (data.empty() || data.back() != '\0') return std::nullopt;
  LaunchRequest launch;
  bool first = true;
  while (!data.empty()) {
    auto end = data.find('\0');
    std::string part(data.substr(0, end));
    data.remove_prefix(end + 1);
    if (first) {
      launch.cwd = std::move(part);
      first = false;
    } else {
      launch.args.push_back(std::move(part));
    }
  }
  return launch;
}

// How one attempt to hand a launch over ended. `Dropped`: the running instance closed the
// connection before taking the launch (it serves a bounded number of peers, each for a short
// time, and lets the oldest go when more arrive); the launch was not taken and can be sent again.
enum class HandOver { Delivered, NobodyListening, Dropped };

bool dropped_by_peer(int err) {
  return err == ECONNRESET || err == EPIPE;
}

AppError refused(std::string_view reason) {
  return AppError::invalid("the running instance refused this launch: " +
                           text::from_utf8_lossy(reason));
}

// Reads the running instance's answer to a launch sent whole or in part. The instance may have
// closed the connection without reading all of it (a launch it refuses): what it answered
// before it did is still there to read.
Result<HandOver> read_answer(int fd, Clock::time_point deadline) {
  std::string answer;
  char buf[kMaxReasonBytes + 1];
  for (;;) {
    if (!wait_ready(fd, POLLIN, deadline))
      return AppError::io("timed out waiting for the running instance");
    const ssize_t n = ::recv(fd, buf, std::min(sizeof buf, kMaxReasonBytes + 1 - answer.size()), 0);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      // A connection closed with part of the launch unread is reset after the answer.
      if (dropped_by_peer(errno)) break;
      return errno_error("cannot read the running instance's answer", errno);
    }
    if (n == 0) break;
    answer.append(buf, static_cast<std::size_t>(n));
    if (answer.size() > kMaxReasonBytes) break;
  }
  // The running instance answers only after it has taken or refused the launch.
  if (answer.empty()) return HandOver::Dropped;
  if (answer.front() == kRefused) return refused(std::string_view(answer).substr(1));
  if (answer.size() != 1 || answer.front() != kAck) {
    return AppError::io("the running instance did not take the launch");
  }
  return HandOver::Delivered;
}

Result<HandOver> hand_over(const sockaddr_un& addr, std::string_view request) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return errno_error("cannot create a socket", errno);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno == ENOENT || errno == ECONNREFUSED) return HandOver::NobodyListening;
    return errno_error("cannot reach the running instance", errno);
  }
  const auto deadline = Clock::now() + kPeerTimeout;
  std::string_view unsent = request;
  while (!unsent.empty()) {
    if (!wait_ready(fd.get(), POLLOUT, deadline))
      return AppError::io("the running instance is not answering");
    const ssize_t n = ::send(fd.get(), unsent.data(), unsent.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      // Let go before the launch was sent whole: a refusal may wait to be read.
      if (dropped_by_peer(errno)) return read_answer(fd.get(), deadline);
      return errno_error("cannot reach the running instance", errno);
    }
    unsent.remove_prefix(static_cast<std::size_t>(n));
  }
  ::shutdown(fd.get(), SHUT_WR);
  return read_answer(fd.get(), deadline);
}

std::string too_large_text() {
  return "the launch is larger than the " + std::to_string(SingleInstance::kMaxLaunchBytes) +
         " bytes the running instance takes";
}

bool peer_is_same_user(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == ::geteuid();
}

}  // namespace

struct SingleInstance::Impl {
  Role role = Role::HandedOver;
  std::filesystem::path dir;
  std::filesystem::path socket_path;
  UniqueFd lock;
  UniqueFd listener;
  UniqueFd wake_read;
  UniqueFd wake_write;
  std::thread thread;
  Clock::duration peer_limit = kPeerLimit;

  ~Impl() {
    if (thread.joinable()) {
      char byte = 0;
      // The listener thread polls this pipe; a failed write can only mean it already ended.
      [[maybe_unused]] ssize_t n = ::write(wake_write.get(), &byte, 1);
      thread.join();
    }
    if (role == Role::Primary) {
      // The socket file goes before the lock: once the lock is free another instance may bind
      // a new socket under the same name, which must not be removed from here.
      listener.reset();
      ::unlink(socket_path.c_str());
      lock.reset();
    }
  }

  // A later launch being received.
  struct Peer {
    UniqueFd fd;  // reset once the peer is done with
    std::string data;
    Clock::time_point deadline;
  };

  // Every peer is served as its bytes arrive, none waiting on another: a peer that sends
  // nothing, or sends slowly, holds up only itself, until its time is up or the oldest has to
  // make room for a newer one.
  void serve(const std::function<void(LaunchRequest)>& on_launch) {
    std::vector<Peer> peers;
    std::vector<pollfd> fds;
    for (;;) {
      fds.clear();
      fds.push_back({wake_read.get(), POLLIN, 0});
      fds.push_back({listener.get(), POLLIN, 0});
      for (const Peer& peer : peers)
        fds.push_back({peer.fd.get(), POLLIN, 0});
      if (::poll(fds.data(), fds.size(), poll_timeout(peers)) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[0].revents != 0) return;
      // Peers first, by position in `fds`, before accepting changes the list.
      for (std::size_t i = 0; i < peers.size(); ++i) {
        if (fds[i + 2].revents != 0) receive(peers[i], on_launch);
      }
      const auto now = Clock::now();
      std::erase_if(peers, [now](const Peer& peer) { return !peer.fd || peer.deadline <= now; });
      if ((fds[1].revents & POLLIN) != 0) accept_peers(peers, on_launch);
    }
  }

  // Milliseconds until the first peer's time is up, rounded up so the wait never spins; -1
  // without peers.
  static int poll_timeout(const std::vector<Peer>& peers) {
    if (peers.empty()) return -1;
    auto first = peers.front().deadline;
    for (const Peer& peer : peers)
      first = std::min(first, peer.deadline);
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(first - Clock::now());
    return static_cast<int>(std::clamp<long long>(left.count(), 0, 60'000));
  }

  void accept_peers(std::vector<Peer>& peers, const std::function<void(LaunchRequest)>& on_launch) {
    for (;;) {
      UniqueFd conn(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (!conn) return;  // none waiting (the listener does not block), or a failed accept
      if (!peer_is_same_user(conn.get())) continue;
      if (peers.size() >= kMaxPeers) {
        // A flood must not exhaust the process: the peer that has had the most time goes.
        auto oldest =
            std::min_element(peers.begin(), peers.end(),
                             [](const Peer& a, const Peer& b) { return a.deadline < b.deadline; });
        peers.erase(oldest);
      }
      peers.push_back({std::move(conn), {}, Clock::now() + peer_limit});
      // A launch has usually sent everything by the time it is accepted.
      receive(peers.back(), on_launch);
      if (!peers.back().fd) peers.pop_back();
    }
  }

  // Takes what the peer has sent; once it has closed its side, hands its launch on and answers.
  // A peer that is done with (answered, refused or failed) has its descriptor reset.
  static void receive(Peer& peer, const std::function<void(LaunchRequest)>& on_launch) {
    char buf[4096];
    for (;;) {
      const ssize_t n = ::recv(peer.fd.get(), buf, sizeof buf, MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) peer.fd.reset();
        return;
      }
      if (n == 0) break;
      peer.data.append(buf, static_cast<std::size_t>(n));
      if (peer.data.size() > kMaxLaunchBytes) {
        // Said before the connection goes, so the later launch tells its user why rather than
        // sending the launch again until its patience ends. A fresh socket's buffer always has
        // room for the answer.
        const std::string answer = kRefused + too_large_text();
        [[maybe_unused]] ssize_t sent =
            ::send(peer.fd.get(), answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        peer.fd.reset();
        return;
      }
    }
    if (auto launch = decode(peer.data)) {
      on_launch(std::move(*launch));
      // The later launch waits for this byte before it exits; it may be gone already. A fresh
      // socket's buffer always has room for it.
      [[maybe_unused]] ssize_t sent = ::send(peer.fd.get(), &kAck, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    peer.fd.reset();
  }
};

SingleInstance::SingleInstance(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
SingleInstance::SingleInstance(SingleInstance&&) noexcept = default;
SingleInstance& SingleInstance::operator=(SingleInstance&&) noexcept = default;
SingleInstance::~SingleInstance() = default;

SingleInstance::Role SingleInstance::role() const {
  return m_impl ? m_impl->role : Role::HandedOver;
}

Result<SingleInstance> SingleInstance::acquire(const std::filesystem::path& dir,
                                               const LaunchRequest& launch,
                                               std::chrono::milliseconds patience) {
  auto dir_fd = VELMO_TRY(open_private_dir(dir));
  const auto socket_path = dir / kSocketName;
  const auto addr = VELMO_TRY(socket_address(socket_path));
  const std::string request = encode(launch);
  const auto deadline = Clock::now() + patience;

  for (;;) {
    UniqueFd lock(
        ::openat(dir_fd.get(), kLockName, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!lock) return errno_error("cannot open the instance lock", errno);
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) == 0) {
      auto impl = std::make_unique<Impl>();
      impl->role = Role::Primary;
      impl->dir = dir;
      impl->socket_path = socket_path;
      impl->lock = std::move(lock);
      // A socket file left by an instance that did not end cleanly (or that was replaced by
      // exec) refuses connections; the lock says it is ours to replace.
      if (::unlinkat(dir_fd.get(), kSocketName, 0) != 0 && errno != ENOENT) {
        return errno_error("cannot remove the old instance socket", errno);
      }
      // Not blocking: the listener takes every waiting peer in one go, and no more.
      impl->listener.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
      if (!impl->listener) return errno_error("cannot create a socket", errno);
      if (::bind(impl->listener.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) !=
              0 ||
          ::listen(impl->listener.get(), 8) != 0) {
        return errno_error("cannot listen on " + socket_path.string(), errno);
      }
      return SingleInstance(std::move(impl));
    }
    if (errno != EWOULDBLOCK) return errno_error("cannot lock the instance lock", errno);
    lock.reset();

    // The running instance would refuse it: said here, before any connection.
    if (request.size() > kMaxLaunchBytes) {
      return AppError::invalid("this launch cannot be handed to the running instance: " +
                               too_large_text());
    }
    auto outcome = VELMO_TRY(hand_over(addr, request));
    if (outcome == HandOver::Delivered) return SingleInstance(std::make_unique<Impl>());
    // The holder has not opened its socket yet, it is going away and will free the lock, or it
    // let go of this launch to serve others: the launch is sent again.
    if (Clock::now() >= deadline) {
      return AppError::io("another instance holds the lock but does not answer");
    }
    std::this_thread::sleep_for(kRetryStep);
  }
}

Result<void> SingleInstance::listen(std::function<void(LaunchRequest)> on_launch) {
  if (!primary()) return AppError::invalid("only the running instance listens for launches");
  if (m_impl->thread.joinable()) return AppError::invalid("already listening for launches");
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return errno_error("cannot create a pipe", errno);
  m_impl->wake_read.reset(pipe_fds[0]);
  m_impl->wake_write.reset(pipe_fds[1]);
  Impl* impl = m_impl.get();
  m_impl->thread = std::thread([impl, fn = std::move(on_launch)] { impl->serve(fn); });
  return ok();
}

const std::filesystem::path& SingleInstance::dir() const {
  static const std::filesystem::path kNone;
  return m_impl ? m_impl->dir : kNone;
}

int SingleInstance::lock_fd_for_testing() const {
  return m_impl ? m_impl->lock.get() : -1;
}

int SingleInstance::socket_fd_for_testing() const {
  return m_impl ? m_impl->listener.get() : -1;
}

void SingleInstance::set_peer_limit_for_testing(std::chrono::milliseconds limit) {
  if (m_impl) m_impl->peer_limit = limit;
}

Result<std::filesystem::path> instance_dir(std::string_view identifier) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] == '/') {
    // Only a folder of this user's that no one else can write to: anyone could take the name
    // first in a shared one.
    struct ::stat st {};
    if (::stat(runtime, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
        (st.st_mode & 022) == 0) {
      return std::filesystem::path(runtime) / std::string(identifier);
    }
  }
  const auto home = VELMO_TRY(paths::home_dir());
  if (!home.is_absolute()) {
    return AppError::invalid("the home folder is not an absolute path: " + home.string());
  }
  return home / "Library" / "Caches" / std::string(identifier);
}

bool is_deep_link(std::string_view arg, std::string_view scheme) {
  if (arg.size() <= scheme.size() || arg[scheme.size()] != ':') return false;
  return text::ascii_iequals(arg.substr(0, scheme.size()), scheme);
}

std::vector<std::string> deep_link_urls(const std::vector<std::string>& args,
                                        std::string_view scheme) {
  std::vector<std::string> urls;
  for (const auto& arg : args) {
    if (is_deep_link(arg, scheme)) urls.push_back(arg);
  }
  return urls;
}

}  // namespace velmo::platform
