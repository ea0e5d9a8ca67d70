// velmo-bench-pair: two programs timed in paired rounds (bench/paired.h), from their start to
// their end, for the scripts that compare whole programs.
//
//   velmo-bench-pair [--rounds N] [--warmup N] [--difference] [--name JOB]
//                    [--names A B] -- A-program [args...] -- B-program [args...]
//
// Each program runs with its output and errors discarded and must end with status 0. The row
// shows the median per-round ratio of A's time over B's (below 1 is faster) or, with
// --difference, the median of A's time minus B's in milliseconds; both with the 10th and 90th
// percentiles. Defaults: 31 rounds, 3 warm-up rounds.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "paired.h"

extern char** environ;  // NOLINT: the C library's

namespace {

using Clock = std::chrono::steady_clock;
using velmo::AppError;
using velmo::Result;

int usage() {
  std::fputs(
      "usage: velmo-bench-pair [--rounds N] [--warmup N] [--difference] [--name JOB] "
      "[--names A B] -- A-program [args...] -- B-program [args...]\n",
      stderr);
  return 2;
}

// Seconds from the spawn to the end of the program.
Result<double> run_once(const std::vector<std::string>& command) {
  std::vector<char*> argv;
  for (const std::string& arg : command)
    argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const auto start = Clock::now();
  const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    return AppError::io(command[0] + ": " + std::strerror(spawned));
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  const auto end = Clock::now();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return AppError::io(command[0] + " did not end with status 0");
  }
  return std::chrono::duration<double>(end - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  velmo::bench::Row row;
  row.unit = "ms";
  row.scale = 1e3;
  row.reading = "below 1 is faster";
  int rounds = 31;
  int warmups = 3;
  std::vector<std::string> commands[2];
  int i = 1;
  for (; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--") break;
    if (arg == "--difference") {
      row.figure = velmo::bench::Figure::Difference;
      row.reading.clear();
    } else if (arg == "--rounds" && i + 1 < argc) {
      rounds = std::atoi(argv[++i]);
    } else if (arg == "--warmup" && i + 1 < argc) {
      warmups = std::atoi(argv[++i]);
    } else if (arg == "--name" && i + 1 < argc) {
      row.name = argv[++i];
    } else if (arg == "--names" && i + 2 < argc) {
      row.a_name = argv[++i];
      row.b_name = argv[++i];
    } else {
      return usage();
    }
  }
  for (int which = 0; which < 2; ++which) {
    if (i >= argc || std::string_view(argv[i]) != "--") return usage();
    for (++i; i < argc && std::string_view(argv[i]) != "--"; ++i)
      commands[which].emplace_back(argv[i]);
    if (commands[which].empty()) return usage();
  }
  if (i != argc || rounds <= 0 || warmups < 0) return usage();
  if (row.a_name.empty()) row.a_name = commands[0][0];
  if (row.b_name.empty()) row.b_name = commands[1][0];
  if (row.name.empty()) row.name = row.a_name + " against " + row.b_name;

  auto samples = velmo::bench::run_rounds(
      rounds, warmups, [&] { return run_once(commands[0]); },
      [&] { return run_once(commands[1]); });
  if (!samples.has_value()) {
    std::fprintf(stderr, "velmo-bench-pair: %s\n", samples.error().display().c_str());
    return 1;
  }
  velmo::bench::report(row, *samples);
  return 0;
}
