// The launchctl stand-in: the verbs the application runs against the user's launchd domain.

#include <cstdio>
#include <string>
#include <vector>

#include "launchd_jobs.h"

int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv + 1, argv + argc);
  if (auto code = velmo::launchd::run_job_verb(arguments)) return *code;
  std::fprintf(stderr, "Unrecognized subcommand: %s\n",
               arguments.empty() ? "" : arguments.front().c_str());
  return 64;
}
