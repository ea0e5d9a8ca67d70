/*
 * Checks which model ids count as discoverable Claude models through the models header, with the
 * same cases as the configuration text test.
 */
#include "agents/claude_models.h"

#include <gtest/gtest.h>

#include <string_view>

namespace velmo::claude_config {
namespace {

// Matching is by substring, in any case.
TEST(ClaudeModelsTest, AcceptsIdsNamingClaudeOrAnthropicInAnyCase) {
  struct Case {
    std::string_view id;
    bool discoverable;
  };
  const Case cases[] = {
      {"claude-sonnet-4-5", true},  {"us.anthropic.claude-3-haiku", true},
      {"Vendor/CLAUDE-Opus", true}, {"ANTHROPIC-proxy", true},
      {"my-Claudette", true},       {"gpt-5", false},
      {"clau-de", false},           {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(is_discoverable_claude_model(c.id), c.discoverable);
  }
}

}  // namespace
}  // namespace velmo::claude_config
