#include "core/text.h"

#include <gtest/gtest.h>

#include <set>

namespace velmo::text {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

std::string replaced(int count) {
  std::string out;
  for (int i = 0; i < count; ++i)
    out += kReplacement;
  return out;
}

TEST(Utf8LossyTest, ReplacesEachMaximalInvalidSubpartOnce) {
  struct Case {
    std::string_view name;
    std::string_view bytes;
    std::string expected;
  };
  const std::string r1 = replaced(1);
  const Case cases[] = {
      {"empty", "", ""},
      {"valid text of every length", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
       "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"embedded nul", std::string_view("a\0b", 3), std::string("a\0b", 3)},
      {"replacement character itself", "\xEF\xBF\xBD", r1},
      {"largest code point", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
      {"overlong two-byte", "\xC0\xAF", replaced(2)},
      {"overlong three-byte", "\xE0\x80\xAF", replaced(3)},
      {"overlong four-byte", "\xF0\x80\x80\xAF", replaced(4)},
      {"surrogate", "\xED\xA0\x80", replaced(3)},
      {"surrogate pair", "\xED\xA0\xBD\xED\xB8\x80", replaced(6)},
      {"above U+10FFFF", "\xF4\x90\x80\x80", replaced(4)},
      {"never-valid bytes", "\xF5\xFE\xFF", replaced(3)},
      {"lone continuation bytes", "\x80\xBF", replaced(2)},
      {"truncated two-byte at end", "a\xC3", "a" + r1},
      {"truncated three-byte at end", "a\xE2\x82", "a" + r1},
      {"truncated four-byte at end", "a\xF0\x9F\x98", "a" + r1},
      {"truncated sequence before ASCII",
       "\xE2\x82"
       "a",
       r1 + "a"},
      {"truncated sequence before a valid one", "\xF0\x9F\xC3\xA9", r1 + "\xC3\xA9"},
      // The example the Unicode Standard gives for this rule.
      {"mixed", "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
       "a" + r1 + r1 + r1 + "b" + r1 + "c" + r1 + r1 + "d"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(from_utf8_lossy(c.bytes), c.expected);
    EXPECT_EQ(is_valid_utf8(c.bytes), c.bytes == c.expected);
  }
}

TEST(TrimTest, RemovesUnicodeWhiteSpaceFromTheEnds) {
  struct Case {
    std::string_view name;
    std::string_view input;
    std::string_view start;
    std::string_view end;
    std::string_view both;
  };
  const Case cases[] = {
      {"empty", "", "", "", ""},
      {"only white space", " \t\n", "", "", ""},
      {"ASCII controls", "\t\n\v\f\r x \r\n", "x \r\n", "\t\n\v\f\r x", "x"},
      {"inner space kept", "  a b  ", "a b  ", "  a b", "a b"},
      {"ideographic space",
       "\xE3\x80\x80"
       "x"
       "\xE3\x80\x80",
       "x\xE3\x80\x80", "\xE3\x80\x80x", "x"},
      {"no-break space and next line", "\xC2\xA0x\xC2\x85", "x\xC2\x85", "\xC2\xA0x", "x"},
      {"ogham, en quad, hair space", "\xE1\x9A\x80\xE2\x80\x80x\xE2\x80\x8A", "x\xE2\x80\x8A",
       "\xE1\x9A\x80\xE2\x80\x80x", "x"},
      {"line and paragraph separators", "\xE2\x80\xA8x\xE2\x80\xA9", "x\xE2\x80\xA9",
       "\xE2\x80\xA8x", "x"},
      {"narrow and math spaces", "\xE2\x80\xAFx\xE2\x81\x9F", "x\xE2\x81\x9F", "\xE2\x80\xAFx",
       "x"},
      {"zero-width space is not white space", "\xE2\x80\x8Bx\xE2\x80\x8B",
       "\xE2\x80\x8Bx\xE2\x80\x8B", "\xE2\x80\x8Bx\xE2\x80\x8B", "\xE2\x80\x8Bx\xE2\x80\x8B"},
      {"byte order mark is not white space", "\xEF\xBB\xBFx\xEF\xBB\xBF",
       "\xEF\xBB\xBFx\xEF\xBB\xBF", "\xEF\xBB\xBFx\xEF\xBB\xBF", "\xEF\xBB\xBFx\xEF\xBB\xBF"},
      {"four-byte character next to space", " \xF0\x9F\x98\x80 ", "\xF0\x9F\x98\x80 ",
       " \xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"invalid byte stops trimming", " \xFF ", "\xFF ", " \xFF", "\xFF"},
      {"truncated space at the end stays", "x\xE3\x80", "x\xE3\x80", "x\xE3\x80", "x\xE3\x80"},
      {"stray continuation after a space stays", "x\xE3\x80\x80\x80", "x\xE3\x80\x80\x80",
       "x\xE3\x80\x80\x80", "x\xE3\x80\x80\x80"},
      {"space after a stray continuation goes", "x\x80\xE3\x80\x80", "x\x80\xE3\x80\x80", "x\x80",
       "x\x80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(trim_start(c.input), c.start);
    EXPECT_EQ(trim_end(c.input), c.end);
    EXPECT_EQ(trim(c.input), c.both);
  }
}

TEST(TrimTest, WhiteSpaceIsExactlyTheUnicodeProperty) {
  // Unicode's PropList.txt, White_Space.
  const std::set<char32_t> white_space = {
      0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,   0x1680,
      0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008,
      0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000,
  };
  for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    if (is_unicode_whitespace(cp) != white_space.contains(cp)) {
      ADD_FAILURE() << "U+" << std::hex << static_cast<uint32_t>(cp);
    }
  }
}

TEST(CodePointsTest, CutsAfterWholeCodePoints) {
  struct Case {
    std::string_view name;
    std::string_view text;
    size_t n;
    std::string_view taken;
  };
  const Case cases[] = {
      {"empty", "", 3, ""},
      {"none taken", "abc", 0, ""},
      {"ASCII", "abcdef", 3, "abc"},
      {"shorter than n", "ab", 5, "ab"},
      {"exactly n", "ab", 2, "ab"},
      {"two-byte", "h\xC3\xA9llo", 2, "h\xC3\xA9"},
      {"three-byte", "\xE4\xB8\xAD\xE6\x96\x87\xE5\xAD\x97", 2, "\xE4\xB8\xAD\xE6\x96\x87"},
      {"four-byte",
       "\xF0\x9F\x98\x80"
       "a",
       1, "\xF0\x9F\x98\x80"},
      {"combining mark counts on its own", "e\xCC\x81x", 1, "e"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(take_code_points(c.text, c.n), c.taken);
    EXPECT_EQ(count_code_points(c.taken), std::min(c.n, count_code_points(c.text)));
  }
  EXPECT_EQ(count_code_points("a\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80"), 4u);
}

TEST(AsciiCaseTest, LowersOnlyTheAsciiCapitals) {
  EXPECT_EQ(ascii_lower("@AZ[`az{ Mixed-Case"), "@az[`az{ mixed-case");
  // UTF-8 bytes are left alone: "Ä" stays as it is.
  const std::string a_umlaut = "\xC3\x84";
  EXPECT_EQ(ascii_lower(a_umlaut + "BC"), a_umlaut + "bc");
  EXPECT_TRUE(ascii_iequals("Content-Type", "content-TYPE"));
  EXPECT_FALSE(ascii_iequals("\xC3\x84", "\xC3\xA4"));
  EXPECT_FALSE(ascii_iequals("abc", "abcd"));
}

}  // namespace
}  // namespace velmo::text
