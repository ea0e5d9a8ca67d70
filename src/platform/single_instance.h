#pragma once

// One running instance of the desktop application per user. The first launch takes a lock in
// a private per-user folder and listens on a Unix socket beside it; a later launch finds the
// lock taken, hands its arguments and working folder over the socket and ends. Both
// descriptors are close-on-exec, so a restart by exec releases them for the new image and no
// child process ever holds the lock.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace velmo::platform {

// What one launch hands to the running instance.
struct LaunchRequest {
  std::vector<std::string> args;  // without the program name
  std::string cwd;

  friend bool operator==(const LaunchRequest&, const LaunchRequest&) = default;
};

// The private folder of the guard: `$XDG_RUNTIME_DIR/<identifier>` when XDG_RUNTIME_DIR is an
// absolute path to a folder this user owns and no one else may write to, else
// `<home>/Library/Caches/<identifier>`. Never a folder others can write to, such as /tmp, where
// another user could take the name first. Does not create it.
Result<std::filesystem::path> instance_dir(std::string_view identifier);

class SingleInstance {
 public:
  enum class Role { Primary, HandedOver };

  // Creates `dir` with mode 0700 (and its missing parents) when missing and refuses one that is
  // not a real folder owned by this user and closed to everyone else. Then either takes the lock
  // (Primary: this is the running instance, and it listens from now on) or delivers `launch` to the
  // instance that holds it and waits for its acknowledgement (HandedOver). While the holder has not
  // yet opened its socket, is just going away, or let go of the connection before taking the
  // launch, it tries again for up to `patience`. A launch the holder refuses fails at once with
  // the holder's reason.
  static Result<SingleInstance> acquire(
      const std::filesystem::path& dir, const LaunchRequest& launch,
      std::chrono::milliseconds patience = std::chrono::seconds(10));

  SingleInstance(SingleInstance&&) noexcept;
  SingleInstance& operator=(SingleInstance&&) noexcept;
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;
  // Stops listening, removes the socket file and releases the lock.
  ~SingleInstance();

  Role role() const;
  bool primary() const { return role() == Role::Primary; }
  // The guard's private folder (empty after a hand-over).
  const std::filesystem::path& dir() const;

  // At most this many later launches are being received at once; a newer one makes the oldest
  // let go (that launch then connects again).
  static constexpr std::size_t kMaxPeers = 32;
  // The largest launch handed over, as sent: the working folder and each argument, each with a
  // NUL byte after it. A launch is a handful of arguments; anything near this is not one of
  // ours. A later launch past it fails before it connects, and the running instance refuses a
  // peer that sends more, with the reason, which the later launch reports.
  static constexpr std::size_t kMaxLaunchBytes = 1 << 20;

  // Primary only: starts a thread that accepts later launches and calls `on_launch` on that
  // thread, one launch at a time, for launches from the same user. Each launch is
  // acknowledged after `on_launch` returns, so `on_launch` must not block: the launches behind
  // it wait. Peers are served side by side as their bytes arrive, each for a short time, so a
  // peer that stalls never holds up another launch.
  Result<void> listen(std::function<void(LaunchRequest)> on_launch);

  int lock_fd_for_testing() const;
  int socket_fd_for_testing() const;
  // How long one peer may take to send its launch; before `listen`.
  void set_peer_limit_for_testing(std::chrono::milliseconds limit);

 private:
  struct Impl;
  explicit SingleInstance(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> m_impl;
};

// Whether `arg` is a link of `scheme` (compared without regard to case).
bool is_deep_link(std::string_view arg, std::string_view scheme);

// The arguments that are links of `scheme`, in order.
std::vector<std::string> deep_link_urls(const std::vector<std::string>& args,
                                        std::string_view scheme);

}  // namespace velmo::platform
