/*
 * Answers the page's probes of the two agents' executables. Each probe resolves a binary on the
 * blocking pool through look_up, then asks that binary for its version using the context's clock.
 * When no binary is found, the answer keeps every field as default-constructed.
 */
#include "desktop/commands/probe_commands.h"

#include <filesystem>
#include <optional>

#include "agents/codex_probe.h"
#include "core/text.h"
#include "desktop/context.h"
#include "desktop_apps/claude_handoff.h"

namespace velmo::desktop {

namespace {

// The lookups read folders, so they run on the blocking pool; a lookup the pool dropped finds
// nothing.
using Lookup = std::optional<std::filesystem::path> (*)();

std::optional<std::filesystem::path> look_up(Context& ctx, Lookup lookup) {
  // value_or folds two cases into one nullopt: a lookup the pool dropped, and a lookup that found
  // no binary.
  return ctx.run_blocking(lookup).value_or(std::nullopt);
}

}  // namespace

Result<CodexVersions> codex_version(Context& ctx, AppState&) {
  CodexVersions versions;
  if (const auto codex = look_up(ctx, &codex_probe::resolve_codex_binary)) {
    versions.version = codex_probe::cli_version(*codex, ctx.clock());
  }
  return versions;
}

Result<ClaudeCodeInfo> claude_code_info(Context& ctx) {
  ClaudeCodeInfo info;
  if (const auto engine = look_up(ctx, &codex_probe::resolve_claude_binary)) {
    info.path = text::from_utf8_lossy(engine->native());
    info.version = codex_probe::cli_version(*engine, ctx.clock());
    info.bundled_with_desktop = claude_handoff::is_desktop_engine(*engine);
  }
  return info;
}

}  // namespace velmo::desktop
