/*
 * Tests the desktop-app installer: version comparison, catalog-entry validation, the code-signing
 * team check, the status query against a catalog on a fake download host, and the download, verify
 * and open path. Status tests publish a catalog, may install a fake app bundle in the Applications
 * folder, and compare the returned status or its error text. Download tests serve a disk image,
 * run download_and_open with callbacks that record progress and install messages, then inspect the
 * downloads folder and the logs written by the stubbed hdiutil and opener tools. Failure cases
 * also check that no mount, temporary folder or opened image is left behind.
 */
#include "desktop_apps/chatgpt_desktop.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "core/crypto.h"
#include "core/encoding.h"
#include "desktop_apps/installer_fixture.h"

namespace velmo::chatgpt_desktop {
namespace {

namespace stdfs = std::filesystem;
using testbed::Answer;
using testbed::DownloadHostFake;

// Path on the download host where the catalog is fetched; request logs are looked up by it.
constexpr std::string_view kCatalogPath = "/codex/latest.json";

// Keeps the many assertions on display text short.
std::string error_text(const AppError& error) {
  return error.display();
}

TEST(ChatGPTDesktop, ComparesVersionsNumberByNumber) {
  struct Case {
    std::string_view a;
    std::string_view b;
    std::strong_ordering expected;
  };
  // Pieces are the runs of ASCII digits, anything else separates them, missing pieces count as 0
  // and leading zeros do not matter: 2.3 (45) gives 2,3,45; v1-beta2 gives 1,2; release and the
  // empty string give no pieces and so equal 0. A full-width digit is not ASCII, so 1.２.3 gives
  // 1,3, which is above 1.2.
  const Case cases[] = {
      {"1.2.10", "1.2.9", std::strong_ordering::greater},
      {"1.10", "1.9", std::strong_ordering::greater},
      {"1.2", "1.2.0", std::strong_ordering::equal},
      {"1.2.0.0.1", "1.2", std::strong_ordering::greater},
      {"2.3 (45)", "2.3.45", std::strong_ordering::equal},
      {"v1-beta2", "1.2", std::strong_ordering::equal},
      {"1.2", "1.２.3", std::strong_ordering::less},  // a full-width digit splits
      {"release", "0", std::strong_ordering::equal},
      {"", "0.0.1", std::strong_ordering::less},
      // A piece too large for 64 bits counts as 0.
      {"1.99999999999999999999", "1.0", std::strong_ordering::equal},
      {"1.18446744073709551615", "1.18446744073709551614", std::strong_ordering::greater},
      {"1.18446744073709551616", "1.1", std::strong_ordering::less},
      {"007.1", "7.01", std::strong_ordering::equal},
  };
  // Each case is also checked with its sides swapped; 0 <=> expected turns greater into less and
  // keeps equal.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + std::string(c.b));
    EXPECT_EQ(compare_versions(c.a, c.b), c.expected);
    EXPECT_EQ(compare_versions(c.b, c.a), 0 <=> c.expected);
  }
}

TEST(ChatGPTDesktop, ValidatesCatalogEntriesInOrder) {
  const std::string sha(64, 'a');
  const std::string url = "https://download.velmo.example/codex/ChatGPT-1.0.dmg";
  struct Case {
    std::string_view name;
    CatalogArtifact entry;
    std::string_view error;  // empty: valid
  };
  // The checks run in a fixed order (the url parses, then scheme and host, then digest, then
  // size), so an entry with several faults reports only the first one found.
  const std::string bad_url = "Velmo ChatGPT Desktop 清单包含无效下载地址。";
  const std::string not_r2 = "ChatGPT Desktop 下载地址不是 Velmo R2 地址，已拒绝回退到官方直链。";
  const std::string bad_sha = "Velmo ChatGPT Desktop 清单缺少有效 SHA-256。";
  const std::string bad_size = "Velmo ChatGPT Desktop 清单包含无效文件大小。";
  // Only https to exactly download.velmo.example passes, with the host's case ignored and any port
  // or query allowed; plain http, another host, a longer host ending in other labels, or a
  // user-info part all give the same refusal. The digest must be 64 hex characters of either case
  // and the size must lie in 1 to 1'200'000'000 inclusive.
  const Case cases[] = {
      {"valid", {"1.0", url, sha, 1}, ""},
      {"upper-case digest", {"1.0", url, std::string(64, 'F'), 1'200'000'000}, ""},
      {"explicit port and query",
       {"1.0", "https://DOWNLOAD.velmo.example:8443/x.dmg?sig=1", sha, 5},
       ""},
      {"relative url", {"1.0", "/codex/ChatGPT.dmg", sha, 1}, bad_url},
      {"not a url", {"1.0", "https://exa mple.com/", sha, 1}, bad_url},
      {"http", {"1.0", "http://download.velmo.example/x.dmg", sha, 1}, not_r2},
      {"vendor host", {"1.0", "https://persistent.oaistatic.com/x.dmg", sha, 1}, not_r2},
      {"look-alike host",
       {"1.0", "https://download.velmo.example.evil.test/x.dmg", sha, 1},
       not_r2},
      {"user info", {"1.0", "https://download.velmo.example@evil.test/x.dmg", sha, 1}, not_r2},
      {"url checked before digest", {"1.0", "ftp://x/", std::nullopt, std::nullopt}, not_r2},
      {"missing digest", {"1.0", url, std::nullopt, 1}, bad_sha},
      {"short digest", {"1.0", url, std::string(63, 'a'), 1}, bad_sha},
      {"digest not hex", {"1.0", url, std::string(63, 'a') + "g", 1}, bad_sha},
      {"digest before size", {"1.0", url, std::nullopt, 0}, bad_sha},
      {"missing size", {"1.0", url, sha, std::nullopt}, bad_size},
      {"size 0", {"1.0", url, sha, 0}, bad_size},
      {"size above the cap", {"1.0", url, sha, 1'200'000'001}, bad_size},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<void> checked = validate_catalog_artifact(c.entry);
    if (c.error.empty()) {
      EXPECT_OK(checked);
    } else {
      ASSERT_FALSE(checked.has_value());
      EXPECT_EQ(checked.error().kind(), AppError::Kind::DesktopApp);
      EXPECT_EQ(checked.error().display(), c.error);
    }
  }
}

TEST(ChatGPTDesktop, FindsTheTeamLineOnItsOwn) {
  struct Case {
    std::string_view text;
    bool signed_by;
  };
  // The team line counts only as a whole line after trimming spaces and a trailing carriage
  // return: a longer id, a lower-case id, another id, text before the key or spaces around the
  // equals sign fail, as does empty input.
  const Case cases[] = {
      {"Identifier=com.openai.chat\nTeamIdentifier=2DC432GLL2\nSealed Resources=1\n", true},
      {"TeamIdentifier=2DC432GLL2", true},
      {"  TeamIdentifier=2DC432GLL2 \r\nX=1", true},
      {"TeamIdentifier=2DC432GLL2X\n", false},
      {"TeamIdentifier=2dc432gll2\n", false},
      {"TeamIdentifier=Q6L2SF6YDW\n", false},
      {"Note: TeamIdentifier=2DC432GLL2\n", false},
      {"TeamIdentifier = 2DC432GLL2\n", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(signed_by_team(c.text, kTeamId), c.signed_by);
  }
}

// The catalog, status and installed-version checks, against the download host.
class ChatGPTStatusTest : public testing::InstallerTest {
 protected:
  // Publishes an entry for the given version with a fixed image url, a 64-character digest and
  // size 1000, all of which pass validate_catalog_artifact.
  void publish_catalog(std::string version) {
    host().serve_catalog(
        App::ChatGPT,
        DownloadHostFake::Entry{std::move(version), DownloadHostFake::url("/codex/ChatGPT.dmg"),
                                std::string(64, 'a'), 1000});
  }
};

TEST_F(ChatGPTStatusTest, ReportsInstalledAndCatalogVersions) {
  struct Case {
    std::string_view name;
    std::optional<std::string> installed;  // none: no application
    std::string catalog;
    std::string state;
    std::optional<std::string> installed_version;
    std::string detail;
  };
  // The state follows compare_versions: 1.2 equals 1.2.0, so it is latest; 1.9 is below 1.10, so
  // an update is offered; an installed version above the catalog still reads latest. A version of
  // only white space counts as no installation at all.
  const std::vector<Case> cases = {
      {"not installed", std::nullopt, "1.2.0", "not_installed", std::nullopt,
       "尚未安装 ChatGPT Desktop"},
      {"same version, shorter", "1.2", "1.2.0", "latest", "1.2", "已安装 1.2，当前已是最新版本"},
      {"older", "1.9", "1.10", "update_available", "1.9", "已安装 1.9，可更新到 1.10"},
      {"newer than the catalog", "2.0", "1.9", "latest", "2.0", "已安装 2.0，当前已是最新版本"},
      {"only white space", "  \t ", "1.0", "not_installed", std::nullopt,
       "尚未安装 ChatGPT Desktop"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing the bundle each pass keeps an earlier case's install from leaking into a
    // not-installed case.
    stdfs::remove_all(applications() / "ChatGPT.app");
    if (c.installed) install(testing::chatgpt_app(*c.installed));
    publish_catalog(c.catalog);

    Result<ChatGPTDesktopStatus> status = chatgpt_desktop::status();
    ASSERT_OK(status);
    EXPECT_EQ(status->platform, "darwin-aarch64");
    EXPECT_EQ(installer::catalog_state_name(status->state), c.state);
    EXPECT_EQ(status->installed, c.installed_version.has_value());
    EXPECT_EQ(status->installed_version, c.installed_version);
    EXPECT_EQ(status->update_available, c.state == "update_available");
    EXPECT_EQ(status->latest_version, c.catalog);
    EXPECT_EQ(status->detail, c.detail);
    EXPECT_EQ(status->download_url, DownloadHostFake::url("/codex/ChatGPT.dmg"));
  }
}

TEST_F(ChatGPTStatusTest, ProbesOnlyAReadableVersionInTheApplicationsFolder) {
  publish_catalog("1.0");
  testing::AppBundle no_version = testing::chatgpt_app();
  no_version.version.reset();
  testing::AppBundle binary = testing::chatgpt_app("3.1.4");
  binary.plist_format = testing::PlistFormat::Binary;

  // The version is read through PlistBuddy, so a binary plist reads as well as an XML one.
  install(binary);
  EXPECT_EQ(installed_version(), "3.1.4");
  install(no_version);
  EXPECT_EQ(installed_version(), std::nullopt);
  // The system bundle still has no version and a copy in the home folder's Applications is not
  // consulted, so the answer stays empty.
  install(testing::chatgpt_app("1.0"), home() / "Applications");
  EXPECT_EQ(installed_version(), std::nullopt);

  // With a readable bundle back in place, pointing PlistBuddy at a missing path alone makes the
  // probe give nullopt instead of an error.
  install(testing::chatgpt_app("1.0"));
  platform::tools::set_override_for_testing(platform::tools::Tool::PlistBuddy,
                                            applications() / "no-such-tool");
  EXPECT_EQ(installed_version(), std::nullopt);
}

TEST_F(ChatGPTStatusTest, AsksForTheCatalogWithTheCheckUserAgent) {
  publish_catalog("1.0");
  ASSERT_OK(chatgpt_desktop::status());
  // Exactly one GET of the catalog, carrying the check User-Agent and the download host's name in
  // Host.
  const std::vector<testbed::LoggedRequest> requests = host().requests(kCatalogPath);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].header("User-Agent"), "Velmo-Desktop-ChatGPT-Desktop-Check");
  EXPECT_EQ(requests[0].header("Host"), "download.velmo.example");
}

TEST_F(ChatGPTStatusTest, FailsWithTheCatalogsMessage) {
  const std::string sha(64, 'b');
  const std::string entry =
      R"({"version":"1.0","url":"https://download.velmo.example/codex/a.dmg","sha256":")" + sha +
      R"(","size":10})";
  struct Case {
    std::string_view name;
    Answer answer;
    // Entries ending with the ellipsis are matched by prefix because the text after it comes from
    // the transport or parser and is not fixed.
    std::string error;  // the whole text, or its beginning when it ends with "…"
  };
  const std::string invalid = "Velmo ChatGPT Desktop 清单格式无效：";
  // Duplicate keys at any depth, missing or mistyped fields, a negative size and trailing content
  // each fail with the parser's message behind one prefix. A platform key other than
  // darwin-aarch64 is not matched loosely, a parsed entry still goes through
  // validate_catalog_artifact, and a body that never ends is stopped at the body limit.
  const std::vector<Case> cases = {
      {"server error", Answer::text(503, "busy"),
       "Velmo ChatGPT Desktop 清单不可用：HTTP status 503 for "
       "https://download.velmo.example/codex/latest.json"},
      {"not found", Answer::text(404),
       "Velmo ChatGPT Desktop 清单不可用：HTTP status 404 for "
       "https://download.velmo.example/codex/latest.json"},
      {"platforms doubled",
       Answer::json(R"({"platforms":{},"platforms":{"darwin-aarch64":)" + entry + "}}"),
       invalid + "duplicate field `platforms` at line 1 column 27"},
      {"key doubled in the entry",
       Answer::json(R"({"platforms":{"darwin-aarch64":{"version":"1","version":"2",)" +
                    entry.substr(1) + "}}"),
       invalid + "duplicate field `version` at line 1 column 55"},
      {"no platforms", Answer::json(R"({"darwin-aarch64":)" + entry + "}"),
       invalid + "missing field `platforms`"},
      {"entry without url",
       Answer::json(R"({"platforms":{"darwin-aarch64":{"version":"1","size":1}}})"),
       invalid + "missing field `url`"},
      {"size as text",
       Answer::json(R"({"platforms":{"darwin-aarch64":{"version":"1","url":"u","size":"10"}}})"),
       invalid + "invalid type for field `size`: string, expected u64"},
      {"negative size",
       Answer::json(R"({"platforms":{"darwin-aarch64":{"version":"1","url":"u","size":-1}}})"),
       invalid + "invalid value for field `size`: integer, expected u64"},
      {"two documents", Answer::json(R"({"platforms":{}} {})"),
       invalid + "trailing characters at line 1 column 18"},
      {"not json", Answer::text(200, "<html>maintenance</html>"), invalid + "…"},
      {"other platform only", Answer::json(R"({"platforms":{"darwin-arm64":)" + entry + "}}"),
       "Velmo 尚未发布当前平台的 ChatGPT Desktop 安装包（darwin-aarch64）。"},
      {"invalid entry",
       Answer::json(R"({"platforms":{"darwin-aarch64":{"version":"1","url":"https://)"
                    R"(download.velmo.example/a.dmg","sha256":")" +
                    sha + R"("}}})"),
       "Velmo ChatGPT Desktop 清单包含无效文件大小。"},
      {"cut inside the body", Answer::json("{\"platforms\":{}}").cut_at(testbed::Cut::MidBody),
       invalid + "…"},
      {"a catalog without end",
       Answer::json(R"({"platforms":{"darwin-aarch64":{"version":")")
           .repeat_without_end(std::string(4096, '9')),
       invalid + "Answer body larger than the limit of 8388608 bytes"},
      {"no answer at all", Answer::text(200).cut_at(testbed::Cut::BeforeHeaders),
       "网络请求失败：…"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host().serve_catalog(App::ChatGPT, c.answer);
    Result<ChatGPTDesktopStatus> status = chatgpt_desktop::status();
    ASSERT_FALSE(status.has_value());
    // The ellipsis is more than one byte in UTF-8, so its byte length is cut off, not 1; the text
    // must also run past the prefix, so an empty detail fails.
    if (c.error.ends_with("…")) {
      const std::string start = c.error.substr(0, c.error.size() - std::string("…").size());
      EXPECT_TRUE(error_text(status.error()).starts_with(start)) << error_text(status.error());
      EXPECT_GT(error_text(status.error()).size(), start.size());
    } else {
      EXPECT_EQ(error_text(status.error()), c.error);
    }
  }
}

TEST_F(ChatGPTStatusTest, TakesTheLaterEntryOfAPlatformGivenTwiceAndIgnoresOtherKeys) {
  const std::string sha(64, 'c');
  // A platform key repeated inside platforms is not a duplicate error: the later entry replaces
  // the earlier one, and unknown keys such as schema, windows and notes are ignored.
  host().serve_catalog(
      App::ChatGPT,
      Answer::json(R"({"schema":2,"platforms":{"darwin-aarch64":{"version":"0.1","url":"x"},)"
                   R"("windows":7,"darwin-aarch64":{"version":"2.0","url":)"
                   R"("https://download.velmo.example/codex/b.dmg","sha256":")" +
                   sha + R"(","size":null,"size":3,"notes":[]}}})"));
  // The entry's own doubled `size` still spoils the document, even though the earlier entry
  // was dropped.
  Result<ChatGPTDesktopStatus> doubled = chatgpt_desktop::status();
  ASSERT_FALSE(doubled.has_value());
  EXPECT_NE(error_text(doubled.error()).find("duplicate field `size`"), std::string::npos);

  // Same document without the doubled size: the second darwin-aarch64 entry wins, so the first
  // one, with url x and no digest, never reaches validation.
  host().serve_catalog(
      App::ChatGPT,
      Answer::json(R"({"schema":2,"platforms":{"darwin-aarch64":{"version":"0.1","url":"x"},)"
                   R"("windows":7,"darwin-aarch64":{"version":"2.0","url":)"
                   R"("https://download.velmo.example/codex/b.dmg","sha256":")" +
                   sha + R"(","size":3,"notes":[]}}})"));
  Result<ChatGPTDesktopStatus> status = chatgpt_desktop::status();
  ASSERT_OK(status);
  EXPECT_EQ(status->latest_version, "2.0");
}

TEST_F(ChatGPTStatusTest, FollowsNoRedirectOfTheCatalog) {
  publish_catalog("1.0");
  // The 302 is read as the catalog body itself, which does not parse; the Location target is never
  // requested.
  host().serve_catalog(
      App::ChatGPT, Answer::text(302).header("Location", DownloadHostFake::url("/elsewhere.json")));
  bed().answer("GET", "/elsewhere.json",
               Answer::json(DownloadHostFake::catalog_json(
                   "darwin-aarch64",
                   {"9.9", DownloadHostFake::url("/codex/x.dmg"), std::string(64, 'a'), 1})));
  Result<ChatGPTDesktopStatus> status = chatgpt_desktop::status();
  ASSERT_FALSE(status.has_value());
  EXPECT_TRUE(error_text(status.error()).starts_with("Velmo ChatGPT Desktop 清单格式无效："));
  EXPECT_TRUE(host().requests("/elsewhere.json").empty());
}

// Downloads, verification and opening.
class ChatGPTDownloadTest : public testing::InstallerTest {
 protected:
  // The image is written under the .part name and renamed to the final name only once it has been
  // fully received; tests look at both names to tell how far a run got.
  stdfs::path final_image() const { return downloads() / "Velmo-ChatGPT-Desktop.dmg"; }
  stdfs::path partial() const { return downloads() / "Velmo-ChatGPT-Desktop.dmg.part"; }

  // Runs download_and_open with callbacks that append each progress report and each install
  // message to the members below.
  Result<ChatGPTDesktopStatus> download() {
    return download_and_open([this](const DownloadProgress& p) { m_progress.push_back(p); },
                             [this](const std::string& text) { m_installs.push_back(text); });
  }

  // Neither the image nor its mount is left behind, and nothing was opened.
  void expect_nothing_opened_or_mounted() {
    EXPECT_TRUE(lines(opener_log()).empty());
    EXPECT_TRUE(temp_entries().empty());
    // Every attach the stub hdiutil logged must be matched by a detach; a run that never mounted,
    // with zero of each, also passes.
    const std::vector<std::string> calls = lines(hdiutil_log());
    const auto attaches =
        std::ranges::count_if(calls, [](const std::string& l) { return l.starts_with("attach "); });
    const auto detaches =
        std::ranges::count_if(calls, [](const std::string& l) { return l.starts_with("detach "); });
    EXPECT_EQ(attaches, detaches);
  }

  std::vector<DownloadProgress> m_progress;
  std::vector<std::string> m_installs;
};

TEST_F(ChatGPTDownloadTest, DownloadsVerifiesAndOpensTheImage) {
  install(testing::chatgpt_app("1.0"));
  const std::string image = testing::make_disk_image({testing::chatgpt_app("1.1")});
  DownloadHostFake::Entry entry = host().publish(App::ChatGPT, "1.1", image);
  // The catalog may give the digest in upper case.
  for (char& c : *entry.sha256)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  host().serve_catalog(App::ChatGPT, entry);

  Result<ChatGPTDesktopStatus> status = download();
  ASSERT_OK(status);
  // The answer still shows the version installed before: the user has not installed yet.
  EXPECT_EQ(status->installed_version, "1.0");
  EXPECT_EQ(installer::catalog_state_name(status->state), "update_available");

  EXPECT_EQ(testing::read_all(final_image()), image);
  EXPECT_FALSE(stdfs::exists(partial()));
  EXPECT_EQ(lines(opener_log()), std::vector<std::string>{final_image().string()});
  // One install message is sent, for the signature check stage, and nothing else.
  EXPECT_EQ(m_installs, std::vector<std::string>{"正在校验 ChatGPT Desktop 的 OpenAI 签名…"});

  const std::vector<std::string> calls = lines(hdiutil_log());
  ASSERT_EQ(calls.size(), 2u);
  // A fresh private folder: named after the app, this process and the time, mode 0700.
  const std::string prefix = (temp() / "velmo-chatgpt-dmg-").string() + std::to_string(::getpid());
  EXPECT_TRUE(calls[0].starts_with("attach " + prefix + "-")) << calls[0];
  EXPECT_TRUE(calls[0].ends_with(" 700")) << calls[0];
  // The mount path sits between the seven characters of "attach " and the four of " 700": "attach
  // /tmp/m 700" gives "/tmp/m".
  const std::string mount = calls[0].substr(7, calls[0].size() - 11);
  EXPECT_EQ(calls[1], "detach -force " + mount);
  // The forced detach removes the mount folder as well, and no other temporary entry remains.
  EXPECT_FALSE(stdfs::exists(mount));
  EXPECT_TRUE(temp_entries().empty());

  ASSERT_FALSE(m_progress.empty());
  // Progress must rise strictly, name the image size as total every time and end exactly at that
  // size.
  std::uint64_t last = 0;
  for (const DownloadProgress& p : m_progress) {
    EXPECT_GT(p.downloaded, last);
    EXPECT_EQ(p.total, image.size());
    last = p.downloaded;
  }
  EXPECT_EQ(last, image.size());

  const std::vector<testbed::LoggedRequest> requests = bed().requests();
  // Two requests, the catalog and the image, both sent with the download User-Agent rather than
  // the check one.
  ASSERT_EQ(requests.size(), 2u);
  for (const testbed::LoggedRequest& request : requests)
    EXPECT_EQ(request.header("User-Agent"), "Velmo-Desktop-ChatGPT-Desktop-Download");
}

TEST_F(ChatGPTDownloadTest, ReportsTheCatalogSizeWhenTheHostSendsNoLength) {
  testing::AppBundle app = testing::chatgpt_app("1.1");
  // The 100'000-byte extra file makes the image large enough to arrive in more than one progress
  // report.
  app.extra_files = {{"Contents/Resources/app.asar", std::string(100'000, 'r')}};
  const std::string image = testing::make_disk_image({app});
  host().publish(App::ChatGPT, "1.1", image, Delivery::WithoutLength);
  ASSERT_OK(download());
  ASSERT_GT(m_progress.size(), 1u);
  // With no Content-Length from the host, each report's total is the size the catalog gave.
  for (const DownloadProgress& p : m_progress)
    EXPECT_EQ(p.total, image.size());
  EXPECT_EQ(m_progress.back().downloaded, image.size());
}

TEST_F(ChatGPTDownloadTest, FetchesTheAddressItsChecksRead) {
  // For the checks (as for browsers) the backslash ends the host and the rest is the path; read
  // as the catalog wrote it, the transport took the host for a user name and went to evil.test.
  const std::string image = testing::make_disk_image({testing::chatgpt_app("1.1")});
  const std::string path = "/@evil.test/codex/ChatGPT-1.1.dmg";
  host().serve_image(path, image, Delivery::WithLength);
  host().serve_catalog(
      App::ChatGPT, DownloadHostFake::Entry{
                        "1.1", "https://download.velmo.example\\@evil.test/codex/ChatGPT-1.1.dmg",
                        encoding::hex_encode(crypto::sha256(image)), image.size()});
  // The other host would answer from the bed as well, without a certificate for its name.
  http::ClientOptions options = host().client_options();
  // connect_to sends connections for evil.test:443 to the local bed, so a request to that host
  // would be logged there but fail its certificate check.
  options.connect_to.push_back({"evil.test", 443, "127.0.0.1", bed().port()});
  installer::set_download_host_for_testing(std::string(DownloadHostFake::kOrigin), options);

  ASSERT_OK(download());
  EXPECT_EQ(testing::read_all(final_image()), image);
  // The single request arrived at the download host with a path starting /@evil.test, showing the
  // transport used the host that the checks read.
  EXPECT_EQ(host().requests(path).size(), 1u);
}

TEST_F(ChatGPTDownloadTest, RefusesADownloadThatFailsItsChecksAndKeepsTheEarlierImage) {
  const std::string good = testing::make_disk_image({testing::chatgpt_app("1.1")});
  const std::string path = DownloadHostFake::image_path(App::ChatGPT, "1.1");
  const std::string digest = encoding::hex_encode(crypto::sha256(good));
  struct Case {
    std::string_view name;
    DownloadHostFake::Entry entry;
    Answer answer;
    std::string error;
    // Only a cut connection keeps the .part file; every checked failure deletes it.
    bool partial_stays;
  };
  // A 302 is not followed, so its empty body fails the digest and the redirect target, which
  // serves the good image, is never fetched. A length announced above the cap stops the download
  // before the body is saved, and a size one byte above the image fails even though the digest
  // matches.
  const std::vector<Case> cases = {
      {"wrong digest",
       {"1.1", DownloadHostFake::url(path), std::string(64, 'e'), good.size()},
       Answer::text(200, good),
       "ChatGPT 安装包 SHA-256 校验失败，已删除下载文件。",
       false},
      {"wrong size, right digest",
       {"1.1", DownloadHostFake::url(path), digest, good.size() + 1},
       Answer::text(200, good),
       "ChatGPT 安装包大小校验失败，已删除下载文件。",
       false},
      {"announced above the cap",
       {"1.1", DownloadHostFake::url(path), digest, good.size()},
       Answer::text(200, good).announce_length(1'200'000'001),
       "ChatGPT 安装包超过安全大小限制，已停止下载。",
       false},
      {"error status",
       {"1.1", DownloadHostFake::url(path), digest, good.size()},
       Answer::text(404),
       "网络请求失败：HTTP status 404 for https://download.velmo.example/codex/ChatGPT-1.1.dmg",
       false},
      {"redirect not followed",
       {"1.1", DownloadHostFake::url(path), digest, good.size()},
       Answer::text(302).header("Location", DownloadHostFake::url("/codex/elsewhere.dmg")),
       "ChatGPT 安装包 SHA-256 校验失败，已删除下载文件。",
       false},
      {"connection cut",
       {"1.1", DownloadHostFake::url(path), digest, good.size()},
       Answer::text(200, good).cut_at(testbed::Cut::MidBody),
       "网络请求失败：…",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stdfs::create_directories(downloads());
    // A stale final image from an earlier run must come through every failure unchanged, so a
    // failed download never replaces it.
    testing::write_all(final_image(), "the image of an earlier run");
    stdfs::remove(partial());
    stdfs::remove(hdiutil_log());
    m_progress.clear();
    m_installs.clear();
    host().serve_catalog(App::ChatGPT, c.entry);
    bed().answer("GET", path, c.answer);
    bed().answer("GET", "/codex/elsewhere.dmg", Answer::text(200, good));

    Result<ChatGPTDesktopStatus> status = download();
    ASSERT_FALSE(status.has_value());
    if (c.error.ends_with("…")) {
      EXPECT_TRUE(error_text(status.error()).starts_with("网络请求失败："));
    } else {
      EXPECT_EQ(error_text(status.error()), c.error);
    }
    EXPECT_EQ(stdfs::exists(partial()), c.partial_stays);
    EXPECT_EQ(testing::read_all(final_image()), "the image of an earlier run");
    EXPECT_TRUE(m_installs.empty());
    EXPECT_TRUE(lines(hdiutil_log()).empty());
    expect_nothing_opened_or_mounted();
    // No report may count past the real image size, even where the catalog claims one byte more.
    for (const DownloadProgress& p : m_progress)
      EXPECT_LE(p.downloaded, good.size());
    EXPECT_TRUE(host().requests("/codex/elsewhere.dmg").empty());
  }
}

TEST_F(ChatGPTDownloadTest, StopsPastTheCatalogSizeAndDeletesThePartialFile) {
  // The cap is lowered so that a download running on to it fails quickly with its own text.
  installer::set_size_cap_for_testing(40'000);
  const std::string start(1000, 'x');
  struct Case {
    std::string_view name;
    Answer answer;  // chunked: no length tells the transport where the body ends
  };
  // Both bodies run past the catalog's 1000 bytes, below or beyond the lowered cap; the download
  // stops at the catalog size, deletes the part file, and every report stays at or under 1000 with
  // 1000 as total.
  const Case cases[] = {
      {"more than the catalog says",
       Answer::text(200).streamed(
           {testbed::Chunk(start), testbed::Chunk(std::string(99'000, 'y'))})},
      {"without end", Answer::text(200, start).repeat_without_end(std::string(4096, 'y'))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    m_progress.clear();
    host().serve_catalog(App::ChatGPT, {"1.1", DownloadHostFake::url("/codex/big.dmg"),
                                        encoding::hex_encode(crypto::sha256(start)), start.size()});
    bed().answer("GET", "/codex/big.dmg", c.answer);

    Result<ChatGPTDesktopStatus> status = download();
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ(error_text(status.error()), "ChatGPT 安装包大小校验失败，已删除下载文件。");
    EXPECT_FALSE(stdfs::exists(partial()));
    EXPECT_FALSE(stdfs::exists(final_image()));
    expect_nothing_opened_or_mounted();
    ASSERT_FALSE(m_progress.empty());
    for (const DownloadProgress& p : m_progress) {
      EXPECT_LE(p.downloaded, start.size());
      EXPECT_EQ(p.total, start.size());
    }
  }
}

TEST_F(ChatGPTDownloadTest, ANextRunTruncatesThePartialFileACutConnectionLeft) {
  const std::string image = testing::make_disk_image({testing::chatgpt_app("1.1")});
  host().publish(App::ChatGPT, "1.1", image, Delivery::CutMidway);
  ASSERT_FALSE(download().has_value());
  ASSERT_TRUE(stdfs::exists(partial()));
  // The leftover part file is padded to twice the image size; the next run must truncate it rather
  // than write over its start, or the extra bytes would spoil the digest.
  testing::write_all(partial(), std::string(image.size() * 2, 'z'));

  host().publish(App::ChatGPT, "1.1", image);
  ASSERT_OK(download());
  EXPECT_EQ(testing::read_all(final_image()), image);
  EXPECT_FALSE(stdfs::exists(partial()));
}

// Fails one file operation of the download.
class FailingFileOps : public fs::FileOps {
 public:
  enum class Step { Write, Rename };
  explicit FailingFileOps(Step step) : m_step(step) {}
  Result<void> write_all(int fd, std::string_view bytes) override {
    if (m_step == Step::Write) return AppError::io("No space left on device");
    return FileOps::write_all(fd, bytes);
  }
  Result<void> rename(const stdfs::path& from, const stdfs::path& to) override {
    if (m_step == Step::Rename) return AppError::io("Device or resource busy");
    return FileOps::rename(from, to);
  }

 private:
  Step m_step;
};

TEST_F(ChatGPTDownloadTest, KeepsThePartialFileWhenWritingOrRenamingFails) {
  const std::string image = testing::make_disk_image({testing::chatgpt_app("1.1")});
  host().publish(App::ChatGPT, "1.1", image);
  for (auto [step, text] : {std::pair{FailingFileOps::Step::Write, "No space left on device"},
                            std::pair{FailingFileOps::Step::Rename, "Device or resource busy"}}) {
    SCOPED_TRACE(text);
    FailingFileOps ops(step);
    // The override is cleared right after the call so that later iterations and tests use the real
    // file operations.
    installer::set_file_ops_for_testing(&ops);
    Result<ChatGPTDesktopStatus> status = download();
    installer::set_file_ops_for_testing(nullptr);
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ(error_text(status.error()), std::string("文件操作失败：") + text);
    // Both failures keep the part file and leave no final image, and no mount is made.
    EXPECT_TRUE(stdfs::exists(partial()));
    EXPECT_FALSE(stdfs::exists(final_image()));
    expect_nothing_opened_or_mounted();
  }
}

TEST_F(ChatGPTDownloadTest, RefusesAnImageWhoseApplicationsAreNotAllOpenAIs) {
  // Each variant breaks the rule that every top-level app on the image is signed by the expected
  // team: another team, no signature, an ad hoc signature without a team, or an unsigned app whose
  // .APP suffix matches only when case is ignored.
  testing::AppBundle other_team = testing::chatgpt_app("1.1");
  other_team.team = "AAAAAAAAAA";
  testing::AppBundle tampered = testing::chatgpt_app("1.1");
  tampered.extra_files = {{"Contents/Resources/payload", "signed"}};
  testing::AppBundle unsigned_helper = testing::chatgpt_app("1.1");
  unsigned_helper.name = "Helper.app";
  unsigned_helper.sign = false;
  testing::AppBundle ad_hoc_helper = testing::chatgpt_app("1.1");
  ad_hoc_helper.name = "Uninstall ChatGPT.app";
  ad_hoc_helper.team.reset();
  // The image's file system ignores case: this is an application as much as the first.
  testing::AppBundle upper_case_helper = testing::chatgpt_app("1.1");
  upper_case_helper.name = "Evil.APP";
  upper_case_helper.sign = false;

  struct Case {
    std::string_view name;
    std::string image;
    std::string error;
  };
  const std::string refused = "ChatGPT 安装包没有通过 OpenAI 签名校验，已删除下载文件。";
  const std::vector<Case> cases = {
      {"signed by another team", testing::make_disk_image({other_team}), refused},
      {"a second, unsigned app",
       testing::make_disk_image({testing::chatgpt_app("1.1"), unsigned_helper}), refused},
      {"a second app signed without a team",
       testing::make_disk_image({ad_hoc_helper, testing::chatgpt_app("1.1")}), refused},
      {"a second, unsigned app named in upper case",
       testing::make_disk_image({testing::chatgpt_app("1.1"), upper_case_helper}), refused},
      {"no app at all",
       [] {
         testing::TempDir volume;
         testing::write_all(volume.path() / "README.txt", "nothing here");
         return testing::make_disk_image(volume.path());
       }(),
       refused},
      {"not an image", std::string(2048, '\x7f'), "ChatGPT 安装包无法打开，已删除下载文件。"},
  };
  // Every case reaches mounting, an unreadable image included: one install message, then exactly
  // one attach and one forced detach, whatever the check found, and the downloaded files are
  // deleted.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stdfs::remove(hdiutil_log());
    m_installs.clear();
    host().publish(App::ChatGPT, "1.1", c.image);
    Result<ChatGPTDesktopStatus> status = download();
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ(error_text(status.error()), c.error);
    EXPECT_FALSE(stdfs::exists(final_image()));
    EXPECT_FALSE(stdfs::exists(partial()));
    EXPECT_EQ(m_installs.size(), 1u);
    // The image was attached and, whatever the check found, detached again.
    const std::vector<std::string> calls = lines(hdiutil_log());
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_TRUE(calls[0].starts_with("attach "));
    EXPECT_TRUE(calls[1].starts_with("detach -force ")) << calls[1];
    expect_nothing_opened_or_mounted();
  }

  // A file changed after signing fails too: the signature seals every file.
  testing::TempDir volume;
  // Built directly in a folder so that a file can be changed after the bundle was signed and
  // before the image is made.
  const stdfs::path bundle = testing::build_app_bundle(volume.path(), tampered);
  testing::write_all(bundle / "Contents/Resources/payload", "changed");
  host().publish(App::ChatGPT, "1.1", testing::make_disk_image(volume.path()));
  Result<ChatGPTDesktopStatus> status = download();
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(error_text(status.error()), refused);
  expect_nothing_opened_or_mounted();
}

TEST_F(ChatGPTDownloadTest, ChecksEveryApplicationAtTheTopLevel) {
  const stdfs::path log = temp() / "codesign.log";
  // Wraps codesign in a script that appends its arguments to a log and then runs the real tool, so
  // every call the check makes is recorded.
  platform::tools::set_override_for_testing(
      platform::tools::Tool::Codesign,
      script("codesign", "printf '%s\\n' \"$*\" >> '" + log.string() + "'\nexec '" +
                             std::string(VELMO_MACOS_TOOLS_DIR) + "/codesign' \"$@\""));
  testing::AppBundle helper = testing::chatgpt_app("1.1");
  helper.name = "Helper.app";
  host().publish(App::ChatGPT, "1.1",
                 testing::make_disk_image({testing::chatgpt_app("1.1"), helper}));

  ASSERT_OK(download());
  std::vector<std::string> calls = lines(log);
  // Reduces each logged call to its first argument and the bundle's file name, so "--verify
  // /mnt/x/Helper.app" becomes "--verify Helper.app"; sorting then removes any dependence on call
  // order.
  for (std::string& call : calls)
    call = call.substr(0, call.find(' ')) + " " + stdfs::path(call).filename().string();
  std::ranges::sort(calls);
  // Each top-level app gets a verify call and a -dv call, the second app included.
  EXPECT_EQ(calls, (std::vector<std::string>{"--verify ChatGPT.app", "--verify Helper.app",
                                             "-dv ChatGPT.app", "-dv Helper.app"}));
}

TEST_F(ChatGPTDownloadTest, KeepsTheImageWhenTheOpenerFails) {
  // The stub opener prints an error and exits 1; its text is appended to the message naming where
  // the image was saved.
  opener_answers("echo 'LSOpenURLsWithRole() failed with error -10810' >&2; exit 1");
  host().publish(App::ChatGPT, "1.1", testing::make_disk_image({testing::chatgpt_app("1.1")}));
  Result<ChatGPTDesktopStatus> status = download();
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(error_text(status.error()),
            "安装包已下载到 " + final_image().string() +
                "，但无法打开系统安装器：LSOpenURLsWithRole() failed with error -10810");
  // The image stays in downloads after the opener fails, while the mount folder is already gone.
  EXPECT_TRUE(stdfs::exists(final_image()));
  EXPECT_TRUE(temp_entries().empty());

  // Calling open_installer directly with the open tool pointed at a missing path gives the
  // system's error text inside the same message.
  platform::tools::set_override_for_testing(platform::tools::Tool::Open, temp() / "absent");
  Result<void> opened = open_installer(final_image());
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(error_text(opened.error()), "安装包已下载到 " + final_image().string() +
                                            "，但无法打开系统安装器：No such file or directory");
}

TEST_F(ChatGPTDownloadTest, DetachesEvenWhenTheCheckCannotRunItsTool) {
  host().publish(App::ChatGPT, "1.1", testing::make_disk_image({testing::chatgpt_app("1.1")}));
  // With codesign missing the check cannot run, which gives an Io error; the image is still
  // detached and no final image is kept.
  platform::tools::set_override_for_testing(platform::tools::Tool::Codesign, temp() / "absent");
  Result<ChatGPTDesktopStatus> status = download();
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().kind(), AppError::Kind::Io);
  EXPECT_FALSE(stdfs::exists(final_image()));
  expect_nothing_opened_or_mounted();
  EXPECT_EQ(lines(hdiutil_log()).size(), 2u);
}

}  // namespace
}  // namespace velmo::chatgpt_desktop
