#pragma once

// The hdiutil stand-in: attaching a test disk image on a folder and detaching it again.
//
// A test disk image is an uncompressed tar archive (ustar or pax) of the volume's top level:
// each entry's path is relative to the volume root, and only directories and regular files
// are allowed (no links, devices, absolute paths or ".." steps). Anything else is an image
// that is not recognised.
//
//   hdiutil attach [-nobrowse] [-readonly] [-noautoopen] -mountpoint <folder> <image>
//     unpacks the image into <folder>, which must exist and be empty, and marks the folder as
//     a mount point; prints one line naming the mount point; exit 0. On any failure nothing is
//     left in <folder> and the exit status is 1 ("hdiutil: attach failed - <reason>").
//   hdiutil detach <folder> [-force]
//     removes everything inside a folder that `attach` marked, leaving the folder itself
//     (empty) in place, as an unmount does; exit 0. A folder that is not a mount point is left
//     untouched: "hdiutil: detach failed - No such file or directory", exit 1.
//
// Options may come before or after the folder or image. -nobrowse, -readonly and -noautoopen
// are accepted and change nothing: nothing ever writes to the unpacked copy, and there is no
// Finder to hide it from or open it in. Other verbs and options exit with status 1.

#include <filesystem>
#include <span>
#include <string>

#include "core/error.h"

namespace velmo::macos_tools {

// The file inside a mount point that marks it as one of ours.
inline constexpr std::string_view kMountMarker = ".velmo-hdiutil-mount";

// Unpacks `image` into the empty folder `mount_point`; on failure the folder is emptied again.
// `Invalid` with the reason a user would see.
Result<void> attach_image(const std::filesystem::path& image,
                          const std::filesystem::path& mount_point);

// Empties a folder that `attach_image` filled.
Result<void> detach_image(const std::filesystem::path& mount_point);

int hdiutil_main(std::span<const std::string> args, std::string& out, std::string& err);

}  // namespace velmo::macos_tools
