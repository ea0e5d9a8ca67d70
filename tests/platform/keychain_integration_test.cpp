// The session store against a real Secret Service: what one process saves, another process
// reads, and a clear removes it for everyone. Runs only inside the private session that
// scripts/with-test-session sets up, so it never touches the user's own keyring.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include "core/process.h"
#include "hub/auth.h"
#include "hub/hub_records.h"
#include "platform/keychain.h"
#include "support/test_support.h"

namespace velmo {
namespace {

constexpr std::string_view kChildFlag = "--print-stored-session";

// Run in the child process: what the store holds for the session item, then what the session
// store makes of it.
int print_stored_session() {
  auto entry = platform::system_keychain().open_entry(auth::kSessionService, auth::kSessionAccount);
  if (!entry) {
    std::cout << "error: " << entry.error().detail() << "\n";
    return 1;
  }
  auto password = (*entry)->get_password();
  if (!password) {
    std::cout << "error: " << password.error().detail() << "\n";
    return 1;
  }
  std::cout << (password->has_value() ? "item" : "no item") << "\n";
  std::optional<HubSession> session = auth::load_session();
  std::cout << (session ? VELMO_MUST(hub_records::write_hub_session(*session)) : "none") << "\n";
  return 0;
}

// What a fresh process reads.
std::string read_in_new_process() {
  process::Command command;
  command.argv = {std::filesystem::read_symlink("/proc/self/exe").string(),
                  std::string(kChildFlag)};
  Result<process::Completion> done = process::run(command, std::chrono::seconds(60));
  EXPECT_TRUE(done.has_value()) << done.error().display();
  if (!done) return {};
  EXPECT_TRUE(done->success()) << done->stdout_bytes << done->stderr_bytes;
  return done->stdout_bytes;
}

class SecretServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* in_session = std::getenv("VELMO_IN_TEST_SESSION");
    if (in_session == nullptr || std::string_view(in_session) != "1")
      GTEST_SKIP() << "needs the private session of scripts/with-test-session";
  }
};

TEST_F(SecretServiceTest, SessionSavedHereIsReadByAnotherProcessUntilCleared) {
  auth::clear_session();
  EXPECT_EQ(read_in_new_process(), "no item\nnone\n");

  ASSERT_OK(auth::save_session(HubSession{"access-1", std::nullopt, std::nullopt}));
  EXPECT_EQ(read_in_new_process(),
            "item\n{\"access_token\":\"access-1\",\"refresh_token\":null,\"expires_in\":null}\n");

  // A second save replaces the item rather than adding another one beside it.
  ASSERT_OK(auth::save_session(HubSession{"access-2", "refresh-2", 3600}));
  EXPECT_EQ(read_in_new_process(),
            "item\n{\"access_token\":\"access-2\",\"refresh_token\":\"refresh-2\",\"expires_in\":"
            "3600}\n");

  // Other programs find the item by its service and account attributes.
  if (std::filesystem::exists("/usr/bin/secret-tool")) {
    process::Command lookup;
    lookup.argv = {"/usr/bin/secret-tool",          "lookup",  "service",
                   "app.velmo.desktop.hub-session", "account", "session"};
    Result<process::Completion> found = process::run(lookup, std::chrono::seconds(60));
    ASSERT_OK(found);
    EXPECT_EQ(found->stdout_bytes,
              R"({"access_token":"access-2","refresh_token":"refresh-2","expires_in":3600})");
  }

  auth::clear_session();
  EXPECT_EQ(auth::load_session(), std::nullopt);
  EXPECT_EQ(read_in_new_process(), "no item\nnone\n");
}

}  // namespace
}  // namespace velmo

int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == velmo::kChildFlag)
    return velmo::print_stored_session();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
