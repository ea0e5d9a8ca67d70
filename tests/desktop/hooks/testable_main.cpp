// velmo-desktop-testable: the application exactly as velmo-desktop starts it, with the test
// hooks (hooks/test_hooks.h) redirecting its addresses, trust store, tools, applications folder
// and clock from the environment, and WebDriver automation of its window when asked for
// (hooks/automation.h). For tests only; it is never shipped.
//
// A bundle that declares a version of its own (test_hooks::declared_version) answers the page's
// version question and names its window with it: the self-update's end to end test and the
// demo install such a bundle, and the restarted program shows which version it is.
//
// WebKit's inspector variables are kept (WebKitWebDriver reaches the view through them), which
// the released program removes. With VELMO_TEST_DOWNLOAD_DIR set, a download the page offers is
// saved into that folder under the name the page gives it, in place of the save dialog.

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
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

// Stands in for the save dialog: the user accepts the offered name in the test's folder.
void save_downloads_to_test_folder(velmo::platform::ShellConfig& config) {
  const char* dir = std::getenv("VELMO_TEST_DOWNLOAD_DIR");
  if (dir == nullptr || *dir == '\0') return;
  config.choose_download_path =
      [folder = std::filesystem::path(dir)](
          const std::string& name, std::function<void(std::optional<std::filesystem::path>)> done) {
        done(folder / name);
      };
}

}  // namespace

int main(int argc, char** argv) {
  if (auto code = velmo::bridge_wrapper::run_if_needed(argc, argv)) return *code;
  velmo::desktop::RunOptions options = velmo::test_hooks::run_options();
  options.configure = [](velmo::platform::ShellConfig& config) {
    take_bundle_version(config);
    config.inspector_from_environment = true;
    velmo::test_hooks::allow_automation_if_asked(config);
    save_downloads_to_test_folder(config);
  };
  return velmo::desktop::run(std::vector<std::string>(argv + 1, argv + argc), std::move(options));
}
