// Cold-start benchmark of the window, against chromium --app showing the same page. Each run
// starts with an empty home and runtime folder and gives:
//   - the time from exec to the page's first script (and to the document's load), measured on
//     CLOCK_MONOTONIC from just before the spawn to the moment the benchmark received the
//     page's report (one message later than the script itself: through the application's
//     bridge for ours, a request to the benchmark's server for chromium's);
//   - the proportional set size (PSS) summed over the program and every process it started
//     (web, network, GPU and helper processes), read once the page has settled, 5 s after the
//     load (right at the load the web process has not yet grown to its working size);
//   - the tree's processor time while idle (the helpers it ran and waited for included), as a
//     share of one processor over 20 s (VELMO_BENCH_IDLE_SECONDS; 0 leaves it out) with the
//     window open, starting 10 s after the memory is read, then over as long again starting
//     10 s after its windows are unmapped, as hiding the window does.
// Those runs start the benchmark build of the shipped program signed out: the page shows the
// sign-in screen. With --signed-in, each round also starts a signed-in user cold: the
// benchmark build with the test hooks against the test bed's demo account (the environment of
// tests/testbed/demo_computer.sh, whose bed must be running), with a fresh home and the demo's
// session stored in the keyring anew, and gives
//   - the time from exec to the overview rendered: the overview with the account's data in the
//     DOM and painted (mark_script.h says which elements).
// With chromium, the two take paired rounds of turning order (paired.h) and each figure is the
// median per-round ratio, ours over chromium's; chromium loads the page from a server in this
// process that serves the embedded page as the window's scheme handler does, with the mark
// script inlined before the page's first script (its hash added to the policy, and requests to
// the server allowed). For the signed-in rounds chromium's page also gets, before the mark
// script, a stand-in native side that answers the start's commands at once with the records
// the demo gave our application: one untimed signed-in run before the rounds asks the running
// demo for them (start_answers.h). Ours go through the real native side and the bed over
// HTTPS; that difference is what the row measures.
//
// Usage: velmo-startup-bench [--signed-in <signed-in benchmark app>] <benchmark app> [rounds]
//        [chromium]   (default 5 rounds). Needs a display (bench/startup/run provides one).

#include <fcntl.h>
#include <httplib.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../paired.h"
#include "core/crypto.h"
#include "core/encoding.h"
#include "desktop/page_assets.h"
#include "mark_script.h"
#include "platform/shell_commands.h"
#include "start_answers.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace platform = velmo::platform;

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
  std::string breakdown;       // "name MiB" of each process
  double idle_open_pct = 0;    // CPU of the tree, window shown
  double idle_hidden_pct = 0;  // and once it is hidden
};

// Seconds a program is left after its load and after its window is hidden before its idle
// processor time is measured.
constexpr unsigned kIdleSettleSeconds = 10;

// Seconds of each idle measurement; 0 leaves idle out.
int idle_seconds() {
  const char* set = std::getenv("VELMO_BENCH_IDLE_SECONDS");
  return set != nullptr ? std::max(0, std::atoi(set)) : 20;
}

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

// The process and everything it started, itself first.
std::vector<int> process_tree(int root) {
  const auto parent = parents();
  std::vector<int> tree{root};
  for (std::size_t i = 0; i < tree.size(); ++i) {
    for (const auto& [pid, ppid] : parent) {
      if (ppid == tree[i]) tree.push_back(pid);
    }
  }
  return tree;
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

void tree_pss(const std::vector<int>& tree, Run& run) {
  long total = 0;
  for (int pid : tree) {
    if (auto kb = pss_kb(pid)) {
      total += *kb;
      ++run.processes;
      char part[128];
      std::snprintf(part, sizeof part, "%s%s %.1f", run.breakdown.empty() ? "" : ", ",
                    process_name(pid).c_str(), static_cast<double>(*kb) / 1024.0);
      run.breakdown += part;
    }
  }
  run.pss_mib = static_cast<double>(total) / 1024.0;
}

// The processor time the processes have used so far, counted two ways. The scheduler's count
// of each live thread is exact to the nanosecond but loses a thread that ends; /proc's user and
// system times of a process keep its ended threads but come in whole 10 ms ticks, too coarse for
// a share below 0.1 % of 20 s. The children a process has waited for count too, so a program
// that runs helpers while idle (a process scan, a service query) pays for them.
struct CpuTimes {
  std::map<int, long long> thread_ns;  // by thread id
  long long process_ticks = 0;         // user + system of every process
  long long children_ticks = 0;        // user + system of the children they waited for
  int processes = 0;
};

CpuTimes cpu_times(const std::vector<int>& tree) {
  CpuTimes times;
  for (int pid : tree) {
    const fs::path proc = "/proc/" + std::to_string(pid);
    std::ifstream in(proc / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), {});
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    // After the name: state, then 10 fields up to utime, stime, cutime and cstime (fields 14
    // to 17).
    std::istringstream rest(stat.substr(close + 2));
    std::string field;
    for (int i = 3; i <= 13 && rest >> field; ++i) {
    }
    long long user = 0;
    long long system = 0;
    long long children_user = 0;
    long long children_system = 0;
    if (!(rest >> user >> system >> children_user >> children_system)) continue;
    times.process_ticks += user + system;
    times.children_ticks += children_user + children_system;
    ++times.processes;
    std::error_code ec;
    for (const auto& task : fs::directory_iterator(proc / "task", ec)) {
      std::ifstream schedstat(task.path() / "schedstat");
      long long on_cpu = 0;
      if (schedstat >> on_cpu) times.thread_ns[std::atoi(task.path().filename().c_str())] = on_cpu;
    }
  }
  return times;
}

// Seconds of processor time between two readings: the threads' exact count, unless threads
// ended in between and the processes' coarse count, less its rounding, shows more.
double cpu_seconds_between(const CpuTimes& before, const CpuTimes& after) {
  const double tick = 1.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
  long long thread_ns = 0;
  for (const auto& [tid, now] : after.thread_ns) {
    auto earlier = before.thread_ns.find(tid);
    thread_ns += now - (earlier != before.thread_ns.end() ? earlier->second : 0);
  }
  const double exact = static_cast<double>(thread_ns) / 1e9;
  const double coarse =
      static_cast<double>(after.process_ticks - before.process_ticks - after.processes) * tick;
  return std::max(exact, coarse) +
         static_cast<double>(after.children_ticks - before.children_ticks) * tick;
}

// Per cent of one processor the tree used over `seconds`, idle as it is.
double idle_cpu_pct(int root, int seconds) {
  const auto tree = process_tree(root);
  const CpuTimes before = cpu_times(tree);
  const long long start = monotonic_ns();
  sleep(static_cast<unsigned>(seconds));
  const double took = static_cast<double>(monotonic_ns() - start) / 1e9;
  return cpu_seconds_between(before, cpu_times(tree)) / took * 100.0;
}

// Unmaps the program's visible windows, as hiding them does (the display has no window
// manager to ask).
void hide_windows(int pid) {
  const std::string command = "for w in $(xdotool search --onlyvisible --pid " +
                              std::to_string(pid) +
                              "); do xdotool windowunmap --sync $w || exit 1; done";
  if (std::system(command.c_str()) != 0) std::fprintf(stderr, "could not hide the windows\n");
}

// Ends the program started as `tree.front()`, then whatever of the processes it started
// outlived it, each by its id.
void stop(const std::vector<int>& tree) {
  const pid_t pid = tree.front();
  kill(pid, SIGTERM);
  const long long end = monotonic_ns() + 10'000'000'000LL;
  while (waitpid(pid, nullptr, WNOHANG) == 0) {
    if (monotonic_ns() > end) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      break;
    }
    usleep(20'000);
  }
  const auto parent = parents();
  std::vector<pid_t> killed;
  for (std::size_t i = 1; i < tree.size(); ++i) {
    // Still there and no longer anyone else's child: an orphan of this run.
    if (auto it = parent.find(tree[i]); it != parent.end() && it->second == 1) {
      if (kill(tree[i], SIGKILL) == 0) killed.push_back(tree[i]);
    }
  }
  // The next run starts once they are gone: their windows and memory go with them, and a
  // window that vanishes while another program lists the display's windows fails that listing.
  const long long gone_by = monotonic_ns() + 5'000'000'000LL;
  for (const pid_t orphan : killed) {
    while (kill(orphan, 0) == 0 && monotonic_ns() < gone_by) {
      usleep(10'000);
    }
  }
}

// Who starts: the shipped program's road, or the test hooks' against the demo bed.
enum class User {
  SignedOut,  // nothing of the demo bed's environment reaches the program
  SignedIn,   // the bed's addresses, and a launchd stand-in's folder of this run's own
};

// A fresh home and runtime folder, and the environment of a cold start: nothing of an earlier
// run, nothing inherited of the caller's.
class ColdStart {
 public:
  explicit ColdStart(User user = User::SignedOut) {
    char pattern[] = "/tmp/velmo-bench-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return;
    m_dir = pattern;
    fs::create_directory(m_dir / "home");
    fs::create_directory(m_dir / "run");
    fs::permissions(m_dir / "run", fs::perms::owner_all, fs::perm_options::replace);
    for (char** e = environ; *e != nullptr; ++e) {
      std::string_view var(*e);
      if (var.starts_with("HOME=") || var.starts_with("XDG_RUNTIME_DIR=") ||
          var.starts_with("XDG_DATA_HOME=") || var.starts_with("XDG_CACHE_HOME=") ||
          var.starts_with("XDG_CONFIG_HOME=") || var.starts_with("XDG_STATE_HOME=") ||
          var.starts_with("VELMO_LAUNCHD_ROOT=") || var.starts_with("VELMO_BENCH_CAPTURE=")) {
        continue;
      }
      if (user == User::SignedOut && var.starts_with("VELMO_TEST_")) continue;
      m_env.emplace_back(var);
    }
    m_env.push_back("HOME=" + (m_dir / "home").string());
    m_env.push_back("XDG_RUNTIME_DIR=" + (m_dir / "run").string());
    if (user == User::SignedIn) {
      fs::create_directory(m_dir / "launchd");
      m_env.push_back("VELMO_LAUNCHD_ROOT=" + (m_dir / "launchd").string());
    }
  }
  ~ColdStart() {
    std::error_code ec;
    if (!m_dir.empty()) fs::remove_all(m_dir, ec);
  }
  ColdStart(const ColdStart&) = delete;
  ColdStart& operator=(const ColdStart&) = delete;

  bool ready() const { return !m_dir.empty(); }
  const fs::path& dir() const { return m_dir; }
  void add_env(std::string var) { m_env.push_back(std::move(var)); }

  // Runs `argv` to its end in this environment, its output in the folder's log; whether it
  // exited 0.
  bool run(std::vector<std::string> argv) {
    const auto pid = spawn(std::move(argv), -1);
    int status = 0;
    return pid && waitpid(*pid, &status, 0) == *pid && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
  }

  // Spawns `argv` with standard output on `stdout_fd` (or a log file in the folder when -1).
  std::optional<pid_t> spawn(std::vector<std::string> argv, int stdout_fd) {
    std::vector<char*> args;
    for (auto& arg : argv)
      args.push_back(arg.data());
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : m_env)
      envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string log = (m_dir / "output.log").string();
    if (stdout_fd >= 0) {
      posix_spawn_file_actions_adddup2(&actions, stdout_fd, STDOUT_FILENO);
    } else {
      posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(),
                                       O_WRONLY | O_CREAT | O_TRUNC, 0600);
      posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log.c_str(),
                                       O_WRONLY | O_CREAT | O_APPEND, 0600);
    }
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
      std::fprintf(stderr, "cannot start %s: %s\n", args[0], std::strerror(spawned));
      return std::nullopt;
    }
    return pid;
  }

 private:
  fs::path m_dir;
  std::vector<std::string> m_env;
};

struct Marks {
  std::optional<long long> first_script;
  std::optional<long long> loaded;
  std::optional<long long> overview;
  // The signed-in application's answers to the start's read commands, when asked for.
  std::optional<platform::Json> capture;

  // Takes one report, "<mark> <nanoseconds>" or "capture <JSON>"; others are ignored.
  void take(std::string_view what, std::string_view rest, long long at) {
    if (what == "first-script" && !first_script) first_script = at;
    if (what == "loaded") loaded = at;
    if (what == "overview" && !overview) overview = at;
    if (what == "capture") {
      auto parsed = platform::Json::parse(rest, nullptr, /*allow_exceptions=*/false);
      if (parsed.is_object()) capture = std::move(parsed);
    }
  }
};

// The mark a run waits for.
enum class Until { Loaded, Overview, Capture };

bool reached(const Marks& marks, Until until) {
  switch (until) {
    case Until::Loaded:
      return marks.loaded.has_value();
    case Until::Overview:
      return marks.overview.has_value();
    case Until::Capture:
      return marks.capture.has_value();
  }
  return false;
}

// The marks the application writes to `fd`, one a line, until `until` or the deadline.
Marks read_marks(int fd, Until until, long long deadline) {
  Marks marks;
  std::string pending;
  while (!reached(marks, until) && monotonic_ns() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 200) <= 0) continue;
    char buf[4096];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    pending.append(buf, static_cast<std::size_t>(n));
    std::size_t eol;
    while ((eol = pending.find('\n')) != std::string::npos) {
      const std::string line = pending.substr(0, eol);
      pending.erase(0, eol + 1);
      const auto blank = line.find(' ');
      if (blank == std::string::npos) continue;
      const std::string_view what = std::string_view(line).substr(0, blank);
      const std::string_view rest = std::string_view(line).substr(blank + 1);
      marks.take(what, rest, std::strtoll(std::string(rest).c_str(), nullptr, 10));
    }
  }
  return marks;
}

// The rest of a run once the program is up: the page settles, its tree's memory is read and the
// program is stopped. No result without both marks.
std::optional<Run> finish_run(pid_t pid, long long start, const Marks& marks, const char* who) {
  std::optional<Run> result;
  if (marks.first_script && marks.loaded) {
    // The page settles: its scripts, styles and images have been decoded and laid out.
    const long long settled = *marks.loaded + 5'000'000'000LL;
    for (long long now = monotonic_ns(); now < settled; now = monotonic_ns()) {
      usleep(static_cast<useconds_t>(std::min(settled - now, 100'000'000LL) / 1000));
    }
    Run run;
    run.first_script_ms = static_cast<double>(*marks.first_script - start) / 1e6;
    run.loaded_ms = static_cast<double>(*marks.loaded - start) / 1e6;
    tree_pss(process_tree(pid), run);
    if (const int seconds = idle_seconds(); seconds > 0) {
      // Idle is the state a program stays in, not the moments after a change: what the load
      // set off (a collection, the allocator handing memory back, the page's first timers) and
      // what hiding set off (the view's buffers freed, its timers throttled) settles first.
      sleep(kIdleSettleSeconds);
      run.idle_open_pct = idle_cpu_pct(pid, seconds);
      hide_windows(pid);
      sleep(kIdleSettleSeconds);
      run.idle_hidden_pct = idle_cpu_pct(pid, seconds);
    }
    result = std::move(run);
  } else {
    std::fprintf(stderr, "%s ended its run without %s\n", who,
                 marks.first_script ? "a load" : "a first script");
  }
  stop(process_tree(pid));
  return result;
}

// A benchmark build of the application started in `cold`, which writes its marks to standard
// output, with the marks it wrote until `until` or the time limit; it is left running.
struct Started {
  pid_t pid = 0;
  long long start = 0;  // just before the spawn
  Marks marks;
};

std::optional<Started> start_ours(ColdStart& cold, const std::string& app, Until until,
                                  long long limit_ns) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  Started started;
  started.start = monotonic_ns();
  const auto pid = cold.spawn({app}, fds[1]);
  close(fds[1]);
  if (pid) {
    started.pid = *pid;
    started.marks = read_marks(fds[0], until, started.start + limit_ns);
  }
  close(fds[0]);
  if (!pid) return std::nullopt;
  return started;
}

// The benchmark build of the shipped program, signed out.
std::optional<Run> run_ours(const std::string& app) {
  ColdStart cold;
  if (!cold.ready()) return std::nullopt;
  const auto started = start_ours(cold, app, Until::Loaded, 60'000'000'000LL);
  if (!started) return std::nullopt;
  return finish_run(started->pid, started->start, started->marks, "the application");
}

// The demo computer's own steps (tests/testbed/demo_computer.sh), run in a start's environment.
bool demo_step(ColdStart& cold, const std::string& app, const char* step) {
  return cold.run({"/bin/bash", "-c", std::string("source \"$0\" && demo_app=$1 && ") + step,
                   VELMO_DEMO_COMPUTER, app});
}

struct SignedInRun {
  long long overview_ns = 0;  // from exec to the overview rendered
  // The answers to the start's read commands, when asked for.
  std::optional<platform::Json> capture;
};

// A signed-in user's cold start of the benchmark build with the test hooks: the demo's session
// stored, then the time from exec to the overview rendered. Until::Capture asks it for its
// answers to the start's read commands too.
std::optional<SignedInRun> run_signed_in(const std::string& app, Until until) {
  const bool capture = until == Until::Capture;
  ColdStart cold(User::SignedIn);
  if (!cold.ready()) return std::nullopt;
  if (!demo_step(cold, app, "demo_computer_store_session")) {
    std::fprintf(stderr, "could not store the demo account's session in the keyring\n");
    return std::nullopt;
  }
  if (capture) cold.add_env("VELMO_BENCH_CAPTURE=1");
  auto started = start_ours(cold, app, until, 90'000'000'000LL);
  if (!started) return std::nullopt;
  stop(process_tree(started->pid));
  Marks& marks = started->marks;
  // The background service the signed-in application may have started is ended with the run.
  demo_step(cold, app, "demo_computer_stop");
  if (!marks.overview) {
    std::fprintf(stderr, "the signed-in application ended its run without an overview\n");
    return std::nullopt;
  }
  if (capture && !marks.capture) {
    std::fprintf(stderr, "the signed-in application did not report its answers\n");
    return std::nullopt;
  }
  return SignedInRun{*marks.overview - started->start, std::move(marks.capture)};
}

// chromium's page hands its marks to the server that serves it.
constexpr std::string_view kPostMark = R"JS(
    fetch("/__velmo_bench/mark?what=" + what, { method: "POST", keepalive: true });
  )JS";

// The stand-in for the application's bridge in chromium's page: `window.__VELMO_IPC__` as the
// shell defines it, answering every command at once from `answers` ({command: {value} or
// {error}}); events never come. A command it has no answer for is refused as the shell refuses
// an unknown one and reported to the server, so that a gap in the table shows.
std::string fake_native_script(const platform::Json& answers) {
  // Inlined in the document: "</" would end the script element early.
  std::string table = answers.dump(-1, ' ', /*ensure_ascii=*/true);
  for (std::size_t at = 0; (at = table.find("</", at)) != std::string::npos; at += 3) {
    table.replace(at, 2, "<\\/");
  }
  return R"JS((() => {
  const answers = )JS" +
         table + R"JS(;
  const copy = (value) => value === undefined ? undefined : JSON.parse(JSON.stringify(value));
  let nextId = 1;
  function invoke(cmd, args) {
    const answer = Object.prototype.hasOwnProperty.call(answers, cmd) ? answers[cmd] : null;
    if (!answer) {
      fetch("/__velmo_bench/unanswered?cmd=" + encodeURIComponent(cmd), { method: "POST" });
      return Promise.reject("unknown command: " + cmd);
    }
    return "error" in answer ? Promise.reject(answer.error) : Promise.resolve(copy(answer.value));
  }
  function listen() {
    return Promise.resolve(() => {});
  }
  function Channel(onmessage) {
    this.id = nextId++;
    this.onmessage = onmessage;
  }
  Channel.prototype.toJSON = function () { return { __velmoChannel: this.id }; };
  Object.defineProperty(window, "__VELMO_IPC__", {
    value: Object.freeze({ invoke, listen, Channel }),
    enumerable: false, configurable: false, writable: false,
  });
})();
)JS";
}

// Serves the embedded page to chromium as the window's scheme handler serves it, with `script`
// inlined before the page's first script, and takes the marks it posts.
class PageServer {
 public:
  explicit PageServer(std::string script) : m_script(std::move(script)) {
    const auto digest = velmo::crypto::sha256(m_script);
    m_script_source = "'sha256-" + velmo::encoding::base64_encode(digest) + "'";
    m_server.Get(".*", [this](const httplib::Request& request, httplib::Response& response) {
      serve(request, response);
    });
    m_server.Post("/__velmo_bench/mark",
                  [this](const httplib::Request& request, httplib::Response& response) {
                    const long long now = monotonic_ns();
                    const std::string what = request.get_param_value("what");
                    {
                      std::scoped_lock lock(m_mutex);
                      if (what == "first-script" && !m_marks.first_script) {
                        m_marks.first_script = now;
                      }
                      if (what == "loaded") m_marks.loaded = now;
                      if (what == "overview" && !m_marks.overview) m_marks.overview = now;
                    }
                    m_changed.notify_all();
                    response.status = 204;
                  });
    m_server.Post("/__velmo_bench/unanswered",
                  [](const httplib::Request& request, httplib::Response& response) {
                    std::fprintf(stderr, "chromium's page asked the stand-in for %s\n",
                                 request.get_param_value("cmd").c_str());
                    response.status = 204;
                  });
    m_port = m_server.bind_to_any_port("127.0.0.1");
    if (m_port > 0) m_thread = std::thread([this] { m_server.listen_after_bind(); });
  }
  ~PageServer() {
    m_server.stop();
    if (m_thread.joinable()) m_thread.join();
  }
  PageServer(const PageServer&) = delete;
  PageServer& operator=(const PageServer&) = delete;

  bool ready() const { return m_port > 0; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(m_port) + "/index.html"; }

  void reset() {
    std::scoped_lock lock(m_mutex);
    m_marks = {};
  }
  // The marks once `until` is in, or whatever came by the deadline.
  Marks wait(Until until, long long deadline) {
    std::unique_lock lock(m_mutex);
    while (!reached(m_marks, until) && monotonic_ns() < deadline) {
      m_changed.wait_for(lock, std::chrono::milliseconds(200));
    }
    return m_marks;
  }

 private:
  void serve(const httplib::Request& request, httplib::Response& response) const {
    auto served = velmo::desktop::serve_page_asset(request.path);
    if (!served) {
      response.status = 404;
      return;
    }
    if (served->content_security_policy) {
      std::string body = std::move(served->body);
      const auto first_script = body.find("<script");
      if (first_script != std::string::npos) {
        body.insert(first_script, "<script>" + m_script + "</script>\n");
      }
      served->body = std::move(body);
      response.set_header("Content-Security-Policy", policy(*served->content_security_policy));
    }
    response.set_header("Cache-Control",
                        request.path.starts_with("/assets/") ? "max-age=3600" : "no-store");
    response.set_content(std::move(served->body), served->content_type);
  }

  // The page's policy with the mark script let in and its requests to this server allowed.
  std::string policy(const std::string& page_policy) const {
    std::string out;
    std::size_t start = 0;
    while (start < page_policy.size()) {
      std::size_t end = page_policy.find(';', start);
      if (end == std::string::npos) end = page_policy.size();
      std::string directive = page_policy.substr(start, end - start);
      const auto name_at = directive.find_first_not_of(' ');
      if (name_at != std::string::npos) {
        const std::string_view named = std::string_view(directive).substr(name_at);
        if (named.starts_with("script-src ")) directive += " " + m_script_source;
        if (named.starts_with("connect-src ")) directive += " 'self'";
      }
      out += (out.empty() ? "" : ";") + directive;
      start = end + 1;
    }
    return out;
  }

  httplib::Server m_server;
  std::thread m_thread;
  int m_port = 0;
  std::string m_script;
  std::string m_script_source;
  std::mutex m_mutex;
  std::condition_variable m_changed;
  Marks m_marks;
};

// chromium --app on the served page, with a profile of its own, started in `cold`, with the
// marks its page posted until `until` or a minute has passed; it is left running.
std::optional<Started> start_chromium(const std::string& chromium, PageServer& server,
                                      ColdStart& cold, Until until) {
  server.reset();
  std::vector<std::string> argv = {chromium,
                                   "--app=" + server.url(),
                                   "--user-data-dir=" + (cold.dir() / "profile").string(),
                                   "--no-first-run",
                                   "--no-default-browser-check",
                                   "--password-store=basic"};
  // chromium refuses to start its sandbox as root (the containers the benchmark may run in).
  if (geteuid() == 0) argv.emplace_back("--no-sandbox");
  Started started;
  started.start = monotonic_ns();
  const auto pid = cold.spawn(argv, -1);
  if (!pid) return std::nullopt;
  started.pid = *pid;
  started.marks = server.wait(until, started.start + 60'000'000'000LL);
  return started;
}

void print_chromium_output(const ColdStart& cold) {
  std::ifstream log(cold.dir() / "output.log");
  std::string text((std::istreambuf_iterator<char>(log)), {});
  std::fprintf(stderr, "chromium's output:\n%s\n",
               text.substr(text.size() > 4000 ? text.size() - 4000 : 0).c_str());
}

std::optional<Run> run_chromium(const std::string& chromium, PageServer& server) {
  ColdStart cold;
  if (!cold.ready()) return std::nullopt;
  const auto started = start_chromium(chromium, server, cold, Until::Loaded);
  if (!started) return std::nullopt;
  auto run = finish_run(started->pid, started->start, started->marks, "chromium");
  if (!run) print_chromium_output(cold);
  return run;
}

// chromium --app on the page with the stand-in native side: nanoseconds from exec to the
// overview rendered.
std::optional<long long> run_chromium_overview(const std::string& chromium, PageServer& server) {
  ColdStart cold;
  if (!cold.ready()) return std::nullopt;
  const auto started = start_chromium(chromium, server, cold, Until::Overview);
  if (!started) return std::nullopt;
  stop(process_tree(started->pid));
  if (!started->marks.overview) {
    std::fprintf(stderr, "chromium ended its run without an overview\n");
    print_chromium_output(cold);
    return std::nullopt;
  }
  return *started->marks.overview - started->start;
}

void print_overview(const char* who, int round, long long ns) {
  std::printf("round %d, %s, signed in: overview rendered %.1f ms\n", round, who,
              static_cast<double>(ns) / 1e6);
  std::fflush(stdout);
}

void print_run(const char* who, int round, const Run& run) {
  std::printf(
      "round %d, %s: first script %.1f ms, loaded %.1f ms, PSS %.1f MiB (%s), idle CPU %.3f %% "
      "open, %.3f %% hidden\n",
      round, who, run.first_script_ms, run.loaded_ms, run.pss_mib, run.breakdown.c_str(),
      run.idle_open_pct, run.idle_hidden_pct);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string signed_in;
  if (args.size() >= 2 && args[0] == "--signed-in") {
    signed_in = args[1];
    args.erase(args.begin(), args.begin() + 2);
  }
  if (args.empty() || args.size() > 3) {
    std::fprintf(stderr,
                 "usage: velmo-startup-bench [--signed-in <signed-in benchmark app>] "
                 "<benchmark app> [rounds] [chromium]\n");
    return 2;
  }
  const std::string app = args[0];
  const int rounds = args.size() >= 2 ? std::max(1, std::atoi(args[1].c_str())) : 5;
  const std::string chromium = args.size() == 3 ? args[2] : "";

  if (chromium.empty()) {
    std::vector<double> first, load, pss, open, hidden, overview;
    for (int i = 1; i <= rounds; ++i) {
      auto run = run_ours(app);
      if (!run) return 1;
      print_run("velmo", i, *run);
      first.push_back(run->first_script_ms);
      load.push_back(run->loaded_ms);
      pss.push_back(run->pss_mib);
      open.push_back(run->idle_open_pct);
      hidden.push_back(run->idle_hidden_pct);
      if (!signed_in.empty()) {
        const auto signed_in_run = run_signed_in(signed_in, Until::Overview);
        if (!signed_in_run) return 1;
        print_overview("velmo", i, signed_in_run->overview_ns);
        overview.push_back(static_cast<double>(signed_in_run->overview_ns) / 1e6);
      }
    }
    auto summary = [](const char* what, const std::vector<double>& v, const char* unit) {
      const auto s = velmo::bench::spread_of(v);
      std::printf("%-32s median %8.1f %s  (p10 %.1f, p90 %.1f)\n", what, s.median, unit, s.p10,
                  s.p90);
    };
    std::printf("cold start, %d runs\n", rounds);
    summary("exec to the page's first script", first, "ms");
    summary("exec to the document's load", load, "ms");
    summary("PSS 5 s after the load", pss, "MiB");
    if (idle_seconds() > 0) {
      summary("idle CPU, window open", open, "%");
      summary("idle CPU, window hidden", hidden, "%");
    }
    if (!signed_in.empty()) summary("exec to the overview rendered", overview, "ms");
    return 0;
  }

  PageServer server(velmo::bench::mark_script(kPostMark));
  if (!server.ready()) {
    std::fprintf(stderr, "the page server cannot listen on 127.0.0.1\n");
    return 1;
  }
  // The signed-in page's server, once the demo has given the answers its stand-in needs.
  std::optional<PageServer> signed_in_server;
  if (!signed_in.empty()) {
    const auto captured = run_signed_in(signed_in, Until::Capture);
    if (!captured) return 1;
    platform::Json answers = *captured->capture;
    for (const auto name : velmo::bench::kNullCommands) {
      answers[std::string(name)] = {{"value", nullptr}};
    }
    signed_in_server.emplace(
        fake_native_script(answers) +
        velmo::bench::mark_script(kPostMark, velmo::bench::Marks::LoadAndOverview));
    if (!signed_in_server->ready()) {
      std::fprintf(stderr, "the page server cannot listen on 127.0.0.1\n");
      return 1;
    }
  }
  velmo::bench::PairedSamples first, load, pss, open, hidden, overview;
  for (int i = 1; i <= rounds; ++i) {
    const bool ours_first = first.a_first();
    std::optional<Run> ours;
    std::optional<Run> theirs;
    if (ours_first) {
      ours = run_ours(app);
      if (ours) theirs = run_chromium(chromium, server);
    } else {
      theirs = run_chromium(chromium, server);
      if (theirs) ours = run_ours(app);
    }
    if (!ours || !theirs) return 1;
    print_run("velmo", i, *ours);
    print_run("chromium --app", i, *theirs);
    first.add(ours->first_script_ms, theirs->first_script_ms);
    load.add(ours->loaded_ms, theirs->loaded_ms);
    pss.add(ours->pss_mib, theirs->pss_mib);
    open.add(ours->idle_open_pct, theirs->idle_open_pct);
    hidden.add(ours->idle_hidden_pct, theirs->idle_hidden_pct);
    if (signed_in_server) {
      std::optional<SignedInRun> ours_run;
      std::optional<long long> theirs_ns;
      if (ours_first) {
        ours_run = run_signed_in(signed_in, Until::Overview);
        if (ours_run) theirs_ns = run_chromium_overview(chromium, *signed_in_server);
      } else {
        theirs_ns = run_chromium_overview(chromium, *signed_in_server);
        if (theirs_ns) ours_run = run_signed_in(signed_in, Until::Overview);
      }
      if (!ours_run || !theirs_ns) return 1;
      print_overview("velmo", i, ours_run->overview_ns);
      print_overview("chromium --app", i, *theirs_ns);
      overview.add(static_cast<double>(ours_run->overview_ns) / 1e6,
                   static_cast<double>(*theirs_ns) / 1e6);
    }
  }
  const velmo::bench::Row time{.name = "",
                               .a_name = "velmo",
                               .b_name = "chromium --app",
                               .unit = "ms",
                               .reading = "time, below 1 is faster"};
  auto row = time;
  row.name = "cold start: exec to the page's first script";
  velmo::bench::report(row, first);
  row.name = "cold start: exec to the document's load";
  velmo::bench::report(row, load);
  if (signed_in_server) {
    row.name = "cold start, signed in: exec to the overview rendered (goal: 0.5x)";
    velmo::bench::report(row, overview);
  }
  row.name = "cold start: PSS of the process tree 5 s after the load";
  row.unit = "MiB";
  row.reading = "memory, below 1 is smaller";
  velmo::bench::report(row, pss);
  if (idle_seconds() > 0) {
    row.unit = "%";
    row.reading = "processor time, below 1 is less";
    row.name = "idle CPU of the process tree, window open";
    velmo::bench::report(row, open);
    row.name = "idle CPU of the process tree, window hidden";
    velmo::bench::report(row, hidden);
  }
  return 0;
}
