/*
 * Locates the Codex and Claude Code executables, asks a command-line tool for its version line,
 * and fills in the Claude launcher shell script. The Codex lookup tries an environment override,
 * then two fixed paths inside ChatGPT.app; the Claude lookup defers to claude_handoff. cli_version
 * runs a child process under a ten-second limit measured on the given clock.
 * claude_launcher_script substitutes a single-quoted path into the fixed kLauncherTemplate.
 */
#include "agents/codex_probe.h"

#include <chrono>
#include <cstdlib>
#include <string_view>
#include <system_error>

#include "core/fs.h"
#include "core/process.h"
#include "core/text.h"
#include "desktop_apps/claude_handoff.h"
#include "platform/tools.h"

namespace velmo::codex_probe {
namespace {

// The time limit passed to process::run in cli_version.
constexpr auto kVersionLimit = std::chrono::seconds(10);
// Appears once in the template, inside app='…'; claude_launcher_script replaces only its first
// occurrence.
constexpr std::string_view kPlaceholder = "@DESKTOP_APP@";

// Runs the desktop application in launcher mode while it is installed; once it has been
// removed, finds Claude Code by itself the way launcher mode would. The folder listing may fail
// (a folder Claude Desktop never made): under `set -e`, dash and bash in POSIX mode end the
// listing's subshell at a failing command, so a failure there must not end the search.
constexpr std::string_view kLauncherTemplate = R"SCRIPT(#!/bin/sh
set -eu

# Velmo Desktop's Claude launcher keeps the phone and Claude Desktop from writing
# to the same conversation at once. The path is filled in when Velmo Desktop
# installs the service.
app='@DESKTOP_APP@'
if [ -x "$app" ]; then
  exec "$app" --velmo-claude-launcher "$@"
fi

# Velmo Desktop was removed: run Claude Code directly. Resolve it at invocation
# time so native auto-updates do not leave the daemon pointing at a removed
# versioned executable.
latest=$(
  for root in "$HOME/Library/Application Support/Claude-3p/claude-code" \
    "$HOME/Library/Application Support/Claude/claude-code"; do
    find "$root" -mindepth 1 -maxdepth 1 -type d -print 2>/dev/null || true
  done |
    while IFS= read -r directory; do
      version=${directory##*/}
      if [ "$version" != "${version#*.}" ]; then
        # Newer Claude Desktop releases keep it one level deeper, under a
        # content hash; prefer a copy Claude Desktop has verified.
        binary="$directory/claude.app/Contents/MacOS/claude"
        if [ ! -x "$binary" ]; then
          binary=
          for hashed in "$directory"/*/claude.app/Contents/MacOS/claude; do
            [ -x "$hashed" ] || continue
            binary=$hashed
            [ -f "${hashed%/claude.app/Contents/MacOS/claude}/.verified" ] && break
          done
        fi
        if [ -n "$binary" ] && [ -x "$binary" ]; then
          printf '%s\t%s\n' "$version" "$binary"
        fi
      fi
    done |
    sort -V -k1,1 |
    tail -n 1 |
    cut -f2-
)

if [ -z "$latest" ]; then
  for candidate in "$HOME/.local/bin/claude" /opt/homebrew/bin/claude /usr/local/bin/claude; do
    if [ -x "$candidate" ]; then
      latest=$candidate
      break
    fi
  done
fi

if [ -z "$latest" ]; then
  echo "Claude Code is not installed." >&2
  exit 127
fi

exec "$latest" "$@"
)SCRIPT";

}  // namespace

std::optional<std::filesystem::path> resolve_codex_binary() {
  // An override that is set but does not name a regular file is not an error; the search falls
  // through to the ChatGPT application paths.
  if (const char* value = std::getenv("VELMO_CODEX_BINARY"); value != nullptr) {
    std::filesystem::path path(value);
    if (fs::regular_file_at(path)) return path;
  }
  const std::filesystem::path app = platform::tools::applications_root() / "ChatGPT.app";
  // Order matters: when both files exist, the nested CodexCLI.app executable wins over
  // Contents/Resources/codex.
  for (const auto* inside : {"Contents/Resources/codex-cli/CodexCLI.app/Contents/MacOS/codex",
                             "Contents/Resources/codex"}) {
    std::filesystem::path candidate = app / inside;
    if (fs::regular_file_at(candidate)) return candidate;
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> resolve_claude_binary() {
  return claude_handoff::resolve_engine();
}

std::optional<std::string> cli_version(const std::filesystem::path& executable,
                                       tasks::Clock& clock) {
  process::Command command;
  command.argv = {executable.native(), "--version"};
  command.stdin_mode = process::Stdin::Null;
  command.stdout_mode = process::Stream::Capture;
  command.stderr_mode = process::Stream::Discard;
  auto completion = process::run(command, kVersionLimit, clock);
  // A process that cannot be started and one that times out both give none. A nonzero exit status
  // still goes on to have its output read.
  if (!completion.has_value() || completion->timed_out) return std::nullopt;

  // Only the first line is kept and then trimmed. For example, output " name x\nmore" gives "name
  // x", and output starting with a blank line gives none.
  std::string output = text::from_utf8_lossy(completion->stdout_bytes);
  if (auto end = output.find('\n'); end != std::string::npos) output.resize(end);
  std::string_view line = text::trim(output);
  if (line.empty()) return std::nullopt;
  return std::string(line);
}

std::string claude_launcher_script(const std::filesystem::path& desktop_app) {
  const std::string path = text::from_utf8_lossy(desktop_app.native());
  std::string quoted;
  quoted.reserve(path.size());
  // Escapes apostrophes for sh single quotes: close the quote, emit an escaped apostrophe, then
  // reopen. For example, /Apps/It's becomes /Apps/It'\''s, which the shell reads back as It's
  // inside app='…'.
  for (char c : path) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  std::string script(kLauncherTemplate);
  // Only the placeholder span is replaced; the rest of the template, including its own quotes and
  // $ expansions, is left exactly as written.
  script.replace(script.find(kPlaceholder), kPlaceholder.size(), quoted);
  return script;
}

}  // namespace velmo::codex_probe
