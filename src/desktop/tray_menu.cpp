/*
 * Builds the tray icon and its menu from the saved interface language, and routes menu clicks to
 * showing the configured main window, asking the page to refresh, or quitting. A tray quit runs on
 * a spawned task that first stops a running background service and exits only if that succeeds.
 * `quit_app` stops the service the same way but leaves exiting to its caller.
 */
#include "desktop/tray_menu.h"

#include <utility>

#include "desktop/app_config.h"
#include "desktop/app_state.h"
#include "desktop/context.h"
#include "desktop/events.h"
#include "desktop/managers.h"
#include "runtime/service.h"

namespace velmo::desktop {

namespace {

struct Labels {
  std::string_view show;
  std::string_view refresh;
  std::string_view quit;
};

// Zh has no case of its own: it leaves the switch and, like any unlisted value, gets the
// Simplified Chinese labels below.
Labels labels(Language language) {
  switch (language) {
    case Language::ZhHant:
      return {"開啟 Velmo Desktop", "重新整理狀態", "結束"};
    case Language::En:
      return {"Open Velmo Desktop", "Refresh status", "Quit"};
    case Language::Zh:
      break;
  }
  return {"打开 Velmo Desktop", "刷新状态", "退出"};
}

// Stops the service when it runs; the error of a failed stop.
Result<void> stop_running_service(const Context& ctx, const AppState& state) {
  const ServiceController controller = service_controller(ctx, state.app_paths);
  // A service in any state other than Running counts as already stopped, so quitting never fails
  // for lack of something to stop.
  if (controller.status() != ServiceState::Running) return ok();
  VELMO_TRY(controller.perform(ServiceAction::Stop));
  return ok();
}

}  // namespace

Result<void> show_main(platform::AppHandle& app) {
  const std::string& label = app_config().window.label;
  // The shell's own errors say nothing the callers could use.
  if (!app.show_window(label).has_value()) return AppError::state_unavailable();
  if (!app.unminimize_window(label).has_value()) return AppError::state_unavailable();
  if (!app.focus_window(label).has_value()) return AppError::state_unavailable();
  return ok();
}

platform::TrayMenu tray_menu(Language language) {
  const Labels l = labels(language);
  // The item ids must match the strings `on_tray_menu_event` compares; a mismatch makes the click
  // do nothing.
  return {platform::TrayMenuItem{"show", std::string(l.show)},
          platform::TrayMenuItem{"refresh", std::string(l.refresh)}, platform::TraySeparator{},
          platform::TrayMenuItem{"quit", std::string(l.quit)}};
}

Result<void> build_tray(Context& ctx, AppState& state) {
  const auto& icon = app_config().icon;
  platform::TraySpec spec;
  spec.id = kTrayId;
  spec.tooltip = app_config().product_name;
  spec.icon = platform::RgbaImage{icon.width, icon.height, icon.rgba};
  spec.menu = tray_menu(Language::load(state.app_paths.root));
  // The handler keeps `ctx` by reference, so the context must outlive the tray.
  spec.on_menu_item = [&ctx](std::string_view item_id) { on_tray_menu_event(ctx, item_id); };
  return ctx.app().add_tray(std::move(spec));
}

void on_tray_menu_event(Context& ctx, std::string_view item_id) {
  if (item_id == "show") {
    static_cast<void>(show_main(ctx.app()));
  } else if (item_id == "refresh") {
    static_cast<void>(show_main(ctx.app()));
    emit<Event::HubAuthChanged>(ctx.app(), nullptr);
  } else if (item_id == "quit") {
    // The stop may wait on the service, so it runs on a spawned task and the menu callback returns
    // at once.
    ctx.spawn([&ctx] { quit_from_tray(ctx); });
  }
}

void quit_from_tray(Context& ctx) {
  AppState* state = ctx.state();
  // Without published state the service controller cannot be found, so the click does nothing and
  // the process keeps running.
  if (state == nullptr) return;
  if (auto stopped = stop_running_service(ctx, *state); !stopped.has_value()) {
    emit<Event::HubAuthError>(ctx.app(),
                              "无法退出：后台服务停止失败：" + stopped.error().display());
    static_cast<void>(show_main(ctx.app()));
    return;
  }
  ctx.app().exit(0);
}

Result<void> set_ui_language(Context& ctx, AppState& state, std::string locale) {
  const Language language = VELMO_TRY(Language::parse(locale));
  platform::AppHandle& app = ctx.app();
  if (app.has_tray(kTrayId)) {
    if (!app.set_tray_menu(kTrayId, tray_menu(language)).has_value()) {
      return AppError::state_unavailable();
    }
  }
  return language.save(state.app_paths.root);
}

Result<void> show_main_window(Context& ctx) {
  return show_main(ctx.app());
}

Result<void> quit_app(Context& ctx, AppState& state) {
  return stop_running_service(ctx, state);
}

}  // namespace velmo::desktop
