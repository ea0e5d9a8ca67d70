#include "platform/process_table.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <memory>
#include <string_view>
#include <utility>

#include "core/fs.h"

namespace velmo::platform {
namespace {

using fs::UniqueFd;

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

// What turning /proc tick counts into wall-clock seconds needs; taken once per read so that
// every process of one listing is measured against the same boot instant.
struct Clock {
  std::int64_t boot_ns;
  std::int64_t ticks_per_second;
};

std::int64_t to_nanos(const struct ::timespec& ts) {
  return static_cast<std::int64_t>(ts.tv_sec) * kNanosPerSecond + ts.tv_nsec;
}

// Start times in /proc count clock ticks from boot on the clock that keeps running through
// suspend. The boot instant comes from that clock and the wall clock rather than from
// /proc/stat's btime: btime is rounded down to a whole second, which would put a process up to
// a second before its true start, and callers compare start times with the whole second at
// which something else began.
Result<Clock> read_clock() {
  struct ::timespec real {};
  struct ::timespec boot {};
  if (::clock_gettime(CLOCK_REALTIME, &real) != 0) return AppError::io_errno(errno);
  if (::clock_gettime(CLOCK_BOOTTIME, &boot) != 0) return AppError::io_errno(errno);
  long ticks = ::sysconf(_SC_CLK_TCK);
  if (ticks <= 0) return AppError::io_errno(EINVAL);
  return Clock{to_nanos(real) - to_nanos(boot), ticks};
}

std::int64_t start_seconds(const Clock& clock, std::uint64_t start_ticks) {
  const auto ticks = static_cast<std::int64_t>(start_ticks);
  // Split so that the multiplication cannot overflow on a machine that has run for years.
  std::int64_t since_boot_ns =
      ticks / clock.ticks_per_second * kNanosPerSecond +
      ticks % clock.ticks_per_second * kNanosPerSecond / clock.ticks_per_second;
  std::int64_t ns = clock.boot_ns + since_boot_ns;
  // Rounded down, also for a wall clock set before the epoch.
  std::int64_t seconds = ns / kNanosPerSecond;
  if (ns % kNanosPerSecond < 0) --seconds;
  return seconds;
}

// The whole content of a file in a process's /proc folder; nothing when it cannot be read.
std::optional<std::string> read_at(int dir, const char* name) {
  UniqueFd fd(::openat(dir, name, O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  // /proc files report no size; an argument list may run to megabytes.
  std::string out;
  std::size_t used = 0;
  for (;;) {
    if (out.size() - used < 4096) out.resize(out.size() + 65536);
    ssize_t n = ::read(fd.get(), out.data() + used, out.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  out.resize(used);
  return out;
}

std::optional<std::filesystem::path> read_link_at(int dir, const char* name) {
  std::string buffer(256, '\0');
  for (;;) {
    ssize_t n = ::readlinkat(dir, name, buffer.data(), buffer.size());
    if (n < 0) return std::nullopt;
    if (static_cast<std::size_t>(n) < buffer.size()) {
      buffer.resize(static_cast<std::size_t>(n));
      return std::filesystem::path(std::move(buffer));
    }
    buffer.resize(buffer.size() * 2);
  }
}

// Each item ends with a NUL; a last item without one (a process that rewrote its argument
// area) still counts.
std::vector<std::string> split_nul(std::string_view data) {
  std::vector<std::string> out;
  while (!data.empty()) {
    std::size_t end = data.find('\0');
    if (end == std::string_view::npos) {
      out.emplace_back(data);
      break;
    }
    out.emplace_back(data.substr(0, end));
    data.remove_prefix(end + 1);
  }
  return out;
}

Environment parse_environment(std::string_view data) {
  Environment out;
  for (std::string& item : split_nul(data)) {
    std::size_t eq = item.find('=');
    if (eq == std::string::npos) continue;
    out.push_back({item.substr(0, eq), item.substr(eq + 1)});
  }
  return out;
}

struct StatFields {
  char state;
  pid_t parent_pid;
  std::uint64_t start_ticks;
};

template <typename T>
std::optional<T> parse_number(std::string_view text) {
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<StatFields> parse_stat(std::string_view text) {
  // The command name in parentheses may itself hold spaces and parentheses, so the numbered
  // fields are counted from the last ')'.
  std::size_t close = text.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  text.remove_prefix(close + 1);

  // We only care about fields 3 (state), 4 (ppid) and 22 (starttime).
  constexpr int kFirst = 3;
  constexpr int kLast = 22;
  std::array<std::string_view, kLast - kFirst + 1> fields;
  std::size_t count = 0;
  while (count < fields.size()) {
    std::size_t begin = text.find_first_not_of(" \n");
    if (begin == std::string_view::npos) return std::nullopt;
    text.remove_prefix(begin);
    std::size_t end = std::min(text.find_first_of(" \n"), text.size());
    fields[count++] = text.substr(0, end);
    text.remove_prefix(end);
  }
  auto parent = parse_number<pid_t>(fields[4 - kFirst]);
  auto start = parse_number<std::uint64_t>(fields[22 - kFirst]);
  if (fields[0].size() != 1 || !parent || !start) return std::nullopt;
  return StatFields{fields[0][0], *parent, *start};
}

// Reads one process through its /proc folder. The folder stays bound to the process it was
// opened for: once that process is gone every read fails, even when its id has been given to a
// new process meanwhile.
std::optional<ProcessInfo> read_process(int proc_dir, pid_t pid, ProcessDetail detail,
                                        const Clock& clock) {
  std::string name = std::to_string(pid);
  UniqueFd dir(::openat(proc_dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return std::nullopt;

  std::optional<std::string> stat_text = read_at(dir.get(), "stat");
  if (!stat_text) return std::nullopt;
  std::optional<StatFields> stat = parse_stat(*stat_text);
  // A zombie (Z) has ended and only waits for its parent; X is a process being torn down.
  if (!stat || stat->state == 'Z' || stat->state == 'X') return std::nullopt;

  ProcessInfo info;
  info.pid = pid;
  info.parent_pid = stat->parent_pid;
  info.start_time = start_seconds(clock, stat->start_ticks);
  info.executable = read_link_at(dir.get(), "exe");
  if (detail >= ProcessDetail::Arguments) {
    if (auto cmdline = read_at(dir.get(), "cmdline")) info.arguments = split_nul(*cmdline);
  }
  if (detail >= ProcessDetail::Everything) {
    if (auto environ = read_at(dir.get(), "environ"))
      info.environment = parse_environment(*environ);
  }
  return info;
}

class LinuxProcessTable final : public ProcessTable {
 public:
  Result<std::vector<ProcessInfo>> list(ProcessDetail detail) override {
    Clock clock = VELMO_TRY(read_clock());
    fs::UniqueDir proc(::opendir("/proc"));
    if (!proc) return AppError::io_errno(errno);

    std::vector<ProcessInfo> out;
    for (;;) {
      errno = 0;
      const struct ::dirent* entry = ::readdir(proc.get());
      if (entry == nullptr) {
        if (errno != 0) return AppError::io_errno(errno);
        break;
      }
      // Only the numbered folders are processes (threads other than the first are not listed).
      auto pid = parse_number<pid_t>(entry->d_name);
      if (!pid || *pid <= 0) continue;
      if (auto info = read_process(::dirfd(proc.get()), *pid, detail, clock)) {
        out.push_back(std::move(*info));
      }
    }
    return out;
  }

  Result<std::optional<ProcessInfo>> refresh(pid_t pid, ProcessDetail detail) override {
    if (pid <= 0) return std::optional<ProcessInfo>();
    Clock clock = VELMO_TRY(read_clock());
    UniqueFd proc(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!proc) return AppError::io_errno(errno);
    return read_process(proc.get(), pid, detail, clock);
  }

  Result<void> send_signal(pid_t pid, Signal signal) override {
    if (pid <= 0) return AppError::io_errno(EINVAL);
    if (::kill(pid, signal_number(signal)) != 0) return AppError::io_errno(errno);
    return ok();
  }

  // A pidfd holds on to the process it was opened for: signals sent through it never reach a
  // later process that was given the same id. The identity is checked after the pidfd is open,
  // so what is checked is what is signalled (or, if the process ended in between, nothing).
  Result<void> send_signal_if_same(pid_t pid, std::int64_t start_time, Signal signal) override {
    if (pid <= 0) return AppError::io_errno(EINVAL);
    const long opened = ::syscall(SYS_pidfd_open, pid, 0);
    if (opened < 0) {
      if (errno != ENOSYS) return AppError::io_errno(errno);
      return ProcessTable::send_signal_if_same(pid, start_time, signal);
    }
    UniqueFd pidfd(static_cast<int>(opened));
    auto current = VELMO_TRY(refresh(pid, ProcessDetail::Executable));
    if (!current || current->start_time != start_time) return AppError::io_errno(ESRCH);
    if (::syscall(SYS_pidfd_send_signal, pidfd.get(), signal_number(signal), nullptr, 0) != 0) {
      return AppError::io_errno(errno);
    }
    return ok();
  }

 private:
  static int signal_number(Signal signal) { return signal == Signal::Kill ? SIGKILL : SIGTERM; }
};

}  // namespace

Result<void> ProcessTable::send_signal_if_same(pid_t pid, std::int64_t start_time, Signal signal) {
  if (pid <= 0) return AppError::io_errno(EINVAL);
  auto current = VELMO_TRY(refresh(pid, ProcessDetail::Executable));
  if (!current || current->start_time != start_time) return AppError::io_errno(ESRCH);
  return send_signal(pid, signal);
}

ProcessTable& system_process_table() {
  static LinuxProcessTable table;
  return table;
}

std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> found;
  fs::UniqueDir proc(::opendir("/proc"));
  if (!proc) return found;
  while (const struct ::dirent* entry = ::readdir(proc.get())) {
    auto pid = parse_number<pid_t>(entry->d_name);
    if (!pid || *pid <= 0) continue;
    UniqueFd dir(::openat(::dirfd(proc.get()), entry->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) continue;
    std::optional<std::string> text = read_at(dir.get(), "stat");
    if (!text) continue;
    std::optional<StatFields> stat = parse_stat(*text);
    if (stat && stat->parent_pid == parent) found.push_back(*pid);
  }
  return found;
}

}  // namespace velmo::platform
