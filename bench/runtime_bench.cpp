// The runtime installation's archive work and the process scan, each beside the system tools
// doing the same job, so that bench/runtime/run can report them as ratios:
// - verifying and unpacking a 100 MB base archive (400 files of 256 KiB that do not compress)
//   against `sha256sum` and `tar xzf` of the same file;
// - one scan of the process table (executables and arguments) against `ps -axo pid=,args=`;
// - unpacking 100,000 small files, 4 folders deep and 500 folders deep, against `tar xzf` of
//   the same archive, the two taking turns to go first in each round; the row's counters give
//   the median of the per-round ratios (ours over tar's) with its 10th and 90th percentiles.

#include <archive.h>
#include <archive_entry.h>
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "core/process.h"
#include "runtime/process_scan.h"
#include "runtime/runtime.h"

namespace {

namespace fs = std::filesystem;

constexpr int kFiles = 400;
constexpr std::size_t kFileSize = 256 * 1024;

// A folder for the benchmark's files, removed at exit.
struct WorkDir {
  WorkDir() {
    std::string pattern = (fs::temp_directory_path() / "velmo-runtime-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path = pattern;
  }
  ~WorkDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  fs::path path;
};

const fs::path& work_dir() {
  static const WorkDir dir;
  return dir.path;
}

// The 100 MB archive, written once.
const fs::path& archive_path() {
  static const fs::path path = [] {
    fs::path out = work_dir() / "base.tar.gz";
    struct archive* a = archive_write_new();
    archive_write_set_format_pax_restricted(a);
    archive_write_add_filter_gzip(a);
    if (archive_write_open_filename(a, out.c_str()) != ARCHIVE_OK) std::abort();
    std::string data(kFileSize, '\0');
    std::uint64_t state = 0x9e3779b97f4a7c15ull;
    const std::string top(velmo::runtime::kReleaseName);
    for (int i = 0; i < kFiles; ++i) {
      for (std::size_t j = 0; j < data.size(); j += 8) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        std::memcpy(data.data() + j, &state, 8);
      }
      struct archive_entry* entry = archive_entry_new();
      std::string name =
          top + "/lib/part-" + std::to_string(i / 50) + "/file-" + std::to_string(i) + ".bin";
      archive_entry_set_pathname(entry, name.c_str());
      archive_entry_set_filetype(entry, AE_IFREG);
      archive_entry_set_perm(entry, 0644);
      archive_entry_set_size(entry, static_cast<la_int64_t>(data.size()));
      archive_entry_set_mtime(entry, 1'700'000'000, 0);
      archive_write_header(a, entry);
      archive_write_data(a, data.data(), data.size());
      archive_entry_free(entry);
    }
    archive_write_close(a);
    archive_write_free(a);
    return out;
  }();
  return path;
}

void fresh(const fs::path& dir) {
  std::error_code ec;
  fs::remove_all(dir, ec);
  fs::create_directories(dir, ec);
}

void BM_InstallArchive_Velmo(benchmark::State& state) {
  const fs::path& archive = archive_path();
  const fs::path out = work_dir() / "velmo";
  for (auto _ : state) {
    state.PauseTiming();
    fresh(out);
    state.ResumeTiming();
    auto digest = velmo::runtime::sha256_file(archive);
    auto extracted = velmo::runtime::extract_archive(archive, out);
    if (!digest.has_value() || !extracted.has_value()) state.SkipWithError("install failed");
  }
  // The comparison means something only when every file was written.
  std::size_t files = 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(out, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file()) ++files;
  }
  if (files != kFiles) state.SkipWithError("not every file was unpacked");
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(fs::file_size(archive)));
}
BENCHMARK(BM_InstallArchive_Velmo)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_InstallArchive_System(benchmark::State& state) {
  const fs::path& archive = archive_path();
  const fs::path out = work_dir() / "system";
  velmo::process::Command command;
  command.argv = {"/bin/sh",
                  "-c",
                  "sha256sum \"$1\" >/dev/null && tar xzf \"$1\" -C \"$2\"",
                  "sh",
                  archive.string(),
                  out.string()};
  for (auto _ : state) {
    state.PauseTiming();
    fresh(out);
    state.ResumeTiming();
    auto done = velmo::process::run(command);
    if (!done.has_value() || !done->success()) state.SkipWithError("sha256sum or tar failed");
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(fs::file_size(archive)));
}
BENCHMARK(BM_InstallArchive_System)->Unit(benchmark::kMillisecond)->UseRealTime();

constexpr int kManyFiles = 100'000;

// 100,000 files of 100 bytes below the release folder: at depth 4, ten folders at each level
// with 100 files in each of the deepest; at depth 500, one chain of folders with 200 files in
// each. Folders come before what they hold, as tar lists them.
fs::path many_files_archive(int depth) {
  fs::path out = work_dir() / ("many-" + std::to_string(depth) + ".tar.gz");
  if (fs::exists(out)) return out;
  struct archive* a = archive_write_new();
  archive_write_set_format_pax_restricted(a);
  archive_write_add_filter_gzip(a);
  if (archive_write_open_filename(a, out.c_str()) != ARCHIVE_OK) std::abort();
  auto add = [a](const std::string& path, bool folder) {
    struct archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, path.c_str());
    archive_entry_set_filetype(entry, folder ? AE_IFDIR : AE_IFREG);
    archive_entry_set_perm(entry, folder ? 0755 : 0644);
    archive_entry_set_mtime(entry, 1'700'000'000, 0);
    const std::string data = folder ? "" : (path + std::string(100, '.')).substr(0, 100);
    archive_entry_set_size(entry, static_cast<la_int64_t>(data.size()));
    archive_write_header(a, entry);
    if (!data.empty()) archive_write_data(a, data.data(), data.size());
    archive_entry_free(entry);
  };
  const std::string top(velmo::runtime::kReleaseName);
  add(top + "/", true);
  if (depth == 4) {
    for (int i = 0; i < 10; ++i) {
      add(top + "/a" + std::to_string(i) + "/", true);
      for (int j = 0; j < 10; ++j) {
        const std::string b = top + "/a" + std::to_string(i) + "/b" + std::to_string(j) + "/";
        add(b, true);
        for (int k = 0; k < 10; ++k) {
          const std::string c = b + "c" + std::to_string(k) + "/";
          add(c, true);
          for (int n = 0; n < kManyFiles / 1000; ++n)
            add(c + "file-" + std::to_string(n), false);
        }
      }
    }
  } else {
    std::string folder = top + "/";
    const int per_folder = kManyFiles / depth;
    for (int level = 0; level < depth; ++level) {
      folder += "d/";
      add(folder, true);
      for (int n = 0; n < per_folder; ++n)
        add(folder + "file-" + std::to_string(n), false);
    }
  }
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  const double at = p * static_cast<double>(values.size() - 1);
  const auto low = static_cast<std::size_t>(at);
  const std::size_t high = std::min(low + 1, values.size() - 1);
  return values[low] + (values[high] - values[low]) * (at - static_cast<double>(low));
}

// One round per iteration: our extraction and `tar xzf` of the same archive into fresh
// folders, taking turns to go first, with the storage settled before each.
void BM_ExtractRatio(benchmark::State& state) {
  const fs::path archive = many_files_archive(static_cast<int>(state.range(0)));
  const fs::path ours = work_dir() / "extract-velmo";
  const fs::path theirs = work_dir() / "extract-tar";
  velmo::process::Command tar;
  tar.argv = {"/bin/tar", "xzf", archive.string(), "-C", theirs.string()};
  std::vector<double> ratios;
  std::vector<double> ours_ms;
  std::vector<double> tar_ms;
  auto settle = [] { ::sync(); };
  auto run_ours = [&] {
    const auto start = std::chrono::steady_clock::now();
    auto extracted = velmo::runtime::extract_archive(archive, ours);
    const double took = seconds_since(start);
    if (!extracted.has_value()) state.SkipWithError(extracted.error().display().c_str());
    return took;
  };
  auto run_tar = [&] {
    const auto start = std::chrono::steady_clock::now();
    auto done = velmo::process::run(tar);
    const double took = seconds_since(start);
    if (!done.has_value() || !done->success()) state.SkipWithError("tar failed");
    return took;
  };
  for (auto _ : state) {
    fresh(ours);
    fresh(theirs);
    settle();
    double a = 0;
    double b = 0;
    if (ratios.size() % 2 == 0) {
      a = run_ours();
      settle();
      b = run_tar();
    } else {
      b = run_tar();
      settle();
      a = run_ours();
    }
    state.SetIterationTime(a);
    ratios.push_back(a / b);
    ours_ms.push_back(a * 1e3);
    tar_ms.push_back(b * 1e3);
  }
  if (ratios.empty()) return;
  state.counters["ratio_median"] = percentile(ratios, 0.5);
  state.counters["ratio_p10"] = percentile(ratios, 0.1);
  state.counters["ratio_p90"] = percentile(ratios, 0.9);
  state.counters["velmo_ms"] = percentile(ours_ms, 0.5);
  state.counters["tar_ms"] = percentile(tar_ms, 0.5);
  fresh(ours);
  fresh(theirs);
}
BENCHMARK(BM_ExtractRatio)
    ->Arg(4)
    ->Arg(500)
    ->Iterations(11)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_ProcessScan_Velmo(benchmark::State& state) {
  const fs::path folder = work_dir();
  for (auto _ : state) {
    auto scan = velmo::ProcessScan::create();
    if (!scan.has_value()) {
      state.SkipWithError("process table unreadable");
      break;
    }
    benchmark::DoNotOptimize(scan->users_of(folder));
  }
}
BENCHMARK(BM_ProcessScan_Velmo)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ProcessScan_System(benchmark::State& state) {
  velmo::process::Command command;
  command.argv = {"/bin/ps", "-axo", "pid=,args="};
  for (auto _ : state) {
    auto done = velmo::process::run(command);
    if (!done.has_value() || !done->success()) state.SkipWithError("ps failed");
  }
}
BENCHMARK(BM_ProcessScan_System)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
