// The two line walks of config.toml without touching a file: the text apply writes and the text
// switching back then writes. The input is the home's config.toml; a part after a NUL byte, when
// there is one, is the baseline's config.toml (else the baseline is the input itself). Whatever
// the input, apply either refuses it or writes text that parses, selects the application's
// provider and keeps every other entry of the user's as it was, and switching back either refuses
// or writes text that parses and selects that provider id only when the baseline did (the user's
// own provider, taken over and given back).

#include <sstream>
#include <string>
#include <string_view>

#include "agents/codex_config.h"
#include "agents/codex_toml.h"
#include "fuzz_check.h"

using namespace velmo;

namespace {

// The id apply would write under: the user's own when it is one the application takes over.
std::string provider_id_for(std::string_view config) {
  auto table = codex_toml::parse(config);
  if (!table.has_value()) return "velmo";
  std::optional<std::string> selected = (*table)["model_provider"].value_exact<std::string>();
  if (!selected || *selected == "openai" || *selected == "ollama" || *selected == "lmstudio" ||
      !codex_config::validate_provider_identity(*selected, "Velmo").has_value()) {
    return "velmo";
  }
  return *selected;
}

// One entry as text, so that values compare as written (a NaN equals itself).
std::string rendered(std::string_view key, const toml::node& value) {
  toml::table entry;
  entry.insert(key, value);
  std::ostringstream out;
  out << entry;
  return out.str();
}

// Every entry of the user's but the root selection, the discovery flag's table and the
// provider's own table holds what the user wrote.
void check_users_entries_kept(std::string_view config, const toml::table& applied,
                              std::string_view id) {
  auto original = codex_toml::parse(config);
  if (!original.has_value()) return;  // blank
  for (auto&& [key, value] : *original) {
    if (key == "model_provider" || key == "features") continue;
    if (key == "model_providers" && value.is_table()) {
      for (auto&& [provider, table] : *value.as_table()) {
        if (provider == id) continue;
        const toml::node* kept = applied["model_providers"][provider.str()].node();
        FUZZ_CHECK(kept != nullptr && rendered(provider, *kept) == rendered(provider, table));
      }
      continue;
    }
    const toml::node* kept = applied.get(key.str());
    FUZZ_CHECK(kept != nullptr && rendered(key, *kept) == rendered(key, value));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  const std::string_view input = fuzz::as_text(data, size);
  const std::size_t split = input.find('\0');
  const std::string_view config = input.substr(0, split);
  const std::string_view baseline =
      split == std::string_view::npos ? config : input.substr(split + 1);

  const std::string id = provider_id_for(config);
  auto applied = codex_config::applied_text(config, id, "https://api.velmo.example/v1",
                                            codex_config::CodexCatalogScope::Gpt, "sk-fuzz");
  if (!applied.has_value()) return 0;
  auto applied_table = codex_toml::parse(*applied);
  FUZZ_CHECK(applied_table.has_value());
  auto active = codex_config::active_velmo_provider(*applied_table);
  FUZZ_CHECK(active.has_value() && active->id == id);
  check_users_entries_kept(config, *applied_table, id);

  auto switched = codex_config::switched_text(*applied, id, baseline);
  if (!switched.has_value()) return 0;
  auto switched_table = codex_toml::parse(*switched);
  FUZZ_CHECK(switched_table.has_value());
  if (auto still = codex_config::active_velmo_provider(*switched_table); still && still->id == id) {
    auto baseline_table = codex_toml::parse(baseline);
    FUZZ_CHECK(baseline_table.has_value() &&
               (*baseline_table)["model_provider"].value_exact<std::string>() == id);
  }
  return 0;
}
