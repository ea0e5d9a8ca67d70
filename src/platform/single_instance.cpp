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
#include <thread>
#include <utility>

#include "core/fs.h"
#include "core/paths.h"
#include "core/text.h"

namespace velmo::platform {

namespace {

using fs::UniqueFd;
using Clock = std::chrono::steady_clock;

constexpr const char* kLockName = "instance.lock";
constexpr const char* kSocketName = "instance.sock";
// A launch is a handful of arguments; anything near this is not one of ours.
constexpr std::size_t kMaxRequestBytes = 1 << 20;
constexpr char kAck = 'k';
// How long either side waits for the other once connected.
constexpr auto kPeerTimeout = std::chrono::seconds(10);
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

Result<void> write_all(int fd, std::string_view bytes, Clock::time_point deadline) {
  while (!bytes.empty()) {
    if (!wait_ready(fd, POLLOUT, deadline))
      return AppError::io("the running instance is not answering");
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return errno_error("cannot reach the running instance", errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return ok();
}

// Reads until the peer closes its side, within the deadline and the size limit.
Result<std::string> read_to_end(int fd, Clock::time_point deadline) {
  std::string data;
  char buf[4096];
  for (;;) {
    if (!wait_ready(fd, POLLIN, deadline)) return AppError::io("timed out reading a launch");
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return errno_error("cannot read a launch", errno);
    }
    if (n == 0) return data;
    data.append(buf, static_cast<std::size_t>(n));
    if (data.size() > kMaxRequestBytes) return AppError::invalid("a launch request is too large");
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

enum class HandOver { Delivered, NobodyListening };

Result<HandOver> hand_over(const sockaddr_un& addr, const LaunchRequest& launch) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return errno_error("cannot create a socket", errno);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno == ENOENT || errno == ECONNREFUSED) return HandOver::NobodyListening;
    return errno_error("cannot reach the running instance", errno);
  }
  const auto deadline = Clock::now() + kPeerTimeout;
  VELMO_TRY(write_all(fd.get(), encode(launch), deadline));
  ::shutdown(fd.get(), SHUT_WR);
  auto reply = VELMO_TRY(read_to_end(fd.get(), deadline));
  if (reply != std::string(1, kAck)) {
    return AppError::io("the running instance did not take the launch");
  }
  return HandOver::Delivered;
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

  void serve(const std::function<void(LaunchRequest)>& on_launch) {
    for (;;) {
      pollfd fds[2] = {{listener.get(), POLLIN, 0}, {wake_read.get(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      if ((fds[0].revents & POLLIN) == 0) continue;
      UniqueFd conn(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!conn) continue;
      if (!peer_is_same_user(conn.get())) continue;
      const auto deadline = Clock::now() + kPeerTimeout;
      auto data = read_to_end(conn.get(), deadline);
      if (!data.has_value()) continue;
      auto launch = decode(*data);
      if (!launch.has_value()) continue;
      on_launch(std::move(*launch));
      // The second process waits for this byte before it exits; it may be gone already.
      (void)write_all(conn.get(), std::string(1, kAck), deadline);
    }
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
      impl->listener.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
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

    auto outcome = VELMO_TRY(hand_over(addr, launch));
    if (outcome == HandOver::Delivered) return SingleInstance(std::make_unique<Impl>());
    // The holder has not opened its socket yet, or it is going away and will free the lock.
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
