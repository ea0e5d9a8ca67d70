// The registry read of one bridge status (the rest of a status is two process-list runs), with
// what a registry folder collects over time:
// - 200 registries of bridges that ended under an earlier ChatGPT;
// - 200 registries of bridges that ended under the ChatGPT that runs now, each of which costs
//   a liveness test of its bridge;
// - one 300 MB file named like a registry (sparse, so it costs no disk).

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include "core/paths.h"
#include "desktop_apps/desktop_bridge.h"

namespace {

namespace fs = std::filesystem;

constexpr int kStaleRegistries = 200;

// A registry folder of its own for each case, removed at exit.
struct RegistryFolder {
  RegistryFolder() {
    std::string pattern = (fs::temp_directory_path() / "velmo-bridge-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    paths.desktop_bridge_dir = pattern;
    fs::create_directories(instances());
  }
  ~RegistryFolder() {
    std::error_code ec;
    fs::remove_all(paths.desktop_bridge_dir, ec);
  }
  fs::path instances() const { return paths.desktop_bridge_dir / "instances"; }

  velmo::AppPaths paths;
};

// An id above the kernel's limit: never a running process.
std::uint32_t ended_pid() {
  std::string text(32, '\0');
  FILE* file = std::fopen("/proc/sys/kernel/pid_max", "r");
  if (file == nullptr) std::abort();
  text.resize(std::fread(text.data(), 1, text.size(), file));
  std::fclose(file);
  return static_cast<std::uint32_t>(std::stoul(text)) + 1;
}

void write_registries(const RegistryFolder& folder, std::uint32_t parent) {
  const std::string pid = std::to_string(ended_pid());
  for (int i = 0; i < kStaleRegistries; ++i) {
    FILE* file =
        std::fopen((folder.instances() / ("bridge-" + std::to_string(i) + ".json")).c_str(), "w");
    if (file == nullptr) std::abort();
    std::fprintf(file,
                 "{\"protocolVersion\":2,\"pid\":%s,\"childPid\":%s,\"parentPid\":%u,"
                 "\"socketPath\":\"/tmp/velmo-bridge-%d.sock\",\"authToken\":\"%064d\"}\n",
                 pid.c_str(), pid.c_str(), parent, i, i);
    std::fclose(file);
  }
}

// The running ChatGPT stands in as this process.
std::uint32_t chatgpt_pid() {
  return static_cast<std::uint32_t>(::getpid());
}

void run(benchmark::State& state, const RegistryFolder& folder) {
  const velmo::DesktopBridgeManager manager(folder.paths, folder.paths.desktop_bridge_dir);
  for (auto _ : state) {
    auto live = manager.live_registries(chatgpt_pid());
    if (!live.empty()) state.SkipWithError("a stale registry counted as live");
    benchmark::DoNotOptimize(live);
  }
}

// 200 registries of bridges that ended under the running ChatGPT, or under an earlier one.
void BM_BridgeRegistries_Stale(benchmark::State& state, bool of_running_chatgpt) {
  const auto written = [](std::uint32_t parent) {
    auto folder = std::make_unique<RegistryFolder>();
    write_registries(*folder, parent);
    return folder;
  };
  static const std::unique_ptr<RegistryFolder> running = written(chatgpt_pid());
  static const std::unique_ptr<RegistryFolder> earlier = written(chatgpt_pid() + 1);
  run(state, of_running_chatgpt ? *running : *earlier);
}
BENCHMARK_CAPTURE(BM_BridgeRegistries_Stale, OfAnEarlierChatgpt, false)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_BridgeRegistries_Stale, OfTheRunningChatgpt, true)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_BridgeRegistries_OneHugeFile(benchmark::State& state) {
  static const RegistryFolder folder;
  static const bool written = [] {
    const fs::path huge = folder.instances() / "huge.json";
    FILE* file = std::fopen(huge.c_str(), "w");
    if (file == nullptr) std::abort();
    std::fclose(file);
    fs::resize_file(huge, 300ull * 1024 * 1024);
    return true;
  }();
  benchmark::DoNotOptimize(written);
  run(state, folder);
}
BENCHMARK(BM_BridgeRegistries_OneHugeFile)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
