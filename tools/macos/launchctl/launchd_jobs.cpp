#include "launchd_jobs.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>
#include <utility>

#include "core/fs.h"
#include "core/paths.h"
#include "launchd_plist.h"
#include "platform/process_table.h"

extern char** environ;  // NOLINT: the C library's

namespace velmo::launchd {
namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

constexpr int kUsage = 64;
constexpr int kNoSuchProcess = 3;
constexpr int kIoError = 5;
constexpr int kNotFound = 113;
constexpr std::string_view kDefaultPath = "/usr/bin:/bin:/usr/sbin:/sbin";
constexpr auto kExitTimeout = 5s;
constexpr auto kPollStep = 20ms;

int fail(int code, const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  return code;
}

std::int64_t wall_seconds() {
  return static_cast<std::int64_t>(std::time(nullptr));
}

std::string uid_text() {
  return std::to_string(::getuid());
}

// A loaded job and its process, as kept in jobs/<label>.json.
struct Job {
  JobDefinition definition;
  std::optional<pid_t> pid;
  std::int64_t start_time = 0;
  int runs = 0;
  std::optional<std::int64_t> unload_at;
  std::optional<std::string> last_error;
};

Json to_json(const Job& job) {
  const JobDefinition& d = job.definition;
  Json env = Json::object();
  for (const auto& [name, value] : d.environment)
    env[name] = value;
  Json out = Json::object();
  out["label"] = d.label;
  out["plist"] = d.plist_path;
  out["program"] = d.program;
  out["arguments"] = d.arguments;
  out["environment"] = env;
  out["stdout"] = d.stdout_path ? Json(*d.stdout_path) : Json(nullptr);
  out["stderr"] = d.stderr_path ? Json(*d.stderr_path) : Json(nullptr);
  out["runAtLoad"] = d.run_at_load;
  out["keepAlive"] = d.keep_alive;
  out["pid"] = job.pid ? Json(*job.pid) : Json(nullptr);
  out["startTime"] = job.start_time;
  out["runs"] = job.runs;
  out["unloadAt"] = job.unload_at ? Json(*job.unload_at) : Json(nullptr);
  out["lastError"] = job.last_error ? Json(*job.last_error) : Json(nullptr);
  return out;
}

std::optional<std::string> optional_string(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

template <typename T>
T number(const Json& object, const char* key, T fallback) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_number_integer()) return fallback;
  return it->get<T>();
}

bool boolean(const Json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

std::vector<std::string> strings(const Json& object, const char* key) {
  std::vector<std::string> out;
  auto it = object.find(key);
  if (it == object.end() || !it->is_array()) return out;
  for (const Json& item : *it) {
    if (item.is_string()) out.push_back(item.get<std::string>());
  }
  return out;
}

std::optional<Job> job_from_json(const Json& in) {
  if (!in.is_object()) return std::nullopt;
  Job job;
  JobDefinition& d = job.definition;
  d.label = optional_string(in, "label").value_or("");
  d.plist_path = optional_string(in, "plist").value_or("");
  d.program = optional_string(in, "program").value_or("");
  d.arguments = strings(in, "arguments");
  if (auto env = in.find("environment"); env != in.end() && env->is_object()) {
    for (auto it = env->begin(); it != env->end(); ++it) {
      if (it.value().is_string())
        d.environment.emplace_back(it.key(), it.value().get<std::string>());
    }
  }
  d.stdout_path = optional_string(in, "stdout");
  d.stderr_path = optional_string(in, "stderr");
  d.run_at_load = boolean(in, "runAtLoad");
  d.keep_alive = boolean(in, "keepAlive");
  if (auto pid = in.find("pid"); pid != in.end() && pid->is_number_integer()) {
    job.pid = pid->get<pid_t>();
  }
  job.start_time = number<std::int64_t>(in, "startTime", 0);
  job.runs = number<int>(in, "runs", 0);
  if (auto at = in.find("unloadAt"); at != in.end() && at->is_number_integer()) {
    job.unload_at = at->get<std::int64_t>();
  }
  job.last_error = optional_string(in, "lastError");
  if (d.label.empty()) return std::nullopt;
  return job;
}

// A label names a file of the state folder, so it must stay one plain name.
bool valid_label(std::string_view label) {
  return !label.empty() && label != "." && label != ".." &&
         label.find('/') == std::string_view::npos && label.find('\0') == std::string_view::npos;
}

class State {
 public:
  // Opens (creating) the state folder and takes its lock for the life of the object.
  static std::optional<State> open() {
    std::filesystem::path dir = state_dir();
    std::error_code ec;
    std::filesystem::create_directories(dir / "jobs", ec);
    if (ec) return std::nullopt;
    fs::UniqueFd lock(::open((dir / "lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (!lock) return std::nullopt;
    while (::flock(lock.get(), LOCK_EX) != 0) {
      if (errno != EINTR) return std::nullopt;
    }
    State state(std::move(dir), std::move(lock));
    state.m_faults = state.read_json("faults.json");
    return state;
  }

  std::optional<Job> load(const std::string& label) {
    if (!valid_label(label)) return std::nullopt;
    std::optional<Job> job = job_from_json(read_json(job_file(label)));
    // A job booted out while a fault kept it loaded leaves once its time is up.
    if (job && job->unload_at && wall_seconds() >= *job->unload_at) {
      remove(label);
      return std::nullopt;
    }
    return job;
  }

  bool save(const Job& job) {
    auto text = to_json(job).dump(2);
    return fs::atomic_write(m_dir / job_file(job.definition.label), text).has_value();
  }

  void remove(const std::string& label) {
    std::error_code ec;
    std::filesystem::remove(m_dir / job_file(label), ec);
  }

  void log_call(const std::vector<std::string>& arguments) {
    std::string line;
    for (const std::string& arg : arguments) {
      if (!line.empty()) line += " ";
      line += arg;
    }
    line += "\n";
    fs::UniqueFd fd(
        ::open((m_dir / "calls.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    if (fd) static_cast<void>(fs::system_file_ops().write_all(fd.get(), line));
  }

  // The switch that makes `verb` fail: its exit code and standard error.
  std::optional<std::pair<int, std::string>> failure(const std::string& verb) const {
    auto fails = m_faults.find("fail");
    if (fails == m_faults.end() || !fails->is_object()) return std::nullopt;
    auto entry = fails->find(verb);
    if (entry == fails->end() || !entry->is_object()) return std::nullopt;
    return std::make_pair(number<int>(*entry, "code", 1),
                          optional_string(*entry, "stderr").value_or(""));
  }
  std::int64_t bootout_linger() const {
    return number<std::int64_t>(m_faults, "bootoutLingerSeconds", 0);
  }
  bool kickstart_leaves_stopped() const { return boolean(m_faults, "kickstartLeavesStopped"); }

  void set_enabled(const std::string& label) {
    Json overrides = read_json("overrides.json");
    if (!overrides.is_object()) overrides = Json::object();
    overrides[label] = Json::object({{"disabled", false}});
    static_cast<void>(fs::atomic_write(m_dir / "overrides.json", overrides.dump(2)));
  }

  // The user environment that `setenv` keeps.
  std::vector<std::pair<std::string, std::string>> user_environment() const {
    std::vector<std::pair<std::string, std::string>> out;
    Json env = read_json("environment.json");
    if (!env.is_object()) return out;
    for (auto it = env.begin(); it != env.end(); ++it) {
      if (it.value().is_string()) out.emplace_back(it.key(), it.value().get<std::string>());
    }
    return out;
  }

 private:
  State(std::filesystem::path dir, fs::UniqueFd lock)
      : m_dir(std::move(dir)), m_lock(std::move(lock)) {}

  static std::filesystem::path job_file(const std::string& label) {
    return std::filesystem::path("jobs") / (label + ".json");
  }

  Json read_json(const std::filesystem::path& relative) const {
    auto text = fs::read_file(m_dir / relative);
    if (!text.has_value()) return Json::object();
    Json parsed = Json::parse(*text, nullptr, false);
    return parsed.is_discarded() ? Json::object() : parsed;
  }

  std::filesystem::path m_dir;
  fs::UniqueFd m_lock;
  Json m_faults;
};

// ---------------------------------------------------------------------------------------------
// Processes

bool alive(const Job& job) {
  if (!job.pid || *job.pid <= 0) return false;
  auto now =
      platform::system_process_table().refresh(*job.pid, platform::ProcessDetail::Executable);
  // The start time tells the job's process from a later one that was given the same id. It is
  // computed afresh from the wall clock on every read, so a second either way is the same start.
  return now.has_value() && now->has_value() && (*now)->start_time >= job.start_time - 1 &&
         (*now)->start_time <= job.start_time + 1;
}

bool wait_until_gone(const Job& job, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (alive(job)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kPollStep);
  }
  return true;
}

// SIGTERM to the job's process group, SIGKILL to it when it has not ended after the timeout.
void stop(Job& job) {
  if (alive(job)) {
    ::kill(-*job.pid, SIGTERM);
    ::kill(*job.pid, SIGTERM);
    if (!wait_until_gone(job, kExitTimeout)) {
      ::kill(-*job.pid, SIGKILL);
      ::kill(*job.pid, SIGKILL);
      wait_until_gone(job, 1s);
    }
  }
  job.pid.reset();
}

void add_env(std::vector<std::pair<std::string, std::string>>& env, const std::string& name,
             const std::string& value) {
  for (auto& entry : env) {
    if (entry.first == name) {
      entry.second = value;
      return;
    }
  }
  env.emplace_back(name, value);
}

std::vector<std::pair<std::string, std::string>> job_environment(const State& state,
                                                                 const JobDefinition& d) {
  std::vector<std::pair<std::string, std::string>> env;
  for (const char* name : {"HOME", "USER", "LOGNAME", "SHELL", "TMPDIR", "LANG"}) {
    if (const char* value = std::getenv(name)) add_env(env, name, value);
  }
  add_env(env, "PATH", std::string(kDefaultPath));
  add_env(env, "XPC_SERVICE_NAME", d.label);
  for (const auto& [name, value] : state.user_environment())
    add_env(env, name, value);
  for (const auto& [name, value] : d.environment)
    add_env(env, name, value);
  return env;
}

// Starts the job in a session of its own; launchctl ends without waiting for it.
void start(const State& state, Job& job) {
  const JobDefinition& d = job.definition;
  job.last_error.reset();
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  auto log_file = [](const std::optional<std::string>& path) {
    return path ? path->c_str() : "/dev/null";
  };
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log_file(d.stdout_path),
                                   O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, log_file(d.stderr_path),
                                   O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawn_file_actions_addchdir_np(&actions, "/");
  sigset_t none;
  sigemptyset(&none);
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> env_entries;
  for (const auto& [name, value] : job_environment(state, d))
    env_entries.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (std::string& entry : env_entries)
    envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::vector<std::string> args =
      d.arguments.empty() ? std::vector<std::string>{d.program} : d.arguments;
  std::vector<char*> argv;
  for (std::string& arg : args)
    argv.push_back(arg.data());
  argv.push_back(nullptr);

  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, d.program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ++job.runs;
  if (rc != 0) {
    job.pid.reset();
    job.last_error = std::strerror(rc);
    return;
  }
  job.pid = pid;
  auto info = platform::system_process_table().refresh(pid, platform::ProcessDetail::Executable);
  job.start_time = info.has_value() && info->has_value() ? (*info)->start_time : 0;
}

// ---------------------------------------------------------------------------------------------
// Targets

// "gui/<uid>" of this user.
bool is_own_domain(std::string_view target) {
  return target == "gui/" + uid_text();
}

// The label of "gui/<uid>/<label>" of this user.
std::optional<std::string> service_label(std::string_view target) {
  std::string prefix = "gui/" + uid_text() + "/";
  if (!target.starts_with(prefix)) return std::nullopt;
  std::string label(target.substr(prefix.size()));
  if (!valid_label(label)) return std::nullopt;
  return label;
}

int not_found(std::string_view target) {
  auto slash = target.rfind('/');
  std::string label(target.substr(slash == std::string_view::npos ? 0 : slash + 1));
  return fail(kNotFound,
              "Could not find service \"" + label + "\" in domain for user gui: " + uid_text());
}

std::string print_job(const std::string& target, const Job& job) {
  const JobDefinition& d = job.definition;
  bool running = alive(job);
  std::string out = target + " = {\n";
  out += "\tactive count = " + std::string(running ? "1" : "0") + "\n";
  out += "\tpath = " + d.plist_path + "\n";
  out += "\ttype = LaunchAgent\n";
  out += "\tstate = " + std::string(running ? "running" : "not running") + "\n\n";
  out += "\tprogram = " + d.program + "\n";
  out += "\targuments = {\n";
  for (const std::string& arg : d.arguments)
    out += "\t\t" + arg + "\n";
  out += "\t}\n\n";
  if (d.stdout_path) out += "\tstdout path = " + *d.stdout_path + "\n";
  if (d.stderr_path) out += "\tstderr path = " + *d.stderr_path + "\n";
  out += "\tdefault environment = {\n\t\tPATH => " + std::string(kDefaultPath) + "\n\t}\n\n";
  out += "\tenvironment = {\n";
  for (const auto& [name, value] : d.environment)
    out += "\t\t" + name + " => " + value + "\n";
  out += "\t\tXPC_SERVICE_NAME => " + d.label + "\n\t}\n\n";
  out += "\tdomain = gui/" + uid_text() + "\n";
  out += "\truns = " + std::to_string(job.runs) + "\n";
  if (running) out += "\tpid = " + std::to_string(*job.pid) + "\n";
  if (job.last_error) out += "\tlast spawn error = " + *job.last_error + "\n";
  if (job.runs == 0) out += "\tlast exit code = (never exited)\n";
  out += "\tproperties = " + std::string(d.keep_alive ? "keepalive | " : "") +
         (d.run_at_load ? "runatload" : "") + "\n";
  out += "}\n";
  return out;
}

// ---------------------------------------------------------------------------------------------
// Verbs

int bootstrap(State& state, const std::vector<std::string>& args) {
  if (args.size() != 3) return fail(kUsage, "Usage: launchctl bootstrap <domain-target> <path>");
  if (!is_own_domain(args[1]))
    return fail(kIoError, "Bootstrap failed: 125: Domain does not support specified action");
  auto definition = read_job_definition(args[2]);
  if (!definition.has_value()) {
    return fail(kIoError,
                args[2] + ": " + definition.error() + "\nBootstrap failed: 5: Input/output error");
  }
  if (state.load(definition->label))
    return fail(kIoError, "Bootstrap failed: 5: Input/output error");
  Job job;
  job.definition = std::move(*definition);
  if (job.definition.run_at_load) start(state, job);
  if (!state.save(job)) return fail(kIoError, "Bootstrap failed: 5: Input/output error");
  return 0;
}

int bootout(State& state, const std::vector<std::string>& args) {
  if (args.size() != 2) return fail(kUsage, "Usage: launchctl bootout <service-target>");
  auto label = service_label(args[1]);
  std::optional<Job> job = label ? state.load(*label) : std::nullopt;
  if (!job) return fail(kNoSuchProcess, "Boot-out failed: 3: No such process");
  stop(*job);
  if (std::int64_t linger = state.bootout_linger(); linger > 0) {
    job->unload_at = wall_seconds() + linger;
    state.save(*job);
    return 0;
  }
  state.remove(*label);
  return 0;
}

int enable(State& state, const std::vector<std::string>& args) {
  if (args.size() != 2) return fail(kUsage, "Usage: launchctl enable <service-target>");
  auto label = service_label(args[1]);
  if (!label) return fail(kUsage, "Usage: launchctl enable <service-target>");
  state.set_enabled(*label);
  return 0;
}

int kickstart(State& state, const std::vector<std::string>& args) {
  bool kill_first = args.size() == 3 && args[1] == "-k";
  if (args.size() != (kill_first ? 3u : 2u)) {
    return fail(kUsage, "Usage: launchctl kickstart [-k] <service-target>");
  }
  const std::string& target = args.back();
  auto label = service_label(target);
  std::optional<Job> job = label ? state.load(*label) : std::nullopt;
  if (!job) return not_found(target);
  if (alive(*job)) {
    if (!kill_first) return 0;
    stop(*job);
  }
  if (!state.kickstart_leaves_stopped()) start(state, *job);
  state.save(*job);
  return 0;
}

int print(State& state, const std::vector<std::string>& args) {
  if (args.size() != 2) return fail(kUsage, "Usage: launchctl print <service-target>");
  auto label = service_label(args[1]);
  std::optional<Job> job = label ? state.load(*label) : std::nullopt;
  if (!job) return not_found(args[1]);
  std::string text = print_job(args[1], *job);
  std::fwrite(text.data(), 1, text.size(), stdout);
  return 0;
}

}  // namespace

std::filesystem::path state_dir() {
  std::filesystem::path home = paths::home_dir().value_or("/");
  return home / "Library" / "Application Support" / "velmo-launchd" / ("gui-" + uid_text());
}

std::optional<int> run_job_verb(const std::vector<std::string>& arguments) {
  using Verb = int (*)(State&, const std::vector<std::string>&);
  static const std::map<std::string, Verb, std::less<>> verbs = {
      {"bootstrap", bootstrap}, {"bootout", bootout}, {"enable", enable},
      {"kickstart", kickstart}, {"print", print},
  };
  if (arguments.empty()) return std::nullopt;
  auto verb = verbs.find(arguments[0]);
  if (verb == verbs.end()) return std::nullopt;

  std::optional<State> state = State::open();
  if (!state) return fail(kIoError, "launchctl: the launchd state cannot be opened");
  state->log_call(arguments);
  if (auto failure = state->failure(arguments[0])) {
    std::fwrite(failure->second.data(), 1, failure->second.size(), stderr);
    return failure->first;
  }
  return verb->second(*state, arguments);
}

}  // namespace velmo::launchd
