// What the installer downloads of both applications leave on disk: what stands under their
// file names, and what a run killed half way leaves for the next one.

#include "desktop_apps/installer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "agents/codex_test_support.h"
#include "core/crypto.h"
#include "core/encoding.h"
#include "desktop_apps/chatgpt_desktop.h"
#include "desktop_apps/claude_desktop.h"
#include "desktop_apps/installer_fixture.h"

namespace velmo::installer {
namespace {

namespace stdfs = std::filesystem;
using platform::tools::Tool;
using testbed::Answer;
using testbed::DownloadHostFake;
using App = DownloadHostFake::App;

constexpr std::string_view kEarlierImage = "the image of an earlier run";

std::string_view app_name(App app) {
  return app == App::ChatGPT ? "ChatGPT" : "Claude";
}

// An id above the kernel's limit: never a running process.
pid_t unused_pid() {
  return static_cast<pid_t>(std::stol(testing::read_all("/proc/sys/kernel/pid_max")) + 1);
}

bool entry_exists(const stdfs::path& path) {
  struct ::stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

bool is_regular(const stdfs::path& path) {
  struct ::stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

class InstallerFilesTest : public testing::InstallerTest {
 protected:
  stdfs::path final_image(App app) const {
    return downloads() / ("Velmo-" + std::string(app_name(app)) + "-Desktop.dmg");
  }
  stdfs::path partial(App app) const { return stdfs::path(final_image(app).string() + ".part"); }

  static testing::AppBundle signed_app(App app) {
    return app == App::ChatGPT ? testing::chatgpt_app("1.1") : testing::claude_app("1.1");
  }

  Result<void> download(App app) {
    if (app == App::ChatGPT) {
      Result<ChatGPTDesktopStatus> status = chatgpt_desktop::download_and_open(nullptr, nullptr);
      if (!status.has_value()) return std::move(status).error();
      return ok();
    }
    Result<ClaudeDesktopStatus> status = claude_desktop::download_and_open(nullptr);
    if (!status.has_value()) return std::move(status).error();
    return ok();
  }
};

// A link, a pipe or a file linked elsewhere under the partial or final name: the download
// replaces the entry itself and never writes into what it leads to.
TEST_F(InstallerFilesTest, NeverWritesThroughWhatStandsUnderItsNames) {
  enum class Planted { Link, HardLink, Pipe };
  enum class Name { Partial, Final };
  struct Case {
    std::string_view name;
    App app;
    Planted planted;
    Name where;
    bool right_digest;
  };
  const Case cases[] = {
      {"link as partial file", App::ChatGPT, Planted::Link, Name::Partial, true},
      {"link as partial file, digest refused", App::ChatGPT, Planted::Link, Name::Partial, false},
      {"hard link as partial file", App::ChatGPT, Planted::HardLink, Name::Partial, true},
      {"pipe as partial file", App::ChatGPT, Planted::Pipe, Name::Partial, true},
      {"link as final image", App::ChatGPT, Planted::Link, Name::Final, true},
      {"Claude: link as partial file, digest refused", App::Claude, Planted::Link, Name::Partial,
       false},
  };
  const stdfs::path target = home() / ".profile";
  const std::string startup = "export PATH=\"$HOME/bin:$PATH\"\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stdfs::remove_all(downloads());
    stdfs::create_directories(downloads());
    stdfs::remove(opener_log());
    testing::write_all(target, startup);
    const stdfs::path planted = c.where == Name::Partial ? partial(c.app) : final_image(c.app);
    switch (c.planted) {
      case Planted::Link:
        stdfs::create_symlink(target, planted);
        break;
      case Planted::HardLink:
        stdfs::create_hard_link(target, planted);
        break;
      case Planted::Pipe:
        ASSERT_EQ(::mkfifo(planted.c_str(), 0600), 0);
        break;
    }
    const std::string image = testing::make_disk_image({signed_app(c.app)});
    DownloadHostFake::Entry entry = host().publish(c.app, "1.1", image);
    if (!c.right_digest) entry.sha256 = std::string(64, 'e');
    host().serve_catalog(c.app, entry);

    Result<void> done = download(c.app);
    EXPECT_EQ(testing::read_all(target), startup);
    if (c.right_digest) {
      EXPECT_OK(done);
      EXPECT_TRUE(is_regular(final_image(c.app)));
      EXPECT_EQ(testing::read_all(final_image(c.app)), image);
      EXPECT_EQ(lines(opener_log()), std::vector<std::string>{final_image(c.app).string()});
    } else {
      ASSERT_FALSE(done.has_value());
      EXPECT_EQ(done.error().display(), c.app == App::ChatGPT
                                            ? "ChatGPT 安装包 SHA-256 校验失败，已删除下载文件。"
                                            : "Claude 安装包校验失败，已删除下载文件。");
      EXPECT_FALSE(entry_exists(final_image(c.app)));
    }
    // The refused bytes are gone with the partial file, and so is the link that stood there.
    EXPECT_FALSE(entry_exists(partial(c.app)));
  }
}

using InstallerFilesSlowTest = InstallerFilesTest;

// A download killed at any step (a file operation, or right after a tool run: the image then
// still attached) never leaves the unverified image under the final name, and the next run
// clears what it left before it downloads again.
TEST_F(InstallerFilesSlowTest, AKilledDownloadLeavesNoUnverifiedImageAndTheNextRunClearsUp) {
  enum class Kill { AtFileStep, AfterToolRun };
  const std::vector<Tool> tools = {Tool::Hdiutil, Tool::Codesign, Tool::Open};
  std::vector<stdfs::path> real_tools;
  for (Tool tool : tools)
    real_tools.push_back(platform::tools::resolve(tool));
  const stdfs::path counter = temp() / "tool-runs";
  // Each tool runs as before; the `n`th run of any of them then kills the process that ran it.
  const auto kill_after_tool_run = [&](int n) {
    for (std::size_t i = 0; i < tools.size(); ++i) {
      platform::tools::set_override_for_testing(
          tools[i],
          script("killing-" + std::to_string(i),
                 "'" + real_tools[i].string() + "' \"$@\"; status=$?\n" + "n=$(( $(cat '" +
                     counter.string() + "' 2>/dev/null || echo 0) + 1 ))\n" + "echo $n > '" +
                     counter.string() + "'\n" + "[ $n -eq " + std::to_string(n) +
                     " ] && kill -9 $PPID\n" + "exit $status"));
    }
  };
  const auto restore_tools = [&] {
    for (std::size_t i = 0; i < tools.size(); ++i)
      platform::tools::set_override_for_testing(tools[i], real_tools[i]);
  };

  // Both applications share these steps: ChatGPT's download goes through them.
  const App app = App::ChatGPT;
  // Signed, but by another team: every step of the verification runs before it is refused.
  testing::AppBundle refused = signed_app(app);
  refused.team = "AAAAAAAAAA";
  const std::string refused_image = testing::make_disk_image({refused});
  const std::string good_image = testing::make_disk_image({signed_app(app)});
  int killed_while_attached = 0;
  for (Kill kill : {Kill::AtFileStep, Kill::AfterToolRun}) {
    for (int step = 1;; ++step) {
      SCOPED_TRACE(std::string(app_name(app)) +
                   (kill == Kill::AtFileStep ? ": file step " : ": tool run ") +
                   std::to_string(step));
      stdfs::create_directories(downloads());
      testing::write_all(final_image(app), std::string(kEarlierImage));
      stdfs::remove(counter);
      host().publish(app, "1.1", refused_image);
      std::optional<int> file_step;
      if (kill == Kill::AtFileStep) {
        file_step = step;
      } else {
        kill_after_tool_run(step);
      }
      // The download runs in a forked process; no bed thread may hold a lock it will need.
      bed().wait_until_idle();
      const bool was_killed = codex_test::killed(
          codex_test::StepFailingOps(file_step, codex_test::Fault::Kill, codex_test::Flush::Skip),
          [&](fs::FileOps& ops) -> Result<void> {
            set_file_ops_for_testing(&ops);
            return download(app);
          },
          /*succeeds=*/false);
      restore_tools();
      EXPECT_EQ(testing::read_all(final_image(app)), kEarlierImage);
      if (!was_killed) break;
      if (!temp_entries().empty()) ++killed_while_attached;

      // What the next run does first.
      clear_stale_run(chatgpt_desktop::profile());
      EXPECT_FALSE(entry_exists(partial(app)));
      // A mount folder goes only once it is empty: once its image has been detached.
      EXPECT_TRUE(temp_entries().empty());
    }
  }
  EXPECT_GT(killed_while_attached, 0);

  host().publish(app, "1.1", good_image);
  ASSERT_OK(download(app));
  EXPECT_EQ(testing::read_all(final_image(app)), good_image);
}

// Before anything else, even when the catalog then fails.
TEST_F(InstallerFilesTest, ARunFirstClearsOnlyWhatEndedRunsOfItsApplicationLeft) {
  const std::string dead = std::to_string(unused_pid());
  const std::string own = std::to_string(::getpid());
  struct Case {
    std::string name;
    bool link;
    bool cleared;
  };
  const std::vector<Case> cases = {
      {"velmo-chatgpt-dmg-" + dead + "-1-AAAAAA", false, true},
      {"velmo-chatgpt-dmg-" + own + "-1-AAAAAA", false, false},
      {"velmo-chatgpt-dmg-1-1-AAAAAA", false, false},
      {"velmo-claude-dmg-" + dead + "-1-AAAAAA", false, false},
      {"velmo-chatgpt-dmgx-" + dead + "-1-AAAAAA", false, false},
      {"velmo-chatgpt-dmg-" + dead + "-2-AAAAAA", true, false},
  };
  const stdfs::path elsewhere = temp() / "elsewhere";
  stdfs::create_directories(elsewhere);
  for (const Case& c : cases) {
    if (c.link) {
      stdfs::create_directory_symlink(elsewhere, temp() / c.name);
    } else {
      stdfs::create_directories(temp() / c.name);
    }
  }
  stdfs::create_directories(downloads());
  testing::write_all(partial(App::ChatGPT), "what a killed run wrote");
  testing::write_all(partial(App::Claude), "what a killed run wrote");
  host().serve_catalog(App::ChatGPT, Answer::text(503));

  ASSERT_FALSE(download(App::ChatGPT).has_value());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(entry_exists(temp() / c.name), !c.cleared);
  }
  EXPECT_TRUE(stdfs::is_directory(elsewhere));
  EXPECT_FALSE(entry_exists(partial(App::ChatGPT)));
  EXPECT_TRUE(entry_exists(partial(App::Claude)));
}

}  // namespace
}  // namespace velmo::installer
