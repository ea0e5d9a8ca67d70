#pragma once

// The world a black-box test of velmo-command-host runs in: a private home, login session and
// launchd (the launchctl stand-in's root, with its call log), and helpers to shape what launchd
// holds before the host starts.

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/process.h"
#include "host/host_test_support.h"
#include "support/command_host_driver.h"
#include "support/test_support.h"

namespace velmo::testing {

class CommandHostTest : public HostTest {
 protected:
  using Json = CommandHost::Json;

  static constexpr const char* kLabel = "app.velmo.desktop.agent";

  CommandHostTest() { write_all(m_launchd.path() / "calls.log", ""); }

  ~CommandHostTest() override {
    // A job a test left to launchd goes with the test.
    static_cast<void>(launchctl({"bootout", service_target()}));
  }

  std::filesystem::path plist() const {
    return m_home.path() / "Library/LaunchAgents" / (std::string(kLabel) + ".plist");
  }
  static std::string service_target() { return "gui/" + std::to_string(::getuid()) + "/" + kLabel; }

  // Runs the launchctl stand-in on this test's launchd.
  process::Completion launchctl(std::vector<std::string> arguments) {
    process::Command command;
    command.argv = {std::string(VELMO_MACOS_TOOLS_DIR) + "/launchctl"};
    command.argv.insert(command.argv.end(), arguments.begin(), arguments.end());
    command.env.set("HOME", m_home.path().string());
    command.env.set("VELMO_LAUNCHD_ROOT", m_launchd.path().string());
    auto done = process::run(command);
    EXPECT_TRUE(done.has_value());
    return done.has_value() ? std::move(*done) : process::Completion{};
  }

  // The background service as launchd holds it: its property list, loaded, its job running.
  void run_service() {
    std::filesystem::create_directories(plist().parent_path());
    write_all(plist(), kSleepingServicePlist);
    const auto done =
        launchctl({"bootstrap", "gui/" + std::to_string(::getuid()), plist().string()});
    ASSERT_TRUE(done.success()) << done.stderr_bytes;
  }

  // Whether launchd runs the service's job now.
  bool service_running() {
    const auto done = launchctl({"print", service_target()});
    return done.success() && done.stdout_bytes.find("state = running") != std::string::npos;
  }

  void fault(const std::string& name, const std::string& text) {
    write_all(m_launchd.path() / "faults" / name, text);
  }
  void clear_fault(const std::string& name) {
    std::filesystem::remove(m_launchd.path() / "faults" / name);
  }

  // The call log's lines since the last clear, each "<tool> <arguments>".
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    std::istringstream in(read_all(m_launchd.path() / "calls.log"));
    for (std::string line; std::getline(in, line);)
      out.push_back(line);
    return out;
  }
  void clear_calls() { write_all(m_launchd.path() / "calls.log", ""); }
};

}  // namespace velmo::testing
