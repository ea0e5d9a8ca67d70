// The runtime installation's archive work and the process scan, each beside the system tools
// doing the same job, in paired rounds (paired.h) of turning order, one round per iteration;
// bench/runtime/run prints the rows:
// - verifying and unpacking a 100 MB base archive (400 files of 256 KiB that do not compress)
//   against `sha256sum` and `tar xzf` of the same file;
// - one scan of the process table (executables and arguments) against `ps -axo pid=,args=`,
//   once as a whole and once less ps's start (`ps --version`, which starts and ends without
//   reading the table), with the table as the machine has it and topped up to 2,000 processes;
// - unpacking 100,000 small files, 4 folders deep and 500 folders deep, against `tar xzf` of
//   the same archive.

#include <archive.h>
#include <archive_entry.h>
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "core/process.h"
#include "paired.h"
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

using Clock = std::chrono::steady_clock;
using velmo::bench::PairedSamples;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Seconds the command took; negative when it failed.
double timed_run(const velmo::process::Command& command) {
  const auto start = Clock::now();
  auto done = velmo::process::run(command);
  const double took = seconds_since(start);
  return done.has_value() && done->success() ? took : -1;
}

// Rounds of unpacking, one per iteration, each into fresh folders with what the previous round
// wrote already on its way to storage, so that neither side pays for the other's writeback.
// `ours` answers its seconds, negative when it failed.
template <typename Ours>
PairedSamples unpack_rounds(benchmark::State& state, const fs::path& ours_dir,
                            const fs::path& theirs_dir, Ours&& ours,
                            const velmo::process::Command& theirs) {
  PairedSamples samples;
  for (auto _ : state) {
    fresh(ours_dir);
    fresh(theirs_dir);
    ::sync();
    double a = 0;
    double b = 0;
    if (samples.a_first()) {
      a = ours();
      ::sync();
      b = timed_run(theirs);
    } else {
      b = timed_run(theirs);
      ::sync();
      a = ours();
    }
    if (a < 0 || b < 0) {
      state.SkipWithError("unpacking failed");
      break;
    }
    state.SetIterationTime(a);
    samples.add(a, b);
  }
  return samples;
}

void BM_InstallArchiveRatio(benchmark::State& state) {
  const fs::path& archive = archive_path();
  const fs::path ours = work_dir() / "velmo";
  const fs::path theirs = work_dir() / "system";
  velmo::process::Command system;
  system.argv = {"/bin/sh",
                 "-c",
                 "sha256sum \"$1\" >/dev/null && tar xzf \"$1\" -C \"$2\"",
                 "sh",
                 archive.string(),
                 theirs.string()};
  auto run_ours = [&] {
    const auto start = Clock::now();
    auto digest = velmo::runtime::sha256_file(archive);
    auto extracted = velmo::runtime::extract_archive(archive, ours);
    const double took = seconds_since(start);
    return digest.has_value() && extracted.has_value() ? took : -1;
  };
  const PairedSamples samples = unpack_rounds(state, ours, theirs, run_ours, system);
  // The comparison means something only when every file was written.
  std::size_t files = 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(ours, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file()) ++files;
  }
  if (files != kFiles) state.SkipWithError("not every file was unpacked");
  velmo::bench::set_counters(state,
                             {.name = "runtime install: verify + unpack 100 MB",
                              .a_name = "velmo",
                              .b_name = "sha256sum + tar xzf",
                              .unit = "ms",
                              .scale = 1e3,
                              .reading = "time, below 1 is faster"},
                             samples);
}
BENCHMARK(BM_InstallArchiveRatio)->Iterations(11)->UseManualTime()->Unit(benchmark::kMillisecond);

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

// Our extraction against `tar xzf` of the same archive.
void BM_ExtractRatio(benchmark::State& state) {
  const int depth = static_cast<int>(state.range(0));
  const fs::path archive = many_files_archive(depth);
  const fs::path ours = work_dir() / "extract-velmo";
  const fs::path theirs = work_dir() / "extract-tar";
  velmo::process::Command tar;
  tar.argv = {"/bin/tar", "xzf", archive.string(), "-C", theirs.string()};
  auto run_ours = [&] {
    const auto start = Clock::now();
    auto extracted = velmo::runtime::extract_archive(archive, ours);
    const double took = seconds_since(start);
    return extracted.has_value() ? took : -1;
  };
  const PairedSamples samples = unpack_rounds(state, ours, theirs, run_ours, tar);
  velmo::bench::set_counters(
      state,
      {.name = "unpack 100,000 small files, " + std::to_string(depth) + " folders deep",
       .a_name = "velmo",
       .b_name = "tar xzf",
       .unit = "ms",
       .scale = 1e3,
       .reading = "time, below 1 is faster"},
      samples);
  fresh(ours);
  fresh(theirs);
}
BENCHMARK(BM_ExtractRatio)
    ->Arg(4)
    ->Arg(500)
    ->Iterations(11)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// Processes that only wait, started to bring the process table to a given size, and ended
// (each by its id) when the benchmark row is done.
class IdleProcesses {
 public:
  explicit IdleProcesses(std::size_t table_size) {
    auto scan = velmo::ProcessScan::create();
    const std::size_t have = scan.has_value() ? scan->processes().size() : table_size;
    for (std::size_t n = have; n < table_size; ++n) {
      const pid_t pid = ::fork();
      if (pid == 0) {
        // Gone with the benchmark, however it ends.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        for (;;)
          ::pause();
      }
      if (pid < 0) break;
      m_pids.push_back(pid);
    }
  }
  ~IdleProcesses() {
    for (pid_t pid : m_pids)
      ::kill(pid, SIGKILL);
    for (pid_t pid : m_pids)
      ::waitpid(pid, nullptr, 0);
  }
  IdleProcesses(const IdleProcesses&) = delete;
  IdleProcesses& operator=(const IdleProcesses&) = delete;

 private:
  std::vector<pid_t> m_pids;
};

// The scan against `ps -axo pid=,args=` as a whole, and against ps's own work: the same run
// less the start of ps itself, measured next to it in the same round. With an argument, the
// process table is first topped up to that many processes; the counters then also give each
// side's cost per process.
void BM_ProcessScanRatio(benchmark::State& state) {
  const IdleProcesses idle(static_cast<std::size_t>(state.range(0)));
  const fs::path folder = work_dir();
  velmo::process::Command ps;
  ps.argv = {"/bin/ps", "-axo", "pid=,args="};
  velmo::process::Command ps_start;
  ps_start.argv = {"/bin/ps", "--version"};
  std::size_t processes = 0;
  auto run_scan = [&] {
    const auto start = Clock::now();
    auto scan = velmo::ProcessScan::create();
    if (!scan.has_value()) return -1.0;
    benchmark::DoNotOptimize(scan->users_of(folder));
    const double took = seconds_since(start);
    processes = scan->processes().size();
    return took;
  };
  // The whole run and its start, in an order that turns with the rounds too.
  auto run_ps = [&](bool whole_first, double& whole, double& start) {
    if (whole_first) {
      whole = timed_run(ps);
      start = timed_run(ps_start);
    } else {
      start = timed_run(ps_start);
      whole = timed_run(ps);
    }
  };
  PairedSamples against_whole;
  PairedSamples against_own_work;
  for (auto _ : state) {
    double scan = 0;
    double whole = 0;
    double start = 0;
    const bool a_first = against_whole.a_first();
    if (a_first) scan = run_scan();
    run_ps(against_whole.rounds() % 2 == 0, whole, start);
    if (!a_first) scan = run_scan();
    if (scan < 0 || whole < 0 || start < 0) {
      state.SkipWithError("scan or ps failed");
      break;
    }
    state.SetIterationTime(scan);
    against_whole.add(scan, whole);
    against_own_work.add(scan, whole - start);
  }
  if (against_whole.rounds() == 0) return;
  const std::string table = std::to_string(processes) + " processes";
  velmo::bench::Row row{.name = "process scan, " + table,
                        .a_name = "velmo",
                        .b_name = "ps -axo pid=,args=",
                        .unit = "ms",
                        .scale = 1e3,
                        .reading = "time, below 1 is faster"};
  velmo::bench::set_counters(state, row, against_whole);
  const double count = static_cast<double>(processes);
  const double scan_us = against_own_work.a().median * 1e6 / count;
  const double ps_us = against_own_work.b().median * 1e6 / count;
  char name[160];
  std::snprintf(name, sizeof name,
                "process scan, %s, ps less its start (per process: velmo %.1f us, ps %.1f us)",
                table.c_str(), scan_us, ps_us);
  row.name = name;
  row.b_name = "ps less its start";
  velmo::bench::record(row, against_own_work);
  state.counters["own_work_ratio"] = against_own_work.ratio().median;
  state.counters["own_work_ratio_p10"] = against_own_work.ratio().p10;
  state.counters["own_work_ratio_p90"] = against_own_work.ratio().p90;
  state.counters["processes"] = count;
  state.counters["velmo_us_per_process"] = scan_us;
  state.counters["ps_us_per_process"] = ps_us;
}
BENCHMARK(BM_ProcessScanRatio)
    ->Arg(0)
    ->Arg(2000)
    ->Iterations(21)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
