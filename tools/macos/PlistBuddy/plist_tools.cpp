/*
 * Implements the PlistBuddy and plutil command lines over parsed property lists. Each main parses
 * its arguments, then read_plist loads the file through Plist::parse. find_value walks the path
 * steps from the root, and a printer turns the node it finds into text appended to out.
 * Plist::parse first checks the raw bytes against size, nesting and, for binary lists, expanded
 * node count; only then does libplist parse them, and the resulting root is owned by a Plist whose
 * deleter frees the tree. Nodes returned by find_value belong to that Plist and stay valid only
 * while it lives.
 */
#include "PlistBuddy/plist_tools.h"

#include <plist/plist.h>

#include <algorithm>
#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <limits>
#include <system_error>

#include "core/encoding.h"
#include "core/fs.h"
#include "core/text.h"

namespace velmo::macos_tools {
namespace {

// Seconds from the Unix epoch to 2001-01-01T00:00:00Z, where property-list dates count from.
constexpr std::int64_t kPlistEpoch = 978307200;

bool is_ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Empty pieces are kept, and the loop runs while start <= size so a trailing separator adds a
// final empty piece: "a::b" gives "a", "", "b"; "a." gives "a", ""; "" gives one empty string.
std::vector<std::string> split(std::string_view text, char separator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t end = text.find(separator, start);
    const std::size_t stop = end == std::string_view::npos ? text.size() : end;
    parts.emplace_back(text.substr(start, stop - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return parts;
}

// The words of a PlistBuddy command: separated by white space; single or double quotes keep
// white space inside a word; a backslash takes the next character as it is.
std::vector<std::string> command_words(std::string_view command) {
  std::vector<std::string> words;
  std::string word;
  // in_word is tracked apart from word so that an empty quoted word such as "" still becomes a
  // word.
  bool in_word = false;
  char quote = 0;
  for (std::size_t i = 0; i < command.size(); ++i) {
    const char c = command[i];
    // The backslash is checked before the quote state, so it escapes inside quotes too; a lone
    // backslash at the very end falls through and is kept as an ordinary character.
    if (c == '\\' && i + 1 < command.size()) {
      word += command[++i];
      in_word = true;
    } else if (quote != 0) {
      if (c == quote) {
        quote = 0;
      } else {
        word += c;
      }
    } else if (c == '"' || c == '\'') {
      quote = c;
      in_word = true;
    } else if (is_ascii_space(c)) {
      if (in_word) words.push_back(std::move(word));
      word.clear();
      in_word = false;
    } else {
      word += c;
      in_word = true;
    }
  }
  // An unterminated quote still ends the last word, holding everything after the quote.
  if (in_word) words.push_back(std::move(word));
  return words;
}

// Accepts only a whole decimal number that fits uint32: from_chars refuses a sign or leading
// space, and the end check refuses trailing text, so "2x" and "-1" give none while "007" gives 7.
std::optional<std::uint32_t> array_index(std::string_view step) {
  std::uint32_t index = 0;
  if (step.empty()) return std::nullopt;
  const auto [end, ec] = std::from_chars(step.data(), step.data() + step.size(), index);
  if (ec != std::errc() || end != step.data() + step.size()) return std::nullopt;
  return index;
}

// Uses the pointer and length, so a NUL byte inside the string survives; a null pointer gives an
// empty string.
std::string string_value(Plist::Node node) {
  std::uint64_t length = 0;
  const char* text = plist_get_string_ptr(node, &length);
  return text == nullptr ? std::string() : std::string(text, length);
}

std::string data_value(Plist::Node node) {
  std::uint64_t length = 0;
  const char* bytes = plist_get_data_ptr(node, &length);
  return bytes == nullptr ? std::string() : std::string(bytes, length);
}

// Integers are signed 64-bit in property lists; libplist keeps them as their bit pattern.
std::string integer_text(Plist::Node node) {
  std::uint64_t bits = 0;
  plist_get_uint_val(node, &bits);
  // The cast reinterprets the stored bits, so stored bits of all ones print as -1.
  return std::to_string(static_cast<std::int64_t>(bits));
}

// Adds the signed seconds to kPlistEpoch, so 0 gives 2001-01-01 00:00:00 and -86400 gives
// 2000-12-31; microseconds are dropped, and none comes back when gmtime_r cannot represent the
// time.
std::optional<std::tm> utc_date(Plist::Node node) {
  std::int32_t sec = 0;
  std::int32_t usec = 0;
  plist_get_date_val(node, &sec, &usec);
  const std::time_t unix_time = static_cast<std::time_t>(kPlistEpoch + sec);
  std::tm parts{};
  if (::gmtime_r(&unix_time, &parts) == nullptr) return std::nullopt;
  return parts;
}

std::string format_date(Plist::Node node, const char* format) {
  const std::optional<std::tm> parts = utc_date(node);
  if (!parts) return {};
  char text[64];
  // strftime returns 0 when the text does not fit in 64 bytes, which gives an empty string, as
  // does a date gmtime_r rejects.
  const std::size_t length = std::strftime(text, sizeof text, format, &*parts);
  return std::string(text, length);
}

// Appends a node's text to out without a trailing newline; entries sit four spaces per level
// deeper than their container, whose closing brace is at the container's own level. At depth 0 a
// dictionary {a: 1} becomes "Dict {\n    a = 1\n}".
void print_node(Plist::Node node, int depth, std::string& out) {
  const std::string indent(static_cast<std::size_t>(depth + 1) * 4, ' ');
  const std::string closing(static_cast<std::size_t>(depth) * 4, ' ');
  switch (plist_get_node_type(node)) {
    case PLIST_DICT: {
      out += "Dict {\n";
      plist_dict_iter it = nullptr;
      plist_dict_new_iter(node, &it);
      for (;;) {
        char* key = nullptr;
        plist_t value = nullptr;
        // The caller owns each key returned; a null value marks the end, and the key handed back
        // with it is freed as well.
        plist_dict_next_item(node, it, &key, &value);
        if (value == nullptr) {
          std::free(key);
          break;
        }
        out += indent;
        out += key == nullptr ? "" : key;
        out += " = ";
        std::free(key);
        print_node(value, depth + 1, out);
        out += '\n';
      }
      std::free(it);
      out += closing + "}";
      return;
    }
    case PLIST_ARRAY: {
      out += "Array {\n";
      const std::uint32_t size = plist_array_get_size(node);
      for (std::uint32_t i = 0; i < size; ++i) {
        out += indent;
        print_node(plist_array_get_item(node, i), depth + 1, out);
        out += '\n';
      }
      out += closing + "}";
      return;
    }
    case PLIST_BOOLEAN: {
      std::uint8_t value = 0;
      plist_get_bool_val(node, &value);
      out += value != 0 ? "true" : "false";
      return;
    }
    case PLIST_UINT:
    case PLIST_UID:
      out += integer_text(node);
      return;
    case PLIST_REAL: {
      double value = 0;
      plist_get_real_val(node, &value);
      char text[64];
      // "%f" always prints six decimals, so 1.5 prints as 1.500000.
      std::snprintf(text, sizeof text, "%f", value);
      out += text;
      return;
    }
    case PLIST_STRING:
    case PLIST_KEY:
      out += string_value(node);
      return;
    case PLIST_DATE:
      out += format_date(node, "%a %b %d %H:%M:%S UTC %Y");
      return;
    case PLIST_DATA:
      // Data bytes are appended as they are, not encoded.
      out += data_value(node);
      return;
    case PLIST_NONE:
      return;
  }
}

// libplist reads nested values recursively and expands a binary list's shared references into
// copies, so a small hostile file can exhaust the stack or the memory. A property list gets to
// libplist only when its nesting and its expanded size stay within these bounds, far beyond any
// bundle's Info.plist.
constexpr std::size_t kMaxBytes = 16 * 1024 * 1024;
constexpr std::size_t kMaxDepth = 128;
// 1 << 20 is 1,048,576; it also caps the object count a binary trailer may declare.
constexpr std::uint64_t kMaxNodes = 1 << 20;

// Counts only array and dict tags by scanning every '<' without parsing the XML; a closing tag at
// depth 0 is ignored rather than taking the depth below zero.
bool xml_nesting_within_bounds(std::string_view text) {
  std::size_t depth = 0;
  for (std::size_t at = text.find('<'); at != std::string_view::npos; at = text.find('<', at + 1)) {
    std::string_view rest = text.substr(at + 1);
    const bool closing = rest.starts_with('/');
    if (closing) rest.remove_prefix(1);
    std::size_t name = 0;
    if (rest.starts_with("array")) {
      name = 5;
    } else if (rest.starts_with("dict")) {
      name = 4;
    } else {
      continue;
    }
    // A tag name must be followed by '>', '/' or white space, so "<dictx>" is skipped, and a name
    // at the very end of the text reads '\0' and is skipped too.
    const char after = name < rest.size() ? rest[name] : '\0';
    if (after != '>' && after != '/' && !is_ascii_space(after)) continue;
    const std::size_t end = rest.find('>');
    // Looks at the character before the first '>' after the tag start, so "<array/>" and "<dict
    // />" leave the depth unchanged.
    const bool empty_element = end != std::string_view::npos && end > 0 && rest[end - 1] == '/';
    if (closing) {
      if (depth > 0) --depth;
    } else if (!empty_element && ++depth > kMaxDepth) {
      return false;
    }
  }
  return true;
}

// Reads width bytes (1 to 8) at offset at as an unsigned big-endian number, e.g. bytes 01 02 with
// width 2 give 258; comparing size - at with width avoids overflowing at + width.
std::optional<std::uint64_t> big_endian(std::string_view bytes, std::uint64_t at,
                                        std::size_t width) {
  if (width == 0 || width > 8 || at > bytes.size() || bytes.size() - at < width)
    return std::nullopt;
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < width; ++i)
    value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

// Walks the object graph of a binary list (header "bplist00", objects, offset table, 32-byte
// trailer) without recursion and bounds its depth and the number of nodes it expands to.
bool binary_graph_within_bounds(std::string_view bytes) {
  if (bytes.size() < 8 + 32) return false;
  const std::uint64_t trailer = bytes.size() - 32;
  // Trailer layout read here: byte 6 is the offset-table entry width, byte 7 the object-reference
  // width, then three 8-byte fields at 8, 16 and 24 give the object count, the top object's index
  // and the offset table's start.
  const std::size_t offset_size = static_cast<unsigned char>(bytes[trailer + 6]);
  const std::size_t ref_size = static_cast<unsigned char>(bytes[trailer + 7]);
  const std::optional<std::uint64_t> count = big_endian(bytes, trailer + 8, 8);
  const std::optional<std::uint64_t> top = big_endian(bytes, trailer + 16, 8);
  const std::optional<std::uint64_t> table = big_endian(bytes, trailer + 24, 8);
  // Rejects widths outside 1..8, a zero or oversized object count, a top index outside the
  // objects, and an offset table starting past the trailer or too short for count entries;
  // dividing rather than multiplying keeps the last check from overflowing.
  if (offset_size < 1 || offset_size > 8 || ref_size < 1 || ref_size > 8 || !count || !top ||
      !table || *count == 0 || *count > kMaxNodes || *top >= *count || *table > trailer ||
      (trailer - *table) / offset_size < *count) {
    return false;
  }

  // An object's type (its marker's high nibble), where its content starts and, for strings and
  // collections, their count of characters (bytes or UTF-16 units) or items; none when the
  // header is malformed.
  struct Header {
    unsigned type;
    std::uint64_t count;
    std::uint64_t at;
  };
  // Looks up the object's offset and splits its marker; 0x5 and 0x6 are ASCII and UTF-16 strings,
  // 0xA an array, 0xC a set, 0xD a dictionary. A low nibble of 0xF means the count follows as an
  // integer object whose marker 0x1N holds 2^N bytes (N at most 3): marker 0x5F then 0x10 0x20 is
  // a 32-character ASCII string whose content starts three bytes after the marker.
  const auto header = [&](std::uint64_t index) -> std::optional<Header> {
    const std::optional<std::uint64_t> offset =
        big_endian(bytes, *table + index * offset_size, offset_size);
    if (!offset || *offset >= trailer) return std::nullopt;
    const unsigned marker = static_cast<unsigned char>(bytes[*offset]);
    Header found{marker >> 4, marker & 0xF, *offset + 1};
    const bool counted = found.type == 0x5 || found.type == 0x6 || found.type == 0xA ||
                         found.type == 0xC || found.type == 0xD;
    if (!counted) return found;
    if (found.count == 0xF) {
      if (found.at >= trailer) return std::nullopt;
      const unsigned size_marker = static_cast<unsigned char>(bytes[found.at]);
      if ((size_marker >> 4) != 1 || (size_marker & 0xF) > 3) return std::nullopt;
      const std::size_t width = std::size_t{1} << (size_marker & 0xF);
      const std::optional<std::uint64_t> read = big_endian(bytes, found.at + 1, width);
      if (!read) return std::nullopt;
      found.count = *read;
      found.at += 1 + width;
    }
    // A count larger than the trailer's offset can never fit, so it is refused here; callers check
    // the exact fit against their unit width.
    if (found.at > trailer || found.count > trailer) return std::nullopt;
    return found;
  };

  // libplist keeps a key's length apart from its text and aborts the program when the two
  // disagree as it hands the key out, which a NUL character inside the key makes them do. Keys
  // are shared between dictionaries, so each is read once.
  enum : std::uint8_t { KeyUnread, KeyFine, KeyWithNul };
  std::vector<std::uint8_t> keys(*count, KeyUnread);
  const auto key_holds_nul = [&](std::uint64_t index) {
    if (keys[index] == KeyUnread) {
      keys[index] = KeyFine;
      const std::optional<Header> key = header(index);
      // unit is the byte width of one character: 1 for ASCII, 2 for UTF-16, 0 for anything else or
      // a malformed header, which skips the scan.
      const std::uint64_t unit = !key ? 0 : key->type == 0x5 ? 1 : key->type == 0x6 ? 2 : 0;
      // Anything else is no string, which libplist refuses as a key.
      if (unit != 0 && key->count <= (trailer - key->at) / unit) {
        for (std::uint64_t i = 0; i < key->count; ++i) {
          // A character whose value is zero, one byte for ASCII or two for UTF-16, marks the key.
          if (big_endian(bytes, key->at + i * unit, unit) == 0u) {
            keys[index] = KeyWithNul;
            break;
          }
        }
      }
    }
    return keys[index] == KeyWithNul;
  };

  // The objects a container refers to; false for a malformed one.
  const auto children = [&](std::uint64_t index, std::vector<std::uint64_t>& out) {
    out.clear();
    const std::optional<Header> object = header(index);
    if (!object) return false;
    if (object->type != 0xA && object->type != 0xC && object->type != 0xD) return true;
    // A dictionary of n entries stores n key references then n value references, so 2n references
    // are read.
    const std::uint64_t refs = object->type == 0xD ? object->count * 2 : object->count;
    // Dividing the room left before the trailer keeps refs * ref_size from overflowing.
    if (refs > (trailer - object->at) / ref_size) return false;
    for (std::uint64_t k = 0; k < refs; ++k) {
      const std::optional<std::uint64_t> ref =
          big_endian(bytes, object->at + k * ref_size, ref_size);
      if (!ref || *ref >= *count) return false;
      // A dictionary lists its keys first.
      if (object->type == 0xD && k < object->count && key_holds_nul(*ref)) return false;
      out.push_back(*ref);
    }
    return true;
  };

  // Unseen, Open (on the stack) and Done mark each object in the depth-first walk; for a Done
  // object, nodes holds how many nodes its subtree expands to and depth how deep it is, with every
  // shared reference counted as a copy.
  enum : std::uint8_t { Unseen, Open, Done };
  std::vector<std::uint8_t> state(*count, Unseen);
  std::vector<std::uint64_t> nodes(*count, 0);
  std::vector<std::uint32_t> depth(*count, 0);
  struct Frame {
    std::uint64_t index;
    std::vector<std::uint64_t> refs;
    std::size_t next = 0;
  };
  // An explicit stack replaces recursion; each frame keeps its container's references and the next
  // one to visit.
  std::vector<Frame> stack;
  stack.push_back({*top, {}, 0});
  state[*top] = Open;
  if (!children(*top, stack.back().refs)) return false;
  while (!stack.empty()) {
    Frame& frame = stack.back();
    if (frame.next < frame.refs.size()) {
      const std::uint64_t child = frame.refs[frame.next++];
      if (state[child] == Open) return false;  // a cycle
      // A shared object already measured is not walked again; its totals are added again when each
      // parent finishes, counting the copy libplist makes.
      if (state[child] == Done) continue;
      // The stack holds the current path, so with kMaxDepth frames a further child is refused.
      if (stack.size() >= kMaxDepth) return false;
      state[child] = Open;
      stack.push_back({child, {}, 0});
      if (!children(child, stack.back().refs)) return false;
      continue;
    }
    // Every child is Done, so its totals are final. total saturates at kMaxNodes + 1 so summing
    // large shared subtrees cannot overflow; an array referring ten times to one array of 200,000
    // scalars sums 1 + 10 × 200,001 = 2,000,011, over 2^20, and fails.
    std::uint64_t total = 1;
    std::uint32_t deepest = 0;
    for (std::uint64_t child : frame.refs) {
      total = std::min(total + nodes[child], kMaxNodes + 1);
      deepest = std::max(deepest, depth[child]);
    }
    if (total > kMaxNodes || deepest + 1 > kMaxDepth) return false;
    nodes[frame.index] = total;
    depth[frame.index] = deepest + 1;
    state[frame.index] = Done;
    stack.pop_back();
  }
  return true;
}

// Returns an error for a missing path and for a file that cannot be read or parsed, appending to
// err the message the named tool prints; exists with an error_code gives false on a filesystem
// error as well.
Result<Plist> read_plist(const std::string& file, std::string& err, std::string_view tool) {
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) {
    if (tool == "PlistBuddy") {
      err += "File Doesn't Exist: " + file + "\n";
    } else {
      err += file + ": file does not exist or is not readable or is not a regular file\n";
    }
    return AppError::invalid("missing");
  }
  Result<std::string> bytes = fs::read_file(file);
  // A read failure is passed on as the parse result, so both failures share one message.
  Result<Plist> plist = bytes.has_value() ? Plist::parse(*bytes) : Result<Plist>(bytes.error());
  if (!plist.has_value()) {
    if (tool == "PlistBuddy") {
      err += "Error Reading File: " + file + "\n";
    } else {
      err += file + ": Property List error: the file could not be read as a property list\n";
    }
  }
  return plist;
}

}  // namespace

// Frees the root and, with it, the whole tree of nodes.
void Plist::Free::operator()(void* node) const {
  plist_free(node);
}

// Checks in order: size, then the bounds walk chosen by the "bplist00" prefix (anything else is
// measured as XML), then libplist, which leaves root null when it recognises no format. The size
// check also keeps the uint32 cast lossless, since 16 MiB fits.
Result<Plist> Plist::parse(std::string_view bytes) {
  if (bytes.size() > kMaxBytes) return AppError::invalid("property list too large");
  const bool fits = bytes.starts_with("bplist00") ? binary_graph_within_bounds(bytes)
                                                  : xml_nesting_within_bounds(bytes);
  if (!fits) return AppError::invalid("property list nested too deeply or too large");
  plist_t root = nullptr;
  plist_from_memory(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &root);
  if (root == nullptr) return AppError::invalid("not a property list");
  return Plist(root);
}

std::optional<std::string> plain_string(Plist::Node node) {
  // Only PLIST_STRING qualifies; a PLIST_KEY node gives none.
  if (node == nullptr || plist_get_node_type(node) != PLIST_STRING) return std::nullopt;
  std::string text = string_value(node);
  if (text.find('\0') != std::string::npos) return std::nullopt;
  return text;
}

// An empty path returns node itself, which is how the root is printed. Each step is a key or an
// index depending on the node it reaches, so "0" is a key in a dictionary and an index in an
// array; reaching a scalar before the path ends gives null.
Plist::Node find_value(Plist::Node node, std::span<const std::string> path) {
  for (const std::string& step : path) {
    if (node == nullptr) return nullptr;
    switch (plist_get_node_type(node)) {
      case PLIST_DICT:
        // A key holding a NUL byte cannot be looked up through the C interface.
        if (step.find('\0') != std::string::npos) return nullptr;
        // An absent key yields null, which the next step or the return passes on.
        node = plist_dict_get_item(node, step.c_str());
        break;
      case PLIST_ARRAY: {
        const std::optional<std::uint32_t> index = array_index(step);
        if (!index || *index >= plist_array_get_size(node)) return nullptr;
        node = plist_array_get_item(node, *index);
        break;
      }
      default:
        return nullptr;
    }
  }
  return node;
}

std::vector<std::string> buddy_entry_path(std::string_view entry) {
  // Only one leading colon is dropped, so "::A" gives the steps "" and "A", and the empty step is
  // looked up as an empty key.
  if (entry.starts_with(':')) entry.remove_prefix(1);
  if (entry.empty()) return {};
  return split(entry, ':');
}

// An empty key path gives one empty step rather than the root, and a key containing '.' cannot be
// reached.
std::vector<std::string> plutil_key_path(std::string_view key_path) {
  return split(key_path, '.');
}

std::string buddy_print(Plist::Node node) {
  std::string out;
  print_node(node, 0, out);
  out += '\n';
  return out;
}

std::optional<std::string> plutil_raw(Plist::Node node) {
  std::string out;
  switch (plist_get_node_type(node)) {
    case PLIST_DICT:
    case PLIST_ARRAY:
    case PLIST_NONE:
      return std::nullopt;
    case PLIST_BOOLEAN: {
      std::uint8_t value = 0;
      plist_get_bool_val(node, &value);
      out = value != 0 ? "true" : "false";
      break;
    }
    case PLIST_UINT:
    case PLIST_UID:
      out = integer_text(node);
      break;
    case PLIST_REAL: {
      double value = 0;
      plist_get_real_val(node, &value);
      char text[64];
      // to_chars gives the shortest text that reads back as the same double, so 0.1 prints as
      // "0.1" rather than print_node's "0.100000"; on failure the text is empty.
      const auto [end, ec] = std::to_chars(text, text + sizeof text, value);
      out.assign(text, ec == std::errc() ? end : text);
      break;
    }
    case PLIST_STRING:
    case PLIST_KEY:
      out = string_value(node);
      break;
    case PLIST_DATE:
      // A stored 0 prints as 2001-01-01T00:00:00Z.
      out = format_date(node, "%Y-%m-%dT%H:%M:%SZ");
      break;
    case PLIST_DATA:
      out = encoding::base64_encode(encoding::as_bytes(data_value(node)));
      break;
  }
  out += '\n';
  return out;
}

// Arguments may come in any order; each -c adds a command, and all commands run in order against
// one parsed file. -h prints usage to out and exits 0 as soon as it is reached, while a second
// file or an unknown option is a usage error.
int plist_buddy_main(std::span<const std::string> args, std::string& out, std::string& err) {
  static constexpr std::string_view kUsage =
      "Usage: PlistBuddy [-ch] <file.plist>\n"
      "    -c \"<command>\" execute command, then exit\n"
      "    -h               print this help\n"
      "Commands: Print [<Entry>]  (Entry is \":Key:Key:Index\")\n";
  std::vector<std::string> commands;
  std::optional<std::string> file;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "-h") {
      out += kUsage;
      return 0;
    }
    if (arg == "-c") {
      if (i + 1 >= args.size()) {
        err += kUsage;
        return 1;
      }
      commands.push_back(args[++i]);
    } else if (arg.starts_with('-') || file) {
      err += kUsage;
      return 1;
    } else {
      file = arg;
    }
  }
  if (!file) {
    err += kUsage;
    return 1;
  }
  if (commands.empty()) {
    err += "Interactive mode is not available; give a command with -c.\n";
    return 1;
  }

  Result<Plist> plist = read_plist(*file, err, "PlistBuddy");
  if (!plist.has_value()) return 1;

  int status = 0;
  // A failing command sets status to 1, but the rest still run and print.
  for (const std::string& command : commands) {
    const std::vector<std::string> words = command_words(command);
    // Only Print is understood, in any ASCII case, with at most one entry word.
    if (words.empty() || !text::ascii_iequals(words[0], "Print") || words.size() > 2) {
      err += "Unrecognized Command\n";
      status = 1;
      continue;
    }
    // Without an entry the whole root is printed.
    const std::string entry = words.size() == 2 ? words[1] : std::string();
    const Plist::Node node = find_value(plist->root(), buddy_entry_path(entry));
    if (node == nullptr) {
      err += "Print: Entry, \"" + entry + "\", Does Not Exist\n";
      status = 1;
      continue;
    }
    out += buddy_print(node);
  }
  return status;
}

// The first three arguments must be "-extract", a key path and "raw"; the file and "-o -" may
// follow in either order, and both must appear.
int plutil_main(std::span<const std::string> args, std::string& out, std::string& err) {
  static constexpr std::string_view kUsage =
      "usage: plutil -extract keypath raw -o - file\n"
      "  Prints the value at keypath (keys and array indices joined by '.') in raw form.\n";
  if (args.size() < 3 || args[0] != "-extract") {
    err += kUsage;
    return 1;
  }
  const std::string& key_path = args[1];
  const std::string& format = args[2];
  if (format != "raw") {
    err += "plutil: only the raw output format is available here\n";
    return 1;
  }
  std::optional<std::string> file;
  bool to_stdout = false;
  for (std::size_t i = 3; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "-o") {
      if (i + 1 >= args.size() || args[i + 1] != "-") {
        err += "plutil: only \"-o -\" (standard output) is available here\n";
        return 1;
      }
      to_stdout = true;
      ++i;
    } else if (arg.starts_with('-') || file) {
      err += kUsage;
      return 1;
    } else {
      file = arg;
    }
  }
  if (!file || !to_stdout) {
    err += kUsage;
    return 1;
  }

  Result<Plist> plist = read_plist(*file, err, "plutil");
  if (!plist.has_value()) return 1;
  const Plist::Node node = find_value(plist->root(), plutil_key_path(key_path));
  if (node == nullptr) {
    err += *file +
           ": Could not extract value, error: No value at that key path or invalid key path: " +
           key_path + "\n";
    return 1;
  }
  // A dictionary or array has no raw form, so it is reported as an error rather than printed.
  std::optional<std::string> raw = plutil_raw(node);
  if (!raw) {
    err += *file + ": Could not extract value, error: the value at " + key_path +
           " is a collection, which has no raw form\n";
    return 1;
  }
  out += *raw;
  return 0;
}

}  // namespace velmo::macos_tools
