// The edits of the Claude configuration without touching a file: what applying a key makes of a
// file, and what switching back then makes of it. The input is one JSON object, read as Claude
// Code's settings are (after a byte-order mark, when there is one), and taken as those settings,
// as Claude Desktop's library index and as its configuration; a part after a NUL byte, when
// there is one, is the baseline's copy (else the baseline is the input itself).
//
// Whatever the input: apply leaves the application's gateway selected, Claude Code no road to
// another key or a cloud provider, and the user's other members as they were; every result has
// a written form that reads back as itself, behind a byte-order mark too; and with the input as
// its own baseline, switching back gives the user every member they had (in another order, as
// swap removal leaves it), less an alias model that only the hub's root serves.

#include <string>
#include <string_view>

#include "agents/claude_config.h"
#include "core/json.h"
#include "core/text.h"
#include "fuzz_check.h"

using namespace velmo;
using json::ordered_json;

namespace {

constexpr std::string_view kToken = "sk-fuzz";

std::optional<ordered_json> parse_object(std::string_view text) {
  auto object =
      claude_config::parse_object("settings.json", text, claude_config::ByteOrderMark::Skipped);
  if (!object.has_value()) return std::nullopt;
  return std::move(object).value();
}

// The same members with equal values, in any order; so are the members of `unordered`, when
// both have that member as an object.
bool same_members(const ordered_json& a, const ordered_json& b, std::string_view unordered = {}) {
  if (a.size() != b.size()) return false;
  for (auto it = a.begin(); it != a.end(); ++it) {
    auto found = b.find(it.key());
    if (found == b.end()) return false;
    if (it.key() == unordered && it->is_object() && found->is_object()) {
      if (!same_members(*it, *found)) return false;
    } else if (*found != it.value()) {
      return false;
    }
  }
  return true;
}

bool is_alias_model(const ordered_json& settings) {
  auto model = settings.find("model");
  return model != settings.end() && model->is_string() &&
         model->get_ref<const std::string&>().starts_with(claude_config::kAliasPrefix);
}

// The written form reads back as the value, with one final line feed.
void check_written(const ordered_json& value) {
  auto text = claude_config::written_form(value);
  FUZZ_CHECK(text.has_value());
  FUZZ_CHECK(text->ends_with("}\n"));
  auto again = parse_object(*text);
  FUZZ_CHECK(again.has_value() && *again == value);
  auto marked = parse_object(std::string(text::kByteOrderMark) + *text);
  FUZZ_CHECK(marked.has_value() && *marked == value);
}

void check_settings(const ordered_json& input, const ordered_json& baseline,
                    claude_config::ClaudeCatalogScope scope, bool own_baseline) {
  const std::string gateway =
      claude_config::gateway_base_url("https://api.velmo.example/v1", scope);
  ordered_json settings = input;
  claude_config::apply_to_settings(settings, gateway, kToken);
  check_written(settings);
  const ordered_json& env = settings["env"];
  FUZZ_CHECK(env.is_object());
  FUZZ_CHECK(env.value("ANTHROPIC_BASE_URL", ordered_json()) == gateway);
  FUZZ_CHECK(env.value("ANTHROPIC_AUTH_TOKEN", ordered_json()) == kToken);
  FUZZ_CHECK(env.value("CLAUDE_CODE_ENABLE_GATEWAY_MODEL_DISCOVERY", ordered_json()) == "1");
  FUZZ_CHECK(claude_config::selects_application_gateway(ordered_json::object(), settings));
  FUZZ_CHECK(env.value("ANTHROPIC_API_KEY", ordered_json()) == "");
  FUZZ_CHECK(!settings.contains("apiKeyHelper"));
  for (std::string_view key : claude_config::MODEL_ENV_KEYS)
    FUZZ_CHECK(!env.contains(key));
  for (std::string_view key : claude_config::kCloudProviderVariables)
    FUZZ_CHECK(!env.contains(key));
  const bool model_dropped =
      scope == claude_config::ClaudeCatalogScope::Claude && is_alias_model(input);
  for (auto it = input.begin(); it != input.end(); ++it) {
    if (it.key() == "env" || it.key() == "apiKeyHelper") continue;
    if (it.key() == "model" && model_dropped) {
      FUZZ_CHECK(!settings.contains("model"));
      continue;
    }
    FUZZ_CHECK(settings.contains(it.key()) && settings[it.key()] == it.value());
  }

  ordered_json switched = settings;
  claude_config::switch_settings(switched, baseline);
  check_written(switched);
  auto input_env = input.find("env");
  if (!own_baseline || (input_env != input.end() && !input_env->is_object())) return;
  ordered_json expected = input;
  if (model_dropped) json::remove_member(expected, "model");
  FUZZ_CHECK(same_members(switched, expected, "env"));
}

bool lists_profile(const ordered_json& meta) {
  auto entries = meta.find("entries");
  if (entries == meta.end() || !entries->is_array()) return false;
  for (const ordered_json& entry : *entries) {
    if (entry.is_object() && entry.value("id", ordered_json()) == claude_config::PROFILE_ID) {
      return true;
    }
  }
  return false;
}

void check_meta(const ordered_json& input, const ordered_json& baseline, bool own_baseline) {
  ordered_json meta = input;
  claude_config::apply_to_meta(meta);
  check_written(meta);
  FUZZ_CHECK(meta["appliedId"] == claude_config::PROFILE_ID);
  FUZZ_CHECK(meta["entries"].back() ==
             (ordered_json{{"id", claude_config::PROFILE_ID}, {"name", "Velmo"}}));
  FUZZ_CHECK(claude_config::selects_application_gateway(meta, ordered_json::object()));

  ordered_json switched = meta;
  claude_config::switch_meta(switched, baseline);
  check_written(switched);
  FUZZ_CHECK(!lists_profile(switched));
  FUZZ_CHECK(switched.value("appliedId", ordered_json()) != claude_config::PROFILE_ID);
  // The user's own list comes back as it was.
  auto entries = input.find("entries");
  if (own_baseline && entries != input.end() && entries->is_array() && !lists_profile(input)) {
    FUZZ_CHECK(switched["entries"] == *entries);
  }
}

void check_desktop_config(const ordered_json& input, const ordered_json& baseline,
                          bool own_baseline) {
  ordered_json config = input;
  claude_config::apply_to_desktop_config(config);
  FUZZ_CHECK(config["deploymentMode"] == "3p");
  ordered_json switched = config;
  claude_config::switch_desktop_config(switched, baseline);
  check_written(switched);
  if (own_baseline) FUZZ_CHECK(same_members(switched, input));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  const std::size_t split = text.find('\0');
  const std::optional<ordered_json> input = parse_object(text.substr(0, split));
  if (!input) return 0;
  const bool own_baseline = split == std::string_view::npos;
  std::optional<ordered_json> baseline =
      own_baseline ? input : parse_object(text.substr(split + 1));
  if (!baseline) baseline = ordered_json::object();

  for (auto scope :
       {claude_config::ClaudeCatalogScope::Claude, claude_config::ClaudeCatalogScope::All})
    check_settings(*input, *baseline, scope, own_baseline);
  check_meta(*input, *baseline, own_baseline);
  check_desktop_config(*input, *baseline, own_baseline);
  return 0;
}
