#include "desktop/sign_in.h"

#include <optional>
#include <utility>

#include "core/ui_language.h"
#include "desktop/app_state.h"
#include "desktop/connection.h"
#include "desktop/context.h"
#include "desktop/hub_session.h"
#include "desktop/managers.h"
#include "desktop/tray_menu.h"
#include "hub/auth.h"
#include "runtime/remote_agent.h"

namespace velmo::desktop {

namespace {

// Tells the hub the session ends, waiting at most kHubLogoutLimit. The request runs on the
// blocking pool, where one the hub holds up keeps a blocking thread until the client's own
// limit, never this task or a lock.
void end_hub_session(Context& ctx, const HubClient& hub, std::optional<std::string> refresh) {
  auto done = ctx.blocking_pool().submit([&hub, refresh = std::move(refresh)] {
    hub.logout(refresh ? std::optional<std::string_view>(*refresh) : std::nullopt);
  });
  tasks::Clock& clock = ctx.clock();
  static_cast<void>(done.recv_until(clock, clock.now() + kHubLogoutLimit));
}

}  // namespace

Result<bool> begin_hub_login(Context& ctx, AppState& state, std::string locale,
                             page::Channel<LoginProgress> progress) {
  const Language language = VELMO_TRY(Language::parse(locale));
  const ProgressSink report = [&progress](std::string_view text) {
    progress.send(LoginProgress{std::string(text), false});
  };

  if (auth::load_session().has_value()) {
    auto connected = connect_remote_agent(ctx, state, report);
    if (connected.has_value()) return true;
    // Only a session the hub no longer accepts sends the user to the browser.
    if (!connected.error().is_session_expired()) return connected.error();
  }

  report("正在打开 Velmo 登录页面…");
  LoginStart start = VELMO_TRY(state.auth_state.begin());
  start.sign_in_url.append_query_pair("lang", language.code());
  BrowserStep step{start.sign_in_url.serialize(), std::move(start.receiver),
                   [&progress](const std::string& text) {
                     progress.send(LoginProgress{text, true});
                   },
                   ctx.opener(), ctx.blocking_pool()};
  const std::optional<LoginCallback> callback =
      VELMO_TRY(state.auth_state.wait_for_browser(std::move(step)));
  if (!callback) return false;

  report("已收到登录结果，正在验证…");
  static_cast<void>(show_main(ctx.app()));
  const HubSession session = VELMO_TRY(callback->exchange(state.hub_client));
  VELMO_TRY(auth::save_session(session));
  VELMO_TRY(connect_remote_agent(ctx, state, report));
  return true;
}

Result<bool> cancel_hub_login(Context&, AppState& state) {
  return state.auth_state.cancel_pending();
}

Result<Overview> logout_account(Context& ctx, AppState& state) {
  platform::AppHandle& app = ctx.app();
  const auto report = [&app](std::string_view text) { emit_logout_progress(app, text); };
  const AppPaths& paths = state.app_paths;

  const ServiceController controller = service_controller(ctx, paths);
  report("正在确认后台服务状态…");
  ServiceState service = controller.status();
  if (service == ServiceState::Running) {
    // A service that does not stop keeps the user signed in: it would run without credentials.
    service = VELMO_TRY(controller.perform_with_progress(ServiceAction::Stop, report));
  }

  report("正在移除本机 Agent 凭据…");
  VELMO_TRY(remote_agent::remove_access_key(paths, ctx.files()));

  std::optional<std::string> refresh;
  if (auto session = auth::load_session()) refresh = session->refresh_token;
  report("正在退出 Velmo 账户…");
  end_hub_session(ctx, state.hub_client, std::move(refresh));

  report("正在清理本机登录会话…");
  clear_hub_session();

  const DesktopBridgeManager bridge = bridge_manager(ctx, paths, state.resource_dir);
  VELMO_TRY(bridge.disable_for_future_launches());
  Overview answer = VELMO_TRY(
      overview_from_known_state(paths, service, AccountStatus::SignedOut, bridge.status()));
  report("已退出 Velmo 登录。");
  return answer;
}

}  // namespace velmo::desktop
