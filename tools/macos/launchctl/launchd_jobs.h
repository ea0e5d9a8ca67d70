#pragma once

// The job half of the launchctl stand-in: a small per-user launchd for the agents of the
// signed-in user ("gui/<uid>" domain).
//
//   bootstrap gui/<uid> <plist>     loads the property list (Label, Program or
//                                   ProgramArguments, EnvironmentVariables, RunAtLoad,
//                                   StandardOutPath, StandardErrorPath) and starts the job when
//                                   it runs at load
//   bootout gui/<uid>/<label>       stops the job (SIGTERM to its process group, SIGKILL after
//                                   5 s) and unloads it
//   enable gui/<uid>/<label>        clears the job's disabled flag
//   kickstart [-k] gui/<uid>/<label>
//                                   starts the job; with -k a running job is stopped first
//   print gui/<uid>/<label>         the job in launchd's form; 113 when it is not loaded
//
// A job runs detached in a session of its own, with "/" as its working folder, standard input
// from /dev/null, its two log files appended, and an environment of HOME, USER, LOGNAME,
// SHELL, TMPDIR and LANG from the caller, launchd's default PATH, the user environment that
// `setenv` keeps, and the property list's variables, in that order of precedence (last wins).
// Keep-alive is recorded but not supervised: nothing restarts a job that ends by itself.
//
// The state lives in `<home>/Library/Application Support/velmo-launchd/gui-<uid>`:
//   jobs/<label>.json   one loaded job and its running process
//   calls.log           every job verb run, one line of its arguments each
//   faults.json         fault switches for tests:
//                       {"fail": {"<verb>": {"code": 5, "stderr": "..."}},
//                        "bootoutLingerSeconds": 30, "kickstartLeavesStopped": true}
//                       a failing verb does nothing but write its stderr and exit with its code;
//                       a booted-out job stays loaded (though stopped) for the seconds given;
//                       kickstart stops a running job and starts nothing.
// Every run holds an exclusive lock on the state folder.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace velmo::launchd {

// The state folder of this user.
std::filesystem::path state_dir();

// Runs one job verb (`arguments` without the program name) and answers the exit code; none when
// the first argument is not a job verb.
std::optional<int> run_job_verb(const std::vector<std::string>& arguments);

}  // namespace velmo::launchd
