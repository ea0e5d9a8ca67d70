/*
 * Turns the release record to and from JSON, lists the names in `releases`, and implements
 * RuntimeManager's inspection, publication and clean-up. `inspect` and `base_release_ready` read
 * the launcher and the record in the current release folder and compare the record with the pins.
 * `activate` moves the current release aside under a `.previous-` name, renames the staged folder
 * into its place, and deletes the moved-aside copy only when a process scan finds no user. The
 * clean-up methods delete `.previous-` folders and releases of other versions under the same rule,
 * and delete nothing when no scan can be taken. Each dependency left null in `Dependencies` falls
 * back to the bundled pins, the system's process table or the system's file operations.
 */
#include "runtime/runtime.h"

#include <utility>

#include "core/fs.h"
#include "core/json.h"
#include "core/text.h"
#include "platform/process_table.h"
#include "runtime/process_scan.h"

namespace velmo {
namespace runtime {

// An absent optional value is written as JSON null, so every record carries all six keys in the
// same order.
Result<std::string> write_runtime_metadata(const RuntimeMetadata& record) {
  auto optional = [](const std::optional<std::string>& value) {
    return value ? json::ordered_json(*value) : json::ordered_json(nullptr);
  };
  json::ordered_json object = json::ordered_json::object();
  object["version"] = record.version;
  object["commit"] = record.commit;
  object["archive_sha256"] = record.archive_sha256;
  object["overlay_version"] = optional(record.overlay_version);
  object["overlay_sha256"] = optional(record.overlay_sha256);
  object["runtime_profile"] = optional(record.runtime_profile);
  return json::write_pretty(object, json::FinalNewline::No);
}

// The first key that fails ends the read with its error, so a partly read record is never
// returned.
Result<RuntimeMetadata> read_runtime_metadata(std::string_view text) {
  json::Document document = VELMO_TRY(json::parse(text));
  json::ObjectReader reader = VELMO_TRY(json::ObjectReader::open(document, "RuntimeMetadata"));
  RuntimeMetadata record;
  record.version = VELMO_TRY(reader.required<std::string>("version"));
  record.commit = VELMO_TRY(reader.required<std::string>("commit"));
  record.archive_sha256 = VELMO_TRY(reader.required<std::string>("archive_sha256"));
  record.overlay_version = VELMO_TRY(reader.optional<std::string>("overlay_version"));
  record.overlay_sha256 = VELMO_TRY(reader.optional<std::string>("overlay_sha256"));
  record.runtime_profile = VELMO_TRY(reader.optional<std::string>("runtime_profile"));
  return record;
}

// The pins' overlay fields are plain strings, so the record built here always has all three
// optional fields set, even to an empty string.
RuntimeMetadata metadata_for(const RuntimePins& pins) {
  return {pins.version,         pins.commit,         pins.archive_sha256,
          pins.overlay_version, pins.overlay_sha256, pins.runtime_profile};
}

// Every filesystem call takes an error code, so a folder that cannot be read gives a short or
// empty list and nothing is thrown.
std::vector<std::string> directory_names(const std::filesystem::path& folder, EntryKind kind) {
  std::vector<std::string> names;
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) return names;
  for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
    // An error while moving to the next entry ends the listing and keeps the names gathered so
    // far.
    if (ec) break;
    std::error_code type_ec;
    // symlink_status judges the entry itself, so a link to a folder is counted neither as a folder
    // nor as a regular file.
    std::filesystem::file_status status = it->symlink_status(type_ec);
    if (type_ec) continue;
    bool wanted = kind == EntryKind::Folders ? std::filesystem::is_directory(status)
                                             : std::filesystem::is_regular_file(status);
    std::string name = it->path().filename().native();
    if (wanted && text::is_valid_utf8(name)) names.push_back(std::move(name));
  }
  return names;
}

// For example, {"kestrin-v0.2.11-darwin-arm64", kReleaseName, ".previous-ab12"} gives only the
// first name: the current release is kept, and names that do not start with "kestrin-v" are never
// listed.
std::vector<std::string> stale_release_names(const std::vector<std::string>& names) {
  std::vector<std::string> stale;
  for (const std::string& name : names) {
    if (name.starts_with("kestrin-v") && name != kReleaseName) stale.push_back(name);
  }
  return stale;
}

}  // namespace runtime

namespace {

// A read or parse failure becomes none, which callers treat as a release that is not current.
std::optional<runtime::RuntimeMetadata> read_record(const std::filesystem::path& path) {
  auto text = fs::read_file(path);
  if (!text.has_value()) return std::nullopt;
  auto record = runtime::read_runtime_metadata(*text);
  if (!record.has_value()) return std::nullopt;
  return std::move(*record);
}

// Only the three base fields are compared, so `base_release_ready` accepts a release whose overlay
// fields differ from the pins.
bool base_matches(const runtime::RuntimeMetadata& record, const runtime::RuntimePins& pins) {
  return record.version == pins.version && record.commit == pins.commit &&
         record.archive_sha256 == pins.archive_sha256;
}

}  // namespace

std::string_view runtime_state_name(RuntimeState state) {
  switch (state) {
    case RuntimeState::Missing:
      return "missing";
    case RuntimeState::WrongVersion:
      return "wrong_version";
    case RuntimeState::Ready:
      return "ready";
  }
  std::unreachable();
}

// m_done makes this run once, so an explicit call followed by the destructor removes the folder a
// single time; a failed removal is ignored.
void StagingCleanup::finish() {
  if (m_done) return;
  m_done = true;
  static_cast<void>(m_ops->remove_all(m_folder));
}

RuntimeManager::RuntimeManager(std::filesystem::path runtime_dir)
    : m_runtime_dir(std::move(runtime_dir)) {}

RuntimeManager::RuntimeManager(std::filesystem::path runtime_dir, Dependencies deps)
    : m_runtime_dir(std::move(runtime_dir)), m_deps(deps) {}

const runtime::RuntimePins& RuntimeManager::pins() const {
  return m_deps.pins != nullptr ? *m_deps.pins : runtime::bundled_pins();
}

platform::ProcessTable& RuntimeManager::processes() const {
  return m_deps.processes != nullptr ? *m_deps.processes : platform::system_process_table();
}

fs::FileOps& RuntimeManager::ops() const {
  return m_deps.ops != nullptr ? *m_deps.ops : fs::system_file_ops();
}

std::filesystem::path RuntimeManager::releases_dir() const {
  return m_runtime_dir / runtime::kReleasesFolder;
}

std::filesystem::path RuntimeManager::release_dir() const {
  return releases_dir() / runtime::kReleaseName;
}

std::filesystem::path RuntimeManager::executable() const {
  return release_dir() / runtime::kLauncherName;
}

std::filesystem::path RuntimeManager::metadata_path() const {
  return release_dir() / runtime::kMetadataName;
}

// The launcher is checked first, so a release with a record but no launcher is Missing. Once the
// launcher is present, an absent or unreadable record is WrongVersion. The three optional fields
// must also equal the pins, so a record whose overlay_version is null is never Ready.
RuntimeState RuntimeManager::inspect() const {
  if (!fs::regular_file_at(executable())) return RuntimeState::Missing;
  if (!fs::regular_file_at(metadata_path())) return RuntimeState::WrongVersion;
  auto record = read_record(metadata_path());
  if (!record) return RuntimeState::WrongVersion;
  const runtime::RuntimePins& p = pins();
  bool ready = base_matches(*record, p) && record->overlay_version == p.overlay_version &&
               record->overlay_sha256 == p.overlay_sha256 &&
               record->runtime_profile == p.runtime_profile;
  return ready ? RuntimeState::Ready : RuntimeState::WrongVersion;
}

// Checks only the launcher and the three base fields; the overlay fields and runtime_profile may
// differ.
bool RuntimeManager::base_release_ready() const {
  if (!fs::regular_file_at(executable())) return false;
  auto record = read_record(metadata_path());
  return record && base_matches(*record, pins());
}

Result<void> RuntimeManager::activate(const std::filesystem::path& staged) const {
  std::filesystem::path release = release_dir();
  std::string suffix = VELMO_TRY(runtime::random_suffix());
  std::filesystem::path previous = releases_dir() / (".previous-" + suffix);

  bool existed = fs::exists(release, fs::Links::Follow);
  if (existed) VELMO_TRY(ops().rename(release, previous));
  // If the second rename fails, the former release is moved back only when nothing now stands at
  // the release name and the moved-aside copy is still there. Failure of that move is ignored, and
  // the error of the failed rename is returned.
  if (auto renamed = ops().rename(staged, release); !renamed.has_value()) {
    if (existed && !fs::exists(release, fs::Links::Follow) &&
        fs::exists(previous, fs::Links::Follow)) {
      static_cast<void>(ops().rename(previous, release));
    }
    return renamed.error();
  }

  if (fs::exists(previous, fs::Links::Follow)) {
    // A process still running from the former release (a daemon's child, say) keeps it until a
    // later start finds it unused. Such a process is seen under either name: the system reports
    // its executable where the file now lies, but its arguments name the release as it was
    // called when the process started, which is now the new release's name. A scan that cannot
    // be taken counts as "in use".
    auto scan = ProcessScan::create(processes());
    // The moved-aside release is deleted only when both lookups are empty; otherwise it waits for
    // `discard_bundled_archive_if_ready` on a later start.
    if (scan.has_value() && scan->users_of(previous).empty() && scan->users_of(release).empty()) {
      static_cast<void>(ops().remove_all(previous));
    }
  }
  return ok();
}

// Returns before taking a process scan when nothing is stale, and deletes nothing when the scan
// cannot be taken.
void RuntimeManager::cleanup_stale_versions_best_effort() const {
  std::vector<std::string> stale = runtime::stale_release_names(
      runtime::directory_names(releases_dir(), runtime::EntryKind::Folders));
  if (stale.empty()) return;
  auto scan = ProcessScan::create(processes());
  if (!scan.has_value()) return;
  for (const std::string& name : stale) {
    std::filesystem::path folder = releases_dir() / name;
    if (scan->users_of(folder).empty()) static_cast<void>(ops().remove_all(folder));
  }
}

// Runs only when the current release is Ready. The `.previous-` sweep needs a scan, but the
// removal of other versions afterwards runs even when that scan failed, because it takes its own.
void RuntimeManager::discard_bundled_archive_if_ready() const {
  if (inspect() != RuntimeState::Ready) return;
  if (auto scan = ProcessScan::create(processes()); scan.has_value()) {
    std::error_code ec;
    std::filesystem::directory_iterator it(releases_dir(), ec);
    for (const std::filesystem::directory_iterator end; !ec && it != end; it.increment(ec)) {
      // A lossy conversion lets names that are not valid UTF-8 still be compared with the prefix.
      std::string name = text::from_utf8_lossy(it->path().filename().native());
      if (name.size() < 10 || !name.starts_with(".previous-")) continue;
      // Only a folder (or a link, which goes itself) is removed; any other entry stays.
      std::error_code type_ec;
      auto status = it->symlink_status(type_ec);
      if (type_ec ||
          !(std::filesystem::is_directory(status) || std::filesystem::is_symlink(status))) {
        continue;
      }
      if (scan->users_of(it->path()).empty()) static_cast<void>(ops().remove_all(it->path()));
    }
  }
  cleanup_stale_versions_best_effort();
}

}  // namespace velmo
