// The Codex and Claude configuration commands, the key tests and the probes, driven from outside
// through velmo-command-host, with the public model API on the test bed.

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>

#include "host_test_support.h"
#include "testbed/model_api_fake.h"
#include "testbed/testbed.h"

namespace velmo {
namespace {

using namespace std::chrono_literals;
using testbed::Answer;
using testbed::ModelApiFake;
using testing::CommandHost;
using testing::read_all;
using testing::write_all;
using Json = CommandHost::Json;

constexpr const char* kApiBaseUrl = "https://api.velmo.example/v1";

// A user's own Codex configuration as it grows over time: comments, profiles, a provider of
// their own, tool servers, an array of tables and a multi-line string.
constexpr const char* kUserConfig = R"(# Codex settings
model = "gpt-5-codex"
model_reasoning_effort = "high"   # thinks longer
approval_policy = "on-request"
sandbox_mode = "workspace-write"

instructions = """
Keep answers short.
[not a table] model_provider = "nobody"
"""

[sandbox_workspace_write]
network_access = false
writable_roots = ["/Users/me/scratch"]

[profiles.deep]
model = "o3"
model_provider = "openai"

[model_providers.ollama]
name = "Ollama"
base_url = "http://localhost:11434/v1"

[mcp_servers.docs]
command = "npx"
args = ["-y", "@example/docs-mcp"]
env = { "DOCS_TOKEN" = "docs-token" }

[[notify.rules]]
event = "turn-complete"

[projects."/Users/me/src/app"]
trust_level = "trusted"
)";

// An official Codex login with no API key. An apply with preserveOfficialLogin false leaves no
// auth.json, and switching back must restore this text exactly.
constexpr const char* kUserAuth = R"({
  "OPENAI_API_KEY": null,
  "tokens": {
    "id_token": "eyJhbGciOiJSUzI1NiJ9.e30.sig",
    "access_token": "eyJhbGciOiJSUzI1NiJ9.e30.sig2",
    "refresh_token": "rt_123",
    "account_id": "acct-1"
  },
  "last_refresh": "2025-05-01T10:00:00.000000Z"
}
)";

// A key in the page's camelCase spelling with id 12. The applied records are checked for keyId 12.
Json key_record(std::string key = "sk-velmo-work") {
  return Json{{"id", 12},      {"key", std::move(key)}, {"name", "work"},      {"status", "active"},
              {"quota", 10.0}, {"quotaUsed", 2.5},      {"expiresAt", nullptr}};
}

std::optional<std::string> read_if_present(const std::filesystem::path& path) {
  std::error_code ec;
  // A missing file, a non-regular file or a stat error all come out as empty, so an absent file
  // compares as nullopt in HomeFiles.
  if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
  return read_all(path);
}

Json read_json(const std::filesystem::path& path) {
  return Json::parse(read_all(path));
}

// The three files of a Codex home that a change may touch.
struct HomeFiles {
  // An empty value in any of the three fields means the file is absent.
  std::optional<std::string> config;
  std::optional<std::string> auth;
  std::optional<std::string> record;

  // Two snapshots are equal only when each file is present in both or absent in both, with
  // byte-identical contents.
  friend bool operator==(const HomeFiles&, const HomeFiles&) = default;
};

HomeFiles snapshot(const std::filesystem::path& home) {
  return {read_if_present(home / "config.toml"), read_if_present(home / "auth.json"),
          read_if_present(home / ".velmo-provider.json")};
}

testbed::TestBed start_bed() {
  return VELMO_MUST(testbed::TestBed::start());
}

class AgentCommandsTest : public testing::HostTest {
 protected:
  explicit AgentCommandsTest(testing::HomeStorage storage = testing::HomeStorage::TemporaryFolder)
      : HostTest(storage) {}

  void SetUp() override { m_api.serve_defaults(); }

  std::unique_ptr<CommandHost> start_host(std::map<std::string, std::string> env = {}) {
    // emplace never replaces a key the caller passed. So start_host({{"VELMO_CODEX_BINARY",
    // path}}) keeps that path over the empty default below.
    env.emplace("VELMO_TEST_CA_FILE", m_bed.ca_file().string());
    env.emplace("VELMO_TEST_APPLICATIONS_DIR", m_applications.path().string());
    // Nothing of the machine's own: Claude Code's folder is ~/.claude, no executable is named.
    env.emplace("CLAUDE_CONFIG_DIR", "");
    env.emplace("VELMO_CODEX_BINARY", "");
    env.emplace("VELMO_CLAUDE_BINARY", "");
    return start({}, std::move(env));
  }

  std::filesystem::path user_codex() const { return home() / ".codex"; }
  // Both this home under the data folder and the user's ~/.codex are checked after every change.
  std::filesystem::path isolated_codex() const { return data_dir() / "codex"; }
  std::filesystem::path claude_settings() const { return home() / ".claude/settings.json"; }
  std::filesystem::path claude_desktop() const {
    return home() / "Library/Application Support/Claude-3p";
  }

  testbed::TestBed m_bed = start_bed();
  ModelApiFake m_api{m_bed};
  testing::TempDir m_applications;
};

Json ok(Json value) {
  return Json{{"ok", true}, {"value", std::move(value)}};
}

Json failed(std::string text) {
  return Json{{"ok", false}, {"error", std::move(text)}};
}

// The answer without its id.
Json outcome(Json answer) {
  // The id echoes the request, so removing it lets answers compare directly against ok() and
  // failed().
  answer.erase("id");
  return answer;
}

TEST_F(AgentCommandsTest, CodexKeyAppliedAndSwitchedBackLeavesTheUsersFilesAsTheyWere) {
  write_all(user_codex() / "config.toml", kUserConfig);
  write_all(user_codex() / "auth.json", kUserAuth);
  auto host = start_host();
  // Before any apply, Codex reports the "gpt" scope. After an apply with catalogScope "all" it
  // reports "all", and after switching back it reports "gpt" again.
  EXPECT_EQ(outcome(host->call("key_catalog_scope", {{"client", "codex"}})), ok("gpt"));

  EXPECT_EQ(outcome(host->call("apply_api_key", {{"key", key_record()},
                                                 {"apiBaseUrl", kApiBaseUrl},
                                                 {"preserveOfficialLogin", false},
                                                 {"catalogScope", "all"}})),
            ok(nullptr));
  // Both homes get the key as a bearer token, lose auth.json and gain a record naming key 12.
  for (const auto& codex_home : {user_codex(), isolated_codex()}) {
    SCOPED_TRACE(codex_home);
    const HomeFiles files = snapshot(codex_home);
    ASSERT_TRUE(files.config.has_value());
    EXPECT_THAT(*files.config,
                ::testing::HasSubstr("experimental_bearer_token = \"sk-velmo-work\""));
    EXPECT_EQ(files.auth, std::nullopt);
    ASSERT_TRUE(files.record.has_value());
    EXPECT_EQ(Json::parse(*files.record)["keyId"], 12);
  }
  EXPECT_EQ(outcome(host->call("key_catalog_scope", {{"client", "codex"}})), ok("all"));

  EXPECT_EQ(outcome(host->call("switch_codex_to_official")), ok(true));
  // The record is expected to be gone and both original files back byte for byte.
  const HomeFiles original{kUserConfig, kUserAuth, std::nullopt};
  EXPECT_EQ(snapshot(user_codex()), original);
  // The runtime's home follows the user's through the mirror.
  EXPECT_EQ(snapshot(isolated_codex()), original);
  EXPECT_EQ(outcome(host->call("key_catalog_scope", {{"client", "codex"}})), ok("gpt"));
  // A second switch fails because no Velmo key is applied any more.
  EXPECT_EQ(outcome(host->call("switch_codex_to_official")), failed("Codex 当前没有使用 Velmo。"));
}

TEST_F(AgentCommandsTest, CodexApplyWhoseUserHomeStepFailsPutsTheIsolatedHomeBack) {
  // A user's file left half edited: the mirror does not copy it, and the second apply refuses it.
  write_all(user_codex() / "config.toml", "model = \"o3\"\n[profiles\n");
  write_all(user_codex() / "auth.json", kUserAuth);
  // The isolated home holds good files. An apply that fails on the user's home must leave the
  // isolated home exactly as it was, even though the apply touches it too.
  write_all(isolated_codex() / "config.toml", kUserConfig);
  write_all(isolated_codex() / "auth.json", kUserAuth);
  const HomeFiles user_before = snapshot(user_codex());
  const HomeFiles isolated_before = snapshot(isolated_codex());
  auto host = start_host();

  const Json answer = host->call("apply_api_key", {{"key", key_record()},
                                                   {"apiBaseUrl", kApiBaseUrl},
                                                   {"preserveOfficialLogin", false},
                                                   {"catalogScope", "gpt"}});
  EXPECT_EQ(answer["ok"], false);
  EXPECT_THAT(answer["error"].get<std::string>(),
              ::testing::StartsWith("现有 Codex config.toml 无法安全合并："));
  EXPECT_EQ(snapshot(isolated_codex()), isolated_before);
  EXPECT_EQ(snapshot(user_codex()), user_before);
}

TEST_F(AgentCommandsTest, ClaudeKeyAppliedAndSwitchedBackAnswersWhatIsOnDisk) {
  const Json settings = Json::parse(R"json({
    "permissions": {"allow": ["Bash(npm run test:*)"], "deny": ["Read(./.env)"]},
    "env": {"DISABLE_TELEMETRY": "1"},
    "model": "sonnet"
  })json");
  write_all(claude_settings(), settings.dump(2) + "\n");
  write_all(claude_desktop() / "claude_desktop_config.json",
            R"({"mcpServers": {"files": {"command": "npx", "args": ["files-mcp"]}}})");
  auto host = start_host();

  // Nothing applied and nothing backed up: both clients report the official service with no name
  // or address.
  const Json official = Json::parse(R"({"current":null,
      "desktop":{"official":true,"name":null,"baseUrl":null,"isVelmo":false},
      "code":{"official":true,"name":null,"baseUrl":null,"isVelmo":false},"hasBackup":false})");
  EXPECT_EQ(outcome(host->call("claude_config_status")), ok(official));
  EXPECT_EQ(outcome(host->call("key_catalog_scope", {{"client", "claude"}})), ok("claude"));

  const Json applied = host->call(
      "apply_claude_key",
      {{"key", key_record("sk-claude")}, {"apiBaseUrl", kApiBaseUrl}, {"catalogScope", "all"}});
  ASSERT_EQ(applied["ok"], true) << applied;
  const Json& status = applied["value"];
  // The record, Claude Desktop's profile and Claude Code's settings as they are on disk.
  const Json record = read_json(data_dir() / "claude/applied.json");
  EXPECT_EQ(status["current"], record);
  EXPECT_EQ(status["current"]["keyId"], 12);
  // The profile the apply writes under configLibrary; its inferenceGatewayBaseUrl is what the
  // desktop status reports.
  const Json profile =
      read_json(claude_desktop() / "configLibrary/7a8a6b1e-0000-4000-8000-00000000ab01.json");
  EXPECT_EQ(status["desktop"], (Json{{"official", false},
                                     {"name", "Velmo"},
                                     {"baseUrl", profile["inferenceGatewayBaseUrl"]},
                                     {"isVelmo", true}}));
  const Json code_settings = read_json(claude_settings());
  EXPECT_EQ(status["code"], (Json{{"official", false},
                                  {"name", nullptr},
                                  {"baseUrl", code_settings["env"]["ANTHROPIC_BASE_URL"]},
                                  {"isVelmo", true}}));
  EXPECT_EQ(status["desktop"]["baseUrl"], record["baseUrl"]);
  EXPECT_EQ(status["hasBackup"], true);
  EXPECT_EQ(outcome(host->call("claude_config_status")), ok(status));
  EXPECT_EQ(outcome(host->call("key_catalog_scope", {{"client", "claude"}})), ok("all"));

  // Claude Code pointed at the gateway's root while Claude Desktop keeps the whole catalogue.
  Json changed = code_settings;
  std::string root = record["baseUrl"];
  // Removes the trailing "/v1/claude" from the record's base address, so "X/v1/claude" becomes
  // "X". This assumes the address ends that way.
  root.erase(root.size() - std::string_view("/v1/claude").size());
  changed["env"]["ANTHROPIC_BASE_URL"] = root;
  write_all(claude_settings(), changed.dump(2) + "\n");
  // Once the two clients point at different catalogues, no single scope applies and the answer is
  // null.
  EXPECT_EQ(outcome(host->call("key_catalog_scope", {{"client", "claude"}})), ok(nullptr));

  Json switched = host->call("switch_claude_to_official");
  ASSERT_EQ(switched["ok"], true) << switched;
  // After switching back, both clients are official again, but hasBackup stays true.
  Json expected = official;
  expected["hasBackup"] = true;
  EXPECT_EQ(switched["value"], expected);
  // Claude Code's settings compare equal as JSON to the user's original, and the record file is
  // removed.
  EXPECT_EQ(read_json(claude_settings()), settings);
  EXPECT_FALSE(std::filesystem::exists(data_dir() / "claude/applied.json"));
  EXPECT_EQ(outcome(host->call("key_catalog_scope", {{"client", "claude"}})), ok("claude"));
  EXPECT_EQ(outcome(host->call("switch_claude_to_official")),
            failed("Claude 当前没有使用 Velmo。"));
}

TEST_F(AgentCommandsTest, KeyModelsAndKeyTestsAgainstTheModelApi) {
  // 30 times faster: the 30 s limit of a request ends after one second.
  auto host = start_host({{"VELMO_TEST_CLOCK_SCALE", "30"}});
  // The list has a duplicate gpt-5 and an embedding model. Codex gets the sorted, deduplicated
  // list without the embedding model: claude-x, gpt-5, o3. Claude gets only claude-x.
  m_api.answer(ModelApiFake::Endpoint::Models,
               ModelApiFake::model_list({"o3", "gpt-5", "text-embedding-3", "gpt-5", "claude-x"}));
  // A key record in the hub's spelling, with blanks around the key.
  const Json hub_spelling = Json::parse(R"({"id":3,"key":"  sk-good  ","name":"n",)"
                                        R"("status":"active","quota_used":1.5,)"
                                        R"("expires_at":"2031-01-01T00:00:00Z"})");
  const auto call = [&](const char* cmd, const char* target) {
    Json args{{"key", hub_spelling}, {"apiBaseUrl", m_api.base_url()}, {"target", target}};
    // Only test_api_key takes a model; key_models is sent the same arguments without one.
    if (std::string_view(cmd) == "test_api_key") args["model"] = "gpt-5";
    return outcome(host->call(cmd, args));
  };

  EXPECT_EQ(call("key_models", "codex"), ok(Json{"claude-x", "gpt-5", "o3"}));
  EXPECT_EQ(call("key_models", "claude"), ok(Json{"claude-x"}));
  const auto requests = m_api.requests(ModelApiFake::Endpoint::Models);
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.back().header("Authorization"), "Bearer sk-good");

  for (const char* target : {"codex", "claude"}) {
    SCOPED_TRACE(target);
    const Json report = call("test_api_key", target);
    EXPECT_EQ(report["value"]["ok"], true) << report;
    // The detail is the success text followed by the elapsed seconds to two decimals, for example
    // "0.42 s".
    EXPECT_THAT(report["value"]["detail"].get<std::string>(),
                ::testing::MatchesRegex("连接正常 · [0-9]+\\.[0-9][0-9] s"));
  }

  struct Case {
    const char* name;
    ModelApiFake::Endpoint endpoint;
    Answer answer;
    const char* cmd;
    const char* target;
    Json outcome;
  };
  // A refused key_models fails the command itself. A refused test_api_key succeeds with a report
  // whose ok is false. A stream that stalls after response.queued ends as an interrupted response
  // once the scaled limit passes.
  const Case cases[] = {
      {"models refused", ModelApiFake::Endpoint::Models, Answer::text(401), "key_models", "codex",
       failed("Key 无效或已停用（HTTP 401）")},
      {"codex test refused", ModelApiFake::Endpoint::Responses, Answer::text(401), "test_api_key",
       "codex", ok(Json{{"ok", false}, {"detail", "Key 无效或已停用（HTTP 401）"}})},
      {"claude test refused", ModelApiFake::Endpoint::Messages, Answer::text(401), "test_api_key",
       "claude", ok(Json{{"ok", false}, {"detail", "Key 无效或已停用（HTTP 401）"}})},
      {"a stream that never decides", ModelApiFake::Endpoint::Responses,
       ModelApiFake::event_stream({ModelApiFake::event("response.queued"), ModelApiFake::stall()}),
       "test_api_key", "codex", ok(Json{{"ok", false}, {"detail", "响应中断"}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    m_api.answer(c.endpoint, c.answer);
    EXPECT_EQ(call(c.cmd, c.target), c.outcome);
  }
}

TEST_F(AgentCommandsTest, ProbesAnswerWhatTheyFindAndNullOtherwise) {
  const auto codex = home() / "bin/codex";
  const auto engine = home() /
                      "Library/Application Support/Claude/claude-code/2.1.0/claude.app/Contents/"
                      "MacOS/claude";
  // The Codex path is named but the file does not exist yet, so every field is null.
  auto host = start_host({{"VELMO_CODEX_BINARY", codex.string()}});
  EXPECT_EQ(outcome(host->call("codex_version")),
            ok(Json{{"version", nullptr}, {"runningVersion", nullptr}}));
  EXPECT_EQ(outcome(host->call("claude_code_info")),
            ok(Json{{"path", nullptr}, {"version", nullptr}, {"bundledWithDesktop", false}}));

  const auto script = [](const std::filesystem::path& path, const std::string& body) {
    write_all(path, "#!/bin/sh\n" + body);
    // owner_all makes the script executable, so the probes can run it.
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  };
  // The first line is printed padded and followed by a second line, and the script exits with 3.
  // The expected version is the trimmed first line, so the exit code does not fail the probe.
  script(codex, "printf '  codex-cli 0.50.0  \\nsecond line\\n'\nexit 3\n");
  // No Claude binary is named. The engine is found in the Claude desktop folder, so
  // bundledWithDesktop is true.
  script(engine, "echo '2.1.0 (Claude Code)'\n");
  EXPECT_EQ(outcome(host->call("codex_version")),
            ok(Json{{"version", "codex-cli 0.50.0"}, {"runningVersion", nullptr}}));
  EXPECT_EQ(outcome(host->call("claude_code_info")), ok(Json{{"path", engine.string()},
                                                             {"version", "2.1.0 (Claude Code)"},
                                                             {"bundledWithDesktop", true}}));
}

// The configuration files each Codex home may hold after any number of whole applies.
struct WholeFiles {
  // Each set lists the texts a whole file may have; nullopt in a set means the file may be absent.
  std::set<std::optional<std::string>> config;
  std::set<std::optional<std::string>> auth;
};

// Whether `record` is a whole applied-key record of one of the keys.
bool whole_record(const std::optional<std::string>& record) {
  // A missing record counts as whole. A present one must parse, carry keyId and appliedAt, and
  // name key 1 or 2.
  if (!record.has_value()) return true;
  // A torn file parses to a discarded value instead of throwing, and is then rejected.
  const Json value = Json::parse(*record, nullptr, /*allow_exceptions=*/false);
  return !value.is_discarded() && value.contains("keyId") && value.contains("appliedAt") &&
         (value["keyId"] == 1 || value["keyId"] == 2);
}

class CodexKillSlowTest : public AgentCommandsTest {
 protected:
  // The same fixture, run with homes in HomeStorage::Memory.
  CodexKillSlowTest() : AgentCommandsTest(testing::HomeStorage::Memory) {}
};

TEST_F(CodexKillSlowTest, KilledAtAnyMomentDuringApplyEveryFileIsWhole) {
  // Key n has the key text "sk-key-n" and id n. Key 1 applies scope "gpt" and key 2 applies "all",
  // so the two configs differ.
  const auto key = [](int n) {
    Json record = key_record("sk-key-" + std::to_string(n));
    record["id"] = n;
    return Json{{"key", record},
                {"apiBaseUrl", kApiBaseUrl},
                {"preserveOfficialLogin", false},
                {"catalogScope", n == 1 ? "gpt" : "all"}};
  };
  const auto fresh_homes = [&] {
    for (const auto& codex_home : {user_codex(), isolated_codex()}) {
      std::filesystem::remove_all(codex_home);
      write_all(codex_home / "config.toml", kUserConfig);
      write_all(codex_home / "auth.json", kUserAuth);
    }
  };

  // What whole applies leave: each key on the user's own file, and each after the other or
  // after itself.
  WholeFiles whole{{kUserConfig}, {kUserAuth, std::nullopt}};
  {
    auto host = start_host();
    for (int first : {1, 2}) {
      fresh_homes();
      // Each key is applied on the user's own file, after the other key, and after itself, in both
      // starting orders.
      for (int n : {first, 1, 2, 2, 1, 1}) {
        ASSERT_EQ(outcome(host->call("apply_api_key", key(n))), ok(nullptr));
        whole.config.insert(snapshot(user_codex()).config);
      }
    }
  }
  // The user's original plus four distinct applied configs. A different count means the result
  // depends on history beyond these orders.
  ASSERT_EQ(whole.config.size(), 5u);

  fresh_homes();
  const testing::RandomSeed seed;
  std::mt19937 random(seed.value());
  constexpr int kCalls = 200;
  int sent = 0;
  int kills = 0;
  while (sent < kCalls) {
    auto host = start_host();
    // Batches of 4 to 16 applies until 200 have been sent; the last batch is cut to fit.
    const int batch = std::min(kCalls - sent, std::uniform_int_distribution(4, 16)(random));
    int last = 0;
    for (int i = 0; i < batch; ++i)
      last = host->send_command("apply_api_key", key(1 + (sent + i) % 2));
    sent += batch;
    // Killed after some answers, a moment into the next apply; or left to finish the batch.
    const int answered = std::uniform_int_distribution(0, batch)(random);
    if (answered < batch) {
      // This takes the ids as consecutive. With batch 10, last 30 and answered 4, it waits for id
      // 24, the fourth answer of ids 21 to 30.
      const int before = last - batch + answered;
      if (answered > 0) {
        ASSERT_TRUE(
            host->wait_for([&](const Json& line) { return line.value("id", Json()) == before; }));
      }
      // 0 to 12 ms into the next apply, the process is killed without warning.
      std::this_thread::sleep_for(
          std::chrono::microseconds(std::uniform_int_distribution(0, 12000)(random)));
      ::kill(host->pid(), SIGKILL);
      ++kills;
    }
    // The result is not checked: after a kill, the answer to the last id never comes.
    host->wait_for([&](const Json& line) { return line.value("id", Json()) == last; });
    // The host is dropped before the snapshot is taken.
    host.reset();

    for (const auto& codex_home : {user_codex(), isolated_codex()}) {
      SCOPED_TRACE(codex_home);
      const HomeFiles files = snapshot(codex_home);
      // Every file must match one that a whole apply leaves, never a mix of two.
      EXPECT_TRUE(whole.config.contains(files.config)) << files.config.value_or("(absent)");
      EXPECT_TRUE(whole.auth.contains(files.auth));
      EXPECT_TRUE(whole_record(files.record)) << *files.record;
    }
    // Stops at the first failing round so a single fault is not repeated in up to 200 rounds of
    // output.
    if (::testing::Test::HasFailure()) return;
  }
  // Without at least one kill, the loop would not have tested interruption.
  EXPECT_GT(kills, 0);

  // Whatever the kills interrupted, the next apply and the switch back put everything right.
  auto host = start_host();
  // Whatever state the kills left, one apply and one switch back must restore the user's files.
  EXPECT_EQ(outcome(host->call("apply_api_key", key(2))), ok(nullptr));
  EXPECT_EQ(outcome(host->call("switch_codex_to_official")), ok(true));
  const HomeFiles original{kUserConfig, kUserAuth, std::nullopt};
  EXPECT_EQ(snapshot(user_codex()), original);
  EXPECT_EQ(snapshot(isolated_codex()), original);
}

}  // namespace
}  // namespace velmo
