/*
 * Normalises a path into a comparison key so that differently spelled paths to one folder compare
 * equal.
 */
#include "agents/codex_runtime.h"

#include "core/text.h"

namespace velmo::codex_runtime {

std::string path_key(const std::filesystem::path& path) {
  std::string key = text::from_utf8_lossy(path.native());
  for (char& c : key) {
    if (c == '/') {
      c = '\\';
    } else {
      c = text::ascii_lower(c);
    }
  }
  // Strips every trailing separator, so "/" becomes empty.
  while (!key.empty() && key.back() == '\\')
    key.pop_back();
  return key;
}

}  // namespace velmo::codex_runtime
