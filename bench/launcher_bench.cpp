// Launcher mode's passthrough against starting the engine directly: each iteration starts an
// engine once by itself and once through `velmo-desktop --velmo-claude-launcher -p x` (which
// looks the engine up and replaces itself with it), and waits for each. The counters give both
// times and their ratio; the goal is a ratio of 1.05 or less.
//
// Two rows: a trivial engine that ends at once, where the ratio is all cost and no engine (its
// floor is one more exec of any program, however small), and an engine that runs as long as a
// real engine's start, where the same cost is what a user meets.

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

// Times `engine` started directly and through launcher mode, one after the other, each
// iteration; `env` is added to both.
void passthrough_ratio(benchmark::State& state, const std::string& engine,
                       std::vector<std::string> env) {
  // A home of its own, so that the lookup sees no engine of this machine's user.
  std::string pattern = (stdfs::temp_directory_path() / "velmo-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    state.SkipWithError("no temporary folder");
    return;
  }
  env.push_back("HOME=" + pattern);
  env.push_back("VELMO_CLAUDE_BINARY=" + engine);
  const std::vector<std::string> direct = {engine, "--no-session-persistence", "-p", "x"};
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

// An engine that ends at once: what launcher mode adds to every engine start, in full.
void BM_LauncherPassthroughRatio(benchmark::State& state) {
  passthrough_ratio(state, VELMO_BENCH_TRIVIAL_ENGINE, {});
}
BENCHMARK(BM_LauncherPassthroughRatio)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same cost against an engine that runs for the argument's milliseconds, as long as a real
// engine takes merely to start; the ratio a user sees is no worse than this.
void BM_LauncherPassthroughRatioEngineOfMs(benchmark::State& state) {
  passthrough_ratio(state, VELMO_BENCH_TIMED_ENGINE,
                    {"VELMO_BENCH_ENGINE_MS=" + std::to_string(state.range(0))});
}
BENCHMARK(BM_LauncherPassthroughRatioEngineOfMs)
    ->Arg(100)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(4.0);

}  // namespace
