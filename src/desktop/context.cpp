#include "desktop/context.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "desktop/app_config.h"
#include "desktop/app_state.h"
#include "desktop_apps/installer.h"
#include "hub/auth.h"
#include "hub/hub.h"
#include "runtime/remote_agent.h"

namespace velmo::desktop {

Addresses Addresses::compiled_in() {
  Addresses a;
  a.hub_api = hub::kHubApiBaseUrl;
  a.sign_in_page = auth::kSignInPageUrl;
  a.public_api = hub::kPublicApiBaseUrl;
  a.relay = remote_agent::kRelayBaseUrl;
  a.download_host = installer::kDownloadOrigin;
  a.update_feed = kUpdateFeedUrl;
  return a;
}

Context::Context(platform::AppHandle& app, ContextSettings settings)
    : m_app(app),
      m_settings(std::move(settings)),
      m_clock(m_settings.clock != nullptr ? m_settings.clock : &tasks::real_clock()),
      m_files(m_settings.files != nullptr ? m_settings.files : &fs::system_file_ops()),
      m_keychain(m_settings.keychain != nullptr ? m_settings.keychain
                                                : &platform::system_keychain()),
      m_opener(m_settings.opener != nullptr ? m_settings.opener : &platform::system_opener()),
      m_processes(m_settings.processes != nullptr ? m_settings.processes
                                                  : &platform::system_process_table()) {
  if (m_settings.opener == nullptr && m_settings.opener_program.has_value()) {
    m_own_opener = std::make_unique<platform::XdgOpener>(*m_settings.opener_program, *m_clock);
    m_opener = m_own_opener.get();
  }
}

Result<std::unique_ptr<Context>> Context::create(platform::AppHandle& app,
                                                 ContextSettings settings) {
  std::unique_ptr<Context> ctx(new Context(app, std::move(settings)));
  const ContextSettings& s = ctx->m_settings;
  ctx->m_tasks = VELMO_TRY(tasks::TaskPool::create(s.task_threads, s.max_task_threads));
  ctx->m_blocking = VELMO_TRY(tasks::BlockingPool::create(s.max_blocking_threads));

  // The modules below reach these facilities through process-wide hooks of their own; this is
  // the one place that points them elsewhere, and only when the settings ask for it.
  if (s.keychain != nullptr) {
    auth::set_keychain_for_testing(s.keychain);
    ctx->m_redirected = true;
  }
  for (const auto& [tool, path] : s.tools) {
    platform::tools::set_override_for_testing(tool, path);
    ctx->m_redirected = true;
  }
  if (s.applications_root.has_value()) {
    platform::tools::set_applications_root_for_testing(*s.applications_root);
    ctx->m_redirected = true;
  }
  if (s.addresses.download_host != installer::kDownloadOrigin || s.ca_file.has_value()) {
    installer::set_download_host_for_testing(s.addresses.download_host,
                                             ctx->client_options(hub::kRequestTimeLimit));
    ctx->m_redirected = true;
  }
  return ctx;
}

Context::~Context() {
  // Tasks may be waiting for blocking work: both pools are told to stop before either joins.
  // The pools stay in place while they join: a task that ends lets its lock go, and a call
  // waiting for that lock then starts a task of its own, which the closing pool refuses.
  m_tasks->request_stop();
  m_blocking->request_stop();
  m_tasks->shutdown();
  m_blocking->shutdown();
  if (m_redirected) {
    auth::set_keychain_for_testing(nullptr);
    platform::tools::reset_for_testing();
    installer::reset_for_testing();
  }
}

http::ClientOptions Context::client_options(std::chrono::milliseconds timeout) const {
  http::ClientOptions options;
  options.timeout = timeout;
  if (m_settings.time_scale > 1.0) {
    // Never zero, which the transport reads as no limit at all.
    options.timeout = std::max(
        std::chrono::milliseconds(1),
        std::chrono::duration_cast<std::chrono::milliseconds>(timeout / m_settings.time_scale));
  }
  options.ca_file = m_settings.ca_file;
  options.connect_to = m_settings.connect_to;
  return options;
}

void Context::publish(std::unique_ptr<AppState> state) {
  m_owned_state = std::move(state);
  m_state.store(m_owned_state.get(), std::memory_order_release);
}

}  // namespace velmo::desktop
