/*
 * Answers which processes use a folder, from one snapshot of the process table, and whether any of
 * them is more than a control process. create lists every process with its arguments and builds
 * the comparison keys of each executable and argument in a vector parallel to the processes, so
 * later queries only compare text. users_of matches a folder's key against those keys and skips
 * this process. has_live_sessions calls users_of for each folder and returns at the first user
 * that is_control_process does not recognise.
 */
#include "runtime/process_scan.h"

#include <unistd.h>

#include <algorithm>
#include <utility>

#include "agents/codex_runtime.h"
#include "core/text.h"

namespace velmo {
namespace {

// An argument in the form its key is searched in: no trimming, nothing removed at the end.
std::string argument_key(std::string_view argument) {
  // Invalid UTF-8 is replaced first, as in the folder keys the result is compared with.
  std::string key = text::from_utf8_lossy(argument);
  for (char& c : key) {
    if (c == '/') {
      // Both separators become "\", so "C:/Work/Repo" and "c:\work\repo" give the same key
      // "c:\work\repo".
      c = '\\';
    } else {
      c = text::ascii_lower(c);
    }
  }
  return key;
}

// Whether the argument names the folder: the key followed by the end of the argument, a space,
// a quote or a separator, at any of its occurrences.
bool argument_names(std::string_view argument, std::string_view key) {
  // Each occurrence is tried, since an early one may be only a prefix. In "c:\a\repos;c:\a\repo"
  // with key "c:\a\repo", the first is followed by "s" and fails, and the second reaches the end
  // and matches.
  for (std::size_t at = argument.find(key); at != std::string_view::npos;
       at = argument.find(key, at + 1)) {
    std::size_t after = at + key.size();
    if (after == argument.size()) return true;
    char next = argument[after];
    // A "\" after the key means something inside the folder is named. Any other character, such as
    // a letter, "=" or ";", means a different name.
    if (next == ' ' || next == '"' || next == '\'' || next == '\\') return true;
  }
  return false;
}

bool key_is_within(std::string_view key, std::string_view folder_key) {
  // An empty folder key would be a prefix of every key, so it never matches.
  if (folder_key.empty()) return false;
  if (key == folder_key) return true;
  // The separator check keeps "c:\ab" from counting as inside "c:\a", while "c:\a\b" does count.
  return key.size() > folder_key.size() && key.starts_with(folder_key) &&
         key[folder_key.size()] == '\\';
}

}  // namespace

namespace process_scan {

bool path_is_within(const std::filesystem::path& path, const std::filesystem::path& folder) {
  return key_is_within(codex_runtime::path_key(path), codex_runtime::path_key(folder));
}

bool is_control_process(const std::optional<std::filesystem::path>& executable,
                        const std::vector<std::string>& arguments,
                        const std::vector<std::string>& names) {
  if (std::find(arguments.begin(), arguments.end(), "--velmo-agent-runner") != arguments.end()) {
    return true;
  }
  // The pair must be adjacent and in this order. The bound keeps arguments[i + 1] in range, and an
  // empty list runs no iteration.
  for (std::size_t i = 0; i + 1 < arguments.size(); ++i) {
    if (arguments[i] == "daemon" && arguments[i + 1] == "start-sync") return true;
  }
  // With no known executable, or with two or more arguments, only the two argument forms above can
  // mark a control process.
  if (!executable || arguments.size() >= 2) return false;
  std::string name = executable->filename().native();
  if (!text::is_valid_utf8(name)) return false;
  return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace process_scan

Result<ProcessScan> ProcessScan::create(platform::ProcessTable& table) {
  // A failed listing is returned as the error, and no partial snapshot is built.
  auto listed = VELMO_TRY(table.list(platform::ProcessDetail::Arguments));
  std::vector<Process> processes;
  std::vector<Keys> keys;
  processes.reserve(listed.size());
  keys.reserve(listed.size());
  for (platform::ProcessInfo& info : listed) {
    // Every folder of a routine is asked about against this one snapshot, so each key is made
    // once here rather than once per folder.
    Keys k;
    // The key is taken before the executable is moved into the Process below. A process with no
    // known executable can match only through its arguments.
    if (info.executable) k.executable = codex_runtime::path_key(*info.executable);
    k.arguments.reserve(info.arguments.size());
    for (const std::string& arg : info.arguments)
      k.arguments.push_back(argument_key(arg));
    keys.push_back(std::move(k));
    processes.push_back(
        {info.pid, std::move(info.executable), std::move(info.arguments), info.start_time});
  }
  // The own id is kept so that users_of leaves this process out.
  return ProcessScan(std::move(processes), std::move(keys), ::getpid());
}

std::vector<pid_t> ProcessScan::users_of(const std::filesystem::path& folder) const {
  std::vector<pid_t> users;
  std::string key = codex_runtime::path_key(folder);
  // An empty key would match every process, so the result is empty instead.
  if (key.empty()) return users;
  for (std::size_t i = 0; i < m_processes.size(); ++i) {
    const Process& process = m_processes[i];
    const Keys& keys = m_keys[i];
    if (process.pid == m_self) continue;
    bool user = (keys.executable && key_is_within(*keys.executable, key)) ||
                std::any_of(keys.arguments.begin(), keys.arguments.end(),
                            [&](const std::string& arg) { return argument_names(arg, key); });
    // A pid listed twice in the snapshot is reported once.
    if (user && std::find(users.begin(), users.end(), process.pid) == users.end()) {
      users.push_back(process.pid);
    }
  }
  return users;
}

bool ProcessScan::has_live_sessions(const std::vector<std::filesystem::path>& folders,
                                    const std::vector<std::string>& names) const {
  for (const auto& folder : folders) {
    for (pid_t pid : users_of(folder)) {
      // users_of returns only pids, so the Process is looked up again. With a duplicated pid, the
      // first entry is the one judged.
      auto found = std::find_if(m_processes.begin(), m_processes.end(),
                                [pid](const Process& p) { return p.pid == pid; });
      if (found == m_processes.end()) continue;
      std::vector<std::string> arguments;
      arguments.reserve(found->arguments.size());
      // The arguments are made valid text without the lower-casing and separator change of the
      // keys, so the flags are compared exactly.
      for (const std::string& arg : found->arguments)
        arguments.push_back(text::from_utf8_lossy(arg));
      // Control processes are skipped and the search goes on. Any other user ends it.
      if (!process_scan::is_control_process(found->executable, arguments, names)) return true;
    }
  }
  return false;
}

}  // namespace velmo
