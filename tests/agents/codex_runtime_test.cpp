/*
 * Checks path_key, which turns spellings of one folder into a single key: ASCII letters are
 * lower-cased, slashes become backslashes, and repeated or trailing separators go. Invalid UTF-8
 * becomes U+FFFD.
 */
#include "agents/codex_runtime.h"

#include <gtest/gtest.h>

#include <string>

namespace velmo::codex_runtime {
namespace {

TEST(PathKeyTest, OneKeyForSpellingsOfTheSameFolder) {
  EXPECT_EQ(path_key("/Applications/ChatGPT.app"), "\\applications\\chatgpt.app");
  EXPECT_EQ(path_key("/applications/CHATGPT.APP/"), path_key("/Applications/ChatGPT.app"));
  EXPECT_EQ(path_key("/Applications/ChatGPT.app//"), path_key("/Applications/ChatGPT.app"));
}

// The root maps to the empty string because its only separator is a trailing one.
TEST(PathKeyTest, EdgeCases) {
  struct Case {
    const char* name;
    std::string path;
    std::string key;
  };
  const Case cases[] = {
      {"root is empty", "/", ""},
      {"relative path", "Library/App", "library\\app"},
      // Only ASCII letters are lower-cased.
      {"non-ASCII letters keep their case", "/Ärger/É", "\\Ärger\\É"},
      {"invalid bytes become U+FFFD", "/a\xff/b", "\\a\xef\xbf\xbd\\b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(path_key(c.path), c.key);
  }
}

}  // namespace
}  // namespace velmo::codex_runtime
