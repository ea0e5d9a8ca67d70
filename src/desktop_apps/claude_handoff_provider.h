#pragma once

// Launcher mode: Claude Desktop's provider settings for a conversation that belongs to it.
//
// Claude Desktop runs its own engines against the API provider of its configuration library.
// When the phone continues one of its conversations, the engine launcher mode starts must talk
// to the same gateway, with the same key and models. Only gateway profiles give a provider;
// with anything else the engine runs with the arguments and environment it was given.
//
// Claude Desktop's session files and configuration library belong to Claude Desktop: only the
// fields named here are read, and nothing is ever written or logged. Every unreadable folder or
// file and every invalid document is passed over.

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"
#include "core/process.h"

namespace velmo::claude_handoff {

// Whether the session is one of Claude Desktop's: the conversation's model (when Claude
// Desktop's session file names one) and the data folder it belongs to.
struct DesktopConversation {
  std::optional<std::string> model;
  std::filesystem::path data_root;
};

std::optional<DesktopConversation> desktop_conversation(std::string_view session);

// The first `entrypoint` text among the transcript's first 200 lines; reading stops at a line
// that cannot be read or is not UTF-8.
std::optional<std::string> transcript_entrypoint(const std::filesystem::path& transcript);

// The profile that `configLibrary/_meta.json` of a data folder names as applied.
std::optional<json::ordered_json> applied_profile(const std::filesystem::path& data_root);

struct DesktopProvider {
  std::string base_url;
  std::string api_key;
  std::string auth_env;  // "ANTHROPIC_API_KEY" or "ANTHROPIC_AUTH_TOKEN"
  std::vector<std::string> models;
  std::optional<std::string> model;  // the conversation's own model
  bool discovery = false;

  // A provider from a gateway profile; none for anything else.
  static std::optional<DesktopProvider> from_profile(const json::ordered_json& profile,
                                                     std::optional<std::string> model);

  // Whether the gateway serves `name` (an alias, a discovered Claude model, a listed model).
  bool offers(std::string_view name) const;
  // The conversation's model when offered, else the first listed model.
  std::optional<std::string> default_model() const;

  // The engine arguments with every model request the gateway cannot serve replaced by the
  // default model, a default model added when none was asked for, and the listed models passed
  // as managed settings.
  std::vector<std::string> engine_arguments(std::span<const std::string> args) const;
  // Points the engine at the gateway with the key, and clears the model variables it inherits.
  void apply_environment(process::Environment& env) const;
};

}  // namespace velmo::claude_handoff
