// The application as the start-up benchmark runs it: the application's own start
// (desktop::run) with its embedded page, plus the document-start script of mark_script.h, which
// reports through a benchmark-only command when the page's first script has run and when the
// document has loaded. Each report goes to standard output as
// "<mark> <CLOCK_MONOTONIC nanoseconds>", read by the benchmark driver.

#include <time.h>

#include <cstdio>
#include <string>
#include <vector>

#include "desktop/run.h"
#include "mark_script.h"

namespace {

using namespace velmo;

// Marks go through a benchmark-only command; without the bridge there is nothing to report to.
const std::string kMarkScript = bench::mark_script(R"JS(
    const ipc = window.__VELMO_IPC__;
    if (ipc) ipc.invoke("bench_mark", { what });
  )JS");

long long monotonic_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

}  // namespace

int main(int argc, char** argv) {
  desktop::RunOptions options;
  options.application_library = VELMO_APPLICATION_LIBRARY;
  options.configure = [](platform::ShellConfig& config) { config.extra_scripts = {kMarkScript}; };
  options.attach = [](platform::DesktopShell& shell) {
    shell.commands().register_command(
        "bench_mark", [](const platform::CommandCall& call) -> Result<platform::Json> {
          const long long now = monotonic_ns();
          std::printf("%s %lld\n", call.args().value("what", std::string("?")).c_str(), now);
          std::fflush(stdout);
          return platform::Json(nullptr);
        });
  };
  return desktop::run(std::vector<std::string>(argv + 1, argv + argc), std::move(options));
}
