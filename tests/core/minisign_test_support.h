#pragma once

// Signing with Debian's minisign in tests, by the committed test keys (tests/fixtures/minisign),
// which only tests trust: "test" is the key tests verify with, "other" a stranger.

#include <filesystem>
#include <string>

#include "core/error.h"
#include "core/fs.h"
#include "core/process.h"

namespace velmo::minisign_test {

inline std::filesystem::path fixtures() {
  return std::filesystem::path(VELMO_FIXTURES_DIR) / "minisign";
}

// The test key's public-key file, as text.
inline std::string test_public_key_file() {
  return VELMO_MUST(fs::read_file(fixtures() / "test.pub"));
}

enum class Form { Prehashed, Legacy };

// The signature file `minisign -S` writes for `file` with the key `key` ("test" or "other").
inline Result<std::string> sign(const std::filesystem::path& file, Form form = Form::Prehashed,
                                const std::string& key = "test") {
  const std::filesystem::path signature = file.string() + ".minisig";
  process::Command command;
  command.argv = {VELMO_MINISIGN, "-S",          "-s", (fixtures() / (key + ".key")).string(),
                  "-m",           file.string(), "-x", signature.string()};
  if (form == Form::Legacy) command.argv.insert(command.argv.begin() + 2, "-l");
  const process::Completion done = VELMO_TRY(process::run(command));
  if (!done.success()) return AppError::invalid("minisign -S failed: " + done.stderr_bytes);
  return fs::read_file(signature);
}

}  // namespace velmo::minisign_test
