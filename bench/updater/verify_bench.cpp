// Throughput of the update package check (reading the key and signature files, then the
// package's BLAKE2b-512 digest and both Ed25519 checks) against `minisign -V` on the same
// package, signed by `minisign -S` with a key made for the run.
//
// Usage: velmo-verify-bench [MiB] [rounds]   (default 100 MiB, 21 rounds)
//
// Each round runs both, in turns (ours first in even rounds, minisign first in odd ones), so
// that drifts of the machine fall on both alike; the result is the median of the per-round
// ratios (ours over minisign's time; below 1 is faster) with their 10th and 90th percentiles.
// The package lives on /dev/shm when there is one and is read once before the first round,
// so both read it from memory. minisign's time includes starting its process (about a
// millisecond).

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/fs.h"
#include "core/minisign.h"
#include "core/process.h"

namespace {

namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;
using velmo::Result;

int fail(const std::string& what) {
  std::fprintf(stderr, "velmo-verify-bench: %s\n", what.c_str());
  return 1;
}

// The value at `share` (0 to 1) of the sorted values, by nearest rank.
double percentile(std::vector<double> values, double share) {
  std::ranges::sort(values);
  const auto rank = static_cast<std::size_t>(share * static_cast<double>(values.size() - 1) + 0.5);
  return values[rank];
}

Result<velmo::process::Completion> run(std::vector<std::string> argv) {
  velmo::process::Command command;
  command.argv = std::move(argv);
  return velmo::process::run(command);
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 21;
  if (mib == 0 || rounds <= 0) return fail("usage: velmo-verify-bench [MiB] [rounds]");

  const stdfs::path scratch_root =
      stdfs::is_directory("/dev/shm") ? stdfs::path("/dev/shm") : stdfs::temp_directory_path();
  std::string pattern = (scratch_root / "velmo-verify-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return fail("no scratch folder");
  const stdfs::path dir = pattern;
  const stdfs::path package = dir / "package.tar.gz";
  const stdfs::path signature = dir / "package.tar.gz.minisig";
  const stdfs::path public_key = dir / "key.pub";
  const stdfs::path secret_key = dir / "key.key";
  struct Cleanup {
    stdfs::path dir;
    ~Cleanup() {
      std::error_code ec;
      stdfs::remove_all(dir, ec);
    }
  } cleanup{dir};

  {
    std::string bytes(mib * 1024 * 1024, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i)
      bytes[i] = static_cast<char>((i * 2654435761U) >> 13);
    if (auto written = velmo::fs::atomic_write(package, bytes); !written.has_value()) {
      return fail(written.error().display());
    }
  }
  auto made = run({VELMO_MINISIGN, "-G", "-W", "-p", public_key, "-s", secret_key});
  if (!made.has_value() || !made->success()) return fail("minisign -G failed");
  auto signed_ = run({VELMO_MINISIGN, "-S", "-s", secret_key, "-m", package, "-x", signature});
  if (!signed_.has_value() || !signed_->success()) return fail("minisign -S failed");

  const std::vector<std::string> theirs = {VELMO_MINISIGN, "-V",    "-q", "-p",     public_key,
                                           "-m",           package, "-x", signature};
  auto ours = [&]() -> Result<void> {
    const auto key = velmo::minisign::parse_public_key(VELMO_TRY(velmo::fs::read_file(public_key)));
    const auto sig = velmo::minisign::parse_signature(VELMO_TRY(velmo::fs::read_file(signature)));
    if (!key.has_value()) return key.error();
    if (!sig.has_value()) return sig.error();
    return velmo::minisign::verify_file(*key, *sig, package);
  };
  auto time_ours = [&]() -> Result<double> {
    const auto start = Clock::now();
    VELMO_TRY(ours());
    return seconds_since(start);
  };
  auto time_theirs = [&]() -> Result<double> {
    const auto start = Clock::now();
    auto done = run(theirs);
    const double took = seconds_since(start);
    if (!done.has_value()) return done.error();
    if (!done->success()) return velmo::AppError::invalid("minisign -V refused the package");
    return took;
  };

  // Both read the package once before timing starts.
  if (auto warm = time_ours(); !warm.has_value()) return fail(warm.error().display());
  if (auto warm = time_theirs(); !warm.has_value()) return fail(warm.error().display());

  std::vector<double> ratios;
  std::vector<double> ours_s;
  std::vector<double> theirs_s;
  for (int round = 0; round < rounds; ++round) {
    double a = 0;
    double b = 0;
    for (int turn = 0; turn < 2; ++turn) {
      const bool ours_now = (turn == 0) == (round % 2 == 0);
      auto took = ours_now ? time_ours() : time_theirs();
      if (!took.has_value()) return fail(took.error().display());
      (ours_now ? a : b) = *took;
    }
    ours_s.push_back(a);
    theirs_s.push_back(b);
    ratios.push_back(a / b);
  }

  const double size = static_cast<double>(mib);
  std::printf("package %zu MiB, %d rounds, alternating order\n", mib, rounds);
  std::printf("velmo verify  : median %7.1f ms  (%7.1f MiB/s)\n", 1000 * percentile(ours_s, 0.5),
              size / percentile(ours_s, 0.5));
  std::printf("minisign -V   : median %7.1f ms  (%7.1f MiB/s)\n", 1000 * percentile(theirs_s, 0.5),
              size / percentile(theirs_s, 0.5));
  std::printf("ratio (velmo / minisign): median %.3f, p10 %.3f, p90 %.3f\n",
              percentile(ratios, 0.5), percentile(ratios, 0.1), percentile(ratios, 0.9));
  return 0;
}
