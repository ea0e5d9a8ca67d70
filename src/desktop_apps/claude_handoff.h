#pragma once

// Launcher mode: the desktop executable standing in for the agent runtime's Claude Code command.
//
// The runtime starts the executable with "--velmo-claude-launcher" first, followed by the
// arguments meant for Claude Code. Launcher mode finds the Claude Code executable (the engine),
// preferring the one that ships inside Claude Desktop, and either replaces itself with it
// (passthrough) or, for a streamed conversation, runs it as a child and hands the conversation
// between the phone and Claude Desktop (claude_handoff_run.h).
//
// Launcher mode opens no window and touches nothing of the desktop application. Its own
// messages go to standard error; nothing of its own is ever written to standard output, which
// carries only the engine's lines.
//
// This header holds the entry, the engine lookup, the transcript lookup and the flag functions
// that the conversation code reuses. Arguments are operating-system strings (any bytes); flag
// comparisons decode them lossily as UTF-8 and never change them.

#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/fs.h"
#include "core/tasks.h"
#include "platform/process_table.h"

namespace velmo::claude_handoff {

inline constexpr std::string_view kLauncherFlag = "--velmo-claude-launcher";

// What launcher mode reads from and writes to outside itself. Tests replace each part; the
// streams are plain descriptors because the conversation moves bytes through them unbuffered.
struct Context {
  tasks::Clock* clock = &tasks::real_clock();
  platform::ProcessTable* processes = &platform::system_process_table();
  int input = STDIN_FILENO;
  int output = STDOUT_FILENO;
  int error = STDERR_FILENO;
};

// `args` is the whole command line, program path first. None when the first argument is not
// exactly the launcher flag; otherwise launcher mode runs to its end and this is its exit code:
// 127 without an engine, 126 when the engine cannot be started, else the conversation's code.
// After a successful passthrough it does not return at all.
std::optional<int> run_if_requested(std::span<const std::string> args, const Context& context = {});

// 1 to 128 bytes, each an ASCII letter, digit or "-".
bool is_session_id(std::string_view text);

// The value given to the first argument that matches one of `names`: "--name value" (none when
// there is no next argument or the next one is a non-empty text starting with "-") or
// "--name=value" (the rest, whatever it is). The search ends at the first matching argument.
std::optional<std::string> flag_value(std::span<const std::string> args,
                                      std::span<const std::string_view> names);
// Whether some argument is one of `names` or starts with one of them followed by "=".
bool has_flag(std::span<const std::string> args, std::span<const std::string_view> names);

// Claude Desktop's two engine folders below the home folder ("Claude-3p" first, then
// "Claude"); empty when the home folder is unknown.
std::vector<std::filesystem::path> desktop_engine_roots();
// The folders that hold them: Claude Desktop's two data folders, in the same order.
std::vector<std::filesystem::path> desktop_data_roots();

// The engine to run: `VELMO_CLAUDE_BINARY` when it names a regular file; else the newest engine
// of Claude Desktop; else the first regular file of "~/.local/bin/claude",
// "/opt/homebrew/bin/claude", "/usr/local/bin/claude". Every file-system error counts as absence.
std::optional<std::filesystem::path> resolve_engine();
// The executable of the highest version folder in any of `roots`; on equal versions the one met
// later wins.
std::optional<std::filesystem::path> newest_engine_in(std::span<const std::filesystem::path> roots);
// The executable inside one version folder: directly inside, else in the content-hash subfolder
// that Claude Desktop verified, else the one modified last.
std::optional<std::filesystem::path> engine_in_version(const std::filesystem::path& version_dir);
// Whether `path` lies inside one of the engine folders, by whole components. The path counts
// as given (an engine reached through a link from elsewhere is not Claude Desktop's); the
// folders count as given and with their symbolic links resolved, since the process table names
// a running engine by its resolved path (a home folder reached through a link, say).
bool is_desktop_engine(const std::filesystem::path& path);
// The same against `roots` as `desktop_engine_roots_to_compare` gives them, for many paths.
bool is_desktop_engine(const std::filesystem::path& path,
                       std::span<const std::filesystem::path> roots);
// The engine folders as given, then those whose resolved form differs.
std::vector<std::filesystem::path> desktop_engine_roots_to_compare();

// The version a folder name stands for ("2.1.0"), or none ("3", "2.1.3-beta", "latest").
std::optional<std::vector<std::uint64_t>> parse_version(std::string_view name);

// Claude Code's configuration folder: an absolute `CLAUDE_CONFIG_DIR`, else "~/.claude".
std::optional<std::filesystem::path> claude_config_dir();
// The session's transcript, "<session>.jsonl" in the first project folder that holds one.
std::optional<std::filesystem::path> find_transcript(std::string_view session);

// Replaces the process with the engine (same process id, environment, working folder and
// standard streams). Returns only when that failed, after writing "Claude Code: <engine>:
// <system error>" to standard error.
void run_passthrough(const std::filesystem::path& engine, std::span<const std::string> args,
                     const Context& context = {});

// A folder's entries in the system's order; an unreadable folder has none, and an entry that
// cannot be read ends the listing there.
std::vector<std::filesystem::path> folder_entries(const std::filesystem::path& dir);

// Opens one of another program's files for reading, but only a regular file: a FIFO or a device
// in its place would hold the launcher in the open or in a read for as long as nobody writes.
// Not valid when the file is not a regular one or cannot be opened.
fs::UniqueFd open_regular_file(const std::filesystem::path& path);
// The whole of such a file; none when it is not a regular file or cannot be read.
std::optional<std::string> read_regular_file(const std::filesystem::path& path);

// Writes all of `bytes` to `fd`, retrying interrupted and partial writes and waiting while a
// non-blocking descriptor is full; false on an error.
bool write_fully(int fd, std::string_view bytes);

}  // namespace velmo::claude_handoff
