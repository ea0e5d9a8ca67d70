// A Claude Code stand-in that is `cat`: whatever arguments launcher mode passes, the engine's
// input comes back unchanged as its output, so that launcher mode can be timed against
// `cat | cat` with the same `cat` on its far side.

#include <unistd.h>

int main() {
  ::execl("/bin/cat", "cat", static_cast<char*>(nullptr));
  return 127;
}
