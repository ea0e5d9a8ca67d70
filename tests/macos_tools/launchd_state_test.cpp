/*
 * Tests the text formats of the launchd state folder. `escape`/`unescape` must round-trip every
 * byte exactly. The user environment file written by `serialize_environment` must read back
 * through `parse_environment`. Fault switch files are read by `parse_fault`. Each parser is also
 * given damaged input and must then return no value at all rather than a partial result.
 */
#include "launchd_state.h"

#include <gtest/gtest.h>

#include <string>

#include "support/test_support.h"

namespace velmo::launchd {
namespace {

// All 256 byte values, with spaces escaped too, must come out as printable ASCII without space or
// DEL (0x21 to 0x7E), and unescape must restore the input exactly.
TEST(LaunchdEscape, EveryByteSurvivesTheRoundTrip) {
  std::string all;
  for (int b = 0; b < 256; ++b)
    all += static_cast<char>(b);
  const std::string escaped = escape(all, EscapeSpaces::Yes);
  for (char c : escaped) {
    EXPECT_TRUE(static_cast<unsigned char>(c) >= 0x21 && c != 0x7F) << static_cast<int>(c);
  }
  auto back = unescape(escaped);
  ASSERT_OK(back);
  EXPECT_EQ(*back, all);

  // Valid UTF-8 stays readable; what is not is escaped byte by byte.
  EXPECT_EQ(escape("/Users/李/a b\\c\n\xE6\x9D"), "/Users/李/a b\\\\c\\n\\xe6\\x9d");
}

TEST(LaunchdEnvironment, ReadsWhatItWritesAndRefusesDamagedFiles) {
  const UserEnvironment environment = {
      {"CODEX_CLI_PATH", "/A/Velmo Desktop.app/velmo-codex-bridge"},
      {"EMPTY", ""},
      {"ODD", "line\none\\\xff=x"},
  };
  const std::string text = serialize_environment(environment);
  EXPECT_EQ(text,
            "CODEX_CLI_PATH=/A/Velmo "
            "Desktop.app/velmo-codex-bridge\nEMPTY=\nODD=line\\none\\\\\\xff=x\n");
  auto read = parse_environment(text);
  ASSERT_OK(read);
  EXPECT_EQ(*read, environment);
  // An empty file is a valid, empty environment.
  EXPECT_TRUE(parse_environment("").has_value());

  struct Case {
    std::string_view name;
    std::string text;
  };
  // Every line needs a final line feed and an `=`; names must be non-empty, unique and free of an
  // escaped `=`; values may hold no raw control byte, no raw invalid UTF-8 and no escaped NUL.
  const Case cases[] = {
      {"no final line feed", "A=1"},
      {"no equals sign", "A=1\nB\n"},
      {"empty name", "=1\n"},
      {"name twice", "A=1\nA=2\n"},
      {"bad escape", "A=\\q\n"},
      {"short hex escape", "A=\\x4\n"},
      {"dangling backslash", "A=\\\n"},
      {"raw control byte", "A=\x01\n"},
      {"raw invalid UTF-8", "A=\xff\n"},
      {"escaped equals sign in a name", "A\\x3dB=1\n"},
      {"NUL in a value", "A=\\x00\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(parse_environment(c.text).has_value());
  }
}

TEST(LaunchdFault, ReadsExitHangAndStandardError) {
  auto exit = parse_fault("exit 5\nstderr first\nstderr second\n");
  ASSERT_OK(exit);
  EXPECT_EQ(exit->kind, Fault::Kind::Exit);
  EXPECT_EQ(exit->exit_code, 5);
  EXPECT_EQ(exit->stderr_text, "first\nsecond\n");
  auto hang = parse_fault("hang");
  ASSERT_OK(hang);
  EXPECT_EQ(hang->kind, Fault::Kind::Hang);

  // The exit code must be a whole number from 0 to 255, a "hang" line may not be followed by other
  // lines, and empty text is no fault at all.
  for (const char* bad : {"", "exit", "exit 256", "exit -1", "exit 1x", "hang\nexit 1", "boom"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parse_fault(bad).has_value());
  }
}

}  // namespace
}  // namespace velmo::launchd
