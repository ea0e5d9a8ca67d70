#include <unistd.h>

#include <string>
#include <vector>

#include "open_tool.h"

int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv + 1, argv + argc);
  const velmo::open_tool::Outcome outcome = velmo::open_tool::run(arguments);
  if (!outcome.err.empty()) {
    // Standard error may be closed; the exit status still tells.
    if (::write(STDERR_FILENO, outcome.err.data(), outcome.err.size()) < 0)
      return outcome.exit_code;
  }
  return outcome.exit_code;
}
