#pragma once

// Reading property lists for the PlistBuddy and plutil stand-ins, and the bounded parse that
// every stand-in reading a property list (launchctl, open) goes through.
//
// Both tools read a property list file, XML or binary (libplist decides by the file's first
// bytes), find one value by a key path and print it. What each prints follows the tool it
// stands in for, as far as the application and its clean-up read it:
//
//   PlistBuddy -c "Print :CFBundleShortVersionString" Info.plist   -> "1.2.3\n", exit 0
//   plutil -extract CFBundleIdentifier raw -o - Info.plist          -> "app.x\n", exit 0
//
// A missing file, an unreadable or malformed one, or a missing key is a message on standard
// error and exit status 1; a command line the tool does not understand also exits with 1. So is
// a list larger than 16 MiB, nested more than 128 deep, or (binary) expanding to more than 2^20
// values through shared references: the parser underneath would exhaust the stack or memory.
// Neither stand-in ever writes a file: PlistBuddy's commands that change a file, its
// interactive mode and plutil's other verbs and output formats are not built.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace velmo::macos_tools {

// An owned parsed property list.
class Plist {
 public:
  // libplist's handle type is `void*`.
  using Node = void*;

  Plist(Plist&&) noexcept = default;
  Plist& operator=(Plist&&) noexcept = default;

  Node root() const { return m_root.get(); }

  // Decodes an XML or binary property list; `Invalid` when it is neither or is out of bounds.
  static Result<Plist> parse(std::string_view bytes);

 private:
  struct Free {
    void operator()(void* node) const;
  };
  explicit Plist(Node root) : m_root(root) {}
  std::unique_ptr<void, Free> m_root;
};

// A string value as a program passes it on (a label, a path, an argument, a variable): none when
// `node` is no string or holds a NUL character, which would cut it short.
std::optional<std::string> plain_string(Plist::Node node);

// Follows dictionary keys and array indices (decimal, from 0) from `node`; null when a step
// does not exist.
Plist::Node find_value(Plist::Node node, std::span<const std::string> path);

// PlistBuddy's entry ":A:B:0" as its steps ("A", "B", "0"); ":" and "" name the root.
std::vector<std::string> buddy_entry_path(std::string_view entry);

// plutil's key path "A.B.0" as its steps.
std::vector<std::string> plutil_key_path(std::string_view key_path);

// How PlistBuddy's Print shows a value, with its final newline: a scalar as text, a
// dictionary as "Dict {" with one "key = value" line per entry, an array as "Array {".
std::string buddy_print(Plist::Node node);

// plutil's raw form of a scalar with its final newline (data as Base64, a date in ISO 8601);
// none for a dictionary or an array.
std::optional<std::string> plutil_raw(Plist::Node node);

// The tools' whole behaviour over their arguments (without the program name); what they
// print goes to `out` and `err`; the result is the exit status.
int plist_buddy_main(std::span<const std::string> args, std::string& out, std::string& err);
int plutil_main(std::span<const std::string> args, std::string& out, std::string& err);

}  // namespace velmo::macos_tools
