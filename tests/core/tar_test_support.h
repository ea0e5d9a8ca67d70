/*
 * Builds gzip-compressed pax tar archives in memory from plain entry structs, for archive
 * extraction tests, and lists the tree a test extracted to. The dir, file, symlink and hardlink
 * helpers fill in a TarEntry, make_tar_gz passes each one straight to libarchive in the given
 * order with no check of paths or link targets, and tree lets a test compare what landed on disk
 * with a sorted list of expected paths.
 */
#pragma once

// Gzip-compressed tars for tests, written entry by entry exactly as given (hostile ones
// included).

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/archive.h"

namespace velmo::tar_test {

// One archive member: the header size is taken from data only for File entries, link is read only
// for Symlink and Hardlink, and mode and mtime go into every header.
struct TarEntry {
  std::string path;
  archive::EntryType type = archive::EntryType::File;
  std::string data;
  mode_t mode = 0644;
  std::int64_t mtime = 1'700'000'000;
  std::string link;  // target of a link
};

// Each helper fixes the entry type and its usual mode, 0755 for folders and 0777 for symlinks, and
// uses the same mtime as a default-built TarEntry.
inline TarEntry dir(std::string path) {
  return {std::move(path), archive::EntryType::Directory, "", 0755, 1'700'000'000, ""};
}
inline TarEntry file(std::string path, std::string data = "x", mode_t mode = 0644) {
  return {std::move(path), archive::EntryType::File, std::move(data), mode, 1'700'000'000, ""};
}
inline TarEntry symlink(std::string path, std::string target) {
  return {std::move(path), archive::EntryType::Symlink, "", 0777, 1'700'000'000, std::move(target)};
}
// A hard link is written as a regular-file header that carries a link target and no size of its
// own.
inline TarEntry hardlink(std::string path, std::string target) {
  return {std::move(path),  archive::EntryType::Hardlink, "", 0644, 1'700'000'000,
          std::move(target)};
}

// The bytes of a .tar.gz holding `entries` exactly as given, in that order.
inline std::string make_tar_gz(const std::vector<TarEntry>& entries) {
  std::string out;
  // The checks below are EXPECTs, which do not return early, so the handle always reaches
  // archive_write_free even when a step fails.
  struct archive* a = archive_write_new();
  // Restricted pax writes plain ustar headers and adds pax extension records only for entries that
  // need them, such as long paths.
  archive_write_set_format_pax_restricted(a);
  archive_write_add_filter_gzip(a);
  // No padding after the gzip stream: a cut archive must end inside it.
  archive_write_set_bytes_in_last_block(a, 1);
  // The lambda captures nothing, so it converts to the plain callback pointer libarchive takes; it
  // appends each block to the string given as client data and reports the whole length as written.
  auto write = [](struct archive*, void* target, const void* buffer, size_t length) {
    static_cast<std::string*>(target)->append(static_cast<const char*>(buffer), length);
    return static_cast<la_ssize_t>(length);
  };
  // The open and close callbacks are null, so out receives exactly what the write callback
  // appends.
  EXPECT_EQ(archive_write_open2(a, &out, nullptr, write, nullptr, nullptr), ARCHIVE_OK);
  for (const TarEntry& e : entries) {
    struct archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.path.c_str());
    archive_entry_set_mtime(entry, e.mtime, 0);
    archive_entry_set_perm(entry, e.mode);
    switch (e.type) {
      case archive::EntryType::Directory:
        archive_entry_set_filetype(entry, AE_IFDIR);
        break;
      case archive::EntryType::File:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_size(entry, static_cast<la_int64_t>(e.data.size()));
        break;
      case archive::EntryType::Symlink:
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_symlink(entry, e.link.c_str());
        break;
      case archive::EntryType::Hardlink:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_hardlink(entry, e.link.c_str());
        break;
      // A FIFO gives tests an entry that is neither a file, a folder nor a link.
      case archive::EntryType::Other:
        archive_entry_set_filetype(entry, AE_IFIFO);
        break;
    }
    EXPECT_EQ(archive_write_header(a, entry), ARCHIVE_OK) << archive_error_string(a);
    // Only bodies that hold bytes are written; a File with empty data gets a zero-size header and
    // nothing else.
    if (!e.data.empty()) archive_write_data(a, e.data.data(), e.data.size());
    archive_entry_free(entry);
  }
  // Closing flushes the rest of the gzip stream into out, so the string is complete only after
  // this call.
  EXPECT_EQ(archive_write_close(a), ARCHIVE_OK);
  archive_write_free(a);
  return out;
}

// Every path below `root`, relative, in sorted order (folders end with "/").
inline std::vector<std::string> tree(const std::filesystem::path& root) {
  std::vector<std::string> out;
  std::error_code ec;
  // Errors end the walk quietly through ec, so a missing root yields an empty list and nothing is
  // thrown.
  for (std::filesystem::recursive_directory_iterator it(root, ec), end; !ec && it != end;
       it.increment(ec)) {
    std::string relative = it->path().lexically_relative(root).string();
    std::error_code type_ec;
    // is_directory follows links, so the symlink check keeps a link to a folder from getting a
    // slash; the iterator does not descend into such links, so they show as a single name.
    if (!it->is_symlink(type_ec) && it->is_directory(type_ec)) relative += "/";
    out.push_back(relative);
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace velmo::tar_test
