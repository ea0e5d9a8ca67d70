#pragma once

// The one path comparison of the process scan and the removal of the old companion install.

#include <filesystem>
#include <string>

namespace velmo::codex_runtime {

// The comparison key of a path: its bytes decoded as UTF-8 (invalid sequences become U+FFFD),
// every "/" turned into "\", the "\" at the end removed, ASCII letters lower-cased. Two spellings
// of one folder that differ only in ASCII letter case or a trailing separator share a key; the
// key of "/" is empty.
std::string path_key(const std::filesystem::path& path);

}  // namespace velmo::codex_runtime
