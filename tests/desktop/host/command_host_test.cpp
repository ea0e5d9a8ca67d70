// The application's state, setup and commands driven from outside through velmo-command-host,
// with the launchctl stand-in as launchd.

#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <string>

#include "core/encoding.h"
#include "core/minisign_test_support.h"
#include "core/process.h"
#include "host/command_host_fixture.h"
#include "platform/process_table.h"
#include "testbed/download_host_fake.h"
#include "testbed/update_feed_fake.h"

namespace velmo {
namespace {

using namespace std::chrono_literals;
using testing::CommandHost;
using Json = CommandHost::Json;

using testing::CommandHostTest;

TEST_F(CommandHostTest, AnswersCommandsAsJsonLines) {
  auto host = start();
  EXPECT_EQ(host->call("take_apply_key_request"),
            Json::parse(R"({"id":1,"ok":true,"value":null})"));
  EXPECT_EQ(host->call("set_ui_language", {{"locale", "en"}}),
            Json::parse(R"({"id":2,"ok":true,"value":null})"));
  EXPECT_EQ(host->call("no_such_command"),
            Json::parse(R"({"id":3,"ok":false,"error":"unknown command: no_such_command"})"));
  // The tray was built in the default language and relabelled, as the page's window would see.
  std::vector<Json> trays;
  for (const Json& line : host->lines()) {
    if (line.contains("tray")) trays.push_back(line["menu"][0]["label"]);
  }
  EXPECT_EQ(trays, (std::vector<Json>{"打开 Velmo Desktop", "Open Velmo Desktop"}));
  EXPECT_EQ(testing::read_all(home() / "Library/Application Support/VelmoDesktop/ui-language"),
            "en");
}

// A line nested as deep as the application's readers allow reaches the command; one nested
// thousands deep is refused as unreadable, and the host goes on answering.
TEST_F(CommandHostTest, RefusesALineNestedDeeperThanTheReadersAllowAndGoesOn) {
  auto host = start();
  const auto line_with_locale_nested = [](const std::string& id, std::size_t depth) {
    return R"({"id":")" + id + R"(","cmd":"set_ui_language","args":{"locale":)" +
           std::string(depth, '[') + std::string(depth, ']') + "}}";
  };
  host->send_text(line_with_locale_nested("shallow", 100));
  const auto shallow =
      host->wait_for([](const Json& line) { return line.value("id", Json()) == "shallow"; });
  ASSERT_TRUE(shallow.has_value());
  EXPECT_EQ((*shallow)["ok"], false);
  EXPECT_NE((*shallow)["error"].get<std::string>().find("invalid argument `locale`"),
            std::string::npos)
      << *shallow;

  host->send_text(line_with_locale_nested("deep", 20'000));
  const auto refused = host->wait_for([](const Json& line) {
    return line.contains("error") && !line.contains("id") && !line.contains("ok");
  });
  ASSERT_TRUE(refused.has_value());
  EXPECT_NE((*refused)["error"].get<std::string>().find("recursion limit exceeded"),
            std::string::npos)
      << *refused;
  EXPECT_EQ(host->call("take_apply_key_request"),
            Json::parse(R"({"id":1,"ok":true,"value":null})"));
}

// The application hands the page's updater commands the feed and key of the test hooks: an
// update is offered, its package downloads and passes its signature, a flipped byte is refused.
TEST_F(CommandHostTest, UpdaterCommandsUseTheFeedAndKeyOfTheTestHooks) {
  auto bed = VELMO_MUST(testbed::TestBed::start(testbed::DownloadHostFake::bed_options()));
  testbed::UpdateFeedFake feed(bed);
  const std::string package(64 * 1024, 'p');
  testing::write_all(home() / "package", package);
  const std::string signature =
      VELMO_MUST(minisign_test::sign(home() / "package", minisign_test::Form::Prehashed));
  std::string flipped = package;
  flipped[100] ^= 1;
  feed.serve_package("/good.tar.gz", package, testbed::UpdateFeedFake::Delivery::WithLength);
  feed.serve_package("/flipped.tar.gz", flipped, testbed::UpdateFeedFake::Delivery::WithLength);
  const auto offer = [&](const std::string& path) {
    feed.serve_feed(testbed::UpdateFeedFake::Release{
        "0.3.0",
        "Fixes.",
        std::nullopt,
        {{"darwin-aarch64-app", bed.url(path),
          encoding::base64_encode(encoding::as_bytes(signature))}}});
  };

  const std::string key =
      encoding::base64_encode(encoding::as_bytes(minisign_test::test_public_key_file()));
  auto host =
      start({}, {{"VELMO_TEST_UPDATE_FEED_URL", bed.url(testbed::UpdateFeedFake::kFeedPath)},
                 {"VELMO_TEST_UPDATE_KEY", key},
                 {"VELMO_TEST_CA_FILE", bed.ca_file().string()}});
  for (const auto& [path, answer] : {std::pair{"/good.tar.gz", R"({"ok":true,"value":null})"},
                                     std::pair{"/flipped.tar.gz", R"({"ok":false,"error":
        "signature verification failed: the file does not match its signature"})"}}) {
    SCOPED_TRACE(path);
    offer(path);
    const Json found = host->call("updater:check", {{"timeout", 30000}});
    ASSERT_TRUE(found["ok"].get<bool>()) << found;
    EXPECT_EQ(found["value"]["version"], "0.3.0");
    EXPECT_EQ(found["value"]["currentVersion"], "0.2.6");
    EXPECT_EQ(found["value"]["notes"], "Fixes.");
    const Json downloaded = host->call(
        "updater:download",
        {{"rid", found["value"]["rid"]}, {"onEvent", {{"__velmoChannel", 1}}}, {"timeout", 60000}});
    const Json expected = Json::parse(answer);
    EXPECT_EQ(downloaded["ok"], expected["ok"]) << downloaded;
    for (const char* field : {"value", "error"}) {
      if (expected.contains(field)) {
        EXPECT_EQ(downloaded[field], expected[field]);
      }
    }
  }
}

TEST_F(CommandHostTest, ApplyKeyLinksAtStartAndWhileRunning) {
  auto host = start({"velmodesktop://apply-key?key_id=12&client=codex"});
  // Handled during setup, before any command: the event, then the window to the front.
  std::vector<Json> before_ready;
  for (const Json& line : host->lines()) {
    if (line.contains("ready")) break;
    if (!line.contains("tray")) before_ready.push_back(line);
  }
  EXPECT_EQ(before_ready, (std::vector<Json>{
                              Json::parse(R"({"event":"apply-key-request","payload":null})"),
                              Json::parse(R"({"window":"show","label":"main"})"),
                              Json::parse(R"({"window":"unminimize","label":"main"})"),
                              Json::parse(R"({"window":"focus","label":"main"})"),
                          }));

  host->send({{"open_urls", {"velmodesktop://apply-key?key_id=0&client=codex"}}});
  auto error = host->wait_for_event("hub-auth-error");
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ((*error)["payload"], "一键配置链接无效，请回到 Velmo 控制台重新点击“一键配置”。");
  // The invalid link kept the request parked at start.
  EXPECT_EQ(host->call("take_apply_key_request")["value"],
            Json::parse(R"({"keyId":12,"client":"codex"})"));
  EXPECT_EQ(host->call("take_apply_key_request")["value"], nullptr);
}

TEST_F(CommandHostTest, TrayQuitStaysOpenWhenTheServiceDoesNotStop) {
  run_service();
  ASSERT_TRUE(testing::poll_until([&] { return service_running(); }));
  // launchd keeps the job loaded for an hour after its bootout: the stop's 10 s poll gives up.
  fault("bootout-linger", "3600");
  // Ten times real time: launchctl's own 30 s limit stays far above what a run takes on a busy
  // machine, where a hundred times made it a third of a second.
  auto host = start({}, {{"VELMO_TEST_CLOCK_SCALE", "10"}});
  host->send({{"tray", "quit"}});
  auto error = host->wait_for_event("hub-auth-error");
  ASSERT_TRUE(error.has_value()) << host->errors();
  EXPECT_EQ((*error)["payload"], "无法退出：后台服务停止失败：后台服务未能在预期时间内完成停止。");
  ASSERT_TRUE(host->wait_for([](const Json& line) { return line.contains("window"); }));
  // Still running: it answers.
  EXPECT_EQ(host->call("take_apply_key_request")["ok"], true);
  EXPECT_TRUE(host->running());
}

// A launchctl stand-in of this test still running `getenv CODEX_CLI_PATH`.
std::optional<pid_t> hanging_getenv(const std::filesystem::path& launchd_root) {
  auto all = platform::system_process_table().list(platform::ProcessDetail::Everything);
  if (!all.has_value()) return std::nullopt;
  for (const auto& p : *all) {
    if (p.arguments.size() < 2 || p.arguments[1] != "getenv" || !p.environment) continue;
    for (const auto& e : *p.environment) {
      if (e.name == "VELMO_LAUNCHD_ROOT" && e.value == launchd_root.string()) return p.pid;
    }
  }
  return std::nullopt;
}

TEST_F(CommandHostTest, TrayQuitExitsAtOnceWhileABlockingStepRunsElsewhere) {
  run_service();
  // The old-install clean-up's launchctl run hangs (it would be killed only after 30 s); it
  // runs on the blocking pool and holds the operation lock, which the tray's quit never takes.
  fault("getenv", "hang");
  auto host = start();
  ASSERT_TRUE(testing::poll_until([&] { return hanging_getenv(launchd_root()).has_value(); }));

  host->send({{"tray", "quit"}});
  EXPECT_EQ(host->wait_exit(), 0) << host->errors();
  // The process ended while the blocking step was still running.
  const auto still = hanging_getenv(launchd_root());
  EXPECT_TRUE(still.has_value());
  if (still) ::kill(*still, SIGKILL);
  EXPECT_TRUE(
      host->wait_for([](const Json& line) { return line == Json::parse(R"({"exit":0})"); }));
}

}  // namespace
}  // namespace velmo
