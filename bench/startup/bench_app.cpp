// The application as the start-up benchmark runs it: the application's own start
// (desktop::run) with its embedded page, plus the document-start script of mark_script.h, which
// reports through a benchmark-only command when the page's first script has run and when the
// document has loaded. Each report goes to standard output as
// "<mark> <CLOCK_MONOTONIC nanoseconds>", read by the benchmark driver.
//
// Built twice. velmo-startup-bench-app starts exactly as the shipped program does.
// velmo-startup-bench-signed-in (VELMO_BENCH_SIGNED_IN) adds the test build's hooks, so that its
// context reaches the test bed's demo account, and reports the overview's rendering as well;
// with VELMO_BENCH_CAPTURE set it then asks the start's read commands again (start_answers.h)
// and writes their answers as one line, "capture <JSON object by command>", for the stand-in
// native side that chromium's page gets.

#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "desktop/run.h"
#include "mark_script.h"
#if VELMO_BENCH_SIGNED_IN
#include "hooks/test_hooks.h"
#include "start_answers.h"
#endif

namespace {

using namespace velmo;

// Marks go through a benchmark-only command; without the bridge there is nothing to report to.
constexpr std::string_view kSendMark = R"JS(
    const ipc = window.__VELMO_IPC__;
    if (!ipc) return;
    ipc.invoke("bench_mark", { what });
  )JS";

long long monotonic_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

#if VELMO_BENCH_SIGNED_IN
// After the overview mark, the start's read commands again, all answers in one report.
std::string capture_script() {
  std::string names;
  for (auto name : bench::kReadCommands) {
    names += (names.empty() ? "\"" : ", \"") + std::string(name) + "\"";
  }
  return std::string(kSendMark) + R"JS(
    if (what !== "overview") return;
    Promise.all([)JS" +
         names + R"JS(].map((cmd) => ipc.invoke(cmd, {}).then(
        (value) => [cmd, { value }], (error) => [cmd, { error: String(error) }])))
      .then((answers) => ipc.invoke("bench_capture", { answers: Object.fromEntries(answers) }));
  )JS";
}
#endif

}  // namespace

int main(int argc, char** argv) {
#if VELMO_BENCH_SIGNED_IN
  desktop::RunOptions options = test_hooks::run_options();
  const bool capture = std::getenv("VELMO_BENCH_CAPTURE") != nullptr;
  static const std::string kMarkScript = bench::mark_script(
      capture ? capture_script() : std::string(kSendMark), bench::Marks::LoadAndOverview);
#else
  desktop::RunOptions options;
  static const std::string kMarkScript = bench::mark_script(kSendMark);
#endif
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
#if VELMO_BENCH_SIGNED_IN
    shell.commands().register_command(
        "bench_capture", [](const platform::CommandCall& call) -> Result<platform::Json> {
          const auto answers = call.args().value("answers", platform::Json::object());
          std::printf("capture %s\n", platform::dump_json(answers).c_str());
          std::fflush(stdout);
          return platform::Json(nullptr);
        });
#endif
  };
  return desktop::run(std::vector<std::string>(argv + 1, argv + argc), std::move(options));
}
