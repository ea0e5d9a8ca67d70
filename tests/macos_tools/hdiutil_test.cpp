/*
 * Tests the hdiutil tool's attach and detach commands on disk images written into temporary
 * folders. Well-formed images come from make_disk_image, while malformed ones are built entry by
 * entry by raw_tar, which drives libarchive to write a pax tar into a string through the append
 * callback. Each case checks the exit code and also that nothing was written outside the mount
 * folder or left inside it. listing gives a sorted recursive view of a folder so its contents can
 * be compared exactly.
 */
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "hdiutil/hdiutil_tool.h"
#include "macos_tools/macos_tools_test_support.h"
#include "support/app_bundles.h"
#include "support/test_support.h"

namespace velmo::macos_tools {
namespace {

namespace stdfs = std::filesystem;

// One tar entry: its path, a libarchive file type such as AE_IFREG, AE_IFLNK or AE_IFCHR, a body
// used for regular files, and a target used for links.
struct RawEntry {
  RawEntry(std::string entry_path, unsigned entry_type, std::string entry_content = {},
           std::string target = {})
      : path(std::move(entry_path)),
        type(entry_type),
        content(std::move(entry_content)),
        link_target(std::move(target)) {}

  std::string path;
  unsigned type;
  std::string content;
  std::string link_target;
};

// Write callback for archive_write_open: out is the std::string passed as client data, and
// returning size tells libarchive that every byte was taken.
la_ssize_t append(struct archive*, void* out, const void* data, size_t size) {
  static_cast<std::string*>(out)->append(static_cast<const char*>(data), size);
  return static_cast<la_ssize_t>(size);
}

// A tar made entry by entry, for images no well-behaved builder would make.
std::string raw_tar(const std::vector<RawEntry>& entries) {
  std::string out;
  // The deleter frees the writer on every way out of the function.
  std::unique_ptr<struct archive, decltype(&archive_write_free)> a(archive_write_new(),
                                                                   &archive_write_free);
  archive_write_set_format_pax_restricted(a.get());
  archive_write_open(a.get(), &out, nullptr, &append, nullptr);
  for (const RawEntry& e : entries) {
    std::unique_ptr<struct archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(),
                                                                               &archive_entry_free);
    archive_entry_set_pathname(entry.get(), e.path.c_str());
    archive_entry_set_filetype(entry.get(), e.type);
    archive_entry_set_perm(entry.get(), 0644);
    // Only links get a target and only regular files get a size, so a device entry is written as a
    // header with no body.
    if (e.type == AE_IFLNK) archive_entry_set_symlink(entry.get(), e.link_target.c_str());
    if (e.type == AE_IFREG)
      archive_entry_set_size(entry.get(), static_cast<la_int64_t>(e.content.size()));
    // EXPECT rather than ASSERT, so a refused header is reported while the remaining entries are
    // still written.
    EXPECT_EQ(archive_write_header(a.get(), entry.get()), ARCHIVE_OK) << e.path;
    // A regular file with empty content has size 0, so no data call is needed.
    if (!e.content.empty()) archive_write_data(a.get(), e.content.data(), e.content.size());
  }
  // Closing writes the tar trailer into out before the string is returned.
  archive_write_close(a.get());
  return out;
}

// Paths are made relative to dir with forward slashes and then sorted, so iteration order does not
// matter; a folder holding only keep.txt gives {"keep.txt"}.
std::vector<std::string> listing(const stdfs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : stdfs::recursive_directory_iterator(dir))
    names.push_back(entry.path().lexically_relative(dir).generic_string());
  std::ranges::sort(names);
  return names;
}

TEST(HdiutilStandIn, AttachShowsTheVolumeAndDetachEmptiesTheMountPointAgain) {
  testing::TempDir dir;
  const stdfs::path image = dir.path() / "Velmo-ChatGPT-Desktop.dmg";
  testing::write_all(image, testing::make_disk_image({testing::chatgpt_app("1.2.3")}));
  const stdfs::path mount = dir.path() / "mount";
  stdfs::create_directory(mount);

  testing::ToolRun attached = testing::run_tool("hdiutil", dir.path(),
                                                {"attach", "-nobrowse", "-readonly", "-noautoopen",
                                                 "-mountpoint", mount.string(), image.string()});
  ASSERT_EQ(attached.exit_code, 0) << attached.err;
  EXPECT_NE(attached.out.find(mount.string()), std::string::npos);
  EXPECT_EQ(testing::read_all(mount / "ChatGPT.app/Contents/Info.plist"),
            testing::make_plist({{"CFBundleIdentifier", "com.openai.chat"},
                                 {"CFBundleExecutable", "ChatGPT"},
                                 {"CFBundleName", "ChatGPT"},
                                 {"CFBundleShortVersionString", "1.2.3"}}));
  // The bundle's executable must keep its owner execute bit after the image is unpacked.
  EXPECT_NE(stdfs::status(mount / "ChatGPT.app/Contents/MacOS/ChatGPT").permissions() &
                stdfs::perms::owner_exec,
            stdfs::perms::none);

  // As the application calls it: the option after the folder.
  testing::ToolRun detached =
      testing::run_tool("hdiutil", dir.path(), {"detach", mount.string(), "-force"});
  EXPECT_EQ(detached.exit_code, 0) << detached.err;
  // After detach the mount folder must still exist, with nothing left inside it.
  EXPECT_TRUE(stdfs::is_directory(mount));
  EXPECT_TRUE(stdfs::is_empty(mount));
}

TEST(HdiutilStandIn, RefusesImagesThatAreNotPlainVolumesAndLeavesNothingBehind) {
  struct Case {
    std::string name;
    std::string image;
  };
  // Four thousand and ninety-six 'x' bytes are not a tar; the escaping case puts a valid entry
  // first, so the check also covers that the earlier entry is not left in the mount.
  const std::vector<Case> cases = {
      {"not a tar", std::string(4096, 'x')},
      {"a path out of the volume",
       raw_tar({{"A.app/Contents/Info.plist", AE_IFREG, "ok"}, {"../escaped", AE_IFREG, "x"}})},
      {"an absolute path", raw_tar({{"/tmp/velmo-absolute-entry", AE_IFREG, "x"}})},
      {"a symbolic link", raw_tar({{"Link.app", AE_IFLNK, "", "/"}})},
      {"a device", raw_tar({{"dev", AE_IFCHR, ""}})},
      {"the mount mark itself", raw_tar({{std::string(kMountMarker), AE_IFREG, "x"}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const stdfs::path image = dir.path() / "image.dmg";
    testing::write_all(image, c.image);
    // The mount sits one level below volume, so an entry ../escaped would land at volume/escaped,
    // which is checked below.
    const stdfs::path mount = dir.path() / "volume" / "mount";
    stdfs::create_directories(mount);

    testing::ToolRun attached = testing::run_tool(
        "hdiutil", dir.path(), {"attach", "-mountpoint", mount.string(), image.string()});
    EXPECT_EQ(attached.exit_code, 1);
    EXPECT_NE(attached.err.find("hdiutil: attach failed"), std::string::npos);
    EXPECT_TRUE(stdfs::is_empty(mount));
    EXPECT_FALSE(stdfs::exists(dir.path() / "volume" / "escaped"));
    // The absolute-path entry must not have been written to its own location in /tmp.
    EXPECT_FALSE(stdfs::exists("/tmp/velmo-absolute-entry"));
  }
}

TEST(HdiutilStandIn, TouchesNoFolderItDidNotMount) {
  testing::TempDir dir;
  const stdfs::path image = dir.path() / "image.dmg";
  testing::write_all(image, testing::make_disk_image({testing::claude_app()}));
  const stdfs::path folder = dir.path() / "folder";
  stdfs::create_directory(folder);
  testing::write_all(folder / "keep.txt", "mine");

  // Attaching onto a folder that already holds files fails.
  testing::ToolRun onto_files = testing::run_tool(
      "hdiutil", dir.path(), {"attach", "-mountpoint", folder.string(), image.string()});
  EXPECT_EQ(onto_files.exit_code, 1);
  // Detaching a folder that attach never mounted also fails, and the listing shows keep.txt
  // untouched.
  testing::ToolRun detach_plain =
      testing::run_tool("hdiutil", dir.path(), {"detach", folder.string(), "-force"});
  EXPECT_EQ(detach_plain.exit_code, 1);
  EXPECT_EQ(listing(folder), std::vector<std::string>{"keep.txt"});

  // Attach needs -mountpoint; without it the tool exits 1.
  testing::ToolRun no_mount_point =
      testing::run_tool("hdiutil", dir.path(), {"attach", image.string()});
  EXPECT_EQ(no_mount_point.exit_code, 1);
  // Both the mount folder and the image are absent here, and attach still exits 1.
  testing::ToolRun missing_image =
      testing::run_tool("hdiutil", dir.path(),
                        {"attach", "-mountpoint", (dir.path() / "empty").string(),
                         (dir.path() / "absent.dmg").string()});
  EXPECT_EQ(missing_image.exit_code, 1);
}

}  // namespace
}  // namespace velmo::macos_tools
