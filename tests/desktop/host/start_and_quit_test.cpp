// The process's ends as the command host shows them: a start whose self-updater cannot be set up
// ends before setup with the build's failure, and the page's quit is answered before the process
// ends.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "core/minisign.h"
#include "host/command_host_fixture.h"

namespace velmo::testing {
namespace {

TEST_F(CommandHostTest, AnUpdaterThatCannotBeSetUpFailsTheBuild) {
  struct Case {
    std::string_view name;
    std::string variable;
    std::string value;
    std::string reason;
  };
  const Case cases[] = {
      {"a feed that is not https", "VELMO_TEST_UPDATE_FEED_URL",
       "http://127.0.0.1:9/desktop/updater/latest.json",
       "the update feed's address is not an https URL"},
      {"a key that does not decode", "VELMO_TEST_UPDATE_KEY", "not-a-key",
       minisign::decode_public_key("not-a-key").error().display()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CommandHost::Options options;
    options.program = VELMO_COMMAND_HOST;
    options.env = {{"HOME", home().string()},
                   {"XDG_RUNTIME_DIR", m_run.string()},
                   {"VELMO_LAUNCHD_ROOT", launchd_root().string()},
                   {c.variable, c.value}};
    auto host = VELMO_MUST(CommandHost::start(std::move(options)));
    EXPECT_EQ(host->wait_exit(), 1);
    EXPECT_EQ(host->errors(), "failed to build Velmo Desktop: " + c.reason + "\n");
    // Setup never ran: no state, no folders, nothing that could answer a command.
    EXPECT_TRUE(host->lines().empty());
    EXPECT_FALSE(std::filesystem::exists(data_dir()));
  }
}

TEST_F(CommandHostTest, QuitAppAnswersBeforeTheProcessEnds) {
  auto host = start();
  const int id = host->send_command("quit_app");
  EXPECT_EQ(host->wait_exit(), 0) << host->errors();
  const auto lines = host->lines();
  const auto answer =
      std::find(lines.begin(), lines.end(), Json{{"id", id}, {"ok", true}, {"value", nullptr}});
  const auto exit = std::find(lines.begin(), lines.end(), Json{{"exit", 0}});
  ASSERT_NE(answer, lines.end()) << "the answer was lost";
  EXPECT_LT(answer, exit) << "the exit was asked for before the answer went out";
}

TEST_F(CommandHostTest, QuitAppAnswersAFailedStopAndStaysOpen) {
  run_service();
  ASSERT_TRUE(poll_until([&] { return service_running(); }));
  // launchd keeps the job loaded for an hour after its bootout: the stop's 10 s poll gives up.
  fault("bootout-linger", "3600");
  // Ten times real time: launchctl's own 30 s limit stays far above what a run takes on a busy
  // machine.
  auto host = start({}, {{"VELMO_TEST_CLOCK_SCALE", "10"}});
  const Json answer = host->call("quit_app");
  EXPECT_EQ(answer["ok"], false);
  EXPECT_EQ(answer["error"], "后台服务未能在预期时间内完成停止。");
  EXPECT_EQ(host->call("take_apply_key_request")["ok"], true);
  EXPECT_TRUE(host->running());
  for (const Json& line : host->lines())
    EXPECT_FALSE(line.contains("exit") || line.contains("window")) << line.dump();
}

}  // namespace
}  // namespace velmo::testing
