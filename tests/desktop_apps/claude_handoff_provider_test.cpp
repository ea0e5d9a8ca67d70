/*
 * Checks the handoff provider: finding whether a session belongs to the desktop app, reading the
 * profile it applied, and building a DesktopProvider from a gateway profile. A session is matched
 * through JSON session files under a data root's claude-code-sessions folder, or else through the
 * first entrypoint of its transcript. A profile is found through configLibrary/_meta.json. The
 * provider tests cover which models are offered, the default model, how command-line arguments are
 * rewritten for the engine, and the environment it sets. The conversation tests run in a scoped
 * home with CLAUDE_CONFIG_DIR unset, so every path resolves inside that temporary home.
 */
#include "desktop_apps/claude_handoff_provider.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace velmo::claude_handoff {
namespace {

namespace stdfs = std::filesystem;
using json::ordered_json;
using testing::ScopedEnv;
using testing::ScopedHome;
using Args = std::vector<std::string>;

// The per-app data folder inside the scoped home. The tests use two app names, "Claude" and
// "Claude-3p".
stdfs::path data_root(const ScopedHome& home, const char* app) {
  return home.path() / "Library/Application Support" / app;
}

// ---------------------------------------------------------------------------------------------
// Whose conversation

class DesktopConversationTest : public ::testing::Test {
 protected:
  void session_file(const char* app, const stdfs::path& inside, const std::string& body) {
    testing::write_all(data_root(m_home, app) / "claude-code-sessions" / inside, body);
  }
  // Writes the transcript that desktop_conversation("s-1") reads when no session file names s-1.
  void transcript(const std::string& lines) {
    testing::write_all(m_home.path() / ".claude/projects/p/s-1.jsonl", lines);
  }

  ScopedHome m_home;
  // Unset for the fixture's lifetime, so the transcript is looked up under .claude in the scoped
  // home.
  ScopedEnv m_config{"CLAUDE_CONFIG_DIR", nullptr};
};

TEST_F(DesktopConversationTest, SessionFileTwoLevelsDownNamesTheSessionAndItsModel) {
  session_file("Claude", "a/b/local_1.json", R"({"cliSessionId":"s-2","model":"opus"})");
  session_file("Claude", "a/b/local_2.JSON", R"({"cliSessionId":"s-1","model":"wrong"})");
  session_file("Claude", "a/local_3.json", R"({"cliSessionId":"s-1","model":"too shallow"})");
  session_file("Claude", "a/b/local_4.json", "{not json");
  session_file("Claude-3p", "x/y/local_5.json", R"({"cliSessionId":"s-1","model":"sonnet"})");
  auto found = desktop_conversation("s-1");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->model, "sonnet");
  EXPECT_EQ(found->data_root, data_root(m_home, "Claude-3p"));
}

// A model that is not a string gives nullopt, but the session still matches and names its data
// root.
TEST_F(DesktopConversationTest, SessionFileWithoutAModel) {
  session_file("Claude", "a/b/local_1.json", R"({"cliSessionId":"s-1","model":7})");
  auto found = desktop_conversation("s-1");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->model, std::nullopt);
  EXPECT_EQ(found->data_root, data_root(m_home, "Claude"));
}

TEST_F(DesktopConversationTest, TranscriptWrittenByClaudeDesktop) {
  transcript(R"({"type":"summary"})"
             "\n"
             R"({"entrypoint":"claude-desktop-3p","type":"user"})"
             "\n");
  // The data folder must exist.
  EXPECT_EQ(desktop_conversation("s-1"), std::nullopt);
  // With both data folders present, only the entrypoint decides between them.
  stdfs::create_directories(data_root(m_home, "Claude-3p"));
  stdfs::create_directories(data_root(m_home, "Claude"));
  auto found = desktop_conversation("s-1");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->data_root, data_root(m_home, "Claude-3p"));
  EXPECT_EQ(found->model, std::nullopt);

  // Rewriting the transcript with the plain desktop entrypoint moves the answer to the "Claude"
  // folder.
  transcript(R"({"entrypoint":"claude-desktop"})"
             "\n");
  EXPECT_EQ(desktop_conversation("s-1")->data_root, data_root(m_home, "Claude"));
}

// The first entrypoint found decides. A later desktop one does not override an earlier cli one.
TEST_F(DesktopConversationTest, FirstEntrypointDecides) {
  stdfs::create_directories(data_root(m_home, "Claude"));
  transcript(R"({"entrypoint":"cli"})"
             "\n"
             R"({"entrypoint":"claude-desktop"})"
             "\n");
  EXPECT_EQ(desktop_conversation("s-1"), std::nullopt);
}

// A FIFO among another program's files would block a reader for as long as nobody writes to it.
void make_fifo(const stdfs::path& path) {
  stdfs::create_directories(path.parent_path());
  // An ASSERT in a void helper only leaves the helper. The test itself carries on.
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
}

// A reader that opened a FIFO and waited for data would hang here. Session files, transcripts,
// meta files and profiles that are FIFOs must all be passed over, or give nullopt, without
// blocking.
TEST_F(DesktopConversationTest, FifosAmongClaudesFilesAreNotWaitedOn) {
  make_fifo(data_root(m_home, "Claude-3p") / "claude-code-sessions/a/b/local_1.json");
  session_file("Claude", "a/b/local_2.json", R"({"cliSessionId":"s-1","model":"opus"})");
  auto found = desktop_conversation("s-1");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->data_root, data_root(m_home, "Claude"));

  const stdfs::path transcript = m_home.path() / "t.jsonl";
  make_fifo(transcript);
  EXPECT_EQ(transcript_entrypoint(transcript), std::nullopt);

  const stdfs::path library = data_root(m_home, "Claude") / "configLibrary";
  make_fifo(library / "_meta.json");
  EXPECT_EQ(applied_profile(data_root(m_home, "Claude")), std::nullopt);
  // Removed before writing a regular file at that path, because opening a FIFO for writing with no
  // reader would block.
  stdfs::remove(library / "_meta.json");
  testing::write_all(library / "_meta.json", R"({"appliedId":"p-1"})");
  make_fifo(library / "p-1.json");
  EXPECT_EQ(applied_profile(data_root(m_home, "Claude")), std::nullopt);
}

TEST(TranscriptEntrypointTest, FirstEntrypointWithinTwoHundredReadableLines) {
  testing::TempDir dir;
  const stdfs::path path = dir.path() / "t.jsonl";
  auto lines = [](int count, const std::string& line) {
    std::string out;
    for (int i = 0; i < count; ++i)
      out += line + "\n";
    return out;
  };
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::string> entrypoint;
  };
  const Case cases[] = {
      {"skips lines without one", "not json\n{\"entrypoint\":1}\n[]\n{\"entrypoint\":\"cli\"}",
       "cli"},
      {"line 200 is read", lines(199, "{}") + R"({"entrypoint":"sdk"})", "sdk"},
      {"line 201 is not", lines(200, "{}") + R"({"entrypoint":"sdk"})", std::nullopt},
      {"invalid UTF-8 stops the reading", "{\"x\":\"\xff\"}\n{\"entrypoint\":\"cli\"}\n",
       std::nullopt},
      {"empty text counts", R"({"entrypoint":""})", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::write_all(path, c.text);
    EXPECT_EQ(transcript_entrypoint(path), c.entrypoint);
  }
  // A missing file gives nullopt rather than an error.
  EXPECT_EQ(transcript_entrypoint(dir.path() / "missing"), std::nullopt);
}

// ---------------------------------------------------------------------------------------------
// Applied profile

TEST(AppliedProfileTest, MetaNamesTheProfileBesideIt) {
  testing::TempDir dir;
  const stdfs::path library = dir.path() / "configLibrary";
  testing::write_all(library / "p-1.json", R"({"inferenceProvider":"gateway"})");
  testing::write_all(library / ".json", R"({"empty":true})");
  // outside.json exists, so refusing "../outside" comes from the id check, not from a missing
  // file.
  testing::write_all(dir.path() / "outside.json", R"({"outside":true})");
  struct Case {
    const char* name;
    const char* meta;
    std::optional<ordered_json> profile;
  };
  const Case cases[] = {
      {"applied id", R"({"appliedId":"p-1"})",
       ordered_json::parse(R"({"inferenceProvider":"gateway"})")},
      {"empty id passes", R"({"appliedId":""})", ordered_json::parse(R"({"empty":true})")},
      {"path characters refused", R"({"appliedId":"../outside"})", std::nullopt},
      {"underscore refused", R"({"appliedId":"p_1"})", std::nullopt},
      {"not a string", R"({"appliedId":1})", std::nullopt},
      {"missing profile", R"({"appliedId":"p-2"})", std::nullopt},
      {"meta not JSON", "{", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::write_all(library / "_meta.json", c.meta);
    // Takes the data root and reads configLibrary beneath it. Each case overwrites _meta.json. An
    // empty id is accepted and reads ".json", while path characters and underscores are refused.
    EXPECT_EQ(applied_profile(dir.path()), c.profile);
  }
}

// ---------------------------------------------------------------------------------------------
// Provider

// The profile the application itself writes for Claude Desktop.
ordered_json own_profile(const char* base_url = "https://hub.velmo.example") {
  ordered_json profile = ordered_json::object();
  profile["inferenceProvider"] = "gateway";
  // The base URL is a parameter because the offered-model rules depend on it.
  profile["inferenceGatewayBaseUrl"] = base_url;
  profile["inferenceGatewayApiKey"] = "sk-velmo";
  profile["inferenceGatewayAuthScheme"] = "bearer";
  profile["modelDiscoveryEnabled"] = true;
  return profile;
}

ordered_json listed_profile() {
  // Padded strings test trimming. The model list mixes valid names with an empty name, a numeric
  // name and a bare string, and repeats one name.
  ordered_json profile = ordered_json::parse(R"({
    "inferenceProvider": "gateway",
    "inferenceGatewayBaseUrl": "  https://gw.example/v1  ",
    "inferenceGatewayApiKey": " key ",
    "inferenceGatewayAuthScheme": "x-api-key",
    "modelDiscoveryEnabled": true,
    "inferenceModels": [{"name": " claude-opus-4 "}, {"name": ""}, {"name": 3}, "x",
                        {"name": "Model-B"}, {"name": "claude-opus-4"}]
  })");
  return profile;
}

TEST(DesktopProviderTest, FromGatewayProfiles) {
  // A bearer scheme selects the auth-token variable. With no model list, discovery stays on.
  auto own = DesktopProvider::from_profile(own_profile(), std::nullopt);
  ASSERT_TRUE(own.has_value());
  EXPECT_EQ(own->auth_env, "ANTHROPIC_AUTH_TOKEN");
  EXPECT_TRUE(own->discovery);
  EXPECT_TRUE(own->models.empty());

  auto listed = DesktopProvider::from_profile(listed_profile(), "opus");
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(listed->base_url, "https://gw.example/v1");
  EXPECT_EQ(listed->api_key, "key");
  EXPECT_EQ(listed->auth_env, "ANTHROPIC_API_KEY");
  // Of six entries, the empty name, the numeric name and the bare string are dropped. The other
  // three are trimmed and kept in order, duplicate included.
  EXPECT_EQ(listed->models, (Args{"claude-opus-4", "Model-B", "claude-opus-4"}));
  // A model list turns discovery off.
  EXPECT_FALSE(listed->discovery);
  EXPECT_EQ(listed->model, "opus");
}

// Each case changes one field of the profile. A blank URL or key, a non-string key, or another
// provider gives no provider at all. The scheme match is case-sensitive: api-key, x-api-key and
// x_api_key select the API-key variable, and anything else, including capitals or a non-string,
// falls back to the auth-token variable.
TEST(DesktopProviderTest, WhatIsNoProviderAndWhichKeyVariable) {
  struct Case {
    const char* name;
    const char* key;
    ordered_json value;
    std::optional<std::string> auth_env;  // none: no provider
  };
  const Case cases[] = {
      {"another provider", "inferenceProvider", "bedrock", std::nullopt},
      {"blank base URL", "inferenceGatewayBaseUrl", " \t", std::nullopt},
      {"blank key", "inferenceGatewayApiKey", "\xe3\x80\x80", std::nullopt},
      {"key not a string", "inferenceGatewayApiKey", 5, std::nullopt},
      {"api-key scheme", "inferenceGatewayAuthScheme", "api-key", "ANTHROPIC_API_KEY"},
      {"x_api_key scheme", "inferenceGatewayAuthScheme", "x_api_key", "ANTHROPIC_API_KEY"},
      {"scheme in capitals", "inferenceGatewayAuthScheme", "X-API-KEY", "ANTHROPIC_AUTH_TOKEN"},
      {"scheme not a string", "inferenceGatewayAuthScheme", true, "ANTHROPIC_AUTH_TOKEN"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ordered_json profile = own_profile();
    profile[c.key] = c.value;
    auto provider = DesktopProvider::from_profile(profile, std::nullopt);
    ASSERT_EQ(provider.has_value(), c.auth_env.has_value());
    if (provider) {
      EXPECT_EQ(provider->auth_env, *c.auth_env);
    }
  }
  // A profile that is not a JSON object gives no provider.
  EXPECT_EQ(DesktopProvider::from_profile(ordered_json::array(), std::nullopt), std::nullopt);
}

// Matching trims the name, ignores case, and ignores repeated "[1m]" suffixes, so
// "CLAUDE-OPUS-4[1m]" matches the listed "claude-opus-4". The aliases are offered by all three
// providers. A listed provider otherwise offers only its listed names. The velmo-claude- names are
// offered only by the provider whose base URL ends in /v1/claude//.
TEST(DesktopProviderTest, OfferedModels) {
  const auto own = *DesktopProvider::from_profile(own_profile(), std::nullopt);
  const auto all = *DesktopProvider::from_profile(
      own_profile("https://hub.velmo.example/v1/claude//"), std::nullopt);
  const auto listed = *DesktopProvider::from_profile(listed_profile(), std::nullopt);
  struct Case {
    const char* name;
    bool own;
    bool all;
    bool listed;
  };
  const Case cases[] = {
      {"Opus[1m][1m]", true, true, true},
      {" sonnet ", true, true, true},
      {"opusplan", true, true, true},
      {"claude-sonnet-4-5", true, true, false},
      {"Vendor/Anthropic-X", true, true, false},
      {"gpt-5", false, false, false},
      {"velmo-claude-sonnet", false, true, false},
      {"model-b", false, false, true},
      {"CLAUDE-OPUS-4[1m]", true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(own.offers(c.name), c.own);
    EXPECT_EQ(all.offers(c.name), c.all);
    EXPECT_EQ(listed.offers(c.name), c.listed);
  }
  // The prefix rule decides alone, even for a listed name.
  auto profile = listed_profile();
  profile["inferenceModels"].push_back({{"name", "velmo-claude-x"}});
  EXPECT_FALSE(DesktopProvider::from_profile(profile, std::nullopt)->offers("velmo-claude-x"));
}

TEST(DesktopProviderTest, DefaultModel) {
  // A requested model is kept when offered. Otherwise the first listed model takes its place:
  // "gpt-5" becomes "claude-opus-4". With no list, an unoffered request gives no default.
  EXPECT_EQ(DesktopProvider::from_profile(listed_profile(), "sonnet")->default_model(), "sonnet");
  EXPECT_EQ(DesktopProvider::from_profile(listed_profile(), "gpt-5")->default_model(),
            "claude-opus-4");
  EXPECT_EQ(DesktopProvider::from_profile(own_profile(), "gpt-5")->default_model(), std::nullopt);
  EXPECT_EQ(DesktopProvider::from_profile(own_profile(), "claude-x")->default_model(), "claude-x");
}

// Each "--model" pair, and each joined "--model=x", is rewritten in place. An offered value is
// kept as written; an unoffered one becomes the default, or the pair is dropped when there is
// none. A trailing "--model" consumes nothing and takes the default. With no "--model" at all, the
// default is appended. A provider with a model list also appends "--managed-settings" with that
// list, unless the arguments already carry one.
TEST(DesktopProviderTest, EngineArguments) {
  const auto own = *DesktopProvider::from_profile(own_profile(), std::nullopt);
  const auto own_with_model = *DesktopProvider::from_profile(own_profile(), "claude-haiku-4");
  const auto listed = *DesktopProvider::from_profile(listed_profile(), std::nullopt);
  // The list keeps its duplicate and its order, matching the profile's trimmed names.
  const std::string managed = R"({"availableModels":["claude-opus-4","Model-B","claude-opus-4"]})";
  struct Case {
    const char* name;
    const DesktopProvider* provider;
    Args args;
    Args engine;
  };
  const Case cases[] = {
      {"offered alias passed as given",
       &own,
       {"-p", "--model", "Opus[1m]", "x"},
       {"-p", "--model", "Opus[1m]", "x"}},
      {"joined form becomes a pair", &own, {"--model=sonnet", "-p"}, {"--model", "sonnet", "-p"}},
      {"not offered and no default: the pair disappears", &own, {"--model", "gpt-5", "-p"}, {"-p"}},
      {"not offered: the default in its place",
       &own_with_model,
       {"-c", "--model", "gpt-5"},
       {"-c", "--model", "claude-haiku-4"}},
      {"no request: the default appended",
       &own_with_model,
       {"-p"},
       {"-p", "--model", "claude-haiku-4"}},
      {"no request, no default", &own, {"-p"}, {"-p"}},
      {"last argument takes the default",
       &listed,
       {"--model"},
       {"--model", "claude-opus-4", "--managed-settings", managed}},
      {"the next argument is taken whatever it is",
       &listed,
       {"--model", "--verbose"},
       {"--model", "claude-opus-4", "--managed-settings", managed}},
      {"every occurrence replaced in place",
       &listed,
       {"--model", "model-b", "x", "--model=y"},
       {"--model", "model-b", "x", "--model", "claude-opus-4", "--managed-settings", managed}},
      {"own managed settings kept",
       &listed,
       {"--managed-settings={}"},
       {"--managed-settings={}", "--model", "claude-opus-4"}},
      {"other bytes untouched",
       &own,
       {"a\xff", "--model", "sonnet"},
       {"a\xff", "--model", "sonnet"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.provider->engine_arguments(c.args), c.engine);
  }
}

TEST(DesktopProviderTest, EnvironmentPointsTheEngineAtTheGateway) {
  const auto provider = *DesktopProvider::from_profile(own_profile(), std::nullopt);
  process::Environment env;
  provider.apply_environment(env);
  // Mutable strings give the char* entries that resolve() reads as a null-terminated parent
  // environment.
  std::string parent_storage[] = {"PATH=/bin", "ANTHROPIC_API_KEY=old-key", "ANTHROPIC_MODEL=m",
                                  "ANTHROPIC_DEFAULT_OPUS_MODEL=o", "ANTHROPIC_SMALL_FAST_MODEL=f"};
  std::vector<char*> parent;
  for (auto& entry : parent_storage)
    parent.push_back(entry.data());
  parent.push_back(nullptr);
  auto resolved = env.resolve(parent.data());
  ASSERT_OK(resolved);
  // PATH survives. The parent's key and model variables are dropped, and the tier model variables
  // are set to empty rather than removed. The gateway URL, the token, and the host-managed flags
  // follow.
  EXPECT_EQ(*resolved,
            (Args{"PATH=/bin", "ANTHROPIC_DEFAULT_OPUS_MODEL=", "ANTHROPIC_DEFAULT_SONNET_MODEL=",
                  "ANTHROPIC_DEFAULT_HAIKU_MODEL=", "ANTHROPIC_DEFAULT_FABLE_MODEL=",
                  "ANTHROPIC_DEFAULT_MYTHOS_MODEL=", "ANTHROPIC_BASE_URL=https://hub.velmo.example",
                  "ANTHROPIC_AUTH_TOKEN=sk-velmo", "CLAUDE_CODE_PROVIDER_MANAGED_BY_HOST=1",
                  "CLAUDE_CODE_HOST_AUTH_ENV_VAR=ANTHROPIC_AUTH_TOKEN",
                  "CLAUDE_CODE_ENABLE_GATEWAY_MODEL_DISCOVERY=1"}));

  // With a model list, the key goes to the API-key variable. The discovery variable is left out
  // entirely, not set to 0.
  process::Environment listed_env;
  DesktopProvider::from_profile(listed_profile(), std::nullopt)->apply_environment(listed_env);
  auto listed = listed_env.resolve(parent.data());
  ASSERT_OK(listed);
  EXPECT_NE(std::find(listed->begin(), listed->end(), "ANTHROPIC_API_KEY=key"), listed->end());
  for (const std::string& entry : *listed) {
    EXPECT_FALSE(entry.starts_with("ANTHROPIC_AUTH_TOKEN=")) << entry;
    EXPECT_FALSE(entry.starts_with("CLAUDE_CODE_ENABLE_GATEWAY_MODEL_DISCOVERY=")) << entry;
  }
}

}  // namespace
}  // namespace velmo::claude_handoff
