/*
 * Lower-cases a model id's ASCII letters, leaving other bytes unchanged, then looks for "claude"
 * or "anthropic" anywhere in it.
 */
#include "agents/claude_models.h"

#include <string>

namespace velmo::claude_config {

bool is_discoverable_claude_model(std::string_view model_id) {
  std::string lower(model_id);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower.find("claude") != std::string::npos || lower.find("anthropic") != std::string::npos;
}

}  // namespace velmo::claude_config
