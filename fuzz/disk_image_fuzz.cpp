// Disk images as the hdiutil stand-in attaches them (a tar of the volume's top level). An
// attached image holds only folders and regular files inside its mount point, never more bytes
// than the image itself; a refused one leaves the mount point empty; detaching empties it.

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "fuzz_check.h"
#include "hdiutil/hdiutil_tool.h"

using namespace velmo;
namespace stdfs = std::filesystem;

namespace {

// A private folder for the whole run, in memory when the system offers one (attaching writes
// its mark with an fsync).
const stdfs::path& scratch() {
  static const stdfs::path folder = [] {
    std::error_code ec;
    const stdfs::path base = stdfs::is_directory("/dev/shm", ec) ? stdfs::path("/dev/shm")
                                                                 : stdfs::temp_directory_path();
    std::string name = (base / "velmo-fuzz-disk-image-XXXXXX").string();
    FUZZ_CHECK(::mkdtemp(name.data()) != nullptr);
    std::atexit([] {
      std::error_code ignored;
      stdfs::remove_all(scratch(), ignored);
    });
    return stdfs::path(name);
  }();
  return folder;
}

bool folder_is_empty(const stdfs::path& folder) {
  std::error_code ec;
  return stdfs::is_empty(folder, ec) && !ec;
}

void check_volume(const stdfs::path& mount, std::uintmax_t image_size) {
  std::uintmax_t bytes = 0;
  std::error_code ec;
  for (stdfs::recursive_directory_iterator it(mount, ec), end; !ec && it != end; it.increment(ec)) {
    const stdfs::file_status status = it->symlink_status(ec);
    FUZZ_CHECK(!ec);
    FUZZ_CHECK(stdfs::is_directory(status) || stdfs::is_regular_file(status));
    if (stdfs::is_regular_file(status) && it->path().filename() != macos_tools::kMountMarker)
      bytes += stdfs::file_size(it->path());
  }
  FUZZ_CHECK(!ec);
  FUZZ_CHECK(bytes <= image_size);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  const stdfs::path image = scratch() / "image.dmg";
  const stdfs::path mount = scratch() / "mount";
  {
    std::ofstream out(image, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    FUZZ_CHECK(out.good());
  }
  std::error_code ec;
  stdfs::create_directory(mount, ec);
  FUZZ_CHECK(!ec && folder_is_empty(mount));

  if (!macos_tools::attach_image(image, mount).has_value()) {
    FUZZ_CHECK(folder_is_empty(mount));
    FUZZ_CHECK(!macos_tools::detach_image(mount).has_value());
    return 0;
  }
  FUZZ_CHECK(stdfs::is_regular_file(stdfs::symlink_status(mount / macos_tools::kMountMarker)));
  check_volume(mount, size);
  FUZZ_CHECK(macos_tools::detach_image(mount).has_value());
  FUZZ_CHECK(folder_is_empty(mount));
  return 0;
}
