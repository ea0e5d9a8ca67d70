// The records of a Codex home: the applied record, the backups' manifest and the catalog scope's
// names.

#include <string>
#include <utility>

#include "agents/codex_config.h"
#include "agents/codex_config_internal.h"
#include "core/json.h"

namespace velmo::codex_config {
namespace {

// Wraps the plain key in json::Key and asks the reader for a required bool, so callers can pass
// string literals. A missing field comes back as the reader's error inside the Result.
Result<bool> read_bool_field(const json::ObjectReader& reader, std::string_view key) {
  return reader.required<bool>(json::Key(key));
}

// The backups' manifest: one flag per file of the home, in the order the backups hold them.
class CodexManifestFormat final : public config_backups::ManifestFormat {
 public:
  // Maps the position-indexed flags onto the named manifest fields. present.at throws
  // std::out_of_range when the vector is too short for kConfigIndex, kAuthIndex or kRecordIndex.
  Result<std::string> write(const std::vector<bool>& present,
                            time::TimePoint created_at) const override {
    BackupManifest manifest;
    manifest.config_present = present.at(kConfigIndex);
    manifest.auth_present = present.at(kAuthIndex);
    manifest.metadata_present = present.at(kRecordIndex);
    manifest.created_at = created_at;
    return write_manifest(manifest);
  }
  // Answers the flags in the order config, auth, metadata. Any parse or field error from
  // read_manifest is returned unchanged through VELMO_TRY.
  Result<std::vector<bool>> read(std::string_view text) const override {
    const BackupManifest manifest = VELMO_TRY(read_manifest(text));
    return std::vector<bool>{manifest.config_present, manifest.auth_present,
                             manifest.metadata_present};
  }
};

}  // namespace

// Only CodexCatalogScope::Gpt maps to "gpt"; every other scope value yields "all".
std::string_view catalog_scope_name(CodexCatalogScope scope) {
  return scope == CodexCatalogScope::Gpt ? "gpt" : "all";
}

// Builds an ordered_json object, so the keys come out in this insertion order. applied_at is
// stored as an RFC 3339 string, and the text ends without a final newline.
Result<std::string> write_applied_config(const AppliedConfig& record) {
  json::ordered_json value = json::ordered_json::object();
  value["keyId"] = record.key_id;
  value["keyName"] = record.key_name;
  value["baseUrl"] = record.base_url;
  value["preserveOfficialLogin"] = record.preserve_official_login;
  value["appliedAt"] = time::format_rfc3339(record.applied_at);
  return json::write_pretty(value, json::FinalNewline::No);
}

// Every field is required, and VELMO_TRY returns the first failure. For example, text without
// keyId fails before keyName is read. "struct AppliedConfig" is the label handed to the reader
// when it opens the object.
Result<AppliedConfig> read_applied_config(std::string_view text) {
  json::Document document = VELMO_TRY(json::parse(text));
  json::ObjectReader reader = VELMO_TRY(json::ObjectReader::open(document, "struct AppliedConfig"));
  AppliedConfig record;
  record.key_id = VELMO_TRY(reader.required<std::int64_t>("keyId"));
  record.key_name = VELMO_TRY(reader.required<std::string>("keyName"));
  record.base_url = VELMO_TRY(reader.required<std::string>("baseUrl"));
  record.preserve_official_login = VELMO_TRY(read_bool_field(reader, "preserveOfficialLogin"));
  // appliedAt is read through config_backups::read_time, the counterpart of the format_rfc3339
  // string that write_applied_config produces.
  record.applied_at = VELMO_TRY(config_backups::read_time(reader, "appliedAt"));
  return record;
}

// Same layout rules as write_applied_config: fixed key order, createdAt as RFC 3339, and no final
// newline.
Result<std::string> write_manifest(const BackupManifest& manifest) {
  json::ordered_json value = json::ordered_json::object();
  value["configPresent"] = manifest.config_present;
  value["authPresent"] = manifest.auth_present;
  value["metadataPresent"] = manifest.metadata_present;
  value["createdAt"] = time::format_rfc3339(manifest.created_at);
  return json::write_pretty(value, json::FinalNewline::No);
}

// All four fields are required; the first missing or malformed one ends the read with its error.
Result<BackupManifest> read_manifest(std::string_view text) {
  json::Document document = VELMO_TRY(json::parse(text));
  json::ObjectReader reader =
      VELMO_TRY(json::ObjectReader::open(document, "struct BackupManifest"));
  BackupManifest manifest;
  manifest.config_present = VELMO_TRY(read_bool_field(reader, "configPresent"));
  manifest.auth_present = VELMO_TRY(read_bool_field(reader, "authPresent"));
  manifest.metadata_present = VELMO_TRY(read_bool_field(reader, "metadataPresent"));
  manifest.created_at = VELMO_TRY(config_backups::read_time(reader, "createdAt"));
  return manifest;
}

// A function-local static gives one shared, stateless instance. It is built on the first call
// (thread-safe since C++11), and the returned reference stays valid for the rest of the program.
const config_backups::ManifestFormat& manifest_format() {
  static const CodexManifestFormat format;
  return format;
}

}  // namespace velmo::codex_config
