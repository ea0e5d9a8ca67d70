// The session store against a real Secret Service: what one process saves, another process
// reads, and a clear removes it for everyone; a locked keyring is a refusal, not an empty one.
// Runs only inside the private session that scripts/with-test-session sets up, so it never
// touches the user's own keyring.

#include <gtest/gtest.h>

#include <chrono>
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
#include "platform/own_executable.h"
#include "support/test_support.h"

namespace velmo {
namespace {

constexpr std::string_view kChildFlag = "--print-stored-session";
constexpr std::string_view kLockedChildFlag = "--use-locked-keyring";

// Run in the child process: what the store holds for the session item, then what the session
// store makes of it.
int print_stored_session() {
  auto entry = platform::system_keychain().open_entry(auth::kSessionService, auth::kSessionAccount);
  if (!entry.has_value()) {
    std::cout << "error: " << entry.error().detail() << "\n";
    return 1;
  }
  auto password = (*entry)->get_password();
  if (!password.has_value()) {
    std::cout << "error: " << password.error().detail() << "\n";
    return 1;
  }
  std::cout << (password->has_value() ? "item" : "no item") << "\n";
  std::optional<HubSession> session = auth::load_session();
  std::cout << (session ? VELMO_MUST(hub_records::write_hub_session(*session)) : "none") << "\n";
  return 0;
}

std::string_view outcome_text(const Result<std::optional<std::string>>& read) {
  if (!read.has_value()) return "error";
  return read->has_value() ? "item" : "no item";
}

// Locks the keyring behind the default alias, as the desktop does on screen lock. Nothing here
// can unlock it again: that takes the user at a prompt.
Result<void> lock_default_keyring() {
  process::Command alias;
  alias.argv = {"/usr/bin/dbus-send",
                "--session",
                "--print-reply=literal",
                "--dest=org.freedesktop.secrets",
                "/org/freedesktop/secrets",
                "org.freedesktop.Secret.Service.ReadAlias",
                "string:default"};
  process::Completion found = VELMO_TRY(process::run(alias, std::chrono::seconds(60)));
  std::string path = found.stdout_bytes;
  std::erase_if(path, [](char c) { return c == ' ' || c == '\n'; });
  if (!found.success() || path.empty() || path == "/")
    return AppError::io("no default keyring: " + found.stderr_bytes);
  process::Command lock;
  lock.argv = {"/usr/bin/dbus-send",
               "--session",
               "--print-reply",
               "--dest=org.freedesktop.secrets",
               "/org/freedesktop/secrets",
               "org.freedesktop.Secret.Service.Lock",
               "array:objpath:" + path};
  process::Completion locked = VELMO_TRY(process::run(lock, std::chrono::seconds(60)));
  if (!locked.success()) return AppError::io("lock refused: " + locked.stderr_bytes);
  return ok();
}

// Run in the child process, inside a session of its own: an item is stored, its keyring
// locked, and then every operation on the item is tried. The prompt that would unlock it cannot
// be shown here, which is what a dismissed prompt looks like to the application.
int use_locked_keyring() {
  auto entry = platform::system_keychain().open_entry(auth::kSessionService, auth::kSessionAccount);
  if (!entry.has_value()) {
    std::cout << "error: " << entry.error().detail() << "\n";
    return 1;
  }
  if (Result<void> stored = (*entry)->set_password(R"({"access_token":"a"})");
      !stored.has_value()) {
    std::cout << "error: " << stored.error().detail() << "\n";
    return 1;
  }
  if (Result<void> locked = lock_default_keyring(); !locked.has_value()) {
    std::cout << "error: " << locked.error().detail() << "\n";
    return 1;
  }
  std::cout << "read: " << outcome_text((*entry)->get_password()) << "\n";
  std::cout << "write: " << ((*entry)->set_password("{}").has_value() ? "ok" : "error") << "\n";
  std::cout << "delete: " << ((*entry)->delete_password().has_value() ? "ok" : "error") << "\n";
  return 0;
}

// What a fresh process reads.
std::string read_in_new_process() {
  process::Command command;
  command.argv = {VELMO_MUST(platform::own_executable()).string(), std::string(kChildFlag)};
  Result<process::Completion> done = process::run(command, std::chrono::seconds(60));
  EXPECT_TRUE(done.has_value()) << done.error().display();
  if (!done.has_value()) return {};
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

// A locked keyring refuses access; it must never pass for an empty one, or the application
// would take the user for signed out (and cache that) instead of asking the store again.
TEST_F(SecretServiceTest, LockedKeyringIsAnErrorNotAMissingItem) {
  const char* script = std::getenv("VELMO_TEST_SESSION_SCRIPT");
  ASSERT_NE(script, nullptr) << "scripts/with-test-session names itself in the environment";
  // A session of its own: the keyring stays locked for as long as its session lives.
  process::Command command;
  command.argv = {script, VELMO_MUST(platform::own_executable()).string(),
                  std::string(kLockedChildFlag)};
  command.env.unset("VELMO_IN_TEST_SESSION");
  Result<process::Completion> done = process::run(command, std::chrono::seconds(120));
  ASSERT_OK(done);
  EXPECT_TRUE(done->success()) << done->stdout_bytes << done->stderr_bytes;
  EXPECT_EQ(done->stdout_bytes, "read: error\nwrite: error\ndelete: error\n");
}

}  // namespace
}  // namespace velmo

int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == velmo::kChildFlag)
    return velmo::print_stored_session();
  if (argc == 2 && std::string_view(argv[1]) == velmo::kLockedChildFlag)
    return velmo::use_locked_keyring();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
