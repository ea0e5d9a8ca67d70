#pragma once

// The update recovery marker: what an update of the application has to bring back once the new
// version runs (or once a failed installation is given up). The file
// "restart-service-after-update.json" in the updater folder holds
//   {"resume_service": <bool>, "restore_desktop_bridge": <bool>}
// pretty-printed without a final newline, and is replaced atomically: a reader sees the former
// marker or the new one, never part of one; a symbolic link in its place is replaced, never
// followed. Every writer runs under the operation lock.

#include <filesystem>
#include <optional>

#include "core/error.h"
#include "core/fs.h"
#include "core/paths.h"

namespace velmo {

struct RecoveryMarker {
  // The background service ran when the update was prepared and must be put back.
  bool resume_service = false;
  // CODEX_CLI_PATH pointed at the application's bridge and must be set again.
  bool restore_desktop_bridge = false;

  friend bool operator==(const RecoveryMarker&, const RecoveryMarker&) = default;
};

namespace app_update {

inline constexpr std::string_view kMarkerFileName = "restart-service-after-update.json";

// What becomes of a marker already there when a new one is written.
enum class ExistingMarker {
  // The new values stand alone: the restore records a step it has finished this way.
  Replace,
  // Each value that is true in a readable existing marker stays true. Preparing an update uses
  // this: a second preparation after a first one already stopped the service finds it stopped,
  // and must not forget that it is to be started again.
  KeepTrueValues,
};

std::filesystem::path marker_path(const std::filesystem::path& updater_dir);

// Creates the updater folder and writes the marker. Failures are `Io` (or `Json`).
Result<void> mark_for_recovery(const AppPaths& paths, bool resume_service,
                               bool restore_desktop_bridge, ExistingMarker existing,
                               fs::FileOps& ops = fs::system_file_ops());

// The marker in `updater_dir`, or none when it is absent, not a regular file (a FIFO would stall
// the read), unreadable, or not a JSON object with both booleans (each once; other keys are
// ignored). Never fails, never waits, never deletes.
std::optional<RecoveryMarker> recovery_marker(const std::filesystem::path& updater_dir);

// Deletes the marker when it is a regular file, or a symbolic link in its place (the link
// itself); nothing there is success.
Result<void> clear_recovery(const AppPaths& paths, fs::FileOps& ops = fs::system_file_ops());

}  // namespace app_update
}  // namespace velmo
