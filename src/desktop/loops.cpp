#include "desktop/loops.h"

#include <mutex>
#include <utility>

#include "agents/codex_config.h"
#include "desktop/app_state.h"
#include "desktop/context.h"
#include "runtime/legacy_cleanup.h"

namespace velmo::desktop {

void run_every(tasks::Clock& clock, tasks::Clock::Duration interval, std::stop_token stop,
               const std::function<bool()>& pass) {
  while (!stop.stop_requested()) {
    if (pass()) return;
    if (tasks::sleep_for(clock, interval, stop) == tasks::WaitResult::Stopped) return;
  }
}

SyncPass desktop_config_sync_pass(Context& ctx, AppState& state) {
  std::unique_lock lock(state.operation_lock, std::try_to_lock);
  if (!lock.owns_lock()) return SyncPass::Busy;
  auto home = paths::desktop_codex_home();
  if (!home.has_value()) return SyncPass::NoHome;
  // A failed pass leaves both homes as they are; the next pass tries again.
  static_cast<void>(
      codex_config::sync_desktop_config(*home, state.app_paths.codex_dir, ctx.files()));
  return SyncPass::Mirrored;
}

void desktop_config_sync_loop(Context& ctx, std::stop_token stop) {
  AppState* state = ctx.state();
  if (state == nullptr) return;
  run_every(ctx.clock(), kLoopInterval, std::move(stop), [&] {
    static_cast<void>(desktop_config_sync_pass(ctx, *state));
    return false;
  });
}

bool cleanup_legacy_install(Context& ctx, const AppPaths& paths) {
  legacy_cleanup::Facilities facilities = legacy_cleanup::system_facilities();
  tasks::Clock& clock = ctx.clock();
  facilities.launchctl = [&clock](std::string_view first, std::string_view second) {
    return legacy_cleanup::platform::launchctl(first, second, clock);
  };
  facilities.table = &ctx.processes();
  facilities.clock = &clock;
  facilities.files = &ctx.files();
  return legacy_cleanup::cleanup_legacy_install(paths, facilities);
}

void legacy_cleanup_loop(Context& ctx, std::stop_token stop, CleanupPass pass) {
  AppState* state = ctx.state();
  if (state == nullptr) return;
  if (!pass) pass = [&ctx](const AppPaths& paths) { return cleanup_legacy_install(ctx, paths); };
  run_every(ctx.clock(), kLoopInterval, std::move(stop), [&] {
    std::scoped_lock lock(state->operation_lock);
    // The pass blocks for a long time (launchctl runs, process stops): it runs on the blocking
    // pool, never on a task worker that other tasks may be waiting for.
    auto done = ctx.run_blocking([&pass, paths = state->app_paths.clone()] { return pass(paths); });
    return done.value_or(false);
  });
}

}  // namespace velmo::desktop
