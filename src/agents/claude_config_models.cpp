// The Claude model filter, in a file of its own: launcher mode uses it, and taking it from the
// configuration's files would bring their URL parsing (and IDNA) into the program with it.

#include <string>

#include "agents/claude_config.h"
#include "core/text.h"

namespace velmo::claude_config {

bool is_discoverable_claude_model(std::string_view model_id) {
  const std::string lower = text::ascii_lower(model_id);
  return lower.find("claude") != std::string::npos || lower.find("anthropic") != std::string::npos;
}

}  // namespace velmo::claude_config
