#pragma once

// Runs a built stand-in the way the application does: an argument vector, standard input from
// the null device, both outputs captured, with a private launchd state folder.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/process.h"
#include "core/tasks.h"
#include "support/test_support.h"

namespace velmo::testing {

inline const std::filesystem::path kMacosToolsDir = VELMO_MACOS_TOOLS_DIR;

struct ToolRun {
  int exit_code = -1;
  std::string out;
  std::string err;
};

inline process::Command tool_command(std::string_view tool, const std::filesystem::path& root,
                                     const std::vector<std::string>& args) {
  process::Command command;
  command.argv = {(kMacosToolsDir / tool).string()};
  command.argv.insert(command.argv.end(), args.begin(), args.end());
  command.env.set("VELMO_LAUNCHD_ROOT", root.string());
  return command;
}

inline ToolRun run_tool(std::string_view tool, const std::filesystem::path& root,
                        const std::vector<std::string>& args) {
  const process::Completion done = VELMO_MUST(process::run(tool_command(tool, root, args)));
  return ToolRun{done.exit_code.value_or(-1), done.stdout_bytes, done.stderr_bytes};
}

// One object of a binary property list written by hand: a short ASCII string, an array of
// object numbers, or a dictionary of (key, value) object numbers.
struct BinaryDict {
  std::vector<std::pair<int, int>> entries;
};
using BinaryObject = std::variant<std::string, std::vector<int>, BinaryDict>;

// A binary property list of `objects`, the first one on top. Each object is referred to by its
// number, so one may be referred to many times.
inline std::string binary_plist(const std::vector<BinaryObject>& objects) {
  std::string out = "bplist00";
  std::vector<std::size_t> offsets;
  for (const auto& object : objects) {
    offsets.push_back(out.size());
    if (const auto* text = std::get_if<std::string>(&object)) {
      out += static_cast<char>(0x50 | text->size());
      out += *text;
    } else if (const auto* refs = std::get_if<std::vector<int>>(&object)) {
      out += static_cast<char>(0xA0 | refs->size());
      for (int ref : *refs)
        out += static_cast<char>(ref);
    } else {
      const auto& entries = std::get<BinaryDict>(object).entries;
      out += static_cast<char>(0xD0 | entries.size());
      for (const auto& entry : entries)
        out += static_cast<char>(entry.first);
      for (const auto& entry : entries)
        out += static_cast<char>(entry.second);
    }
  }
  const std::size_t table = out.size();
  for (std::size_t offset : offsets) {
    out += static_cast<char>(offset >> 8);
    out += static_cast<char>(offset & 0xFF);
  }
  auto be64 = [&](std::uint64_t v) {
    for (int shift = 56; shift >= 0; shift -= 8)
      out += static_cast<char>((v >> shift) & 0xFF);
  };
  out += std::string(6, '\0');
  out += '\x02';  // offset size
  out += '\x01';  // reference size
  be64(objects.size());
  be64(0);  // the top object
  be64(table);
  return out;
}

// A dictionary whose `key` holds arrays that each refer twice to the next, `levels` deep, beside
// `others` (key, string value) entries: a few hundred bytes that expand to 2^levels values.
inline std::string shared_references_plist(
    const std::vector<std::pair<std::string, std::string>>& others, int levels) {
  std::vector<BinaryObject> objects(1);
  BinaryDict top;
  for (const auto& [key, value] : others) {
    objects.emplace_back(key);
    objects.emplace_back(value);
    top.entries.emplace_back(static_cast<int>(objects.size()) - 2,
                             static_cast<int>(objects.size()) - 1);
  }
  objects.emplace_back(std::string("Shared"));
  const int first = static_cast<int>(objects.size());
  top.entries.emplace_back(first - 1, first);
  for (int i = 0; i < levels; ++i)
    objects.emplace_back(std::vector<int>{first + i + 1, first + i + 1});
  objects.emplace_back(std::string("leaf"));
  objects[0] = top;
  return binary_plist(objects);
}

}  // namespace velmo::testing
