#include "runtime/app_update.h"

#include <system_error>

#include "core/fs.h"
#include "core/json.h"

namespace velmo::app_update {

std::filesystem::path marker_path(const std::filesystem::path& updater_dir) {
  return updater_dir / kMarkerFileName;
}

Result<void> mark_for_recovery(const AppPaths& paths, bool resume_service,
                               bool restore_desktop_bridge, ExistingMarker existing,
                               fs::FileOps& ops) {
  RecoveryMarker marker{resume_service, restore_desktop_bridge};
  if (existing == ExistingMarker::KeepTrueValues) {
    if (const auto earlier = recovery_marker(paths.updater_dir)) {
      marker.resume_service = marker.resume_service || earlier->resume_service;
      marker.restore_desktop_bridge =
          marker.restore_desktop_bridge || earlier->restore_desktop_bridge;
    }
  }
  VELMO_TRY(ops.create_directories(paths.updater_dir));
  json::ordered_json value = json::ordered_json::object();
  value["resume_service"] = marker.resume_service;
  value["restore_desktop_bridge"] = marker.restore_desktop_bridge;
  const std::string bytes = VELMO_TRY(json::write_pretty(value, json::FinalNewline::No));
  // The marker is the application's own: a link in its place is replaced, never written through.
  return fs::atomic_write(marker_path(paths.updater_dir), bytes, ops, fs::Links::Replace);
}

std::optional<RecoveryMarker> recovery_marker(const std::filesystem::path& updater_dir) {
  const std::filesystem::path path = marker_path(updater_dir);
  // Opening a FIFO waits for a writer; the start of the application must not.
  if (!fs::regular_file_at(path)) return std::nullopt;
  auto text = fs::read_file(path);
  if (!text.has_value()) return std::nullopt;
  auto document = json::parse(*text);
  if (!document.has_value()) return std::nullopt;
  auto reader = json::ObjectReader::open(*document, "struct RecoveryMarker");
  if (!reader.has_value()) return std::nullopt;
  auto resume = reader->required<bool>("resume_service");
  auto bridge = reader->required<bool>("restore_desktop_bridge");
  if (!resume.has_value() || !bridge.has_value()) return std::nullopt;
  return RecoveryMarker{*resume, *bridge};
}

Result<void> clear_recovery(const AppPaths& paths, fs::FileOps& ops) {
  const std::filesystem::path path = marker_path(paths.updater_dir);
  std::error_code ec;
  const std::filesystem::file_status own = std::filesystem::symlink_status(path, ec);
  // A link in the marker's place goes itself (deleting one never touches what it leads to).
  if (!std::filesystem::is_regular_file(own) && !std::filesystem::is_symlink(own)) return ok();
  return ops.remove_file(path);
}

}  // namespace velmo::app_update
