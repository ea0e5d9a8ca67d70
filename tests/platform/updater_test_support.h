#pragma once

// The updater against the download host of a loopback test bed, trusting the tests' minisign
// key, with the bundle and the download folder in a private temporary folder; bundles as a
// package holds them and as they lie on disk.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/encoding.h"
#include "core/minisign_test_support.h"
#include "core/tar_test_support.h"
#include "platform/tools.h"
#include "platform/updater.h"
#include "support/test_support.h"
#include "testbed/testbed.h"
#include "testbed/update_feed_fake.h"

namespace velmo::updater_test {

inline const std::string kApp(updater::kBundleFolder);
inline const std::string kInfoPlist = kApp + "/Contents/Info.plist";

// An Info.plist with `entries` (key, string value) in its dictionary.
inline std::string info_plist(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::string text =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n";
  for (const auto& [key, value] : entries)
    text += "  <key>" + key + "</key>\n  <string>" + value + "</string>\n";
  return text + "</dict>\n</plist>\n";
}

// A bundle of `version` as a package holds it: its Info.plist declaring the version, a
// program, a framework reached through a link, and resources.
inline std::vector<tar_test::TarEntry> bundle_entries(const std::string& version) {
  using tar_test::dir;
  using tar_test::file;
  return {
      dir(kApp + "/"),
      dir(kApp + "/Contents/"),
      file(kInfoPlist, info_plist({{"CFBundleIdentifier", "app.velmo.desktop"},
                                   {"CFBundleShortVersionString", version},
                                   {"CFBundleVersion", version}})),
      file(kApp + "/" + std::string(updater::kBundleProgram), "#!/bin/sh\necho " + version + "\n",
           0755),
      file(kApp + "/Contents/Frameworks/Core.framework/Versions/A/Core", "core " + version),
      tar_test::symlink(kApp + "/Contents/Frameworks/Core.framework/Versions/Current", "A"),
      file(kApp + "/Contents/Resources/page.js", "// page " + version + "\n"),
  };
}

// Writes the folders, files (with their modes) and links of `entries` below `root`.
inline void write_entries(const std::vector<tar_test::TarEntry>& entries,
                          const std::filesystem::path& root) {
  namespace stdfs = std::filesystem;
  for (const tar_test::TarEntry& e : entries) {
    const stdfs::path path = root / e.path;
    stdfs::create_directories(path.parent_path());
    switch (e.type) {
      case archive::EntryType::Directory:
        stdfs::create_directories(path);
        break;
      case archive::EntryType::File:
        testing::write_all(path, e.data);
        stdfs::permissions(path, static_cast<stdfs::perms>(e.mode));
        break;
      case archive::EntryType::Symlink:
        stdfs::create_symlink(e.link, path);
        break;
      default:
        ADD_FAILURE() << "not a bundle entry: " << e.path;
    }
  }
}

// Installs the bundle folder of `entries` at `bundle`, as an earlier version lies on disk.
inline void write_bundle(const std::vector<tar_test::TarEntry>& entries,
                         const std::filesystem::path& bundle) {
  testing::TempDir scratch;
  write_entries(entries, scratch.path());
  std::filesystem::create_directories(bundle.parent_path());
  std::filesystem::rename(scratch.path() / kApp, bundle);
  std::filesystem::permissions(bundle, std::filesystem::perms(0755));
}

// Every entry below `root`: a folder as "dir", a file as its mode and content, a link as its
// target.
inline std::map<std::string, std::string> snapshot(const std::filesystem::path& root) {
  namespace stdfs = std::filesystem;
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (stdfs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string path = it->path().lexically_relative(root).string();
    struct stat st {};
    EXPECT_EQ(::lstat(it->path().c_str(), &st), 0);
    if (S_ISLNK(st.st_mode)) {
      out[path] = "link " + stdfs::read_symlink(it->path()).string();
    } else if (S_ISDIR(st.st_mode)) {
      out[path] = "dir";
    } else {
      char mode[8];
      std::snprintf(mode, sizeof mode, "%04o", st.st_mode & 07777);
      out[path] = std::string(mode) + " " + testing::read_all(it->path());
    }
  }
  return out;
}

// What a bundle folder holds once `entries` are unpacked.
inline std::map<std::string, std::string> expected_bundle(
    const std::vector<tar_test::TarEntry>& entries) {
  testing::TempDir scratch;
  write_entries(entries, scratch.path());
  return snapshot(scratch.path() / kApp);
}

inline std::vector<std::string> names_in(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(folder))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class UpdaterTest : public ::testing::Test {
 protected:
  // An install reads the new bundle's version with the PlistBuddy stand-in of the build.
  UpdaterTest()
      : m_bed(VELMO_MUST(testbed::TestBed::start(testbed::DownloadHostFake::bed_options()))),
        m_feed(m_bed) {
    platform::tools::set_override_for_testing(platform::tools::Tool::PlistBuddy,
                                              std::string(VELMO_MACOS_TOOLS_DIR) + "/PlistBuddy");
  }
  ~UpdaterTest() override { platform::tools::reset_for_testing(); }

  updater::Settings settings() const {
    updater::Settings s;
    s.feed_url = testbed::UpdateFeedFake::feed_url();
    s.public_key =
        encoding::base64_encode(encoding::as_bytes(minisign_test::test_public_key_file()));
    s.current_version = "0.2.6";
    s.bundle = bundle();
    s.download_dir = download_dir();
    s.transport = m_feed.client_options();
    return s;
  }

  std::unique_ptr<updater::Updater> make_updater() const {
    return VELMO_MUST(updater::Updater::create(settings()));
  }

  std::filesystem::path bundle() const { return m_dir.path() / "Applications" / kApp; }
  std::filesystem::path download_dir() const { return m_dir.path() / "data" / "updater"; }

  // The signature file minisign writes for `bytes` with `key` ("test" or "other").
  std::string sign(const std::string& bytes, const std::string& key = "test") const {
    const auto path = m_dir.path() / "to-sign";
    testing::write_all(path, bytes);
    return VELMO_MUST(minisign_test::sign(path, minisign_test::Form::Prehashed, key));
  }

  testing::TempDir m_dir;
  testbed::TestBed m_bed;
  testbed::UpdateFeedFake m_feed;
};

}  // namespace velmo::updater_test
