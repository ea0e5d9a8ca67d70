// Applying a key and switching back on configurations as Codex users write them: every section
// of the user's file is back afterwards, and byte for byte where nothing forces a change.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "agents/codex_config.h"
#include "agents/codex_toml.h"
#include "codex_test_support.h"
#include "support/test_support.h"

namespace velmo::codex_config {
namespace {

using codex_test::make_key;
using codex_test::read_if_present;
using velmo::testing::read_all;
using velmo::testing::ScopedHome;
using velmo::testing::write_all;

const std::string kProfilesAndServers =
    "# Codex settings\n"
    "model = \"o3\"\n"
    "model_provider = \"openai\"\n"
    "approval_policy = \"on-request\"\n"
    "\n"
    "[profiles.fast]\n"
    "model = \"o4-mini\"\n"
    "model_reasoning_effort = \"low\"\n"
    "\n"
    "[profiles.deep]\n"
    "model = \"gpt-5.6-sol\"\n"
    "model_reasoning_effort = \"high\"\n"
    "\n"
    "[mcp_servers.github]\n"
    "command = \"npx\"\n"
    "args = [\"-y\", \"@modelcontextprotocol/server-github\"]\n"
    "\n"
    "[mcp_servers.github.env]\n"
    "GITHUB_PERSONAL_ACCESS_TOKEN = \"ghp_example\"\n"
    "\n"
    "[mcp_servers.files]\n"
    "command = \"node\"\n"
    "args = [\n"
    "  \"server.js\",\n"
    "  \"--root\", \"/home/me\",\n"
    "]\n"
    "env = { LOG_LEVEL = \"debug\" }\n";

// Puts a carriage return before every line feed and copies every other byte, so "a\nb\n" becomes
// "a\r\nb\r\n" while the text and its sections stay the same.
std::string with_crlf(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out.push_back('\r');
    out.push_back(c);
  }
  return out;
}

// When exact is false, the case only has to give back equal parsed tables, through
// expect_same_sections, and not the same bytes.
struct Case {
  std::string_view name;
  std::string config;
  bool exact;  // the bytes come back unchanged, not only every section
};

// Each case is written as the home's config.toml and taken through one apply and one switch back.
// The three inexact cases are the two custom providers, the file with no final line feed, and the
// array-of-tables sections that follow the user's provider table.
const Case kCases[] = {
    {"profiles and MCP servers with environment tables", kProfilesAndServers, true},
    {"several custom providers, one of them selected",
     "model = \"gpt-4.1\"\n"
     "model_provider = \"azure\"\n"
     "\n"
     "[model_providers.azure]\n"
     "name = \"Azure\"\n"
     "base_url = \"https://me.openai.azure.com/openai\"\n"
     "env_key = \"AZURE_OPENAI_API_KEY\"\n"
     "query_params = { api-version = \"2025-04-01-preview\" }\n"
     "\n"
     "[model_providers.azure.http_headers]\n"
     "X-Team = \"core\"\n"
     "\n"
     "[model_providers.local]\n"
     "name = \"Local\"\n"
     "base_url = \"http://localhost:8080/v1\"\n"
     "\n"
     "[profiles.offline]\n"
     "model_provider = \"local\"\n",
     false},
    {"multi-line and literal strings holding header-like lines",
     "instructions = \"\"\"\n"
     "Follow the house rules.\n"
     "[Rules]\n"
     "model_provider = \"none\"\n"
     "\"\"\"\n"
     "notes = '''\n"
     "[[not a header]]\n"
     "'''\n"
     "model_provider = \"openai\" # official\n"
     "windows_path = 'C:\\Users\\me\\codex'\n",
     true},
    {"carriage returns and line feeds", with_crlf(kProfilesAndServers), true},
    {"byte-order mark", "\xEF\xBB\xBF# Codex\nmodel_provider = \"ollama\"\nmodel = \"qwen3\"\n",
     true},
    {"no line feed at the end", "model = \"o3\"\n[profiles.fast]\nmodel = \"o4-mini\"", false},
    {"unicode keys and values",
     "\"模型说明\" = \"默认\"\nmodel_provider = \"openai\"\n\n[profiles.\"快速\"]\nmodel = "
     "\"o4-mini\" "
     "# 快\n",
     true},
    {"dotted root keys",
     "tui.notifications = true\nshell_environment_policy.inherit = \"core\"\n"
     "features.web_search_request = true\nmodel = \"o3\"\n",
     true},
    {"array-of-tables sections after the user's provider table",
     "model_provider = \"mine\"\n"
     "\n"
     "[model_providers.mine]\n"
     "name = \"Mine\"\n"
     "base_url = \"https://mine.example/v1\"\n"
     "[[hooks.before_run]]\n"
     "command = \"echo start\"\n"
     "\n"
     "[[hooks.before_run]]\n"
     "command = \"date\"\n",
     false},
    {"a profile with a provider of its own under a header with a comment",
     "model_provider = \"openai\"\n"
     "model = \"o3\"\n"
     "\n"
     "[profiles.office] # the company's gateway\n"
     "model_provider = \"azure\"\n"
     "model = \"gpt-4.1\"\n"
     "\n"
     "[model_providers.azure]\n"
     "name = \"Azure\"\n"
     "base_url = \"https://me.openai.azure.com/openai\"\n"
     "env_http_headers = { \"api-key\" = \"AZURE_OPENAI_API_KEY\" }\n",
     true},
    {"array-of-tables sections with a provider of their own",
     "model_provider = \"openai\"\n"
     "\n"
     "[[agents]]\n"
     "name = \"reviewer\"\n"
     "model_provider = \"local\"\n"
     "model = \"gpt-5.6-sol\"\n"
     "\n"
     "[model_providers.local]\n"
     "name = \"Local\"\n"
     "base_url = \"http://localhost:8080/v1\"\n",
     true},
};

// Every test works in a fresh ScopedHome. desktop() is the user's .codex there, m_paths puts the
// application's own directories under the same home, and m_clock only moves when a test moves it.
class CodexRoundTripTest : public ::testing::Test {
 protected:
  std::filesystem::path desktop() const { return m_home.path() / ".codex"; }
  static AppPaths paths_under(const std::filesystem::path& home) {
    return VELMO_MUST(AppPaths::from_root(home / "Library/Application Support/VelmoDesktop"));
  }

  // Applies a key and switches back; answers the text of config.toml while applied.
  std::string apply_and_switch_back() {
    // Each operation runs one second after the one before it, so each one is stamped with a later
    // time.
    m_clock.advance(std::chrono::seconds(1));
    auto applied = apply_api_key(m_paths, make_key(), "https://api.velmo.example/",
                                 OfficialLogin::Remove, CodexCatalogScope::Gpt, m_clock);
    EXPECT_TRUE(applied.has_value()) << applied.error().display();
    // The applied text has to be read here, before switch_codex_to_official rewrites the file,
    // because it is the value the method returns.
    const std::string while_applied = read_all(desktop() / "config.toml");
    // OfficialLogin::Remove is passed, so while applied the manager must report an active
    // provider, and the official auth.json must be gone.
    EXPECT_TRUE(VELMO_MUST(CodexConfigManager::create(desktop())).active_velmo_provider_id());
    EXPECT_FALSE(std::filesystem::exists(desktop() / "auth.json"));
    m_clock.advance(std::chrono::seconds(1));
    auto switched = switch_codex_to_official(m_paths, m_clock);
    EXPECT_TRUE(switched.has_value()) << switched.error().display();
    return while_applied;
  }

  // While the key is applied, every table of the user's but the provider the application
  // writes, and every root entry but the selection, the discovery flag and the defaults the
  // application adds, holds what the user wrote.
  static void expect_users_entries_kept(const std::string& applied, const std::string& original) {
    toml::table applied_table = VELMO_MUST(codex_toml::parse(applied));
    toml::table original_table = VELMO_MUST(codex_toml::parse(original));
    // The dereference relies on the applied file always selecting a provider by a string id. That
    // id is the one table the application may rewrite.
    const std::string provider = *applied_table["model_provider"].value<std::string>();
    for (auto&& [key, value] : original_table) {
      const std::string_view name = key.str();
      // The selection and the features table are the two root entries the application is allowed
      // to change while applied. Every other root key must be present and equal.
      if (name == "model_provider" || name == "features") continue;
      if (name == "model_providers") {
        // Every provider the user wrote, except one whose id matches the applied selection, must
        // survive as an equal table. In the several-providers case, azure and local are both
        // compared unless the applied id is one of them.
        for (auto&& [id, table] : *value.as_table()) {
          if (id.str() == provider) continue;
          const toml::table* kept = applied_table["model_providers"][id.str()].as_table();
          ASSERT_NE(kept, nullptr) << id.str();
          EXPECT_EQ(*kept, *table.as_table()) << id.str();
        }
        continue;
      }
      const toml::node* kept = applied_table.get(name);
      ASSERT_NE(kept, nullptr) << name;
      // Wrapping each entry in a one-key table lets a single equality check and a single printed
      // message cover values, arrays and tables alike.
      toml::table applied_entry;
      toml::table original_entry;
      applied_entry.insert(name, *kept);
      original_entry.insert(name, value);
      EXPECT_EQ(applied_entry, original_entry) << applied_entry;
    }
  }

  // The texts are compared as parsed tables, so comments, spacing, CRLF line ends and a byte-order
  // mark are ignored. Only keys and values count.
  static void expect_same_sections(const std::string& actual, const std::string& expected) {
    toml::table actual_table = VELMO_MUST(codex_toml::parse(actual));
    toml::table expected_table = VELMO_MUST(codex_toml::parse(expected));
    EXPECT_EQ(actual_table, expected_table) << actual;
  }

  ScopedHome m_home;
  AppPaths m_paths = paths_under(m_home.path());
  tasks::ManualClock m_clock;
};

TEST_F(CodexRoundTripTest, EverySectionOfTheUsersFileComesBack) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // All cases share one home, so the previous case's files, backups and record are removed
    // first.
    std::filesystem::remove_all(desktop());
    write_all(desktop() / "config.toml", c.config);
    // A minimal official login that the apply deletes. After switching back, it must come back
    // with the same bytes.
    write_all(desktop() / "auth.json", "{\"auth_mode\":\"chatgpt\"}");
    expect_users_entries_kept(apply_and_switch_back(), c.config);
    const std::string after = read_all(desktop() / "config.toml");
    expect_same_sections(after, c.config);
    // Every case must have the same sections. The exact cases must also come back byte for byte.
    if (c.exact) {
      EXPECT_EQ(after, c.config);
    }
    EXPECT_EQ(read_if_present(desktop() / "auth.json"), "{\"auth_mode\":\"chatgpt\"}");
    EXPECT_FALSE(std::filesystem::exists(desktop() / ".velmo-provider.json"));
  }
}

// Dotfile managers keep config.toml elsewhere and link it into ~/.codex: the link stays a link
// and the file it leads to takes every change.
TEST_F(CodexRoundTripTest, LinkedConfigStaysALinkToTheUsersFile) {
  // The real file lives outside .codex. The relative link target resolves from the .codex
  // directory to this path.
  const std::filesystem::path kept = m_home.path() / "dotfiles" / "codex" / "config.toml";
  write_all(kept, kProfilesAndServers);
  std::filesystem::create_directories(desktop());
  std::filesystem::create_symlink("../dotfiles/codex/config.toml", desktop() / "config.toml");

  const std::string while_applied = apply_and_switch_back();
  // A changed applied text, read through the link, shows that the apply wrote into the linked
  // file.
  EXPECT_NE(while_applied, kProfilesAndServers);
  EXPECT_TRUE(std::filesystem::is_symlink(desktop() / "config.toml"));
  EXPECT_EQ(read_all(kept), kProfilesAndServers);
  // The isolated home mirrors the text, not the link.
  EXPECT_EQ(read_all(m_paths.codex_dir / "config.toml"), kProfilesAndServers);
  // The mirrored copy in the isolated home is a regular file, so changes there can never reach the
  // user's dotfiles.
  EXPECT_FALSE(std::filesystem::is_symlink(m_paths.codex_dir / "config.toml"));
}

// The parser is most of an operation's work on a long configuration. Apply parses the home's
// text and the text it writes; switching back parses the home's text, the baseline's and the
// text it writes; applying again to a managed home finds the baseline without parsing it. Each
// round still gives back the user's bytes.
TEST_F(CodexRoundTripTest, EachOperationParsesEachTextItReadsOrWritesOnce) {
  // The features entry is written four ways: as a table with a trailing comment, not at all, as an
  // inline table, and as a dotted key.
  const Case cases[] = {
      {"a [features] table", "model = \"o3\"\n\n[features]\nweb_search = true # on\n", true},
      {"no features", kProfilesAndServers, true},
      {"inline features", "features = { web_search = true }\nmodel = \"o3\"\n", true},
      {"dotted features", "features.web_search = true\nmodel = \"o3\"\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(desktop());
    write_all(desktop() / "config.toml", c.config);
    // This manager works on the user's home alone, with no AppPaths, so no isolated home is
    // mirrored. Only this home's texts are counted.
    CodexConfigManager manager = VELMO_MUST(CodexConfigManager::create(desktop(), m_clock));
    // Counts the parses one operation causes as the difference of codex_toml's running parse
    // counter before and after the call. The clock moves first, as in the other tests.
    const auto parses_of = [&](const auto& operation) {
      m_clock.advance(std::chrono::seconds(1));
      const std::size_t before = codex_toml::parse_count();
      auto done = operation();
      EXPECT_TRUE(done.has_value()) << done.error().display();
      return codex_toml::parse_count() - before;
    };
    const auto apply = [&] {
      return manager.apply(make_key(), "https://api.velmo.example/", OfficialLogin::Remove,
                           CodexCatalogScope::Gpt);
    };
    // The first apply parses twice: the home's text and the text it writes. The second apply also
    // parses twice, because a managed home's baseline is found without parsing it. Switching back
    // parses three times: the home's text, the baseline and the written text.
    EXPECT_EQ(parses_of(apply), 2u);
    EXPECT_EQ(parses_of(apply), 2u);
    EXPECT_EQ(parses_of([&] { return manager.switch_to_official(); }), 3u);
    // After three operations the file is still the case's exact bytes.
    EXPECT_EQ(read_all(desktop() / "config.toml"), c.config);
  }
}

}  // namespace
}  // namespace velmo::codex_config
