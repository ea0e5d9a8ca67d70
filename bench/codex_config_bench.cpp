// Applying a key to a Codex home and switching it back in the steady state of a long-used home
// (the 10 newest backups and the baseline), on a config.toml of 200 and of 20,000 lines; apart
// from it, the one-off pruning that the first apply pays in a home holding 10, 100 and 1,000 old
// backups. Then adding a key to a one-line inline table of 100 KB to 800 KB, which must stay
// linear.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "agents/codex_config.h"
#include "agents/codex_toml.h"
#include "config_bench_support.h"
#include "core/fs.h"
#include "core/tasks.h"

namespace {

namespace fs = std::filesystem;
using velmo::CodexConfigManager;
using velmo::bench::bench_key;
using velmo::bench::BenchDir;
using velmo::bench::settle;
using velmo::codex_config::CodexCatalogScope;
using velmo::codex_config::OfficialLogin;

// A configuration as a well-used Codex setup has, of about `line_count` lines: comments, root
// settings, profiles, MCP servers with argument arrays and environment tables, and the official
// provider selected.
std::string config_text(int line_count = 200) {
  std::string text =
      "# Codex configuration\n"
      "model_provider = \"openai\" # official\n"
      "model = \"o3\"\n"
      "approval_policy = \"on-request\"\n"
      "sandbox_mode = \"workspace-write\"\n"
      "\n";
  int lines = 6;
  for (int i = 0; lines + 9 <= line_count; ++i) {
    const std::string n = std::to_string(i);
    text += "# server " + n + "\n";
    text += "[mcp_servers.server_" + n + "]\n";
    text += "command = \"npx\"\n";
    text += "args = [\"-y\", \"@example/server-" + n + "\", \"--port\", \"" +
            std::to_string(4000 + i) + "\"]\n";
    text += "startup_timeout_sec = 20\n";
    text += "\n";
    text += "[mcp_servers.server_" + n + ".env]\n";
    text += "TOKEN_NAME = \"VALUE_" + n + "\" # 令牌\n";
    text += "\n";
    lines += 9;
  }
  while (lines < line_count) {
    text += "# padding\n";
    ++lines;
  }
  return text;
}

bool apply_and_switch(CodexConfigManager& manager, velmo::tasks::ManualClock& clock,
                      benchmark::State& state) {
  return velmo::bench::apply_and_switch(
      [&] {
        return manager.apply(bench_key(), "https://api.velmo.example/", OfficialLogin::Remove,
                             CodexCatalogScope::Gpt);
      },
      [&] { return manager.switch_to_official(); }, clock, state);
}

void BM_ApplyAndSwitchBack(benchmark::State& state) {
  BenchDir dir;
  const fs::path home = dir.path() / "codex";
  const std::string config = config_text(static_cast<int>(state.range(0)));
  velmo::tasks::ManualClock clock;
  CodexConfigManager manager = VELMO_MUST(CodexConfigManager::create(home, clock));
  (void)velmo::fs::atomic_write(home / "config.toml", config);
  (void)velmo::fs::atomic_write(home / "auth.json", "{\"auth_mode\":\"chatgpt\"}");
  // Settle into the steady state: the 10 newest backups and the baseline.
  for (int i = 0; i < 6; ++i) {
    if (!apply_and_switch(manager, clock, state)) return;
  }
  const std::size_t parses_before = velmo::codex_toml::parse_count();
  for (auto _ : state) {
    if (!apply_and_switch(manager, clock, state)) return;
  }
  if (velmo::fs::read_file(home / "config.toml").value_or("") != config) {
    state.SkipWithError("switching back did not restore config.toml");
  }
  // The parser is most of the work on a long configuration: how often a round runs it.
  state.counters["toml_parses"] =
      benchmark::Counter(static_cast<double>(velmo::codex_toml::parse_count() - parses_before),
                         benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_ApplyAndSwitchBack)->Arg(200)->Arg(20'000)->Unit(benchmark::kMillisecond);

// Pruning a home that holds `state.range(0)` backups, the oldest of them the baseline, down to
// the 10 newest and the baseline: what the first apply in such a home pays once, timed apart
// from the steady apply and switch back.
void BM_PruneOldBackups(benchmark::State& state) {
  const int existing = static_cast<int>(state.range(0));
  BenchDir dir;
  const fs::path start = dir.path() / "start";
  const fs::path home = dir.path() / "codex";
  velmo::tasks::ManualClock clock;
  {
    CodexConfigManager manager = VELMO_MUST(CodexConfigManager::create(start, clock));
    (void)velmo::fs::atomic_write(start / "config.toml", config_text());
    (void)velmo::fs::atomic_write(start / "auth.json", "{\"auth_mode\":\"chatgpt\"}");
    if (!manager.create_backup().has_value()) return state.SkipWithError("backup failed");
    (void)velmo::fs::atomic_write(start / ".velmo-provider.json", "{}");
    for (int i = 1; i < existing; ++i) {
      clock.advance(std::chrono::seconds(1));
      if (!manager.create_backup().has_value()) return state.SkipWithError("backup failed");
    }
    fs::remove(start / ".velmo-provider.json");
  }

  velmo::bench::time_pruning(state, existing, [&] {
    std::error_code ec;
    fs::remove_all(home, ec);
    fs::copy(start, home, fs::copy_options::recursive, ec);
    settle(home);
    return VELMO_MUST(CodexConfigManager::create(home, clock));
  });
}
BENCHMARK(BM_PruneOldBackups)
    ->Arg(10)
    ->Arg(100)
    ->Arg(1000)
    ->Iterations(20)
    ->Unit(benchmark::kMillisecond)
    ->Complexity();

// `features = { k0 = "v0", k1 = "v1", … }` on one line of about `state.range(0)` bytes, with wide
// characters, since finding a column counts code points.
void BM_AddKeyToLongInlineTable(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  std::string text = "features = { ";
  for (int i = 0; text.size() < size; ++i) {
    if (i > 0) text += ", ";
    text += "k" + std::to_string(i) + " = \"值" + std::to_string(i) + "\"";
  }
  text += " }\n";
  for (auto _ : state) {
    auto document = velmo::codex_toml::Document::parse(text);
    if (!document.has_value()) return state.SkipWithError(document.error().display().c_str());
    auto set = velmo::codex_config::set_model_discovery(*document, true);
    if (!set.has_value()) return state.SkipWithError(set.error().display().c_str());
    benchmark::DoNotOptimize(document->text().size());
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_AddKeyToLongInlineTable)
    ->RangeMultiplier(2)
    ->Range(100 << 10, 800 << 10)
    ->Unit(benchmark::kMillisecond)
    ->Complexity();

}  // namespace
