#pragma once

// What the two bridge executables share: where running bridges register, the registry record,
// and the one request of the bridge's socket.
//
// A running bridge keeps "<pid>.json" in the registry folder: protocolVersion, pid, childPid,
// parentPid, socketPath, authToken and actualBinary, pretty-printed, written atomically and
// readable by the user alone (it holds the token). It listens on a Unix socket in a private
// folder. A client sends one line, "status <token>\n"; for the right token the bridge answers
// one line, {"bridgePid":<its pid>,"codexPid":<its Codex's pid>}, and closes; for anything else
// it closes without a word.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace velmo::bridge {

inline constexpr std::uint32_t kProtocolVersion = 2;

// How long either side waits for the other on the socket.
inline constexpr std::chrono::seconds kSocketTimeout{2};

// The variables a bridge gives the Codex it runs, which mark a bridged session.
inline constexpr std::string_view kActiveVariable = "VELMO_CODEX_BRIDGE_ACTIVE";
inline constexpr std::string_view kSocketVariable = "VELMO_CODEX_BRIDGE_SOCKET_PATH";
inline constexpr std::string_view kInstancePidVariable = "VELMO_CODEX_BRIDGE_INSTANCE_PID";
inline constexpr std::string_view kDesktopPidVariable = "VELMO_CODEX_BRIDGE_DESKTOP_PID";

// The registry folder: "instances" in $VELMO_CODEX_BRIDGE_STATE_DIR when that is set and not
// empty (the runtime's environment names it), else in the application's data folder's
// "desktop-bridge".
Result<std::filesystem::path> registry_dir();

struct Instance {
  std::uint32_t protocol_version = kProtocolVersion;
  std::uint32_t pid = 0;
  std::uint32_t child_pid = 0;
  std::uint32_t parent_pid = 0;
  std::string socket_path;
  std::string auth_token;
  std::optional<std::string> actual_binary;
};

Result<std::string> instance_json(const Instance& instance);
// Strict: one JSON object, no key twice, every required key of the right type.
Result<Instance> parse_instance(std::string_view text);

std::string status_request(std::string_view token);
Result<std::string> status_answer(std::uint32_t bridge_pid, std::uint32_t codex_pid);

// Connects to `socket_path`, sends `request` and reads one line of answer (without its line
// feed), each step within kSocketTimeout.
Result<std::string> ask(const std::filesystem::path& socket_path, std::string_view request);

// Whether two texts are equal, in a time that does not depend on where they differ.
bool equal_secrets(std::string_view a, std::string_view b);

}  // namespace velmo::bridge
