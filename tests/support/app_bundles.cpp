/*
 * Builds macOS-style test material: bundle folders holding an Info.plist (XML or binary), a
 * shell-script executable and a JSON signature manifest, and disk images that are restricted-pax
 * tar archives built in memory. build_app_bundle writes every file first and signs last, so the
 * manifest covers the executable and any extra files. make_disk_image over bundles builds them in
 * a scratch folder and archives that folder. Both the manifest and the image walk files through
 * entries_below, whose sorted order, together with the zeroed mtimes, makes their bytes repeat
 * from run to run.
 */
#include "support/app_bundles.h"

#include <archive.h>
#include <archive_entry.h>
#include <plist/plist.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>

#include "core/crypto.h"
#include "core/encoding.h"
#include "support/test_support.h"

namespace velmo::testing {
namespace {

namespace stdfs = std::filesystem;

// Skipped when hashing, so the manifest never lists itself and re-signing an unchanged bundle
// writes the same manifest.
constexpr std::string_view kManifestPath = "Contents/_CodeSignature/velmo-signature.json";

// Escapes only &, < and >, which is enough for element text; quotes pass through unchanged. For
// example, "Tom & Jerry" becomes "Tom &amp; Jerry".
std::string xml_escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Every folder and regular file below `root`, by path relative to it, in byte order so that
// images and manifests come out the same on every run.
std::vector<stdfs::path> entries_below(const stdfs::path& root) {
  // The list includes folders as well as files; callers skip or archive folders themselves.
  std::vector<stdfs::path> found;
  for (const auto& entry : stdfs::recursive_directory_iterator(root))
    found.push_back(entry.path().lexically_relative(root));
  // The sort compares generic (slash-separated) strings, so "Contents" comes before
  // "Contents/Info.plist" on every platform.
  std::ranges::sort(found, [](const stdfs::path& a, const stdfs::path& b) {
    return a.generic_string() < b.generic_string();
  });
  return found;
}

// libarchive's write callback: it appends each block to the std::string given as client data and
// reports the whole block as written, so libarchive never retries.
la_ssize_t append_to_string(struct archive*, void* out, const void* data, size_t size) {
  static_cast<std::string*>(out)->append(static_cast<const char*>(data), size);
  return static_cast<la_ssize_t>(size);
}

// A failed archive call records a test failure with libarchive's own message, then aborts, because
// a half-written image cannot be used by any later step.
void check(bool ok, struct archive* a) {
  if (!ok) {
    ADD_FAILURE() << "writing a disk image failed: " << archive_error_string(a);
    std::abort();
  }
}

}  // namespace

std::string make_plist(const std::vector<std::pair<std::string, std::string>>& strings,
                       PlistFormat format) {
  // The libplist path builds a dictionary, serialises it to binary and frees both the buffer and
  // the tree once the bytes are copied into `out`.
  if (format == PlistFormat::Binary) {
    plist_t dict = plist_new_dict();
    for (const auto& [key, value] : strings)
      plist_dict_set_item(dict, key.c_str(), plist_new_string(value.c_str()));
    char* bytes = nullptr;
    uint32_t length = 0;
    plist_to_bin(dict, &bytes, &length);
    std::string out(bytes, length);
    plist_to_bin_free(bytes);
    plist_free(dict);
    return out;
  }
  std::string out =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n<dict>\n";
  // Each pair becomes a tab-indented key and string element, in the given order.
  for (const auto& [key, value] : strings) {
    out += "\t<key>" + xml_escape(key) + "</key>\n";
    out += "\t<string>" + xml_escape(value) + "</string>\n";
  }
  out += "</dict>\n</plist>\n";
  return out;
}

// Only the version varies; the name, identifier, executable and team are fixed for this bundle.
AppBundle chatgpt_app(std::string version) {
  AppBundle app;
  app.name = "ChatGPT.app";
  app.bundle_identifier = "com.openai.chat";
  app.version = std::move(version);
  app.executable = "ChatGPT";
  app.team = "2DC432GLL2";
  return app;
}

AppBundle claude_app(std::string version) {
  AppBundle app;
  app.name = "Claude.app";
  app.bundle_identifier = "com.anthropic.claudefordesktop";
  app.version = std::move(version);
  app.executable = "Claude";
  app.team = "Q6L2SF6YDW";
  return app;
}

stdfs::path build_app_bundle(const stdfs::path& parent, const AppBundle& app) {
  const stdfs::path bundle = parent / app.name;
  // Removes any earlier bundle of the same name first, so leftover files cannot slip into the new
  // manifest.
  stdfs::remove_all(bundle);
  stdfs::create_directories(bundle / "Contents/MacOS");

  std::vector<std::pair<std::string, std::string>> info = {
      {"CFBundleIdentifier", app.bundle_identifier},
      {"CFBundleExecutable", app.executable},
      {"CFBundleName", stdfs::path(app.name).stem().string()},
  };
  // With no version the key is left out, rather than written as an empty string.
  if (app.version) info.emplace_back("CFBundleShortVersionString", *app.version);
  write_all(bundle / "Contents/Info.plist", make_plist(info, app.plist_format));

  const stdfs::path executable = bundle / "Contents/MacOS" / app.executable;
  write_all(executable, "#!/bin/sh\necho " + app.name + "\n");
  // Gives the mode 0755, so the script can be run by anyone.
  stdfs::permissions(executable, stdfs::perms::owner_all | stdfs::perms::group_read |
                                     stdfs::perms::group_exec | stdfs::perms::others_read |
                                     stdfs::perms::others_exec);
  // Extra files may sit in nested folders, which are created as needed.
  for (const auto& [path, content] : app.extra_files) {
    stdfs::create_directories((bundle / path).parent_path());
    write_all(bundle / path, content);
  }
  // Signing runs after every write, so the hashes match the final contents.
  if (app.sign) sign_app_bundle(bundle, app.bundle_identifier, app.team);
  return bundle;
}

void sign_app_bundle(const stdfs::path& bundle, const std::string& identifier,
                     const std::optional<std::string>& team) {
  // ordered_json keeps the insertion order, which here is the sorted order from entries_below.
  nlohmann::ordered_json files = nlohmann::ordered_json::object();
  for (const stdfs::path& relative : entries_below(bundle)) {
    if (relative.generic_string() == kManifestPath || stdfs::is_directory(bundle / relative))
      continue;
    files[relative.generic_string()] =
        encoding::hex_encode(crypto::sha256(read_all(bundle / relative)));
  }
  nlohmann::ordered_json manifest = {{"identifier", identifier}};
  // A missing team is written as JSON null, which is the ad hoc case.
  manifest["team"] = team ? nlohmann::ordered_json(*team) : nlohmann::ordered_json(nullptr);
  manifest["files"] = std::move(files);
  stdfs::create_directories((bundle / kManifestPath).parent_path());
  write_all(bundle / kManifestPath, manifest.dump(2) + "\n");
}

std::string make_disk_image(const stdfs::path& volume_root) {
  std::string image;
  std::unique_ptr<struct archive, decltype(&archive_write_free)> a(archive_write_new(),
                                                                   &archive_write_free);
  check(archive_write_set_format_pax_restricted(a.get()) == ARCHIVE_OK, a.get());
  // `&image` is the client data that append_to_string fills; no open or close callbacks are
  // needed.
  check(archive_write_open(a.get(), &image, nullptr, &append_to_string, nullptr) == ARCHIVE_OK,
        a.get());
  for (const stdfs::path& relative : entries_below(volume_root)) {
    const stdfs::path full = volume_root / relative;
    struct ::stat st {};
    check(::lstat(full.c_str(), &st) == 0, a.get());
    std::unique_ptr<struct archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(),
                                                                               &archive_entry_free);
    archive_entry_set_pathname(entry.get(), relative.generic_string().c_str());
    // The mode is taken from lstat, so a link itself is examined rather than its target. Only the
    // permission bits are kept, and the mtime is fixed at 0 so the image does not depend on when
    // its files were written.
    archive_entry_set_perm(entry.get(), st.st_mode & 0777);
    archive_entry_set_mtime(entry.get(), 0, 0);
    std::string content;
    if (S_ISDIR(st.st_mode)) {
      archive_entry_set_filetype(entry.get(), AE_IFDIR);
    } else {
      content = read_all(full);
      archive_entry_set_filetype(entry.get(), AE_IFREG);
      archive_entry_set_size(entry.get(), static_cast<la_int64_t>(content.size()));
    }
    check(archive_write_header(a.get(), entry.get()) == ARCHIVE_OK, a.get());
    // Empty files and folders get a header only; their size is 0, or unset for folders.
    if (!content.empty()) {
      check(archive_write_data(a.get(), content.data(), content.size()) ==
                static_cast<la_ssize_t>(content.size()),
            a.get());
    }
  }
  check(archive_write_close(a.get()) == ARCHIVE_OK, a.get());
  return image;
}

std::string make_disk_image(const std::vector<AppBundle>& apps) {
  // The scratch folder lives until the image string has been built from it.
  TempDir volume;
  for (const AppBundle& app : apps)
    build_app_bundle(volume.path(), app);
  return make_disk_image(volume.path());
}

}  // namespace velmo::testing
