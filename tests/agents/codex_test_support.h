#pragma once

// Helpers shared by the Codex configuration tests: a key, a clock, a snapshot of a home's
// files, and file operations that fail one chosen step.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "agents/codex_config.h"
#include "core/fs.h"
#include "core/tasks.h"
#include "support/test_support.h"

namespace velmo::codex_test {

inline ApiKey make_key(std::string text = "sk-abc", std::int64_t id = 12,
                       std::string name = "main") {
  ApiKey key;
  key.id = id;
  key.key = std::move(text);
  key.name = std::move(name);
  key.status = "active";
  return key;
}

inline std::optional<std::string> read_if_present(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return std::nullopt;
  return velmo::testing::read_all(path);
}

// The three files of a home that a change may touch, byte for byte.
struct HomeFiles {
  std::optional<std::string> config;
  std::optional<std::string> auth;
  std::optional<std::string> record;

  friend bool operator==(const HomeFiles&, const HomeFiles&) = default;
};

inline HomeFiles snapshot(const std::filesystem::path& home) {
  return {read_if_present(home / "config.toml"), read_if_present(home / "auth.json"),
          read_if_present(home / ".velmo-provider.json")};
}

inline void PrintTo(const HomeFiles& files, std::ostream* out) {
  const auto show = [&](const char* name, const std::optional<std::string>& bytes) {
    *out << name << "=" << (bytes ? "\"" + *bytes + "\"" : std::string("(absent)")) << " ";
  };
  show("config.toml", files.config);
  show("auth.json", files.auth);
  show(".velmo-provider.json", files.record);
}

inline mode_t mode_of(const std::filesystem::path& path) {
  struct ::stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

inline std::chrono::system_clock::time_point utc(int year, int month, int day, int hour, int minute,
                                                 int second, int millisecond = 0) {
  using namespace std::chrono;
  return sys_days(std::chrono::year(year) / month / day) + hours(hour) + minutes(minute) +
         seconds(second) + milliseconds(millisecond);
}

// What happens at the chosen step.
enum class Fault {
  Fail,  // the step fails with "injected failure at step N"
  Kill,  // the process is killed with SIGKILL before the step, as kill -9 or a power cut would
};

// Whether flushing to stable storage really happens. A killed process loses nothing it wrote
// (the system's cache outlives it); only a power loss does, so tests of kills can skip the
// flushes and run in a fraction of the time.
enum class Flush { ToStorage, Skip };

// Counts every step that changes the file system and faults the chosen one (once); steps before
// and after a failed one run normally, so the rollback that follows a failure does its work.
class StepFailingOps : public fs::FileOps {
 public:
  explicit StepFailingOps(std::optional<int> fail_at = std::nullopt, Fault fault = Fault::Fail,
                          Flush flush = Flush::ToStorage)
      : m_fail_at(fail_at), m_fault(fault), m_flush(flush) {}

  int steps() const { return m_steps; }
  // Also kills the process before step `step`: after a failure, a step of the rollback.
  StepFailingOps& kill_at(int step) {
    m_kill_at = step;
    return *this;
  }
  static std::string failure_text(int step) {
    return "文件操作失败：injected failure at step " + std::to_string(step);
  }

  Result<void> create_directories(const std::filesystem::path& dir) override {
    VELMO_TRY(step());
    return FileOps::create_directories(dir);
  }
  Result<void> create_directory(const std::filesystem::path& dir, mode_t mode) override {
    VELMO_TRY(step());
    return FileOps::create_directory(dir, mode);
  }
  Result<fs::UniqueFd> create_temp(const std::filesystem::path& dir, std::string_view stem,
                                   std::filesystem::path& created) override {
    VELMO_TRY(step());
    return FileOps::create_temp(dir, stem, created);
  }
  Result<fs::UniqueFd> create_new(const std::filesystem::path& file) override {
    VELMO_TRY(step());
    return FileOps::create_new(file);
  }
  Result<void> copy_mode_and_owner(int fd, const struct ::stat& like) override {
    VELMO_TRY(step());
    return FileOps::copy_mode_and_owner(fd, like);
  }
  Result<void> write_all(int fd, std::string_view bytes) override {
    VELMO_TRY(step());
    return FileOps::write_all(fd, bytes);
  }
  Result<void> sync(int fd) override {
    VELMO_TRY(step());
    if (m_flush == Flush::Skip) return ok();
    return FileOps::sync(fd);
  }
  void start_writeback(int fd) override {
    if (m_flush == Flush::ToStorage) FileOps::start_writeback(fd);
  }
  Result<void> rename(const std::filesystem::path& from, const std::filesystem::path& to) override {
    VELMO_TRY(step());
    return FileOps::rename(from, to);
  }
  Result<void> remove_file(const std::filesystem::path& path) override {
    VELMO_TRY(step());
    return FileOps::remove_file(path);
  }
  Result<void> remove_all(const std::filesystem::path& path) override {
    VELMO_TRY(step());
    return FileOps::remove_all(path);
  }
  Result<void> create_symlink(const std::filesystem::path& target,
                              const std::filesystem::path& link) override {
    VELMO_TRY(step());
    return FileOps::create_symlink(target, link);
  }

 private:
  Result<void> step() {
    ++m_steps;
    if (m_kill_at && m_steps == *m_kill_at) ::raise(SIGKILL);
    if (m_fail_at && m_steps == *m_fail_at) {
      if (m_fault == Fault::Kill) ::raise(SIGKILL);
      return AppError::io("injected failure at step " + std::to_string(m_steps));
    }
    return ok();
  }

  std::optional<int> m_fail_at;
  std::optional<int> m_kill_at;
  Fault m_fault;
  Flush m_flush;
  int m_steps = 0;
};

using Operation = std::function<Result<void>(fs::FileOps&)>;

// Runs `operation` with `ops` in a child process; answers whether the child was killed (false:
// the operation ended before the step `ops` kills at, with success or not as `succeeds` says).
// A child still running after two minutes has hung: it is killed and the test fails at once,
// rather than at the test's own limit with nothing said.
inline bool killed(StepFailingOps ops, const Operation& operation, bool succeeds) {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(operation(ops).has_value() ? 0 : 1);
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  pid_t ended = 0;
  while ((ended = ::waitpid(child, &status, WNOHANG)) == 0 &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  if (ended == 0) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
    ADD_FAILURE() << "the operation did not end within two minutes";
    return false;
  }
  EXPECT_EQ(ended, child);
  if (WIFSIGNALED(status)) {
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
    return true;
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == (succeeds ? 0 : 1))
      << "the operation did not end as it should";
  return false;
}

// `operation` killed before its file-changing step `step`.
inline bool killed_at(int step, const Operation& operation) {
  return killed(StepFailingOps(step, Fault::Kill, Flush::Skip), operation, true);
}

// `operation` whose step `failed` fails, killed before step `step`: a step of its rollback.
inline bool killed_in_rollback(int failed, int step, const Operation& operation) {
  return killed(StepFailingOps(failed, Fault::Fail, Flush::Skip).kill_at(step), operation, false);
}

}  // namespace velmo::codex_test
