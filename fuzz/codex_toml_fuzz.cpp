// The format-keeping TOML editor over any text: an edit either succeeds, leaving text that
// parses and holds the change, or is refused and leaves the text exactly as it was.

#include <string>

#include "agents/codex_toml.h"
#include "fuzz_check.h"

using namespace velmo;

namespace {

struct Edit {
  enum class Kind { Set, Remove, RemoveWithTable, RemoveIfEmpty } kind;
  std::string_view name;
  std::string_view key;
  std::string_view value;
};

// The application's own edits, and a few that reach the other forms a table can take.
constexpr Edit kEdits[] = {
    {Edit::Kind::Set, "features", "api_key_model_discovery", "true"},
    {Edit::Kind::Set, "model_providers", "velmo", R"({ name = "Velmo", wire_api = "responses" })"},
    {Edit::Kind::Set, "profiles", "default", R"("o3")"},
    {Edit::Kind::Set, "mcp_servers", "env", "{}"},
    {Edit::Kind::Remove, "features", "api_key_model_discovery", {}},
    {Edit::Kind::Remove, "model_providers", "velmo", {}},
    {Edit::Kind::RemoveWithTable, "features", "api_key_model_discovery", {}},
    {Edit::Kind::RemoveIfEmpty, "features", {}, {}},
    {Edit::Kind::RemoveIfEmpty, "model_providers", {}, {}},
};

const toml::node* find(const toml::table& root, std::string_view name, std::string_view key) {
  const toml::table* table = root[name].as_table();
  return table != nullptr ? table->get(key) : nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  const std::string text(fuzz::as_text(data, size));
  for (const Edit& edit : kEdits) {
    // Parsed afresh for each edit: a copied document has lost the parser's source positions.
    auto parsed = codex_toml::Document::parse(text);
    if (!parsed.has_value()) return 0;
    codex_toml::Document& document = *parsed;
    (void)document.root_table_form(edit.name);
    Result<void> done = ok();
    switch (edit.kind) {
      case Edit::Kind::Set:
        done = document.set_in_root_table(edit.name, edit.key, edit.value);
        break;
      case Edit::Kind::Remove:
        done = document.remove_from_root_table(edit.name, edit.key);
        break;
      case Edit::Kind::RemoveWithTable:
        done = document.remove_from_root_table(edit.name, edit.key,
                                               codex_toml::Document::EmptyTable::Remove);
        break;
      case Edit::Kind::RemoveIfEmpty:
        done = document.remove_root_table_if_empty(edit.name);
        break;
    }
    if (!done.has_value()) {
      FUZZ_CHECK(document.text() == text);
      continue;
    }
    auto reread = codex_toml::parse(document.text());
    FUZZ_CHECK(reread.has_value());
    switch (edit.kind) {
      case Edit::Kind::Set:
        FUZZ_CHECK(find(*reread, edit.name, edit.key) != nullptr);
        break;
      case Edit::Kind::Remove:
      case Edit::Kind::RemoveWithTable:
        FUZZ_CHECK(find(*reread, edit.name, edit.key) == nullptr);
        break;
      case Edit::Kind::RemoveIfEmpty:
        break;
    }
  }
  return 0;
}
