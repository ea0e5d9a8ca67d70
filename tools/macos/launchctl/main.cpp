/*
 * Hands the arguments to launchctl::run, writes its out then err text, and exits with its code; a
 * hanging outcome instead blocks in pause() until a signal ends the process.
 */
#include <unistd.h>

#include <string>
#include <vector>

#include "launchctl.h"

namespace {

void write_all(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    // A failed or zero-byte write drops the rest of the text.
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv + 1, argv + argc);
  const velmo::launchctl::Outcome outcome = velmo::launchctl::run(arguments);
  write_all(STDOUT_FILENO, outcome.out);
  write_all(STDERR_FILENO, outcome.err);
  while (outcome.hang) {
    ::pause();
  }
  return outcome.exit_code;
}
