// The runtime installation's archive work and the process scan, each beside the system tools
// doing the same job, so that bench/runtime/run can report them as ratios:
// - verifying and unpacking a 100 MB base archive (400 files of 256 KiB that do not compress)
//   against `sha256sum` and `tar xzf` of the same file;
// - one scan of the process table (executables and arguments) against `ps -axo pid=,args=`.

#include <archive.h>
#include <archive_entry.h>
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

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
