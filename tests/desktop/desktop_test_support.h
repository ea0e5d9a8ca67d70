#pragma once

// The desktop application in a test: a private home, a resource folder with the two bridge
// executables, a manual clock, a credential store and an opener of the test's own, a shell
// without a window system, and the process's context built on them. The shared state is
// created and published unless the test asks for a context without it.

#include <filesystem>
#include <memory>

#include "core/tasks.h"
#include "desktop/app_state.h"
#include "desktop/context.h"
#include "desktop_apps/desktop_bridge.h"
#include "headless/headless_shell.h"
#include "platform/fake_keychain.h"
#include "platform/fake_opener.h"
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

}  // namespace velmo::testing
