/*
 * Tests TOML parsing and the Document editor. Parsing is checked for its nesting limit, its error
 * positions and its maps of continuation and table-start lines. Setting or removing a key must
 * work in each form a root table can take (header, inline, dotted keys, implicit or absent) and
 * change only the bytes it must. Reassembled gets its own tests: it edits text rebuilt from a
 * parsed text's lines, using each line's origin in place of a new parse. It must give the same
 * result as parsing and editing that text, or refuse when a line it needs was not carried over
 * unchanged.
 */
#include "agents/codex_toml.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "support/test_support.h"

namespace velmo::codex_toml {
namespace {

// The key that every set and remove case edits inside the features table.
constexpr std::string_view kFlag = "api_key_model_discovery";

// Fails the test with the parser's message when the text does not parse.
Document parsed(std::string text) {
  auto document = Document::parse(std::move(text));
  EXPECT_TRUE(document.has_value()) << document.error().display();
  return std::move(document).value();
}

TEST(CodexTomlTest, ParseFailureCarriesTheParserTextAndPosition) {
  auto r = parse("a = 1\nb = \n");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), AppError::Kind::Invalid);
  EXPECT_NE(r.error().detail().find("at line 2, column"), std::string::npos) << r.error().detail();
}

std::string repeated(std::string_view part, int times) {
  std::string out;
  for (int i = 0; i < times; ++i)
    out += part;
  return out;
}

// The parser recurses once per level of tables, arrays and key parts; text nested deeper than
// any configuration needs is refused before it gets there, and dots or brackets that are not
// structure do not count.
TEST(CodexTomlTest, RefusesNestingDeeperThanAnyConfigurationBeforeParsing) {
  struct Case {
    std::string_view name;
    std::string text;
    bool refused;
  };
  // Each refused case is deeper than 128. Arrays nested 300 deep fail, while 100 deep pass. A
  // header with 131 parts fails; a dotted key with 100 parts passes. Forty inline tables, each
  // opened by a four-part key, make 200 levels. Dots and brackets inside strings, comments and
  // quoted key parts add nothing, nor do long flat arrays of floats and dates.
  const Case cases[] = {
      {"header of 50,000 parts", "[" + repeated("a.", 50000) + "a]\n", true},
      {"dotted key of 50,000 parts", repeated("a.", 50000) + "a = 1\n", true},
      {"arrays 300 deep", "a = " + repeated("[", 300) + repeated("]", 300) + "\n", true},
      {"inline tables with dotted keys, 200 levels",
       "a = " + repeated("{ b.c.d.e = ", 40) + "1" + repeated(" }", 40) + "\n", true},
      {"array of tables under a deep header", "[[" + repeated("a.", 130) + "a]]\n", true},
      {"a key of 100 parts", repeated("a.", 99) + "a = 1\n", false},
      {"arrays 100 deep", "a = " + repeated("[", 100) + repeated("]", 100) + "\n", false},
      {"dots and brackets inside strings and comments",
       "a = \"" + repeated("x.[{", 1000) + "\"\nb = '" + repeated("y.", 1000) + "'\n# " +
           repeated("..[[", 1000) + "\nc = \"\"\"\n" + repeated("[z.", 1000) + "\n\"\"\"\n",
       false},
      {"long arrays of floats and dates",
       "a = [" + repeated("1.5, 2.25, ", 5000) + "0.5]\nb = [" +
           repeated("1979-05-27T07:32:00.999Z, ", 1000) + "1979-05-27]\n",
       false},
      {"quoted key parts holding dots", "\"a.b.c.d.e.f\".\"g.h.i\" = 1\n[\"x.y.z\".w]\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parse(c.text);
    EXPECT_EQ(r.has_value(), !c.refused);
    if (c.refused && !r.has_value()) {
      EXPECT_NE(r.error().detail().find("deeper than 128 levels at line 1"), std::string::npos)
          << r.error().detail();
    }
  }
}

TEST(CodexTomlTest, MarksTheLinesThatContinueAMultiLineValue) {
  const std::string text =
      "a = \"\"\"\n"                 // 1
      "[not.a.header]\n"             // 2: inside the string
      "b = 1\"\"\"\n"                // 3: where it closes
      "c = [\n"                      // 4
      "  [1, 2],\n"                  // 5
      "]\n"                          // 6
      "[t]\n"                        // 7
      "d = '''\n"                    // 8
      "x = 1'''\n"                   // 9
      "[[arr]]\n"                    // 10
      "e = { f = \"x\" }\n"          // 11
      "g = \"\"\"one line\"\"\"\n";  // 12
  toml::table table = VELMO_MUST(parse(text));
  EXPECT_EQ(continuation_lines(table, 12),
            (std::vector<bool>{false, true, true, false, true, true, false, false, true, false,
                               false, false}));
  EXPECT_EQ(table_start_lines(table, 12),
            (std::vector<bool>{false, false, false, false, false, false, true, false, false, true,
                               false, false}));
}

// Every shape a root `features` entry can take, and the bytes that setting the flag changes.
TEST(CodexTomlTest, SetsAKeyInEveryFormOfTableChangingOnlyWhatItMust) {
  struct Case {
    std::string_view name;
    std::string input;
    TableForm form;
    std::string expected;
  };
  // If the key exists, only its value is replaced, keeping spacing, quoting and the trailing
  // comment. Otherwise a header table gets the line after its last pair, before a comment that
  // leads into the next table. Inline tables get ", key = true" before the brace. Dotted keys get
  // a dotted line after the last features line. For an absent or implicit table, a header goes at
  // the end after one blank line. Carriage returns are copied into the new lines.
  const Case cases[] = {
      {"empty document", "", TableForm::Absent, "[features]\napi_key_model_discovery = true\n"},
      {"absent after a key", "a = 1 # c\n", TableForm::Absent,
       "a = 1 # c\n\n[features]\napi_key_model_discovery = true\n"},
      {"absent, no final line feed", "a = 1", TableForm::Absent,
       "a = 1\n\n[features]\napi_key_model_discovery = true\n"},
      {"absent, already ends with a blank line", "a = 1\n\n", TableForm::Absent,
       "a = 1\n\n[features]\napi_key_model_discovery = true\n"},
      {"header with the key", "[features]\napi_key_model_discovery   =  false  # mine\nx = 1\n",
       TableForm::Header, "[features]\napi_key_model_discovery   =  true  # mine\nx = 1\n"},
      {"header with a quoted key of another type", "[features]\n\"api_key_model_discovery\"='x'\n",
       TableForm::Header, "[features]\n\"api_key_model_discovery\"=true\n"},
      {"header without the key", "[features]\nx = 1 # c\n# about next\n\n[next]\ny = 2\n",
       TableForm::Header,
       "[features]\nx = 1 # c\napi_key_model_discovery = true\n# about next\n\n[next]\ny = 2\n"},
      {"empty header", "[ features ] # flags\n\n[next]\n", TableForm::Header,
       "[ features ] # flags\napi_key_model_discovery = true\n\n[next]\n"},
      {"header with dotted keys and a sub-table",
       "[features]\nsub.a = [\n  1,\n]\n[features.deep]\nb = 2\n", TableForm::Header,
       "[features]\nsub.a = [\n  1,\n]\napi_key_model_discovery = true\n[features.deep]\nb = 2\n"},
      {"header defined after its sub-table", "[features.sub]\nz = 1\n[features]\nq = 2",
       TableForm::Header,
       "[features.sub]\nz = 1\n[features]\nq = 2\napi_key_model_discovery = true\n"},
      {"inline table", "features = { x = 1 } # c\n", TableForm::Inline,
       "features = { x = 1, api_key_model_discovery = true } # c\n"},
      {"empty inline table", "features = {}\n", TableForm::Inline,
       "features = { api_key_model_discovery = true }\n"},
      {"inline table with the key after wide characters",
       "features = { note = \"你好\", api_key_model_discovery = false }\n", TableForm::Inline,
       "features = { note = \"你好\", api_key_model_discovery = true }\n"},
      {"dotted root keys",
       "features.x = 1\nmodel = \"m\"\nfeatures.y = [\n  1,\n]\nother = 2\n\n[t]\n",
       TableForm::Dotted,
       "features.x = 1\nmodel = \"m\"\nfeatures.y = [\n  1,\n]\n"
       "features.api_key_model_discovery = true\nother = 2\n\n[t]\n"},
      {"dotted root key with the flag", "features.api_key_model_discovery = false # c\n",
       TableForm::Dotted, "features.api_key_model_discovery = true # c\n"},
      {"implicit table of a sub-table header", "[features.sub]\nz = 1\n", TableForm::Implicit,
       "[features.sub]\nz = 1\n\n[features]\napi_key_model_discovery = true\n"},
      {"implicit table of an array of tables", "[[features.list]]\nz = 1\n", TableForm::Implicit,
       "[[features.list]]\nz = 1\n\n[features]\napi_key_model_discovery = true\n"},
      {"carriage returns", "a = 1\r\n", TableForm::Absent,
       "a = 1\r\n\r\n[features]\r\napi_key_model_discovery = true\r\n"},
      {"a long line of wide characters in an inline table",
       "features = { \"" + repeated("键", 300) + "\" = \"" + repeated("值", 300) + "\", x = 1 }\n",
       TableForm::Inline,
       "features = { \"" + repeated("键", 300) + "\" = \"" + repeated("值", 300) +
           "\", x = 1, api_key_model_discovery = true }\n"},
      {"byte-order mark and wide characters before the value",
       "\xEF\xBB\xBF[features]\nnote = \"你好\"  # 注释\napi_key_model_discovery = false\n",
       TableForm::Header,
       "\xEF\xBB\xBF[features]\nnote = \"你好\"  # 注释\napi_key_model_discovery = true\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Document document = parsed(c.input);
    // The form is taken from the parse, before the edit.
    EXPECT_EQ(document.root_table_form("features"), c.form);
    ASSERT_OK(document.set_in_root_table("features", kFlag, "true"));
    EXPECT_EQ(document.text(), c.expected);
    // The document's parsed table is updated by the edit as well, not only its text.
    EXPECT_EQ(document.table()["features"][kFlag].value<bool>(), true);
  }
}

TEST(CodexTomlTest, RefusesToSetAKeyInWhatIsNotATable) {
  struct Case {
    std::string_view name;
    std::string input;
  };
  // A scalar, an array and an array of tables all count as NotTable; setting fails and the text
  // stays as it was.
  const Case cases[] = {
      {"scalar", "features = \"on\"\n"},
      {"array", "features = [1]\n"},
      {"array of tables", "a = 1\n\n[[features]]\nx = 1\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Document document = parsed(c.input);
    EXPECT_EQ(document.root_table_form("features"), TableForm::NotTable);
    EXPECT_FALSE(document.set_in_root_table("features", kFlag, "true").has_value());
    EXPECT_EQ(document.text(), c.input);
  }
}

TEST(CodexTomlTest, AFailedEditLeavesTheDocumentAsItWas) {
  // Here the flag names a sub-table, not a value, so both setting and removing it are refused.
  const std::string input = "[features.api_key_model_discovery]\nx = 1\n";
  Document document = parsed(input);
  EXPECT_FALSE(document.set_in_root_table("features", kFlag, "true").has_value());
  EXPECT_FALSE(document.remove_from_root_table("features", kFlag).has_value());
  EXPECT_EQ(document.text(), input);

  // A value text that does not parse is refused rather than written.
  Document other = parsed("[features]\nx = 1\n");
  // "tru" does not parse as a TOML value.
  EXPECT_FALSE(other.set_in_root_table("features", "x", "tru").has_value());
  EXPECT_EQ(other.text(), "[features]\nx = 1\n");
}

// Edits find their place by the positions the parser noted; a document handed on keeps them.
// (A copied table has none, and an edit of a copy would write at the start of the text: the
// document cannot be copied.)
TEST(CodexTomlTest, AMovedDocumentEditsWhereTheKeyStands) {
  static_assert(!std::is_copy_constructible_v<Document> && !std::is_copy_assignable_v<Document>);
  const std::string input =
      "model = \"o3\"\nfeatures = { api_key_model_discovery = false, other = 1 }\n";
  // The document is built inside an optional and then moved out, which tests move construction.
  std::optional<Document> held;
  held = parsed(input);
  Document moved = std::move(*held);
  ASSERT_OK(moved.set_in_root_table("features", kFlag, "true"));
  EXPECT_EQ(moved.text(),
            "model = \"o3\"\nfeatures = { api_key_model_discovery = true, other = 1 }\n");
  Document assigned = parsed("a = 1\n");
  // Move assignment over a document that already holds other text.
  assigned = std::move(moved);
  ASSERT_OK(assigned.remove_from_root_table("features", "other"));
  EXPECT_EQ(assigned.text(), "model = \"o3\"\nfeatures = { api_key_model_discovery = true }\n");
}

TEST(CodexTomlTest, RemovesAKeyAndThenTheEmptyTable) {
  struct Case {
    std::string_view name;
    std::string input;
    std::string without_key;
    std::string without_table;
  };
  // Removing the key from a header table leaves the header in place. Removing the empty table then
  // drops the header line along with its own comment, but keeps a standalone comment such as "#
  // note". An inline table becomes {} and then loses its whole line. An absent table or a
  // non-table is left as it was, and both calls still succeed.
  const Case cases[] = {
      {"header table", "a = 1\n\n[features]\napi_key_model_discovery = true # c\n",
       "a = 1\n\n[features]\n", "a = 1\n\n"},
      {"header table keeps other keys", "[features]\nx = 1\napi_key_model_discovery = true\n[n]\n",
       "[features]\nx = 1\n[n]\n", "[features]\nx = 1\n[n]\n"},
      {"header table keeps its comments", "[features] # f\n# note\napi_key_model_discovery = 1\n",
       "[features] # f\n# note\n", "# note\n"},
      {"inline table alone", "features = { api_key_model_discovery = true } # c\nb = 1\n",
       "features = {} # c\nb = 1\n", "b = 1\n"},
      {"inline table, first pair", "features = { api_key_model_discovery = true, x = 1 }\n",
       "features = { x = 1 }\n", "features = { x = 1 }\n"},
      {"inline table, last pair", "features = {x = 1,api_key_model_discovery = true}\n",
       "features = {x = 1}\n", "features = {x = 1}\n"},
      {"dotted root keys", "features.api_key_model_discovery = [\n true ]\nfeatures.x = 1\n",
       "features.x = 1\n", "features.x = 1\n"},
      {"last dotted root key", "a = 1\nfeatures.api_key_model_discovery = true\n", "a = 1\n",
       "a = 1\n"},
      {"absent", "a = 1\n", "a = 1\n", "a = 1\n"},
      {"not a table", "features = 3\n", "features = 3\n", "features = 3\n"},
      {"carriage returns", "a = 1\r\n[features]\r\napi_key_model_discovery = true\r\n",
       "a = 1\r\n[features]\r\n", "a = 1\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Document document = parsed(c.input);
    ASSERT_OK(document.remove_from_root_table("features", kFlag));
    EXPECT_EQ(document.text(), c.without_key);
    ASSERT_OK(document.remove_root_table_if_empty("features"));
    EXPECT_EQ(document.text(), c.without_table);
    // Both in one edit.
    Document at_once = parsed(c.input);
    // EmptyTable::Remove in a single call must give the same text as the two calls above.
    ASSERT_OK(at_once.remove_from_root_table("features", kFlag, Document::EmptyTable::Remove));
    EXPECT_EQ(at_once.text(), c.without_table);
  }
}

// A text made from the lines of a parsed one: its lines that mention "drop" go, a line of its
// own goes on top, and every other line moves down with its origin noted, as a line walk writes.
struct Walked {
  // The rebuilt text; lines split on line feeds only, so carriage returns stay at line ends.
  std::string text;
  // The one-based line number in the earlier text for each line of the rebuilt text, or 0 for the
  // added top line.
  std::vector<std::size_t> origins;
};

Walked walk(std::string_view earlier) {
  // Traced: "a = 1\ndrop = 2\n[features]\n" becomes "top = 0\na = 1\n[features]\n" with origins
  // {0, 1, 3}.
  Walked walked{"top = 0\n", {0}};
  std::size_t number = 0;
  for (std::size_t start = 0; start < earlier.size();) {
    std::size_t feed = earlier.find('\n', start);
    if (feed == std::string_view::npos) feed = earlier.size();
    const std::string_view line = earlier.substr(start, feed - start);
    ++number;
    start = feed + 1;
    if (line.find("drop") != std::string_view::npos) continue;
    walked.text.append(line).append("\n");
    walked.origins.push_back(number);
  }
  return walked;
}

// Every form the table can take, moved by the lines dropped and added around it: the edit
// planned by the earlier parse's positions is the one a parse of the new text would give, and
// is made without a parse.
TEST(CodexTomlTest, ReassembledTextTakesTheEditAParseOfItWouldGive) {
  enum class Op { Set, Remove, RemoveWithTable };
  struct Case {
    std::string_view name;
    std::string earlier;
    Op op;
    std::string expected;
  };
  // In the first case, the drop lines and the whole [drop_section] go. The new pair lands after "x
  // = 1 # c", at the place a fresh parse would choose.
  const Case cases[] = {
      {"header without the key",
       "a = 1\ndrop = 2\n[features]\nx = 1 # c\n\n[drop_section]\ndrop_value = 3\n[next]\ny = 2\n",
       Op::Set,
       "top = 0\na = 1\n[features]\nx = 1 # c\napi_key_model_discovery = true\n\n[next]\ny = 2\n"},
      {"header with the key", "[drop]\ndrop = 1\n[features]\napi_key_model_discovery = false # c\n",
       Op::Set, "top = 0\n[features]\napi_key_model_discovery = true # c\n"},
      {"empty header", "drop = 0\n[ features ] # flags\n\n[next]\n", Op::Set,
       "top = 0\n[ features ] # flags\napi_key_model_discovery = true\n\n[next]\n"},
      {"inline table", "drop = 0\nfeatures = { x = 1 } # c\n", Op::Set,
       "top = 0\nfeatures = { x = 1, api_key_model_discovery = true } # c\n"},
      {"empty inline table", "drop = 1\nfeatures = {}\n", Op::Set,
       "top = 0\nfeatures = { api_key_model_discovery = true }\n"},
      {"inline table with wide characters",
       "drop = 1\nfeatures = { note = \"你好\", api_key_model_discovery = false }\n", Op::Set,
       "top = 0\nfeatures = { note = \"你好\", api_key_model_discovery = true }\n"},
      {"dotted root keys", "features.x = 1\ndrop = 1\nfeatures.y = [\n  1,\n]\nother = 2\n",
       Op::Set,
       "top = 0\nfeatures.x = 1\nfeatures.y = [\n  1,\n]\nfeatures.api_key_model_discovery = true\n"
       "other = 2\n"},
      {"absent", "a = 1\ndrop = 2\n", Op::Set,
       "top = 0\na = 1\n\n[features]\napi_key_model_discovery = true\n"},
      {"implicit table of a sub-table header", "drop = 1\n[features.sub]\nz = 1\n", Op::Set,
       "top = 0\n[features.sub]\nz = 1\n\n[features]\napi_key_model_discovery = true\n"},
      {"carriage returns", "a = 1\r\ndrop = 1\r\n[features]\r\nx = 1\r\n", Op::Set,
       "top = 0\na = 1\r\n[features]\r\nx = 1\r\napi_key_model_discovery = true\r\n"},
      {"last pair of a header table, with the table",
       "drop = 1\n[features] # f\n# note\napi_key_model_discovery = true\n[next]\n",
       Op::RemoveWithTable, "top = 0\n# note\n[next]\n"},
      {"only pair of an inline table",
       "drop = 1\nfeatures = { api_key_model_discovery = true } # c\n", Op::Remove,
       "top = 0\nfeatures = {} # c\n"},
      {"only pair of an inline table, with the table",
       "drop = 1\nfeatures = { api_key_model_discovery = true } # c\nb = 1\n", Op::RemoveWithTable,
       "top = 0\nb = 1\n"},
      {"last pair of an inline table",
       "features = {x = 1,api_key_model_discovery = true}\ndrop = 1\n", Op::Remove,
       "top = 0\nfeatures = {x = 1}\n"},
      {"dotted root key over lines",
       "drop = 1\nfeatures.api_key_model_discovery = [\n true ]\nb = 1\n", Op::Remove,
       "top = 0\nb = 1\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const toml::table earlier = VELMO_MUST(parse(c.earlier));
    const Walked walked = walk(c.earlier);
    // The earlier parse supplies the positions; the origins map each of its lines onto the new
    // text.
    const Reassembled reassembled(walked.text, earlier, walked.origins);
    const auto empty =
        c.op == Op::RemoveWithTable ? Document::EmptyTable::Remove : Document::EmptyTable::Keep;
    // The parse count must not change, proving that the edit used only the noted positions.
    const std::size_t parses = parse_count();
    Result<std::string> edited =
        c.op == Op::Set ? reassembled.with_set_in_root_table("features", kFlag, "true")
                        : reassembled.with_removed_from_root_table("features", kFlag, empty);
    EXPECT_EQ(parse_count(), parses);
    ASSERT_TRUE(edited.has_value()) << edited.error().display();
    EXPECT_EQ(*edited, c.expected);
    // Edits return a new string; the reassembled text itself stays unchanged.
    EXPECT_EQ(reassembled.text(), walked.text);
    // What a parse of the new text and the same edit give.
    Document document = parsed(walked.text);
    ASSERT_OK(c.op == Op::Set ? document.set_in_root_table("features", kFlag, "true")
                              : document.remove_from_root_table("features", kFlag, empty));
    EXPECT_EQ(*edited, document.text());
  }
}

// An edit whose place lies on a line that the text does not hold as the parsed text had it
// is refused, for the caller to parse the text and edit that.
TEST(CodexTomlTest, ReassembledTextRefusesAnEditThatNeedsALineItDoesNotHold) {
  struct Case {
    std::string_view name;
    std::string earlier;
    std::string text;
    std::vector<std::size_t> origins;
    std::string_view removed;  // a key whose removal needs the line too
  };
  // First case: y = 2 was dropped, so there is no last pair to insert after or remove. Second
  // case: origin 0 marks the inline table's line as new, so it is not the line that was parsed.
  // Third case: the header line is marked new, although its key line was kept.
  const Case cases[] = {
      {"the table's last pair dropped",
       "[features]\nx = 1\ny = 2\n",
       "[features]\nx = 1\n",
       {1, 2},
       "y"},
      {"the inline table's line changed",
       "features = { x = 1 }\n",
       "features = { x = 2 }\n",
       {0},
       "x"},
      {"the header's line not noted", "[features]\nx = 1\n", "[features]\nx = 1\n", {0, 2}, "x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const toml::table earlier = VELMO_MUST(parse(c.earlier));
    const Reassembled reassembled(c.text, earlier, c.origins);
    // Both setting and removing must be refused, leaving the caller to parse the text and edit
    // that.
    EXPECT_FALSE(reassembled.with_set_in_root_table("features", kFlag, "true").has_value());
    EXPECT_FALSE(
        reassembled.with_removed_from_root_table("features", c.removed, Document::EmptyTable::Keep)
            .has_value());
  }
}

}  // namespace
}  // namespace velmo::codex_toml
