#pragma once

// Strict JSON reading and the two written forms, over nlohmann's order-keeping `ordered_json`.
//
// Reading is our own parser rather than nlohmann's: it has to remember keys given twice (which
// nlohmann silently merges), refuse what JSON does not allow (invalid UTF-8, a byte-order mark,
// trailing text), and report failures in one conventional style with a line and column:
//   "trailing characters at line 1 column 5", "duplicate field `id` at line 3 column 9".
// Every failure is `AppError::json` with that text.
//
// Numbers: an integer without fraction or exponent is stored as an integer (non-negative ones
// as nlohmann's unsigned kind, as nlohmann itself does), "-0" included (as 0); an integer beyond
// the 64-bit ranges, or any number with a fraction or exponent, is stored as a double. A number
// too large for a double is refused ("number out of range"); one too small reads as zero.
// Objects and arrays may nest at most 128 levels deep, so hostile input cannot exhaust the stack.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace velmo::json {

using ordered_json = nlohmann::ordered_json;

inline constexpr std::size_t kMaxDepth = 128;

// A parsed document that remembers, for each object, the keys that were given more than once.
// The value stored for such a key is the later one, at the position of the first. Whether a
// doubled key matters is the reader's decision: a record's field given twice is an error, a key
// of a free-form map given twice is not. Not copyable: the memory refers to the objects inside
// this document.
class Document {
 public:
  Document(Document&&) = default;
  Document& operator=(Document&&) = default;
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;

  const ordered_json& root() const { return m_root; }
  // The root value; what was doubled is forgotten.
  ordered_json take_root() && { return std::move(m_root); }

  // The failure text for `key` given twice in `object` (a value inside this document), or none.
  std::optional<std::string> doubled_key_error(const ordered_json& object,
                                               std::string_view key) const;

 private:
  friend class Parser;
  Document() = default;
  // Forgets what was noted for objects inside `replaced` (values dropped for a later value of
  // the same key), then sorts the rest for lookups.
  void index_doubled_keys(const std::vector<ordered_json>& replaced);

  struct DoubledKey {
    const ordered_json::object_t* object;
    std::string key;
    std::size_t line;
    std::size_t column;
  };

  ordered_json m_root;
  std::vector<DoubledKey> m_doubled;
};

// Reads exactly one JSON value (white space around it allowed); keys given twice are kept in
// the document's memory for the readers below.
Result<Document> parse(std::string_view text);

// Like `parse`, but a key given twice in any object, at any depth, makes the text unreadable.
// For documents that are flat records or that hold no free-form maps.
Result<ordered_json> parse_strict(std::string_view text);

// The value types a field can be read as: integer (i64), integer (u32), integer (u64), number
// (f64; integers accepted), string, bool, and any JSON value (`null` included).
template <typename T>
concept FieldType = std::same_as<T, std::int64_t> || std::same_as<T, std::uint32_t> ||
    std::same_as<T, std::uint64_t> || std::same_as<T, double> || std::same_as<T, std::string> ||
    std::same_as<T, bool> || std::same_as<T, ordered_json>;

// Reads one value as T. A failure names the kind of value found, the type expected and, when
// given, the field that held it; never the value itself, which may be a secret:
// "invalid type: string, expected i64", "invalid value for field `port`: integer, expected u32".
template <FieldType T>
Result<T> read_value(const ordered_json& value, std::string_view field = {});
template <>
Result<std::int64_t> read_value(const ordered_json& value, std::string_view field);
template <>
Result<std::uint32_t> read_value(const ordered_json& value, std::string_view field);
template <>
Result<std::uint64_t> read_value(const ordered_json& value, std::string_view field);
template <>
Result<double> read_value(const ordered_json& value, std::string_view field);
template <>
Result<std::string> read_value(const ordered_json& value, std::string_view field);
template <>
Result<bool> read_value(const ordered_json& value, std::string_view field);
template <>
Result<ordered_json> read_value(const ordered_json& value, std::string_view field);

// The elements of an array value, or "invalid type: map, expected a sequence" (with the field,
// as for read_value).
Result<const ordered_json::array_t*> read_array(const ordered_json& value,
                                                std::string_view field = {});

// A field's key, and for the few fields that have one, a second key accepted on reading.
// Failure texts always name the first.
struct Key {
  Key(const char* key) : name(key) {}  // NOLINT: implicit, so a plain key reads as "id"
  Key(std::string_view key, std::string_view alias_key = {}) : name(key), alias(alias_key) {}
  std::string_view name;
  std::string_view alias;
};

// Reads the fields of one record: a JSON object, named in failure texts as `record`
// ("struct ApiKey"). A field may be required (missing is "missing field `id`"), optional
// (missing or null reads as none) or defaulted (missing reads as the default; null is refused).
// Keys the record does not read are ignored. A field given twice, or once under each of its
// keys, is "duplicate field `id`"; doubled keys are known only to readers opened on a Document.
//
// A reader refers to the value, the document and the record name it was opened with; they must
// outlive it.
class ObjectReader {
 public:
  static Result<ObjectReader> open(const Document& document, std::string_view record);
  // For a value that did not come from a Document (no doubled keys can be seen).
  static Result<ObjectReader> open(const ordered_json& value, std::string_view record);
  // A record held by one of this record's fields (or inside one), in the same document.
  Result<ObjectReader> nested(const ordered_json& value, std::string_view record) const;

  template <FieldType T>
  Result<T> required(Key key) const {
    const ordered_json* value = VELMO_TRY(find(key));
    if (value == nullptr) return missing(key);
    return read_value<T>(*value, key.name);
  }

  template <FieldType T>
  Result<std::optional<T>> optional(Key key) const {
    const ordered_json* value = VELMO_TRY(find(key));
    if (value == nullptr || value->is_null()) return std::optional<T>();
    T read = VELMO_TRY(read_value<T>(*value, key.name));
    return std::optional<T>(std::move(read));
  }

  template <FieldType T>
  Result<T> defaulted(Key key, T fallback) const {
    const ordered_json* value = VELMO_TRY(find(key));
    if (value == nullptr) return fallback;
    return read_value<T>(*value, key.name);
  }

  // A required field that holds an array.
  Result<const ordered_json::array_t*> required_array(Key key) const;

  // The field's value as it stands, or nullptr when it is missing; only doubling is checked.
  Result<const ordered_json*> find(Key key) const;

  const ordered_json& value() const { return *m_object; }

 private:
  ObjectReader(const ordered_json& object, std::string_view record, const Document* document)
      : m_object(&object), m_record(record), m_document(document) {}
  static Result<ObjectReader> open_in(const ordered_json& value, std::string_view record,
                                      const Document* document);
  static AppError missing(Key key);

  const ordered_json* m_object;
  std::string_view m_record;
  const Document* m_document;
};

enum class FinalNewline { No, Yes };

// Compact JSON: no white space, members in their order.
Result<std::string> write_compact(const ordered_json& value);

// Two-space indentation, one member or element per line, ": " between key and value, an empty
// object or array as "{}" or "[]".
Result<std::string> write_pretty(const ordered_json& value, FinalNewline final_newline);

// Both forms write strings escaped only where JSON requires it (quotation mark, backslash,
// control characters) and every other character as UTF-8; a string that is not valid UTF-8
// cannot be written. A double is written as the shortest number that reads back as the same
// value, with a fraction when whole (100.0) and an exponent only when very large or small
// (1e16, 1e-7); a non-finite double is written as null.

// Removes `key` from an object by moving the object's last member into its place, so removing
// a member other than the last changes the order of the others. Returns whether it was there;
// a value that is not an object is left alone. (Setting a member in place, or appending it, is
// `object[key] = value`.)
bool remove_member(ordered_json& object, std::string_view key);

}  // namespace velmo::json
