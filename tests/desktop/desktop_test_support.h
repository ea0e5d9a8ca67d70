#pragma once

// The desktop application in a test: a private home, a resource folder with the two bridge
// executables, a manual clock, a credential store and an opener of the test's own, a shell
// without a window system, and the process's context built on them. The shared state is
// created and published unless the test asks for a context without it.

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>

#include "core/tasks.h"
#include "desktop/app_state.h"
#include "desktop/context.h"
#include "desktop_apps/desktop_bridge.h"
#include "headless/headless_shell.h"
#include "platform/fake_keychain.h"
#include "platform/fake_opener.h"
#include "support/test_support.h"

namespace velmo::testing {

// A resource folder holding what the application requires of it at start.
inline void write_bridge_resources(const std::filesystem::path& resources) {
  const auto dir = resources / desktop_bridge::kResourceFolder;
  std::filesystem::create_directories(dir);
  write_all(dir / desktop_bridge::kBridgeExecutable, "#!/bin/sh\n");
  write_all(dir / desktop_bridge::kProxyExecutable, "#!/bin/sh\n");
}

// A manual clock that also counts the sleeps begun on it, so a test knows when a loop has
// finished a pass and gone back to sleep.
class CountingClock final : public tasks::Clock {
 public:
  TimePoint now() const override { return m_clock.now(); }
  UtcTimePoint utc_now() const override { return m_clock.utc_now(); }
  tasks::WaitResult sleep_until(TimePoint deadline, std::stop_token stop) override {
    {
      std::scoped_lock lock(m_mutex);
      ++m_sleeps;
      m_changed.notify_all();
    }
    return m_clock.sleep_until(deadline, std::move(stop));
  }
  tasks::WaitResult wait_until(TimePoint deadline, std::stop_token stop) override {
    return m_clock.wait_until(deadline, std::move(stop));
  }

  // Waits until `count` sleeps have begun and the last of them waits on the clock; the limit
  // only guards against a hung test.
  bool wait_for_sleeps(int count) {
    std::unique_lock lock(m_mutex);
    if (!m_changed.wait_for(lock, std::chrono::seconds(30), [&] { return m_sleeps >= count; })) {
      return false;
    }
    return m_clock.wait_for_waiters(1);
  }
  void advance(Duration amount) { m_clock.advance(amount); }

 private:
  tasks::ManualClock m_clock;
  std::mutex m_mutex;
  std::condition_variable m_changed;
  int m_sleeps = 0;
};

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

}  // namespace velmo::testing
