#pragma once

// The job verbs of the launchctl stand-in: a small per-user launchd for the agents of the
// user's "gui/<uid>" domain, over the state of launchd_state.h.
//
//   bootstrap gui/<uid> <plist>     loads the property list (Label, Program or
//                                   ProgramArguments, EnvironmentVariables, RunAtLoad,
//                                   KeepAlive, StandardOutPath, StandardErrorPath) and starts
//                                   the job when it runs at load; 5 when it is loaded already
//   bootout gui/<uid>/<label>       stops the job (SIGTERM to its process group, SIGKILL after
//                                   5 s) and unloads it; 3 when it is not loaded
//   enable gui/<uid>/<label>        clears the job's disabled flag
//   kickstart [-k] gui/<uid>/<label>
//                                   starts the job unless it runs; with -k a running job is
//                                   stopped and started again; 113 when it is not loaded
//   print gui/<uid>/<label>         the job in launchd's form ("state = running" and
//                                   "pid = <n>" while its process runs); 113 when not loaded
//
// A job runs detached in a session of its own, with "/" as its working folder, standard input
// from /dev/null and its two log files appended. Its environment: HOME, USER, LOGNAME, SHELL,
// TMPDIR and LANG of the caller, launchd's default PATH and XPC_SERVICE_NAME, then the user
// environment of `setenv`, then the property list's variables (a later one wins). Keep-alive is
// recorded but not supervised: nothing restarts a job that ends by itself.
//
// Each loaded job is `gui/<uid>/services/<label>/job` in the root (JSON: the definition, the
// process id and start time, the runs, the disabled flag). Besides the per-verb fault files,
// two switches change what the verbs do:
//   faults/bootout-linger      a number of seconds: a job booted out stays loaded (though its
//                              process is stopped) that long, as launchd sometimes does
//   faults/kickstart-stopped   present: kickstart stops a running job and starts nothing

#include <sys/types.h>

#include <span>
#include <string>

#include "launchctl.h"
#include "launchd_state.h"

namespace velmo::launchd {

// Each takes the arguments after the verb; the caller has checked their number.
launchctl::Outcome bootstrap(const Root& root, uid_t uid, std::span<const std::string> args);
launchctl::Outcome bootout(const Root& root, uid_t uid, std::span<const std::string> args);
launchctl::Outcome enable(const Root& root, uid_t uid, std::span<const std::string> args);
launchctl::Outcome kickstart(const Root& root, uid_t uid, std::span<const std::string> args);
launchctl::Outcome print(const Root& root, uid_t uid, std::span<const std::string> args);

}  // namespace velmo::launchd
