/*
 * Checks the translation between C++ records and the page's JSON. page::value writes each record
 * as an object with keys in declaration order, writing null for absent optionals and for numbers
 * JSON cannot hold. page::read goes the other way, with its own defaults, accepted aliases and
 * error texts. page::TypeScript gives the TypeScript spelling of a type and collects one
 * declaration per named type it reaches. The events tests emit through a HeadlessShell, read back
 * what it observed, and check which names is_event_name accepts.
 */
#include "desktop/page_records.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "desktop/agent_records.h"
#include "desktop/events.h"
#include "desktop_apps/claude_desktop.h"
#include "headless/headless_shell.h"
#include "support/test_support.h"

namespace velmo {
namespace {

using page::Json;

// Writes without spaces, matching the expected texts below.
std::string compact(const Json& value) {
  return VELMO_MUST(json::write_compact(value));
}

// The cases show the writer's rules. Double fields are always written with a fraction, so quota 7
// becomes 7.0 and quotaUsed 0 becomes 0.0. Quotes and backslashes are escaped, while non-ASCII
// text such as … is written as is. Enumerations become their fixed texts, such as
// "update_available" or "zh-Hant". An empty optional at the top level becomes null.
TEST(PageRecordsTest, RecordsAreWrittenWithTheirKeysInOrderAndNullForNoValue) {
  struct Case {
    const char* name;
    Json written;
    std::string expected;
  };
  const Case cases[] = {
      {"apply-key request", page::value(ApplyKeyRequest{12, ApplyKeyClient::Codex}),
       R"({"keyId":12,"client":"codex"})"},
      {"runtime progress with quotes and backslashes",
       page::value(desktop::RuntimeProgress{"路径 \"C:\\x\" …"}),
       R"({"message":"路径 \"C:\\x\" …"})"},
      {"login progress", page::value(desktop::LoginProgress{"等待", true}),
       R"({"message":"等待","waitingForBrowser":true})"},
      {"codex versions", page::value(desktop::CodexVersions{"codex 1.0", std::nullopt}),
       R"({"version":"codex 1.0","runningVersion":null})"},
      {"claude code info", page::value(desktop::ClaudeCodeInfo{std::nullopt, std::nullopt, false}),
       R"({"path":null,"version":null,"bundledWithDesktop":false})"},
      {"download progress", page::value(installer::DownloadProgress{5, std::nullopt}),
       R"({"downloaded":5,"total":null})"},
      {"api key", page::value(ApiKey{1, "k", "n", "s", 7, 0.5, std::nullopt}),
       R"({"id":1,"key":"k","name":"n","status":"s","quota":7.0,"quotaUsed":0.5,)"
       R"("expiresAt":null})"},
      {"key list",
       page::value(KeyList{{ApiKey{1, "k", "n", "active", 1.5, 0, std::nullopt}},
                           "https://api.example.test/v1"}),
       R"({"keys":[{"id":1,"key":"k","name":"n","status":"active","quota":1.5,)"
       R"("quotaUsed":0.0,"expiresAt":null}],"apiBaseUrl":"https://api.example.test/v1"})"},
      {"empty key list", page::value(KeyList{}), R"({"keys":[],"apiBaseUrl":""})"},
      {"account profile without values",
       page::value(AccountProfile{"n", std::nullopt, std::nullopt, std::nullopt}),
       R"({"name":"n","avatar":null,"balance":null,"creditsRate":null})"},
      {"account profile",
       page::value(AccountProfile{"n", std::string("data:image/png;base64,AA=="), 100.0, 0.25}),
       R"({"name":"n","avatar":"data:image/png;base64,AA==","balance":100.0,"creditsRate":0.25})"},
      {"account profile with numbers JSON cannot hold",
       page::value(
           AccountProfile{"", std::nullopt, std::numeric_limits<double>::infinity(), std::nan("")}),
       R"({"name":"","avatar":null,"balance":null,"creditsRate":null})"},
      {"announcements",
       page::value(std::vector<Announcement>{{1, "T", "# c", "", "2030-01-01", std::nullopt},
                                             {2, "U", "", "popup", "c", "2030-02-02"}}),
       R"([{"id":1,"title":"T","content":"# c","notifyMode":"","createdAt":"2030-01-01",)"
       R"("readAt":null},{"id":2,"title":"U","content":"","notifyMode":"popup","createdAt":"c",)"
       R"("readAt":"2030-02-02"}])"},
      {"key test report", page::value(KeyTestReport{false, "Key 无效或已停用（HTTP 401）"}),
       R"({"ok":false,"detail":"Key 无效或已停用（HTTP 401）"})"},
      {"catalogue scope", page::value(desktop::KeyCatalogScope::Claude), R"("claude")"},
      {"chatgpt desktop status",
       page::value(installer::CatalogStatus{
           "darwin-aarch64", true, "1.9", "1.10", true, installer::CatalogState::UpdateAvailable,
           "已安装 1.9，可更新到 1.10", "https://download.velmo.example/codex/ChatGPT.dmg"}),
       R"({"platform":"darwin-aarch64","installed":true,"installedVersion":"1.9",)"
       R"("latestVersion":"1.10","updateAvailable":true,"state":"update_available",)"
       R"("detail":"已安装 1.9，可更新到 1.10",)"
       R"("downloadUrl":"https://download.velmo.example/codex/ChatGPT.dmg"})"},
      {"claude desktop status without a catalog",
       page::value(claude_desktop::status_without_catalog(std::nullopt, AppError::io("x"))),
       R"({"platform":"darwin-universal","installed":false,"installedVersion":null,)"
       R"("latestVersion":null,"updateAvailable":false,"state":"not_installed",)"
       R"("detail":"尚未安装 Claude Desktop；暂时无法获取最新版本信息：文件操作失败：x",)"
       R"("downloadUrl":""})"},
      {"service plan",
       page::value(ServicePlan{"app.velmo.desktop.agent",
                               "/r/velmo-kestrin",
                               "/c",
                               "/c/sqlite",
                               "https://relay.velmo.example",
                               {"一", "二", "三"}}),
       R"({"taskName":"app.velmo.desktop.agent","runtimeExecutable":"/r/velmo-kestrin",)"
       R"("isolatedCodexHome":"/c","isolatedSqliteHome":"/c/sqlite",)"
       R"("relayUrl":"https://relay.velmo.example","actions":["一","二","三"]})"},
      {"no request", page::value(std::optional<ApplyKeyRequest>()), "null"},
      {"language", page::value(Language(Language::ZhHant)), R"("zh-Hant")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(compact(c.written), c.expected);
  }
}

// The Claude status and the key-test report: compact, members in order, null for what is absent.
TEST(PageRecordsTest, ConfigurationStatusAndKeyTestReportInThePagesForm) {
  claude_config::ClaudeConfigStatus applied;
  applied.current =
      claude_config::AppliedClaudeConfig{7, "名字", "https://api.velmo.example/v1/claude",
                                         VELMO_MUST(time::parse_rfc3339("2030-01-02T03:04:05Z"))};
  // Only the desktop endpoint is expected to come out with isVelmo true; the code endpoint, with
  // no name and another host, stays non-official but not Velmo.
  applied.desktop = claude_config::endpoint(std::string("Velmo"), "https://api.velmo.example");
  applied.code = claude_config::endpoint(std::nullopt, "https://gateway.example.test");
  // The default status, used for the first case, has both endpoints official with null name and
  // base URL.
  applied.has_backup = true;
  struct Case {
    const char* name;
    Json written;
    std::string expected;
  };
  const Case cases[] = {
      {"nothing applied", page::value(claude_config::ClaudeConfigStatus{}),
       R"({"current":null,"desktop":{"official":true,"name":null,"baseUrl":null,)"
       R"("isVelmo":false},"code":{"official":true,"name":null,"baseUrl":null,)"
       R"("isVelmo":false},"hasBackup":false})"},
      {"applied", page::value(applied),
       R"({"current":{"keyId":7,"keyName":"名字","baseUrl":"https://api.velmo.example/v1/)"
       R"(claude","appliedAt":"2030-01-02T03:04:05Z"},"desktop":{"official":false,)"
       R"("name":"Velmo","baseUrl":"https://api.velmo.example","isVelmo":true},"code":{)"
       R"("official":false,"name":null,"baseUrl":"https://gateway.example.test",)"
       R"("isVelmo":false},"hasBackup":true})"},
      {"key works", page::value(KeyTestReport{true, "连接正常 · 0.25 s"}),
       R"({"ok":true,"detail":"连接正常 · 0.25 s"})"},
      {"key fails", page::value(KeyTestReport{false, "响应中断"}),
       R"({"ok":false,"detail":"响应中断"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(compact(c.written), c.expected);
  }
}

TEST(PageRecordsTest, ApiKeyArgumentReadsThePagesFormAndItsAliases) {
  // Exercises the limits: the largest 64-bit id, quotes and a non-ASCII letter in the key, and a
  // quota of 1e20. All must survive a write followed by a read unchanged.
  const ApiKey full{
      std::numeric_limits<std::int64_t>::max(), "sk-\"ü\"", "名字", "active", 1e20, 0.1,
      std::string("2031-01-01T00:00:00Z")};
  struct Case {
    const char* name;
    std::string text;
    std::optional<ApiKey> expected;
    std::string error;
  };
  // The cases show the reader's rules. Only id, key, name and status are required. quota and
  // quotaUsed default to 0, and expiry defaults to none. quota_used and expires_at are accepted as
  // aliases. Unknown keys are ignored. A null expiry is read as none, but a null quota is
  // rejected. An id in a string is not converted.
  const Case cases[] = {
      {"what the page was given reads back the same", compact(page::value(full)), full, ""},
      {"only the required keys", R"({"id":1,"key":"k","name":"n","status":"s"})",
       ApiKey{1, "k", "n", "s", 0, 0, std::nullopt}, ""},
      {"snake_case spellings and keys it does not read",
       R"({"id":2,"key":"k","name":"n","status":"s","quota_used":3,"expires_at":"e","x":[1]})",
       ApiKey{2, "k", "n", "s", 0, 3, std::string("e")}, ""},
      {"null expiry", R"({"id":2,"key":"k","name":"n","status":"s","expiresAt":null})",
       ApiKey{2, "k", "n", "s", 0, 0, std::nullopt}, ""},
      {"without id", R"({"key":"k","name":"n","status":"s"})", std::nullopt, "missing field `id`"},
      {"id as a string of digits", R"({"id":"7","key":"k","name":"n","status":"s"})", std::nullopt,
       "expected i64"},
      {"null quota", R"({"id":1,"key":"k","name":"n","status":"s","quota":null})", std::nullopt,
       "invalid type: null, expected f64"},
      {"not a record", "null", std::nullopt, "invalid type: null, expected struct ApiKey"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = page::read<ApiKey>(Json::parse(c.text));
    if (c.expected.has_value()) {
      ASSERT_OK(read);
      EXPECT_EQ(*read, *c.expected);
    } else {
      ASSERT_FALSE(read.has_value());
      // The reader's words around the expected type are its own.
      EXPECT_THAT(read.error().detail(), ::testing::HasSubstr(c.error));
    }
  }
}

TEST(PageRecordsTest, EnumerationsReadOnlyTheirExactTexts) {
  EXPECT_EQ(VELMO_MUST(page::read<ApplyKeyClient>(Json("codex"))), ApplyKeyClient::Codex);
  EXPECT_EQ(VELMO_MUST(page::read<Language>(Json("zh-Hant"))), Language::ZhHant);
  EXPECT_EQ(VELMO_MUST(page::read<codex_config::CodexCatalogScope>(Json("gpt"))),
            codex_config::CodexCatalogScope::Gpt);
  EXPECT_EQ(VELMO_MUST(page::read<claude_config::ClaudeCatalogScope>(Json("all"))),
            claude_config::ClaudeCatalogScope::All);
  EXPECT_EQ(VELMO_MUST(page::read<KeyTestTarget>(Json("claude"))), KeyTestTarget::Claude);
  // A scope of the other client is no scope of this one.
  EXPECT_FALSE(page::read<codex_config::CodexCatalogScope>(Json("claude")).has_value());
  EXPECT_FALSE(page::read<claude_config::ClaudeCatalogScope>(Json("gpt")).has_value());
  EXPECT_FALSE(page::read<KeyTestTarget>(Json("all")).has_value());
  // Matching is exact: a different case, a trailing blank, another enumeration's text and the
  // empty string all fail. Every failure gives the same message listing the accepted texts.
  for (const char* text : {"Codex", "codex ", "gpt", ""}) {
    SCOPED_TRACE(text);
    auto read = page::read<ApplyKeyClient>(Json(text));
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().detail(), "unknown variant, expected one of `claude`, `codex`");
  }
  // A number is refused as well; only a string can name a variant.
  EXPECT_FALSE(page::read<ApplyKeyClient>(Json(1)).has_value());
}

TEST(PageRecordsTest, TypeScriptDeclaresEveryReachedTypeOnce) {
  page::TypeScript ts;
  // Each type<T>() call returns the spelling for use in place and records the named types it
  // reaches. An optional adds "| null", and an array of optionals is parenthesised before [].
  EXPECT_EQ(ts.type<std::optional<ApplyKeyRequest>>(), "ApplyKeyRequest | null");
  EXPECT_EQ(ts.type<std::vector<std::optional<std::string>>>(), "(string | null)[]");
  EXPECT_EQ(ts.type<page::Channel<desktop::LoginProgress>>(), "Channel<LoginProgress>");
  EXPECT_EQ(ts.type<ApplyKeyRequest>(), "ApplyKeyRequest");
  // Strings and Channel get no declaration. An enumeration becomes a union of its texts, and a
  // record becomes an interface. ApplyKeyRequest, reached twice above, is declared once, and
  // declarations are separated by a blank line.
  EXPECT_EQ(ts.declarations(),
            "export type ApplyKeyClient = \"claude\" | \"codex\";\n"
            "\n"
            "export interface ApplyKeyRequest {\n"
            "  keyId: number;\n"
            "  client: ApplyKeyClient;\n"
            "}\n\n"
            "export interface LoginProgress {\n"
            "  message: string;\n"
            "  waitingForBrowser: boolean;\n"
            "}\n");
}

TEST(EventsTest, EachEventCarriesItsPayloadShape) {
  // The shell records each emitted event as an object holding the event name and its payload, in
  // emission order.
  testing::HeadlessShell shell("/nonexistent");
  desktop::emit_auth_progress(shell, "a");
  desktop::emit_logout_progress(shell, "b");
  desktop::emit_service_progress(shell, "c");
  desktop::emit_runtime_progress(shell, "d");
  // The four progress helpers wrap their text as {"message": …}. The typed emits write their
  // payload as given, so nullptr becomes null and a string stays a bare string.
  desktop::emit<desktop::Event::ChatgptDesktopDownloadProgress>(shell, {1, 2});
  desktop::emit<desktop::Event::HubAuthChanged>(shell, nullptr);
  desktop::emit<desktop::Event::HubAuthError>(shell, "出错了");
  desktop::emit<desktop::Event::ApplyKeyRequest>(shell, nullptr);
  std::string seen;
  for (const Json& o : shell.observations())
    seen += compact(o) + "\n";
  EXPECT_EQ(seen,
            R"({"event":"hub-auth-progress","payload":{"message":"a"}})"
            "\n"
            R"({"event":"logout-progress","payload":{"message":"b"}})"
            "\n"
            R"({"event":"service-progress","payload":{"message":"c"}})"
            "\n"
            R"({"event":"runtime-progress","payload":{"message":"d"}})"
            "\n"
            R"({"event":"chatgpt-desktop-download-progress","payload":{"downloaded":1,"total":2}})"
            "\n"
            R"({"event":"hub-auth-changed","payload":null})"
            "\n"
            R"({"event":"hub-auth-error","payload":"出错了"})"
            "\n"
            R"({"event":"apply-key-request","payload":null})"
            "\n");
}

TEST(EventsTest, NamesOutsideTheShellsAlphabetAreRefused) {
  // Letters, digits, '-', '/', ':' and '_' are accepted. The empty name, a blank, a dot and
  // non-ASCII letters are refused.
  for (const char* name : {"hub-auth-error", "a/b:c_d", "X9"}) {
    EXPECT_TRUE(desktop::is_event_name(name)) << name;
  }
  for (const char* name : {"", "hub auth", "hub.auth", "进度"}) {
    EXPECT_FALSE(desktop::is_event_name(name)) << name;
  }
}

}  // namespace
}  // namespace velmo
