#include "desktop_apps/bridge_wrapper.h"

namespace velmo::bridge_wrapper {

std::optional<std::int32_t> run_if_needed(int, char**) {
  // No start is launcher mode yet.
  return std::nullopt;
}

}  // namespace velmo::bridge_wrapper
