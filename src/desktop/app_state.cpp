#include "desktop/app_state.h"

#include <cstdlib>
#include <system_error>
#include <thread>
#include <utility>

#include "desktop/context.h"
#include "desktop_apps/desktop_bridge.h"
#include "runtime/runtime.h"

namespace velmo::desktop {

namespace {

Result<HubClient> build_hub_client(const Context& ctx) {
  if (ctx.addresses().hub_api == hub::kHubApiBaseUrl && !ctx.settings().ca_file.has_value()) {
    return HubClient::production();
  }
  return HubClient::create_for_testing(ctx.addresses().hub_api,
                                       ctx.client_options(hub::kRequestTimeLimit));
}

// Runs once beside start-up: deletes runtime releases that an earlier version left and that no
// process uses, when the installed runtime is ready. Nobody waits for it or hears its outcome.
void start_release_cleanup(const AppPaths& paths) {
  try {
    std::thread([runtime_dir = paths.runtime_dir] {
      RuntimeManager(runtime_dir).discard_bundled_archive_if_ready();
    }).detach();
  } catch (const std::system_error&) {
    // A process that cannot start one thread cannot run the application either.
    std::abort();
  }
}

}  // namespace

void ApplyKeySlot::put(const ApplyKeyRequest& request) {
  std::scoped_lock lock(m_mutex);
  m_request = request;
}

std::optional<ApplyKeyRequest> ApplyKeySlot::take() {
  std::scoped_lock lock(m_mutex);
  return std::exchange(m_request, std::nullopt);
}

AppState::AppState(AppPaths paths, HubClient hub, std::filesystem::path resources,
                   tasks::Clock& clock)
    : app_paths(std::move(paths)),
      hub_client(std::move(hub)),
      resource_dir(std::move(resources)),
      auth_state(clock) {}

Result<std::unique_ptr<AppState>> AppState::create(Context& ctx,
                                                   std::filesystem::path resource_dir) {
  AppPaths paths = VELMO_TRY(AppPaths::discover());
  VELMO_TRY(paths.ensure());
  start_release_cleanup(paths);
  VELMO_TRY(DesktopBridgeManager(paths.clone(), resource_dir, ctx.clock()).prepare_resources());
  HubClient hub = VELMO_TRY(build_hub_client(ctx));
  return std::unique_ptr<AppState>(
      new AppState(std::move(paths), std::move(hub), std::move(resource_dir), ctx.clock()));
}

}  // namespace velmo::desktop
