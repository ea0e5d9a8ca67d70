#pragma once

// Format-keeping edits of a TOML document.
//
// toml++ checks the text and tells where each key and value stands; an edit splices new bytes
// into the text at those places and leaves every other byte as it was (comments, order, spacing,
// quoting, line ends). After every edit the text is parsed again, so the table and the positions
// always describe the current text, and an edit whose result would not be valid TOML is refused
// and leaves the document unchanged.
//
// The one rendering of a table that did not exist: it is appended at the end of the document,
// after an empty line (none is added when the document is empty or already ends with a blank
// line), as a `[name]` header line followed by its `key = value` lines. A key added to an
// existing table goes on a new line after the table's last key-value line (right after its
// header when it has none); a key added to a table made by dotted keys becomes one more dotted
// line (`name.key = value`) after the last one; a key added to an inline table is appended
// before its closing brace (`{ a = 1, key = value }`; an empty one becomes `{ key = value }`).
// New lines use "\r\n" when the text holds that pair anywhere, else "\n".
//
// Removing a key deletes the whole line(s) of its key-value pair, its end-of-line comment
// included; inside an inline table it deletes the pair with one neighbouring comma. Removing an
// empty table deletes its header line (or, for an inline table, the line that assigns it).
//
// Names and keys passed to the edits are bare keys (ASCII letters, digits, "_" and "-").

#include <toml++/toml.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace velmo::codex_toml {

// Parses a whole document. A failure is `Invalid` carrying only the parser's own text with its
// position ("… at line 3, column 7"), for the caller to put after its own message. Every read
// of a TOML text that came from outside goes through here: a text whose tables, arrays and key
// parts nest deeper than 128 levels is refused before the parser sees it, since the parser
// recurses once per level.
Result<toml::table> parse(std::string_view text);

// How many texts `parse` has been given in this process, for tests and benchmarks to see how
// often an operation parses: the parser, not the edits, is most of an operation's work on a
// long configuration.
std::size_t parse_count();

// Which lines of a parsed text continue a value that began on an earlier line (the inside and
// the end of a multi-line string or array): element i stands for line i + 1. Such a line holds
// no header and no key of its own, whatever it looks like.
std::vector<bool> continuation_lines(const toml::table& table, std::size_t line_count);

// The lines where a table or an array-of-tables element begins, in the same form: each holds a
// header (`[name]`, `[[name]]`, whatever follows it on the line) or the first dotted key of a
// table made by dotted keys.
std::vector<bool> table_start_lines(const toml::table& table, std::size_t line_count);

// What a root entry that should hold a table is.
enum class TableForm {
  Absent,    // there is no root entry of that name
  Header,    // a `[name]` table
  Implicit,  // a table that only the headers of its sub-tables make (`[name.sub]`, `[[name.x]]`)
  Dotted,    // a table made by dotted keys in the root section (`name.key = value`)
  Inline,    // `name = { … }`
  NotTable,  // any other value, an array of tables included
};

// Move-only: toml++ keeps no source positions in a copied table, and every edit finds its
// place by them, so an edit of a copy would splice its bytes in at the start of the text.
class Document {
 public:
  static Result<Document> parse(std::string text);

  Document(Document&&) noexcept = default;
  Document& operator=(Document&&) noexcept = default;
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;

  const std::string& text() const { return m_text; }
  const toml::table& table() const { return m_table; }

  TableForm root_table_form(std::string_view name) const;

  // Gives `key` of the root table `name` the value `value` (TOML value text, such as "true").
  // An existing value has only its own bytes replaced, keeping the spacing and comment around
  // it; a missing key, or a missing table, is added as described above. `Invalid` when `name`
  // is not a table, when `key` holds a table written with its own header, or when the result
  // would not parse.
  Result<void> set_in_root_table(std::string_view name, std::string_view key,
                                 std::string_view value);

  // What becomes of a `[name]` or inline table whose last entry was removed.
  enum class EmptyTable { Keep, Remove };

  // Removes `key` from the root table `name`; nothing happens when either is missing or `name`
  // is not a table. With `EmptyTable::Remove` a header or inline table left empty goes too, as
  // `remove_root_table_if_empty` would remove it, in one edit. `Invalid` when `key` holds a table
  // written with its own header.
  Result<void> remove_from_root_table(std::string_view name, std::string_view key,
                                      EmptyTable empty = EmptyTable::Keep);

  // Removes the root table `name` when it holds no entry; nothing happens otherwise.
  Result<void> remove_root_table_if_empty(std::string_view name);

 private:
  Document(std::string text, toml::table table);

  void index_lines();
  // Byte offset of a parser position (lines count from 1, columns in code points from 1).
  std::size_t offset(const toml::source_position& position) const;
  std::size_t line_start(const toml::source_position& position) const;
  // The offset just past the line feed that ends the line holding `at` (or the text's end).
  std::size_t past_line_end(std::size_t at) const;
  bool starts_header(const toml::node& node) const;
  // The end of the last value written in the lines of `table` itself (not in the sections of
  // its sub-tables), or none when it has none.
  std::optional<std::size_t> last_value_end(const toml::table& table) const;
  Result<void> splice(std::size_t begin, std::size_t end, std::string_view replacement);
  // Deletes the given ranges (sorted, not overlapping) with one parse of the result.
  Result<void> erase(std::vector<std::pair<std::size_t, std::size_t>> ranges);
  Result<void> append_table(std::string_view name, std::string_view key, std::string_view value);

  std::string m_text;
  toml::table m_table;
  std::vector<std::size_t> m_line_starts;
  // Byte offsets of every 64th code point of each line, line after line, and the index of each
  // line's first one, so finding a column costs the same on a line of any length.
  std::vector<std::size_t> m_checkpoints;
  std::vector<std::size_t> m_line_checkpoints;
  std::string m_newline;
};

}  // namespace velmo::codex_toml
