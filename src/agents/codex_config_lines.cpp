// The line editor of config.toml: the two line walks of applying a key and switching back, the
// TOML edits after them, and the small text functions they are made of.

#include <algorithm>
#include <array>
#include <functional>
#include <set>
#include <utility>

#include "agents/codex_config.h"
#include "agents/codex_config_internal.h"
#include "agents/codex_toml.h"
#include "core/text.h"

namespace velmo {
namespace codex_config {
namespace {

using text::kByteOrderMark;

constexpr std::string_view kDiscoveryKey = "api_key_model_discovery";
constexpr std::string_view kFeatures = "features";
constexpr std::string_view kWireApi = "responses";
constexpr std::string_view kActorHeader = "x-openai-actor-authorization";
constexpr std::string_view kActorValue = "local-image-extension";
constexpr std::array<std::string_view, 3> kBuiltInProviders = {"openai", "ollama", "lmstudio"};

constexpr std::string_view kMergePrefix = "现有 Codex config.toml 无法安全合并：";
constexpr std::string_view kInlineProviders =
    "现有 Codex 配置使用了内联 model_providers，无法安全合并 Velmo 配置。";
constexpr std::string_view kBadIdentity = "Velmo Codex Provider 标识无效。";
constexpr std::string_view kFeaturesNotTable = "Codex 的 features 配置必须是表。";

// The root keys apply adds when the configuration has no root assignment of them, in order.
struct CodexDefault {
  std::string_view key;
  std::string_view string_value;  // unused for the boolean
  bool is_boolean;
};
constexpr std::array<CodexDefault, 5> kDefaults = {{
    {"model", "gpt-5.6-sol", false},
    {"review_model", "gpt-5.6-sol", false},
    {"model_reasoning_effort", "low", false},
    {"disable_response_storage", {}, true},
    {"network_access", "enabled", false},
}};

std::string written_value(const CodexDefault& entry) {
  return entry.is_boolean ? std::string("true") : toml_string(entry.string_value);
}

// Same TOML type and value as the default.
bool holds_default(const toml::table& config, const CodexDefault& entry) {
  const toml::node* node = config.get(entry.key);
  if (node == nullptr) return false;
  if (entry.is_boolean) return node->is_boolean() && node->as_boolean()->get();
  return node->is_string() && node->as_string()->get() == entry.string_value;
}

AppError merge_error(const AppError& parser_error) {
  return AppError::invalid(std::string(kMergePrefix) + parser_error.detail());
}

std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  std::size_t start = 0;
  for (std::size_t at = text.find(from); at != std::string_view::npos;
       at = text.find(from, start)) {
    out.append(text.substr(start, at - start)).append(to);
    start = at + from.size();
  }
  out.append(text.substr(start));
  return out;
}

std::string_view line_ending_of(std::string_view text) {
  return text.find("\r\n") != std::string_view::npos ? "\r\n" : "\n";
}

// Lines split at each line feed; a final line feed does not start an empty line.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t feed = text.find('\n', start);
    if (feed == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, feed - start));
    start = feed + 1;
  }
  return lines;
}

bool is_blank(std::string_view line) {
  return text::trim(line).empty();
}

enum class HeaderKind { None, Table, ArrayOfTables };

// A `[table]` or `[[array]]` header line (trimmed), as the line walks recognise them.
HeaderKind header_kind(std::string_view trimmed) {
  if (trimmed.starts_with("[[")) {
    return trimmed.size() >= 4 && trimmed.ends_with("]]") ? HeaderKind::ArrayOfTables
                                                          : HeaderKind::None;
  }
  return trimmed.starts_with('[') && trimmed.ends_with(']') ? HeaderKind::Table : HeaderKind::None;
}

std::string_view header_name(std::string_view trimmed, HeaderKind kind) {
  const std::size_t brackets = kind == HeaderKind::ArrayOfTables ? 2 : 1;
  return text::trim(trimmed.substr(brackets, trimmed.size() - 2 * brackets));
}

// The provider's table or one of its sub-tables.
bool names_provider_table(std::string_view name, std::string_view provider_id) {
  const std::string table = "model_providers." + std::string(provider_id);
  return name == table || name.starts_with(table + ".");
}

// The key of a root `key = value` line: the text before the first "=", trimmed, then without
// the quotes around it.
std::string_view assignment_key(std::string_view trimmed) {
  std::string_view key = text::trim(trimmed.substr(0, trimmed.find('=')));
  while (!key.empty() && (key.front() == '"' || key.front() == '\''))
    key.remove_prefix(1);
  while (!key.empty() && (key.back() == '"' || key.back() == '\''))
    key.remove_suffix(1);
  return key;
}

bool is_root_assignment(bool in_root, std::string_view trimmed) {
  return in_root && !trimmed.empty() && !trimmed.starts_with('#') &&
         trimmed.find('=') != std::string_view::npos;
}

std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& line : lines)
    out.append(line).append("\n");
  return out;
}

// Lines on their way into a text, each with the line of the read text that it holds unchanged
// (from 1), or 0 when it is new or changed: what lets the TOML edit after a line walk find its
// place by the positions of the read text's parse.
struct WrittenLines {
  std::vector<std::string> lines;
  std::vector<std::size_t> origins;

  void add(std::string line, std::size_t origin = 0) {
    lines.push_back(std::move(line));
    origins.push_back(origin);
  }
  void add_new(std::vector<std::string> added) {
    for (std::string& line : added)
      add(std::move(line));
  }
  void add_all(WrittenLines&& other) {
    lines.insert(lines.end(), std::make_move_iterator(other.lines.begin()),
                 std::make_move_iterator(other.lines.end()));
    origins.insert(origins.end(), other.origins.begin(), other.origins.end());
  }
  void insert_front(std::string line) {
    lines.insert(lines.begin(), std::move(line));
    origins.insert(origins.begin(), 0);
  }
  void trim_blank_start() {
    const auto first = std::find_if_not(lines.begin(), lines.end(),
                                        [](const std::string& line) { return is_blank(line); });
    origins.erase(origins.begin(), origins.begin() + (first - lines.begin()));
    lines.erase(lines.begin(), first);
  }
  void trim_blank_end() {
    while (!lines.empty() && is_blank(lines.back()))
      lines.pop_back();
    origins.resize(lines.size());
  }
  bool empty() const { return lines.empty(); }
};

bool is_built_in_provider(std::string_view id) {
  return std::find(kBuiltInProviders.begin(), kBuiltInProviders.end(), id) !=
         kBuiltInProviders.end();
}

}  // namespace

std::string_view catalog_suffix(CodexCatalogScope scope) {
  return scope == CodexCatalogScope::Gpt ? "/models?catalog=gpt" : "/models";
}

// Blank text is an empty configuration, as for `validate_config_toml`.
ParsedConfig parse_config(std::string text) {
  ParsedConfig config;
  config.text = std::move(text);
  if (text::trim(config.text).empty()) {
    config.table.emplace();
    return config;
  }
  auto table = codex_toml::parse(config.text);
  if (table.has_value()) {
    config.table = std::move(table).value();
  } else {
    config.error = table.error();
  }
  return config;
}

Result<void> check_config(const ParsedConfig& config) {
  if (config.error) return merge_error(*config.error);
  return ok();
}

bool selects_application_provider(const ParsedConfig& config) {
  return config.table && active_velmo_provider(*config.table).has_value();
}

bool may_select_application_provider(std::string_view text) {
  return text.find('\\') != std::string_view::npos ||
         text.find(kActorValue) != std::string_view::npos;
}

const ParsedConfig& no_baseline() {
  static const ParsedConfig empty = parse_config({});
  return empty;
}

namespace {

// A config.toml text as both line walks read it: without a byte-order mark, with "\n" line
// ends, split into lines, and each line marked when it continues a multi-line string or array
// (such a line is text, never a header or an assignment). A statement is a line that does not
// continue anything together with the lines that continue it.
class ConfigLines {
 public:
  explicit ConfigLines(const ParsedConfig& config) {
    std::string_view text = config.text;
    m_bom = text.starts_with(kByteOrderMark);
    if (m_bom) text.remove_prefix(kByteOrderMark.size());
    m_text = replace_all(text, "\r\n", "\n");
    m_lines = split_lines(m_text);
    if (config.table) {
      m_continuation = codex_toml::continuation_lines(*config.table, m_lines.size());
      m_table_starts = codex_toml::table_start_lines(*config.table, m_lines.size());
    } else {
      m_continuation.assign(m_lines.size(), false);
      m_table_starts.assign(m_lines.size(), false);
    }
  }
  ConfigLines(const ConfigLines&) = delete;
  ConfigLines& operator=(const ConfigLines&) = delete;

  bool bom() const { return m_bom; }
  std::size_t size() const { return m_lines.size(); }
  std::string_view line(std::size_t i) const { return m_lines[i]; }
  // The first line after the statement that begins at line `i`.
  std::size_t statement_end(std::size_t i) const {
    std::size_t end = i + 1;
    while (end < m_lines.size() && m_continuation[end])
      ++end;
    return end;
  }
  // Whether line `i` is a header, however it is written (one with a comment after it is not a
  // header to the line walks' text tests).
  bool is_header(std::size_t i) const {
    return m_table_starts[i] && text::trim(m_lines[i]).starts_with('[');
  }
  void append_statement(std::size_t begin, std::size_t end, WrittenLines& out) const {
    for (std::size_t i = begin; i < end; ++i)
      out.add(std::string(m_lines[i]), i + 1);
  }

 private:
  bool m_bom = false;
  std::string m_text;
  std::vector<std::string_view> m_lines;  // into m_text
  std::vector<bool> m_continuation;
  std::vector<bool> m_table_starts;
};
}  // namespace

// The provider id apply writes under (the configuration is valid).
std::string choose_provider_id(const ParsedConfig& config) {
  if (text::trim(config.text).empty() || !config.table) return std::string(kProviderId);
  std::optional<std::string> selected =
      (*config.table)["model_provider"].value_exact<std::string>();
  if (!selected || *selected == kProviderId || is_built_in_provider(*selected)) {
    return std::string(kProviderId);
  }
  if (!validate_provider_identity(*selected, kProviderName).has_value()) {
    return std::string(kProviderId);
  }
  return *selected;
}

namespace {

void append_provider_block(std::vector<std::string>& lines, const ProviderBlock& block) {
  lines.push_back("[model_providers." + std::string(block.id) + "]");
  lines.push_back("name = " + toml_string(block.name));
  lines.push_back("base_url = " + toml_string(block.base_url));
  lines.push_back("model_catalog_url = " + toml_string(std::string(block.base_url) +
                                                       std::string(catalog_suffix(block.scope))));
  lines.push_back("wire_api = " + toml_string(kWireApi));
  lines.push_back("experimental_bearer_token = " + toml_string(block.bearer_token));
  lines.push_back("requires_openai_auth = false");
  lines.push_back("http_headers = { " + toml_string(kActorHeader) + " = " +
                  toml_string(kActorValue) + " }");
}

// The line edit of apply: the old table of the provider goes, the root `model_provider`
// selects it, missing defaults go on top, and the block goes at the end. Answers the lines of a
// text with "\n" line ends and without a byte-order mark.
Result<WrittenLines> edit_lines_for_apply(const ConfigLines& lines, const ProviderBlock& block) {
  bool in_root = true;
  bool skipping = false;
  bool provider_replaced = false;
  WrittenLines kept;
  std::set<std::string, std::less<>> root_keys;
  for (std::size_t i = 0, end = 0; i < lines.size(); i = end) {
    end = lines.statement_end(i);
    const std::string_view line = lines.line(i);
    const std::string_view trimmed = text::trim(line);
    if (in_root && trimmed.starts_with("model_providers") &&
        trimmed.find('=') != std::string_view::npos) {
      return AppError::invalid(std::string(kInlineProviders));
    }
    // Any header ends a dropped table and the root section: the lines after it are the keys of
    // the user's table (a profile's own `model_provider`, say), never root assignments.
    if (const HeaderKind header = header_kind(trimmed); header != HeaderKind::None) {
      skipping = names_provider_table(header_name(trimmed, header), block.id);
      if (!skipping) lines.append_statement(i, end, kept);
      in_root = false;
    } else if (lines.is_header(i)) {
      // A header the text tests do not take for one (a comment follows it) ends them too.
      skipping = false;
      in_root = false;
      lines.append_statement(i, end, kept);
    } else if (trimmed.empty()) {
      if (!skipping) lines.append_statement(i, end, kept);
    } else if (skipping) {
      continue;
    } else if (is_root_assignment(in_root, trimmed)) {
      std::string key(assignment_key(trimmed));
      if (key == "model_provider") {
        // A multi-line value goes with the line that began it.
        kept.add(replace_assignment(line, toml_string(block.id)));
        provider_replaced = true;
      } else {
        lines.append_statement(i, end, kept);
      }
      root_keys.insert(std::move(key));
    } else {
      lines.append_statement(i, end, kept);
    }
  }

  std::vector<std::string> top;
  if (!provider_replaced) top.push_back("model_provider = " + toml_string(block.id));
  for (const CodexDefault& entry : kDefaults) {
    append_missing_top_level(top, root_keys, entry.key, written_value(entry));
  }
  if (!top.empty() && !kept.empty()) top.emplace_back();
  WrittenLines out;
  out.add_new(std::move(top));
  out.add_all(std::move(kept));
  out.trim_blank_end();
  std::vector<std::string> bottom;
  if (!out.empty()) bottom.emplace_back();
  append_provider_block(bottom, block);
  out.add_new(std::move(bottom));
  return out;
}

// The sections of a provider's table and its sub-tables as a configuration holds them: each
// header line with everything up to the next header, in the order they stand.
std::vector<std::string> provider_sections(const ConfigLines& lines, std::string_view provider_id) {
  WrittenLines sections;
  bool taking = false;
  for (std::size_t i = 0, end = 0; i < lines.size(); i = end) {
    end = lines.statement_end(i);
    const std::string_view trimmed = text::trim(lines.line(i));
    if (const HeaderKind header = header_kind(trimmed); header != HeaderKind::None) {
      taking = names_provider_table(header_name(trimmed, header), provider_id);
    } else if (lines.is_header(i)) {
      taking = false;
    }
    if (taking) lines.append_statement(i, end, sections);
  }
  sections.trim_blank_end();
  return std::move(sections.lines);
}

// The edit of the discovery flag in a text a line walk wrote: planned on the positions of the
// read text's parse (`planned`), else, where that cannot be, made on a parse of the walk's text
// by `edit`, which also gives the refusals their order (a text that does not parse comes before
// a `features` that is not a table).
Result<std::string> edit_flag(const codex_toml::Reassembled& walked, Result<std::string> planned,
                              const std::function<Result<void>(codex_toml::Document&)>& edit) {
  if (planned.has_value()) return planned;
  auto document = codex_toml::Document::parse(walked.text());
  if (!document.has_value()) return merge_error(document.error());
  VELMO_TRY(edit(*document));
  return document->text();
}

// The one parse of the text an operation is about to write, which keeps an invalid file from
// ever being written. Its refusal names the first of `steps` that does not parse, the texts the
// edit went through (as their own parses once reported it), and else the text itself.
Result<ParsedConfig> parse_written(std::string text, const std::vector<std::string_view>& steps) {
  ParsedConfig written = parse_config(std::move(text));
  if (!written.error) return written;
  for (std::string_view step : steps) {
    auto parsed = codex_toml::parse(step);
    if (!parsed.has_value()) return merge_error(parsed.error());
  }
  return merge_error(*written.error);
}

}  // namespace

std::optional<ActiveProvider> active_velmo_provider(const toml::table& config) {
  std::optional<std::string> id = config["model_provider"].value_exact<std::string>();
  if (!id) return std::nullopt;
  const toml::table* providers = config["model_providers"].as_table();
  if (providers == nullptr || !providers->contains(*id)) return std::nullopt;
  const toml::table* provider = (*providers)[*id].as_table();
  if (provider == nullptr) return std::nullopt;

  std::optional<std::string> base_url = (*provider)["base_url"].value_exact<std::string>();
  if (!base_url || !text::trim_start(*base_url).starts_with("https://")) return std::nullopt;
  const toml::node* wire_api = provider->get("wire_api");
  if (wire_api == nullptr || !wire_api->is_string() || wire_api->as_string()->get() != kWireApi) {
    return std::nullopt;
  }
  const toml::node* token = provider->get("experimental_bearer_token");
  if (token == nullptr || !token->is_string() || text::trim(token->as_string()->get()).empty()) {
    return std::nullopt;
  }
  const toml::node* requires_auth = provider->get("requires_openai_auth");
  if (requires_auth == nullptr || !requires_auth->is_boolean() ||
      requires_auth->as_boolean()->get()) {
    return std::nullopt;
  }
  const toml::node* header = (*provider)["http_headers"][kActorHeader].node();
  if (header == nullptr || !header->is_string() || header->as_string()->get() != kActorValue) {
    return std::nullopt;
  }
  return ActiveProvider{*id, provider};
}

Result<void> validate_config_toml(std::string_view text) {
  if (text::trim(text).empty()) return ok();
  auto parsed = codex_toml::parse(text);
  if (!parsed.has_value()) return merge_error(parsed.error());
  return ok();
}

Result<void> validate_provider_identity(std::string_view id, std::string_view name) {
  const bool id_ok = !id.empty() && std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
  });
  if (!id_ok || text::trim(name).empty()) return AppError::invalid(std::string(kBadIdentity));
  return ok();
}

std::string toml_string(std::string_view text) {
  std::string escaped = replace_all(text, "\\", "\\\\");
  escaped = replace_all(escaped, "\"", "\\\"");
  escaped = replace_all(escaped, "\n", "\\n");
  escaped = replace_all(escaped, "\r", "\\r");
  escaped = replace_all(escaped, "\t", "\\t");
  return "\"" + escaped + "\"";
}

std::string replace_assignment(std::string_view line, std::string_view value) {
  const std::size_t equals = line.find('=');
  if (equals == std::string_view::npos) return std::string(line);
  std::string_view rest = line.substr(equals + 1);

  enum class Quote { None, Double, Single };
  Quote quote = Quote::None;
  bool escaped = false;
  std::optional<std::size_t> comment;
  for (std::size_t i = 0; i < rest.size() && !comment; ++i) {
    const char c = rest[i];
    switch (quote) {
      case Quote::None:
        if (c == '"') quote = Quote::Double;
        if (c == '\'') quote = Quote::Single;
        if (c == '#') comment = i;
        break;
      case Quote::Double:
        if (escaped) {
          escaped = false;
        } else if (c == '\\') {
          escaped = true;
        } else if (c == '"') {
          quote = Quote::None;
        }
        break;
      case Quote::Single:
        if (c == '\'') quote = Quote::None;
        break;
    }
  }

  std::string out(line.substr(0, equals));
  out.append("= ").append(value);
  if (comment) out.append(" ").append(rest.substr(*comment));
  return out;
}

void append_missing_top_level(std::vector<std::string>& lines,
                              const std::set<std::string, std::less<>>& root_keys,
                              std::string_view key, std::string_view value) {
  if (root_keys.contains(key)) return;
  lines.push_back(std::string(key) + " = " + std::string(value));
}

Result<void> set_model_discovery(codex_toml::Document& document, bool flag) {
  if (document.root_table_form(kFeatures) == codex_toml::TableForm::NotTable) {
    return AppError::invalid(std::string(kFeaturesNotTable));
  }
  auto set = document.set_in_root_table(kFeatures, kDiscoveryKey, flag ? "true" : "false");
  if (!set.has_value()) return merge_error(set.error());
  return ok();
}

// The text apply writes, from the parsed configuration of the home.
Result<std::string> applied_config_text(const ParsedConfig& config, const ProviderBlock& block) {
  VELMO_TRY(check_config(config));
  VELMO_TRY(validate_provider_identity(block.id, block.name));
  const std::string_view line_ending = line_ending_of(config.text);
  const ConfigLines lines(config);
  const WrittenLines edited = VELMO_TRY(edit_lines_for_apply(lines, block));
  // The walk keeps the lines of `features` as they were, so the flag's place is found by the
  // positions of the home's parse, and the text is parsed once, as it will be written.
  const codex_toml::Reassembled walked(join_lines(edited.lines), *config.table, edited.origins);
  const std::string flagged = VELMO_TRY(edit_flag(
      walked, walked.with_set_in_root_table(kFeatures, kDiscoveryKey, "true"),
      [](codex_toml::Document& document) { return set_model_discovery(document, true); }));
  std::string rendered = replace_all(flagged, "\n", line_ending);
  // A byte-order mark stays where it was, before everything.
  if (lines.bom()) rendered.insert(0, kByteOrderMark);
  ParsedConfig written = VELMO_TRY(parse_written(std::move(rendered), {walked.text(), flagged}));
  // The line editor reads lines, not TOML: an edited text that does not select the provider at
  // its root would report success, drop the official login and leave Codex on its old
  // provider, so it is refused.
  if (std::optional<ActiveProvider> active = active_velmo_provider(*written.table);
      !active || active->id != block.id) {
    return AppError::invalid(std::string(kMergePrefix) + "the edited text would not select " +
                             "model_providers." + std::string(block.id) + " at its root");
  }
  return std::move(written.text);
}

// The text switching back writes: the application's provider table, selection, defaults and
// discovery flag go, the baseline's selection and flag come back (the user's own provider
// table too, when the application had taken it over). `baseline_config` is the empty text
// when there is no baseline.
Result<std::string> switched_config_text(const ParsedConfig& config, const std::string& provider_id,
                                         const ParsedConfig& baseline_config) {
  VELMO_TRY(check_config(config));
  const std::string_view line_ending = line_ending_of(config.text);
  const toml::table& current_table = *config.table;
  const toml::table* baseline_table = baseline_config.table ? &*baseline_config.table : nullptr;

  // The provider the user had selected before the application, when it still exists, or when
  // it is the user's own provider that the application took over under the same id (its
  // sections then come back from the baseline).
  std::optional<std::string> restored;
  std::vector<std::string> own_sections;
  if (baseline_table != nullptr) {
    std::optional<std::string> selected =
        (*baseline_table)["model_provider"].value_exact<std::string>();
    const toml::table* providers = current_table["model_providers"].as_table();
    if (selected && *selected != provider_id &&
        (is_built_in_provider(*selected) ||
         (providers != nullptr && providers->contains(*selected)))) {
      restored = std::move(selected);
    } else if (selected && *selected == provider_id &&
               (*baseline_table)["model_providers"][provider_id].node() != nullptr) {
      const ConfigLines baseline_lines(baseline_config);
      own_sections = provider_sections(baseline_lines, provider_id);
      if (!own_sections.empty()) restored = std::move(selected);
    }
  }

  const ConfigLines lines(config);
  bool in_root = true;
  bool skipping = false;
  bool selection_written = false;
  WrittenLines kept;
  for (std::size_t i = 0, end = 0; i < lines.size(); i = end) {
    end = lines.statement_end(i);
    const std::string_view line = lines.line(i);
    const std::string_view trimmed = text::trim(line);
    // As in apply, any header ends a dropped table and the root section.
    if (const HeaderKind header = header_kind(trimmed); header != HeaderKind::None) {
      skipping = names_provider_table(header_name(trimmed, header), provider_id);
      if (!skipping) lines.append_statement(i, end, kept);
      in_root = false;
      continue;
    }
    if (lines.is_header(i)) {
      skipping = false;
      in_root = false;
    }
    if (skipping) continue;
    if (!is_root_assignment(in_root, trimmed)) {
      lines.append_statement(i, end, kept);
      continue;
    }
    const std::string_view key = assignment_key(trimmed);
    if (key == "model_provider") {
      if (restored) {
        kept.add(replace_assignment(line, toml_string(*restored)));
        selection_written = true;
      }
      continue;
    }
    if (baseline_table != nullptr && baseline_table->contains(key)) {
      lines.append_statement(i, end, kept);
      continue;
    }
    const auto is_added_default = [&](const CodexDefault& entry) {
      return entry.key == key && holds_default(current_table, entry);
    };
    if (std::any_of(kDefaults.begin(), kDefaults.end(), is_added_default)) continue;
    lines.append_statement(i, end, kept);
  }
  if (!own_sections.empty() && !selection_written) {
    kept.insert_front("model_provider = " + toml_string(provider_id));
  }
  kept.trim_blank_start();
  kept.trim_blank_end();
  // As in apply, the flag's place is found by the positions of the home's parse.
  const codex_toml::Reassembled walked(join_lines(kept.lines), current_table, kept.origins);

  std::string text;
  const bool flag_was_set =
      current_table["model_providers"][provider_id]["model_catalog_url"].node() != nullptr &&
      current_table[kFeatures][kDiscoveryKey].value_exact<bool>() == true;
  if (flag_was_set) {
    const toml::node* baseline_flag =
        baseline_table != nullptr ? (*baseline_table)[kFeatures][kDiscoveryKey].node() : nullptr;
    if (baseline_flag != nullptr && baseline_flag->is_boolean()) {
      const bool flag = baseline_flag->as_boolean()->get();
      text = VELMO_TRY(edit_flag(
          walked, walked.with_set_in_root_table(kFeatures, kDiscoveryKey, flag ? "true" : "false"),
          [&](codex_toml::Document& document) { return set_model_discovery(document, flag); }));
    } else {
      // A table left empty goes too, unless the baseline had one.
      const auto empty = baseline_table != nullptr && baseline_table->contains(kFeatures)
                             ? codex_toml::Document::EmptyTable::Keep
                             : codex_toml::Document::EmptyTable::Remove;
      text = VELMO_TRY(edit_flag(
          walked, walked.with_removed_from_root_table(kFeatures, kDiscoveryKey, empty),
          [&](codex_toml::Document& document) -> Result<void> {
            auto removed = document.remove_from_root_table(kFeatures, kDiscoveryKey, empty);
            if (!removed.has_value()) return merge_error(removed.error());
            return ok();
          }));
    }
  } else {
    text = walked.text();
  }
  // The texts before and after the flag's edit were parsed only when there was one.
  std::vector<std::string_view> steps;
  if (flag_was_set) steps = {walked.text(), text};

  std::string_view body = text;
  while (body.ends_with('\n'))
    body.remove_suffix(1);
  std::string written(body);
  // The user's own provider goes back at the end, where the application's block stood.
  if (!own_sections.empty()) {
    if (!written.empty()) written.append("\n\n");
    written.append(join_lines(own_sections));
    while (written.ends_with('\n'))
      written.pop_back();
  }
  if (!written.empty()) written.push_back('\n');
  written = replace_all(written, "\n", line_ending);
  if (lines.bom()) written.insert(0, kByteOrderMark);
  return std::move(VELMO_TRY(parse_written(std::move(written), steps)).text);
}

Result<std::string> applied_text(std::string_view config, std::string_view provider_id,
                                 std::string_view base_url, CodexCatalogScope scope,
                                 std::string_view bearer_token) {
  const ProviderBlock block{provider_id, kProviderName, base_url, scope, bearer_token};
  return applied_config_text(parse_config(std::string(config)), block);
}

Result<std::string> switched_text(std::string_view config, std::string_view provider_id,
                                  std::string_view baseline_config) {
  return switched_config_text(parse_config(std::string(config)), std::string(provider_id),
                              parse_config(std::string(baseline_config)));
}

}  // namespace codex_config
}  // namespace velmo
