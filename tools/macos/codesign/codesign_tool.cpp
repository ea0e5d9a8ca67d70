/*
 * Verifies and describes app bundles against a JSON manifest inside each bundle that maps every
 * sealed file's relative path to its SHA-256. codesign_main reads the options, then for every
 * bundle load reads and parses the manifest into a Loaded carrying a state. verify compares the
 * bundle's files with the manifest through seal_differences and file_digest, while display prints
 * the manifest's fields. All messages go to err, and the exit status is 0, 1 when a bundle fails,
 * or 2 for bad usage.
 */
#include "codesign/codesign_tool.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <map>
#include <system_error>

#include "core/crypto.h"
#include "core/encoding.h"
#include "core/fs.h"
#include "core/json.h"

namespace velmo::macos_tools {
namespace {

namespace stdfs = std::filesystem;

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Only A to F are lowered, which covers every letter a digest that passed is_hex can hold.
std::string lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// Every '/'-separated step must be non-empty and neither "." nor "..", so "a/b" passes while "/a",
// "a//b", "a/" and "../x" fail; a NUL byte is refused too.
bool is_bundle_relative(std::string_view path) {
  if (path.empty() || path.front() == '/' || path.find('\0') != std::string_view::npos)
    return false;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view step = path.substr(start, end - start);
    if (step.empty() || step == "." || step == "..") return false;
    start = end + 1;
  }
  return true;
}

// The SHA-256 of a regular file, read without following a link; none when it cannot be read.
std::optional<std::string> file_digest(const stdfs::path& path) {
  // O_NOFOLLOW makes open fail when the last path component is a symbolic link.
  fs::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return std::nullopt;
  crypto::Sha256Stream digest;
  std::array<char, 64 * 1024> buffer;
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    // A read interrupted by a signal is retried; any other read error gives none.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    digest.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
  }
  const crypto::Sha256Digest sum = digest.finish();
  return encoding::hex_encode(sum);
}

// Valid means the manifest was read and parsed; Unsigned a non-directory or a bundle without a
// regular manifest file; Invalid a manifest that cannot be read or parsed; Missing a path that
// does not exist or whose status cannot be read.
enum class Signature { Valid, Unsigned, Invalid, Missing };

struct Loaded {
  Signature state = Signature::Unsigned;
  SignatureManifest manifest;
};

Loaded load(const stdfs::path& bundle) {
  std::error_code ec;
  // symlink_status does not follow links, so a bundle path that is a symbolic link counts as
  // unsigned, and so does a linked manifest.
  const stdfs::file_status status = stdfs::symlink_status(bundle, ec);
  if (ec || !stdfs::exists(status)) return {Signature::Missing, {}};
  if (!stdfs::is_directory(status)) return {Signature::Unsigned, {}};
  const stdfs::path manifest_path = bundle / kSignatureManifest;
  if (!stdfs::is_regular_file(stdfs::symlink_status(manifest_path, ec)))
    return {Signature::Unsigned, {}};
  Result<std::string> text = fs::read_file(manifest_path);
  if (!text.has_value()) return {Signature::Invalid, {}};
  Result<SignatureManifest> manifest = parse_signature_manifest(*text);
  if (!manifest.has_value()) return {Signature::Invalid, {}};
  return {Signature::Valid, std::move(*manifest)};
}

std::string load_failure(const std::string& path, Signature state) {
  switch (state) {
    case Signature::Missing:
      return path + ": No such file or directory\n";
    case Signature::Unsigned:
      return path + ": code object is not signed at all\n";
    case Signature::Invalid:
      return path + ": invalid signature (code or signature have been modified)\n";
    case Signature::Valid:
      break;
  }
  return {};
}

// The lines naming what differs between the bundle and its manifest; empty when nothing does.
std::string seal_differences(const stdfs::path& bundle, const SignatureManifest& manifest) {
  // Each sealed path maps to its digest and a flag set when the walk finds it; emplace keeps the
  // first digest of a path listed twice.
  std::map<std::string, std::pair<std::string, bool>> sealed;  // path -> digest, seen
  for (const auto& [path, digest] : manifest.files)
    sealed.emplace(path, std::make_pair(digest, false));

  std::string lines;
  std::error_code ec;
  // The walk does not follow directory links; any error opening, advancing or reading a status
  // ends the check with one "unreadable bundle" line.
  stdfs::recursive_directory_iterator it(bundle, stdfs::directory_options::none, ec);
  if (ec) return "unreadable bundle: " + ec.message() + "\n";
  for (const stdfs::recursive_directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return "unreadable bundle: " + ec.message() + "\n";
    const stdfs::file_status status = it->symlink_status(ec);
    if (ec) return "unreadable bundle: " + ec.message() + "\n";
    if (stdfs::is_directory(status)) continue;
    // The path relative to the bundle with '/' separators, e.g. "Contents/Info.plist", the form
    // the manifest's keys take.
    const std::string relative = it->path().lexically_relative(bundle).generic_string();
    if (relative == kSignatureManifest) continue;
    const auto found = sealed.find(relative);
    // Anything that is not a regular file, or is not sealed, counts as added; a link with a sealed
    // name returns before its flag is set, so it is also reported missing.
    if (!stdfs::is_regular_file(status) || found == sealed.end()) {
      lines += "file added: " + it->path().string() + "\n";
      continue;
    }
    found->second.second = true;
    const std::optional<std::string> digest = file_digest(it->path());
    // A file that cannot be read counts as modified.
    if (!digest || *digest != found->second.first)
      lines += "file modified: " + it->path().string() + "\n";
  }
  // The map is ordered, so missing files are listed sorted by path.
  for (const auto& [path, entry] : sealed) {
    if (!entry.second) lines += "file missing: " + (bundle / path).string() + "\n";
  }
  return lines;
}

int verify(const std::string& path, int verbosity, std::string& err) {
  const Loaded loaded = load(path);
  if (loaded.state != Signature::Valid) {
    err += load_failure(path, loaded.state);
    return 1;
  }
  const std::string differences = seal_differences(path, loaded.manifest);
  if (!differences.empty()) {
    err += path + ": a sealed resource is missing or invalid\n" + differences;
    return 1;
  }
  // Success prints nothing unless at least one extra level of verbosity was asked for.
  if (verbosity > 0) {
    err += path + ": valid on disk\n";
    err += path + ": satisfies its Designated Requirement\n";
  }
  return 0;
}

int display(const std::string& path, std::string& err) {
  const Loaded loaded = load(path);
  if (loaded.state != Signature::Valid) {
    err += load_failure(path, loaded.state);
    return 1;
  }
  // Display output goes to err, and a manifest without a team shows "not set".
  err += "Identifier=" + loaded.manifest.identifier + "\n";
  err += "Format=app bundle\n";
  err += "TeamIdentifier=" + loaded.manifest.team.value_or("not set") + "\n";
  err += "Sealed Resources files=" + std::to_string(loaded.manifest.files.size()) + "\n";
  return 0;
}

}  // namespace

// Each step goes through VELMO_TRY, so the first malformed piece ends parsing with its error.
// files must be present and be an object mapping each path to a 64-digit hex string; a path must
// be bundle-relative and may not name the manifest, and digests are stored in lowercase in the
// object's order.
Result<SignatureManifest> parse_signature_manifest(std::string_view text) {
  const json::ordered_json root = VELMO_TRY(json::parse_strict(text));
  const json::ObjectReader reader =
      VELMO_TRY(json::ObjectReader::open(root, "struct SignatureManifest"));
  SignatureManifest manifest;
  manifest.identifier = VELMO_TRY(reader.required<std::string>("identifier"));
  manifest.team = VELMO_TRY(reader.optional<std::string>("team"));
  const json::ordered_json* files = VELMO_TRY(reader.find("files"));
  if (files == nullptr) return AppError::json("missing field `files`");
  const json::ObjectReader file_map = VELMO_TRY(reader.nested(*files, "a map"));
  for (const auto& [path, value] : file_map.value().items()) {
    std::string digest = VELMO_TRY(json::read_value<std::string>(value));
    if (!is_bundle_relative(path) || path == kSignatureManifest)
      return AppError::invalid("sealed path is not inside the bundle: " + path);
    if (digest.size() != 64 || !std::all_of(digest.begin(), digest.end(), is_hex))
      return AppError::invalid("sealed digest is not SHA-256: " + path);
    manifest.files.emplace_back(path, lower(std::move(digest)));
  }
  return manifest;
}

// --deep and --strict are accepted and ignored. Short options may be bundled, so "-dvv" asks for
// display with two extra levels of verbosity, and a lone "-" is taken as a path.
int codesign_main(std::span<const std::string> args, std::string& out, std::string& err) {
  static_cast<void>(out);
  static constexpr std::string_view kUsage =
      "Usage: codesign --verify [--deep] [--strict] <bundle>...\n"
      "       codesign -d [-v...] <bundle>...\n";
  bool want_display = false;
  bool want_verify = false;
  int v_count = 0;
  int verbose = 0;
  std::vector<std::string> paths;
  for (const std::string& arg : args) {
    if (arg == "--verify") {
      want_verify = true;
    } else if (arg == "--display") {
      want_display = true;
    } else if (arg == "--verbose") {
      ++verbose;
    } else if (arg == "--deep" || arg == "--strict") {
      continue;
    } else if (arg.starts_with("--")) {
      err += "codesign: unrecognized option `" + arg + "'\n" + std::string(kUsage);
      return 2;
    } else if (arg.size() > 1 && arg.front() == '-') {
      for (char c : std::string_view(arg).substr(1)) {
        if (c == 'd') {
          want_display = true;
        } else if (c == 'v') {
          ++v_count;
        } else {
          err += std::string("codesign: invalid option -- ") + c + "\n" + std::string(kUsage);
          return 2;
        }
      }
    } else {
      paths.push_back(arg);
    }
  }
  // As with the real tool, -v is --verify unless another operation is asked for; then it is
  // more verbosity.
  if (!want_display && !want_verify && v_count > 0) {
    // For example "-vv" alone means verify with verbosity 1, the first v being taken as the
    // operation.
    want_verify = true;
    --v_count;
  }
  verbose += v_count;
  // Equal flags cover both the case where neither operation was chosen and the case where both
  // were.
  if (paths.empty() || want_display == want_verify) {
    err += kUsage;
    return 2;
  }

  int status = 0;
  for (const std::string& path : paths) {
    // Every bundle is checked even after one fails; status keeps the last nonzero result.
    const int one = want_display ? display(path, err) : verify(path, verbose, err);
    if (one != 0) status = one;
  }
  return status;
}

}  // namespace velmo::macos_tools
