// The rows of the account, key, configuration and probe commands as the page reaches them
// through the dispatcher, and the one road of the Codex apply that only a home folder the
// process cannot use reaches.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "agents/codex_config.h"
#include "desktop/commands/codex_commands.h"
#include "desktop/commands/command_table.h"
#include "desktop_test_support.h"
#include "testbed/model_api_fake.h"

namespace velmo {
namespace {

using page::Json;
using platform::shell_text::invalid_argument;
using platform::shell_text::missing_argument;
using testing::Answers;
using testing::DesktopFixture;

// Key record shared by the calls; id 12 is what the last test expects the isolated Codex config to
// keep.
Json key() {
  return Json::parse(R"({"id":12,"key":"sk-work","name":"work","status":"active"})");
}

// args is taken by value, so callers get a changed copy and their own object stays as it was.
Json with(Json args, const std::string& name, Json value) {
  args[name] = std::move(value);
  return args;
}

Json without(Json args, const std::string& name) {
  args.erase(name);
  return args;
}

// Encodes text as a quoted, escaped JSON string, the form in which a rejection appears in an
// answer's JSON.
std::string json_text(const std::string& text) {
  return Json(text).dump();
}

testbed::TestBed start_bed() {
  return VELMO_MUST(testbed::TestBed::start());
}

TEST(ConfigCommandsTest, MalformedCallsAreRejectedAtOnceWhileTheOperationLockIsHeld) {
  testbed::TestBed bed = start_bed();
  testbed::ModelApiFake api(bed);
  api.serve_defaults();
  DesktopFixture f;
  platform::CommandRegistry registry;
  desktop::commands::register_rows(*f.ctx, desktop::commands::command_table(), registry);
  // Holding the operation lock makes any accepted call wait, so answers that arrive meanwhile can
  // only come from argument checking.
  std::unique_lock held(f.state().operation_lock);

  const Json apply{{"key", key()},
                   {"apiBaseUrl", api.base_url()},
                   {"preserveOfficialLogin", true},
                   {"catalogScope", "gpt"}};
  const Json claude{{"key", key()}, {"apiBaseUrl", api.base_url()}, {"catalogScope", "all"}};
  const Json models{{"key", key()}, {"apiBaseUrl", api.base_url()}, {"target", "codex"}};
  struct Case {
    const char* name;
    const char* cmd;
    Json args;
    std::string answer;  // the rejection's JSON text, or (for `contains`) a part of it
    bool contains = false;
  };
  // Where the message's tail is not fixed, contains is set and only the prefix naming command and
  // argument is matched.
  const Case cases[] = {
      {"Codex scope in upper case", "apply_api_key", with(apply, "catalogScope", "GPT"),
       json_text(invalid_argument("apply_api_key", "catalogScope",
                                  "unknown variant, expected one of `all`, `gpt`"))},
      {"Claude scope for Codex", "apply_api_key", with(apply, "catalogScope", "claude"),
       json_text(invalid_argument("apply_api_key", "catalogScope",
                                  "unknown variant, expected one of `all`, `gpt`"))},
      {"key without id", "apply_api_key", with(apply, "key", without(key(), "id")),
       json_text(invalid_argument("apply_api_key", "key", "missing field `id`"))},
      {"login choice as text", "apply_api_key", with(apply, "preserveOfficialLogin", "true"),
       "command apply_api_key: invalid argument `preserveOfficialLogin`: ", true},
      {"no base URL", "apply_api_key", without(apply, "apiBaseUrl"),
       json_text(missing_argument("apply_api_key", "apiBaseUrl"))},
      {"Codex scope for Claude", "apply_claude_key", with(claude, "catalogScope", "gpt"),
       json_text(invalid_argument("apply_claude_key", "catalogScope",
                                  "unknown variant, expected one of `claude`, `all`"))},
      {"client in upper case", "key_catalog_scope", Json{{"client", "Codex"}},
       json_text(invalid_argument("key_catalog_scope", "client",
                                  "unknown variant, expected one of `claude`, `codex`"))},
      {"models without target", "key_models", without(models, "target"),
       json_text(missing_argument("key_models", "target"))},
      {"test without model", "test_api_key", models,
       json_text(missing_argument("test_api_key", "model"))},
      {"test with a null model", "test_api_key", with(models, "model", nullptr),
       json_text(
           invalid_argument("test_api_key", "model", "invalid type: null, expected a string"))},
      {"announcement id as digits", "mark_announcement_read", Json{{"id", "7"}},
       "command mark_announcement_read: invalid argument `id`: ", true},
  };
  Answers answers;
  for (const Case& c : cases) {
    // Each reply is keyed by case name so answers can be awaited one by one.
    registry.dispatch(platform::CommandCall(c.cmd, c.args, nullptr), answers.reply_for(c.name));
  }
  // Well formed, with a key record in the hub's spelling and keys nobody reads: it waits.
  const Json hub_spelling = with(with(key(), "quota_used", 2.5), "expires_at", "2031-01-01");
  registry.dispatch(
      platform::CommandCall("apply_api_key", with(with(apply, "key", hub_spelling), "extra", 1),
                            nullptr),
      answers.reply_for("well formed"));

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answer = answers.wait(c.name);
    ASSERT_TRUE(answer.has_value());
    EXPECT_FALSE(answer->ok);
    if (c.contains) {
      EXPECT_THAT(answer->json, ::testing::HasSubstr(c.answer));
    } else {
      EXPECT_EQ(answer->json, c.answer);
    }
  }
  // No model request went out for the rejected key calls.
  EXPECT_TRUE(bed.requests().empty());
  // The well-formed call is still blocked on the lock, so it has no answer yet.
  EXPECT_FALSE(answers.get("well formed").has_value());

  // Releasing the lock lets the waiting apply run; it answers ok with null.
  held.unlock();
  EXPECT_EQ(answers.wait("well formed"), (platform::CommandAnswer{true, "null"}));
}

// A home folder the process cannot use for `~/.codex` is only met after the isolated home took
// the key: it keeps it, and the error is answered as it is.
TEST(ConfigCommandsTest, AnUnusableUserHomeIsAnsweredWithoutUndoingTheIsolatedHome) {
  DesktopFixture f;
  const auto isolated = f.state().app_paths.codex_dir;
  // The isolated Codex folder gets a config before applying, so the apply has an existing file to
  // update.
  testing::write_all(isolated / "config.toml", "model = \"o3\"\n");
  ::setenv("HOME", "relative-home", 1);
  auto applied = desktop::apply_api_key(*f.ctx, f.state(), VELMO_MUST(page::read<ApiKey>(key())),
                                        "https://api.velmo.example/v1", false,
                                        codex_config::CodexCatalogScope::Gpt);
  ASSERT_FALSE(applied.has_value());
  EXPECT_EQ(applied.error().display(), "Codex 配置目录不安全：relative-home/.codex");
  // The isolated home still names the velmo provider and key id 12 from the record, so the later
  // failure did not undo it.
  EXPECT_EQ(VELMO_MUST(CodexConfigManager::create(isolated)).active_velmo_provider_id(), "velmo");
  EXPECT_EQ(VELMO_MUST(CodexConfigManager::create(isolated)).current()->key_id, 12);
}

}  // namespace
}  // namespace velmo
