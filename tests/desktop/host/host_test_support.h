#pragma once

// What one black-box test of the command host needs around it: a home folder of its own, the
// private runtime folder a login session has, and the state folder of the launchctl stand-in,
// handed to each host it starts together with the test's own variables.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/command_host_driver.h"
#include "support/test_support.h"

namespace velmo::testing {

// Where the test's home lies. Files a killed process wrote stay in the system's cache, so a test
// of kills loses nothing by keeping them in memory, and skips the cost of flushing each write.
enum class HomeStorage { TemporaryFolder, Memory };

inline std::filesystem::path home_parent(HomeStorage storage) {
  std::error_code ec;
  if (storage == HomeStorage::Memory && std::filesystem::is_directory("/dev/shm", ec)) {
    return "/dev/shm";
  }
  return std::filesystem::temp_directory_path();
}

class HostTest : public ::testing::Test {
 protected:
  explicit HostTest(HomeStorage storage = HomeStorage::TemporaryFolder)
      : m_home(home_parent(storage)) {
    std::filesystem::create_directory(m_run);
    std::filesystem::permissions(m_run, std::filesystem::perms::owner_all);
  }

  // A host on this test's home opened with `links`, with `env` set over the rest; setup has run
  // when it returns.
  std::unique_ptr<CommandHost> start(std::vector<std::string> links = {},
                                     std::map<std::string, std::string> env = {}) {
    CommandHost::Options options;
    options.program = VELMO_COMMAND_HOST;
    options.resources = m_resources;
    options.links = std::move(links);
    options.env = {{"HOME", m_home.path().string()},
                   {"XDG_RUNTIME_DIR", m_run.string()},
                   {"VELMO_LAUNCHD_ROOT", m_launchd.path().string()},
                   {"VELMO_DESKTOP_SKIP_AUTOSTART", "1"}};
    for (auto& [name, value] : env)
      options.env[name] = value;
    auto host = VELMO_MUST(CommandHost::start(std::move(options)));
    EXPECT_TRUE(host->wait_ready()) << host->errors();
    return host;
  }

  const std::filesystem::path& home() const { return m_home.path(); }
  std::filesystem::path data_dir() const {
    return home() / "Library/Application Support/VelmoDesktop";
  }
  const std::filesystem::path& launchd_root() const { return m_launchd.path(); }

  // The host's resource folder; none: the build's bundle.
  std::optional<std::filesystem::path> m_resources;
  TempDir m_home;
  TempDir m_session;
  std::filesystem::path m_run = m_session.path() / "run";
  TempDir m_launchd;
};

}  // namespace velmo::testing
