// A Claude Code stand-in that takes as long to run as VELMO_BENCH_ENGINE_MS says (0 when unset),
// counted from its own `main`, and then ends. Launcher mode does all its work before the engine
// starts, so what it adds is the same whatever the engine does meanwhile; this engine only
// shows that cost against an engine start of a realistic length.

#include <time.h>

#include <cstdlib>

int main() {
  const char* text = std::getenv("VELMO_BENCH_ENGINE_MS");
  const long ms = text != nullptr ? std::strtol(text, nullptr, 10) : 0;
  timespec until{};
  clock_gettime(CLOCK_MONOTONIC, &until);
  until.tv_sec += ms / 1000;
  until.tv_nsec += (ms % 1000) * 1000000L;
  if (until.tv_nsec >= 1000000000L) {
    until.tv_sec += 1;
    until.tv_nsec -= 1000000000L;
  }
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) != 0) {
  }
  return 0;
}
