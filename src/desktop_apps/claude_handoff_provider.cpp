/*
 * Decides whether a session is one of Claude Desktop's and turns the profile its configuration
 * library applies into gateway settings for the engine. desktop_conversation finds the data
 * folder, first through a session file whose cliSessionId matches and else through the
 * transcript's entrypoint. applied_profile reads the profile that folder's library marks as
 * applied, and DesktopProvider::from_profile keeps only gateway profiles. engine_arguments and
 * apply_environment then rewrite the engine's command line and environment, with offers and
 * default_model deciding which model requests stand.
 */
#include "desktop_apps/claude_handoff_provider.h"

#include <fcntl.h>

#include <system_error>

#include "agents/claude_config.h"
#include "core/fs.h"
#include "core/text.h"
#include "desktop_apps/claude_handoff.h"
#include "desktop_apps/claude_handoff_run.h"

namespace velmo::claude_handoff {
namespace {

namespace stdfs = std::filesystem;

// Caps the lines read while looking for an entrypoint, so a transcript without one is not read to
// its end; lines that are not JSON still count toward it.
constexpr std::size_t kEntrypointLines = 200;

// None for a file that is missing, not regular or unreadable, and for bytes that do not parse;
// otherwise the parsed root is moved out.
std::optional<json::ordered_json> read_json(const stdfs::path& path) {
  auto bytes = read_regular_file(path);
  if (!bytes) return std::nullopt;
  auto document = json::parse(*bytes);
  if (!document.has_value()) return std::nullopt;
  return std::move(*document).take_root();
}

const json::ordered_json* member(const json::ordered_json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::optional<std::string> string_member(const json::ordered_json& object, std::string_view key) {
  const json::ordered_json* value = member(object, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

bool is_profile_id(std::string_view id) {
  for (char c : id) {
    const bool allowed =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!allowed) return false;
  }
  return true;
}

// The session file of Claude Desktop that names the session.
std::optional<DesktopConversation> from_session_files(std::string_view session) {
  // Walks exactly three levels below claude-code-sessions in each data folder, in the roots'
  // order; the first .json whose string cliSessionId equals the session wins, and a missing or
  // non-string model leaves the model empty.
  for (const stdfs::path& root : desktop_data_roots()) {
    for (const stdfs::path& first : folder_entries(root / "claude-code-sessions")) {
      for (const stdfs::path& second : folder_entries(first)) {
        for (const stdfs::path& file : folder_entries(second)) {
          if (file.extension() != ".json") continue;
          auto document = read_json(file);
          if (!document || string_member(*document, "cliSessionId") != session) continue;
          return DesktopConversation{string_member(*document, "model"), root};
        }
      }
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> transcript_entrypoint(const stdfs::path& transcript) {
  const fs::UniqueFd fd = open_regular_file(transcript);
  if (!fd) return std::nullopt;
  LineReader reader(fd_source(fd.get()));
  for (std::size_t count = 0; count < kEntrypointLines; ++count) {
    auto line = reader.next();
    // An empty outer or inner result from the reader, or a line that is not UTF-8, ends the search
    // with none instead of skipping ahead.
    if (!line.has_value() || !*line || !text::is_valid_utf8(**line)) return std::nullopt;
    auto document = json::parse(**line);
    if (!document.has_value()) continue;
    if (auto entrypoint = string_member(document->root(), "entrypoint")) return entrypoint;
  }
  return std::nullopt;
}

std::optional<DesktopConversation> desktop_conversation(std::string_view session) {
  if (auto found = from_session_files(session)) return found;

  auto transcript = find_transcript(session);
  if (!transcript) return std::nullopt;
  auto entrypoint = transcript_entrypoint(*transcript);
  if (!entrypoint || !entrypoint->starts_with("claude-desktop")) return std::nullopt;
  // The folder is picked by the entrypoint's suffix: "claude-desktop-3p" gives "Claude-3p",
  // "claude-desktop" gives "Claude". That folder must also exist as a directory, and this route
  // never yields a model.
  const std::string_view wanted = entrypoint->ends_with("-3p") ? "Claude-3p" : "Claude";
  for (const stdfs::path& root : desktop_data_roots()) {
    std::error_code ec;
    if (root.filename() == wanted && stdfs::is_directory(root, ec)) {
      return DesktopConversation{std::nullopt, root};
    }
  }
  return std::nullopt;
}

std::optional<json::ordered_json> applied_profile(const stdfs::path& data_root) {
  const stdfs::path library = data_root / "configLibrary";
  auto meta = read_json(library / "_meta.json");
  if (!meta) return std::nullopt;
  auto id = string_member(*meta, "appliedId");
  // The id becomes a file name: only letters, digits and "-" keep it inside the library.
  if (!id || !is_profile_id(*id)) return std::nullopt;
  return read_json(library / (*id + ".json"));
}

std::optional<DesktopProvider> DesktopProvider::from_profile(const json::ordered_json& profile,
                                                             std::optional<std::string> model) {
  // Any other or missing inferenceProvider, or a non-string URL or key, gives no provider, so the
  // engine keeps the arguments and environment it was given.
  if (string_member(profile, "inferenceProvider") != "gateway") return std::nullopt;
  auto base_url = string_member(profile, "inferenceGatewayBaseUrl");
  auto api_key = string_member(profile, "inferenceGatewayApiKey");
  if (!base_url || !api_key) return std::nullopt;
  DesktopProvider provider;
  provider.base_url = text::trim(*base_url);
  provider.api_key = text::trim(*api_key);
  if (provider.base_url.empty() || provider.api_key.empty()) return std::nullopt;

  const auto scheme = string_member(profile, "inferenceGatewayAuthScheme");
  // Only these three spellings pick the API-key variable; any other scheme, or none, sends the key
  // as an auth token.
  const bool api_key_scheme = scheme == "api-key" || scheme == "x-api-key" || scheme == "x_api_key";
  provider.auth_env = api_key_scheme ? "ANTHROPIC_API_KEY" : "ANTHROPIC_AUTH_TOKEN";

  // Entries without a string name, or whose name is blank after trimming, are skipped; the kept
  // names are stored trimmed.
  if (const json::ordered_json* models = member(profile, "inferenceModels");
      models != nullptr && models->is_array()) {
    for (const json::ordered_json& entry : *models) {
      auto name = string_member(entry, "name");
      if (!name) continue;
      std::string_view trimmed = text::trim(*name);
      if (!trimmed.empty()) provider.models.emplace_back(trimmed);
    }
  }
  const json::ordered_json* discovery = member(profile, "modelDiscoveryEnabled");
  // Discovery counts only when no model is listed and the flag is a real boolean true; a listed
  // set always wins over it.
  provider.discovery = provider.models.empty() && discovery != nullptr && discovery->is_boolean() &&
                       discovery->get<bool>();
  provider.model = std::move(model);
  return provider;
}

// Matches case-insensitively after trimming and stripping every trailing "[1m]": " Opus[1m] "
// becomes "opus", an alias, so it is offered.
bool DesktopProvider::offers(std::string_view name) const {
  std::string_view trimmed = text::trim(name);
  while (trimmed.ends_with("[1m]"))
    trimmed.remove_suffix(4);
  const std::string normalised = text::ascii_lower(trimmed);

  for (std::string_view alias :
       {"best", "opus", "haiku", "fable", "sonnet", "mythos", "default", "opusplan"}) {
    if (normalised == alias) return true;
  }
  // Names with this prefix are decided here alone, never by the list: they are offered only with
  // discovery on and a base URL ending in "/v1/claude" once trailing slashes go, so
  // ".../v1/claude/" qualifies.
  if (normalised.starts_with("velmo-claude-")) {
    std::string_view base = base_url;
    while (base.ends_with('/'))
      base.remove_suffix(1);
    return discovery && base.ends_with("/v1/claude");
  }
  if (discovery && claude_config::is_discoverable_claude_model(normalised)) return true;
  for (const std::string& listed : models) {
    if (text::ascii_lower(listed) == normalised) return true;
  }
  return false;
}

std::optional<std::string> DesktopProvider::default_model() const {
  // The first listed model is returned even when the conversation named a model the gateway does
  // not offer; with no list and no offered model there is no default.
  if (model && offers(*model)) return model;
  if (!models.empty()) return models.front();
  return std::nullopt;
}

// Each "--model value" and "--model=value" is replaced in place. With models ["m1"] and no
// conversation model, "--model gpt-x" becomes "--model m1"; when neither the request nor a default
// is offered, the flag is dropped. Other arguments pass through byte for byte.
std::vector<std::string> DesktopProvider::engine_arguments(
    std::span<const std::string> args) const {
  const std::optional<std::string> fallback = default_model();
  std::vector<std::string> out;
  bool emitted_model = false;
  auto emit = [&](const std::optional<std::string>& requested) {
    const std::optional<std::string>& chosen =
        requested && offers(*requested) ? requested : fallback;
    if (!chosen) return;
    out.emplace_back("--model");
    out.push_back(*chosen);
    emitted_model = true;
  };

  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string arg = text::from_utf8_lossy(args[i]);
    if (arg == "--model") {
      std::optional<std::string> requested;
      if (i + 1 < args.size()) requested = text::from_utf8_lossy(args[++i]);
      emit(requested);
    } else if (arg.starts_with("--model=")) {
      emit(arg.substr(std::string_view("--model=").size()));
    } else {
      out.push_back(args[i]);
    }
  }
  // Appended only when no --model was written above, so an offered request is never doubled.
  if (!emitted_model && fallback) {
    out.emplace_back("--model");
    out.push_back(*fallback);
  }

  if (!models.empty()) {
    static constexpr std::string_view kManaged[] = {"--managed-settings"};
    if (!has_flag(out, kManaged)) {
      json::ordered_json settings = json::ordered_json::object();
      settings["availableModels"] = models;
      // Model names come from a parsed document, so they are valid UTF-8 and always write.
      if (auto compact = json::write_compact(settings); compact.has_value()) {
        out.emplace_back(kManaged[0]);
        out.push_back(std::move(*compact));
      }
    }
  }
  return out;
}

void DesktopProvider::apply_environment(process::Environment& env) const {
  // The per-family model variables are set to empty rather than removed, while the general model
  // variables and both credential variables are removed, so afterwards only auth_env carries the
  // key.
  for (const char* name : {"ANTHROPIC_DEFAULT_SONNET_MODEL", "ANTHROPIC_DEFAULT_OPUS_MODEL",
                           "ANTHROPIC_DEFAULT_HAIKU_MODEL", "ANTHROPIC_DEFAULT_FABLE_MODEL",
                           "ANTHROPIC_DEFAULT_MYTHOS_MODEL"}) {
    env.set(name, "");
  }
  for (const char* name : {"ANTHROPIC_MODEL", "ANTHROPIC_SMALL_FAST_MODEL", "ANTHROPIC_API_KEY",
                           "ANTHROPIC_AUTH_TOKEN"}) {
    env.unset(name);
  }
  env.set("ANTHROPIC_BASE_URL", base_url);
  env.set(auth_env, api_key);
  env.set("CLAUDE_CODE_PROVIDER_MANAGED_BY_HOST", "1");
  env.set("CLAUDE_CODE_HOST_AUTH_ENV_VAR", auth_env);
  if (discovery) env.set("CLAUDE_CODE_ENABLE_GATEWAY_MODEL_DISCOVERY", "1");
}

}  // namespace velmo::claude_handoff
