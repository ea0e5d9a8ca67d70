#pragma once

// Drives `velmo-command-host` (the application's state, setup and command table without a
// window, speaking JSON lines) from a black-box test: starts it with its own environment, sends
// page commands and the window system's events, and collects every line it prints. Waits are
// bounded by a real-time limit that only guards against a hung test.
//
//   CommandHost host = VELMO_MUST(CommandHost::start({.env = {{"HOME", home}}}));
//   ASSERT_TRUE(host.wait_ready());
//   Json answer = host.call("take_apply_key_request");   // {"id":1,"ok":true,"value":null}
//   host.send({{"tray", "quit"}});
//   EXPECT_EQ(host.wait_exit(), 0);

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/error.h"

namespace velmo::testing {

// A LaunchAgent property list for the background service whose job only sleeps: what a test
// bootstraps to have launchd report the service running without starting the runtime.
inline constexpr char kSleepingServicePlist[] =
    R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0"><dict>
<key>Label</key><string>app.velmo.desktop.agent</string>
<key>ProgramArguments</key><array><string>/bin/sleep</string><string>1000</string></array>
<key>RunAtLoad</key><true/>
</dict></plist>
)";

// For what a test can only observe from outside (another process's state): checks `done` every
// 20 ms until it holds; false when `limit` passes first.
bool poll_until(const std::function<bool()>& done,
                std::chrono::milliseconds limit = std::chrono::seconds(60));

class CommandHost {
 public:
  using Json = nlohmann::ordered_json;

  struct Options {
    // Built by this project; the test binary knows it as VELMO_COMMAND_HOST.
    std::filesystem::path program;
    // The resource folder; none: the build's bundle.
    std::optional<std::filesystem::path> resources;
    // Links the application is "opened with".
    std::vector<std::string> links;
    // Set over the test's own environment (HOME, XDG_RUNTIME_DIR, VELMO_TEST_*, ...).
    std::map<std::string, std::string> env;
  };

  static Result<std::unique_ptr<CommandHost>> start(Options options);
  // Ends the host (closing its input, then killing it if it still runs).
  ~CommandHost();
  CommandHost(const CommandHost&) = delete;
  CommandHost& operator=(const CommandHost&) = delete;

  pid_t pid() const { return m_pid; }

  // Sends one input line.
  void send(const Json& line);
  // Sends one input line as written, newline added: for a line the JSON writer could not
  // produce, or one nested too deep to build as a value.
  void send_text(std::string_view line);
  // Sends a page command and answers its id.
  int send_command(std::string_view cmd, Json args = Json::object());
  // Sends a page command and waits for its answer line ({"id", "ok", "value" | "error"}).
  Json call(std::string_view cmd, Json args = Json::object());
  // Closes the host's input: it then ends with 0 unless the application quit first.
  void close_input();

  // Every line printed so far.
  std::vector<Json> lines() const;
  // The payloads of the events named `event` so far.
  std::vector<Json> events(std::string_view event) const;
  // Waits until a printed line satisfies `match`; none when the limit passes first.
  std::optional<Json> wait_for(const std::function<bool(const Json&)>& match,
                               std::chrono::milliseconds limit = std::chrono::seconds(60));
  std::optional<Json> wait_for_event(std::string_view event,
                                     std::chrono::milliseconds limit = std::chrono::seconds(60));
  // Setup has run.
  bool wait_ready(std::chrono::milliseconds limit = std::chrono::seconds(60));
  // The exit code once the host has ended; none when the limit passes first or a signal ended
  // it.
  std::optional<int> wait_exit(std::chrono::milliseconds limit = std::chrono::seconds(60));
  bool running() const;

  // What the host wrote to standard error (setup failures, for example).
  std::string errors() const;

 private:
  CommandHost() = default;
  void read_lines();

  pid_t m_pid = -1;
  int m_stdin = -1;
  int m_stdout = -1;
  std::filesystem::path m_stderr_file;
  std::thread m_reader;
  int m_next_id = 1;

  mutable std::mutex m_mutex;
  std::condition_variable m_changed;
  std::vector<Json> m_lines;
  bool m_eof = false;
  std::optional<int> m_status;
};

}  // namespace velmo::testing
