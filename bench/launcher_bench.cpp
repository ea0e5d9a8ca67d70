// Launcher mode against doing without it, in paired rounds (paired.h); each ratio is launcher
// mode's time over the time without it.
//
// Passthrough: an engine started by itself against the same engine started through
// `velmo-desktop --velmo-claude-launcher -p x`, which looks the engine up and replaces itself
// with it. Against an engine that ends at once the ratio is all launcher and no engine; its
// floor is one more exec of a program, however small (about 1.2). The goal is 1.3 or less.
// Against an engine that runs as long as a real engine takes to start, the same cost is what a
// user meets.
//
// Conversation: a stream of lines through `cat | cat` against the same stream through launcher
// mode with `cat` as its engine (cat_engine.cpp) (the runtime's lines in, the engine's lines back
// out), whole runs from start to end. One line of many megabytes shows what the launcher does per
// byte, short lines what it does per line. The goal is 1.1 or less.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "paired.h"

extern char** environ;  // NOLINT: the C library's

namespace {

namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Args = std::vector<std::string>;

// A home of its own, so that the engine lookup sees no engine of this machine's user.
class BenchHome {
 public:
  BenchHome() {
    std::string pattern = (stdfs::temp_directory_path() / "velmo-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) m_path = pattern;
  }
  ~BenchHome() {
    std::error_code ec;
    stdfs::remove_all(m_path, ec);
  }
  BenchHome(const BenchHome&) = delete;
  BenchHome& operator=(const BenchHome&) = delete;
  const stdfs::path& path() const { return m_path; }

 private:
  stdfs::path m_path;
};

std::vector<char*> pointers(const std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (const std::string& text : texts)
    out.push_back(const_cast<char*>(text.c_str()));
  out.push_back(nullptr);
  return out;
}

bool ended_well(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Starts the program with `env` and waits for it; the time it took, or a negative time when it
// failed.
double run_seconds(const Args& argv, const Args& env) {
  std::vector<char*> args = pointers(argv);
  std::vector<char*> envp = pointers(env);
  const auto start = Clock::now();
  pid_t pid = 0;
  if (::posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), envp.data()) != 0) return -1;
  const bool ok = ended_well(pid);
  const auto end = Clock::now();
  return ok ? std::chrono::duration<double>(end - start).count() : -1;
}

// Starts the stages with each one's standard output piped into the next one's input, feeds
// `input` to the first and reads the last one's output to its end; the time from the first
// start to the last end, or a negative time when a stage failed or the output differs in size.
double pipeline_seconds(const std::vector<Args>& stages, const Args& env,
                        const std::string& input) {
  // A stage that ends early must fail the round, not end the benchmark.
  ::signal(SIGPIPE, SIG_IGN);
  std::vector<char*> envp = pointers(env);
  int feed[2];
  if (::pipe2(feed, O_CLOEXEC) != 0) return -1;
  const auto start = Clock::now();
  int stage_input = feed[0];
  std::vector<pid_t> pids;
  bool started = true;
  for (const Args& stage : stages) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
      started = false;
      break;
    }
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, stage_input, STDIN_FILENO);
    ::posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    ::posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<char*> args = pointers(stage);
    pid_t pid = 0;
    if (::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data()) == 0) {
      pids.push_back(pid);
    } else {
      started = false;
    }
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(stage_input);
    ::close(out[1]);
    stage_input = out[0];
  }

  std::thread feeder([&input, fd = feed[1]] {
    std::string_view rest = input;
    while (!rest.empty()) {
      const ssize_t n = ::write(fd, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    ::close(fd);
  });
  std::vector<char> buffer(1 << 20);
  std::size_t received = 0;
  for (;;) {
    const ssize_t n = ::read(stage_input, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    received += static_cast<std::size_t>(n);
  }
  ::close(stage_input);
  feeder.join();
  bool ok = started;
  for (pid_t pid : pids)
    ok = ended_well(pid) && ok;
  const auto end = Clock::now();
  if (!ok || received != input.size()) return -1;
  return std::chrono::duration<double>(end - start).count();
}

// ---------------------------------------------------------------------------------------------
// Passthrough

void passthrough_ratio(benchmark::State& state, const std::string& name, const std::string& engine,
                       Args env) {
  const BenchHome home;
  env.push_back("HOME=" + home.path().string());
  env.push_back("VELMO_CLAUDE_BINARY=" + engine);
  const Args direct = {engine, "--no-session-persistence", "-p", "x"};
  const Args launcher = {VELMO_BENCH_DESKTOP, "--velmo-claude-launcher", "-p", "x"};
  velmo::bench::PairedSamples rounds;
  for (auto _ : state) {
    double d = 0;
    double l = 0;
    if (rounds.a_first()) {
      l = run_seconds(launcher, env);
      d = run_seconds(direct, env);
    } else {
      d = run_seconds(direct, env);
      l = run_seconds(launcher, env);
    }
    if (d <= 0 || l <= 0) {
      state.SkipWithError("a run failed");
      return;
    }
    rounds.add(l, d);
  }
  velmo::bench::set_counters(state,
                             {.name = name,
                              .a_name = "passthrough",
                              .b_name = "direct",
                              .unit = "ms",
                              .scale = 1e3,
                              .reading = "time, goal 1.3 or less"},
                             rounds);
}

// An engine that ends at once: what launcher mode adds to every engine start, in full.
void BM_LauncherPassthroughRatio(benchmark::State& state) {
  passthrough_ratio(state, "launcher passthrough, an engine that ends at once",
                    VELMO_BENCH_TRIVIAL_ENGINE, {});
}
BENCHMARK(BM_LauncherPassthroughRatio)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1000);

// The same cost against an engine that runs for the argument's milliseconds, as long as a real
// engine takes merely to start; the ratio a user sees is no worse than this.
void BM_LauncherPassthroughRatioEngineOfMs(benchmark::State& state) {
  const std::string ms = std::to_string(state.range(0));
  passthrough_ratio(state, "launcher passthrough, an engine of " + ms + " ms",
                    VELMO_BENCH_TIMED_ENGINE, {"VELMO_BENCH_ENGINE_MS=" + ms});
}
BENCHMARK(BM_LauncherPassthroughRatioEngineOfMs)
    ->Arg(100)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(40);

// ---------------------------------------------------------------------------------------------
// Conversation

// Stream-JSON user lines of `line_bytes` each (line feed included), `total_mib` MiB in all.
std::string user_lines(std::size_t line_bytes, std::size_t total_mib) {
  const std::string head = R"({"type":"user","message":{"role":"user","content":")";
  const std::string tail = "\"}}\n";
  const std::size_t filler =
      line_bytes > head.size() + tail.size() ? line_bytes - head.size() - tail.size() : 0;
  const std::string line = head + std::string(filler, 'x') + tail;
  std::string out;
  out.reserve(total_mib << 20);
  while (out.size() + line.size() <= total_mib << 20)
    out += line;
  return out;
}

// Arguments: the length of each line in bytes, the stream's size in MiB.
void BM_LauncherConversationRatio(benchmark::State& state) {
  const BenchHome home;
  const std::string cat = "/bin/cat";
  const Args env = {"HOME=" + home.path().string(),
                    std::string("VELMO_CLAUDE_BINARY=") + VELMO_BENCH_CAT_ENGINE};
  const std::string input = user_lines(static_cast<std::size_t>(state.range(0)),
                                       static_cast<std::size_t>(state.range(1)));
  const std::vector<Args> cats = {{cat}, {cat}};
  const std::vector<Args> launcher = {{VELMO_BENCH_DESKTOP, "--velmo-claude-launcher",
                                       "--input-format", "stream-json", "--output-format",
                                       "stream-json"}};
  velmo::bench::PairedSamples rounds;
  for (auto _ : state) {
    double c = 0;
    double l = 0;
    if (rounds.a_first()) {
      l = pipeline_seconds(launcher, env, input);
      c = pipeline_seconds(cats, env, input);
    } else {
      c = pipeline_seconds(cats, env, input);
      l = pipeline_seconds(launcher, env, input);
    }
    if (c <= 0 || l <= 0) {
      state.SkipWithError("a run failed or lost bytes");
      return;
    }
    rounds.add(l, c);
  }
  velmo::bench::set_counters(
      state,
      {.name = "launcher conversation, " + std::to_string(state.range(1)) + " MiB in lines of " +
               std::to_string(state.range(0)) + " bytes",
       .a_name = "launcher",
       .b_name = "cat | cat",
       .unit = "ms",
       .scale = 1e3,
       .reading = "time, goal 1.1 or less"},
      rounds);
}
BENCHMARK(BM_LauncherConversationRatio)
    ->ArgNames({"line_bytes", "MiB"})
    ->Args({200 << 20, 200})
    ->Args({1024, 200})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(10);

}  // namespace
