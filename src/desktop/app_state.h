#pragma once

// The one shared state of the running application. Setup creates it once and publishes it in
// the context (desktop/context.h); every command, task and handler reaches the same value from
// then on, and nothing replaces or drops it before the process ends. Its plain fields never
// change after creation; everything else the application knows lives in files, in the
// credential store and in launchd.

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include "core/error.h"
#include "core/paths.h"
#include "desktop/locks.h"
#include "hub/auth.h"
#include "hub/deep_link.h"
#include "hub/hub.h"

namespace velmo::desktop {

class Context;

// At most one pending one-click apply-key request. Its lock is held only to store or take.
class ApplyKeySlot {
 public:
  // Replaces whatever request was waiting.
  void put(const ApplyKeyRequest& request);
  // Takes the waiting request out, leaving the slot empty.
  std::optional<ApplyKeyRequest> take();

 private:
  std::mutex m_mutex;
  std::optional<ApplyKeyRequest> m_request;
};

class AppState {
 public:
  // Discovers and creates the application's folders, starts the one-off clean-up of unused
  // runtime releases (a detached thread, whatever happens next), makes the two bridge
  // executables of `resource_dir` executable, and builds the hub client for the context's hub
  // address. The first failure is returned.
  static Result<std::unique_ptr<AppState>> create(Context& ctx, std::filesystem::path resource_dir);

  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  const AppPaths app_paths;
  const HubClient hub_client;
  const std::filesystem::path resource_dir;
  // The pending browser sign-in.
  AuthState auth_state;
  // Tried without waiting by sign-in and sign-out.
  locks::OrderedMutex login_lock{locks::Rank::Login};
  // Waited for by every operation that changes the runtime, the service, the bridge, the Codex
  // or Claude configuration or the update marker; tried by the configuration mirror.
  locks::OrderedMutex operation_lock{locks::Rank::Operation};
  ApplyKeySlot apply_key_request;

 private:
  AppState(AppPaths paths, HubClient hub, std::filesystem::path resources, tasks::Clock& clock);
};

// Whether the start-up task is still working: set by setup just before it starts the task, and
// cleared by the task when its work has ended. The status overview reports it.
inline std::atomic<bool> STARTUP_TASK_RUNNING{false};

}  // namespace velmo::desktop
