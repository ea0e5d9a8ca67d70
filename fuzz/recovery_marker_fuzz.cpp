// The update recovery marker as a crash or another program may leave it: reading never fails;
// what reads is written back as the same marker, and a preparation over it keeps its true
// values.

#include <stdlib.h>

#include <filesystem>
#include <string>

#include "core/fs.h"
#include "fuzz_check.h"
#include "runtime/app_update.h"

using namespace velmo;

namespace {

std::filesystem::path scratch_root() {
  std::string pattern = (std::filesystem::exists("/dev/shm") ? "/dev/shm" : "/tmp");
  pattern += "/velmo-fuzz-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  return std::filesystem::path(pattern) / "VelmoDesktop";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  static const AppPaths paths = VELMO_MUST(AppPaths::from_root(scratch_root()));
  const auto file = app_update::marker_path(paths.updater_dir);
  FUZZ_CHECK(fs::atomic_write(file, fuzz::as_text(data, size)).has_value());

  const auto marker = app_update::recovery_marker(paths.updater_dir);
  FUZZ_CHECK(
      app_update::mark_for_recovery(paths, false, false, app_update::ExistingMarker::KeepTrueValues)
          .has_value());
  const auto kept = app_update::recovery_marker(paths.updater_dir);
  FUZZ_CHECK(kept.has_value());
  FUZZ_CHECK(*kept == marker.value_or(RecoveryMarker{}));
  return 0;
}
