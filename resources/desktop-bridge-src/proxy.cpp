// velmo-codex-app-server-proxy: the runtime's way to the Codex that ChatGPT runs through the
// bridge.
//
//   velmo-codex-app-server-proxy bridge-status
//
// looks through the registry folder, in the folder's own order, for a bridge of this protocol
// that runs and answers its socket with the right token. It prints one JSON object:
// {"state":"ready","bridgePid":<pid>,"codexPid":<pid>} with exit status 0 for the first such
// bridge, else {"state":"unavailable"} with exit status 1.

#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "bridge_protocol.h"
#include "core/fs.h"
#include "core/json.h"

namespace velmo::bridge {
namespace {

constexpr int kUsageExit = 64;

struct Answer {
  std::uint32_t bridge_pid = 0;
  std::uint32_t codex_pid = 0;
};

bool running(std::uint32_t pid) {
  // Ids beyond the kernel's range would reach process groups once cast.
  if (pid == 0 || pid > 0x7FFFFFFF) return false;
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

std::optional<Answer> ask_bridge(const Instance& instance) {
  auto line = ask(instance.socket_path, status_request(instance.auth_token));
  if (!line.has_value()) return std::nullopt;
  auto document = json::parse(*line);
  if (!document.has_value()) return std::nullopt;
  auto reader = json::ObjectReader::open(*document, "BridgeStatus");
  if (!reader.has_value()) return std::nullopt;
  auto bridge_pid = reader->required<std::uint32_t>("bridgePid");
  auto codex_pid = reader->required<std::uint32_t>("codexPid");
  if (!bridge_pid.has_value() || !codex_pid.has_value() || *bridge_pid != instance.pid) {
    return std::nullopt;
  }
  return Answer{*bridge_pid, *codex_pid};
}

std::optional<Answer> find_ready_bridge() {
  auto dir = registry_dir();
  if (!dir.has_value()) return std::nullopt;
  std::error_code ec;
  std::filesystem::directory_iterator it(*dir, ec);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::filesystem::path& path = it->path();
    if (path.extension() != ".json") continue;
    auto text = fs::read_file(path);
    if (!text.has_value()) continue;
    auto instance = parse_instance(*text);
    if (!instance.has_value() || instance->protocol_version != kProtocolVersion) continue;
    if (!running(instance->pid)) continue;
    if (auto answer = ask_bridge(*instance)) return answer;
  }
  return std::nullopt;
}

int bridge_status() {
  json::ordered_json out = json::ordered_json::object();
  const std::optional<Answer> answer = find_ready_bridge();
  if (answer) {
    out["state"] = "ready";
    out["bridgePid"] = answer->bridge_pid;
    out["codexPid"] = answer->codex_pid;
  } else {
    out["state"] = "unavailable";
  }
  auto text = json::write_compact(out);
  if (!text.has_value()) return 1;
  std::printf("%s\n", text->c_str());
  return answer ? 0 : 1;
}

}  // namespace
}  // namespace velmo::bridge

int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == "bridge-status") {
    return velmo::bridge::bridge_status();
  }
  std::fprintf(stderr, "Usage: velmo-codex-app-server-proxy bridge-status\n");
  return velmo::bridge::kUsageExit;
}
