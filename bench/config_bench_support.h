#pragma once

// What the configuration benchmarks share: the key they apply, a throwaway folder, writing the
// untimed setup to storage, one apply followed by one switch back, and timing the pruning.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "core/error.h"
#include "core/tasks.h"
#include "hub/hub_records.h"

namespace velmo::bench {

inline ApiKey bench_key() {
  ApiKey key;
  key.id = 12;
  key.key = "sk-0123456789abcdefghijklmnopqrstuvwxyz";
  key.name = "bench";
  key.status = "active";
  return key;
}

// A fresh folder under the system's temporary folder, removed at the end.
class BenchDir {
 public:
  BenchDir() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "velmo-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) m_path = pattern;
  }
  ~BenchDir() {
    std::error_code ec;
    std::filesystem::remove_all(m_path, ec);
  }
  BenchDir(const BenchDir&) = delete;
  BenchDir& operator=(const BenchDir&) = delete;
  const std::filesystem::path& path() const { return m_path; }

 private:
  std::filesystem::path m_path;
};

// Writes what the untimed setup made to storage, so that its writeback does not compete with
// the flushes being timed.
inline void settle(const std::filesystem::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::syncfs(fd);
  ::close(fd);
}

// One apply and one switch back, the clock a second on after each so that every backup gets a
// name of its own; false, with the error on `state`, when either fails.
template <typename Apply, typename SwitchBack>
bool apply_and_switch(const Apply& apply, const SwitchBack& switch_back,
                      tasks::ManualClock& clock, benchmark::State& state) {
  auto applied = apply();
  if (!applied.has_value()) {
    state.SkipWithError(applied.error().display().c_str());
    return false;
  }
  clock.advance(std::chrono::seconds(1));
  auto switched = switch_back();
  if (!switched.has_value()) {
    state.SkipWithError(switched.error().display().c_str());
    return false;
  }
  clock.advance(std::chrono::seconds(1));
  return true;
}

// Times pruning alone, once per iteration, in a home that `restore` (untimed) puts back to its
// `existing` backups and hands a fresh manager for; afterwards the manager must list the 10
// newest backups and the baseline.
template <typename Restore>
void time_pruning(benchmark::State& state, int existing, const Restore& restore) {
  for (auto _ : state) {
    state.PauseTiming();
    auto manager = restore();
    state.ResumeTiming();
    if (auto pruned = manager.prune_backups(); !pruned.has_value()) {
      return state.SkipWithError(pruned.error().display().c_str());
    }
    state.PauseTiming();
    if (manager.backups_newest_first().size() !=
        static_cast<std::size_t>(std::min(existing, 11))) {
      return state.SkipWithError("pruning kept another number of backups");
    }
    state.ResumeTiming();
  }
  state.SetComplexityN(existing);
}

}  // namespace velmo::bench
