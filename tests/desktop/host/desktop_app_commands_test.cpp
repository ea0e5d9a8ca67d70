// The desktop-application downloads driven through velmo-command-host: the download host on a
// test bed, the stand-ins of hdiutil, codesign and open, and an xdg-open that records what it is
// handed.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/crypto.h"
#include "core/encoding.h"
#include "host/command_host_fixture.h"
#include "support/app_bundles.h"
#include "testbed/download_host_fake.h"

namespace velmo {
namespace {

using testbed::Answer;
using testbed::DownloadHostFake;
using testing::CommandHostTest;
using App = DownloadHostFake::App;
using Json = testing::CommandHost::Json;

// The catalog's digest form for `bytes`: their SHA-256 as hex text, which `publish` advertises for
// each image.
std::string sha256_hex(const std::string& bytes) {
  const auto digest = crypto::sha256(bytes);
  return encoding::hex_encode(digest);
}

// Each test gets its own folder holding `bin` (put ahead of the system's PATH), `Applications` and
// `tmp`, plus a test bed whose download host serves catalogs and images.
class DesktopAppCommandsTest : public CommandHostTest {
 protected:
  DesktopAppCommandsTest() {
    std::filesystem::create_directories(m_dir.path() / "bin");
    std::filesystem::create_directories(applications());
    std::filesystem::create_directories(m_dir.path() / "tmp");
    // What the system would do with the image: record it and the volume's entries.
    const auto opener = m_dir.path() / "bin/xdg-open";
    // The recorder appends a header line "xdg-open <path>" and then the image's entries as tar
    // lists them; the tests read this back to find the bundle's Info.plist inside the opened
    // image.
    testing::write_all(opener,
                       "#!/bin/sh\n{ printf 'xdg-open %s\\n' \"$1\"; tar -tf \"$1\"; } >> '" +
                           opened_log().string() + "'\n");
    // Without the execute bit the host could not run the recorder, and nothing would reach the
    // log.
    std::filesystem::permissions(opener, std::filesystem::perms::owner_all);
  }

  // The host finds the recorder as `xdg-open` because `bin` comes first on PATH; when PATH is
  // unset, "/usr/bin:/bin" follows it instead. Downloads and temporary files stay inside the
  // test's folders.
  std::unique_ptr<testing::CommandHost> start_host() {
    const char* path = std::getenv("PATH");
    return start(
        {}, {{"VELMO_TEST_DOWNLOAD_URL", m_bed.url()},
             {"VELMO_TEST_CA_FILE", m_bed.ca_file().string()},
             {"VELMO_TEST_APPLICATIONS_DIR", applications().string()},
             {"TMPDIR", (m_dir.path() / "tmp").string()},
             {"PATH", (m_dir.path() / "bin").string() + ":" + (path ? path : "/usr/bin:/bin")}});
  }

  std::filesystem::path applications() const { return m_dir.path() / "Applications"; }
  std::filesystem::path opened_log() const { return m_dir.path() / "opened.log"; }
  std::filesystem::path downloads() const { return m_home.path() / "Downloads"; }

  // Publishes `image` under `version` in the app's catalog, with its true digest and size; the
  // host delivers `served` for it. Returns the image's address.
  std::string publish(App app, const std::string& version, const std::string& image,
                      std::optional<std::string> served = std::nullopt) {
    // The catalog always names the true digest and size of `image`, while the host may deliver
    // different `served` bytes; that gap is how a corrupted download is staged.
    const std::string path = DownloadHostFake::image_path(app, version);
    m_host.serve_catalog(app, Answer::json(DownloadHostFake::catalog_json(
                                  DownloadHostFake::platform_key(app),
                                  {version, m_bed.url(path), sha256_hex(image), image.size()})));
    m_host.serve_image(path, served.value_or(image), DownloadHostFake::Delivery::WithLength);
    return m_bed.url(path);
  }

  // Counts the requests the test bed logged whose path equals `path` exactly, across every host
  // started so far.
  std::size_t requests_to(const std::string& path) const {
    return static_cast<std::size_t>(std::ranges::count_if(
        m_bed.requests(), [&](const testbed::LoggedRequest& r) { return r.path == path; }));
  }

  // Only the lines of the call log whose tool is `open`, each still carrying its arguments.
  std::vector<std::string> opens() const {
    std::vector<std::string> out;
    for (const std::string& line : calls()) {
      if (line.starts_with("open ")) out.push_back(line);
    }
    return out;
  }

  // An installer that arrives in several pieces: the application carries a large file.
  static testing::AppBundle with_payload(testing::AppBundle app) {
    // 400,000 bytes of payload make the image big enough to arrive in more than one piece, so the
    // download reports at least two progress events.
    app.extra_files.emplace_back("Contents/Resources/payload.bin", std::string(400'000, 'p'));
    return app;
  }

  static testbed::TestBed start_bed() { return VELMO_MUST(testbed::TestBed::start()); }

  testing::TempDir m_dir;
  // `m_host` is built on `m_bed`, so the bed must stay declared, and thus constructed, before it.
  testbed::TestBed m_bed = start_bed();
  DownloadHostFake m_host{m_bed};
};

TEST_F(DesktopAppCommandsTest, DownloadsReportProgressVerifyAndOpenTheImage) {
  struct Case {
    const char* name;
    App app;
    const char* command;
    testing::AppBundle bundle;
    std::string version;
    const char* progress_event;
    const char* image_name;
    std::vector<Json> install_events;
    std::string platform;
    std::string detail;
  };
  const Case cases[] = {
      {"chatgpt",
       App::ChatGPT,
       "download_chatgpt_desktop",
       with_payload(testing::chatgpt_app("1.2")),
       "1.2",
       "chatgpt-desktop-download-progress",
       "Velmo-ChatGPT-Desktop.dmg",
       {Json{{"message", "正在校验 ChatGPT Desktop 的 OpenAI 签名…"}}},
       "darwin-aarch64",
       "尚未安装 ChatGPT Desktop"},
      {"claude",
       App::Claude,
       "download_claude_desktop",
       with_payload(testing::claude_app("0.12.3")),
       "0.12.3",
       "claude-desktop-download-progress",
       "Velmo-Claude-Desktop.dmg",
       {},
       "darwin-universal",
       "已打开 Claude Desktop 安装包（0.12.3），安装完成后点击检查。"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing the call log and the opener's record keeps one case's opens from counting in the
    // next.
    clear_calls();
    std::filesystem::remove(opened_log());
    const std::string image = testing::make_disk_image({c.bundle});
    const std::string url = publish(c.app, c.version, image);
    auto host = start_host();

    const Json answer = host->call(c.command);
    ASSERT_EQ(answer["ok"], true) << answer.dump();
    EXPECT_EQ(answer["value"], (Json{{"platform", c.platform},
                                     {"installed", false},
                                     {"installedVersion", nullptr},
                                     {"latestVersion", c.version},
                                     {"updateAvailable", false},
                                     {"state", "not_installed"},
                                     {"detail", c.detail},
                                     {"downloadUrl", url}}));

    // Growing counts against the image's size, the last one the whole image; the verification
    // step (ChatGPT only) after the last of them.
    const std::vector<Json> progress = host->events(c.progress_event);
    // At least two events, so the growth check below compares at least one pair.
    ASSERT_GE(progress.size(), 2u);
    for (std::size_t i = 0; i < progress.size(); ++i) {
      EXPECT_EQ(progress[i]["total"], image.size());
      if (i > 0) {
        // Counts must grow strictly; two events with the same count fail here.
        EXPECT_GT(progress[i]["downloaded"], progress[i - 1]["downloaded"]);
      }
    }
    EXPECT_EQ(progress.back()["downloaded"], image.size());
    EXPECT_EQ(host->events("chatgpt-desktop-install-progress"), c.install_events);
    const std::vector<Json> lines = host->lines();
    // Index of the last line carrying `event`, or 0 when none does; the comparison below is
    // meaningful only because both events do occur.
    auto last_of = [&](const char* event) {
      std::size_t last = 0;
      for (std::size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].value("event", "") == event) last = i;
      }
      return last;
    };
    // Only ChatGPT has a verification step, and its message must come after the last download
    // count.
    if (!c.install_events.empty()) {
      EXPECT_LT(last_of(c.progress_event), last_of("chatgpt-desktop-install-progress"));
    }

    // The checked image was handed to the system's opener, and it holds the application.
    const std::string image_path = (downloads() / c.image_name).string();
    EXPECT_EQ(opens(), (std::vector<std::string>{"open " + image_path}));
    const std::string opened = testing::read_all(opened_log());
    EXPECT_TRUE(opened.starts_with("xdg-open " + image_path + "\n")) << opened;
    EXPECT_NE(opened.find(c.bundle.name + "/Contents/Info.plist\n"), std::string::npos) << opened;
    EXPECT_EQ(testing::read_all(image_path), image);
  }
}

TEST_F(DesktopAppCommandsTest, AFlippedByteInTheDownloadOpensNothing) {
  struct Case {
    const char* name;
    App app;
    const char* command;
    testing::AppBundle bundle;
    std::string error;
  };
  const Case cases[] = {
      {"chatgpt", App::ChatGPT, "download_chatgpt_desktop", testing::chatgpt_app("1.2"),
       "ChatGPT 安装包 SHA-256 校验失败，已删除下载文件。"},
      {"claude", App::Claude, "download_claude_desktop", testing::claude_app("0.12.3"),
       "Claude 安装包校验失败，已删除下载文件。"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string image = testing::make_disk_image({c.bundle});
    std::string flipped = image;
    // Flipping the low bit of the middle byte leaves the size unchanged, so only the digest check
    // can catch it.
    flipped[flipped.size() / 2] ^= 0x01;
    publish(c.app, "1.0", image, flipped);
    auto host = start_host();

    EXPECT_EQ(host->call(c.command)["error"], c.error);
    EXPECT_EQ(opens(), std::vector<std::string>());
    EXPECT_FALSE(std::filesystem::exists(opened_log()));
    // Either the Downloads folder was never made, or the rejected file was deleted from it.
    EXPECT_TRUE(!std::filesystem::exists(downloads()) || std::filesystem::is_empty(downloads()));
  }
}

TEST_F(DesktopAppCommandsTest, ASecondDownloadWaitsForTheFirstThenRunsInFull) {
  const std::string image = testing::make_disk_image({testing::chatgpt_app("1.2")});
  publish(App::ChatGPT, "1.2", image);
  const std::string image_path = DownloadHostFake::image_path(App::ChatGPT, "1.2");
  const std::string catalog_path(DownloadHostFake::catalog_path(App::ChatGPT));
  // The first run's image is held back until the test lets it go.
  Answer held = Answer::text(200, image);
  // The first image request is held with no time limit until `release_delayed`; requests after it
  // get the published image.
  held.delay = testbed::kForever;
  m_bed.enqueue("GET", image_path, held);
  auto host = start_host();

  const int first = host->send_command("download_chatgpt_desktop");
  // Waiting until the first run has asked for the image guarantees the second command arrives
  // while the first holds the download's turn.
  ASSERT_TRUE(testing::poll_until([&] { return requests_to(image_path) == 1; }));
  const int second = host->send_command("download_chatgpt_desktop");
  // A check goes through at once: it takes no download's turn.
  EXPECT_EQ(host->call("check_chatgpt_desktop")["ok"], true);
  // Two catalog reads so far, one from the first download and one from the check; the waiting
  // second download has not read its catalog yet.
  EXPECT_EQ(requests_to(catalog_path), 2u);
  EXPECT_EQ(requests_to(image_path), 1u);

  m_bed.release_delayed();
  auto answered = [&](int id) {
    return host->wait_for([id](const Json& l) { return l.value("id", 0) == id; });
  };
  ASSERT_TRUE(answered(first));
  ASSERT_TRUE(answered(second));

  // One run after the other: each run's progress, verification and answer, never interleaved.
  std::string order;
  for (const Json& l : host->lines()) {
    const std::string event = l.value("event", "");
    std::string mark;
    if (event == "chatgpt-desktop-download-progress") mark = "P";
    if (event == "chatgpt-desktop-install-progress") mark = "I";
    if (l.value("id", 0) == first) mark = l["ok"] == true ? "1" : "x";
    if (l.value("id", 0) == second) mark = l["ok"] == true ? "2" : "x";
    // Runs of consecutive progress events collapse into a single P, so the string does not depend
    // on how many pieces arrived. For example, P P P I 1 P P I 2 gives "PI1PI2"; a failed answer
    // shows as x.
    if (!mark.empty() && !(mark == "P" && order.ends_with("P"))) order += mark;
  }
  EXPECT_EQ(order, "PI1PI2");
  // Three catalog reads in all: one for each of the two downloads and one for the check.
  EXPECT_EQ(requests_to(catalog_path), 3u);
  EXPECT_EQ(requests_to(image_path), 2u);
  EXPECT_EQ(opens().size(), 2u);
  EXPECT_EQ(testing::read_all(downloads() / "Velmo-ChatGPT-Desktop.dmg"), image);
}

}  // namespace
}  // namespace velmo
