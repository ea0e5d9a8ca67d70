#pragma once

// The codesign stand-in: checking and describing the signature of an application bundle.
//
// A bundle's signature here is a manifest at "Contents/_CodeSignature/velmo-signature.json":
//
//   {"identifier": "com.example.app",
//    "team": "ABCDE12345",
//    "files": {"Contents/Info.plist": "<SHA-256, 64 hex digits>", ...}}
//
// `team` may be null or missing (an ad-hoc signature). `files` names every file of the bundle
// but the manifest itself, by its path relative to the bundle with "/" between steps, with the
// SHA-256 of its content. A key given twice anywhere, a path that is absolute or has an empty,
// "." or ".." step, or a digest that is not 64 hexadecimal digits makes the manifest invalid.
//
//   codesign --verify [--deep] [--strict] <bundle>...    (also -v)
//     exit 0 and no output when every file of the bundle is listed with its digest and every
//     listed file is there; otherwise exit 1 with the reasons on standard error ("a sealed
//     resource is missing or invalid" with "file modified:", "file added:" and "file missing:"
//     lines; "code object is not signed at all" without a manifest). A bundle holding anything
//     but folders and regular files fails too (the manifest cannot seal it). --deep and
//     --strict are accepted: the manifest already covers every file, nested code included.
//   codesign -dv <bundle>...    (also --display --verbose)
//     the signature's description on standard error, among its lines "Identifier=<id>" and
//     "TeamIdentifier=<team>" ("not set" without a team); exit 0. Like the real tool it shows
//     the signature without checking the files against it. Exit 1 without a valid manifest.
//
// A command line it does not understand (signing included) exits with 2.

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace velmo::macos_tools {

// Where the manifest lives inside a bundle.
inline constexpr std::string_view kSignatureManifest =
    "Contents/_CodeSignature/velmo-signature.json";

struct SignatureManifest {
  std::string identifier;
  std::optional<std::string> team;
  // Relative path and lowercase digest, in the manifest's order.
  std::vector<std::pair<std::string, std::string>> files;
};

// Reads a manifest; `Json` for JSON that is not a manifest's shape, `Invalid` for a bad path
// or digest.
Result<SignatureManifest> parse_signature_manifest(std::string_view text);

int codesign_main(std::span<const std::string> args, std::string& out, std::string& err);

}  // namespace velmo::macos_tools
