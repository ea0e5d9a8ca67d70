#include "desktop/application.h"

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "core/paths.h"
#include "desktop/commands/command_table.h"
#include "desktop/context.h"
#include "desktop/page_assets.h"
#include "desktop/startup.h"
#include "desktop/tray_menu.h"
#include "platform/bundle_library.h"
#include "platform/shell_context_thread.h"
#include "platform/updater.h"

namespace velmo::desktop {

namespace {

// Builds the compiled-in context on its own thread with an 8 MiB stack. A value that does not
// parse ends the process there with exit code 101, before anything else of the application
// exists.
const AppConfig& build_context() {
  const AppConfig* config = nullptr;
  platform::run_on_context_thread([&config] {
    if (auto built = build_app_context(); !built.has_value()) {
      std::fprintf(stderr, "creating the generated application context panicked: %s\n",
                   built.error().display().c_str());
      std::fflush(stderr);
      std::_Exit(101);
    }
    config = &app_config();
  });
  return *config;
}

// The self-updater behind the page's updater commands, from the context's feed and key (a test
// build points both at its test bed) and the running program's bundle. Granted like the shell's
// own commands; the work runs on the blocking pool, and so does the removal of what a killed
// install left beside the bundle.
Result<void> register_updater(Context& ctx, platform::DesktopShell& shell) {
  const AppConfig& app = app_config();
  updater::Settings settings;
  settings.feed_url = ctx.addresses().update_feed;
  settings.public_key = ctx.settings().update_key.value_or(app.updater.public_key);
  settings.current_version = ctx.settings().version.value_or(app.version);
  settings.bundle = VELMO_TRY(platform::own_bundle());
  // Finding the data folder is setup's, which fails with its own message when there is none:
  // the application then never runs, and no download needs the folder.
  if (auto paths = AppPaths::discover(); paths.has_value()) {
    settings.download_dir = paths->updater_dir;
  }
  settings.transport = ctx.client_options(std::chrono::milliseconds(0));
  std::shared_ptr<const updater::Updater> made = VELMO_TRY(updater::Updater::create(settings));
  static_cast<void>(
      ctx.blocking_pool().submit([made] { static_cast<void>(made->remove_stale_staging()); }));

  updater::PageSetup setup{std::move(made), [&ctx](std::move_only_function<void()> job) {
                             // A pool that drops the job drops its reply, which answers the call.
                             static_cast<void>(ctx.blocking_pool().submit(std::move(job)));
                           }};
  return updater::register_page_commands(
      shell.commands(), std::move(setup),
      [&app](const platform::CommandCall& call) -> Result<void> {
        if (page_may_call(app.permissions, app.window.label, call.name())) return ok();
        return AppError::invalid(
            platform::shell_text::not_permitted(call.name(), app.window.label));
      });
}

}  // namespace

platform::ShellConfig shell_config(const AppConfig& app, const std::filesystem::path& data_root) {
  platform::ShellConfig config;
  config.identifier = app.identifier;
  config.product_name = app.product_name;
  config.version = app.version;
  const auto& w = app.window;
  config.window = {w.label,      w.title,  w.width,   w.height, w.min_width,
                   w.min_height, w.center, w.visible, w.focus,  w.resizable};
  config.developer_tools = w.developer_tools;
  // Where the view has developer tools, its inspectors may also be reached from outside; the
  // released program ignores every variable that would open one (a loopback port that runs
  // script in the page reaches every command).
  config.inspector_from_environment = w.developer_tools;
  if (app.load_dev_url) config.dev_url = app.dev_url;
  config.deep_link_scheme = app.deep_link_scheme;
  config.window_icon = platform::RgbaImage{app.icon.width, app.icon.height, app.icon.rgba};
  config.serve_page = [](std::string_view path) -> std::optional<platform::ServedResource> {
    auto asset = serve_page_asset(path == "/" ? "/index.html" : path);
    if (!asset.has_value()) return std::nullopt;
    return platform::ServedResource{std::move(asset->body), std::move(asset->content_type),
                                    std::move(asset->content_security_policy)};
  };
  config.may_call_shell_command = [&app](std::string_view window, std::string_view command) {
    return page_may_call(app.permissions, window, command);
  };
  config.data_dir = data_root / "webview";
  return config;
}

platform::CloseAction on_close_requested(platform::AppHandle& app, std::string_view label) {
  if (label != app_config().window.label) return platform::CloseAction::Close;
  (void)app.hide_window(label);
  return platform::CloseAction::Prevent;
}

void on_second_instance(platform::AppHandle& app, const platform::LaunchRequest&) {
  static_cast<void>(show_main(app));
}

int run_application(CreateShell create_shell, platform::SingleInstance instance,
                    std::vector<std::string> args, RunOptions options) {
  const AppConfig& app = build_context();

  // The view keeps its storage in the data folder. Finding that folder is setup's, which fails
  // with the shell's "Failed to setup app: " and the reason when there is none; until then the
  // view is given a place that can never become a folder, so it stores nothing anywhere.
  auto paths = AppPaths::discover();
  auto config = shell_config(app, paths.has_value() ? paths->root : "/dev/null");
  if (options.configure) options.configure(config);
  auto shell = create_shell(std::move(config), std::move(instance), std::move(args));
  if (!shell.has_value()) return report_failure("failed to build Velmo Desktop: ", shell.error());
  return run_in_shell(**shell, std::move(options));
}

int run_in_shell(platform::DesktopShell& shell, RunOptions options) {
  ContextSettings settings;
  if (options.context) options.context(settings);
  auto created = Context::create(shell, std::move(settings));
  if (!created.has_value())
    return report_failure("failed to build Velmo Desktop: ", created.error());
  // Lives as long as the process: tasks find it until the very end.
  Context& ctx = *created->release();
  commands::register_rows(ctx, commands::command_table(), shell.commands());
  // An application whose updater cannot be set up is not built: it would run on with update
  // calls that no command answers.
  if (auto registered = register_updater(ctx, shell); !registered.has_value()) {
    return report_failure("failed to build Velmo Desktop: ", registered.error());
  }

  shell.on_close_requested(
      [&shell](std::string_view label) { return on_close_requested(shell, label); });
  shell.on_second_instance(
      [&shell](const platform::LaunchRequest& launch) { on_second_instance(shell, launch); });
  if (options.attach) options.attach(shell);
  auto setup = options.setup ? std::move(options.setup) : [&ctx, &shell](platform::AppHandle&) {
    return setup_app(ctx, shell);
  };
  const int code = shell.run(std::move(setup));
  // Only the output streams: flushing every stream would also wait for a thread blocked
  // reading standard input.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}

}  // namespace velmo::desktop
