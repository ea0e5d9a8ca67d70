#pragma once

// Format-keeping edits of a TOML document.
//
// toml++ checks the text and tells where each key and value stands; an edit splices new bytes
// into the text at those places and leaves every other byte as it was (comments, order, spacing,
// quoting, line ends). After every edit the text is parsed again, so the table and the positions
// always describe the current text, and an edit whose result would not be valid TOML is refused
// and leaves the document unchanged. `Reassembled` makes the same edits in a text built from
// the lines of a parsed one, without a parse of its own.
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
#include <span>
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

// One change of a text: the bytes [begin, end) give way to `text`.
struct Splice {
  std::size_t begin = 0;
  std::size_t end = 0;
  std::string text;
};

// The text with `splices` (sorted, not overlapping) made.
std::string spliced(std::string_view text, const std::vector<Splice>& splices);

// Turns the parser's positions (a line from 1, a column in code points from 1) into byte offsets
// of a text, in the same time on a line of any length. The positions may come from the parse of
// an earlier text whose lines this text holds unchanged, elsewhere: `origins[i]` names the line
// of the earlier text (from 1) that line i of this text (from 0) holds, or 0 for a line that is
// new or changed. A position on a line this text does not hold has no offset here. The index
// keeps no reference to the text: each look-up is given the text it was built from.
class LineIndex {
 public:
  // The positions of the parse of `text` itself: every one has an offset (a position past the
  // end is the end).
  explicit LineIndex(std::string_view text);
  // The positions of the parse of an earlier text.
  LineIndex(std::string_view text, std::span<const std::size_t> origins);

  std::optional<std::size_t> offset(std::string_view text,
                                    const toml::source_position& position) const;
  std::optional<std::size_t> line_start(std::string_view text,
                                        const toml::source_position& position) const;
  // "\r\n" when the text holds that pair anywhere, else "\n": what new lines end with.
  std::string_view newline() const { return m_newline; }

 private:
  // The line of this text that holds `position`, from 0; none when there is no such line.
  std::optional<std::size_t> line_of(const toml::source_position& position) const;

  // Byte offsets of every 64th code point of each line (its start the first), line after line,
  // and the index of each line's first one, so finding a column costs the same on a line of any
  // length.
  std::vector<std::size_t> m_checkpoints;
  std::vector<std::size_t> m_line_checkpoints;
  // With origins: the line of this text (from 0) holding line n of the earlier text at n - 1,
  // or none.
  std::optional<std::vector<std::optional<std::size_t>>> m_held_at;
  std::string_view m_newline;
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
  // `remove_root_table_if_empty` would remove it, in one edit. An inline table that keeps its
  // place but loses its last pair is written `{}`. `Invalid` when `key` holds a table written
  // with its own header.
  Result<void> remove_from_root_table(std::string_view name, std::string_view key,
                                      EmptyTable empty = EmptyTable::Keep);

  // Removes the root table `name` when it holds no entry; nothing happens otherwise.
  Result<void> remove_root_table_if_empty(std::string_view name);

 private:
  Document(std::string text, toml::table table);

  // Makes the splices with one parse of the result; none when they change nothing.
  Result<void> apply(const std::vector<Splice>& splices);

  std::string m_text;
  toml::table m_table;
  LineIndex m_lines;
};

// A text made of lines of a parsed text (some dropped, changed or moved, new ones added), and
// the edits of a `Document` planned on it with the parsed text's positions, so that the text
// needs no parse of its own before its edit: the caller parses the result, once, as it would
// anyway before using it. An edit reads the positions of the table it changes and of that
// table's entries; where this text holds their lines unchanged, and so holds the table as the
// parsed text did, the edit gives what the same edit of a `Document` of this text gives. The
// edits answer the edited text and leave this one as it is. Each is `Invalid` where that edit
// would refuse (but for a result that does not parse, which is the caller's parse to find), and
// also when it needs a position on a line that this text does not hold unchanged: the caller
// then parses this text and edits that.
class Reassembled {
 public:
  // `parsed` (the table of the earlier text) must outlive this; `origins` as for `LineIndex`.
  Reassembled(std::string text, const toml::table& parsed, std::span<const std::size_t> origins);

  Reassembled(const Reassembled&) = delete;
  Reassembled& operator=(const Reassembled&) = delete;

  const std::string& text() const { return m_text; }

  Result<std::string> with_set_in_root_table(std::string_view name, std::string_view key,
                                             std::string_view value) const;
  Result<std::string> with_removed_from_root_table(std::string_view name, std::string_view key,
                                                   Document::EmptyTable empty) const;

 private:
  std::string m_text;
  const toml::table* m_parsed;
  LineIndex m_lines;
};

}  // namespace velmo::codex_toml
