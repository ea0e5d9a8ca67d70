#include "agents/codex_toml.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <string>
#include <utility>

#include "core/text.h"

namespace velmo::codex_toml {
namespace {

using text::kByteOrderMark;

// Every this many code points of a line, the byte offset is kept, so that finding a column
// walks at most this many code points however long the line is.
constexpr std::size_t kColumnStep = 64;

// Far deeper than any configuration a person writes, far below what overflows the stack.
constexpr std::size_t kMaxNesting = 128;

// Skips the string that begins at `at` (a quotation mark or an apostrophe), counting the line
// feeds inside it; answers the offset just past it, or the end of the line when it is not
// closed there (the parser will refuse that text anyway).
std::size_t skip_string(std::string_view text, std::size_t at, std::size_t& line) {
  const char quote = text[at];
  const bool basic = quote == '"';
  // What can end the string or change how it is read: the quote, the escape of a basic string,
  // and (counted for the error message, or ending a one-line string) the line feed.
  const char stops[] = {quote, '\n', basic ? '\\' : quote, '\0'};
  const std::string_view stop_set(stops, 3);
  const std::string_view triple = quote == '"' ? std::string_view("\"\"\"") : "'''";
  if (text.substr(at, 3) == triple) {
    for (std::size_t i = at + 3; (i = text.find_first_of(stop_set, i)) != std::string_view::npos;) {
      if (text[i] == '\n') {
        ++line;
        ++i;
      } else if (text[i] == '\\') {
        i += 2;
        if (i - 1 < text.size() && text[i - 1] == '\n') ++line;
      } else if (text.substr(i, 3) == triple) {
        i += 3;
        // Up to two more quotes belong to the content: `""""` ends with one in the string.
        for (int extra = 0; extra < 2 && i < text.size() && text[i] == quote; ++extra)
          ++i;
        return i;
      } else {
        ++i;
      }
    }
    return text.size();
  }
  for (std::size_t i = at + 1; (i = text.find_first_of(stop_set, i)) != std::string_view::npos;) {
    if (text[i] == quote) return i + 1;
    if (text[i] == '\n') return i;
    // An escape makes the next character ordinary, unless the line ends there.
    i += (i + 1 < text.size() && text[i + 1] != '\n') ? 2 : 1;
  }
  return text.size();
}

// The parser builds and tears down a document recursively, a level for each table, array and
// key part, so a crafted file of some hundred kilobytes (a header of 50,000 parts) overflows
// the stack. This lexical pass bounds that depth before the parser sees the text. It counts
// generously (the dot of a float counts as a key part) and never less than the parser nests.
Result<void> check_nesting(std::string_view text) {
  struct Open {
    char close;         // ']' for an array, '}' for an inline table
    std::size_t depth;  // the depth of the values directly inside
  };
  std::vector<Open> open;
  std::size_t line = 1;
  std::size_t table_depth = 0;  // the table that the keys of the root statements go into
  std::size_t key_dots = 0;     // dots of the key being read
  std::size_t value_depth = 0;  // the depth of the value being read
  bool in_key = true;
  bool at_line_start = true;

  const auto too_deep = [&] {
    return AppError::invalid("tables, arrays and key parts nest deeper than " +
                             std::to_string(kMaxNesting) + " levels at line " +
                             std::to_string(line));
  };
  const auto key_depth = [&] {
    return (open.empty() ? table_depth : open.back().depth) + key_dots + 1;
  };
  const auto after_close = [&] {
    open.pop_back();
    in_key = false;
    if (!open.empty() && open.back().close == ']') value_depth = open.back().depth;
  };

  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '\n') {
      ++line;
      if (open.empty()) {
        in_key = true;
        key_dots = 0;
        at_line_start = true;
      }
      ++i;
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\r') {
      ++i;
      continue;
    }
    if (c == '#') {
      i = std::min(text.find('\n', i), text.size());
      continue;
    }
    if (c == '"' || c == '\'') {
      i = skip_string(text, i, line);
      at_line_start = false;
      continue;
    }
    if (at_line_start && open.empty() && c == '[') {
      const bool array = i + 1 < text.size() && text[i + 1] == '[';
      std::size_t parts = 1;
      for (i += array ? 2 : 1; i < text.size() && text[i] != ']' && text[i] != '\n';) {
        if (text[i] == '"' || text[i] == '\'') {
          i = skip_string(text, i, line);
          continue;
        }
        if (text[i] == '.' && ++parts > kMaxNesting) return too_deep();
        ++i;
      }
      table_depth = parts + (array ? 1 : 0);
      if (table_depth > kMaxNesting) return too_deep();
      at_line_start = false;
      continue;
    }
    at_line_start = false;
    ++i;
    if (in_key) {
      if (c == '.') {
        ++key_dots;
        if (key_depth() > kMaxNesting) return too_deep();
      } else if (c == '=') {
        value_depth = key_depth();
        in_key = false;
        key_dots = 0;
      } else if (c == '}' && !open.empty() && open.back().close == '}') {
        after_close();
      }
      continue;
    }
    switch (c) {
      case '{':
        open.push_back({'}', value_depth});
        in_key = true;
        key_dots = 0;
        break;
      case '[':
        ++value_depth;
        if (value_depth > kMaxNesting) return too_deep();
        open.push_back({']', value_depth});
        break;
      case ',':
        if (!open.empty() && open.back().close == '}') {
          in_key = true;
          key_dots = 0;
        } else if (!open.empty()) {
          value_depth = open.back().depth;
        }
        break;
      case ']':
      case '}':
        if (!open.empty() && open.back().close == c) after_close();
        break;
      default:
        break;
    }
  }
  return ok();
}

bool is_bare_key(std::string_view key) {
  if (key.empty()) return false;
  return std::all_of(key.begin(), key.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
  });
}

Result<void> require_bare(std::string_view key) {
  if (is_bare_key(key)) return ok();
  return AppError::invalid("`" + std::string(key) + "` is not a bare key");
}

bool is_line_blank(std::string_view line) {
  return line.find_first_not_of(" \t\r") == std::string_view::npos;
}

void keep_later(std::optional<std::size_t>& current, std::size_t candidate) {
  if (!current || candidate > *current) current = candidate;
}

}  // namespace

namespace {
std::atomic<std::size_t> g_parses{0};
}  // namespace

std::size_t parse_count() {
  return g_parses.load(std::memory_order_relaxed);
}

Result<toml::table> parse(std::string_view text) {
  g_parses.fetch_add(1, std::memory_order_relaxed);
  VELMO_TRY(check_nesting(text));
  try {
    return toml::parse(text);
  } catch (const toml::parse_error& e) {
    const toml::source_position& at = e.source().begin;
    return AppError::invalid(std::string(e.description()) + " at line " + std::to_string(at.line) +
                             ", column " + std::to_string(at.column));
  } catch (const std::exception& e) {
    return AppError::invalid(e.what());
  }
}

std::string spliced(std::string_view text, const std::vector<Splice>& splices) {
  std::string out;
  std::size_t size = text.size();
  for (const Splice& splice : splices)
    size = size - (splice.end - splice.begin) + splice.text.size();
  out.reserve(size);
  std::size_t from = 0;
  for (const Splice& splice : splices) {
    out.append(text.substr(from, splice.begin - from)).append(splice.text);
    from = splice.end;
  }
  out.append(text.substr(from));
  return out;
}

LineIndex::LineIndex(std::string_view text) {
  std::size_t column = 0;
  const auto begin_line = [&](std::size_t at) {
    m_line_checkpoints.push_back(m_checkpoints.size());
    m_checkpoints.push_back(at);
    column = 0;
  };
  // The parser does not count a byte-order mark as a column of the first line.
  const std::size_t first = text.starts_with(kByteOrderMark) ? kByteOrderMark.size() : 0;
  begin_line(first);
  for (std::size_t i = first; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (column > 0 && column % kColumnStep == 0) m_checkpoints.push_back(i);
      ++column;
    }
    if (text[i] == '\n') begin_line(i + 1);
  }
  m_newline = text.find("\r\n") != std::string_view::npos ? "\r\n" : "\n";
}

LineIndex::LineIndex(std::string_view text, std::span<const std::size_t> origins)
    : LineIndex(text) {
  std::vector<std::optional<std::size_t>> held_at;
  for (std::size_t line = 0; line < origins.size() && line < m_line_checkpoints.size(); ++line) {
    if (origins[line] == 0) continue;
    if (held_at.size() < origins[line]) held_at.resize(origins[line]);
    held_at[origins[line] - 1] = line;
  }
  m_held_at = std::move(held_at);
}

std::optional<std::size_t> LineIndex::line_of(const toml::source_position& position) const {
  if (!m_held_at) {
    if (position.line == 0 || position.line > m_line_checkpoints.size()) return std::nullopt;
    return position.line - 1;
  }
  if (position.line == 0 || position.line > m_held_at->size()) return std::nullopt;
  return (*m_held_at)[position.line - 1];
}

std::optional<std::size_t> LineIndex::line_start(std::string_view text,
                                                 const toml::source_position& position) const {
  return offset(text, toml::source_position{position.line, 1});
}

std::optional<std::size_t> LineIndex::offset(std::string_view text,
                                             const toml::source_position& position) const {
  const std::optional<std::size_t> held = line_of(position);
  if (!held) {
    if (m_held_at) return std::nullopt;
    return position.line == 0 ? 0 : text.size();
  }
  const std::size_t line = *held;
  const std::size_t first = m_line_checkpoints[line];
  const std::size_t last =
      (line + 1 < m_line_checkpoints.size() ? m_line_checkpoints[line + 1] : m_checkpoints.size()) -
      1;
  const std::size_t skip = position.column > 0 ? position.column - 1 : 0;
  const std::size_t checkpoint = std::min(first + skip / kColumnStep, last);
  std::size_t at = m_checkpoints[checkpoint];
  // Columns count code points; the text is valid UTF-8, since it (or the text whose lines it
  // holds) parsed.
  for (std::size_t left = skip - (checkpoint - first) * kColumnStep; left > 0 && at < text.size();
       --left) {
    ++at;
    while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80)
      ++at;
  }
  return at;
}

namespace {

// A value that is an array written as `[[name]]` sections rather than as an array literal.
bool is_array_of_sections(const toml::node& node) {
  const toml::array* array = node.as_array();
  if (array == nullptr || array->empty()) return false;
  const toml::table* first = (*array)[0].as_table();
  return first != nullptr && !first->is_inline();
}

// Whether a sub-table or an array-of-tables element below `table` begins where `position` is:
// a table made only by its sub-tables' headers takes the position of the first such header.
bool has_descendant_at(const toml::table& table, const toml::source_position& position) {
  for (auto&& [key, node] : table) {
    if (const toml::table* sub = node.as_table(); sub != nullptr && !sub->is_inline()) {
      if (sub->source().begin == position || has_descendant_at(*sub, position)) return true;
    } else if (is_array_of_sections(node)) {
      for (const toml::node& element : *node.as_array()) {
        const toml::table* element_table = element.as_table();
        if (element_table == nullptr) continue;
        if (element_table->source().begin == position ||
            has_descendant_at(*element_table, position)) {
          return true;
        }
      }
    }
  }
  return false;
}

void mark_continuations(const toml::node& node, std::vector<bool>& lines) {
  if (const toml::table* table = node.as_table(); table != nullptr && !table->is_inline()) {
    for (auto&& [key, child] : *table)
      mark_continuations(child, lines);
    return;
  }
  if (is_array_of_sections(node)) {
    for (const toml::node& element : *node.as_array())
      mark_continuations(element, lines);
    return;
  }
  const toml::source_region& where = node.source();
  if (where.begin.line == 0) return;
  for (auto line = where.begin.line + 1; line <= where.end.line && line <= lines.size(); ++line)
    lines[line - 1] = true;
}

void mark_table_starts(const toml::table& table, std::vector<bool>& lines) {
  for (auto&& [key, child] : table) {
    const toml::table* sub = child.as_table();
    if (sub != nullptr && !sub->is_inline()) {
      const auto line = sub->source().begin.line;
      if (line > 0 && line <= lines.size()) lines[line - 1] = true;
      mark_table_starts(*sub, lines);
    } else if (is_array_of_sections(child)) {
      for (const toml::node& element : *child.as_array()) {
        const toml::table& section = *element.as_table();
        const auto line = section.source().begin.line;
        if (line > 0 && line <= lines.size()) lines[line - 1] = true;
        mark_table_starts(section, lines);
      }
    }
  }
}

}  // namespace

std::vector<bool> continuation_lines(const toml::table& table, std::size_t line_count) {
  std::vector<bool> lines(line_count, false);
  mark_continuations(table, lines);
  return lines;
}

std::vector<bool> table_start_lines(const toml::table& table, std::size_t line_count) {
  std::vector<bool> lines(line_count, false);
  mark_table_starts(table, lines);
  return lines;
}

namespace {

// The edits of a table, planned as splices of a text whose lines `lines` finds by the positions
// of `root`. Every position it reads is of the table being edited: its header or assignment,
// and its own entries.
class Editor {
 public:
  Editor(std::string_view text, const toml::table& root, const LineIndex& lines)
      : m_text(text), m_root(root), m_lines(lines) {}

  TableForm root_table_form(std::string_view name) const {
    const toml::node* node = m_root.get(name);
    if (node == nullptr) return TableForm::Absent;
    const toml::table* table = node->as_table();
    if (table == nullptr) return TableForm::NotTable;
    if (table->is_inline()) return TableForm::Inline;
    if (!starts_header(*table)) return TableForm::Dotted;
    return has_descendant_at(*table, table->source().begin) ? TableForm::Implicit
                                                            : TableForm::Header;
  }

  Result<std::vector<Splice>> set(std::string_view name, std::string_view key,
                                  std::string_view value) const;
  Result<std::vector<Splice>> remove(std::string_view name, std::string_view key,
                                     Document::EmptyTable empty) const;
  Result<std::vector<Splice>> remove_if_empty(std::string_view name) const;

  // Whether a plan needed a position that the text does not hold: the plan is then void.
  bool missed() const { return m_missed; }

 private:
  std::size_t offset(const toml::source_position& position) const {
    return held(m_lines.offset(m_text, position));
  }
  std::size_t line_start(const toml::source_position& position) const {
    return held(m_lines.line_start(m_text, position));
  }
  std::size_t held(std::optional<std::size_t> at) const {
    if (!at) m_missed = true;
    return at.value_or(0);
  }
  // The offset just past the line feed that ends the line holding `at` (or the text's end).
  std::size_t past_line_end(std::size_t at) const {
    const std::size_t feed = m_text.find('\n', at);
    return feed == std::string_view::npos ? m_text.size() : feed + 1;
  }
  bool starts_header(const toml::node& node) const {
    const toml::source_position& begin = node.source().begin;
    if (begin.line == 0) return false;
    const std::size_t at = offset(begin);
    return at < m_text.size() && m_text[at] == '[';
  }
  // The end of the last value written in the lines of `table` itself (not in the sections of
  // its sub-tables), or none when it has none.
  std::optional<std::size_t> last_value_end(const toml::table& table) const;
  std::vector<Splice> append_table(std::string_view name, std::string_view key,
                                   std::string_view value) const;

  std::string_view m_text;
  const toml::table& m_root;
  const LineIndex& m_lines;
  mutable bool m_missed = false;
};

std::optional<std::size_t> Editor::last_value_end(const toml::table& table) const {
  std::optional<std::size_t> last;
  for (auto&& [key, node] : table) {
    if (const toml::table* sub = node.as_table(); sub != nullptr && !sub->is_inline()) {
      // A sub-table with its own header lives in its own section; one made by dotted keys
      // lives in these lines.
      if (starts_header(*sub)) continue;
      if (auto end = last_value_end(*sub)) keep_later(last, *end);
    } else if (!is_array_of_sections(node)) {
      keep_later(last, offset(node.source().end));
    }
  }
  return last;
}

std::vector<Splice> Editor::append_table(std::string_view name, std::string_view key,
                                         std::string_view value) const {
  const std::string_view newline = m_lines.newline();
  std::string added;
  if (!m_text.empty()) {
    std::string_view text = m_text;
    if (text.back() == '\n') {
      text.remove_suffix(1);
    } else {
      added += newline;
    }
    const std::size_t feed = text.rfind('\n');
    const std::string_view last_line =
        feed == std::string_view::npos ? text : text.substr(feed + 1);
    if (!is_line_blank(last_line)) added += newline;
  }
  added.append("[").append(name).append("]").append(newline);
  added.append(key).append(" = ").append(value).append(newline);
  return {{m_text.size(), m_text.size(), std::move(added)}};
}

Result<std::vector<Splice>> Editor::set(std::string_view name, std::string_view key,
                                        std::string_view value) const {
  VELMO_TRY(require_bare(name));
  VELMO_TRY(require_bare(key));
  const TableForm form = root_table_form(name);
  if (form == TableForm::NotTable) {
    return AppError::invalid("`" + std::string(name) + "` is not a table");
  }
  if (form == TableForm::Absent || form == TableForm::Implicit) {
    return append_table(name, key, value);
  }

  const toml::table& table = *m_root.get(name)->as_table();
  if (const toml::node* existing = table.get(key)) {
    const toml::table* sub = existing->as_table();
    if ((sub != nullptr && !sub->is_inline()) || is_array_of_sections(*existing)) {
      return AppError::invalid("`" + std::string(name) + "." + std::string(key) +
                               "` is a table with its own header");
    }
    return std::vector<Splice>{
        {offset(existing->source().begin), offset(existing->source().end), std::string(value)}};
  }

  std::string pair = std::string(key) + " = " + std::string(value);
  if (form == TableForm::Inline) {
    std::optional<std::size_t> last;
    for (auto&& [child_key, child] : table)
      keep_later(last, offset(child.source().end));
    if (!last) {
      return std::vector<Splice>{
          {offset(table.source().begin), offset(table.source().end), "{ " + pair + " }"}};
    }
    return std::vector<Splice>{{*last, *last, ", " + pair}};
  }

  std::string line;
  std::size_t at = 0;
  if (form == TableForm::Header) {
    std::optional<std::size_t> last = last_value_end(table);
    at = past_line_end(last ? *last : offset(table.source().end));
    line = pair;
  } else {  // Dotted: such a table always has a value in the root section.
    at = past_line_end(last_value_end(table).value_or(offset(table.source().end)));
    line = std::string(name) + "." + pair;
  }
  std::string inserted;
  if (at == m_text.size() && !m_text.empty() && m_text.back() != '\n') {
    inserted += m_lines.newline();
  }
  inserted.append(line).append(m_lines.newline());
  return std::vector<Splice>{{at, at, std::move(inserted)}};
}

Result<std::vector<Splice>> Editor::remove(std::string_view name, std::string_view key,
                                           Document::EmptyTable empty) const {
  VELMO_TRY(require_bare(name));
  VELMO_TRY(require_bare(key));
  const TableForm form = root_table_form(name);
  if (form == TableForm::Absent || form == TableForm::NotTable) return std::vector<Splice>{};

  const toml::table& table = *m_root.get(name)->as_table();
  auto found = table.find(key);
  if (found == table.end()) return std::vector<Splice>{};
  const toml::key& found_key = found->first;
  const toml::node& existing = found->second;
  const toml::table* sub = existing.as_table();
  if ((sub != nullptr && !sub->is_inline()) || is_array_of_sections(existing)) {
    return AppError::invalid("`" + std::string(name) + "." + std::string(key) +
                             "` is a table with its own header");
  }

  const std::size_t key_begin = offset(found_key.source().begin);
  const std::size_t value_end = offset(existing.source().end);
  const bool last_entry = table.size() == 1;
  if (form != TableForm::Inline) {
    const std::size_t pair_begin = line_start(found_key.source().begin);
    if (last_entry && empty == Document::EmptyTable::Remove && form == TableForm::Header) {
      // The header line and the pair's lines; comments between them stay.
      const std::size_t header = offset(table.source().begin);
      return std::vector<Splice>{{line_start(table.source().begin), past_line_end(header), {}},
                                 {pair_begin, past_line_end(value_end), {}}};
    }
    return std::vector<Splice>{{pair_begin, past_line_end(value_end), {}}};
  }

  if (last_entry) {
    if (empty == Document::EmptyTable::Remove) {
      // The line assigning the table goes, the pair with it.
      const toml::source_position& assigned = m_root.find(name)->first.source().begin;
      return std::vector<Splice>{
          {line_start(assigned), past_line_end(offset(table.source().end)), {}}};
    }
    return std::vector<Splice>{{offset(table.source().begin), offset(table.source().end), "{}"}};
  }
  // Inline tables hold no comments or line breaks, only the pairs, commas and blanks; the pair
  // goes with one comma next to it.
  const auto is_blank = [](char c) { return c == ' ' || c == '\t'; };
  std::size_t after = value_end;
  while (after < m_text.size() && is_blank(m_text[after]))
    ++after;
  if (after < m_text.size() && m_text[after] == ',') {
    ++after;
    while (after < m_text.size() && is_blank(m_text[after]))
      ++after;
    return std::vector<Splice>{{key_begin, after, {}}};
  }
  std::size_t before = key_begin;
  while (before > 0 && is_blank(m_text[before - 1]))
    --before;
  if (before > 0 && m_text[before - 1] == ',') {
    return std::vector<Splice>{{before - 1, value_end, {}}};
  }
  return std::vector<Splice>{{key_begin, value_end, {}}};
}

Result<std::vector<Splice>> Editor::remove_if_empty(std::string_view name) const {
  VELMO_TRY(require_bare(name));
  const TableForm form = root_table_form(name);
  if (form != TableForm::Header && form != TableForm::Inline) return std::vector<Splice>{};
  auto found = m_root.find(name);
  const toml::table& table = *found->second.as_table();
  if (!table.empty()) return std::vector<Splice>{};
  // A header table starts at its header; an inline one is deleted with the line assigning it.
  const toml::source_position& first =
      form == TableForm::Header ? table.source().begin : found->first.source().begin;
  return std::vector<Splice>{{line_start(first), past_line_end(offset(table.source().end)), {}}};
}

}  // namespace

Document::Document(std::string text, toml::table table)
    : m_text(std::move(text)), m_table(std::move(table)), m_lines(m_text) {}

Result<Document> Document::parse(std::string text) {
  toml::table table = VELMO_TRY(codex_toml::parse(text));
  return Document(std::move(text), std::move(table));
}

TableForm Document::root_table_form(std::string_view name) const {
  return Editor(m_text, m_table, m_lines).root_table_form(name);
}

Result<void> Document::apply(const std::vector<Splice>& splices) {
  const std::string_view current(m_text);
  const bool changes = std::any_of(splices.begin(), splices.end(), [&](const Splice& splice) {
    return current.substr(splice.begin, splice.end - splice.begin) != splice.text;
  });
  if (!changes) return ok();
  std::string text = spliced(m_text, splices);
  toml::table table = VELMO_TRY(codex_toml::parse(text));
  m_text = std::move(text);
  m_table = std::move(table);
  m_lines = LineIndex(m_text);
  return ok();
}

Result<void> Document::set_in_root_table(std::string_view name, std::string_view key,
                                         std::string_view value) {
  return apply(VELMO_TRY(Editor(m_text, m_table, m_lines).set(name, key, value)));
}

Result<void> Document::remove_from_root_table(std::string_view name, std::string_view key,
                                              EmptyTable empty) {
  return apply(VELMO_TRY(Editor(m_text, m_table, m_lines).remove(name, key, empty)));
}

Result<void> Document::remove_root_table_if_empty(std::string_view name) {
  return apply(VELMO_TRY(Editor(m_text, m_table, m_lines).remove_if_empty(name)));
}

Reassembled::Reassembled(std::string text, const toml::table& parsed,
                         std::span<const std::size_t> origins)
    : m_text(std::move(text)), m_parsed(&parsed), m_lines(m_text, origins) {}

namespace {

// The plan of `editor` made in `text`, unless it needed a line that the text does not hold.
Result<std::string> made(std::string_view text, const Editor& editor,
                         Result<std::vector<Splice>> plan) {
  if (!plan.has_value()) return plan.error();
  if (editor.missed()) {
    return AppError::invalid("the edit needs a line that the reassembled text does not hold");
  }
  return spliced(text, *plan);
}

}  // namespace

Result<std::string> Reassembled::with_set_in_root_table(std::string_view name, std::string_view key,
                                                        std::string_view value) const {
  const Editor editor(m_text, *m_parsed, m_lines);
  return made(m_text, editor, editor.set(name, key, value));
}

Result<std::string> Reassembled::with_removed_from_root_table(std::string_view name,
                                                              std::string_view key,
                                                              Document::EmptyTable empty) const {
  const Editor editor(m_text, *m_parsed, m_lines);
  return made(m_text, editor, editor.remove(name, key, empty));
}

}  // namespace velmo::codex_toml
