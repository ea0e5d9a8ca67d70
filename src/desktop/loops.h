#pragma once

// The two background loops that setup starts and nothing stops from outside: the mirror of the
// user's Codex configuration into the application's isolated Codex home, for the life of the
// process, and the removal of the older companion install, until it is done. Both take the
// operation lock, so neither runs during an operation that changes the configuration, the
// runtime or the service; the mirror only tries it and skips a pass when it is busy.

#include <chrono>
#include <functional>
#include <stop_token>

#include "core/paths.h"
#include "core/tasks.h"

namespace velmo::desktop {

class AppState;
class Context;

inline constexpr std::chrono::seconds kLoopInterval{30};

// Runs `pass` at once and then again `interval` after the end of each pass, until a pass
// answers true or `stop` is triggered. Every sleep reads `clock`.
void run_every(tasks::Clock& clock, tasks::Clock::Duration interval, std::stop_token stop,
               const std::function<bool()>& pass);

enum class SyncPass {
  Mirrored,  // the mirror ran (its outcome is not reported)
  Busy,      // the operation lock was held: nothing was done
  NoHome,    // the user's Codex home cannot be located
};

// One pass of the mirror: tries the operation lock and copies `~/.codex` into the isolated
// home; errors are dropped.
SyncPass desktop_config_sync_pass(Context& ctx, AppState& state);

// The mirror loop; never ends but for `stop`.
void desktop_config_sync_loop(Context& ctx, std::stop_token stop);

// One clean-up attempt on a copy of the folders; true when the clean-up is complete. Blocking.
using CleanupPass = std::function<bool(const AppPaths& paths)>;

// The old-install clean-up with the context's clock, file operations, process table and tool
// table, writing its completion marker in the data folder.
bool cleanup_legacy_install(Context& ctx, const AppPaths& paths);

// Waits for the operation lock, runs `pass` on the blocking pool (the loop's task waits for it,
// holding the lock), releases the lock, and ends once a pass is complete; otherwise it tries
// again 30 s later. A pass the pool could not run counts as not complete.
void legacy_cleanup_loop(Context& ctx, std::stop_token stop, CleanupPass pass = {});

}  // namespace velmo::desktop
