/*
 * Tests the tray menu, the saved interface language and the quit paths against a headless shell
 * that records each call it receives as a JSON observation. Each test starts from a fresh
 * DesktopFixture and drives the code through build_tray, set_ui_language, show_main, a tray click
 * or a dispatched command. It then reads back the shell's observations, its exit code or the
 * ui-language file in the data folder. The helpers below reduce the observations to the last tray
 * menu shown and to a check that an exit was asked for.
 */
#include "desktop/tray_menu.h"

#include <gtest/gtest.h>

#include <mutex>

#include "desktop/commands/command_table.h"
#include "desktop_test_support.h"

namespace velmo {
namespace {

using platform::Json;
using testing::DesktopFixture;

// Walks every observation and keeps the menu of the last one that carries a tray key, so a relabel
// after build_tray replaces the first menu; with no tray observation the result stays a null Json.
Json menu_of(testing::HeadlessShell& shell) {
  Json observed;
  for (const Json& o : shell.observations()) {
    if (o.contains("tray")) observed = o["menu"];
  }
  return observed;
}

// Expected menu shape: show, refresh, a null separator, then quit, with the given labels in that
// order.
Json labelled(const char* show, const char* refresh, const char* quit) {
  return Json::array({Json{{"id", "show"}, {"label", show}},
                      Json{{"id", "refresh"}, {"label", refresh}}, nullptr,
                      Json{{"id", "quit"}, {"label", quit}}});
}

// Predicate for wait_until: true as soon as any observation has an exit key, whatever code it
// carries.
bool has_exit(const std::vector<Json>& observations) {
  for (const Json& o : observations) {
    if (o.contains("exit")) return true;
  }
  return false;
}

TEST(TrayTest, TheMenuIsBuiltInTheSavedLanguage) {
  struct Case {
    const char* name;
    std::optional<std::string> saved;
    Json menu;
  };
  // An absent file and an unrecognised code give the same default labels, so only zh-Hant and en
  // select the other two sets.
  const Case cases[] = {
      {"nothing saved", std::nullopt, labelled("打开 Velmo Desktop", "刷新状态", "退出")},
      {"unknown code", "fr", labelled("打开 Velmo Desktop", "刷新状态", "退出")},
      {"traditional", "zh-Hant", labelled("開啟 Velmo Desktop", "重新整理狀態", "結束")},
      {"english", "en", labelled("Open Velmo Desktop", "Refresh status", "Quit")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture per case keeps one case's saved file out of the next.
    DesktopFixture f;
    if (c.saved) testing::write_all(f.data_dir() / "ui-language", *c.saved);
    ASSERT_OK(desktop::build_tray(*f.ctx, f.state()));
    EXPECT_EQ(menu_of(f.shell), c.menu);
  }
}

TEST(TrayTest, SetUiLanguageRelabelsTheTrayAndSavesTheCode) {
  DesktopFixture f;
  ASSERT_OK(desktop::build_tray(*f.ctx, f.state()));
  ASSERT_OK(desktop::set_ui_language(*f.ctx, f.state(), "en"));
  EXPECT_EQ(menu_of(f.shell), labelled("Open Velmo Desktop", "Refresh status", "Quit"));
  EXPECT_EQ(testing::read_all(f.data_dir() / "ui-language"), "en");

  // Codes are matched as written: zh-hant is refused although zh-Hant is accepted, and the refusal
  // leaves both the menu and the saved code unchanged.
  auto refused = desktop::set_ui_language(*f.ctx, f.state(), "zh-hant");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(), "Unsupported interface language.");
  EXPECT_EQ(menu_of(f.shell), labelled("Open Velmo Desktop", "Refresh status", "Quit"));
  EXPECT_EQ(testing::read_all(f.data_dir() / "ui-language"), "en");

  // A menu the tray will not take: nothing is saved.
  f.shell.fail_tray_menu_changes();
  // When the tray refuses the new menu the call fails with the generic state-unavailable text and
  // the file still holds en, so with a tray present a code is saved only after the relabel
  // succeeds.
  auto failed = desktop::set_ui_language(*f.ctx, f.state(), "zh");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().display(), "应用状态暂时不可用。");
  EXPECT_EQ(testing::read_all(f.data_dir() / "ui-language"), "en");
}

TEST(TrayTest, WithoutATrayTheLanguageIsStillSaved) {
  DesktopFixture f;
  // No build_tray call here, so there is no menu to relabel and the code is saved anyway.
  ASSERT_OK(desktop::set_ui_language(*f.ctx, f.state(), "zh-Hant"));
  EXPECT_EQ(testing::read_all(f.data_dir() / "ui-language"), "zh-Hant");
}

TEST(TrayTest, ShowMainShowsUnminimisesAndFocusesOrAnswersStateUnavailable) {
  DesktopFixture f;
  // show_main makes three window calls on the main label in a fixed order: show, unminimize,
  // focus.
  ASSERT_OK(desktop::show_main(f.shell));
  EXPECT_EQ(f.shell.observations(),
            (std::vector<Json>{Json{{"window", "show"}, {"label", "main"}},
                               Json{{"window", "unminimize"}, {"label", "main"}},
                               Json{{"window", "focus"}, {"label", "main"}}}));
  f.shell.fail_window_calls();
  // With window calls failing, the command form show_main_window reports the generic
  // state-unavailable text, serialised as a JSON string.
  auto failed = desktop::show_main_window(*f.ctx);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().to_json(), "\"应用状态暂时不可用。\"");
}

TEST(TrayTest, RefreshShowsTheWindowAndTellsThePage) {
  DesktopFixture f;
  ASSERT_OK(desktop::build_tray(*f.ctx, f.state()));
  // The close request leaves the window in a state where window_visible reflects the refresh
  // click; its return value is not needed.
  static_cast<void>(f.shell.deliver_close_request("main"));
  ASSERT_TRUE(f.shell.click_tray_item("main-tray", "refresh"));
  EXPECT_TRUE(f.shell.window_visible());
  // Refresh emits hub-auth-changed once with a null payload; the show click after it emits none,
  // so the count stays at one.
  EXPECT_EQ(f.shell.payloads("hub-auth-changed"), std::vector<Json>{nullptr});
  ASSERT_TRUE(f.shell.click_tray_item("main-tray", "show"));
  EXPECT_EQ(f.shell.payloads("hub-auth-changed").size(), 1u);
}

TEST(QuitTest, TrayQuitWithoutARunningServiceExitsAtOnceWithoutAnyLock) {
  DesktopFixture f;
  ASSERT_OK(desktop::build_tray(*f.ctx, f.state()));
  // The operation lock is held for the whole test: if the tray's quit waited for it with no
  // service running, wait_until would time out.
  std::scoped_lock held(f.state().operation_lock);
  ASSERT_TRUE(f.shell.click_tray_item("main-tray", "quit"));
  ASSERT_TRUE(f.shell.wait_until(has_exit));
  EXPECT_EQ(f.shell.exit_code(), 0);
}

TEST(QuitTest, QuitAppWaitsForTheOperationLockAnswersThenExits) {
  DesktopFixture f;
  platform::CommandRegistry registry;
  desktop::commands::register_rows(*f.ctx, desktop::commands::command_table(), registry);
  std::optional<platform::CommandAnswer> answer;
  std::optional<bool> exited_when_answered;
  std::mutex mutex;
  // The lock is taken before dispatch so quit_app has to wait; the reply callback records, under
  // its own mutex, whether the shell already had an exit code when the answer arrived.
  std::unique_lock held(f.state().operation_lock);
  registry.dispatch(platform::CommandCall("quit_app", Json::object(), nullptr),
                    platform::CommandReply("quit_app", [&](platform::CommandAnswer a) {
                      std::scoped_lock lock(mutex);
                      exited_when_answered = f.shell.exit_code().has_value();
                      answer = std::move(a);
                    }));
  // The call waits behind the lock: no exit yet.
  EXPECT_FALSE(f.shell.exit_code().has_value());
  // Releasing the lock lets the waiting call go on, answer and then ask the shell to exit.
  held.unlock();
  ASSERT_TRUE(f.shell.wait_until(has_exit));
  EXPECT_EQ(f.shell.exit_code(), 0);
  // The mutex makes the callback's writes, done on the command's thread, visible here before they
  // are read.
  std::scoped_lock lock(mutex);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(*answer, (platform::CommandAnswer{true, "null"}));
  // An exit asked for first ends the process before the answer reaches the page.
  EXPECT_EQ(exited_when_answered, false);
}

}  // namespace
}  // namespace velmo
