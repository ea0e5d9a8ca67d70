/*
 * Checks the desktop-app installer flow against a fake download host: validating catalog entries,
 * finding the installed version, reporting status, and downloading, verifying and opening the disk
 * image. Each test publishes or serves a catalog entry and an image through the fixture's host,
 * then calls status() or download_and_open(). It checks the returned fields or error text, the
 * files left in the downloads folder, and the opener and hdiutil logs the fixture records.
 * ClaudeTest adds helpers for renamed app bundles, the expected final and partial image paths, and
 * a progress recorder that the download tests read afterwards.
 */
#include "desktop_apps/claude_desktop.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/crypto.h"
#include "core/encoding.h"
#include "desktop_apps/installer_fixture.h"

namespace velmo::claude_desktop {
namespace {

namespace stdfs = std::filesystem;
using testbed::Answer;
using testbed::DownloadHostFake;

// The table fixes the order of the checks. A URL that does not parse fails before either check. A
// URL on another host gets the host message even when its path is under /claude/. Only then is the
// path judged: the folder needs its trailing slash and its exact case, and a "..", plain or
// percent-encoded, counts as outside.
TEST(ClaudeDesktop, ValidatesTheInstallerPathAfterTheHost) {
  // Only the shape of a 64-character hex digest matters here, not its value.
  const std::string sha(64, 'a');
  const std::string not_r2 = "Claude Desktop 下载地址不是 Velmo R2 地址，已拒绝回退到官方直链。";
  const std::string outside = "Claude Desktop 下载地址不在 Velmo Claude 镜像路径下。";
  struct Case {
    std::string_view name;
    std::string url;
    std::string error;  // empty: valid
  };
  const std::vector<Case> cases = {
      {"under /claude/", "https://download.velmo.example/claude/Claude-1.dmg", ""},
      {"the folder itself", "https://download.velmo.example/claude/", ""},
      {"without the slash", "https://download.velmo.example/claude", outside},
      {"another case", "https://download.velmo.example/Claude/x.dmg", outside},
      {"a longer name", "https://download.velmo.example/claudex/x.dmg", outside},
      {"the ChatGPT folder", "https://download.velmo.example/codex/x.dmg", outside},
      {"climbing out", "https://download.velmo.example/claude/../codex/x.dmg", outside},
      {"climbing out, encoded", "https://download.velmo.example/claude/%2e%2e/codex/x.dmg",
       outside},
      {"host before path", "https://claude.ai/claude/x.dmg", not_r2},
      {"not a url", "claude/x.dmg", "Velmo Claude Desktop 清单包含无效下载地址。"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The last field is the announced size. A missing size is refused separately after the loop.
    Result<void> checked = validate_catalog_artifact({"1.0", c.url, sha, 10});
    if (c.error.empty()) {
      EXPECT_OK(checked);
    } else {
      // ASSERT rather than EXPECT, because calling error() on a result that holds a value must not
      // be reached.
      ASSERT_FALSE(checked.has_value());
      EXPECT_EQ(checked.error().display(), c.error);
    }
  }
  // A missing size fails on its own, even though the URL and digest would pass.
  Result<void> no_size = validate_catalog_artifact(
      {"1.0", "https://download.velmo.example/claude/x.dmg", sha, std::nullopt});
  ASSERT_FALSE(no_size.has_value());
  EXPECT_EQ(no_size.error().display(), "Velmo Claude Desktop 清单包含无效文件大小。");
}

class ClaudeTest : public testing::InstallerTest {
 protected:
  // Returns the standard bundle under another name and version, so the same app can sit in each
  // place the lookup checks. A nullopt version gives a bundle without one.
  testing::AppBundle at(std::string name, std::optional<std::string> version) {
    testing::AppBundle app = testing::claude_app();
    app.name = std::move(name);
    app.version = std::move(version);
    return app;
  }

  // The download is written to the ".part" path and appears under the final name only after it is
  // complete and verified. The tests check that the partial file never survives.
  stdfs::path final_image() const { return downloads() / "Velmo-Claude-Desktop.dmg"; }
  stdfs::path partial() const { return downloads() / "Velmo-Claude-Desktop.dmg.part"; }

  // Every progress callback is appended to m_progress, so tests can inspect the last report after
  // the call returns.
  Result<ClaudeDesktopStatus> download() {
    return download_and_open([this](const DownloadProgress& p) { m_progress.push_back(p); });
  }

  std::vector<DownloadProgress> m_progress;
};

// The lookup order shown by the cases is Claude.app in the applications folder, then Claude.app in
// the home Applications folder, then Claude Desktop.app. The first place with a non-blank version
// answers. For example, a nullopt version in the first place passes the search on to the home
// copy, which gives 0.8.
TEST_F(ClaudeTest, FindsTheInstalledVersionInTheFirstPlaceThatGivesOne) {
  struct Installed {
    std::string name;
    std::optional<std::string> version;
    bool in_home = false;
  };
  struct Case {
    std::string_view name;
    std::vector<Installed> apps;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"nothing installed", {}, std::nullopt},
      {"only Claude Desktop.app", {{"Claude Desktop.app", "0.7.1"}}, "0.7.1"},
      {"all three, the first wins",
       {{"Claude.app", "0.9"}, {"Claude.app", "0.8", true}, {"Claude Desktop.app", "0.7"}},
       "0.9"},
      {"no version in the first, the home one next",
       {{"Claude.app", std::nullopt}, {"Claude.app", "0.8", true}, {"Claude Desktop.app", "0.7"}},
       "0.8"},
      {"an empty version counts as none",
       {{"Claude.app", " "}, {"Claude Desktop.app", "0.7"}},
       "0.7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from empty folders, so a bundle left by an earlier case cannot answer.
    stdfs::remove_all(applications());
    stdfs::remove_all(home() / "Applications");
    stdfs::create_directories(applications());
    for (const Installed& app : c.apps)
      install(at(app.name, app.version),
              app.in_home ? std::optional(home() / "Applications") : std::nullopt);
    EXPECT_EQ(installed_version(), c.expected);
  }

  // A property tool that cannot start ends the search.
  platform::tools::set_override_for_testing(platform::tools::Tool::PlistBuddy, temp() / "absent");
  // The bundles from the last case are still installed, including one with version 0.7, yet the
  // result is nullopt. The tool failure does not fall back to another place.
  EXPECT_EQ(installed_version(), std::nullopt);
}

// status() still succeeds when the catalog fails. The installed state comes from the bundle alone,
// and the catalog's error is folded into detail with no latest version, update flag or URL.
TEST_F(ClaudeTest, AnswersTheInstalledVersionWhenTheCatalogCannotBeRead) {
  // A well-formed catalog whose URL is under /codex/, so the catalog's own validation message, not
  // a transport error, reaches detail.
  const std::string outside_entry = DownloadHostFake::catalog_json(
      "darwin-universal",
      {"1.0", DownloadHostFake::url("/codex/Claude.dmg"), std::string(64, 'a'), 10});
  struct Case {
    std::string_view name;
    Answer catalog;
    std::optional<std::string> installed;
    std::string state;
    std::string detail;  // ends with "…" when the rest is the transport's text
  };
  // Transport error text varies, so the unreachable case only fixes the prefix before the trailing
  // ellipsis.
  const std::vector<Case> cases = {
      {"unreachable, installed", Answer::text(200).cut_at(testbed::Cut::BeforeHeaders), "1.0.0",
       "installed", "已安装 1.0.0；暂时无法获取最新版本信息：网络请求失败：…"},
      {"server error, not installed", Answer::text(502), std::nullopt, "not_installed",
       "尚未安装 Claude Desktop；暂时无法获取最新版本信息：Velmo Claude Desktop 清单不可用："
       "HTTP status 502 for https://download.velmo.example/claude/latest.json"},
      {"installer outside /claude/", Answer::json(outside_entry), "1.0.0", "installed",
       "已安装 1.0.0；暂时无法获取最新版本信息：Claude Desktop 下载地址不在 Velmo Claude "
       "镜像路径下。"},
      {"no entry for this platform",
       Answer::json(R"({"platforms":{"darwin-aarch64":{"version":"1","url":"x"}}})"), std::nullopt,
       "not_installed",
       "尚未安装 Claude Desktop；暂时无法获取最新版本信息：Velmo 尚未发布当前平台的 Claude "
       "Desktop 安装包（darwin-universal）。"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing the bundle first lets the not-installed cases see nothing, whatever the previous
    // case installed.
    stdfs::remove_all(applications() / "Claude Desktop.app");
    if (c.installed) install(at("Claude Desktop.app", c.installed));
    host().serve_catalog(App::Claude, c.catalog);

    Result<ClaudeDesktopStatus> status = claude_desktop::status();
    ASSERT_OK(status);
    // The platform key is always darwin-universal. This is why the last catalog, which only has a
    // darwin-aarch64 entry, is reported as having nothing for this platform.
    EXPECT_EQ(status->platform, "darwin-universal");
    EXPECT_EQ(installer::install_state_name(status->state), c.state);
    EXPECT_EQ(status->installed, c.installed.has_value());
    EXPECT_EQ(status->installed_version, c.installed);
    EXPECT_EQ(status->latest_version, std::nullopt);
    EXPECT_FALSE(status->update_available);
    EXPECT_EQ(status->download_url, "");
    if (c.detail.ends_with("…")) {
      // Strips the multi-byte ellipsis by its encoded length, not by one character, before the
      // prefix comparison.
      const std::string start = c.detail.substr(0, c.detail.size() - std::string("…").size());
      EXPECT_TRUE(status->detail.starts_with(start)) << status->detail;
    } else {
      EXPECT_EQ(status->detail, c.detail);
    }
  }
}

// Versions compare by numeric component: 0.12.10 is newer than 0.12.3 because 10 > 3, even though
// a plain string comparison would put "0.12.10" first.
TEST_F(ClaudeTest, ComparesWithTheCatalogWhenItIsRead) {
  install(at("Claude.app", "0.12.3"));
  host().publish(App::Claude, "0.12.10", "image");
  Result<ClaudeDesktopStatus> status = claude_desktop::status();
  ASSERT_OK(status);
  EXPECT_EQ(installer::install_state_name(status->state), "update_available");
  EXPECT_EQ(status->detail, "已安装 0.12.3，可更新到 0.12.10");
  EXPECT_EQ(status->latest_version, "0.12.10");
  EXPECT_EQ(status->download_url, "https://download.velmo.example/claude/Claude-0.12.10.dmg");
  // Exactly one catalog request is made, and it carries the check-specific User-Agent.
  const std::vector<testbed::LoggedRequest> requests = host().requests("/claude/latest.json");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("User-Agent"), "Velmo-Desktop-Claude-Desktop-Check");
}

// The full path: fetch, verify, attach the image under a fresh temp folder, inspect it,
// force-detach, then open the final image. Opening does not install, so the installed version
// stays 0.12.3 and the state remains update_available.
TEST_F(ClaudeTest, DownloadsVerifiesAndOpensTheImage) {
  install(at("Claude.app", "0.12.3"));
  const std::string image = testing::make_disk_image({testing::claude_app("0.13.0")});
  // Served without a Content-Length, yet the last progress report below still carries the full
  // image size in both fields.
  host().publish(App::Claude, "0.13.0", image, Delivery::WithoutLength);

  Result<ClaudeDesktopStatus> status = download();
  ASSERT_OK(status);
  EXPECT_EQ(status->detail, "已打开 Claude Desktop 安装包（0.13.0），安装完成后点击检查。");
  EXPECT_EQ(status->installed_version, "0.12.3");
  EXPECT_EQ(installer::install_state_name(status->state), "update_available");
  EXPECT_EQ(testing::read_all(final_image()), image);
  EXPECT_FALSE(stdfs::exists(partial()));
  EXPECT_EQ(lines(opener_log()), std::vector<std::string>{final_image().string()});
  const std::vector<std::string> calls = lines(hdiutil_log());
  ASSERT_EQ(calls.size(), 2u);
  // The mount point is a temp folder with this prefix. An empty temp folder afterwards shows it
  // was removed after the detach.
  EXPECT_TRUE(calls[0].starts_with("attach " + (temp() / "velmo-claude-dmg-").string()));
  EXPECT_TRUE(calls[1].starts_with("detach -force " + (temp() / "velmo-claude-dmg-").string()))
      << calls[1];
  EXPECT_TRUE(temp_entries().empty());
  ASSERT_FALSE(m_progress.empty());
  EXPECT_EQ(m_progress.back(), (DownloadProgress{image.size(), image.size()}));
  // Every request in the download, the catalog fetch included, uses the download User-Agent.
  for (const testbed::LoggedRequest& request : bed().requests())
    EXPECT_EQ(request.header("User-Agent"), "Velmo-Desktop-Claude-Desktop-Download");
}

// Each failure must remove the ".part" file, create no final image, and never reach hdiutil or the
// opener. Size and digest share one error: a size one byte short fails with the same message as a
// wrong digest, even though the digest matches.
TEST_F(ClaudeTest, NeverLeavesAPartialFileBehind) {
  const std::string good = testing::make_disk_image({testing::claude_app("0.13.0")});
  const std::string path = DownloadHostFake::image_path(App::Claude, "0.13.0");
  const std::string digest = encoding::hex_encode(crypto::sha256(good));
  const std::string failed_check = "Claude 安装包校验失败，已删除下载文件。";
  struct Case {
    std::string_view name;
    DownloadHostFake::Entry entry;
    Answer answer;
    std::string error;  // ends with "…" when the rest is the transport's text
  };
  const std::vector<Case> cases = {
      {"connection cut",
       {"0.13.0", DownloadHostFake::url(path), digest, good.size()},
       Answer::text(200, good).cut_at(testbed::Cut::MidBody),
       "网络请求失败：…"},
      {"wrong digest",
       {"0.13.0", DownloadHostFake::url(path), std::string(64, 'e'), good.size()},
       Answer::text(200, good),
       failed_check},
      {"wrong size, right digest",
       {"0.13.0", DownloadHostFake::url(path), digest, good.size() - 1},
       Answer::text(200, good),
       failed_check},
      {"announced above the cap",
       {"0.13.0", DownloadHostFake::url(path), digest, good.size()},
       Answer::text(200, good).announce_length(1'300'000'000),
       "Claude 安装包超过安全大小限制，已停止下载。"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The catalog entry and the image response are set separately, so each case can pair an entry
    // with any answer for the same path.
    host().serve_catalog(App::Claude, c.entry);
    bed().answer("GET", path, c.answer);
    Result<ClaudeDesktopStatus> status = download();
    ASSERT_FALSE(status.has_value());
    const std::string text = status.error().display();
    if (c.error.ends_with("…")) {
      // Only the transport prefix is fixed, because the text after it comes from the transport.
      EXPECT_TRUE(text.starts_with("网络请求失败：")) << text;
    } else {
      EXPECT_EQ(text, c.error);
    }
    EXPECT_FALSE(stdfs::exists(partial()));
    EXPECT_FALSE(stdfs::exists(final_image()));
    EXPECT_TRUE(lines(opener_log()).empty());
    EXPECT_TRUE(lines(hdiutil_log()).empty());
  }
}

// Fails every write of the download.
class FailingWrites : public fs::FileOps {
 public:
  // Fails regardless of descriptor or data. The text reappears after the file-operation prefix in
  // the expected error below.
  Result<void> write_all(int, std::string_view) override {
    return AppError::io("Input/output error");
  }
};

TEST_F(ClaudeTest, DeletesThePartialFileAfterAFailedWrite) {
  host().publish(App::Claude, "0.13.0", testing::make_disk_image({testing::claude_app()}));
  FailingWrites ops;
  installer::set_file_ops_for_testing(&ops);
  Result<ClaudeDesktopStatus> status = download();
  // The override is removed before any assertion, so a failing check cannot leave the failing ops
  // installed for later tests.
  installer::set_file_ops_for_testing(nullptr);
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().display(), "文件操作失败：Input/output error");
  EXPECT_FALSE(stdfs::exists(partial()));
}

// Every app in the image must carry the expected team and exactly an accepted identifier. The
// older identifier passes, but a suffixed one is refused, so matching is exact, not by prefix. One
// valid app does not excuse an unsigned extra one. Bytes that are not an image fail at the open
// step with a different message.
TEST_F(ClaudeTest, RefusesAnImageWithoutClaudeSignedByAnthropic) {
  testing::AppBundle suffixed = testing::claude_app();
  suffixed.bundle_identifier = "com.anthropic.claude.helper";
  testing::AppBundle other_team = testing::claude_app();
  other_team.team = "2DC432GLL2";
  testing::AppBundle unsigned_extra = testing::claude_app();
  unsigned_extra.name = "Extra.app";
  unsigned_extra.sign = false;
  testing::AppBundle old_identifier = testing::claude_app();
  old_identifier.bundle_identifier = "com.anthropic.claude";

  const std::string refused = "Claude 安装包没有通过 Anthropic 签名校验，已删除下载文件。";
  struct Case {
    std::string_view name;
    std::string image;
    std::string error;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"the older identifier", testing::make_disk_image({old_identifier}), ""},
      {"an identifier with a suffix", testing::make_disk_image({suffixed}), refused},
      {"another team", testing::make_disk_image({other_team}), refused},
      {"a second, unsigned app", testing::make_disk_image({testing::claude_app(), unsigned_extra}),
       refused},
      {"not an image", "garbage", "Claude 安装包无法打开，已删除下载文件。"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the opener log and the previous image so each case's checks see only its own run.
    stdfs::remove(opener_log());
    stdfs::remove(final_image());
    host().publish(App::Claude, "0.13.0", c.image);
    Result<ClaudeDesktopStatus> status = download();
    // The temp folder is empty in every case, so the mount folder is removed on refusal as well as
    // on success.
    EXPECT_TRUE(temp_entries().empty());
    if (c.error.empty()) {
      EXPECT_OK(status);
      EXPECT_TRUE(stdfs::exists(final_image()));
      continue;
    }
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ(status.error().display(), c.error);
    EXPECT_FALSE(stdfs::exists(final_image()));
    EXPECT_TRUE(lines(opener_log()).empty());
  }
}

// A catalog URL outside /claude/ fails before any file work: the downloads folder is not even
// created, and the image path is never requested.
TEST_F(ClaudeTest, DownloadFailsWithTheCatalogsErrorAndWritesNothing) {
  host().serve_catalog(
      App::Claude, DownloadHostFake::Entry{"1.0", DownloadHostFake::url("/downloads/Claude.dmg"),
                                           std::string(64, 'a'), 10});
  Result<ClaudeDesktopStatus> status = download();
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().display(), "Claude Desktop 下载地址不在 Velmo Claude 镜像路径下。");
  EXPECT_FALSE(stdfs::exists(downloads()));
  EXPECT_TRUE(host().requests("/downloads/Claude.dmg").empty());
}

TEST_F(ClaudeTest, KeepsTheImageWhenTheOpenerFails) {
  // The fake opener exits with status 3. That status appears in the error, while the verified
  // image is kept at its final path.
  opener_answers("exit 3");
  host().publish(App::Claude, "0.13.0", testing::make_disk_image({testing::claude_app()}));
  Result<ClaudeDesktopStatus> status = download();
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().display(), "Claude 安装包已下载到 " + final_image().string() +
                                          "，但无法打开系统安装器：open exited with status 3");
  EXPECT_TRUE(stdfs::exists(final_image()));
}

}  // namespace
}  // namespace velmo::claude_desktop
