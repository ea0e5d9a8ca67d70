// A process killed at any point of applying a key or switching back, and homes left half-done
// by an earlier version: the retry a user would make gives them their own files back.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/codex_config.h"
#include "codex_test_support.h"
#include "support/test_support.h"

namespace velmo::codex_config {
namespace {

using codex_test::Fault;
using codex_test::Flush;
using codex_test::killed_at;
using codex_test::killed_in_rollback;
using codex_test::make_key;
using codex_test::read_if_present;
using codex_test::StepFailingOps;
using velmo::testing::ScopedHome;
using velmo::testing::write_all;

constexpr std::string_view kAuth =
    "{\"auth_mode\":\"chatgpt\",\"tokens\":{\"refresh_token\":\"r\"}}";

struct Start {
  std::string_view name;
  std::string config;     // the user's config.toml before the application touched it
  int older_backups = 0;  // in each home, so that every change also prunes
};

const std::string kOfficial =
    "# mine\nmodel_provider = \"openai\" # default\nmodel = \"o3\"\n\n[profiles.fast]\n"
    "model = \"o4-mini\"\n";

const Start kStarts[] = {
    {"official provider selected", kOfficial},
    {"the user's own provider, taken over by the application",
     "model = \"o3\"\nmodel_provider = \"mine\"\n\n[profiles.fast]\nmodel = \"o4-mini\"\n\n"
     "[model_providers.mine]\nname = \"Mine\"\nbase_url = \"https://mine.example/v1\"\n"},
    {"official provider selected, ten older backups in each home", kOfficial, 10},
};

class CodexKillTest : public ::testing::Test {
 protected:
  std::filesystem::path desktop() const { return m_home.path() / ".codex"; }
  std::filesystem::path isolated() const { return m_paths.codex_dir; }
  std::filesystem::path saved(std::string_view name) const {
    return m_home.path() / "saved" / name;
  }

  void fresh(const Start& start) {
    std::filesystem::remove_all(desktop());
    std::filesystem::remove_all(isolated());
    write_all(desktop() / "config.toml", start.config);
    write_all(desktop() / "auth.json", std::string(kAuth));
    for (int i = 0; i < start.older_backups; ++i) {
      tick();
      for (const auto& home : {desktop(), isolated()}) {
        ASSERT_OK(VELMO_MUST(CodexConfigManager::create(home, m_clock)).create_backup());
      }
    }
  }
  // Both homes, backups included, kept aside and put back.
  void save(std::string_view name) {
    std::filesystem::remove_all(saved(name));
    std::filesystem::create_directories(saved(name));
    for (const auto& [home, folder] : {std::pair{desktop(), "desktop"}, {isolated(), "isolated"}}) {
      if (std::filesystem::exists(home)) {
        std::filesystem::copy(home, saved(name) / folder,
                              std::filesystem::copy_options::recursive |
                                  std::filesystem::copy_options::copy_symlinks);
      }
    }
  }
  void load(std::string_view name) {
    for (const auto& [home, folder] : {std::pair{desktop(), "desktop"}, {isolated(), "isolated"}}) {
      std::filesystem::remove_all(home);
      if (std::filesystem::exists(saved(name) / folder)) {
        std::filesystem::create_directories(home.parent_path());
        std::filesystem::copy(saved(name) / folder, home,
                              std::filesystem::copy_options::recursive |
                                  std::filesystem::copy_options::copy_symlinks);
      }
    }
  }
  void tick() { m_clock.advance(std::chrono::seconds(1)); }

  // The operations a user retries with; they flush nothing, like the killed ones (a kill does
  // not lose what was written).
  fs::FileOps& unflushed() {
    m_unflushed = StepFailingOps(std::nullopt, Fault::Fail, Flush::Skip);
    return m_unflushed;
  }
  Result<void> apply() { return apply(unflushed()); }
  Result<void> switch_back() { return switch_back(unflushed()); }
  Result<void> apply(fs::FileOps& ops) {
    return apply_api_key(m_paths, make_key(), "https://api.velmo.example/", OfficialLogin::Remove,
                         CodexCatalogScope::Gpt, m_clock, ops);
  }
  Result<void> switch_back(fs::FileOps& ops) {
    auto switched = switch_codex_to_official(m_paths, m_clock, ops);
    if (!switched.has_value()) return switched.error();
    return ok();
  }
  // The application's mirroring pass, which runs every 30 seconds.
  void mirror() { ASSERT_OK(sync_desktop_config(desktop(), isolated(), unflushed())); }

  // Files of a write that never got renamed, anywhere in either home.
  std::vector<std::string> temporaries() const {
    std::vector<std::string> found;
    for (const auto& home : {desktop(), isolated()}) {
      if (!std::filesystem::exists(home)) continue;
      for (const auto& entry : std::filesystem::recursive_directory_iterator(home)) {
        if (entry.path().filename().string().find(".tmp-") != std::string::npos) {
          found.push_back(entry.path().string());
        }
      }
    }
    return found;
  }

  // Whatever moment the kill hit, Codex in the user's home either uses the application's
  // provider or has its official login: the user is never signed out of the official service.
  void expect_never_signed_out() {
    auto manager = VELMO_MUST(CodexConfigManager::create(desktop()));
    if (!manager.active_velmo_provider_id()) {
      EXPECT_EQ(read_if_present(desktop() / "auth.json"), std::string(kAuth));
    }
  }

  // The user's home holds exactly what it held before the first apply, and the isolated home
  // follows it.
  void expect_original(const Start& start) {
    for (const auto& home : {desktop(), isolated()}) {
      SCOPED_TRACE(home.string());
      EXPECT_EQ(read_if_present(home / "config.toml"), start.config);
      EXPECT_EQ(read_if_present(home / "auth.json"), std::string(kAuth));
      EXPECT_FALSE(std::filesystem::exists(home / ".velmo-provider.json"));
    }
    EXPECT_EQ(temporaries(), std::vector<std::string>{});
  }

  static AppPaths paths_under(const std::filesystem::path& home) {
    return VELMO_MUST(AppPaths::from_root(home / "Library/Application Support/VelmoDesktop"));
  }

  ScopedHome m_home;
  AppPaths m_paths = paths_under(m_home.path());
  tasks::ManualClock m_clock;
  StepFailingOps m_unflushed;
};

using CodexKillSlowTest = CodexKillTest;

// A kill before any file-changing step of the two-home apply; the user applies again and then
// switches back.
TEST_F(CodexKillSlowTest, KilledApplyIsUndoneByApplyingAgainAndSwitchingBack) {
  for (const Start& start : kStarts) {
    SCOPED_TRACE(start.name);
    fresh(start);
    save("start");
    int step = 1;
    for (;; ++step) {
      SCOPED_TRACE(step);
      load("start");
      tick();
      if (!killed_at(step, [&](fs::FileOps& ops) { return apply(ops); })) break;
      expect_never_signed_out();
      tick();
      ASSERT_OK(apply());
      tick();
      ASSERT_OK(switch_back());
      mirror();
      expect_original(start);
    }
    EXPECT_GT(step, 30);
  }
}

// A kill before any file-changing step of switching back (the mirroring included); the user
// switches back again, or applies again and then switches back.
TEST_F(CodexKillSlowTest, KilledSwitchBackIsCompletedByEitherRetry) {
  for (const Start& start : kStarts) {
    SCOPED_TRACE(start.name);
    fresh(start);
    tick();
    ASSERT_OK(apply());
    save("applied");
    int step = 1;
    for (;; ++step) {
      SCOPED_TRACE(step);
      load("applied");
      tick();
      if (!killed_at(step, [&](fs::FileOps& ops) { return switch_back(ops); })) break;
      expect_never_signed_out();
      save("killed");

      tick();
      if (auto again = switch_back(); !again.has_value()) {
        EXPECT_EQ(again.error().display(), "Codex 当前没有使用 Velmo。");
      }
      mirror();
      expect_original(start);

      load("killed");
      tick();
      ASSERT_OK(apply());
      tick();
      ASSERT_OK(switch_back());
      mirror();
      expect_original(start);
    }
    EXPECT_GT(step, 15);
  }
}

// The last step of an apply fails, after every file was written, and the rollback that follows
// is killed before each of its own steps: the user is never left signed out, and the retry
// still gives their files back.
TEST_F(CodexKillSlowTest, KilledRollbackOfAFailedApplyIsRecoverable) {
  const Start& start = kStarts[0];
  fresh(start);
  // Ten backups already there, so that the last step, the pruning, comes after the official
  // login was deleted.
  CodexConfigManager manager = VELMO_MUST(CodexConfigManager::create(desktop(), m_clock));
  for (int i = 0; i < 10; ++i) {
    tick();
    ASSERT_OK(manager.create_backup());
  }
  save("start");
  StepFailingOps counting(std::nullopt, Fault::Fail, Flush::Skip);
  tick();
  ASSERT_OK(apply(counting));
  const int last = counting.steps();
  int step = last + 1;
  for (;; ++step) {
    SCOPED_TRACE(step);
    load("start");
    tick();
    if (!killed_in_rollback(last, step, [&](fs::FileOps& ops) { return apply(ops); })) break;
    expect_never_signed_out();
    tick();
    ASSERT_OK(apply());
    tick();
    ASSERT_OK(switch_back());
    mirror();
    expect_original(start);
  }
  EXPECT_GT(step, last + 5);
}

// States an earlier version left behind when it was killed: the same retry puts them right.
TEST_F(CodexKillTest, HalfDoneHomesOfAnEarlierVersionRecover) {
  struct Case {
    std::string_view name;
    std::function<void()> make;  // from the start state
  };
  const Case cases[] = {
      {"configuration applied and login deleted, record never written",
       [&] {
         ASSERT_OK(apply());
         std::filesystem::remove(desktop() / ".velmo-provider.json");
       }},
      {"official configuration back, login not yet, record left",
       [&] {
         ASSERT_OK(apply());
         std::filesystem::copy_file(desktop() / ".velmo-provider.json", saved("record"));
         tick();
         ASSERT_OK(switch_back());
         std::filesystem::remove(desktop() / "auth.json");
         std::filesystem::copy_file(saved("record"), desktop() / ".velmo-provider.json");
       }},
      {"temporary files of killed writes",
       [&] {
         ASSERT_OK(apply());
         write_all(desktop() / ".config.toml.tmp-Ab12Cd", "experimental_bearer_token = \"sk\"");
         write_all(desktop() / ".auth.json.tmp-Zz9Yy8", std::string(kAuth));
         write_all(isolated() / ".config.toml.tmp-Qq1Ww2", "experimental_bearer_token = \"sk\"");
       }},
      {"a backup killed before its manifest",
       [&] {
         ASSERT_OK(apply());
         write_all(desktop() / ".velmo-backups" / "20991231-235959-999" / "config.toml",
                   "model_provider = [");
       }},
  };
  for (const Start& start : kStarts) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(start.name) + ": " + std::string(c.name));
      std::filesystem::create_directories(saved(""));
      std::filesystem::remove(saved("record"));
      fresh(start);
      tick();
      c.make();
      tick();
      ASSERT_OK(apply());
      tick();
      ASSERT_OK(switch_back());
      mirror();
      expect_original(start);
    }
  }
}

}  // namespace
}  // namespace velmo::codex_config
