/*
 * Dispatches one launchctl call through a fixed table of verbs. run locates the state root, logs
 * the call, looks up the verb and checks the argument count against the table's limits. It then
 * consults a per-verb switch that can replace the verb's result with preset error text, exit code
 * and hang flag. Only after that is the handler called, with a Context that bundles the root, the
 * caller's uid, the arguments after the verb and the Outcome being filled.
 */
#include "launchctl.h"

#include <unistd.h>

#include <cstddef>
#include <optional>
#include <string_view>

#include "launchd_jobs.h"
#include "launchd_state.h"

namespace velmo::launchctl {
namespace {

// Exit status of a call the tool does not understand (sysexits' EX_USAGE).
constexpr int kUsageExit = 64;

// What a handler works with; `outcome` refers to run's local Outcome, so handlers write their
// results straight into it.
struct Context {
  const launchd::Root& root;
  uid_t uid;
  std::span<const std::string> args;  // after the verb
  Outcome& outcome;

  // Sets exit status 1 and appends one launchctl-prefixed line; handlers return right after it,
  // leaving `out` as it was.
  void fail(std::string_view message) {
    outcome.exit_code = 1;
    outcome.err += "launchctl: ";
    outcome.err += message;
    outcome.err += '\n';
  }
};

using Handler = void (*)(Context&);

// One row of the table; run checks min_args and max_args before calling the handler, so handlers
// index `args` without bounds checks.
struct Verb {
  std::string_view name;
  std::size_t min_args;
  std::size_t max_args;
  std::string_view usage;
  Handler handler;
};

// Changes the user environment under the domain's lock: `change` is given the current
// variables and edits them in place.
template <typename Change>
void update_environment(Context& context, Change change) {
  // The lock is held across the read, the change and the write, so two concurrent setenv calls
  // cannot both read the old environment and lose one update.
  auto lock = launchd::DomainLock::acquire(context.root, context.uid);
  if (!lock.has_value()) return context.fail(lock.error().detail());
  auto environment = context.root.read_environment(context.uid);
  if (!environment.has_value()) return context.fail(environment.error().detail());
  change(*environment);
  auto written = context.root.write_environment(context.uid, *environment);
  if (!written.has_value()) return context.fail(written.error().detail());
}

void setenv_verb(Context& context) {
  const std::string& name = context.args[0];
  const std::string& value = context.args[1];
  // Only setenv checks the name; unsetenv and getenv take any key.
  if (!launchd::is_valid_name(name)) return context.fail("invalid variable name");
  update_environment(context,
                     [&](launchd::UserEnvironment& environment) { environment[name] = value; });
}

void unsetenv_verb(Context& context) {
  const std::string& name = context.args[0];
  update_environment(context,
                     [&](launchd::UserEnvironment& environment) { environment.erase(name); });
}

void getenv_verb(Context& context) {
  // getenv reads without the lock; an unknown key prints nothing and still exits 0.
  auto environment = context.root.read_environment(context.uid);
  if (!environment.has_value()) return context.fail(environment.error().detail());
  if (auto it = environment->find(context.args[0]); it != environment->end()) {
    context.outcome.out = it->second + "\n";
  }
}

// The job verbs answer with launchd's own texts and codes (launchd_jobs.h).
template <launchctl::Outcome (*job_verb)(const launchd::Root&, uid_t, std::span<const std::string>)>
void job_verb_handler(Context& context) {
  // The whole outcome is replaced, so the job verb's exit code and texts are what run returns.
  context.outcome = job_verb(context.root, context.uid, context.args);
}

// Lookup is by exact name. kickstart allows one or two arguments, and whether the first of two is
// -k is checked in launchd::kickstart.
constexpr Verb kVerbs[] = {
    {"setenv", 2, 2, "<key> <value>", setenv_verb},
    {"unsetenv", 1, 1, "<key>", unsetenv_verb},
    {"getenv", 1, 1, "<key>", getenv_verb},
    {"bootstrap", 2, 2, "<domain-target> <path>", job_verb_handler<launchd::bootstrap>},
    {"bootout", 1, 1, "<service-target>", job_verb_handler<launchd::bootout>},
    {"enable", 1, 1, "<service-target>", job_verb_handler<launchd::enable>},
    {"kickstart", 1, 2, "[-k] <service-target>", job_verb_handler<launchd::kickstart>},
    {"print", 1, 1, "<service-target>", job_verb_handler<launchd::print>},
};

const Verb* find_verb(std::string_view name) {
  for (const Verb& verb : kVerbs) {
    if (verb.name == name) return &verb;
  }
  return nullptr;
}

// Usage errors exit 64 with the text on standard error and nothing on standard output.
Outcome usage(std::string_view text) {
  Outcome outcome;
  outcome.exit_code = kUsageExit;
  outcome.err = std::string(text) + "\n";
  return outcome;
}

}  // namespace

Outcome run(std::span<const std::string> arguments) {
  Outcome outcome;
  auto root = launchd::Root::locate();
  if (!root.has_value()) {
    outcome.exit_code = 1;
    outcome.err = "launchctl: " + root.error().detail() + "\n";
    return outcome;
  }
  // The call is logged before any check, so malformed and unknown calls are recorded too.
  root->log_call("launchctl", arguments);

  if (arguments.empty()) return usage("Usage: launchctl <subcommand> ...");
  const Verb* verb = find_verb(arguments[0]);
  if (verb == nullptr) return usage("Unrecognized subcommand: " + arguments[0]);
  const std::span<const std::string> args = arguments.subspan(1);
  if (args.size() < verb->min_args || args.size() > verb->max_args) {
    return usage("Usage: launchctl " + std::string(verb->name) + " " + std::string(verb->usage));
  }

  // Checked only once the arguments are valid, so a switch never hides a usage error; a switch
  // that cannot be read fails the call rather than being ignored.
  auto fault = root->fault_for(verb->name);
  if (!fault.has_value()) {
    outcome.exit_code = 1;
    outcome.err = "launchctl: fault switch for " + std::string(verb->name) +
                  " is unreadable: " + fault.error().detail() + "\n";
    return outcome;
  }
  if (*fault) {
    outcome.err = (*fault)->stderr_text;
    outcome.exit_code = (*fault)->exit_code;
    outcome.hang = (*fault)->kind == launchd::Fault::Kind::Hang;
    return outcome;
  }

  // The real user id chooses the domain that every verb reads and writes.
  Context context{*root, ::getuid(), args, outcome};
  verb->handler(context);
  return outcome;
}

}  // namespace velmo::launchctl
