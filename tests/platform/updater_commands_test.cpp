/*
 * Drives the updater's page commands through a command registry as a page would: each test
 * dispatches a named call with JSON arguments and compares the reply, flattened to "ok <json>" or
 * "error <json>", with expected text. The fixture registers the commands with an executor that
 * runs each job at once, so every reply has arrived by the time dispatch returns. Download events
 * sent over the call's channel are collected in order in `m_messages`. The tests cover the handle
 * lifecycle from check through download, install and close, the failure texts, argument
 * validation, and a permission check that refuses every call.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/shell_commands.h"
#include "platform/updater.h"
#include "platform/updater_test_support.h"

namespace velmo::updater {
namespace {

using platform::CommandAnswer;
using platform::CommandCall;
using platform::CommandRegistry;
using platform::CommandReply;
using platform::Json;
using testbed::Answer;
using testbed::UpdateFeedFake;

// The channel id the tests pass in `onEvent`; the sender made for a call checks that the id it is
// asked for is this one.
constexpr std::uint64_t kChannel = 7;

// The page's side of the updater commands: calls run to their end before `call` returns (the
// work runs inline), and channel messages are kept in order.
class UpdaterCommandsTest : public updater_test::UpdaterTest {
 protected:
  // `allowed` sets what the permission check answers for every call: true lets each call through,
  // false refuses each with "not allowed: <name>", which `RefusedUpdaterCommandsTest` uses.
  explicit UpdaterCommandsTest(bool allowed = true) {
    // The executor runs the job on the calling thread, which is what lets `call` read the answer
    // as soon as dispatch returns.
    PageSetup setup{std::shared_ptr<const Updater>(make_updater()),
                    [](std::move_only_function<void()> job) { job(); }};
    EXPECT_OK(register_page_commands(m_registry, std::move(setup),
                                     [allowed](const CommandCall& call) -> Result<void> {
                                       if (allowed) return ok();
                                       return AppError::invalid("not allowed: " + call.name());
                                     }));
  }

  // "ok " or "error " followed by the answer's JSON.
  std::string call(const std::string& name, Json args) {
    // Stays empty if the command never replies; the reply callback fills it.
    std::optional<CommandAnswer> answer;
    m_registry.dispatch(CommandCall(name, std::move(args),
                                    [this](std::uint64_t id) {
                                      return platform::ChannelSender([this, id](const Json& m) {
                                        EXPECT_EQ(id, kChannel);
                                        m_messages.push_back(m);
                                      });
                                    }),
                        CommandReply(name, [&answer](CommandAnswer a) { answer = std::move(a); }));
    // Without an answer the test sees this text rather than a crash, so a command that forgets to
    // reply shows up as a plain mismatch.
    if (!answer) return name + " has not answered";
    return (answer->ok ? "ok " : "error ") + answer->json;
  }

  // The `onEvent` argument: an object whose single key is the shell's channel key, holding
  // `kChannel`.
  static Json channel() { return Json{{std::string(platform::kChannelKey), kChannel}}; }
  // The error text is dumped as a JSON string, so fails("x") gives `error "x"`, quotes included.
  static std::string fails(const std::string& text) { return "error " + Json(text).dump(); }
  // The reply of a command that returns nothing, and of a check that finds no update.
  static std::string null() { return "ok null"; }

  // Publishes the package as version 0.3.0 with its signature and returns it, so callers can
  // compare sizes against the download events.
  std::string publish(const std::string& package) {
    m_feed.publish("0.3.0", package, sign(package));
    return package;
  }

  CommandRegistry m_registry;
  std::vector<Json> m_messages;
};

TEST_F(UpdaterCommandsTest, CheckDownloadAndCloseAnUpdate) {
  // 150 KiB, so the download should take more than a single progress event.
  const std::string package = publish(std::string(150 * 1024, 'p'));

  EXPECT_EQ(call("updater:check", {{"timeout", 30000}}),
            R"(ok {"rid":1,"currentVersion":"0.2.6","version":"0.3.0",)"
            R"("date":"2025-06-01T08:00:00Z","notes":"Fixes and improvements."})");
  // A handle from check cannot be installed before it has been downloaded.
  EXPECT_EQ(call("updater:install", {{"rid", 1}}), fails("the update has not been downloaded yet"));

  EXPECT_EQ(call("updater:download", {{"rid", 1}, {"onEvent", channel()}, {"timeout", 1800000}}),
            null());
  // At least Started, one Progress and Finished.
  ASSERT_GE(m_messages.size(), 3u);
  EXPECT_EQ(m_messages.front(),
            (Json{{"event", "Started"}, {"data", {{"contentLength", package.size()}}}}));
  EXPECT_EQ(m_messages.back(), (Json{{"event", "Finished"}}));
  std::uint64_t received = 0;
  // Only the messages between the first and last are summed, and their chunk lengths must add up
  // to the package size.
  for (std::size_t i = 1; i + 1 < m_messages.size(); ++i) {
    EXPECT_EQ(m_messages[i]["event"], "Progress");
    received += m_messages[i]["data"]["chunkLength"].get<std::uint64_t>();
  }
  EXPECT_EQ(received, package.size());

  // Closing frees the handle: any later use of rid 1, closing included, fails as invalid.
  EXPECT_EQ(call("resources:close", {{"rid", 1}}), null());
  EXPECT_EQ(call("updater:download", {{"rid", 1}, {"onEvent", channel()}}),
            fails("resource id 1 is invalid"));
  EXPECT_EQ(call("resources:close", {{"rid", 1}}), fails("resource id 1 is invalid"));
  // A later check hands out a new handle.
  EXPECT_TRUE(call("updater:check", Json::object()).starts_with(R"(ok {"rid":2,)"));
}

TEST_F(UpdaterCommandsTest, NoUpdateAnswersNullAndFailuresAnswerTheirText) {
  // A 204 answer from the feed means no update, which check reports as null.
  m_feed.serve_feed(Answer::text(204));
  EXPECT_EQ(call("updater:check", {{"timeout", 30000}}), null());

  publish("package");
  // The package served no longer matches its published signature.
  m_bed.answer("GET", UpdateFeedFake::package_path("0.3.0"), Answer::text(200, "another"));
  ASSERT_TRUE(call("updater:check", Json::object()).starts_with("ok {"));
  EXPECT_EQ(call("updater:download_and_install", {{"rid", 1}, {"onEvent", channel()}}),
            fails("signature verification failed: the file does not match its signature"));
  // A download that failed leaves nothing for install to use.
  EXPECT_EQ(call("updater:install", {{"rid", 1}}), fails("the update has not been downloaded yet"));
}

// The page's road: a hostile package, and an old one signed with the key and offered as new,
// fail with their reasons and the installed bundle stays; the next update downloads, installs
// and takes the bundle's place.
TEST_F(UpdaterCommandsTest, DownloadAndInstallReplacesTheBundleOnlyWithASoundPackage) {
  using updater_test::bundle_entries;
  using updater_test::snapshot;
  updater_test::write_bundle(bundle_entries("0.2.6"), bundle());
  const auto installed = snapshot(bundle());
  auto bomb = bundle_entries("0.3.0");
  bomb.push_back(tar_test::file("Velmo Desktop.app/../../../Users/Shared/evil", "x"));
  publish(tar_test::make_tar_gz(bomb));
  // Each check hands out a fresh handle, even while earlier ones are still open, so the tests
  // below see rids 1, 2 and 3.
  ASSERT_TRUE(call("updater:check", Json::object()).starts_with(R"(ok {"rid":1,)"));
  EXPECT_EQ(call("updater:download_and_install", {{"rid", 1}, {"onEvent", channel()}}),
            fails("the update package holds an unsafe path: Velmo Desktop.app/../../../Users/"
                  "Shared/evil"));
  EXPECT_EQ(snapshot(bundle()), installed);

  // A correctly signed 0.2.5 package offered under the feed's 0.3.0.
  publish(tar_test::make_tar_gz(bundle_entries("0.2.5")));
  ASSERT_TRUE(call("updater:check", Json::object()).starts_with(R"(ok {"rid":2,)"));
  EXPECT_EQ(call("updater:download_and_install", {{"rid", 2}, {"onEvent", channel()}}),
            fails("the update package holds version 0.2.5, not the offered 0.3.0"));
  EXPECT_EQ(snapshot(bundle()), installed);

  publish(tar_test::make_tar_gz(bundle_entries("0.3.0")));
  ASSERT_TRUE(call("updater:check", Json::object()).starts_with(R"(ok {"rid":3,)"));
  EXPECT_EQ(call("updater:download", {{"rid", 3}, {"onEvent", channel()}}), null());
  EXPECT_EQ(snapshot(bundle()), installed) << "nothing is installed before the install";
  EXPECT_EQ(call("updater:install", {{"rid", 3}}), null());
  EXPECT_EQ(snapshot(bundle()), updater_test::expected_bundle(bundle_entries("0.3.0")));
}

TEST_F(UpdaterCommandsTest, MalformedCallsAnswerTheShellsTexts) {
  // With no update on offer, no call here could reach a download even if its arguments were
  // accepted.
  m_feed.serve_feed(Answer::text(204));
  using platform::shell_text::invalid_argument;
  using platform::shell_text::missing_argument;
  const std::string rid_detail = "expected a non-negative integer";
  const std::string timeout_detail = "expected a non-negative number of milliseconds";
  struct Case {
    std::string name;
    Json args;
    std::string error;
  };
  // A rid given as a string, and negative numbers for rid or timeout, are refused as invalid, not
  // coerced.
  const Case cases[] = {
      {"updater:check",
       {{"timeout", -1}},
       invalid_argument("updater:check", "timeout", timeout_detail)},
      {"updater:check",
       {{"timeout", "30s"}},
       invalid_argument("updater:check", "timeout", timeout_detail)},
      {"updater:download", {{"onEvent", channel()}}, missing_argument("updater:download", "rid")},
      {"updater:download",
       {{"rid", "1"}, {"onEvent", channel()}},
       invalid_argument("updater:download", "rid", rid_detail)},
      {"updater:download", {{"rid", 1}}, missing_argument("updater:download", "onEvent")},
      {"updater:download_and_install",
       {{"rid", 1}},
       missing_argument("updater:download_and_install", "onEvent")},
      {"updater:install", Json::object(), missing_argument("updater:install", "rid")},
      {"resources:close", {{"rid", -3}}, invalid_argument("resources:close", "rid", rid_detail)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " " + c.args.dump());
    EXPECT_EQ(call(c.name, c.args), fails(c.error));
  }
  // No events and no requests: arguments are checked before any work begins.
  EXPECT_TRUE(m_messages.empty());
  EXPECT_TRUE(m_bed.requests().empty());
}

class RefusedUpdaterCommandsTest : public UpdaterCommandsTest {
 protected:
  // Runs the same setup with a permission check that refuses every call.
  RefusedUpdaterCommandsTest() : UpdaterCommandsTest(false) {}
};

TEST_F(RefusedUpdaterCommandsTest, RefusedCallsReachNothing) {
  publish("package");
  for (std::string name : {"updater:check", "updater:download", "updater:install",
                           "updater:download_and_install", "resources:close"}) {
    SCOPED_TRACE(name);
    // Each command gets well-formed arguments, so the refusal can come only from the permission
    // check.
    EXPECT_EQ(call(name, {{"rid", 1}, {"onEvent", channel()}}), fails("not allowed: " + name));
  }
  // No refused call reaches the feed, even with a package published.
  EXPECT_TRUE(m_bed.requests().empty());
}

}  // namespace
}  // namespace velmo::updater
