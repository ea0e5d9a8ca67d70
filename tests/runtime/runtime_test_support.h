#pragma once

// Runtime archives for tests: gzip-compressed tars written entry by entry (hostile ones
// included), a resource folder holding a pair of them, and the pins that match that pair.

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/crypto.h"
#include "core/encoding.h"
#include "core/fs.h"
#include "runtime/runtime.h"
#include "support/test_support.h"

namespace velmo::runtime_test {

inline const std::string kRelease(runtime::kReleaseName);

struct TarEntry {
  std::string path;
  runtime::EntryType type = runtime::EntryType::File;
  std::string data;
  mode_t mode = 0644;
  std::int64_t mtime = 1'700'000'000;
  std::string link;  // target of a link
};

inline TarEntry dir(std::string path) {
  return {std::move(path), runtime::EntryType::Directory, "", 0755, 1'700'000'000, ""};
}
inline TarEntry file(std::string path, std::string data = "x", mode_t mode = 0644) {
  return {std::move(path), runtime::EntryType::File, std::move(data), mode, 1'700'000'000, ""};
}
inline TarEntry symlink(std::string path, std::string target) {
  return {std::move(path), runtime::EntryType::Symlink, "", 0777, 1'700'000'000, std::move(target)};
}
inline TarEntry hardlink(std::string path, std::string target) {
  return {std::move(path),  runtime::EntryType::Hardlink, "", 0644, 1'700'000'000,
          std::move(target)};
}

// The bytes of a .tar.gz holding `entries` exactly as given, in that order.
inline std::string make_tar_gz(const std::vector<TarEntry>& entries) {
  std::string out;
  struct archive* a = archive_write_new();
  archive_write_set_format_pax_restricted(a);
  archive_write_add_filter_gzip(a);
  // No padding after the gzip stream: a cut archive must end inside it.
  archive_write_set_bytes_in_last_block(a, 1);
  auto write = [](struct archive*, void* target, const void* buffer, size_t length) {
    static_cast<std::string*>(target)->append(static_cast<const char*>(buffer), length);
    return static_cast<la_ssize_t>(length);
  };
  EXPECT_EQ(archive_write_open2(a, &out, nullptr, write, nullptr, nullptr), ARCHIVE_OK);
  for (const TarEntry& e : entries) {
    struct archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.path.c_str());
    archive_entry_set_mtime(entry, e.mtime, 0);
    archive_entry_set_perm(entry, e.mode);
    switch (e.type) {
      case runtime::EntryType::Directory:
        archive_entry_set_filetype(entry, AE_IFDIR);
        break;
      case runtime::EntryType::File:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_size(entry, static_cast<la_int64_t>(e.data.size()));
        break;
      case runtime::EntryType::Symlink:
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_symlink(entry, e.link.c_str());
        break;
      case runtime::EntryType::Hardlink:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_hardlink(entry, e.link.c_str());
        break;
      case runtime::EntryType::Other:
        archive_entry_set_filetype(entry, AE_IFIFO);
        break;
    }
    EXPECT_EQ(archive_write_header(a, entry), ARCHIVE_OK) << archive_error_string(a);
    if (!e.data.empty()) archive_write_data(a, e.data.data(), e.data.size());
    archive_entry_free(entry);
  }
  EXPECT_EQ(archive_write_close(a), ARCHIVE_OK);
  archive_write_free(a);
  return out;
}

inline std::string sha256_hex(const std::string& bytes) {
  return encoding::hex_encode(crypto::sha256(bytes));
}

// A small, complete base runtime and overlay.
inline std::vector<TarEntry> base_entries() {
  return {dir(kRelease + "/"), file(kRelease + "/kestrin", "#!/bin/sh\nexit 0\n", 0755),
          file(kRelease + "/lib/runtime.js", "// runtime\n")};
}
inline std::vector<TarEntry> overlay_entries() {
  return {dir("dist/"), file("dist/index.mjs", "console.log('overlay');\n")};
}

// A resource folder holding one base and one overlay archive, and the pins that match them.
class Bundle {
 public:
  explicit Bundle(const std::filesystem::path& resource_dir) : m_dir(resource_dir) {
    m_pins = {"0.2.12", "a357c65536ba89669422977d6f7daf9aa0d17e73",
              "",       "0.2.12-velmo.11",
              "",       "velmo-macos-core-v1"};
  }

  // Writes the base archive and pins its digest.
  void set_base(const std::vector<TarEntry>& entries) { set_base_bytes(make_tar_gz(entries)); }
  void set_base_bytes(const std::string& bytes) {
    velmo::testing::write_all(base_path(), bytes);
    m_pins.archive_sha256 = sha256_hex(bytes);
  }
  void set_overlay(const std::vector<TarEntry>& entries) {
    std::string bytes = make_tar_gz(entries);
    velmo::testing::write_all(overlay_path(), bytes);
    m_pins.overlay_sha256 = sha256_hex(bytes);
  }

  std::filesystem::path base_path() const {
    return m_dir / runtime::kResourceFolder / runtime::kBaseArchiveName;
  }
  std::filesystem::path overlay_path() const {
    return m_dir / runtime::kResourceFolder / runtime::kOverlayArchiveName;
  }
  const std::filesystem::path& dir() const { return m_dir; }
  const runtime::RuntimePins& pins() const { return m_pins; }
  runtime::RuntimePins& pins() { return m_pins; }

 private:
  std::filesystem::path m_dir;
  runtime::RuntimePins m_pins;
};

// Every path below `root`, relative, in sorted order (folders end with "/").
inline std::vector<std::string> tree(const std::filesystem::path& root) {
  std::vector<std::string> out;
  std::error_code ec;
  for (std::filesystem::recursive_directory_iterator it(root, ec), end; !ec && it != end;
       it.increment(ec)) {
    std::string relative = it->path().lexically_relative(root).string();
    if (it->is_directory() && !it->is_symlink()) relative += "/";
    out.push_back(relative);
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace velmo::runtime_test
