#pragma once

// The application's own folders under the user's Application Support folder, and the user's
// own Codex home. Folders keep the macOS layout under $HOME on every platform, because several
// modules write these paths into scripts and property lists.

#include <filesystem>

#include "core/error.h"

namespace velmo {

struct AppPaths {
  std::filesystem::path root;
  std::filesystem::path codex_dir;
  std::filesystem::path codex_sqlite_dir;
  std::filesystem::path kestrin_dir;
  std::filesystem::path runtime_dir;
  std::filesystem::path desktop_bridge_dir;
  std::filesystem::path updater_dir;

  // `$HOME/Library/Application Support/VelmoDesktop`.
  static Result<AppPaths> discover();
  // Requires an absolute root with a parent folder; touches no file.
  static Result<AppPaths> from_root(const std::filesystem::path& root);

  // Creates the seven folders in order; the first failure stops the run.
  Result<void> ensure() const;
  AppPaths clone() const { return *this; }

  friend bool operator==(const AppPaths&, const AppPaths&) = default;
};

namespace paths {

// The user's home folder: $HOME when set and non-empty, else the password database.
Result<std::filesystem::path> home_dir();

// The user's Application Support folder (`<home>/Library/Application Support`).
Result<std::filesystem::path> application_support_dir();

// `<home>/.codex`; does not check that it exists.
Result<std::filesystem::path> desktop_codex_home();

}  // namespace paths
}  // namespace velmo
