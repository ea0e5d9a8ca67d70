/*
 * Drives the shell's commands through a CommandRegistry filled by register_shell_commands, with a
 * RecordingApp standing in for the application. Each call is dispatched with a reply that stores
 * the answer, and the answer is turned into "ok " or "error " followed by its JSON. The fixture's
 * gate decides whether any command may run at all. RefusedShellRowsTest closes the gate and checks
 * that refused calls leave the recorded themes and restart count untouched.
 */
#include "platform/shell_rows.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/shell_commands.h"

namespace velmo::platform {
namespace {

// Records what the shell's commands ask of the application; the restart fails when asked to.
class RecordingApp : public AppHandle {
 public:
  void emit(std::string_view, const Json&) override {}
  Result<void> show_window(std::string_view) override { return ok(); }
  Result<void> unminimize_window(std::string_view) override { return ok(); }
  Result<void> focus_window(std::string_view) override { return ok(); }
  Result<void> hide_window(std::string_view) override { return ok(); }
  Result<void> set_window_theme(std::string_view label, WindowTheme theme) override {
    themes.emplace_back(std::string(label), theme);
    return ok();
  }
  Result<void> add_tray(TraySpec) override { return ok(); }
  Result<void> set_tray_menu(std::string_view, TrayMenu) override { return ok(); }
  bool has_tray(std::string_view) override { return false; }
  void exit(int) override {}
  // Counts the attempt before failing, so a test can tell a refused restart from one that was
  // tried and failed.
  Result<void> restart() override {
    ++restarts;
    return AppError::io("cannot restart /app: No such file or directory");
  }

  std::vector<std::pair<std::string, WindowTheme>> themes;
  int restarts = 0;
};

class ShellRowsTest : public ::testing::Test {
 protected:
  // The lambda is the per-call check handed to the registry: when allowed is false, every command
  // is refused with "not allowed: " and the command's name.
  explicit ShellRowsTest(bool allowed = true) {
    register_shell_commands(
        m_registry,
        std::make_shared<ShellCommandTarget>(ShellCommandTarget{m_app, "0.2.6", "main"}),
        [allowed](const CommandCall& call) -> Result<void> {
          if (allowed) return ok();
          return AppError::invalid("not allowed: " + call.name());
        });
  }

  // "ok " or "error " followed by the answer's JSON.
  std::string call(const std::string& name, Json args) {
    // Only an answer given before dispatch returns is seen here; otherwise the result reports that
    // the command has not answered.
    std::optional<CommandAnswer> answer;
    m_registry.dispatch(CommandCall(name, std::move(args), nullptr),
                        CommandReply(name, [&answer](CommandAnswer a) { answer = std::move(a); }));
    if (!answer) return name + " has not answered";
    return (answer->ok ? "ok " : "error ") + answer->json;
  }

  // Error answers carry their message as a JSON string, so the expected text is dumped the same
  // way, quotes and escapes included.
  static std::string fails(const std::string& text) { return "error " + Json(text).dump(); }

  RecordingApp m_app;
  CommandRegistry m_registry;
};

TEST_F(ShellRowsTest, AnswersTheVersionAndRestartsOrSaysWhyNot) {
  EXPECT_EQ(call("app:version", Json::object()), R"(ok "0.2.6")");
  // The io error from restart reaches the page wrapped in the io error's display prefix, and
  // restarts shows that the restart was still attempted once.
  EXPECT_EQ(call("process:restart", Json::object()),
            fails("文件操作失败：cannot restart /app: No such file or directory"));
  EXPECT_EQ(m_app.restarts, 1);
}

TEST_F(ShellRowsTest, SetsThePagesWindowThemeOrRefusesTheArgument) {
  struct Case {
    std::string name;
    Json args;
    std::string answer;
    std::optional<WindowTheme> theme;
  };
  const std::string detail = R"(expected "light", "dark" or null)";
  // Theme names are matched case-sensitively, so "Dark" is refused like a number. Null maps to
  // WindowTheme::System, and a missing key gets its own message, distinct from a wrong value.
  const Case cases[] = {
      {"light", {{"theme", "light"}}, "ok null", WindowTheme::Light},
      {"dark", {{"theme", "dark"}}, "ok null", WindowTheme::Dark},
      {"null follows the system", {{"theme", nullptr}}, "ok null", WindowTheme::System},
      {"another text",
       {{"theme", "Dark"}},
       fails(shell_text::invalid_argument("window:set_theme", "theme", detail)),
       std::nullopt},
      {"not a text",
       {{"theme", 1}},
       fails(shell_text::invalid_argument("window:set_theme", "theme", detail)),
       std::nullopt},
      {"missing", Json::object(), fails(shell_text::missing_argument("window:set_theme", "theme")),
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared on each case so that a refused case can prove that nothing reached set_window_theme.
    m_app.themes.clear();
    EXPECT_EQ(call("window:set_theme", c.args), c.answer);
    if (c.theme.has_value()) {
      ASSERT_EQ(m_app.themes.size(), 1u);
      // The theme always goes to the window label given in ShellCommandTarget, "main", not to one
      // named by the page.
      EXPECT_EQ(m_app.themes[0].first, "main");
      EXPECT_EQ(m_app.themes[0].second, *c.theme);
    } else {
      EXPECT_TRUE(m_app.themes.empty());
    }
  }
}

class RefusedShellRowsTest : public ShellRowsTest {
 protected:
  RefusedShellRowsTest() : ShellRowsTest(false) {}
};

TEST_F(RefusedShellRowsTest, RefusedCallsReachNothing) {
  // Every command gets the same theme argument, even those that take none; the refusal comes first
  // and names only the command.
  for (std::string name : {"app:version", "window:set_theme", "process:restart"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(call(name, {{"theme", "dark"}}), fails("not allowed: " + name));
  }
  EXPECT_TRUE(m_app.themes.empty());
  EXPECT_EQ(m_app.restarts, 0);
}

}  // namespace
}  // namespace velmo::platform
