/*
 * Reports whether the desktop app runs with Velmo's bridge, and opens it that way. `status` goes
 * in order: the bundled resource files, the app's process id from a ps listing, and the registry
 * files live bridges leave in the instances folder. It then checks the first registry's protocol
 * version and finally the proxy's own `bridge-status` answer. Without a live registry it reads the
 * app's command line and environment to choose the detail. Turning the bridge on sets the CLI path
 * variable for the user's future launches through launchctl; `open_with_bridge` does that, opens
 * the app with the bridge variables overridden, and polls `status` until it settles. Process
 * queries go through the `Processes` interface.
 */
#include "desktop_apps/desktop_bridge.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <set>
#include <system_error>
#include <utility>

#include "core/fs.h"
#include "core/json.h"
#include "core/text.h"
#include "platform/own_executable.h"
#include "platform/tools.h"

// The process's environment block, read only by `environment_names`.
extern char** environ;

namespace velmo {
namespace desktop_bridge {
namespace {

using json::ordered_json;
using platform::tools::Tool;

constexpr std::string_view kChatgptApp = "ChatGPT.app";
// Far above what a bridge writes (two process ids, a socket path, a token and an executable
// path): a larger file is no registry, and is not read.
constexpr std::size_t kMaxRegistryBytes = 64 * 1024;
constexpr std::string_view kChatgptExecutableInApp = "Contents/MacOS/ChatGPT";

// The four variables a bridge gives its Codex; cleared whether or not they are inherited.
constexpr std::array<std::string_view, 4> kBridgeVariables = {
    "VELMO_CODEX_BRIDGE_ACTIVE",
    "VELMO_CODEX_BRIDGE_SOCKET_PATH",
    "VELMO_CODEX_BRIDGE_INSTANCE_PID",
    "VELMO_CODEX_BRIDGE_DESKTOP_PID",
};

constexpr std::string_view kDetailResourcesIncomplete = "Bridge 资源不完整";
constexpr std::string_view kDetailIncompatible = "Bridge 协议版本不兼容";
constexpr std::string_view kDetailDisconnected =
    "Desktop Bridge 连接已断；任务结束后请退出 Codex Desktop，再从 Velmo Desktop 打开";
constexpr std::string_view kDetailQuitFirst = "请先退出 Codex，再从这里打开";
constexpr std::string_view kDetailNotLoaded =
    "ChatGPT 尚未加载 Bridge；任务结束后请退出，再从 Velmo Desktop 打开";

// Decodes one code point of valid UTF-8 at `s[i]`; returns its length.
std::size_t decode_at(std::string_view s, std::size_t i, char32_t& cp) {
  // Expects valid UTF-8, as `from_utf8_lossy` gives; the lead byte decides the length. For
  // example, 0xC3 0xA9 gives (0x03 << 6) | 0x29 = 0xE9, with length 2.
  const auto b0 = static_cast<unsigned char>(s[i]);
  std::size_t len = 1;
  if (b0 >= 0xF0) {
    len = 4;
    cp = b0 & 0x07;
  } else if (b0 >= 0xE0) {
    len = 3;
    cp = b0 & 0x0F;
  } else if (b0 >= 0xC0) {
    len = 2;
    cp = b0 & 0x1F;
  } else {
    cp = b0;
    return 1;
  }
  for (std::size_t k = 1; k < len && i + k < s.size(); ++k)
    cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  // A sequence cut by the end of the text is clamped to the bytes present, so the caller's index
  // never passes the end.
  return std::min(len, s.size() - i);
}

// A decimal u32 with an optional leading "+", nothing else.
std::optional<std::uint32_t> parse_u32(std::string_view text) {
  // For example, "+42" gives 42, while "", "+", "-1" and "4294967296" give none.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // The check runs after each digit, so the value is at most UINT32_MAX before multiplying and
    // the 64-bit product never overflows.
    if (value > UINT32_MAX) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

bool is_name_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// Whether `text` at `i` holds one or more name characters directly followed by "=".
bool looks_like_assignment(std::string_view text, std::size_t i) {
  std::size_t end = i;
  while (end < text.size() && is_name_char(text[end]))
    ++end;
  // Needs at least one name character and the '=' inside the text: "HOME=/x" is one, but "b/c" and
  // "=x" are not.
  return end > i && end < text.size() && text[end] == '=';
}

// The components of a path as they are compared: the root once, then every non-empty name
// except ".", which only counts in first place.
std::vector<std::string> components(const std::filesystem::path& path) {
  // Works on the text only: no link or ".." is resolved, so two names for one file can still
  // differ.
  const std::string& s = path.native();
  std::vector<std::string> parts;
  std::size_t i = 0;
  if (!s.empty() && s.front() == '/') {
    parts.emplace_back("/");
    while (i < s.size() && s[i] == '/')
      ++i;
  }
  while (i < s.size()) {
    std::size_t end = s.find('/', i);
    if (end == std::string::npos) end = s.size();
    std::string part = s.substr(i, end - i);
    // For example, "/a//b/./c/" gives ["/", "a", "b", "c"], "./x" keeps its dot as [".", "x"], and
    // "x/./y" gives ["x", "y"].
    if (!part.empty() && (part != "." || (parts.empty() && i == 0))) parts.push_back(part);
    i = end;
    while (i < s.size() && s[i] == '/')
      ++i;
  }
  return parts;
}

// An unsigned JSON integer equal to `expected`; floats and negative numbers never are.
bool is_integer_equal(const ordered_json& value, std::uint32_t expected) {
  // Unsigned values are tested first; a signed value is compared only when not negative, and a
  // float fails both tests.
  if (value.is_number_unsigned()) return value.get<std::uint64_t>() == expected;
  if (value.is_number_integer()) {
    const auto n = value.get<std::int64_t>();
    return n >= 0 && static_cast<std::uint64_t>(n) == expected;
  }
  return false;
}

}  // namespace

std::string_view state_name(DesktopBridgeState state) {
  // Each state has a fixed name; the return after the switch covers a value outside the
  // enumeration.
  switch (state) {
    case DesktopBridgeState::Unavailable:
      return "unavailable";
    case DesktopBridgeState::ChatgptNotRunning:
      return "chatgpt_not_running";
    case DesktopBridgeState::RestartRequired:
      return "restart_required";
    case DesktopBridgeState::Ready:
      return "ready";
    case DesktopBridgeState::Incompatible:
      return "incompatible";
  }
  return "unavailable";
}

std::string_view default_bridge_detail(DesktopBridgeState state) {
  switch (state) {
    case DesktopBridgeState::Unavailable:
      return "Codex Desktop 连接组件不可用";
    case DesktopBridgeState::ChatgptNotRunning:
      return "Codex Desktop 尚未运行";
    case DesktopBridgeState::RestartRequired:
      return "需要重启一次 Codex Desktop";
    case DesktopBridgeState::Ready:
      return "已与 Codex Desktop 同步";
    case DesktopBridgeState::Incompatible:
      return "Codex Desktop 连接版本不兼容";
  }
  return "Codex Desktop 连接组件不可用";
}

Result<Registry> parse_registry(std::string_view text) {
  // Each VELMO_TRY hands back the first error, so a missing or ill-typed required field rejects
  // the whole registry; only `actualBinary` may be absent.
  const json::Document document = VELMO_TRY(json::parse(text));
  const json::ObjectReader reader = VELMO_TRY(json::ObjectReader::open(document, "Registry"));
  Registry registry;
  registry.protocol_version = VELMO_TRY(reader.required<std::uint32_t>("protocolVersion"));
  registry.pid = VELMO_TRY(reader.required<std::uint32_t>("pid"));
  registry.child_pid = VELMO_TRY(reader.required<std::uint32_t>("childPid"));
  registry.parent_pid = VELMO_TRY(reader.required<std::uint32_t>("parentPid"));
  registry.socket_path = VELMO_TRY(reader.required<std::string>("socketPath"));
  registry.auth_token = VELMO_TRY(reader.required<std::string>("authToken"));
  registry.actual_binary = VELMO_TRY(reader.optional<std::string>("actualBinary"));
  return registry;
}

process::Command hidden_command(const std::filesystem::path& program) {
  process::Command command;
  command.argv = {program.string()};
  // No input, and both outputs are captured, so nothing reaches the caller's terminal.
  command.stdin_mode = process::Stdin::Null;
  command.stdout_mode = process::Stream::Capture;
  command.stderr_mode = process::Stream::Capture;
  return command;
}

std::filesystem::path chatgpt_app() {
  return platform::tools::applications_root() / kChatgptApp;
}

std::filesystem::path chatgpt_executable() {
  return chatgpt_app() / kChatgptExecutableInApp;
}

std::optional<std::uint32_t> find_chatgpt_pid(std::string_view listing,
                                              std::string_view executable) {
  // Lossy decoding replaces invalid bytes, so `decode_at` below only meets valid sequences.
  const std::string text = text::from_utf8_lossy(listing);
  std::string_view rest(text);
  while (!rest.empty()) {
    const std::size_t newline = rest.find('\n');
    std::string_view line = rest.substr(0, newline);
    rest = newline == std::string_view::npos ? std::string_view() : rest.substr(newline + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = text::trim(line);
    // A blank line, or a line with no white space below, ends the search with no id; the lines
    // after it are not read.
    if (line.empty()) return std::nullopt;

    std::size_t split = std::string_view::npos;
    std::size_t split_len = 0;
    for (std::size_t i = 0; i < line.size();) {
      char32_t cp = 0;
      const std::size_t len = decode_at(line, i, cp);
      // Splits at the first Unicode white space, so the id is the first word. For example, "  812
      // /path/exe" trims to "812 /path/exe", giving the command "/path/exe" and the id 812.
      if (text::is_unicode_whitespace(cp)) {
        split = i;
        split_len = len;
        break;
      }
      i += len;
    }
    if (split == std::string_view::npos) return std::nullopt;
    const std::string_view command = text::trim(line.substr(split + split_len));
    // The whole command must equal the path, so the same executable started with arguments does
    // not match.
    if (command == executable) return parse_u32(line.substr(0, split));
  }
  return std::nullopt;
}

std::optional<std::uint32_t> chatgpt_pid(tasks::Clock& clock) {
  // ps cuts every line to $COLUMNS when that is set, which would hide a long executable path.
  process::Environment env;
  env.unset("COLUMNS");
  // Without "-a" the list holds this user's processes only: a ChatGPT that another user runs
  // from the same path is not the one this user's bridge serves.
  auto listed = platform::tools::run(Tool::Ps, {"-xo", "pid=,command="}, kProcessListTimeLimit,
                                     clock, std::move(env));
  // The "=" after each field name leaves the headers empty, so there is no title line, and "-x"
  // includes processes without a terminal. A failed or timed-out listing counts as the app not
  // running.
  if (!listed.has_value() || listed->timed_out) return std::nullopt;
  return find_chatgpt_pid(listed->stdout_bytes, chatgpt_executable().string());
}

namespace {

class SystemProcesses final : public Processes {
 public:
  std::optional<std::uint32_t> chatgpt(tasks::Clock& clock) override { return chatgpt_pid(clock); }

  std::string command_and_environment(std::uint32_t pid) override {
    // "e" appends the environment to the command and "ww" lifts the width limit, so long values
    // are not cut; a failed run gives an empty text.
    auto done =
        platform::tools::run(Tool::Ps, {"eww", "-p", std::to_string(pid), "-o", "command="});
    return done.has_value() ? text::from_utf8_lossy(done->stdout_bytes) : std::string();
  }
};

}  // namespace

Processes& system_processes() {
  // One instance for the program's life, created on first use.
  static SystemProcesses processes;
  return processes;
}

// Answers true only when signal 0 is delivered; a process that exists but that this user may not
// signal answers false too.
bool process_alive(std::uint32_t pid) {
  // kill takes 0 for its own process group and wraps ids past the signed range into negative
  // ones (4294967295 is -1, every process): none of them names one process.
  if (pid == 0 || pid > static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max())) {
    return false;
  }
  // The question `kill -0` asks, without starting it: every registry of the running ChatGPT
  // is asked about, and a folder of ended bridges would otherwise start a program for each.
  return ::kill(static_cast<pid_t>(pid), 0) == 0;
}

std::optional<std::string> process_environment_value(std::string_view text, std::string_view name) {
  // The leading space keeps a name from matching inside a longer one; looking for PATH does not
  // hit CODEX_CLI_PATH.
  const std::string needle = " " + std::string(name) + "=";
  const std::size_t found = text.find(needle);
  if (found == std::string_view::npos) return std::nullopt;
  const std::size_t start = found + needle.size();
  std::size_t end = text.size();
  // The value runs to the first space that is followed by another NAME=, so spaces inside a path
  // survive. For example, " CODEX_CLI_PATH=/a b/c HOME=/u" gives "/a b/c".
  for (std::size_t space = text.find(' ', start); space != std::string_view::npos;
       space = text.find(' ', space + 1)) {
    if (looks_like_assignment(text, space + 1)) {
      end = space;
      break;
    }
  }
  return std::string(text::trim(text.substr(start, end - start)));
}

bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
  return components(a) == components(b);
}

bool path_within(const std::filesystem::path& path, const std::filesystem::path& folder) {
  const std::vector<std::string> inner = components(path);
  const std::vector<std::string> outer = components(folder);
  // Compares component prefixes, so a path equal to the folder counts as within it, and "/a/bc" is
  // not within "/a/b".
  return inner.size() >= outer.size() && std::equal(outer.begin(), outer.end(), inner.begin());
}

Result<std::filesystem::path> proxy_path_for_executable(const std::filesystem::path& executable) {
  // Two levels up from the executable is the bundle's Contents folder; a bare name or a file at
  // the root has none.
  const std::filesystem::path macos = executable.parent_path();
  const std::filesystem::path contents = macos.parent_path();
  // The root is its own parent here, but it has no parent folder to go up to.
  if (macos.empty() || macos == executable || contents.empty() || contents == macos) {
    return AppError::component("无法定位 Codex Desktop 连接组件。");
  }
  // For example, "/X.app/Contents/MacOS/app" leads to "/X.app/Contents/Resources/", then the
  // resource folder and the proxy's name.
  return contents / "Resources" / kResourceFolder / kProxyExecutable;
}

Result<std::filesystem::path> proxy_path_for_current_build() {
  return proxy_path_for_executable(VELMO_TRY(platform::own_executable()));
}

Result<void> set_user_environment(std::string_view name, std::optional<std::string_view> value,
                                  tasks::Clock& clock) {
  // The arguments are "setenv NAME VALUE" or "unsetenv NAME"; the change is for the user's launch
  // context, not for this process.
  std::vector<std::string> args = {value ? "setenv" : "unsetenv", std::string(name)};
  if (value) args.emplace_back(*value);
  const process::Completion done =
      VELMO_TRY(platform::tools::run(Tool::Launchctl, std::move(args), kLaunchctlTimeLimit, clock));
  // A timed-out run is reported apart from a failing one.
  if (done.timed_out) return AppError::component("更新 Codex Desktop 连接超时。");
  if (!done.success()) return AppError::component("无法更新当前用户的 Codex Desktop 连接。");
  return ok();
}

std::vector<std::string> desktop_launch_arguments(const std::filesystem::path& bridge,
                                                  std::span<const std::string> environment_names) {
  // The set drops duplicates and sorts, so each variable is cleared once and the arguments come in
  // a fixed order.
  std::set<std::string> cleared(kBridgeVariables.begin(), kBridgeVariables.end());
  for (const std::string& name : environment_names) {
    // Inherited names with the bridge prefix are cleared too, so a variable left from an earlier
    // bridge cannot reach the new app.
    if (name.starts_with(kBridgeVariablePrefix)) cleared.insert(name);
  }
  // Each variable follows "--env"; "NAME=" sets it to an empty value.
  std::vector<std::string> arguments = {
      "-a",
      chatgpt_app().string(),
      "--env",
      std::string(kCodexCliPath) + "=" + text::from_utf8_lossy(bridge.native()),
  };
  for (const std::string& name : cleared) {
    arguments.emplace_back("--env");
    arguments.push_back(name + "=");
  }
  return arguments;
}

std::vector<std::string> environment_names() {
  std::vector<std::string> names;
  // Each entry is NAME=value; an entry without '=' is taken whole as the name.
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    names.emplace_back(text.substr(0, text.find('=')));
  }
  return names;
}

}  // namespace desktop_bridge

using desktop_bridge::Registry;
using json::ordered_json;
using platform::tools::Tool;

// The clock and the processes are kept as pointers, so both must outlive the manager.
DesktopBridgeManager::DesktopBridgeManager(AppPaths paths, std::filesystem::path resource_dir,
                                           tasks::Clock& clock,
                                           desktop_bridge::Processes& processes)
    : m_paths(std::move(paths)),
      m_resource_dir(std::move(resource_dir)),
      m_clock(&clock),
      m_processes(&processes) {}

std::filesystem::path DesktopBridgeManager::bridge_executable() const {
  return m_resource_dir / desktop_bridge::kResourceFolder / desktop_bridge::kBridgeExecutable;
}

std::filesystem::path DesktopBridgeManager::proxy_executable() const {
  return m_resource_dir / desktop_bridge::kResourceFolder / desktop_bridge::kProxyExecutable;
}

Result<void> DesktopBridgeManager::prepare_resources() const {
  // Both executables are handled in turn; the first failure returns, and any change already made
  // to the first stays.
  for (const std::filesystem::path& executable : {bridge_executable(), proxy_executable()}) {
    // Opened once, through a link as any resource may be, so that the mode read and the mode
    // set are those of one file whatever is put at the name in between.
    const fs::UniqueFd file(::open(executable.c_str(), O_PATH | O_CLOEXEC));
    // Any failure to open, such as a missing file, is reported as incomplete components.
    if (!file) return AppError::component("Codex Desktop 连接组件不完整。");
    struct ::stat info {};
    if (::fstat(file.get(), &info) != 0) return AppError::io_errno(errno);
    if (!S_ISREG(info.st_mode)) return AppError::component("Codex Desktop 连接组件不完整。");
    // A bundle another account installed is that account's, and only it may change the mode:
    // asking again would stop every other user's start.
    if ((info.st_mode & 07777) == 0755) continue;
    // A descriptor opened for its path alone takes no fchmod; its /proc name reaches the same
    // file without needing read access to it.
    const std::string opened = "/proc/self/fd/" + std::to_string(file.get());
    // Reached only when the mode bits differ from 0755, setuid, setgid and sticky bits included;
    // for example, 0644 or 04755 both become 0755.
    if (::chmod(opened.c_str(), 0755) != 0) return AppError::io_errno(errno);
  }
  return ok();
}

bool DesktopBridgeManager::resources_ready() const {
  const std::filesystem::path folder = m_resource_dir / desktop_bridge::kResourceFolder;
  // Checks every listed resource, not only the two executables, and only that each is a regular
  // file.
  return std::all_of(
      desktop_bridge::kResources.begin(), desktop_bridge::kResources.end(),
      [&folder](std::string_view name) { return fs::regular_file_at(folder / name); });
}

std::vector<Registry> DesktopBridgeManager::live_registries(std::uint32_t chatgpt_pid) const {
  std::vector<Registry> live;
  std::error_code ec;
  // The error_code form keeps a missing or unreadable folder from throwing; the loop just ends
  // with what it has gathered.
  std::filesystem::directory_iterator it(m_paths.desktop_bridge_dir / "instances", ec);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::filesystem::path& path = it->path();
    if (path.extension() != ".json") continue;
    // Files over kMaxRegistryBytes, unreadable files and files that do not parse are skipped.
    auto text = fs::read_small_file(path, desktop_bridge::kMaxRegistryBytes);
    if (!text.has_value()) continue;
    auto registry = desktop_bridge::parse_registry(*text);
    if (!registry.has_value()) continue;
    // Cheap checks first: each liveness test runs a process.
    if (registry->parent_pid != chatgpt_pid || text::trim(registry->socket_path).empty() ||
        registry->auth_token.empty() || !desktop_bridge::process_alive(registry->pid) ||
        !desktop_bridge::process_alive(registry->child_pid)) {
      continue;
    }
    // The order follows the directory iterator, which is unspecified, so `status` may take any of
    // several live registries as the first.
    live.push_back(std::move(*registry));
  }
  return live;
}

bool DesktopBridgeManager::proxy_confirms(const Registry& registry) const {
  process::Command command = desktop_bridge::hidden_command(proxy_executable());
  command.argv.emplace_back("bridge-status");
  // Bounded by kProxyTimeLimit; a timeout, a failing exit or output that is not a JSON object
  // counts as not confirmed.
  auto done = process::run(command, desktop_bridge::kProxyTimeLimit, *m_clock);
  if (!done.has_value() || !done->success()) return false;
  auto document = json::parse(done->stdout_bytes);
  if (!document.has_value()) return false;
  const ordered_json& answer = document->root();
  if (!answer.is_object()) return false;
  const auto state = answer.find("state");
  const auto bridge_pid = answer.find("bridgePid");
  const auto codex_pid = answer.find("codexPid");
  // Confirmed only when the proxy reports ready for the same bridge and child ids the registry
  // names; a ready answer about another bridge does not count.
  return state != answer.end() && state->is_string() && state->get<std::string>() == "ready" &&
         bridge_pid != answer.end() &&
         desktop_bridge::is_integer_equal(*bridge_pid, registry.pid) && codex_pid != answer.end() &&
         desktop_bridge::is_integer_equal(*codex_pid, registry.child_pid);
}

DesktopBridgeStatus DesktopBridgeManager::status_without_bridge(std::uint32_t chatgpt_pid) const {
  // Empty when ps failed; then neither variable is found and the not-loaded detail is chosen.
  const std::string text = m_processes->command_and_environment(chatgpt_pid);

  const auto restart = [chatgpt_pid](std::string_view detail) {
    return DesktopBridgeStatus{DesktopBridgeState::RestartRequired, std::string(detail),
                               chatgpt_pid};
  };
  const auto cli_path = desktop_bridge::process_environment_value(text, "CODEX_CLI_PATH");
  // An app started with some other CLI path gets the quit-first detail.
  if (cli_path && !desktop_bridge::same_path(*cli_path, bridge_executable())) {
    return restart(desktop_bridge::kDetailQuitFirst);
  }
  // A missing value compares unequal to "1", so only an explicit 1 leads here.
  if (desktop_bridge::process_environment_value(text, desktop_bridge::kBridgeActiveVariable) ==
      "1") {
    return restart(desktop_bridge::kDetailQuitFirst);
  }
  return restart(desktop_bridge::kDetailNotLoaded);
}

DesktopBridgeStatus DesktopBridgeManager::status() const {
  if (!resources_ready()) {
    return {DesktopBridgeState::Unavailable,
            std::string(desktop_bridge::kDetailResourcesIncomplete), std::nullopt};
  }
  // Registries are read only once the app's id is known, since each must name it as parent.
  const std::optional<std::uint32_t> chatgpt = m_processes->chatgpt(*m_clock);
  if (!chatgpt) return {DesktopBridgeState::ChatgptNotRunning, std::nullopt, std::nullopt};

  const std::vector<Registry> live = live_registries(*chatgpt);
  if (live.empty()) return status_without_bridge(*chatgpt);
  const Registry& first = live.front();
  // Only the first live registry is checked for its version and proxy confirmation.
  if (first.protocol_version != desktop_bridge::kProtocolVersion) {
    return {DesktopBridgeState::Incompatible, std::string(desktop_bridge::kDetailIncompatible),
            chatgpt};
  }
  if (proxy_confirms(first)) return {DesktopBridgeState::Ready, std::nullopt, chatgpt};
  return {DesktopBridgeState::RestartRequired, std::string(desktop_bridge::kDetailDisconnected),
          chatgpt};
}

Result<void> DesktopBridgeManager::enable_for_future_launches() const {
  VELMO_TRY(prepare_resources());
  // Checked again after preparing, since preparing never creates files; a missing resource other
  // than the two executables shows up only here.
  if (!resources_ready()) {
    return AppError::component("Codex Desktop 连接组件不完整，请修复 Velmo Desktop。");
  }
  return desktop_bridge::set_user_environment(desktop_bridge::kCodexCliPath,
                                              bridge_executable().native(), *m_clock);
}

Result<void> DesktopBridgeManager::disable_for_future_launches() const {
  return desktop_bridge::set_user_environment(desktop_bridge::kCodexCliPath, std::nullopt,
                                              *m_clock);
}

bool DesktopBridgeManager::enabled_for_future_launches() const {
  auto done =
      platform::tools::run(Tool::Launchctl, {"getenv", std::string(desktop_bridge::kCodexCliPath)},
                           desktop_bridge::kLaunchctlTimeLimit, *m_clock);
  if (!done.has_value() || !done->success()) return false;
  const std::string decoded = text::from_utf8_lossy(done->stdout_bytes);
  const std::string_view value = text::trim(decoded);
  if (value.empty()) return false;
  // Either the bundled bridge itself or any path under the bridge folder's binaries counts as
  // enabled.
  const std::filesystem::path path(value);
  return desktop_bridge::same_path(path, bridge_executable()) ||
         desktop_bridge::path_within(path, m_paths.desktop_bridge_dir / "binaries");
}

Result<DesktopBridgeStatus> DesktopBridgeManager::open_chatgpt_and_wait(
    std::stop_token stop) const {
  DesktopBridgeStatus current = status();
  // An app that is already running is not opened again; its current status is returned as it is.
  if (current.chatgpt_pid) return current;

  const process::Completion opened =
      VELMO_TRY(platform::tools::run(Tool::Open,
                                     desktop_bridge::desktop_launch_arguments(
                                         bridge_executable(), desktop_bridge::environment_names()),
                                     desktop_bridge::kOpenTimeLimit, *m_clock));
  if (opened.timed_out) return AppError::component("打开 Codex Desktop 超时。");
  if (!opened.success()) return AppError::component("无法打开 Codex Desktop。");

  // Polls every kPollInterval until Ready or Incompatible, the kLaunchWait deadline, or a stop.
  // None of these is an error: the last status is returned.
  const tasks::Clock::TimePoint deadline = m_clock->now() + desktop_bridge::kLaunchWait;
  for (;;) {
    current = status();
    if (current.state == DesktopBridgeState::Ready ||
        current.state == DesktopBridgeState::Incompatible) {
      return current;
    }
    if (m_clock->now() >= deadline) return current;
    if (tasks::sleep_for(*m_clock, desktop_bridge::kPollInterval, stop) ==
        tasks::WaitResult::Stopped) {
      return current;
    }
  }
}

Result<DesktopBridgeStatus> DesktopBridgeManager::open_with_bridge(std::stop_token stop) const {
  // Enabled first, so the variable is in place for this launch and for later ones.
  VELMO_TRY(enable_for_future_launches());
  const DesktopBridgeStatus opened = VELMO_TRY(open_chatgpt_and_wait(stop));
  if (opened.state != DesktopBridgeState::Ready) return opened;
  // A bridge that has just answered may still be settling; a later read confirms it.
  for (int read = 0; read < desktop_bridge::kConfirmReads; ++read) {
    DesktopBridgeStatus confirmed = status();
    if (confirmed.state == DesktopBridgeState::Ready) return confirmed;
    if (tasks::sleep_for(*m_clock, desktop_bridge::kPollInterval, stop) ==
        tasks::WaitResult::Stopped) {
      break;
    }
  }
  // When no later read is Ready, the first Ready answer is returned all the same.
  return opened;
}

}  // namespace velmo
