// Applying a hub key to Claude Desktop and Claude Code, and what the files hold afterwards.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "agents/claude_config.h"
#include "claude_test_support.h"
#include "core/json.h"
#include "support/test_support.h"

namespace velmo::claude_config {
namespace {

using claude_test::ClaudeHomeTest;
using claude_test::make_key;
using claude_test::mode_of;
using codex_test::StepFailingOps;
using velmo::testing::read_all;
using velmo::testing::ScopedEnv;
using velmo::testing::write_all;

const std::string kProfileId(PROFILE_ID);

// A file's members in their order, as compact JSON.
std::string compact(const std::filesystem::path& path) {
  return VELMO_MUST(json::write_compact(VELMO_MUST(read_existing_object(path))));
}

class ClaudeApplyTest : public ClaudeHomeTest {};

// The user's settings, a key with spaces around it: what apply writes, and what switching back
// leaves, byte for byte.
TEST_F(ClaudeApplyTest, ApplyThenSwitchBackOnTheUsersSettings) {
  write_all(settings(),
            "{\"model\":\"velmo-claude-opus\",\"env\":{\"ANTHROPIC_API_KEY\":\"sk-user\","
            "\"FOO\":\"1\",\"BAR\":\"2\"},\"theme\":\"dark\"}");
  ASSERT_EQ(::chmod(settings().c_str(), 0644), 0);

  const AppliedClaudeConfig record = VELMO_MUST(apply());
  EXPECT_EQ(record, (AppliedClaudeConfig{7, "main", "https://api.velmo.example",
                                         codex_test::utc(2025, 1, 1, 0, 0, 0)}));
  EXPECT_EQ(read_all(settings()),
            "{\n"
            "  \"theme\": \"dark\",\n"
            "  \"env\": {\n"
            "    \"BAR\": \"2\",\n"
            "    \"FOO\": \"1\",\n"
            "    \"ANTHROPIC_BASE_URL\": \"https://api.velmo.example\",\n"
            "    \"ANTHROPIC_AUTH_TOKEN\": \"sk-velmo\",\n"
            "    \"CLAUDE_CODE_ENABLE_GATEWAY_MODEL_DISCOVERY\": \"1\",\n"
            "    \"ANTHROPIC_API_KEY\": \"\"\n"
            "  }\n"
            "}\n");
  EXPECT_EQ(read_all(profile()),
            "{\n"
            "  \"inferenceProvider\": \"gateway\",\n"
            "  \"inferenceGatewayBaseUrl\": \"https://api.velmo.example\",\n"
            "  \"inferenceGatewayApiKey\": \"sk-velmo\",\n"
            "  \"inferenceGatewayAuthScheme\": \"bearer\",\n"
            "  \"modelDiscoveryEnabled\": true\n"
            "}\n");
  EXPECT_EQ(read_all(meta()),
            "{\n"
            "  \"entries\": [\n"
            "    {\n"
            "      \"id\": \"" +
                kProfileId +
                "\",\n"
                "      \"name\": \"Velmo\"\n"
                "    }\n"
                "  ],\n"
                "  \"appliedId\": \"" +
                kProfileId +
                "\"\n"
                "}\n");
  EXPECT_EQ(read_all(desktop_config()), "{\n  \"deploymentMode\": \"3p\"\n}\n");
  EXPECT_EQ(read_all(applied()),
            "{\n"
            "  \"keyId\": 7,\n"
            "  \"keyName\": \"main\",\n"
            "  \"baseUrl\": \"https://api.velmo.example\",\n"
            "  \"appliedAt\": \"2025-01-01T00:00:00Z\"\n"
            "}\n");
  // Every file holds the key or names where it goes: the owner's alone, an existing one too.
  for (const auto& file : {settings(), profile(), meta(), desktop_config(), applied()}) {
    SCOPED_TRACE(file.string());
    EXPECT_EQ(mode_of(file), 0600u);
  }
  const ClaudeConfigStatus applied_status = manager().status();
  EXPECT_EQ(applied_status.current, record);
  EXPECT_EQ(applied_status.desktop, endpoint("Velmo", "https://api.velmo.example"));
  EXPECT_EQ(applied_status.code, endpoint(std::nullopt, "https://api.velmo.example"));
  EXPECT_TRUE(applied_status.has_backup);

  tick();
  ASSERT_OK(switch_back());
  EXPECT_EQ(read_all(settings()),
            "{\n"
            "  \"theme\": \"dark\",\n"
            "  \"env\": {\n"
            "    \"BAR\": \"2\",\n"
            "    \"FOO\": \"1\",\n"
            "    \"ANTHROPIC_API_KEY\": \"sk-user\"\n"
            "  }\n"
            "}\n");
  for (const auto& gone : {desktop_config(), meta(), profile(), applied()}) {
    SCOPED_TRACE(gone.string());
    EXPECT_FALSE(std::filesystem::exists(gone));
  }
  const ClaudeConfigStatus switched = manager().status();
  EXPECT_EQ(switched.current, std::nullopt);
  EXPECT_EQ(switched.desktop, ClaudeEndpoint{});
  EXPECT_EQ(switched.code, ClaudeEndpoint{});
}

TEST_F(ClaudeApplyTest, EditsTheFilesAsTheirContentsAndTheScopeRequire) {
  const std::string velmo_entry = "{\"id\":\"" + kProfileId + "\",\"name\":\"Velmo\"}";
  const std::string env_claude =
      "\"ANTHROPIC_BASE_URL\":\"https://api.velmo.example\",\"ANTHROPIC_AUTH_TOKEN\":"
      "\"sk-velmo\",\"CLAUDE_CODE_ENABLE_GATEWAY_MODEL_DISCOVERY\":\"1\",\"ANTHROPIC_API_KEY\":"
      "\"\"";
  const std::string env_all =
      "\"ANTHROPIC_BASE_URL\":\"https://api.velmo.example/v1/claude\",\"ANTHROPIC_AUTH_TOKEN\":"
      "\"sk-velmo\",\"CLAUDE_CODE_ENABLE_GATEWAY_MODEL_DISCOVERY\":\"1\",\"ANTHROPIC_API_KEY\":"
      "\"\"";
  struct Case {
    std::string_view name;
    ClaudeCatalogScope scope;
    std::optional<std::string> desktop_config, meta, settings;  // before; none: no file
    std::string expected_desktop_config, expected_meta, expected_settings;
  };
  const Case cases[] = {
      {"no files at all", ClaudeCatalogScope::Claude, std::nullopt, std::nullopt, std::nullopt,
       "{\"deploymentMode\":\"3p\"}",
       "{\"entries\":[" + velmo_entry + "],\"appliedId\":\"" + kProfileId + "\"}",
       "{\"env\":{" + env_claude + "}}"},
      {"members kept where they stand; the user's key goes by swap removal",
       ClaudeCatalogScope::Claude, "{\"deploymentMode\":\"1p\",\"x\":{\"y\":[1,2.5]}}",
       "{\"appliedId\":\"mine\",\"entries\":[{\"id\":\"mine\"}],\"z\":null}",
       "{\"env\":{\"ANTHROPIC_API_KEY\":\"u\",\"A\":\"1\",\"B\":\"2\",\"C\":\"3\",\"D\":\"4\","
       "\"E\":\"5\"},\"model\":\"claude-opus\"}",
       "{\"deploymentMode\":\"3p\",\"x\":{\"y\":[1,2.5]}}",
       "{\"appliedId\":\"" + kProfileId + "\",\"entries\":[{\"id\":\"mine\"}," + velmo_entry +
           "],\"z\":null}",
       "{\"env\":{\"E\":\"5\",\"A\":\"1\",\"B\":\"2\",\"C\":\"3\",\"D\":\"4\"," + env_claude +
           "},\"model\":\"claude-opus\"}"},
      {"model variables removed, the base URL replaced where it stands; the application's entry "
       "moves to the end, once",
       ClaudeCatalogScope::Claude, std::nullopt,
       "{\"entries\":[{\"id\":\"a\"},{\"id\":\"" + kProfileId + "\",\"name\":\"old\"},\"b\"]}",
       "{\"env\":{\"ANTHROPIC_MODEL\":\"m\",\"K\":\"v\",\"CLAUDE_CODE_SUBAGENT_MODEL\":\"s\","
       "\"ANTHROPIC_BASE_URL\":\"https://mine.example\"}}",
       "{\"deploymentMode\":\"3p\"}",
       "{\"entries\":[{\"id\":\"a\"},\"b\"," + velmo_entry + "],\"appliedId\":\"" + kProfileId +
           "\"}",
       "{\"env\":{\"ANTHROPIC_BASE_URL\":\"https://api.velmo.example\",\"K\":\"v\","
       "\"ANTHROPIC_AUTH_TOKEN\":\"sk-velmo\",\"CLAUDE_CODE_ENABLE_GATEWAY_MODEL_DISCOVERY\":"
       "\"1\",\"ANTHROPIC_API_KEY\":\"\"}}"},
      {"entries that are not a list, env that is not an object; the alias model goes",
       ClaudeCatalogScope::Claude, "{}", "{\"entries\":\"x\"}",
       "{\"model\":\"velmo-claude-sonnet\",\"env\":\"x\",\"theme\":1}",
       "{\"deploymentMode\":\"3p\"}",
       "{\"entries\":[" + velmo_entry + "],\"appliedId\":\"" + kProfileId + "\"}",
       "{\"theme\":1,\"env\":{" + env_claude + "}}"},
      {"the alias model stays for the whole catalog", ClaudeCatalogScope::All, std::nullopt,
       std::nullopt, "{\"model\":\"velmo-claude-sonnet\"}", "{\"deploymentMode\":\"3p\"}",
       "{\"entries\":[" + velmo_entry + "],\"appliedId\":\"" + kProfileId + "\"}",
       "{\"model\":\"velmo-claude-sonnet\",\"env\":{" + env_all + "}}"},
      {"a model that is only the alias prefix stays", ClaudeCatalogScope::Claude, std::nullopt,
       std::nullopt, "{\"model\":\"velmo-claude\"}", "{\"deploymentMode\":\"3p\"}",
       "{\"entries\":[" + velmo_entry + "],\"appliedId\":\"" + kProfileId + "\"}",
       "{\"model\":\"velmo-claude\",\"env\":{" + env_claude + "}}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(desktop());
    std::filesystem::remove_all(code());
    std::filesystem::remove_all(state());
    if (c.desktop_config) write_all(desktop_config(), *c.desktop_config);
    if (c.meta) write_all(meta(), *c.meta);
    if (c.settings) write_all(settings(), *c.settings);
    tick();
    ASSERT_OK(apply(fs::system_file_ops(), c.scope));
    EXPECT_EQ(compact(desktop_config()), c.expected_desktop_config);
    EXPECT_EQ(compact(meta()), c.expected_meta);
    EXPECT_EQ(compact(settings()), c.expected_settings);
  }
}

// Claude Code would send the user's own key beside the hub's token, from a key helper or from
// the user's shell, or go to a cloud provider: apply sets each road aside, the status still
// sees the gateway, and switching back returns each of them exactly as the user had it.
TEST_F(ClaudeApplyTest, ApplySetsAsideEveryOtherRoadAndSwitchingBackReturnsIt) {
  const std::string gateway =
      "\"ANTHROPIC_BASE_URL\":\"https://api.velmo.example\",\"ANTHROPIC_AUTH_TOKEN\":"
      "\"sk-velmo\",\"CLAUDE_CODE_ENABLE_GATEWAY_MODEL_DISCOVERY\":\"1\",\"ANTHROPIC_API_KEY\":"
      "\"\"";
  struct Case {
    std::string_view name;
    std::string settings, applied, switched;  // compact
  };
  const Case cases[] = {
      {"a key helper, the user's key and both cloud switches",
       "{\"apiKeyHelper\":\"~/bin/anthropic-key\",\"env\":{\"ANTHROPIC_API_KEY\":\"sk-user\","
       "\"CLAUDE_CODE_USE_BEDROCK\":\"1\",\"AWS_REGION\":\"us-east-1\","
       "\"CLAUDE_CODE_USE_VERTEX\":\"0\"},\"theme\":\"dark\"}",
       "{\"theme\":\"dark\",\"env\":{\"AWS_REGION\":\"us-east-1\"," + gateway + "}}",
       "{\"theme\":\"dark\",\"env\":{\"AWS_REGION\":\"us-east-1\",\"ANTHROPIC_API_KEY\":"
       "\"sk-user\",\"CLAUDE_CODE_USE_BEDROCK\":\"1\",\"CLAUDE_CODE_USE_VERTEX\":\"0\"},"
       "\"apiKeyHelper\":\"~/bin/anthropic-key\"}"},
      {"none of them: the empty key goes again", "{\"env\":{\"FOO\":\"1\"}}",
       "{\"env\":{\"FOO\":\"1\"," + gateway + "}}", "{\"env\":{\"FOO\":\"1\"}}"},
      {"values of other kinds and the user's own empty key",
       "{\"env\":{\"CLAUDE_CODE_USE_VERTEX\":true,\"ANTHROPIC_API_KEY\":\"\"},"
       "\"apiKeyHelper\":null}",
       "{\"env\":{" + gateway + "}}",
       "{\"env\":{\"ANTHROPIC_API_KEY\":\"\",\"CLAUDE_CODE_USE_VERTEX\":true},"
       "\"apiKeyHelper\":null}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& [folder, as] : folders())
      std::filesystem::remove_all(folder);
    write_all(settings(), c.settings);
    tick();
    ASSERT_OK(apply());
    EXPECT_EQ(compact(settings()), c.applied);
    EXPECT_EQ(manager().status().code, endpoint(std::nullopt, "https://api.velmo.example"));
    EXPECT_EQ(VELMO_MUST(manager().active_catalog_scope()), ClaudeCatalogScope::Claude);

    tick();
    ASSERT_OK(switch_back());
    EXPECT_EQ(compact(settings()), c.switched);
    EXPECT_EQ(manager().status().code, ClaudeEndpoint{});
  }
}

// Claude Code reads settings that begin with a UTF-8 byte-order mark: the mark stays first
// through apply and switching back, and the baseline's copy, mark and all, gives the user's key
// back.
TEST_F(ClaudeApplyTest, SettingsAfterAByteOrderMarkKeepIt) {
  const std::string mark = "\xEF\xBB\xBF";
  write_all(settings(), mark + "{\"env\":{\"ANTHROPIC_API_KEY\":\"sk-user\"}}");

  ASSERT_OK(apply());
  const std::string applied_text = read_all(settings());
  ASSERT_TRUE(applied_text.starts_with(mark + "{\n"));
  EXPECT_EQ(VELMO_MUST(json::write_compact(VELMO_MUST(
                read_existing_object(settings(), fs::system_file_ops(), ByteOrderMark::Skipped)))),
            "{\"env\":{\"ANTHROPIC_BASE_URL\":\"https://api.velmo.example\","
            "\"ANTHROPIC_AUTH_TOKEN\":\"sk-velmo\",\"CLAUDE_CODE_ENABLE_GATEWAY_MODEL_DISCOVERY\":"
            "\"1\",\"ANTHROPIC_API_KEY\":\"\"}}");

  tick();
  ASSERT_OK(switch_back());
  EXPECT_EQ(read_all(settings()), mark +
                                      "{\n"
                                      "  \"env\": {\n"
                                      "    \"ANTHROPIC_API_KEY\": \"sk-user\"\n"
                                      "  }\n"
                                      "}\n");
}

TEST_F(ClaudeApplyTest, AddressWithAPathKeepsItInTheGatewayAndTheRecord) {
  auto record = manager().apply(make_key("sk", 1, " spaced name "), " https://h.example/team/ ",
                                ClaudeCatalogScope::All);
  ASSERT_OK(record);
  EXPECT_EQ(record->base_url, "https://h.example/team/v1/claude");
  EXPECT_EQ(record->key_name, " spaced name ");
  EXPECT_EQ(compact(profile()),
            "{\"inferenceProvider\":\"gateway\",\"inferenceGatewayBaseUrl\":"
            "\"https://h.example/team/v1/claude\",\"inferenceGatewayApiKey\":\"sk\","
            "\"inferenceGatewayAuthScheme\":\"bearer\",\"modelDiscoveryEnabled\":true}");
  // Another host than the hub's, but the one the record names: both programs use its catalog.
  EXPECT_EQ(VELMO_MUST(manager().active_catalog_scope()), ClaudeCatalogScope::All);
}

// Before anything is backed up or written: a file the user would lose by a rewrite, a key or
// an address that cannot work.
TEST_F(ClaudeApplyTest, RefusesBadInputBeforeTakingABackup) {
  struct Case {
    std::string_view name;
    std::filesystem::path file;  // written with `text`
    std::string text;
    std::string error;  // none: the file's path and the JSON error
    std::string key = "sk";
    std::string address = "https://api.velmo.example";
  };
  const Case cases[] = {
      {"settings holding a list", settings(), "[]", ""},
      {"settings cut short", settings(), "{\"env\": {", ""},
      {"settings not UTF-8", settings(), "{\"theme\": \"\xff\"}", ""},
      {"library index with trailing text", meta(), "{} {}", ""},
      {"library index after a byte-order mark, which only Claude Code reads", meta(),
       "\xEF\xBB\xBF{}", ""},
      {"desktop configuration holding a string", desktop_config(), "\"3p\"", ""},
      {"blank key", settings(), "{}", "所选 Velmo API Key 为空。", " \t "},
      {"plain http address", settings(), "{}", "Velmo API 地址无效。", "sk", "http://x.example"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(desktop());
    std::filesystem::remove_all(code());
    write_all(c.file, c.text);
    const auto before = snapshot();
    auto r = manager().apply(make_key(c.key), c.address, ClaudeCatalogScope::Claude);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(),
              c.error.empty() ? c.file.string() + " 不是有效的 JSON，已停止修改。" : c.error);
    EXPECT_EQ(snapshot(), before);
    EXPECT_FALSE(std::filesystem::exists(state()));
  }
}

// A folder or a pipe where a file should be: apply stops with the system's text before any
// backup and leaves the entry as it was; the status, which the page polls, still answers, and
// the catalog scope fails instead of waiting on the pipe.
TEST_F(ClaudeApplyTest, EntriesThatAreNotFilesAreNeverWaitedOnOrReplaced) {
  const auto make = [](const std::filesystem::path& path, bool pipe) {
    std::filesystem::create_directories(path.parent_path());
    if (pipe) {
      ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    } else {
      std::filesystem::create_directory(path);
    }
  };
  for (const bool pipe : {false, true}) {
    SCOPED_TRACE(pipe ? "a pipe" : "a folder");
    const std::string error =
        pipe ? "文件操作失败：Invalid argument" : "文件操作失败：Is a directory";
    for (const auto& [folder, as] : folders())
      std::filesystem::remove_all(folder);
    make(settings(), pipe);

    auto r = apply();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), error);
    EXPECT_FALSE(std::filesystem::exists(backups()));
    EXPECT_EQ(std::filesystem::status(settings()).type(),
              pipe ? std::filesystem::file_type::fifo : std::filesystem::file_type::directory);
    EXPECT_TRUE(manager().status().code.official);

    // Claude Desktop names the application's profile, which is not a file.
    std::filesystem::remove_all(settings());
    write_all(desktop_config(), "{\"deploymentMode\":\"3p\"}");
    write_all(meta(), "{\"appliedId\":\"" + kProfileId + "\"}");
    make(profile(), pipe);
    EXPECT_EQ(manager().status().desktop,
              (ClaudeEndpoint{false, std::nullopt, std::nullopt, false}));
    auto scope = manager().active_catalog_scope();
    ASSERT_FALSE(scope.has_value());
    EXPECT_EQ(scope.error().display(), error);
  }
}

// Every step that changes a file can fail: whichever it is, the five files end as they began
// and the failure of that step is what the caller gets.
TEST_F(ClaudeApplyTest, ApplyFailureAtAnyStepLeavesTheFilesAsTheyWere) {
  write_all(settings(), "{\"env\":{\"ANTHROPIC_API_KEY\":\"sk-user\"}}");
  write_all(meta(), "{\"entries\":[{\"id\":\"mine\"}],\"appliedId\":\"mine\"}");
  write_all(desktop_config(), "{\"deploymentMode\":\"3p\"}");
  // Ten backups already there, so the pruning has one to delete.
  for (int i = 0; i < 10; ++i) {
    ASSERT_OK(manager().create_backup());
    tick();
  }
  const auto before = snapshot();
  save("start");
  StepFailingOps counting;
  ASSERT_OK(apply(counting));
  ASSERT_GT(counting.steps(), 15);

  for (int step = 1; step <= counting.steps(); ++step) {
    SCOPED_TRACE(step);
    load("start");
    StepFailingOps failing(step);
    auto r = apply(failing);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), StepFailingOps::failure_text(step));
    EXPECT_EQ(snapshot(), before);
  }
}

TEST_F(ClaudeApplyTest, SwitchFailureAtAnyStepLeavesTheFilesAsTheyWere) {
  write_all(settings(), "{\"env\":{\"ANTHROPIC_API_KEY\":\"sk-user\"}}");
  ASSERT_OK(apply());
  for (int i = 0; i < 10; ++i) {
    tick();
    ASSERT_OK(manager().create_backup());
  }
  tick();
  const auto before = snapshot();
  save("applied");
  StepFailingOps counting;
  ASSERT_OK(switch_back(counting));
  ASSERT_GT(counting.steps(), 10);

  for (int step = 1; step <= counting.steps(); ++step) {
    SCOPED_TRACE(step);
    load("applied");
    StepFailingOps failing(step);
    auto r = switch_back(failing);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), StepFailingOps::failure_text(step));
    EXPECT_EQ(snapshot(), before);
  }
}

// Dotfile managers keep settings.json elsewhere and link it into ~/.claude: the link stays a
// link, and the file it leads to takes every change and becomes the owner's alone.
TEST_F(ClaudeApplyTest, LinkedSettingsStayALinkToTheUsersFile) {
  const auto kept = m_home.path() / "dotfiles" / "claude" / "settings.json";
  const std::string mine = "{\"env\":{\"ANTHROPIC_API_KEY\":\"sk-user\"}}";
  write_all(kept, mine);
  ASSERT_EQ(::chmod(kept.c_str(), 0644), 0);
  std::filesystem::create_directories(code());
  std::filesystem::create_symlink("../dotfiles/claude/settings.json", settings());

  ASSERT_OK(apply());
  EXPECT_TRUE(std::filesystem::is_symlink(settings()));
  EXPECT_EQ(compact(kept),
            "{\"env\":{\"ANTHROPIC_BASE_URL\":\"https://api.velmo.example\","
            "\"ANTHROPIC_AUTH_TOKEN\":\"sk-velmo\","
            "\"CLAUDE_CODE_ENABLE_GATEWAY_MODEL_DISCOVERY\":\"1\",\"ANTHROPIC_API_KEY\":\"\"}}");
  EXPECT_EQ(mode_of(kept), 0600u);
  // The backup holds the user's bytes, not a link.
  const auto backup = manager().backups_newest_first().at(0);
  EXPECT_FALSE(std::filesystem::is_symlink(backup / "settings.json"));
  EXPECT_EQ(read_all(backup / "settings.json"), mine);

  tick();
  ASSERT_OK(switch_back());
  EXPECT_TRUE(std::filesystem::is_symlink(settings()));
  EXPECT_EQ(compact(kept), mine);
}

// A link into a dotfile folder whose file does not exist yet: apply creates the file through the
// link, and both switching back and a rolled-back apply delete that file again, keeping the link,
// so the key is left nowhere and the user's link is not lost.
TEST_F(ClaudeApplyTest, LinkToAFileNotYetThereEndsAsItBegan) {
  const auto kept = m_home.path() / "dotfiles" / "claude" / "settings.json";
  std::filesystem::create_directories(code());
  std::filesystem::create_symlink(kept, settings());
  const auto link_is_alone = [&] {
    EXPECT_TRUE(std::filesystem::is_symlink(settings()));
    EXPECT_EQ(std::filesystem::read_symlink(settings()), kept);
    EXPECT_FALSE(std::filesystem::exists(kept));
  };

  ASSERT_OK(apply());
  EXPECT_TRUE(std::filesystem::is_symlink(settings()));
  EXPECT_NE(read_all(kept).find("sk-velmo"), std::string::npos);
  tick();
  ASSERT_OK(switch_back());
  link_is_alone();

  // The pruning, the last step, fails once every file is written: the rollback deletes what
  // the apply created.
  for (int i = 0; i < 10; ++i) {
    tick();
    ASSERT_OK(manager().create_backup());
  }
  save("start");
  StepFailingOps counting;
  tick();
  ASSERT_OK(apply(counting));
  load("start");
  std::filesystem::remove(kept);
  StepFailingOps failing(counting.steps());
  tick();
  auto r = apply(failing);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), StepFailingOps::failure_text(counting.steps()));
  link_is_alone();
}

// Secrets: the backup folders are the owner's alone, and so is every copy in them.
TEST_F(ClaudeApplyTest, BackupsArePrivate) {
  write_all(settings(), "{\"env\":{\"ANTHROPIC_API_KEY\":\"sk-user\"}}");
  ASSERT_EQ(::chmod(settings().c_str(), 0644), 0);
  ASSERT_OK(apply());
  tick();
  ASSERT_OK(apply());
  for (const auto& backup : manager().backups_newest_first()) {
    SCOPED_TRACE(backup.string());
    EXPECT_EQ(mode_of(backup), 0700u);
    for (const auto& entry : std::filesystem::directory_iterator(backup)) {
      SCOPED_TRACE(entry.path().string());
      EXPECT_EQ(mode_of(entry.path()), 0600u);
    }
  }
}

TEST_F(ClaudeApplyTest, FindsClaudeCodeWhereItsVariableSays) {
  struct Case {
    std::string_view name;
    const char* variable;                           // CLAUDE_CONFIG_DIR; nullptr: unset
    std::optional<std::filesystem::path> code_dir;  // none: ~/.claude
  };
  const Case cases[] = {
      {"unset", nullptr, std::nullopt},
      {"absolute", "/srv/claude-config", std::filesystem::path("/srv/claude-config")},
      {"relative", "claude-config", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv variable("CLAUDE_CONFIG_DIR", c.variable);
    const ClaudeConfigManager found = manager();
    EXPECT_EQ(found.code_dir(), c.code_dir.value_or(code()));
    EXPECT_EQ(found.desktop_dir(), desktop());
    EXPECT_EQ(found.state_dir(), state());
  }
}

}  // namespace
}  // namespace velmo::claude_config
