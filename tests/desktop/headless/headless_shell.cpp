/*
 * Stands in for the desktop shell in tests. Events, window visibility calls, tray changes, channel
 * messages and exit each become a JSON observation. That observation is appended under one mutex,
 * announced on a condition variable and then passed to the optional sink outside the lock. Tests
 * play the window system's side through the deliver and click methods, which copy the registered
 * handler under the lock and call it unlocked, so a handler may call back into the shell. run
 * executes setup, then drains posted tasks on its own thread until exit sets m_exit_told, and
 * wait_until blocks on the same condition variable.
 */
#include "headless/headless_shell.h"

#include <cstdio>
#include <utility>

namespace velmo::testing {

HeadlessShell::HeadlessShell(std::filesystem::path resources, std::vector<std::string> launch_links)
    : m_resources(std::move(resources)), m_launch_links(std::move(launch_links)) {}

void HeadlessShell::set_sink(Sink sink) {
  std::scoped_lock lock(m_mutex);
  m_sink = std::move(sink);
}

// The observation is stored and the sink copied while locked, then the sink is called unlocked, so
// a sink that reads observations() or posts does not deadlock on the non-recursive mutex; waiters
// in wait_until are woken here.
void HeadlessShell::observe(Json observation) {
  Sink sink;
  {
    std::scoped_lock lock(m_mutex);
    m_observations.push_back(observation);
    sink = m_sink;
    m_changed.notify_all();
  }
  if (sink) sink(observation);
}

std::vector<HeadlessShell::Json> HeadlessShell::observations() const {
  std::scoped_lock lock(m_mutex);
  return m_observations;
}

// Filters a snapshot taken by observations(), so the lock is not held while scanning; window,
// tray, channel and exit entries have no "event" key and are skipped.
std::vector<HeadlessShell::Json> HeadlessShell::payloads(std::string_view event) const {
  std::vector<Json> out;
  for (const Json& o : observations()) {
    if (o.contains("event") && o["event"] == event) out.push_back(o["payload"]);
  }
  return out;
}

bool HeadlessShell::wait_until(const std::function<bool(const std::vector<Json>&)>& done,
                               std::chrono::milliseconds limit) const {
  std::unique_lock lock(m_mutex);
  // done is rechecked with the lock held on each notify from observe, post and exit, so done must
  // not call back into the shell; the result is false when limit passes with done still false.
  return m_changed.wait_for(lock, limit, [&] { return done(m_observations); });
}

void HeadlessShell::fail_window_calls() {
  std::scoped_lock lock(m_mutex);
  m_window_fails = true;
}

void HeadlessShell::fail_tray_menu_changes() {
  std::scoped_lock lock(m_mutex);
  m_tray_fails = true;
}

bool HeadlessShell::window_visible() const {
  std::scoped_lock lock(m_mutex);
  return m_visible;
}

std::optional<platform::TrayMenu> HeadlessShell::tray_menu_of(std::string_view tray_id) const {
  std::scoped_lock lock(m_mutex);
  auto it = m_trays.find(tray_id);
  if (it == m_trays.end()) return std::nullopt;
  return it->second.menu;
}

// The handler is copied under the lock and run after it is released, so it may change this tray's
// menu itself.
bool HeadlessShell::click_tray_item(std::string_view tray_id, std::string_view item_id) {
  std::function<void(std::string_view)> handler;
  {
    std::scoped_lock lock(m_mutex);
    auto it = m_trays.find(tray_id);
    if (it == m_trays.end()) return false;
    bool found = false;
    for (const auto& entry : it->second.menu) {
      // Separators are not TrayMenuItem and are skipped; a matching item with no handler
      // registered still counts as clicked and returns true.
      const auto* item = std::get_if<platform::TrayMenuItem>(&entry);
      if (item != nullptr && item->id == item_id) found = true;
    }
    if (!found) return false;
    handler = it->second.on_menu_item;
  }
  if (handler) handler(item_id);
  return true;
}

void HeadlessShell::deliver_open_urls(const std::vector<std::string>& links) {
  std::function<void(const std::vector<std::string>&)> handler;
  {
    std::scoped_lock lock(m_mutex);
    handler = m_open_urls_handler;
  }
  if (handler) handler(links);
}

void HeadlessShell::deliver_second_launch(const platform::LaunchRequest& launch) {
  std::function<void(const platform::LaunchRequest&)> handler;
  {
    std::scoped_lock lock(m_mutex);
    handler = m_second_instance_handler;
  }
  if (handler) handler(launch);
}

platform::CloseAction HeadlessShell::deliver_close_request(std::string_view label) {
  std::function<platform::CloseAction(std::string_view)> handler;
  {
    std::scoped_lock lock(m_mutex);
    handler = m_close_handler;
  }
  // Without a registered handler the request closes. Only a Close result hides the window: a
  // handler answering anything else leaves window_visible() true. Hiding here records no
  // observation.
  const auto action = handler ? handler(label) : platform::CloseAction::Close;
  if (action == platform::CloseAction::Close) {
    std::scoped_lock lock(m_mutex);
    m_visible = false;
  }
  return action;
}

std::optional<int> HeadlessShell::exit_code() const {
  std::scoped_lock lock(m_mutex);
  return m_exit;
}

void HeadlessShell::post(std::move_only_function<void()> task) {
  std::scoped_lock lock(m_mutex);
  m_tasks.push_back(std::move(task));
  m_changed.notify_all();
}

platform::CommandCall::ChannelOpener HeadlessShell::channel_opener() {
  // Each opener captures this, so the shell must outlive every ChannelSender it makes; messages
  // are tagged with the channel id, e.g. id 7 records {"channel":7,"message":...}.
  return [this](std::uint64_t id) {
    return platform::ChannelSender([this, id](const Json& message) {
      observe(Json{{"channel", id}, {"message", message}});
    });
  };
}

void HeadlessShell::on_close_requested(
    std::function<platform::CloseAction(std::string_view label)> handler) {
  std::scoped_lock lock(m_mutex);
  m_close_handler = std::move(handler);
}

void HeadlessShell::on_second_instance(
    std::function<void(const platform::LaunchRequest&)> handler) {
  std::scoped_lock lock(m_mutex);
  m_second_instance_handler = std::move(handler);
}

void HeadlessShell::on_open_urls(std::function<void(const std::vector<std::string>&)> handler) {
  std::scoped_lock lock(m_mutex);
  m_open_urls_handler = std::move(handler);
}

int HeadlessShell::run(std::function<Result<void>(platform::AppHandle&)> setup) {
  if (setup) {
    // A failed setup returns 1 before the loop, so posted tasks never run.
    if (auto done = setup(*this); !done.has_value()) {
      std::fprintf(stderr, "Failed to setup app: %s\n", done.error().display().c_str());
      return 1;
    }
  }
  std::unique_lock lock(m_mutex);
  for (;;) {
    // Exit is tested before tasks, so tasks still queued when exit is told are dropped, not run.
    m_changed.wait(lock, [&] { return m_exit_told || !m_tasks.empty(); });
    // exit sets m_exit before m_exit_told, so the dereference always finds a value.
    if (m_exit_told) return *m_exit;
    auto task = std::move(m_tasks.front());
    m_tasks.pop_front();
    // The task runs unlocked so it can post, observe or call exit without deadlocking.
    lock.unlock();
    task();
    lock.lock();
  }
}

void HeadlessShell::emit(std::string_view event, const Json& payload) {
  observe(Json{{"event", event}, {"payload", payload}});
}

Result<void> HeadlessShell::window_call(std::string_view label, std::string_view call) {
  {
    std::scoped_lock lock(m_mutex);
    // Only the window main exists; an unknown label fails before the failure flag is consulted,
    // and neither failure records an observation.
    if (label != "main") return AppError::invalid("no window labelled " + std::string(label));
    if (m_window_fails) return AppError::invalid("the window refused " + std::string(call));
    // unminimize and focus leave visibility as it is; they are only recorded.
    if (call == "show") m_visible = true;
    if (call == "hide") m_visible = false;
  }
  // Recorded after the lock is released because observe takes the mutex itself.
  observe(Json{{"window", call}, {"label", label}});
  return ok();
}

Result<void> HeadlessShell::show_window(std::string_view label) {
  return window_call(label, "show");
}

Result<void> HeadlessShell::unminimize_window(std::string_view label) {
  return window_call(label, "unminimize");
}

Result<void> HeadlessShell::focus_window(std::string_view label) {
  return window_call(label, "focus");
}

Result<void> HeadlessShell::hide_window(std::string_view label) {
  return window_call(label, "hide");
}

Result<void> HeadlessShell::set_window_theme(std::string_view label, platform::WindowTheme) {
  // Accepts any theme for main, records nothing and ignores fail_window_calls.
  if (label != "main") return AppError::invalid("no window labelled " + std::string(label));
  return ok();
}

HeadlessShell::Json HeadlessShell::menu_json(const platform::TrayMenu& menu) {
  Json items = Json::array();
  for (const auto& entry : menu) {
    // Entries that are not TrayMenuItem become null, so [item a, separator] gives
    // [{"id":"a","label":...}, null].
    if (const auto* item = std::get_if<platform::TrayMenuItem>(&entry)) {
      items.push_back(Json{{"id", item->id}, {"label", item->label}});
    } else {
      items.push_back(nullptr);
    }
  }
  return items;
}

Result<void> HeadlessShell::add_tray(platform::TraySpec spec) {
  // The observation is built before spec is moved into the map.
  Json observation = Json{{"tray", spec.id}, {"menu", menu_json(spec.menu)}};
  {
    std::scoped_lock lock(m_mutex);
    // A duplicate id fails without storing or recording anything.
    if (m_trays.contains(spec.id)) return AppError::invalid("a tray icon " + spec.id + " exists");
    const std::string id = spec.id;
    m_trays.emplace(id, std::move(spec));
  }
  observe(std::move(observation));
  return ok();
}

Result<void> HeadlessShell::set_tray_menu(std::string_view tray_id, platform::TrayMenu menu) {
  // Built before menu is moved; an unknown tray fails before the fail flag is checked, and either
  // failure leaves the stored menu and the observations unchanged.
  Json observation = Json{{"tray", tray_id}, {"menu", menu_json(menu)}};
  {
    std::scoped_lock lock(m_mutex);
    auto it = m_trays.find(tray_id);
    if (it == m_trays.end()) return AppError::invalid("no tray icon " + std::string(tray_id));
    if (m_tray_fails) return AppError::invalid("the tray refused its menu");
    it->second.menu = std::move(menu);
  }
  observe(std::move(observation));
  return ok();
}

bool HeadlessShell::has_tray(std::string_view tray_id) {
  std::scoped_lock lock(m_mutex);
  return m_trays.contains(tray_id);
}

void HeadlessShell::exit(int code) {
  // The code is in place when the exit is observed, so a test that saw the exit reads its
  // code; the loop ends only once the observation has reached the sink, so the command host
  // prints the exit before its process ends.
  const Json observation{{"exit", code}};
  Sink sink;
  {
    std::scoped_lock lock(m_mutex);
    // Only the first code is kept: exit(3) then exit(0) records both observations, but exit_code()
    // stays 3.
    if (!m_exit.has_value()) m_exit = code;
    m_observations.push_back(observation);
    sink = m_sink;
  }
  if (sink) sink(observation);
  std::scoped_lock lock(m_mutex);
  m_exit_told = true;
  m_changed.notify_all();
}

Result<void> HeadlessShell::restart() {
  // Always fails and records nothing.
  return AppError::invalid("a shell without a window system does not restart");
}

}  // namespace velmo::testing
