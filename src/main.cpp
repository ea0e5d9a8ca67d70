/*
 * Hands off to the bridge when it answers an exit code, else runs the desktop.
 */
#include <string>
#include <vector>

#include "desktop/run.h"
#include "desktop_apps/bridge_wrapper.h"

int main(int argc, char** argv) {
  if (auto code = velmo::bridge_wrapper::run_if_needed(argc, argv)) return *code;
  return velmo::desktop::run(std::vector<std::string>(argv + 1, argv + argc));
}
