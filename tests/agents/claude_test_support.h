/*
 * Gives each Claude configuration test a private home holding the desktop, Claude Code and
 * application state folders, with CLAUDE_CONFIG_DIR unset. Fixture calls build a fresh manager
 * over those paths, then apply a fixed key to the hub, switch back, or advance the manual clock
 * between steps. A snapshot captures the five files a change may touch, byte for byte, so a test
 * can require the whole state to be unchanged. Saving and loading copy the three folders aside and
 * back under a name.
 */
#pragma once

// What the Claude configuration tests share: a home with the three Claude folders, the manager
// over them, and a snapshot of the five files a change may touch.

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agents/claude_config.h"
#include "codex_test_support.h"
#include "core/fs.h"
#include "core/tasks.h"
#include "support/test_support.h"

namespace velmo::claude_test {

using codex_test::make_key;
using codex_test::mode_of;
using codex_test::read_if_present;

// The five files, byte for byte (none when absent).
struct ClaudeFiles {
  std::optional<std::string> desktop_config;
  std::optional<std::string> meta;
  std::optional<std::string> profile;
  std::optional<std::string> settings;
  std::optional<std::string> applied;

  // Defaulted equality compares all five optionals, so a file appearing, vanishing or changing by
  // one byte makes two snapshots differ.
  friend bool operator==(const ClaudeFiles&, const ClaudeFiles&) = default;
};

inline void PrintTo(const ClaudeFiles& files, std::ostream* out) {
  const auto show = [&](const char* name, const std::optional<std::string>& bytes) {
    *out << name << "=" << (bytes ? "\"" + *bytes + "\"" : std::string("(absent)")) << " ";
  };
  show("claude_desktop_config.json", files.desktop_config);
  show("_meta.json", files.meta);
  show("profile", files.profile);
  show("settings.json", files.settings);
  show("applied.json", files.applied);
}

// A home folder of its own with the Claude folders where the application finds them, and
// `CLAUDE_CONFIG_DIR` unset.
class ClaudeHomeTest : public ::testing::Test {
 protected:
  std::filesystem::path desktop() const {
    return m_home.path() / "Library" / "Application Support" / "Claude-3p";
  }
  std::filesystem::path code() const { return m_home.path() / ".claude"; }
  std::filesystem::path state() const { return m_paths.root / "claude"; }
  std::filesystem::path desktop_config() const { return desktop() / "claude_desktop_config.json"; }
  std::filesystem::path meta() const { return desktop() / "configLibrary" / "_meta.json"; }
  std::filesystem::path profile() const {
    return desktop() / "configLibrary" / (std::string(claude_config::PROFILE_ID) + ".json");
  }
  std::filesystem::path settings() const { return code() / "settings.json"; }
  std::filesystem::path applied() const { return state() / "applied.json"; }
  std::filesystem::path backups() const { return state() / "backups"; }

  // discover runs on every call, so each manager reads the current files, and a test can pass
  // failing file operations to a single call.
  ClaudeConfigManager manager(fs::FileOps& ops = fs::system_file_ops()) {
    return VELMO_MUST(ClaudeConfigManager::discover(m_paths, m_clock, ops));
  }
  Result<claude_config::AppliedClaudeConfig> apply(
      fs::FileOps& ops = fs::system_file_ops(),
      claude_config::ClaudeCatalogScope scope = claude_config::ClaudeCatalogScope::Claude) {
    // The key text has spaces around it, so apply has to trim it; the key id is 7 and the name
    // main.
    return manager(ops).apply(make_key(" sk-velmo ", 7, "main"), "https://api.velmo.example",
                              scope);
  }
  Result<void> switch_back(fs::FileOps& ops = fs::system_file_ops()) {
    return manager(ops).switch_to_official();
  }
  void tick() { m_clock.advance(std::chrono::seconds(1)); }

  ClaudeFiles snapshot() const {
    return {read_if_present(desktop_config()), read_if_present(meta()), read_if_present(profile()),
            read_if_present(settings()), read_if_present(applied())};
  }

  // The three Claude folders, backups included, kept aside and put back.
  void save(std::string_view name) {
    const auto saved = m_home.path() / "saved" / name;
    std::filesystem::remove_all(saved);
    std::filesystem::create_directories(saved);
    for (const auto& [folder, as] : folders()) {
      // Folders that do not exist are not saved, so a later load leaves them absent.
      if (!std::filesystem::exists(folder)) continue;
      std::filesystem::copy(
          folder, saved / as,
          std::filesystem::copy_options::recursive | std::filesystem::copy_options::copy_symlinks);
    }
  }
  void load(std::string_view name) {
    const auto saved = m_home.path() / "saved" / name;
    for (const auto& [folder, as] : folders()) {
      // Each folder is removed before it is copied back, so files created after the save do not
      // survive a load.
      std::filesystem::remove_all(folder);
      if (!std::filesystem::exists(saved / as)) continue;
      std::filesystem::create_directories(folder.parent_path());
      std::filesystem::copy(
          saved / as, folder,
          std::filesystem::copy_options::recursive | std::filesystem::copy_options::copy_symlinks);
    }
  }

  static AppPaths paths_under(const std::filesystem::path& home) {
    return VELMO_MUST(AppPaths::from_root(home / "Library/Application Support/VelmoDesktop"));
  }

  std::vector<std::pair<std::filesystem::path, std::string>> folders() const {
    return {{desktop(), "desktop"}, {code(), "code"}, {state(), "state"}};
  }

  // m_paths is initialised from this member's path, which works because members are initialised in
  // declaration order.
  velmo::testing::ScopedHome m_home;
  // Keeps the variable unset for the test's duration, so discover uses the home's .claude folder
  // that code() names.
  velmo::testing::ScopedEnv m_no_config_dir{"CLAUDE_CONFIG_DIR", nullptr};
  AppPaths m_paths = paths_under(m_home.path());
  tasks::ManualClock m_clock;
};

}  // namespace velmo::claude_test
