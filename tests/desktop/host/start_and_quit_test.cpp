// The process's ends as the command host shows them: a start whose self-updater cannot be set up
// ends before setup with the build's failure.

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace velmo::testing
