#pragma once

// What the configuration benchmarks share: the key they apply, a throwaway folder, writing the
// untimed setup to storage, and one apply followed by one switch back.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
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

}  // namespace velmo::bench
