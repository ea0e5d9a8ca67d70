#pragma once

// The world a black-box test of velmo-command-host runs in: a private home, login session and
// launchd (the launchctl stand-in's root, with its call log), and helpers to shape what launchd
// holds before the host starts.

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/process.h"
#include "support/command_host_driver.h"
#include "support/test_support.h"

namespace velmo::testing {

class CommandHostTest : public ::testing::Test {
 protected:
  using Json = CommandHost::Json;

  static constexpr const char* kLabel = "app.velmo.desktop.agent";

  CommandHostTest() {
    // A private runtime folder, as a login session has.
    std::filesystem::create_directory(m_run);
    std::filesystem::permissions(m_run, std::filesystem::perms::owner_all);
    write_all(m_launchd.path() / "calls.log", "");
  }

  ~CommandHostTest() override {
    // A job a test left to launchd goes with the test.
    static_cast<void>(launchctl({"bootout", service_target()}));
  }

  std::unique_ptr<CommandHost> start(std::vector<std::string> links = {},
                                     std::map<std::string, std::string> env = {}) {
    CommandHost::Options options;
    options.program = VELMO_COMMAND_HOST;
    options.resources = m_resources;
    options.links = std::move(links);
    options.env = {{"HOME", m_home.path().string()},
                   {"XDG_RUNTIME_DIR", m_run.string()},
                   {"VELMO_LAUNCHD_ROOT", m_launchd.path().string()},
                   {"VELMO_DESKTOP_SKIP_AUTOSTART", ""}};
    for (auto& [name, value] : env)
      options.env[name] = value;
    auto host = VELMO_MUST(CommandHost::start(std::move(options)));
    EXPECT_TRUE(host->wait_ready()) << host->errors();
    return host;
  }

  std::filesystem::path data_dir() const {
    return m_home.path() / "Library/Application Support/VelmoDesktop";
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
    write_all(plist(), R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0"><dict>
<key>Label</key><string>app.velmo.desktop.agent</string>
<key>ProgramArguments</key><array><string>/bin/sleep</string><string>1000</string></array>
<key>RunAtLoad</key><true/>
</dict></plist>
)");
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

  // The host's resource folder; none: the build's bundle.
  std::optional<std::filesystem::path> m_resources;
  TempDir m_home;
  TempDir m_session;
  std::filesystem::path m_run = m_session.path() / "run";
  TempDir m_launchd;
};

}  // namespace velmo::testing
