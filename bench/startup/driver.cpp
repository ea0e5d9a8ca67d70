// Cold-start benchmark of the window. Each run starts the benchmark build of the application
// with an empty home and runtime folder and reports:
//   - the time from exec to the page's first script (and to the document's load), measured on
//     CLOCK_MONOTONIC from just before the spawn to the moment the application received the
//     page's report (one page-to-native message later than the script itself);
//   - the proportional set size (PSS) summed over the application and every process it started
//     (the web and network processes), read once the page has settled, 5 s after the load
//     (right at the load the web process has not yet grown to its working size).
//
// Usage: velmo-startup-bench <benchmark app> [runs]. Needs a display (bench/startup/run
// provides one).

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;

long long monotonic_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

struct Run {
  double first_script_ms = 0;
  double loaded_ms = 0;
  double pss_mib = 0;
  int processes = 0;
  std::string breakdown;  // "name MiB" of each process
};

// The parent of every process, from /proc/<pid>/stat (the field after the command name, which
// may itself hold blanks and parentheses).
std::map<int, int> parents() {
  std::map<int, int> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const auto name = entry.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), {});
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    char state = 0;
    int ppid = 0;
    if (rest >> state >> ppid) out[std::stoi(name)] = ppid;
  }
  return out;
}

// kB of "Pss:" in /proc/<pid>/smaps_rollup; nullopt for a process that is gone or a zombie.
std::optional<long> pss_kb(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("Pss:")) return std::strtol(line.c_str() + 4, nullptr, 10);
  }
  return std::nullopt;
}

std::string process_name(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

struct TreePss {
  double mib = 0;
  int processes = 0;
  std::string breakdown;
};

TreePss tree_pss(int root) {
  const auto parent = parents();
  std::vector<int> tree{root};
  for (std::size_t i = 0; i < tree.size(); ++i) {
    for (const auto& [pid, ppid] : parent) {
      if (ppid == tree[i]) tree.push_back(pid);
    }
  }
  TreePss out;
  long total = 0;
  for (int pid : tree) {
    if (auto kb = pss_kb(pid)) {
      total += *kb;
      ++out.processes;
      char part[128];
      std::snprintf(part, sizeof part, "%s%s %.1f", out.breakdown.empty() ? "" : ", ",
                    process_name(pid).c_str(), static_cast<double>(*kb) / 1024.0);
      out.breakdown += part;
    }
  }
  out.mib = static_cast<double>(total) / 1024.0;
  return out;
}

void stop(pid_t pid) {
  kill(pid, SIGTERM);
  const long long end = monotonic_ns() + 10'000'000'000LL;
  while (waitpid(pid, nullptr, WNOHANG) == 0) {
    if (monotonic_ns() > end) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      return;
    }
    usleep(20'000);
  }
}

std::optional<Run> one_run(const std::string& app, int index) {
  char pattern[] = "/tmp/velmo-bench-XXXXXX";
  if (mkdtemp(pattern) == nullptr) return std::nullopt;
  const fs::path dir = pattern;
  fs::create_directory(dir / "home");
  fs::create_directory(dir / "run");
  fs::permissions(dir / "run", fs::perms::owner_all, fs::perm_options::replace);

  // A cold start: no earlier data of the application, nothing inherited of the caller's.
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view var(*e);
    if (var.starts_with("HOME=") || var.starts_with("XDG_RUNTIME_DIR=") ||
        var.starts_with("XDG_DATA_HOME=") || var.starts_with("XDG_CACHE_HOME=") ||
        var.starts_with("XDG_CONFIG_HOME=")) {
      continue;
    }
    env.emplace_back(var);
  }
  env.push_back("HOME=" + (dir / "home").string());
  env.push_back("XDG_RUNTIME_DIR=" + (dir / "run").string());
  std::vector<char*> envp;
  for (auto& e : env)
    envp.push_back(e.data());
  envp.push_back(nullptr);

  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  std::string program = app;
  char* argv[] = {program.data(), nullptr};
  pid_t pid = 0;
  const long long start = monotonic_ns();
  const int spawned = posix_spawn(&pid, app.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (spawned != 0) {
    close(fds[0]);
    std::fprintf(stderr, "cannot start %s: %s\n", app.c_str(), std::strerror(spawned));
    return std::nullopt;
  }

  Run run;
  std::optional<long long> first_script, loaded;
  std::string pending;
  const long long deadline = start + 60'000'000'000LL;
  while (!loaded.has_value() && monotonic_ns() < deadline) {
    pollfd p{fds[0], POLLIN, 0};
    if (poll(&p, 1, 200) <= 0) continue;
    char buf[512];
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    pending.append(buf, static_cast<std::size_t>(n));
    std::size_t eol;
    while ((eol = pending.find('\n')) != std::string::npos) {
      std::istringstream line(pending.substr(0, eol));
      pending.erase(0, eol + 1);
      std::string mark;
      long long at = 0;
      if (!(line >> mark >> at)) continue;
      if (mark == "first-script" && !first_script) first_script = at;
      if (mark == "loaded") loaded = at;
    }
  }
  close(fds[0]);
  std::optional<Run> result;
  if (first_script && loaded) {
    // The page settles: its scripts, styles and images have been decoded and laid out.
    const long long settled = *loaded + 5'000'000'000LL;
    for (long long now = monotonic_ns(); now < settled; now = monotonic_ns()) {
      usleep(static_cast<useconds_t>(std::min(settled - now, 100'000'000LL) / 1000));
    }
    run.first_script_ms = static_cast<double>(*first_script - start) / 1e6;
    run.loaded_ms = static_cast<double>(*loaded - start) / 1e6;
    auto pss = tree_pss(pid);
    run.pss_mib = pss.mib;
    run.processes = pss.processes;
    run.breakdown = std::move(pss.breakdown);
    result = run;
  } else {
    std::fprintf(stderr, "run %d ended without %s\n", index,
                 first_script ? "a load" : "a first script");
  }
  stop(pid);
  std::error_code ec;
  fs::remove_all(dir, ec);
  return result;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const auto n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: velmo-startup-bench <benchmark app> [runs]\n");
    return 2;
  }
  const std::string app = argv[1];
  const int runs = argc == 3 ? std::max(1, std::atoi(argv[2])) : 5;
  std::vector<double> first, load, pss;
  for (int i = 1; i <= runs; ++i) {
    auto run = one_run(app, i);
    if (!run) return 1;
    std::printf("run %d: first script %.1f ms, loaded %.1f ms, PSS %.1f MiB (%s)\n", i,
                run->first_script_ms, run->loaded_ms, run->pss_mib, run->breakdown.c_str());
    first.push_back(run->first_script_ms);
    load.push_back(run->loaded_ms);
    pss.push_back(run->pss_mib);
  }
  auto summary = [](const char* what, const std::vector<double>& v, const char* unit) {
    std::printf("%-32s median %8.1f %s  (min %.1f, max %.1f)\n", what, median(v), unit,
                *std::min_element(v.begin(), v.end()), *std::max_element(v.begin(), v.end()));
  };
  std::printf("cold start, %d runs\n", runs);
  summary("exec to the page's first script", first, "ms");
  summary("exec to the document's load", load, "ms");
  summary("PSS 5 s after the load", pss, "MiB");
  return 0;
}
