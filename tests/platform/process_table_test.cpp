/*
 * Tests the system process table against real children started with posix_spawn, and tests the
 * fake table. Child owns one spawned process and kills and reaps it when destroyed. The tests read
 * children back through list and refresh at each ProcessDetail level, and check that zombies and
 * unknown ids count as gone. They also check that send_signal maps each Signal to its POSIX number
 * and refuses pid 0, and that send_signal_if_same acts only when the start time matches. The fake
 * table's test covers its fates, injected failures and call log.
 */
#include "platform/process_table.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <string>
#include <vector>

#include "platform/fake_process_table.h"
#include "platform/own_executable.h"
#include "support/test_support.h"

namespace velmo::platform {
namespace {

using velmo::testing::FakeProcessTable;
using velmo::testing::TempDir;

// A child process started with a chosen argument list and environment; killed and reaped when
// the test ends, unless the test reaped it.
class Child {
 public:
  // argv and envp point into the caller's strings, which stay alive for the whole spawn call, and
  // each list ends in the null entry that posix_spawn requires. The environment is passed
  // explicitly, so the child sees exactly env and nothing of the test's own environment.
  Child(const std::filesystem::path& program, const std::vector<std::string>& args,
        const std::vector<std::string>& env) {
    std::vector<char*> argv;
    for (const auto& a : args)
      argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : env)
      envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    // posix_spawn returns an error number directly rather than setting errno.
    int rc = ::posix_spawn(&m_pid, program.c_str(), nullptr, nullptr, argv.data(), envp.data());
    if (rc != 0) {
      // A pid of 0 marks a failed start: the tests assert a positive pid, and the destructor skips
      // the kill.
      m_pid = 0;
      return;
    }
    // posix_spawn returns while the child is still inside execve, before the kernel has set
    // up the new command line. A signal is only acted on when the child returns to user space,
    // so once it has stopped on SIGSTOP the new image is complete; then it runs on.
    ::kill(m_pid, SIGSTOP);
    siginfo_t info{};
    // WSTOPPED waits for the stop without reaping the child; EINTR only means the wait was
    // interrupted, so it is retried.
    while (::waitid(P_PID, static_cast<id_t>(m_pid), &info, WSTOPPED) < 0 && errno == EINTR) {
    }
    ::kill(m_pid, SIGCONT);
  }
  // Copying would give two owners that both kill and reap the same pid. sleeper() can still return
  // a Child by value, because returning a prvalue needs no copy.
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (m_pid > 0) {
      ::kill(m_pid, SIGKILL);
      reap();
    }
  }

  pid_t pid() const { return m_pid; }

  // Blocks until the child has ended but leaves it unreaped: a zombie.
  void wait_until_zombie() const {
    // WNOWAIT leaves the child waitable, so reap() can still collect it later, and its /proc entry
    // stays in place.
    siginfo_t info{};
    ::waitid(P_PID, static_cast<id_t>(m_pid), &info, WEXITED | WNOWAIT);
  }

  // The wait status.
  int reap() {
    int status = 0;
    // Clearing m_pid after reaping keeps the destructor from signalling the id once the system may
    // have reused it.
    while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
    }
    m_pid = 0;
    return status;
  }

 private:
  pid_t m_pid = 0;
};

Child sleeper() {
  // argv[0] is "sleep", and the environment is empty.
  return Child("/bin/sleep", {"sleep", "1000"}, {});
}

// An id the system never hands out, so no real process can be hit by mistake.
pid_t unused_pid() {
  // std::stol stops at the trailing newline. If pid_max read 32768, the id returned would be
  // 32769.
  std::string text = velmo::testing::read_all("/proc/sys/kernel/pid_max");
  return static_cast<pid_t>(std::stol(text) + 1);
}

// The returned pointer points into processes and is valid only while that vector lives unchanged.
const ProcessInfo* find(const std::vector<ProcessInfo>& processes, pid_t pid) {
  auto it = std::find_if(processes.begin(), processes.end(),
                         [pid](const ProcessInfo& p) { return p.pid == pid; });
  return it == processes.end() ? nullptr : &*it;
}

TEST(ProcessTableTest, FindsChildWithItsArgumentsEnvironmentAndStartTime) {
  TempDir dir;
  // The command name in /proc/<pid>/stat comes from this file name; parentheses and spaces in
  // it must not shift the fields read after it.
  const std::filesystem::path program = dir.path() / "x) S 1 (y";
  std::filesystem::create_symlink("/bin/sleep", program);

  const std::time_t before = std::time(nullptr);
  Child child(program, {"velmo sleeper", "1000"},
              {"VELMO_MARKER=one two", "NO_EQUALS_SIGN", "EMPTY=", "EQUALS=a=b"});
  ASSERT_GT(child.pid(), 0);

  // The clock is read just before spawning and just after listing, to bound the start time.
  auto listed = system_process_table().list(ProcessDetail::Everything);
  const std::time_t after = std::time(nullptr);
  ASSERT_OK(listed);
  const ProcessInfo* info = find(*listed, child.pid());
  ASSERT_NE(info, nullptr);

  EXPECT_EQ(info->parent_pid, ::getpid());
  EXPECT_EQ(info->executable, std::filesystem::canonical("/bin/sleep"));
  EXPECT_EQ(info->arguments, (std::vector<std::string>{"velmo sleeper", "1000"}));
  EXPECT_EQ(info->environment,
            (Environment{{"VELMO_MARKER", "one two"}, {"EMPTY", ""}, {"EQUALS", "a=b"}}));
  // Rounded down from a tick count, so it may read one second before the clock did.
  EXPECT_GE(info->start_time, before - 1);
  EXPECT_LE(info->start_time, after);

  // refresh of one pid must report exactly what list reported for it.
  auto refreshed = system_process_table().refresh(child.pid(), ProcessDetail::Everything);
  ASSERT_OK(refreshed);
  EXPECT_EQ(*refreshed, *info);

  const ProcessInfo* self = find(*listed, ::getpid());
  ASSERT_NE(self, nullptr);
  // The test process is listed too; it started before the child, so its start time is no later.
  EXPECT_EQ(self->executable, VELMO_MUST(platform::own_executable()));
  EXPECT_LE(self->start_time, info->start_time);
}

TEST(ProcessTableTest, ReadsOnlyTheDetailAskedFor) {
  Child child("/bin/sleep", {"sleep", "1000"}, {"A=1"});
  ASSERT_GT(child.pid(), 0);
  struct Case {
    std::string_view name;
    ProcessDetail detail;
    std::vector<std::string> arguments;
    std::optional<Environment> environment;
  };
  // Executable is read at every level. Arguments adds the argument list, and Everything adds the
  // environment; below Everything the environment stays empty.
  const Case cases[] = {
      {"executable", ProcessDetail::Executable, {}, std::nullopt},
      {"arguments", ProcessDetail::Arguments, {"sleep", "1000"}, std::nullopt},
      {"everything", ProcessDetail::Everything, {"sleep", "1000"}, Environment{{"A", "1"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto info = system_process_table().refresh(child.pid(), c.detail);
    ASSERT_OK(info);
    ASSERT_TRUE(info->has_value());
    EXPECT_EQ((*info)->executable, std::filesystem::canonical("/bin/sleep"));
    EXPECT_EQ((*info)->arguments, c.arguments);
    EXPECT_EQ((*info)->environment, c.environment);
  }
}

TEST(ProcessTableTest, ZombieCountsAsGone) {
  Child child = sleeper();
  ASSERT_GT(child.pid(), 0);
  // The table's own signal is used to end the child; the test then waits without reaping.
  ASSERT_OK(system_process_table().send_signal(child.pid(), Signal::Kill));
  child.wait_until_zombie();
  // The /proc entry of a zombie still exists, so the table must tell a zombie from a live process
  // by more than that entry's presence.
  ASSERT_TRUE(std::filesystem::exists("/proc/" + std::to_string(child.pid())));

  auto refreshed = system_process_table().refresh(child.pid(), ProcessDetail::Everything);
  ASSERT_OK(refreshed);
  // Gone is a successful result holding no process, not an error.
  EXPECT_FALSE(refreshed->has_value());
  auto listed = system_process_table().list(ProcessDetail::Executable);
  ASSERT_OK(listed);
  EXPECT_EQ(find(*listed, child.pid()), nullptr);

  const pid_t pid = child.pid();
  child.reap();
  // After reaping, the entry is gone entirely, and the answer is the same empty success.
  refreshed = system_process_table().refresh(pid, ProcessDetail::Executable);
  ASSERT_OK(refreshed);
  EXPECT_FALSE(refreshed->has_value());
}

TEST(ProcessTableTest, SendsTheSignalAskedFor) {
  struct Case {
    std::string_view name;
    Signal signal;
    int number;
  };
  const Case cases[] = {
      {"terminate", Signal::Terminate, SIGTERM},
      {"kill", Signal::Kill, SIGKILL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Child child = sleeper();
    ASSERT_GT(child.pid(), 0);
    ASSERT_OK(system_process_table().send_signal(child.pid(), c.signal));
    int status = child.reap();
    // sleep handles neither signal, so the child dies by the one that was sent.
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), c.number);
  }
}

TEST(ProcessTableTest, MissingProcessIsGoneAndCannotBeSignalled) {
  const pid_t missing = unused_pid();
  // To kill(), 0 names the sender's own process group and -1 names every process it may signal.
  // refresh must still treat both as absent processes.
  for (pid_t pid : {missing, pid_t{0}, pid_t{-1}}) {
    SCOPED_TRACE(pid);
    auto refreshed = system_process_table().refresh(pid, ProcessDetail::Everything);
    ASSERT_OK(refreshed);
    EXPECT_FALSE(refreshed->has_value());
  }
  // A signal to an id with no process fails with ESRCH, wrapped by AppError::io_errno.
  auto sent = system_process_table().send_signal(missing, Signal::Terminate);
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error(), AppError::io_errno(ESRCH));
}

TEST(ProcessTableTest, RefusesToSignalAProcessGroup) {
  // Pid 0 names the sender's own process group. Tried from a child in a group of its own, so
  // a broken refusal kills only that child.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::setpgid(0, 0);
    auto sent = system_process_table().send_signal(0, Signal::Kill);
    ::_exit(sent.has_value() ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // If the refusal did not hold, the child killed itself with SIGKILL, and this assertion reports
  // the signal.
  ASSERT_TRUE(WIFEXITED(status)) << "the child was killed by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(ProcessTableTest, SignalsOnlyTheProcessThatWasFound) {
  Child child = sleeper();
  ASSERT_GT(child.pid(), 0);
  auto found = system_process_table().refresh(child.pid(), ProcessDetail::Executable);
  ASSERT_OK(found);
  ASSERT_TRUE(found->has_value());
  const std::int64_t start = (*found)->start_time;

  // Another start time: the id now names another process, which is left alone.
  auto other = system_process_table().send_signal_if_same(child.pid(), start - 1, Signal::Kill);
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error(), AppError::io_errno(ESRCH));
  auto still = system_process_table().refresh(child.pid(), ProcessDetail::Executable);
  ASSERT_OK(still);
  EXPECT_TRUE(still->has_value());

  // With the matching start time, the signal is delivered.
  EXPECT_OK(system_process_table().send_signal_if_same(child.pid(), start, Signal::Terminate));
  const int status = child.reap();
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
}

TEST(ProcessTableTest, ZombieIsNotSignalledAgain) {
  Child child = sleeper();
  ASSERT_GT(child.pid(), 0);
  auto found = system_process_table().refresh(child.pid(), ProcessDetail::Executable);
  ASSERT_OK(found);
  ASSERT_TRUE(found->has_value());
  // The kill bypasses the table. The zombie keeps its pid and start time, yet send_signal_if_same
  // must treat it as gone.
  ASSERT_EQ(::kill(child.pid(), SIGKILL), 0);
  child.wait_until_zombie();
  auto sent = system_process_table().send_signal_if_same(child.pid(), (*found)->start_time,
                                                         Signal::Terminate);
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error(), AppError::io_errno(ESRCH));
}

TEST(FakeProcessTableTest, SignalledProcessesLeaveByTheirFateAndFailuresAreInjected) {
  FakeProcessTable table;
  ProcessInfo stubborn{.pid = 10,
                       .parent_pid = 1,
                       .executable = "/opt/engine",
                       .arguments = {"engine", "--resume", "s"},
                       .environment = Environment{{"K", "v"}},
                       .start_time = 100};
  table.add(stubborn, FakeProcessTable::Fate::ExitsOnKill);
  ProcessInfo plain;
  plain.pid = 11;
  table.add(plain);

  auto listed = table.list(ProcessDetail::Executable);
  ASSERT_OK(listed);
  ASSERT_EQ(listed->size(), 2u);
  // At the Executable level, the fake leaves out arguments and environment, as the real table
  // does.
  EXPECT_TRUE(listed->front().arguments.empty());
  EXPECT_FALSE(listed->front().environment.has_value());
  auto full = table.refresh(10, ProcessDetail::Everything);
  ASSERT_OK(full);
  EXPECT_EQ(*full, stubborn);

  EXPECT_OK(table.send_signal(10, Signal::Terminate));
  EXPECT_TRUE(table.contains(10));
  table.fail_signal(Signal::Kill, AppError::io_errno(EPERM));
  EXPECT_EQ(table.send_signal(10, Signal::Kill).error(), AppError::io_errno(EPERM));
  EXPECT_TRUE(table.contains(10));
  table.fail_signal(Signal::Kill, std::nullopt);
  EXPECT_OK(table.send_signal(10, Signal::Kill));
  EXPECT_FALSE(table.contains(10));
  // Once the process has left, further signals fail with ESRCH.
  EXPECT_EQ(table.send_signal(10, Signal::Kill).error(), AppError::io_errno(ESRCH));

  table.fail_list(AppError::io_errno(EIO));
  EXPECT_FALSE(table.list(ProcessDetail::Executable).has_value());

  using Kind = FakeProcessTable::Call::Kind;
  std::vector<Kind> kinds;
  for (const auto& call : table.calls())
    kinds.push_back(call.kind);
  // Every call is logged in order, failed ones included: one list, one refresh, four sends and the
  // failing list.
  EXPECT_EQ(kinds, (std::vector<Kind>{Kind::List, Kind::Refresh, Kind::SendSignal, Kind::SendSignal,
                                      Kind::SendSignal, Kind::SendSignal, Kind::List}));
  // The first signal recorded is the first Terminate sent to pid 10.
  EXPECT_EQ(table.signals().front(), std::make_pair(pid_t{10}, Signal::Terminate));
}

}  // namespace
}  // namespace velmo::platform
