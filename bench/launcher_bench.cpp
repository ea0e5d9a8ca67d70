// Launcher mode's passthrough against starting the engine directly: each iteration starts a
// trivial engine once by itself and once through `velmo-desktop --velmo-claude-launcher -p x`
// (which looks the engine up and replaces itself with it), and waits for each. The counters
// give both times and their ratio; the goal is a ratio of 1.05 or less.

#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;  // NOLINT: the C library's

namespace {

namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Starts the program and waits for it; the time it took, or a negative time on failure.
double run_seconds(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  std::vector<char*> args;
  for (const std::string& arg : argv)
    args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (const std::string& entry : env)
    envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);

  const auto start = Clock::now();
  pid_t pid = 0;
  if (::posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), envp.data()) != 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  const auto end = Clock::now();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return std::chrono::duration<double>(end - start).count();
}

void BM_LauncherPassthroughRatio(benchmark::State& state) {
  // A home of its own, so that the lookup sees no engine of this machine's user.
  std::string pattern = (stdfs::temp_directory_path() / "velmo-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    state.SkipWithError("no temporary folder");
    return;
  }
  const std::vector<std::string> env = {
      "HOME=" + pattern, std::string("VELMO_CLAUDE_BINARY=") + VELMO_BENCH_TRIVIAL_ENGINE};
  const std::vector<std::string> direct = {VELMO_BENCH_TRIVIAL_ENGINE, "--no-session-persistence",
                                           "-p", "x"};
  const std::vector<std::string> launcher = {VELMO_BENCH_DESKTOP, "--velmo-claude-launcher", "-p",
                                             "x"};
  double direct_total = 0;
  double launcher_total = 0;
  for (auto _ : state) {
    const double d = run_seconds(direct, env);
    const double l = run_seconds(launcher, env);
    if (d < 0 || l < 0) {
      state.SkipWithError("a run failed");
      break;
    }
    direct_total += d;
    launcher_total += l;
  }
  std::error_code ec;
  stdfs::remove_all(pattern, ec);
  const double runs = static_cast<double>(state.iterations());
  if (runs == 0 || direct_total <= 0) return;
  state.counters["direct_ms"] = direct_total / runs * 1e3;
  state.counters["passthrough_ms"] = launcher_total / runs * 1e3;
  state.counters["ratio"] = launcher_total / direct_total;
}
BENCHMARK(BM_LauncherPassthroughRatio)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
