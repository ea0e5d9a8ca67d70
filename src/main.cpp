#include <cstdio>

#include "core/paths.h"

int main() {
  auto paths = velmo::AppPaths::discover();
  if (!paths.has_value()) {
    std::fprintf(stderr, "%s\n", paths.error().display().c_str());
    return 1;
  }
  if (auto ensured = paths->ensure(); !ensured.has_value()) {
    std::fprintf(stderr, "%s\n", ensured.error().display().c_str());
    return 1;
  }
  for (const auto* dir : {&paths->root, &paths->codex_dir, &paths->codex_sqlite_dir,
                          &paths->kestrin_dir, &paths->runtime_dir, &paths->desktop_bridge_dir,
                          &paths->updater_dir}) {
    std::printf("%s\n", dir->c_str());
  }
  return 0;
}
