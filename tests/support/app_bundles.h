#pragma once

// Application bundles and disk images for tests, in the forms the stand-ins read: a bundle
// folder with "Contents/Info.plist" (XML or binary), its executable and a signature manifest
// (tools/macos/codesign/codesign_tool.h), and a disk image that is a tar of the volume's top
// level (tools/macos/hdiutil/hdiutil_tool.h). Written here on their own, not with the
// stand-ins' code, so that the two sides check each other.

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velmo::testing {

enum class PlistFormat { Xml, Binary };

// A property list of one dictionary holding these string values, in this order.
std::string make_plist(const std::vector<std::pair<std::string, std::string>>& strings,
                       PlistFormat format = PlistFormat::Xml);

struct AppBundle {
  // The bundle folder's name.
  std::string name;
  std::string bundle_identifier;
  // CFBundleShortVersionString; none leaves the key out.
  std::optional<std::string> version;
  std::string executable;
  // The signing team; none signs without one (ad hoc).
  std::optional<std::string> team;
  // False leaves the bundle unsigned (no manifest).
  bool sign = true;
  PlistFormat plist_format = PlistFormat::Xml;
  // More files, by path relative to the bundle, sealed with the rest.
  std::vector<std::pair<std::string, std::string>> extra_files;
};

// ChatGPT.app as its maker signs it.
AppBundle chatgpt_app(std::string version = "1.2025.1");
// Claude.app as its maker signs it.
AppBundle claude_app(std::string version = "0.12.3");

// Writes the bundle into `parent` (replacing one of the same name) and returns its path.
std::filesystem::path build_app_bundle(const std::filesystem::path& parent, const AppBundle& app);

// Writes the signature manifest of `bundle` as its files are now.
void sign_app_bundle(const std::filesystem::path& bundle, const std::string& identifier,
                     const std::optional<std::string>& team);

// A disk image whose volume holds what `volume_root` holds (folders and regular files).
std::string make_disk_image(const std::filesystem::path& volume_root);

// A disk image holding these bundles at its top level, built in a scratch folder.
std::string make_disk_image(const std::vector<AppBundle>& apps);

}  // namespace velmo::testing
