// Where each Claude program points, the catalog scope, and switching back to what the user had.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/claude_config.h"
#include "claude_test_support.h"
#include "core/json.h"
#include "support/test_support.h"

namespace velmo::claude_config {
namespace {

using claude_test::ClaudeHomeTest;
using velmo::testing::write_all;

// The application's own profile id as a std::string, so it can be joined into JSON text for
// library entries and appliedId values.
const std::string kProfileId(PROFILE_ID);

// Parses the file as a JSON object and writes it back compactly, so expectations compare members
// and values regardless of whitespace or indentation; both steps go through VELMO_MUST, so it is
// meant for files a case expects to exist and parse.
std::string compact(const std::filesystem::path& path) {
  return VELMO_MUST(json::write_compact(VELMO_MUST(read_existing_object(path))));
}

// Adds to the shared home fixture a way to replace the whole Claude state for each case, so
// table-driven tests can run many cases in one fixture.
class ClaudeSwitchTest : public ClaudeHomeTest {
 protected:
  // The files of a test case, written from nothing: (path, text) pairs.
  void write_files(const std::vector<std::pair<std::filesystem::path, std::string>>& files) {
    // All three folders go first, including the application's state folder with its record and
    // backups, so nothing from the previous case in the same loop is seen and each case's list is
    // the entire state.
    std::filesystem::remove_all(desktop());
    std::filesystem::remove_all(code());
    std::filesystem::remove_all(state());
    for (const auto& [path, text] : files)
      write_all(path, text);
  }
  // A library profile with the id mine, distinct from the application's PROFILE_ID profile, so
  // cases can model a gateway the user set up on their own.
  std::filesystem::path other_profile() const { return desktop() / "configLibrary" / "mine.json"; }
};

TEST_F(ClaudeSwitchTest, StatusReadsWhereEachProgramPoints) {
  // deploymentMode must be exactly "3p": the case spelled "3P" is read as official, so the
  // comparison is case-sensitive.
  const std::string three_p = "{\"deploymentMode\":\"3p\"}";
  // A default-constructed endpoint is what status reports for a program that uses no gateway.
  const ClaudeEndpoint official;
  // Expected for the desktop program in 3p mode when no library file names a profile: false at
  // both ends and both optionals empty.
  const ClaudeEndpoint gateway_unknown{false, std::nullopt, std::nullopt, false};
  struct Case {
    std::string_view name;
    std::vector<std::pair<std::filesystem::path, std::string>> files;
    ClaudeEndpoint desktop;
    ClaudeEndpoint code;
  };
  // The cases pin down how reading works: library entries that are not objects are skipped and
  // only the first entry with the applied id is consulted, so a non-string name there gives no
  // name even though a later entry has one; an applied id with path parts leads to no file; Claude
  // Code's base URL is reported untrimmed, but a blank one counts as none; an empty key on its own
  // does not count; and files that fail to parse count as absent, including an applied record that
  // lacks its members.
  const Case cases[] = {
      {"nothing configured", {}, official, official},
      {"another deployment mode's spelling",
       {{desktop_config(), "{\"deploymentMode\":\"3P\"}"}},
       official,
       official},
      {"3p without a library", {{desktop_config(), three_p}}, gateway_unknown, official},
      {"3p with the user's own profile",
       {{desktop_config(), three_p},
        {meta(), "{\"entries\":[{\"id\":\"mine\",\"name\":\"Mine\"}],\"appliedId\":\"mine\"}"},
        {other_profile(), "{\"inferenceGatewayBaseUrl\":\"https://gw.mine.test\"}"}},
       endpoint("Mine", "https://gw.mine.test"),
       official},
      {"the first matching entry names it, or nothing does",
       {{desktop_config(), three_p},
        {meta(),
         "{\"entries\":[\"x\",{\"id\":\"mine\",\"name\":5},{\"id\":\"mine\",\"name\":\"B\"}],"
         "\"appliedId\":\"mine\"}"}},
       endpoint(std::nullopt, std::nullopt),
       official},
      {"a profile that is not JSON",
       {{desktop_config(), three_p},
        {meta(), "{\"entries\":[{\"id\":\"mine\",\"name\":\"Mine\"}],\"appliedId\":\"mine\"}"},
        {other_profile(), "{"}},
       endpoint("Mine", std::nullopt),
       official},
      {"a profile id that is not a file name",
       {{desktop_config(), three_p}, {meta(), "{\"appliedId\":\"../../claude/applied\"}"}},
       endpoint(std::nullopt, std::nullopt),
       official},
      {"Claude Code on the hub, as stored",
       {{settings(), "{\"env\":{\"ANTHROPIC_BASE_URL\":\" https://api.velmo.example \"}}"}},
       official,
       endpoint(std::nullopt, " https://api.velmo.example ")},
      {"Claude Code's settings after a byte-order mark",
       {{settings(),
         "\xEF\xBB\xBF{\"env\":{\"ANTHROPIC_BASE_URL\":\"https://api.velmo.example\"}}"}},
       official,
       endpoint(std::nullopt, "https://api.velmo.example")},
      {"an empty key alone is no gateway",
       {{settings(), "{\"env\":{\"ANTHROPIC_API_KEY\":\"\"}}"}},
       official,
       official},
      {"Claude Code with a blank base URL",
       {{settings(), "{\"env\":{\"ANTHROPIC_BASE_URL\":\"  \"}}"}},
       official,
       official},
      {"Claude Code with env that is not an object",
       {{settings(), "{\"env\":[\"ANTHROPIC_BASE_URL\"]}"}},
       official,
       official},
      {"unreadable files count as absent",
       {{desktop_config(), "["}, {settings(), "x"}, {applied(), "{}"}},
       official,
       official},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_files(c.files);
    // A fresh manager reads the files on every call, so status reflects what write_files just put
    // down.
    const ClaudeConfigStatus status = manager().status();
    // No case writes a readable applied record, so there is no current application config.
    EXPECT_EQ(status.current, std::nullopt);
    EXPECT_EQ(status.desktop, c.desktop);
    EXPECT_EQ(status.code, c.code);
    // write_files removed the state folder and nothing here applies, so no backup can exist.
    EXPECT_FALSE(status.has_backup);
  }
}

TEST_F(ClaudeSwitchTest, CatalogScopeIsWhatBothProgramsAgreeOn) {
  const std::string three_p = "{\"deploymentMode\":\"3p\"}";
  // The meta file selects the application's own profile, which the desktop program needs before
  // that profile's URL is read.
  const std::string applied_ours = "{\"appliedId\":\"" + kProfileId + "\"}";
  const auto profile_at = [](std::string_view url) {
    return "{\"inferenceGatewayBaseUrl\":\"" + std::string(url) + "\"}";
  };
  const auto code_at = [](std::string_view url) {
    return "{\"env\":{\"ANTHROPIC_BASE_URL\":\"" + std::string(url) + "\"}}";
  };
  struct Case {
    std::string_view name;
    std::vector<std::pair<std::filesystem::path, std::string>> files;
    std::optional<ClaudeCatalogScope> scope;
  };
  // Scope rules: a URL ending in /v1/claude, with or without a trailing slash, means All, and the
  // hub root means Claude once spaces and a trailing slash are trimmed. A host other than the hub
  // counts only when the applied record's baseUrl names it. The desktop profile is ignored unless
  // deploymentMode is 3p. When both programs count but differ, the answer is none.
  const Case cases[] = {
      {"nothing configured", {}, ClaudeCatalogScope::Claude},
      {"Claude Desktop on the whole catalog",
       {{desktop_config(), three_p},
        {meta(), applied_ours},
        {profile(), profile_at("https://api.velmo.example/v1/claude/")}},
       ClaudeCatalogScope::All},
      {"the two programs disagree",
       {{desktop_config(), three_p},
        {meta(), applied_ours},
        {profile(), profile_at("https://api.velmo.example/v1/claude/")},
        {settings(), code_at("https://api.velmo.example")}},
       std::nullopt},
      {"both on the hub's root",
       {{desktop_config(), three_p},
        {meta(), applied_ours},
        {profile(), profile_at("https://api.velmo.example")},
        {settings(), code_at(" https://api.velmo.example/ ")}},
       ClaudeCatalogScope::Claude},
      {"Claude Code on another host the record names",
       {{settings(), code_at("https://gw.other.test/v1/claude")},
        {applied(),
         "{\"keyId\":1,\"keyName\":\"k\",\"baseUrl\":\"https://gw.other.test/v1/claude/\","
         "\"appliedAt\":\"2025-01-01T00:00:00Z\"}"}},
       ClaudeCatalogScope::All},
      {"Claude Code's settings after a byte-order mark",
       {{settings(), "\xEF\xBB\xBF" + code_at("https://api.velmo.example/v1/claude")}},
       ClaudeCatalogScope::All},
      {"Claude Code on another host alone is not recognised",
       {{settings(), code_at("https://gw.other.test/v1/claude")}},
       ClaudeCatalogScope::Claude},
      {"Claude Desktop not in 3p mode is not asked",
       {{desktop_config(), "{}"},
        {meta(), applied_ours},
        {profile(), profile_at("https://api.velmo.example/v1/claude")}},
       ClaudeCatalogScope::Claude},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_files(c.files);
    auto scope = manager().active_catalog_scope();
    // The call returns a Result whose value is itself optional, so the error check comes before
    // the scope is compared.
    ASSERT_OK(scope);
    EXPECT_EQ(*scope, c.scope);
  }

  // Files it must read and cannot: the first error is the answer.
  for (const auto& [broken, files] :
       std::vector<std::pair<std::filesystem::path,
                             std::vector<std::pair<std::filesystem::path, std::string>>>>{
           {settings(), {{settings(), "[]"}}},
           {profile(), {{desktop_config(), three_p}, {meta(), applied_ours}, {profile(), "{"}}},
       }) {
    SCOPED_TRACE(broken.string());
    // In the profile case settings.json is absent, so the broken profile is the only error it can
    // meet.
    write_files(files);
    auto scope = manager().active_catalog_scope();
    ASSERT_FALSE(scope.has_value());
    EXPECT_EQ(scope.error().display(), broken.string() + " 不是有效的 JSON，已停止修改。");
  }
}

// What the user had before the first apply comes back; what they changed since on their own
// stays.
TEST_F(ClaudeSwitchTest, SwitchingBackRestoresWhatTheBaselineHad) {
  struct Case {
    std::string_view name;
    std::vector<std::pair<std::filesystem::path, std::string>> start;
    std::function<void()> edit;  // after the apply
    // After switching back, in compact form; none: the file is gone.
    std::optional<std::string> desktop_config, meta, settings;
  };
  // What the cases show: files absent before the first apply are deleted. The baseline's appliedId
  // comes back only while its entry still exists; otherwise appliedId is dropped and the
  // application's entry removed. Env variables the baseline had, and the current file lacks or
  // holds empty, are added back after the current ones. Values the user set since, such as a new
  // host, apiKeyHelper or the discovery flag, stay. A settings file still on the hub gets the
  // baseline's model and gateway back.
  const Case cases[] = {
      {"nothing before: every file goes", {}, [] {}, std::nullopt, std::nullopt, std::nullopt},
      {"the user's own profile applied again",
       {{desktop_config(), "{\"deploymentMode\":\"3p\",\"x\":1}"},
        {meta(), "{\"entries\":[{\"id\":\"mine\"}],\"appliedId\":\"mine\"}"}},
       [] {},
       "{\"deploymentMode\":\"3p\",\"x\":1}",
       "{\"entries\":[{\"id\":\"mine\"}],\"appliedId\":\"mine\"}",
       std::nullopt},
      {"the user's profile removed since: nothing applied, the list stays",
       {{desktop_config(), "{\"deploymentMode\":\"1p\"}"},
        {meta(), "{\"entries\":[{\"id\":\"mine\"}],\"appliedId\":\"mine\"}"}},
       [&] {
         write_all(meta(), "{\"entries\":[{\"id\":\"" + kProfileId + "\"}],\"appliedId\":\"" +
                               kProfileId + "\"}");
       },
       "{\"deploymentMode\":\"1p\"}",
       "{\"entries\":[]}",
       std::nullopt},
      {"Claude Code moved to another host: only the missing variables come back",
       {{settings(), "{\"env\":{\"ANTHROPIC_MODEL\":\"m\",\"ANTHROPIC_API_KEY\":\"k\"}}"}},
       [&] {
         write_all(settings(),
                   "{\"env\":{\"ANTHROPIC_BASE_URL\":\"https://other.test\","
                   "\"ANTHROPIC_AUTH_TOKEN\":\"t\",\"CLAUDE_CODE_ENABLE_GATEWAY_MODEL_DISCOVERY\":"
                   "\"1\"}}");
       },
       std::nullopt,
       std::nullopt,
       "{\"env\":{\"ANTHROPIC_BASE_URL\":\"https://other.test\",\"ANTHROPIC_AUTH_TOKEN\":\"t\","
       "\"CLAUDE_CODE_ENABLE_GATEWAY_MODEL_DISCOVERY\":\"1\",\"ANTHROPIC_MODEL\":\"m\","
       "\"ANTHROPIC_API_KEY\":\"k\"}}"},
      {"Claude Code moved to another host with the empty key left: the user's key comes back, a "
       "key helper set since stays",
       {{settings(), "{\"apiKeyHelper\":\"old\",\"env\":{\"ANTHROPIC_API_KEY\":\"k\"}}"}},
       [&] {
         write_all(settings(),
                   "{\"env\":{\"ANTHROPIC_BASE_URL\":\"https://other.test\","
                   "\"ANTHROPIC_API_KEY\":\"\"},\"apiKeyHelper\":\"new\"}");
       },
       std::nullopt,
       std::nullopt,
       "{\"env\":{\"ANTHROPIC_BASE_URL\":\"https://other.test\",\"ANTHROPIC_API_KEY\":\"k\"},"
       "\"apiKeyHelper\":\"new\"}"},
      {"the user's own gateway and an alias model come back",
       {{settings(),
         "{\"model\":\"velmo-claude-a\",\"env\":{\"ANTHROPIC_BASE_URL\":\"https://mine.test\","
         "\"ANTHROPIC_AUTH_TOKEN\":\"mine\"}}"}},
       [&] {
         write_all(settings(),
                   "{\"model\":\"velmo-claude-b\",\"env\":{\"ANTHROPIC_BASE_URL\":"
                   "\"https://api.velmo.example\",\"ANTHROPIC_AUTH_TOKEN\":\"sk\","
                   "\"CLAUDE_CODE_ENABLE_GATEWAY_MODEL_DISCOVERY\":\"0\"}}");
       },
       std::nullopt,
       std::nullopt,
       "{\"model\":\"velmo-claude-a\",\"env\":{\"ANTHROPIC_BASE_URL\":\"https://mine.test\","
       "\"ANTHROPIC_AUTH_TOKEN\":\"mine\",\"CLAUDE_CODE_ENABLE_GATEWAY_MODEL_DISCOVERY\":\"0\"}}"},
      {"only the record is left: files the user had are rewritten, the others deleted",
       {{settings(), "{\"theme\":\"dark\"}"}},
       [&] {
         std::filesystem::remove_all(desktop());
         write_all(settings(), "{\"theme\":\"dark\"}");
       },
       std::nullopt,
       std::nullopt,
       "{\"theme\":\"dark\"}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_files(c.start);
    // tick advances the manual clock one second, so the apply and the switch back each run at a
    // time of their own.
    tick();
    ASSERT_OK(apply());
    c.edit();
    tick();
    ASSERT_OK(switch_back());
    const auto expect_file = [](const std::filesystem::path& path,
                                const std::optional<std::string>& expected) {
      SCOPED_TRACE(path.string());
      if (expected) {
        EXPECT_EQ(compact(path), *expected);
      } else {
        EXPECT_FALSE(std::filesystem::exists(path));
      }
    };
    expect_file(desktop_config(), c.desktop_config);
    expect_file(meta(), c.meta);
    expect_file(settings(), c.settings);
    // After switching back, the application's profile and its applied record are gone in every
    // case, whatever the other files expect.
    EXPECT_FALSE(std::filesystem::exists(profile()));
    EXPECT_FALSE(std::filesystem::exists(applied()));
  }
}

TEST_F(ClaudeSwitchTest, SwitchRefusesWhenNothingIsTheApplications) {
  // Neither program points at the hub and there is no record, so switching back refuses before
  // touching anything; not even the backups folder is created.
  write_files({{settings(), "{\"env\":{\"ANTHROPIC_BASE_URL\":\"https://other.test\"}}"},
               {desktop_config(), "{\"deploymentMode\":\"3p\"}"},
               {meta(), "{\"appliedId\":\"mine\"}"},
               {other_profile(), "{\"inferenceGatewayBaseUrl\":\"https://gw.mine.test\"}"}});
  const auto before = snapshot();
  auto r = switch_back();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "Claude 当前没有使用 Velmo。");
  EXPECT_EQ(snapshot(), before);
  EXPECT_FALSE(std::filesystem::exists(backups()));
}

// Files that select the application's gateway count as managed even without the record (one
// deleted by hand, or never written by a process killed before it): the backup taken of them
// is not the baseline, and switching back still gives the user their own settings.
TEST_F(ClaudeSwitchTest, FilesThatSelectTheGatewayAreManagedWithoutTheRecord) {
  const std::string mine =
      "{\"env\":{\"ANTHROPIC_API_KEY\":\"sk-user\",\"ANTHROPIC_BASE_URL\":\"https://mine.test\"}}";
  struct Case {
    std::string_view name;
    std::vector<std::filesystem::path> removed;  // after the first apply
  };
  const Case cases[] = {
      {"record gone", {applied()}},
      {"record and Claude Code's settings gone", {applied(), settings()}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_files(
        {{settings(), mine}, {meta(), "{\"appliedId\":\"x\",\"entries\":[{\"id\":\"x\"}]}"}});
    tick();
    ASSERT_OK(apply());
    for (const auto& path : c.removed)
      std::filesystem::remove(path);
    tick();
    // The first apply backed up the user's files as the baseline. With the record gone, and in the
    // second case settings.json too, this apply must recognise the files as already managed from
    // their hub settings. It then keeps that first baseline, so switching back returns the user's
    // own gateway and key.
    ASSERT_OK(apply());
    tick();
    ASSERT_OK(switch_back());
    // The expected text lists the base URL before the key, the reverse of the starting file, and
    // the compact comparison is order-sensitive.
    EXPECT_EQ(compact(settings()),
              "{\"env\":{\"ANTHROPIC_BASE_URL\":\"https://mine.test\","
              "\"ANTHROPIC_API_KEY\":\"sk-user\"}}");
    EXPECT_EQ(compact(meta()), "{\"appliedId\":\"x\",\"entries\":[{\"id\":\"x\"}]}");
  }
}

}  // namespace
}  // namespace velmo::claude_config
