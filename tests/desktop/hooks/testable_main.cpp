// velmo-desktop-testable: the application exactly as velmo-desktop starts it, with the test
// hooks (hooks/test_hooks.h) redirecting its addresses, trust store, tools, applications folder
// and clock from the environment, and WebDriver automation of its window when asked for
// (hooks/automation.h). For tests only; it is never shipped.
//
// A bundle that declares a version of its own (test_hooks::declared_version) answers the page's
// version question and names its window with it: the self-update's end to end test and the
// demo install such a bundle, and the restarted program shows which version it is.

#include <string>
#include <utility>
#include <vector>

#include "desktop/run.h"
#include "desktop_apps/bridge_wrapper.h"
#include "hooks/automation.h"
#include "hooks/test_hooks.h"

namespace {

void take_bundle_version(velmo::platform::ShellConfig& config) {
  auto declared = velmo::test_hooks::declared_version();
  if (!declared) return;
  const std::string built = std::exchange(config.version, std::move(*declared));
  // The title ends with the version ("Velmo Desktop v0.2.6").
  if (std::string& title = config.window.title; title.ends_with(" v" + built)) {
    title.replace(title.size() - built.size(), built.size(), config.version);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (auto code = velmo::bridge_wrapper::run_if_needed(argc, argv)) return *code;
  velmo::desktop::RunOptions options = velmo::test_hooks::run_options();
  options.configure = [](velmo::platform::ShellConfig& config) {
    take_bundle_version(config);
    velmo::test_hooks::allow_automation_if_asked(config);
  };
  return velmo::desktop::run(std::vector<std::string>(argv + 1, argv + argc), std::move(options));
}
