// Applying a key to Claude Desktop and Claude Code and switching both back in the steady state
// of a long-used setup (the 10 newest backups and the baseline); apart from it, the one-off
// pruning that the first apply pays in a setup holding 10, 100 and 1,000 old backup folders.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "agents/claude_config.h"
#include "config_bench_support.h"
#include "core/fs.h"
#include "core/paths.h"
#include "core/tasks.h"

namespace {

namespace fs = std::filesystem;
using velmo::ClaudeConfigManager;
using velmo::bench::settle;
using velmo::claude_config::ClaudeCatalogScope;

// Claude Code settings as a well-used setup has them: permissions, hooks, environment.
std::string settings_text() {
  std::string allow;
  for (int i = 0; i < 60; ++i) {
    if (i > 0) allow += ",";
    allow += "\"Bash(npm run script-" + std::to_string(i) + ":*)\"";
  }
  return "{\"model\":\"claude-sonnet-4\",\"permissions\":{\"allow\":[" + allow +
         "],\"deny\":[\"Read(./.env)\"]},\"hooks\":{\"PostToolUse\":[{\"matcher\":\"Edit\","
         "\"hooks\":[{\"type\":\"command\",\"command\":\"npm run format\"}]}]},"
         "\"env\":{\"ANTHROPIC_API_KEY\":\"sk-user\",\"DISABLE_TELEMETRY\":\"1\"},"
         "\"theme\":\"dark\",\"statusLine\":{\"type\":\"command\",\"command\":\"~/bin/status\"}}";
}

// Claude Desktop with MCP servers, and a library that lists the user's own profiles.
std::string desktop_config_text() {
  std::string servers;
  for (int i = 0; i < 20; ++i) {
    if (i > 0) servers += ",";
    servers += "\"server-" + std::to_string(i) +
               "\":{\"command\":\"npx\",\"args\":[\"-y\",\"@example/server\"],\"env\":{\"TOKEN\":"
               "\"value\"}}";
  }
  return "{\"mcpServers\":{" + servers + "},\"globalShortcut\":\"Alt+Space\"}";
}

std::string meta_text() {
  return "{\"entries\":[{\"id\":\"work\",\"name\":\"Work\"},{\"id\":\"home\",\"name\":\"Home\"}],"
         "\"appliedId\":\"work\"}";
}

// A fresh home under the system's temporary folder, HOME pointing at it, removed at the end.
class BenchHome {
 public:
  BenchHome() {
    if (const char* old = std::getenv("HOME")) m_old_home = old;
    ::setenv("HOME", path().c_str(), 1);
    ::unsetenv("CLAUDE_CONFIG_DIR");
  }
  ~BenchHome() { ::setenv("HOME", m_old_home.c_str(), 1); }
  BenchHome(const BenchHome&) = delete;
  BenchHome& operator=(const BenchHome&) = delete;
  const fs::path& path() const { return m_dir.path(); }
  velmo::AppPaths paths() const {
    return VELMO_MUST(
        velmo::AppPaths::from_root(path() / "Library" / "Application Support" / "VelmoDesktop"));
  }

 private:
  velmo::bench::BenchDir m_dir;
  std::string m_old_home;
};

void write_user_files(const ClaudeConfigManager& manager) {
  (void)velmo::fs::atomic_write(manager.code_dir() / "settings.json", settings_text());
  (void)velmo::fs::atomic_write(manager.desktop_dir() / "claude_desktop_config.json",
                                desktop_config_text());
  (void)velmo::fs::atomic_write(ClaudeConfigManager::meta_path(manager.desktop_dir()), meta_text());
}

bool apply_and_switch(ClaudeConfigManager& manager, velmo::tasks::ManualClock& clock,
                      benchmark::State& state) {
  return velmo::bench::apply_and_switch(
      [&] {
        return manager.apply(velmo::bench::bench_key(), "https://api.velmo.example",
                             ClaudeCatalogScope::All);
      },
      [&] { return manager.switch_to_official(); }, clock, state);
}

void BM_ClaudeApplyAndSwitchBack(benchmark::State& state) {
  BenchHome home;
  velmo::tasks::ManualClock clock;
  ClaudeConfigManager manager = VELMO_MUST(ClaudeConfigManager::discover(home.paths(), clock));
  write_user_files(manager);
  // Settle into the steady state: the 10 newest backups and the baseline.
  for (int i = 0; i < 6; ++i) {
    if (!apply_and_switch(manager, clock, state)) return;
  }
  settle(home.path());
  for (auto _ : state) {
    if (!apply_and_switch(manager, clock, state)) return;
  }
}
BENCHMARK(BM_ClaudeApplyAndSwitchBack)->Unit(benchmark::kMillisecond);

// Pruning a setup that holds `state.range(0)` backups, the oldest of them the baseline, down to
// the 10 newest and the baseline: what the first apply in such a setup pays once, timed apart
// from the steady apply and switch back.
void BM_ClaudePruneOldBackups(benchmark::State& state) {
  const int existing = static_cast<int>(state.range(0));
  BenchHome home;
  velmo::tasks::ManualClock clock;
  ClaudeConfigManager manager = VELMO_MUST(ClaudeConfigManager::discover(home.paths(), clock));
  write_user_files(manager);
  const fs::path applied = manager.state_dir() / "applied.json";
  if (!manager.create_backup().has_value()) return state.SkipWithError("backup failed");
  (void)velmo::fs::atomic_write(applied, "{}");
  for (int i = 1; i < existing; ++i) {
    clock.advance(std::chrono::seconds(1));
    if (!manager.create_backup().has_value()) return state.SkipWithError("backup failed");
  }
  fs::remove(applied);
  const fs::path start = home.path() / "start";
  fs::create_directories(start);
  fs::copy(home.path() / "Library", start / "Library", fs::copy_options::recursive);
  fs::copy(home.path() / ".claude", start / ".claude", fs::copy_options::recursive);

  velmo::bench::time_pruning(state, existing, [&] {
    std::error_code ec;
    for (const char* folder : {"Library", ".claude"}) {
      fs::remove_all(home.path() / folder, ec);
      fs::copy(start / folder, home.path() / folder, fs::copy_options::recursive, ec);
    }
    settle(home.path());
    return VELMO_MUST(ClaudeConfigManager::discover(home.paths(), clock));
  });
}
BENCHMARK(BM_ClaudePruneOldBackups)
    ->Arg(10)
    ->Arg(100)
    ->Arg(1000)
    ->Iterations(20)
    ->Unit(benchmark::kMillisecond)
    ->Complexity();

}  // namespace
