/*
 * Carries out the job verbs bootstrap, bootout, enable, kickstart and print on one user's domain.
 * Each loaded job is a JSON record at services/<label>/job in the domain's folder, beside an
 * optional disabled mark, and Services reads, writes and removes these files. with_job takes the
 * domain lock, turns the target into a label and loads the record before a verb's lambda runs.
 * Jobs start as detached processes that lead their own group and are stopped by signal. Whether
 * one still runs is judged from its pid together with its recorded start time, and files under the
 * root's faults folder can keep a booted-out job loaded for a while or keep kickstart from
 * starting it.
 */
#include "launchd_jobs.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "core/fs.h"
#include "core/process.h"
#include "launchd_plist.h"
#include "platform/process_table.h"

namespace velmo::launchd {
namespace {

using Json = nlohmann::ordered_json;
using launchctl::Outcome;
using namespace std::chrono_literals;

// Exit codes, each returned with the launchd text below that carries it: 3 with "No such process",
// 5 with "Input/output error", 113 with "Could not find service", 119 with "Service is disabled".
constexpr int kNoSuchProcess = 3;
constexpr int kIoError = 5;
constexpr int kNotFound = 113;
constexpr int kDisabled = 119;
// The base PATH of every job; the user environment or the job's own variables can replace it,
// while print always shows this value as the default.
constexpr std::string_view kDefaultPath = "/usr/bin:/bin:/usr/sbin:/sbin";
// How long a job has to end on SIGTERM before it gets SIGKILL (launchd's default).
constexpr auto kExitTimeout = 5s;
// Interval between liveness checks while waiting for a stopped job to end.
constexpr auto kPollStep = 20ms;

// An error outcome: the code becomes the exit status and the message becomes one line on standard
// error.
Outcome failed(int code, std::string message) {
  Outcome outcome;
  outcome.exit_code = code;
  outcome.err = std::move(message) + "\n";
  return outcome;
}

std::int64_t wall_seconds() {
  return static_cast<std::int64_t>(std::time(nullptr));
}

// A loaded job and its process.
struct Job {
  JobDefinition definition;
  // Set only after a successful spawn; stop and each new start clear it.
  std::optional<pid_t> pid;
  // The process's start time from the process table at spawn, or 0 when it could not be read;
  // alive compares against it.
  std::int64_t start_time = 0;
  // Counts start attempts, failed spawns included, so 0 means the job was never started.
  int runs = 0;
  // The wall-clock second after which load drops a booted-out job.
  std::optional<std::int64_t> unload_at;
  // Why the last start failed; cleared when a new start begins.
  std::optional<std::string> spawn_error;
};

Json optional_json(const std::optional<std::string>& value) {
  return value ? Json(*value) : Json(nullptr);
}

// The environment is stored as an array of [name, value] pairs, so order and repeated names
// survive; absent optionals become null, and ordered_json keeps the key order in the dump.
Json to_json(const Job& job) {
  const JobDefinition& d = job.definition;
  Json env = Json::array();
  for (const auto& [name, value] : d.environment)
    env.push_back(Json::array({name, value}));
  Json out = Json::object();
  out["label"] = d.label;
  out["plist"] = d.plist_path;
  out["program"] = d.program;
  out["arguments"] = d.arguments;
  out["environment"] = env;
  out["stdout"] = optional_json(d.stdout_path);
  out["stderr"] = optional_json(d.stderr_path);
  out["runAtLoad"] = d.run_at_load;
  out["keepAlive"] = d.keep_alive;
  out["pid"] = job.pid ? Json(*job.pid) : Json(nullptr);
  out["startTime"] = job.start_time;
  out["runs"] = job.runs;
  out["unloadAt"] = job.unload_at ? Json(*job.unload_at) : Json(nullptr);
  out["spawnError"] = optional_json(job.spawn_error);
  return out;
}

// Lookup shared by the typed readers below, where a missing member or one of another JSON type
// reads as absent, and as false for bool_member.
const Json* member(const Json& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::optional<std::string> string_member(const Json& object, const char* key) {
  const Json* value = member(object, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

std::optional<std::int64_t> integer_member(const Json& object, const char* key) {
  const Json* value = member(object, key);
  if (value == nullptr || !value->is_number_integer()) return std::nullopt;
  return value->get<std::int64_t>();
}

bool bool_member(const Json& object, const char* key) {
  const Json* value = member(object, key);
  return value != nullptr && value->is_boolean() && value->get<bool>();
}

// Only what this tool wrote reads back; anything else counts as no job.
std::optional<Job> job_from_json(const Json& in) {
  // A parse failure gives a discarded value, which is not an object, so broken JSON also yields no
  // job.
  if (!in.is_object()) return std::nullopt;
  Job job;
  JobDefinition& d = job.definition;
  d.label = string_member(in, "label").value_or("");
  d.plist_path = string_member(in, "plist").value_or("");
  d.program = string_member(in, "program").value_or("");
  // Label and program are required; other members fall back to empty, false or absent, and array
  // items of the wrong shape are skipped one by one.
  if (d.label.empty() || d.program.empty()) return std::nullopt;
  if (const Json* args = member(in, "arguments"); args != nullptr && args->is_array()) {
    for (const Json& arg : *args) {
      if (arg.is_string()) d.arguments.push_back(arg.get<std::string>());
    }
  }
  if (const Json* env = member(in, "environment"); env != nullptr && env->is_array()) {
    for (const Json& pair : *env) {
      if (pair.is_array() && pair.size() == 2 && pair[0].is_string() && pair[1].is_string()) {
        d.environment.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
      }
    }
  }
  d.stdout_path = string_member(in, "stdout");
  d.stderr_path = string_member(in, "stderr");
  d.run_at_load = bool_member(in, "runAtLoad");
  d.keep_alive = bool_member(in, "keepAlive");
  // A pid of 0 or below is dropped: stop passes both pid and -pid to kill, where 0 and -1 have
  // special meanings.
  if (auto pid = integer_member(in, "pid"); pid && *pid > 0) job.pid = static_cast<pid_t>(*pid);
  job.start_time = integer_member(in, "startTime").value_or(0);
  job.runs = static_cast<int>(integer_member(in, "runs").value_or(0));
  job.unload_at = integer_member(in, "unloadAt");
  job.spawn_error = string_member(in, "spawnError");
  return job;
}

// A label names a folder of the state, so it must stay one plain name.
bool valid_label(std::string_view label) {
  // Refusing "/", "." and ".." keeps services/<label> exactly one level below services; a NUL
  // would cut the path short at the system call.
  return !label.empty() && label != "." && label != ".." &&
         label.find('/') == std::string_view::npos && label.find('\0') == std::string_view::npos;
}

// The jobs of one domain, each under services/<label>.
class Services {
 public:
  // Keeps a reference to `root`, which must outlive it. Every path is built from a label, and the
  // callers in this file pass labels already checked by valid_label.
  Services(const Root& root, uid_t uid) : m_root(root), m_dir(root.domain_dir(uid) / "services") {}

  std::optional<Job> load(const std::string& label) const {
    // A missing or unreadable record and one that does not parse as a job all read as not loaded.
    auto text = fs::read_file(m_dir / label / "job");
    if (!text.has_value()) return std::nullopt;
    Json parsed = Json::parse(*text, nullptr, false);
    std::optional<Job> job = job_from_json(parsed);
    // A job booted out while a switch kept it loaded leaves once its time is up.
    if (job && job->unload_at && wall_seconds() >= *job->unload_at) {
      unload(label);
      return std::nullopt;
    }
    return job;
  }

  bool save(const Job& job) const {
    // Replaces the whole record in one atomic write; false when the write fails.
    return fs::atomic_write(m_dir / job.definition.label / "job", to_json(job).dump(2)).has_value();
  }

  void unload(const std::string& label) const {
    std::error_code ec;
    // Only the record is removed; the label's folder and any disabled mark stay, so a later
    // bootstrap still sees the mark.
    std::filesystem::remove(m_dir / label / "job", ec);
  }

  bool disabled(const std::string& label) const {
    std::error_code ec;
    // A label counts as disabled while a file named disabled exists in its folder; enable deletes
    // it, and an error reads as not disabled.
    return std::filesystem::exists(m_dir / label / "disabled", ec);
  }

  void enable(const std::string& label) const {
    std::error_code ec;
    std::filesystem::remove(m_dir / label / "disabled", ec);
  }

  // Seconds a booted-out job stays loaded; 0 when the switch is off or unreadable.
  std::int64_t bootout_linger() const {
    auto text = fs::read_file(m_root.folder() / "faults" / "bootout-linger");
    if (!text.has_value()) return 0;
    char* end = nullptr;
    // Leading digits are read as seconds: "30" gives 30, while text without digits or a negative
    // number gives 0.
    long long seconds = std::strtoll(text->c_str(), &end, 10);
    return seconds > 0 ? seconds : 0;
  }

  bool kickstart_leaves_stopped() const {
    std::error_code ec;
    return std::filesystem::exists(m_root.folder() / "faults" / "kickstart-stopped", ec);
  }

 private:
  const Root& m_root;
  std::filesystem::path m_dir;
};

// ---------------------------------------------------------------------------------------------
// Processes

bool alive(const Job& job) {
  if (!job.pid) return false;
  // A failed lookup and a pid with no process both count as not alive; with a recorded start time
  // of 1000, a process reporting 999, 1000 or 1001 is the job.
  auto now =
      platform::system_process_table().refresh(*job.pid, platform::ProcessDetail::Executable);
  // The start time tells the job's process from a later one that was given the same id. It is
  // computed afresh from the wall clock on every read, so a second either way is the same start.
  return now.has_value() && now->has_value() && (*now)->start_time >= job.start_time - 1 &&
         (*now)->start_time <= job.start_time + 1;
}

// Polls every kPollStep until the job is gone; returns false when `limit` passes first.
bool wait_until_gone(const Job& job, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (alive(job)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kPollStep);
  }
  return true;
}

// SIGTERM to the job's process group (it leads one), SIGKILL when it has not ended in time.
void stop(Job& job) {
  // Both the group and the process itself are signalled, so the leader is reached even when the
  // group signal finds nothing.
  if (alive(job)) {
    ::kill(-*job.pid, SIGTERM);
    ::kill(*job.pid, SIGTERM);
    // After SIGKILL the wait lasts one more second, and its result is not checked.
    if (!wait_until_gone(job, kExitTimeout)) {
      ::kill(-*job.pid, SIGKILL);
      ::kill(*job.pid, SIGKILL);
      wait_until_gone(job, 1s);
    }
  }
  // The pid is dropped whether or not the process was seen to end, so the record stops tracking
  // it.
  job.pid.reset();
}

// Overwrites a variable in place when the name is already present, keeping its first position, and
// appends it otherwise.
void put(std::vector<std::pair<std::string, std::string>>& env, const std::string& name,
         const std::string& value) {
  for (auto& entry : env) {
    if (entry.first == name) {
      entry.second = value;
      return;
    }
  }
  env.emplace_back(name, value);
}

// Builds the job's variables in layers, where a later layer wins. First come a few of launchctl's
// own variables, then the default PATH and XPC_SERVICE_NAME, then the user environment from
// setenv, then the job's own. A user PATH of /opt/bin replaces the default, and a PATH in the job
// definition replaces both.
std::vector<std::pair<std::string, std::string>> job_environment(const Root& root, uid_t uid,
                                                                 const JobDefinition& d) {
  std::vector<std::pair<std::string, std::string>> env;
  for (const char* name : {"HOME", "USER", "LOGNAME", "SHELL", "TMPDIR", "LANG"}) {
    if (const char* value = std::getenv(name)) put(env, name, value);
  }
  put(env, "PATH", std::string(kDefaultPath));
  put(env, "XPC_SERVICE_NAME", d.label);
  // A damaged user environment is left out rather than stopping the job.
  if (auto user = root.read_environment(uid); user.has_value()) {
    for (const auto& [name, value] : *user)
      put(env, name, value);
  }
  for (const auto& [name, value] : d.environment)
    put(env, name, value);
  return env;
}

// Points one of the job's output streams at its log file, opened here, appended to and made
// when missing (as launchd does); without a file the stream goes to /dev/null. False, with the
// system's text as the spawn error, when the file cannot be opened.
bool attach_log(const std::optional<std::string>& path, process::Stream& mode, int& fd,
                fs::UniqueFd& log, Job& job) {
  // Discard is set first, so a stream without a path ends up discarded and `fd` is left unchanged.
  mode = process::Stream::Discard;
  if (!path) return true;
  // O_APPEND keeps the output of earlier runs; the 0644 mode applies only when the file is
  // created.
  log.reset(::open(path->c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
  if (!log) {
    job.spawn_error = std::strerror(errno);
    return false;
  }
  mode = process::Stream::Fd;
  fd = log.get();
  return true;
}

// Starts the job in a session of its own; launchctl ends without waiting for it.
void start(const Root& root, uid_t uid, Job& job) {
  const JobDefinition& d = job.definition;
  // Earlier results are cleared and the run is counted before anything can fail, so each early
  // return below leaves a job with no pid and its reason in spawn_error.
  job.spawn_error.reset();
  job.pid.reset();
  ++job.runs;

  process::Command command;
  command.program = d.program;
  // Without arguments, the program path alone becomes argv.
  command.argv = d.arguments.empty() ? std::vector<std::string>{d.program} : d.arguments;
  command.env = process::Environment::exact();
  for (const auto& [name, value] : job_environment(root, uid, d)) {
    // A NUL inside a name or value cannot pass through a C-string environment, so the job is not
    // started.
    if (name.find('\0') != std::string::npos || value.find('\0') != std::string::npos) {
      job.spawn_error = "an environment variable holds a NUL byte";
      return;
    }
    command.env.set(name, value);
  }
  command.cwd = "/";
  command.stdin_mode = process::Stdin::Null;
  // The log descriptors are owned here and closed when start returns, after the spawn.
  fs::UniqueFd out_log;
  fs::UniqueFd err_log;
  if (!attach_log(d.stdout_path, command.stdout_mode, command.stdout_fd, out_log, job) ||
      !attach_log(d.stderr_path, command.stderr_mode, command.stderr_fd, err_log, job)) {
    return;
  }

  auto pid = process::spawn_detached(command);
  if (!pid.has_value()) {
    job.spawn_error = pid.error().detail();
    return;
  }
  job.pid = *pid;
  auto info = platform::system_process_table().refresh(*pid, platform::ProcessDetail::Executable);
  // The start time is read right after the spawn; when it cannot be read, 0 is stored.
  job.start_time = info.has_value() && info->has_value() ? (*info)->start_time : 0;
}

// ---------------------------------------------------------------------------------------------
// Targets

std::string domain_of(uid_t uid) {
  // uid 501 gives "gui/501".
  return "gui/" + std::to_string(uid);
}

// The label of "gui/<uid>/<label>" in this user's domain.
std::optional<std::string> service_label(uid_t uid, std::string_view target) {
  // Only targets in the caller's own domain resolve: for uid 501, "gui/501/com.example.agent"
  // gives "com.example.agent", while "gui/502/x" and "gui/501/a/b" give none.
  std::string prefix = domain_of(uid) + "/";
  if (!target.starts_with(prefix)) return std::nullopt;
  std::string label(target.substr(prefix.size()));
  if (!valid_label(label)) return std::nullopt;
  return label;
}

Outcome not_found(uid_t uid, std::string_view target) {
  // The label is whatever follows the last slash, so "gui/501/foo" reports "foo" even when the
  // target named another domain.
  std::size_t slash = target.rfind('/');
  std::string label(target.substr(slash == std::string_view::npos ? 0 : slash + 1));
  return failed(kNotFound, "Could not find service \"" + label +
                               "\" in domain for user gui: " + std::to_string(uid));
}

std::string printout(uid_t uid, const std::string& target, const Job& job) {
  const JobDefinition& d = job.definition;
  // Running is decided by a live check now, not by the stored pid; the pid line appears only while
  // the process is alive.
  const bool running = alive(job);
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
  out += "\tdomain = " + domain_of(uid) + "\n";
  out += "\truns = " + std::to_string(job.runs) + "\n";
  if (running) out += "\tpid = " + std::to_string(*job.pid) + "\n";
  if (job.spawn_error) out += "\tlast spawn error = " + *job.spawn_error + "\n";
  // Only a job that was never started reports this line; no exit code is kept otherwise.
  if (job.runs == 0) out += "\tlast exit code = (never exited)\n";
  std::string properties;
  if (d.keep_alive) properties += "keepalive";
  // Properties are joined with " | ", keepalive first: a job with both prints "keepalive |
  // runatload".
  if (d.run_at_load) properties += properties.empty() ? "runatload" : " | runatload";
  out += "\tproperties = " + properties + "\n";
  out += "}\n";
  return out;
}

// Runs `verb` on the loaded job `target` under the domain's lock.
template <typename Verb>
Outcome with_job(const Root& root, uid_t uid, const std::string& target, Verb verb) {
  // The lock is taken before the record is loaded and stays held while `verb` runs, so expiry,
  // stop, start and save all happen under one lock. A target outside the user's domain, or one
  // with a bad label, reaches `verb` as no job.
  auto lock = DomainLock::acquire(root, uid);
  if (!lock.has_value()) return failed(kIoError, "launchctl: " + lock.error().detail());
  auto label = service_label(uid, target);
  Services services(root, uid);
  std::optional<Job> job = label ? services.load(*label) : std::nullopt;
  return verb(services, job);
}

}  // namespace

Outcome bootstrap(const Root& root, uid_t uid, std::span<const std::string> args) {
  const std::string& domain = args[0];
  // Only the caller's own gui domain accepts a bootstrap.
  if (domain != domain_of(uid)) {
    return failed(kIoError, "Bootstrap failed: 125: Domain does not support specified action");
  }
  // The plist is read and checked before the lock is taken; its error text is printed after the
  // path.
  auto definition = read_job_definition(args[1]);
  if (!definition.has_value()) {
    return failed(kIoError, args[1] + ": " + definition.error() +
                                "\nBootstrap failed: 5: Input/output error");
  }
  if (!valid_label(definition->label)) {
    return failed(kIoError, "Bootstrap failed: 5: Input/output error");
  }
  auto lock = DomainLock::acquire(root, uid);
  if (!lock.has_value()) return failed(kIoError, "launchctl: " + lock.error().detail());
  Services services(root, uid);
  // A label already loaded, one lingering after bootout included, cannot be bootstrapped again.
  if (services.load(definition->label)) {
    return failed(kIoError, "Bootstrap failed: 5: Input/output error");
  }
  if (services.disabled(definition->label)) {
    return failed(kDisabled, "Bootstrap failed: 119: Service is disabled");
  }
  Job job;
  job.definition = std::move(*definition);
  // The job starts before the save, so its pid and start time go into the first record; without
  // RunAtLoad it is saved with no process and a run count of 0.
  if (job.definition.run_at_load) start(root, uid, job);
  if (!services.save(job)) return failed(kIoError, "Bootstrap failed: 5: Input/output error");
  return {};
}

Outcome bootout(const Root& root, uid_t uid, std::span<const std::string> args) {
  return with_job(root, uid, args[0], [&](const Services& services, std::optional<Job>& job) {
    if (!job) return failed(kNoSuchProcess, "Boot-out failed: 3: No such process");
    stop(*job);
    // With the linger switch set, the stopped job stays loaded with an unload time, so print and
    // bootstrap still see it until load removes it; the result of the save is not checked.
    if (std::int64_t linger = services.bootout_linger(); linger > 0) {
      job->unload_at = wall_seconds() + linger;
      services.save(*job);
    } else {
      services.unload(job->definition.label);
    }
    return Outcome{};
  });
}

Outcome enable(const Root& root, uid_t uid, std::span<const std::string> args) {
  // enable needs no loaded job and only deletes the disabled mark; a target that does not resolve
  // fails before the lock is taken.
  auto label = service_label(uid, args[0]);
  if (!label) return failed(kIoError, "Could not enable service: " + args[0]);
  auto lock = DomainLock::acquire(root, uid);
  if (!lock.has_value()) return failed(kIoError, "launchctl: " + lock.error().detail());
  Services(root, uid).enable(*label);
  return {};
}

Outcome kickstart(const Root& root, uid_t uid, std::span<const std::string> args) {
  // Two arguments mean the first must be -k; the target is always the last argument.
  const bool kill_first = args.size() == 2;
  if (kill_first && args[0] != "-k") {
    return failed(64, "Usage: launchctl kickstart [-k] <service-target>");
  }
  const std::string& target = args.back();
  return with_job(root, uid, target, [&](const Services& services, std::optional<Job>& job) {
    if (!job) return not_found(uid, target);
    if (services.disabled(job->definition.label)) {
      return failed(kDisabled, "Could not kickstart service: 119: Service is disabled");
    }
    // Without -k a running job is left alone and the call succeeds; with -k it is stopped and then
    // started again.
    if (alive(*job)) {
      if (!kill_first) return Outcome{};
      stop(*job);
    }
    // The kickstart-stopped switch skips the start, but the record is still saved, so a stop made
    // by -k is kept as not running.
    if (!services.kickstart_leaves_stopped()) start(root, uid, *job);
    services.save(*job);
    return Outcome{};
  });
}

Outcome print(const Root& root, uid_t uid, std::span<const std::string> args) {
  const std::string& target = args[0];
  // print only reads; the record is not saved.
  return with_job(root, uid, target, [&](const Services&, std::optional<Job>& job) {
    if (!job) return not_found(uid, target);
    Outcome outcome;
    outcome.out = printout(uid, target, *job);
    return outcome;
  });
}

}  // namespace velmo::launchd
