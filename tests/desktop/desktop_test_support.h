#pragma once

// The desktop application in a test: a private home, a resource folder with the two bridge
// executables, a manual clock, a credential store and an opener of the test's own, a shell
// without a window system, and the process's context built on them. The shared state is
// created and published unless the test asks for a context without it.

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "core/tasks.h"
#include "desktop/app_state.h"
#include "desktop/context.h"
#include "desktop_apps/desktop_bridge.h"
#include "headless/headless_shell.h"
#include "platform/fake_keychain.h"
#include "platform/fake_opener.h"
#include "platform/shell_commands.h"
#include "support/counting_clock.h"
#include "support/test_support.h"

namespace velmo::testing {

// A resource folder holding what the application requires of it at start.
inline void write_bridge_resources(const std::filesystem::path& resources) {
  const auto dir = resources / desktop_bridge::kResourceFolder;
  std::filesystem::create_directories(dir);
  write_all(dir / desktop_bridge::kBridgeExecutable, "#!/bin/sh\n");
  write_all(dir / desktop_bridge::kProxyExecutable, "#!/bin/sh\n");
}

enum class Publish { State, Nothing };

struct DesktopFixture {
  explicit DesktopFixture(Publish publish = Publish::State,
                          desktop::ContextSettings settings = {}) {
    write_bridge_resources(resources.path());
    settings.clock = &clock;
    settings.keychain = &keychain;
    settings.opener = &opener;
    ctx = VELMO_MUST(desktop::Context::create(shell, std::move(settings)));
    if (publish == Publish::State) {
      ctx->publish(VELMO_MUST(desktop::AppState::create(*ctx, resources.path())));
    }
  }

  desktop::AppState& state() { return *ctx->state(); }
  std::filesystem::path data_dir() const {
    return home.path() / "Library/Application Support/VelmoDesktop";
  }

  ScopedHome home;
  TempDir resources;
  CountingClock clock;
  FakeKeychain keychain;
  FakeOpener opener;
  HeadlessShell shell{resources.path()};
  std::unique_ptr<desktop::Context> ctx;
};

// Starts `fn` (taking a `std::stop_token`) as a task of the context and hands its result back
// through a channel of the test's own, for the test's thread to wait on.
template <typename F>
auto spawn_for_result(desktop::Context& ctx, F fn) {
  using R = std::invoke_result_t<F&, std::stop_token>;
  auto [sender, receiver] = tasks::oneshot<R>();
  ctx.spawn([sender = std::move(sender), fn = std::move(fn)](std::stop_token stop) mutable {
    if constexpr (std::is_void_v<R>) {
      fn(std::move(stop));
      static_cast<void>(sender.send());
    } else {
      static_cast<void>(sender.send(fn(std::move(stop))));
    }
  });
  return std::move(receiver);
}

// The answers of dispatched calls by a key of the test's, as the page would receive them. Waits
// are bounded by a real-time limit that only guards against a hung test.
class Answers {
 public:
  platform::CommandReply reply_for(std::string key) {
    return platform::CommandReply(key, [this, key](platform::CommandAnswer answer) {
      std::scoped_lock lock(m_mutex);
      m_answers.emplace(key, std::move(answer));
      m_changed.notify_all();
    });
  }

  std::optional<platform::CommandAnswer> get(const std::string& key) const {
    std::scoped_lock lock(m_mutex);
    auto it = m_answers.find(key);
    if (it == m_answers.end()) return std::nullopt;
    return it->second;
  }

  // Waits until `count` answers are in.
  bool wait_for(std::size_t count) {
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, kLimit, [&] { return m_answers.size() >= count; });
  }

  // Waits for the answer under `key`.
  std::optional<platform::CommandAnswer> wait(const std::string& key) {
    {
      std::unique_lock lock(m_mutex);
      m_changed.wait_for(lock, kLimit, [&] { return m_answers.contains(key); });
    }
    return get(key);
  }

 private:
  static constexpr std::chrono::seconds kLimit{60};

  mutable std::mutex m_mutex;
  std::condition_variable m_changed;
  std::multimap<std::string, platform::CommandAnswer> m_answers;
};

}  // namespace velmo::testing
