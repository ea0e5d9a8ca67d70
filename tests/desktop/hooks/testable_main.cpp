// velmo-desktop-testable: the application exactly as velmo-desktop starts it, with the test
// hooks (hooks/test_hooks.h) redirecting its addresses, trust store, tools, applications folder
// and clock from the environment. For tests only; it is never shipped.

#include <string>
#include <vector>

#include "desktop/run.h"
#include "desktop_apps/bridge_wrapper.h"
#include "hooks/test_hooks.h"

int main(int argc, char** argv) {
  if (auto code = velmo::bridge_wrapper::run_if_needed(argc, argv)) return *code;
  return velmo::desktop::run(std::vector<std::string>(argv + 1, argv + argc),
                             velmo::test_hooks::run_options());
}
