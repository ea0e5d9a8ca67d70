#pragma once

// Finding the coding agents' executables, asking them for their version, and the small shell
// script through which the background runtime starts Claude Code.
//
// The lookups touch the file system and `cli_version` waits for a child process: callers that
// must not block (the page's commands) run them on the blocking pool.

#include <filesystem>
#include <optional>
#include <string>

#include "core/tasks.h"

namespace velmo::codex_probe {

// The Codex executable: `VELMO_CODEX_BINARY` when it names a regular file (symbolic links
// followed), else the first regular file of the two places inside the ChatGPT application
// ("Contents/Resources/codex-cli/CodexCLI.app/Contents/MacOS/codex", then
// "Contents/Resources/codex"); none otherwise. No search of PATH, no check of the execute bit.
std::optional<std::filesystem::path> resolve_codex_binary();

// The Claude Code engine that launcher mode would run (`claude_handoff::resolve_engine`).
std::optional<std::filesystem::path> resolve_claude_binary();

// Runs `executable --version` (standard input from the null device, standard error discarded)
// for at most 10 s on `clock`, and answers the first line of what it printed, trimmed. None
// when it cannot be started, runs past the limit (it is killed, with what it started, and
// reaped), or prints no text on its first line. The exit status is not looked at.
std::optional<std::string> cli_version(const std::filesystem::path& executable,
                                       tasks::Clock& clock = tasks::real_clock());

// The Claude launcher script for the desktop executable at `desktop_app`: the path, decoded as
// UTF-8 with invalid sequences replaced, stands between the apostrophes of `app='…'`, each
// apostrophe in it written as '\''. Nothing else of the script depends on the path.
std::string claude_launcher_script(const std::filesystem::path& desktop_app);

}  // namespace velmo::codex_probe
