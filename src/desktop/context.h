#pragma once

// The desktop application's process-wide context: the application handle, the two pools, the
// injectable facilities (clock, file operations, credential store, opener, process table), the
// addresses of the outside services with the CA their clients trust, the tool table's
// redirections, and the one `AppState` once setup has published it.
//
// `run_application` builds one and keeps it for the life of the process: it is never destroyed,
// so no task ever finds it gone, and quitting never waits for a pool to join. Only tests
// destroy a context (after their tasks have ended; destruction stops and joins the pools).
//
// Everything defaults to the system and to the compiled-in values. Tests and the test build
// change them in one place, `ContextSettings`; nothing else redirects a module.

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/fs.h"
#include "core/http.h"
#include "core/tasks.h"
#include "platform/keychain.h"
#include "platform/opener.h"
#include "platform/process_table.h"
#include "platform/shell_app.h"
#include "platform/tools.h"

namespace velmo::desktop {

class AppState;

// Where the outside services are. Each is an https address without a trailing path unless the
// service has one ("…/api/v1/").
struct Addresses {
  std::string hub_api;
  std::string sign_in_page;
  std::string public_api;
  std::string relay;
  std::string download_host;
  std::string update_feed;

  // The compiled-in addresses.
  static Addresses compiled_in();

  friend bool operator==(const Addresses&, const Addresses&) = default;
};

struct ContextSettings {
  Addresses addresses = Addresses::compiled_in();
  // The only CA the application's HTTPS clients trust; none: the system's store.
  std::optional<std::filesystem::path> ca_file;
  // Hosts the application's HTTPS clients reach at another address (the test build's routing
  // of the compiled-in hosts to a test bed); none in production.
  std::vector<http::ConnectTo> connect_to;
  // Tools of the tool table that run from another file.
  std::map<platform::tools::Tool, std::filesystem::path> tools;
  // The folder that holds installed applications; none: "/Applications".
  std::optional<std::filesystem::path> applications_root;
  // The public key that update packages must be signed with; none: the compiled-in key.
  std::optional<std::string> update_key;
  // The running version that the self-updater compares offers with; none: the compiled-in one
  // (a test build's bundle may declare another).
  std::optional<std::string> version;

  // The injectables; none: the system's. They must outlive the context.
  tasks::Clock* clock = nullptr;
  // How many times faster than real time `clock` runs (the test build's scaled clock). The time
  // limits of the HTTPS clients, which the transport keeps in real time, shrink by as much.
  double time_scale = 1.0;
  fs::FileOps* files = nullptr;
  platform::Keychain* keychain = nullptr;
  platform::Opener* opener = nullptr;
  platform::ProcessTable* processes = nullptr;
  // Without `opener`: the program the context's own opener runs in place of xdg-open (the test
  // build's). The context builds that opener itself, so that it starts its program as the
  // application starts every child, with what the application withholds from children.
  std::optional<std::filesystem::path> opener_program;

  // Task workers at start and at most; blocking threads at most. A task that waits for an
  // application lock with its thread (a background loop, the start-up task, a sign-in's
  // connection) holds its worker meanwhile, so the task pool grows with demand rather than
  // queueing. Locked commands wait for their lock without a worker.
  std::size_t task_threads = 4;
  std::size_t max_task_threads = 512;
  std::size_t max_blocking_threads = 64;
};

class Context {
 public:
  // Builds the pools and points the modules' process-wide facilities (the credential store of
  // the session, the tool table, the download host) at the settings' choices where they differ
  // from the system's. `app` must outlive the context.
  static Result<std::unique_ptr<Context>> create(platform::AppHandle& app,
                                                 ContextSettings settings = {});
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  // Tests only: stops and joins the pools, then undoes the redirections of `create`.
  ~Context();

  platform::AppHandle& app() const { return m_app; }
  tasks::Clock& clock() const { return *m_clock; }
  fs::FileOps& files() const { return *m_files; }
  platform::Keychain& keychain() const { return *m_keychain; }
  platform::Opener& opener() const { return *m_opener; }
  platform::ProcessTable& processes() const { return *m_processes; }
  const ContextSettings& settings() const { return m_settings; }
  const Addresses& addresses() const { return m_settings.addresses; }
  // A client's trust store as the settings choose it, with `timeout` as its time limit (on the
  // settings' time scale).
  http::ClientOptions client_options(std::chrono::milliseconds timeout) const;

  tasks::BlockingPool& blocking_pool() const { return *m_blocking; }

  // Starts `fn` as a task that nobody awaits. It takes no argument or a `std::stop_token`
  // (triggered only when a test destroys the context). This is the one way onto the task pool:
  // no handle of a task comes back, so no lock holder can wait for one. A task that never runs
  // (a test destroying the context) is dropped with what it captured.
  template <typename F>
  void spawn(F&& fn) {
    static_cast<void>(m_tasks->submit(std::forward<F>(fn)));
  }

  // Runs `fn` on the blocking pool and waits for its result; none when the pool dropped it
  // without running it. This is how a task that holds an application lock gets help.
  template <typename F>
  auto run_blocking(F&& fn) -> std::optional<tasks::detail::TaskResult<std::decay_t<F>>> {
    auto received = m_blocking->submit(std::forward<F>(fn)).recv();
    if (!received.has_value()) return std::nullopt;
    return std::move(*received);
  }

  // The one application state; null until setup has published it.
  AppState* state() const { return m_state.load(std::memory_order_acquire); }
  // Publishes the state; every command and task finds it from then on. Once per context.
  void publish(std::unique_ptr<AppState> state);

 private:
  Context(platform::AppHandle& app, ContextSettings settings);

  platform::AppHandle& m_app;
  ContextSettings m_settings;
  tasks::Clock* m_clock;
  fs::FileOps* m_files;
  platform::Keychain* m_keychain;
  platform::Opener* m_opener;
  platform::ProcessTable* m_processes;
  std::unique_ptr<platform::XdgOpener> m_own_opener;
  bool m_redirected = false;

  std::unique_ptr<AppState> m_owned_state;
  std::atomic<AppState*> m_state{nullptr};
  // Declared last, so that a test's destruction joins the pools before the state goes.
  std::unique_ptr<tasks::BlockingPool> m_blocking;
  std::unique_ptr<tasks::TaskPool> m_tasks;
};

}  // namespace velmo::desktop
