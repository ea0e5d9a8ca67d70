// The background service's property list, the environment of direct runtime runs, the
// runtime's account query and the installation check.

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "core/fs.h"
#include "core/process.h"
#include "core/text.h"
#include "runtime/service.h"

namespace velmo {
namespace {

// Builds the background service's property list, re-checks an installed one, and runs the runtime
// directly. write_macos_plist gathers paths through m_links and m_paths and renders the list with
// render_macos_plist, which places every value through entry. installation_points_to_runtime and
// bridge_proxy_is_current search the installed list for fragments built by those same helpers, so
// both sides match byte for byte. environment supplies most of the same variables to direct runs
// through run_kestrin. account_status reads the last JSON line of that output and falls back to
// whether an access key file exists.
constexpr std::string_view kServicePath =
    "/Applications/ChatGPT.app/Contents/Resources/cua_node/bin:/opt/homebrew/bin:"
    "/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin";
constexpr std::string_view kServerId = "velmo";
constexpr std::string_view kReleaseChannel = "dev";

// Lossy conversion: invalid UTF-8 is replaced rather than rejected. The same conversion is used
// when writing and when matching, so a path always compares equal to its earlier rendering.
std::string text_of(const std::filesystem::path& path) {
  return text::from_utf8_lossy(path.native());
}

// `<key>name</key><string>value</string>`, both escaped.
std::string entry(std::string_view name, std::string_view value) {
  return "<key>" + service::xml_escape(name) + "</key><string>" + service::xml_escape(value) +
         "</string>";
}

std::string path_entry(std::string_view name, const std::filesystem::path& value) {
  return entry(name, text_of(value));
}

// Gives no value when no home directory is known; each caller decides its own fallback.
std::optional<std::filesystem::path> home_dir() {
  auto home = paths::home_dir();
  if (!home.has_value()) return std::nullopt;
  return *home;
}

// Returns nullptr both for a non-object and for a missing key, so account_status_from can probe
// nested fields of any parsed shape without throwing.
const json::ordered_json* member(const json::ordered_json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

}  // namespace

namespace service {

// Unlike claude_launcher_path, this never fails: with no home directory it falls back to "/",
// giving /Library/LaunchAgents/<label>.plist.
std::filesystem::path macos_plist_path() {
  std::filesystem::path home = home_dir().value_or("/");
  return home / "Library" / "LaunchAgents" / (std::string(kLabel) + ".plist");
}

std::optional<std::filesystem::path> claude_launcher_path() {
  auto home = home_dir();
  if (!home) return std::nullopt;
  return *home / "Library" / "Application Support" / "VelmoDesktop" / "kestrin" / "claude-launcher";
}

// Replaces the five XML predefined entities and copies every other byte unchanged, so "a&b<c"
// becomes "a&amp;b&lt;c". reserve is only a lower bound; escaped characters grow the output past
// it.
std::string xml_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Writes the same path under all four names, overwriting any earlier values. If no binary was
// resolved, nothing is added.
void insert_codex_binary_overrides(Overrides& overrides,
                                   const std::optional<std::filesystem::path>& codex) {
  if (!codex) return;
  std::string value = text_of(*codex);
  for (const char* name : {"KESTRIN_CODEX_PATH", "KESTRIN_CODEX_APP_SERVER_BIN",
                           "KESTRIN_CODEX_TUI_BIN", "DERID_CODEX_TUI_BIN"}) {
    overrides[name] = value;
  }
}

void insert_claude_binary_override(Overrides& overrides,
                                   const std::optional<std::filesystem::path>& script) {
  if (script) overrides["KESTRIN_CLAUDE_PATH"] = text_of(*script);
}

// Layout is fixed: launcher plus the arguments daemon start-sync --takeover, an environment dict,
// RunAtLoad and KeepAlive, and the two log paths under kestrin_dir/logs. Override entries are
// joined by newlines with none trailing, so "A"=1 and "B"=2 become two lines.
std::string render_macos_plist(const PlistValues& v) {
  const std::string relay(kRelayBaseUrl);
  std::string overrides;
  for (const auto& [name, value] : v.overrides) {
    if (!overrides.empty()) overrides += "\n";
    overrides += entry(name, value);
  }
  const std::filesystem::path logs = v.kestrin_dir / "logs";
  std::string out;
  out += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  out +=
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n";
  out += "<plist version=\"1.0\"><dict>\n";
  out += "<key>Label</key><string>" + std::string(kLabel) + "</string>\n";
  out += "<key>ProgramArguments</key><array><string>" + xml_escape(text_of(v.launcher)) +
         "</string><string>daemon</string><string>start-sync</string><string>--takeover</string>"
         "</array>\n";
  out += "<key>EnvironmentVariables</key><dict>\n";
  out += entry("PATH", kServicePath) + "\n";
  out += entry("VELMO_KESTRIN_NODE", runtime::node_executable().string()) + "\n";
  out += path_entry("KESTRIN_HOME_DIR", v.kestrin_dir) +
         entry("KESTRIN_ACTIVE_SERVER_ID", kServerId) + "\n";
  out += entry("KESTRIN_SERVER_URL", relay) + entry("KESTRIN_PUBLIC_SERVER_URL", relay) + "\n";
  out += entry("KESTRIN_WEBAPP_URL", relay) +
         entry("KESTRIN_PUBLIC_RELEASE_CHANNEL", kReleaseChannel) + "\n";
  out += entry("KESTRIN_NO_BROWSER_OPEN", "1") + entry("KESTRIN_DAEMON_WAIT_FOR_AUTH", "1") + "\n";
  out += entry("KESTRIN_DAEMON_WAIT_FOR_AUTH_TIMEOUT_MS", "0") + "\n";
  out += path_entry("CODEX_HOME", v.codex_dir) +
         path_entry("CODEX_SQLITE_HOME", v.codex_sqlite_dir) + "\n";
  out += path_entry("KESTRIN_CODEX_SESSIONS_DIR", v.codex_dir / "sessions") + "\n";
  // When there are no overrides this adds an empty line, which the property list format ignores.
  out += overrides + "\n";
  out += path_entry("VELMO_CODEX_DESKTOP_BRIDGE_PROXY", v.bridge_proxy) + "\n";
  out += path_entry("VELMO_CODEX_BRIDGE_STATE_DIR", v.desktop_bridge_dir) + "\n";
  out += "</dict><key>RunAtLoad</key><true/><key>KeepAlive</key><true/>\n";
  out += "<key>StandardOutPath</key><string>" + xml_escape(text_of(logs / "daemon.stdout.log")) +
         "</string><key>StandardErrorPath</key><string>" +
         xml_escape(text_of(logs / "daemon.stderr.log")) + "</string>\n";
  out += "</dict></plist>\n";
  return out;
}

// Checks by substring search for exact rendered fragments rather than by parsing: the launcher
// path, all four binary names set to codex, and the bridge state dir. The proxy path is not
// checked here; bridge_proxy_is_current covers it.
bool macos_plist_matches_current_installation(
    std::string_view plist, const std::filesystem::path& launcher,
    const std::filesystem::path& codex, const std::optional<std::filesystem::path>& claude_script,
    const std::filesystem::path& desktop_bridge_dir) {
  auto holds = [&](const std::string& part) { return plist.find(part) != std::string_view::npos; };
  if (!holds("<key>ProgramArguments</key><array><string>" + xml_escape(text_of(launcher)) +
             "</string>")) {
    return false;
  }
  for (const char* name : {"KESTRIN_CODEX_PATH", "KESTRIN_CODEX_APP_SERVER_BIN",
                           "KESTRIN_CODEX_TUI_BIN", "DERID_CODEX_TUI_BIN"}) {
    if (!holds(path_entry(name, codex))) return false;
  }
  if (claude_script) {
    if (!holds(path_entry("KESTRIN_CLAUDE_PATH", *claude_script))) return false;
  } else if (holds("<key>KESTRIN_CLAUDE_PATH</key>")) {
    return false;
  }
  return holds(path_entry("VELMO_CODEX_BRIDGE_STATE_DIR", desktop_bridge_dir));
}

// Splits on '\n', drops a trailing '\r' from each line, then tries lines from last to first and
// returns the first that parses. For "log\n{\"data\":{}}\n", the JSON line wins and the trailing
// newline adds no empty line. Empty text yields nothing.
std::optional<json::ordered_json> last_json(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    auto parsed = json::parse(*it);
    if (parsed.has_value()) return std::move(*parsed).take_root();
  }
  return std::nullopt;
}

AccountStatus account_status_from(const json::ordered_json& value) {
  if (const auto* data = member(value, "data")) {
    if (const auto* authenticated = member(*data, "authenticated");
        authenticated != nullptr && authenticated->is_boolean() && authenticated->get<bool>()) {
      return AccountStatus::Authenticated;
    }
  }
  if (const auto* error = member(value, "error")) {
    if (const auto* code = member(*error, "code");
        code != nullptr && code->is_string() && code->get<std::string>() == "not_authenticated") {
      return AccountStatus::SignedOut;
    }
  }
  return AccountStatus::Unknown;
}

}  // namespace service

// Resolves the proxy before touching disk, so a failure there creates nothing. The script is
// written before the list that names it.
Result<void> ServiceController::write_macos_plist() const {
  std::filesystem::path proxy = VELMO_TRY(m_links.bridge_proxy_path());
  const std::filesystem::path logs = m_paths.kestrin_dir / "logs";
  const std::filesystem::path plist = service::macos_plist_path();
  VELMO_TRY(fs::system_file_ops().create_directories(plist.parent_path()));
  VELMO_TRY(fs::system_file_ops().create_directories(logs));

  service::Overrides overrides;
  service::insert_codex_binary_overrides(overrides, m_links.resolve_codex_binary());
  std::optional<std::filesystem::path> script = service::claude_launcher_path();
  if (m_links.resolve_claude_engine()) {
    // An engine exists but there is nowhere to put its script, so this fails instead of writing a
    // list without it.
    if (!script) return AppError::invalid("无法确定 Claude Code 的用户目录。");
    std::filesystem::path self = VELMO_TRY(m_links.current_executable());
    // Executable before it takes its place: the service may run it at any moment.
    const std::string text = m_links.claude_launcher_script(self);
    const fs::FileWrite write{*script, text, fs::Access::Program, fs::Links::Replace};
    VELMO_TRY(fs::atomic_write_all(std::span(&write, 1)));
    service::insert_claude_binary_override(overrides, script);
  } else if (script) {
    // No engine: a script left from an earlier run must not be named again.
    ::unlink(script->c_str());
  }

  // Positional initialisation, so these must stay in PlistValues' member order.
  service::PlistValues values{
      m_executable,     m_paths.kestrin_dir,        m_paths.codex_dir,   m_paths.codex_sqlite_dir,
      std::move(proxy), m_paths.desktop_bridge_dir, std::move(overrides)};
  return service::atomic_write(plist, service::render_macos_plist(values), fs::system_file_ops(),
                               fs::Links::Replace);
}

// Compared with the installed list, this leaves out PATH, VELMO_KESTRIN_NODE and the wait-for-auth
// variables. The proxy is set only when it resolves to an existing regular file.
std::map<std::string, std::string> ServiceController::environment() const {
  const std::string relay(service::kRelayBaseUrl);
  std::map<std::string, std::string> env = {
      {"KESTRIN_HOME_DIR", text_of(m_paths.kestrin_dir)},
      {"KESTRIN_ACTIVE_SERVER_ID", std::string(kServerId)},
      {"KESTRIN_SERVER_URL", relay},
      {"KESTRIN_PUBLIC_SERVER_URL", relay},
      {"KESTRIN_WEBAPP_URL", relay},
      {"KESTRIN_PUBLIC_RELEASE_CHANNEL", std::string(kReleaseChannel)},
      {"KESTRIN_NO_BROWSER_OPEN", "1"},
      {"CODEX_HOME", text_of(m_paths.codex_dir)},
      {"CODEX_SQLITE_HOME", text_of(m_paths.codex_sqlite_dir)},
      {"KESTRIN_CODEX_SESSIONS_DIR", text_of(m_paths.codex_dir / "sessions")},
      {"VELMO_CODEX_BRIDGE_STATE_DIR", text_of(m_paths.desktop_bridge_dir)},
  };
  if (auto proxy = m_links.bridge_proxy_path(); proxy.has_value() && fs::regular_file_at(*proxy)) {
    env["VELMO_CODEX_DESKTOP_BRIDGE_PROXY"] = text_of(*proxy);
  }
  service::insert_codex_binary_overrides(env, m_links.resolve_codex_binary());
  // Added whenever the script path can be derived, without checking the engine or whether the file
  // exists.
  service::insert_claude_binary_override(env, service::claude_launcher_path());
  return env;
}

// Closes stdin so the child cannot block waiting for input. On failure the error carries stderr,
// or stdout when stderr is blank, after service::redact.
Result<std::string> ServiceController::run_kestrin(const std::vector<std::string>& arguments,
                                                   tasks::Clock::Duration time_limit) const {
  process::Command command;
  command.argv.push_back(m_executable.string());
  command.argv.insert(command.argv.end(), arguments.begin(), arguments.end());
  for (const auto& [name, value] : environment())
    command.env.set(name, value);
  command.env.set("VELMO_KESTRIN_NODE", runtime::node_executable().string());
  command.stdin_mode = process::Stdin::Closed;
  process::Completion done = VELMO_TRY(process::run(command, time_limit, *m_clock));
  if (done.timed_out) return AppError::service("Velmo 后台服务操作超时。");
  if (!done.success()) {
    std::string err = text::from_utf8_lossy(done.stderr_bytes);
    if (text::trim(err).empty()) err = text::from_utf8_lossy(done.stdout_bytes);
    return AppError::service(service::redact(err));
  }
  return text::from_utf8_lossy(done.stdout_bytes);
}

std::filesystem::path ServiceController::access_key_path() const {
  return remote_agent::access_key_path(m_paths);
}

// The fallback is used whenever the runtime is missing, fails, or prints no JSON line: Unknown if
// an access key file exists, otherwise SignedOut.
AccountStatus ServiceController::account_status() const {
  AccountStatus fallback =
      fs::regular_file_at(access_key_path()) ? AccountStatus::Unknown : AccountStatus::SignedOut;
  if (!fs::regular_file_at(m_executable)) return fallback;
  auto output = run_kestrin({"auth", "status", "--json"}, service::kAccountQueryLimit);
  if (!output.has_value()) return fallback;
  auto value = service::last_json(*output);
  if (!value) return fallback;
  return service::account_status_from(*value);
}

bool ServiceController::account_connected() const {
  return account_status() == AccountStatus::Authenticated;
}

// Every required part must be present: the runtime, the installed list and a resolved binary. When
// the engine resolves and a script path exists, the script on disk must equal freshly generated
// text for the current executable. Otherwise expected_claude stays empty, and the list must not
// name a script.
bool ServiceController::installation_points_to_runtime() const {
  if (!fs::regular_file_at(m_executable)) return false;
  auto plist = fs::read_file(service::macos_plist_path());
  if (!plist.has_value()) return false;
  std::optional<std::filesystem::path> codex = m_links.resolve_codex_binary();
  if (!codex) return false;
  std::optional<std::filesystem::path> expected_claude;
  if (m_links.resolve_claude_engine()) {
    if (auto script = service::claude_launcher_path()) {
      auto self = m_links.current_executable();
      if (!self.has_value()) return false;
      auto written = fs::read_file(*script);
      if (!written.has_value() || *written != m_links.claude_launcher_script(*self)) return false;
      expected_claude = *script;
    }
  }
  return service::macos_plist_matches_current_installation(text::from_utf8_lossy(*plist),
                                                           m_executable, *codex, expected_claude,
                                                           m_paths.desktop_bridge_dir);
}

// Matches the escaped proxy path anywhere in the list, not under a particular key.
bool ServiceController::bridge_proxy_is_current() const {
  auto proxy = m_links.bridge_proxy_path();
  if (!proxy.has_value()) return false;
  auto plist = fs::read_file(service::macos_plist_path());
  if (!plist.has_value()) return false;
  return text::from_utf8_lossy(*plist).find(service::xml_escape(text_of(*proxy))) !=
         std::string::npos;
}

// Descriptive only: reports the label, paths and relay address with fixed step texts, and reads
// nothing from disk.
ServicePlan ServiceController::plan() const {
  return {std::string(service::kLabel),
          text_of(m_executable),
          text_of(m_paths.codex_dir),
          text_of(m_paths.codex_sqlite_dir),
          std::string(service::kRelayBaseUrl),
          {"注册当前用户低权限登录任务", "使用 Velmo Desktop 无界面 Runner",
           "启动固定版本远程服务并等待上线"}};
}

}  // namespace velmo
