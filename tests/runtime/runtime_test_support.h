#pragma once

// Runtime archives for tests: a resource folder holding a pair of them, and the pins that
// match that pair.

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
#include "core/tar_test_support.h"
#include "runtime/runtime.h"
#include "support/test_support.h"

namespace velmo::runtime_test {

inline const std::string kRelease(runtime::kReleaseName);

using tar_test::dir;
using tar_test::file;
using tar_test::hardlink;
using tar_test::make_tar_gz;
using tar_test::symlink;
using tar_test::TarEntry;
using tar_test::tree;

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

}  // namespace velmo::runtime_test
