#pragma once

// Which model ids count as Claude models when a gateway discovers its models by itself.

#include <string_view>

namespace velmo::claude_config {

// Whether `model_id`, with ASCII letters lower-cased, contains "claude" or "anthropic".
bool is_discoverable_claude_model(std::string_view model_id);

}  // namespace velmo::claude_config
