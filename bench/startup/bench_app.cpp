// The application as the start-up benchmark runs it: the real shell, configuration and
// embedded page, plus one document-start script that reports two moments through a
// benchmark-only command: when the page's first script has run (the early theme script sets
// `data-theme` on the root element) and when the document has loaded. Each report goes to
// standard output as "<mark> <CLOCK_MONOTONIC nanoseconds>", read by the benchmark driver.

#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "app_shell.h"
#include "core/paths.h"
#include "desktop/page_assets.h"
#include "platform/single_instance.h"

namespace {

using namespace velmo;

constexpr const char* kMarkScript = R"JS((() => {
  const ipc = window.__VELMO_IPC__;
  if (!ipc) return;
  const mark = (what) => ipc.invoke("bench_mark", { what });
  let seen = false;
  const check = () => {
    const root = document.documentElement;
    if (!seen && root && root.hasAttribute("data-theme")) {
      seen = true;
      mark("first-script");
    }
  };
  new MutationObserver(check).observe(document, {
    attributes: true, subtree: true, attributeFilter: ["data-theme"],
  });
  window.addEventListener("load", () => {
    check();
    mark("loaded");
  });
})();
)JS";

long long monotonic_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  const auto& app = app_shell::build_context();
  auto dir = platform::instance_dir(app.identifier);
  if (!dir.has_value()) return 1;
  auto instance =
      platform::SingleInstance::acquire(*dir, {args, std::filesystem::current_path().string()});
  if (!instance.has_value() || !instance->primary()) return 1;
  auto paths = AppPaths::discover();
  if (!paths.has_value()) return 1;

  auto config = app_shell::shell_config(app, paths->root);
  config.extra_scripts = {kMarkScript};
  auto created = platform::WebviewShell::create(std::move(config), std::move(*instance), args);
  if (!created.has_value()) {
    std::fprintf(stderr, "%s\n", created.error().display().c_str());
    return 1;
  }
  auto& shell = **created;
  shell.commands().register_command(
      "bench_mark", [](const platform::CommandCall& call) -> Result<platform::Json> {
        const long long now = monotonic_ns();
        std::printf("%s %lld\n", call.args().value("what", std::string("?")).c_str(), now);
        std::fflush(stdout);
        return platform::Json(nullptr);
      });
  return shell.run();
}
