// Signature manifests of the codesign stand-in, which come inside downloaded bundles. A manifest
// that reads names only files inside the bundle (so checking it never reads or reports
// anything outside), each once, with a lower-case SHA-256; written out again it reads the same.

#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "codesign/codesign_tool.h"
#include "fuzz_check.h"

using namespace velmo;

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  Result<macos_tools::SignatureManifest> manifest =
      macos_tools::parse_signature_manifest(fuzz::as_text(data, size));
  if (!manifest.has_value()) return 0;

  const std::filesystem::path bundle = "/Volumes/Image/App.app";
  std::set<std::string> seen;
  for (const auto& [path, digest] : manifest->files) {
    FUZZ_CHECK(seen.insert(path).second);
    FUZZ_CHECK(path != macos_tools::kSignatureManifest);
    const std::filesystem::path inside = (bundle / path).lexically_normal();
    FUZZ_CHECK(inside.lexically_relative(bundle).generic_string() == path);
    FUZZ_CHECK(digest.size() == 64);
    for (char c : digest)
      FUZZ_CHECK((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
  }

  nlohmann::ordered_json files = nlohmann::ordered_json::object();
  for (const auto& [path, digest] : manifest->files)
    files[path] = digest;
  nlohmann::ordered_json written = {{"identifier", manifest->identifier}};
  written["team"] = manifest->team ? nlohmann::ordered_json(*manifest->team) : nullptr;
  written["files"] = std::move(files);
  auto again = macos_tools::parse_signature_manifest(written.dump());
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(again->identifier == manifest->identifier && again->team == manifest->team);
  FUZZ_CHECK(again->files == manifest->files);
  return 0;
}
