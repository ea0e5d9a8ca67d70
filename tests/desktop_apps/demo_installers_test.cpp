// The installers the demo account's bed publishes (testbed/demo.h) pass the application's own
// download, digest and signature checks with the stand-ins of hdiutil and codesign, arrive in
// many pieces, and are opened; with the demo's refused images, the signature check refuses
// them. This is what a newcomer meets on the Codex and Claude pages of scripts/run --testbed.

#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "desktop_apps/chatgpt_desktop.h"
#include "desktop_apps/claude_desktop.h"
#include "desktop_apps/installer_fixture.h"
#include "testbed/demo.h"

namespace velmo {
namespace {

namespace stdfs = std::filesystem;

class DemoInstallersSlowTest : public testing::InstallerTest {};

TEST_F(DemoInstallersSlowTest, DownloadsWithProgressAndOpensOrRefusesThemAsServed) {
  struct Case {
    std::string_view name;
    App app;
    bool refused_images;
    // The refusal's text; none when the image is opened.
    std::optional<std::string_view> error;
  };
  const Case cases[] = {
      {"ChatGPT", App::ChatGPT, false, std::nullopt},
      {"Claude", App::Claude, false, std::nullopt},
      {"ChatGPT, a flipped byte", App::ChatGPT, true,
       "ChatGPT 安装包没有通过 OpenAI 签名校验，已删除下载文件。"},
      {"Claude, a flipped byte", App::Claude, true,
       "Claude 安装包没有通过 Anthropic 签名校验，已删除下载文件。"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bed().clear_routes();
    testbed::serve_demo(bed(), {.refused_images = c.refused_images, .image_piece_delay = {}});
    stdfs::remove_all(downloads());
    stdfs::remove(opener_log());

    std::mutex mutex;
    std::vector<installer::DownloadProgress> progress;
    const installer::ProgressCallback on_progress = [&](const installer::DownloadProgress& p) {
      std::scoped_lock lock(mutex);
      progress.push_back(p);
    };
    std::string error;
    std::optional<std::string> latest;
    if (c.app == App::ChatGPT) {
      auto status = chatgpt_desktop::download_and_open(on_progress, nullptr);
      if (status.has_value()) latest = status->latest_version;
      if (!status.has_value()) error = status.error().display();
    } else {
      auto status = claude_desktop::download_and_open(on_progress);
      if (status.has_value()) latest = status->latest_version;
      if (!status.has_value()) error = status.error().display();
    }

    // The image arrives piece by piece, each report against the catalog's size.
    ASSERT_GT(progress.size(), 10u);
    const std::optional<std::uint64_t> total = progress.back().total;
    ASSERT_TRUE(total.has_value());
    EXPECT_EQ(progress.back().downloaded, *total);
    const stdfs::path image = downloads() / (c.app == App::ChatGPT ? "Velmo-ChatGPT-Desktop.dmg"
                                                                   : "Velmo-Claude-Desktop.dmg");
    if (c.error) {
      EXPECT_EQ(error, *c.error);
      EXPECT_FALSE(stdfs::exists(image));
      EXPECT_TRUE(lines(opener_log()).empty());
    } else {
      EXPECT_EQ(error, "");
      EXPECT_EQ(latest,
                c.app == App::ChatGPT ? testbed::kDemoChatgptVersion : testbed::kDemoClaudeVersion);
      EXPECT_EQ(lines(opener_log()), std::vector<std::string>{image.string()});
    }
  }
}

}  // namespace
}  // namespace velmo
