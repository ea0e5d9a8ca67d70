/*
 * Implements the shared bridge protocol: where the registry lives, the JSON record written and
 * read back, the status request and answer lines, and the client side of the socket exchange.
 * instance_json and parse_instance are paired: the keys written are the keys required on reading.
 * ask sends a line built by status_request and returns the one line the bridge sends back, which
 * bridge.cpp builds with status_answer. equal_secrets lets the bridge compare the received request
 * with the expected one.
 */
#include "bridge_protocol.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/fs.h"
#include "core/json.h"
#include "core/paths.h"

namespace velmo::bridge {
namespace {

using json::ordered_json;

// Applies kSocketTimeout to both receiving and sending, so a stalled bridge makes recv or send
// fail instead of blocking; ask sets this before connecting.
Result<void> set_timeouts(int fd) {
  timeval limit{};
  limit.tv_sec = kSocketTimeout.count();
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0 ||
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) != 0) {
    return AppError::io_errno(errno);
  }
  return ok();
}

}  // namespace

Result<std::filesystem::path> registry_dir() {
  const char* state = std::getenv("VELMO_CODEX_BRIDGE_STATE_DIR");
  // An empty variable counts as unset and falls through to the discovered application paths.
  if (state != nullptr && *state != '\0') return std::filesystem::path(state) / "instances";
  const AppPaths paths = VELMO_TRY(AppPaths::discover());
  return paths.desktop_bridge_dir / "instances";
}

Result<std::string> instance_json(const Instance& instance) {
  ordered_json record = ordered_json::object();
  record["protocolVersion"] = instance.protocol_version;
  record["pid"] = instance.pid;
  record["childPid"] = instance.child_pid;
  record["parentPid"] = instance.parent_pid;
  record["socketPath"] = instance.socket_path;
  record["authToken"] = instance.auth_token;
  // An absent actual_binary is written as JSON null rather than being left out, so every key is
  // always present.
  record["actualBinary"] =
      instance.actual_binary ? ordered_json(*instance.actual_binary) : ordered_json(nullptr);
  return json::write_pretty(record, json::FinalNewline::Yes);
}

Result<Instance> parse_instance(std::string_view text) {
  const json::Document document = VELMO_TRY(json::parse(text));
  const json::ObjectReader reader = VELMO_TRY(json::ObjectReader::open(document, "Registry"));
  Instance instance;
  // Each field goes through VELMO_TRY, so the first missing or mistyped key rejects the whole
  // record.
  instance.protocol_version = VELMO_TRY(reader.required<std::uint32_t>("protocolVersion"));
  instance.pid = VELMO_TRY(reader.required<std::uint32_t>("pid"));
  instance.child_pid = VELMO_TRY(reader.required<std::uint32_t>("childPid"));
  instance.parent_pid = VELMO_TRY(reader.required<std::uint32_t>("parentPid"));
  instance.socket_path = VELMO_TRY(reader.required<std::string>("socketPath"));
  instance.auth_token = VELMO_TRY(reader.required<std::string>("authToken"));
  instance.actual_binary = VELMO_TRY(reader.optional<std::string>("actualBinary"));
  return instance;
}

std::string status_request(std::string_view token) {
  return "status " + std::string(token) + "\n";
}

Result<std::string> status_answer(std::uint32_t bridge_pid, std::uint32_t codex_pid) {
  ordered_json answer = ordered_json::object();
  answer["bridgePid"] = bridge_pid;
  answer["codexPid"] = codex_pid;
  std::string line = VELMO_TRY(json::write_compact(answer));
  return line + "\n";
}

Result<std::string> ask(const std::filesystem::path& socket_path, std::string_view request) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string& path = socket_path.native();
  // Both an empty path and one leaving no room for the terminating null in sun_path are reported
  // as ENAMETOOLONG; the copy below includes that null.
  if (path.empty() || path.size() >= sizeof address.sun_path) {
    return AppError::io_errno(ENAMETOOLONG);
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);

  fs::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return AppError::io_errno(errno);
  VELMO_TRY(set_timeouts(fd.get()));
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return AppError::io_errno(errno);
  }
  // Loops over partial sends; MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE,
  // and a send of zero bytes is reported as EPIPE.
  for (std::size_t sent = 0; sent < request.size();) {
    const ssize_t n = ::send(fd.get(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return AppError::io_errno(n < 0 ? errno : EPIPE);
    sent += static_cast<std::size_t>(n);
  }

  constexpr std::size_t kMaxAnswer = 4096;
  std::string answer;
  char buffer[512];
  // The check runs before each recv, so one read can append up to 511 bytes past 4096. A close by
  // the bridge (n == 0) stops reading, and without a line feed the call fails below.
  while (answer.find('\n') == std::string::npos && answer.size() < kMaxAnswer) {
    const ssize_t n = ::recv(fd.get(), buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return AppError::io_errno(errno);
    if (n == 0) break;
    answer.append(buffer, static_cast<std::size_t>(n));
  }
  const std::size_t end = answer.find('\n');
  if (end == std::string::npos) return AppError::io("the bridge gave no answer");
  // Keeps only the text before the first line feed, dropping the feed and anything after it.
  answer.resize(end);
  return answer;
}

bool equal_secrets(std::string_view a, std::string_view b) {
  // Only a length mismatch returns early. For "ab" against "ax", 'b' XOR 'x' is non-zero, so
  // difference stays non-zero, yet the loop still visits every byte.
  if (a.size() != b.size()) return false;
  unsigned char difference = 0;
  for (std::size_t i = 0; i < a.size(); ++i)
    difference |= static_cast<unsigned char>(a[i] ^ b[i]);
  return difference == 0;
}

}  // namespace velmo::bridge
