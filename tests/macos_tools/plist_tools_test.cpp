#include "PlistBuddy/plist_tools.h"

#include <gtest/gtest.h>
#include <plist/plist.h>

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "macos_tools/macos_tools_test_support.h"
#include "support/app_bundles.h"
#include "support/test_support.h"

namespace velmo::macos_tools {
namespace {

using testing::PlistFormat;

// An Info.plist as an application carries it, in the given format.
std::string info_plist(PlistFormat format, const std::string& version = "1.2025.7") {
  // The name holds `&` and `<`, so the XML form must escape them and a reader must turn them back
  // into the plain characters.
  return testing::make_plist({{"CFBundleIdentifier", "com.openai.chat"},
                              {"CFBundleShortVersionString", version},
                              {"CFBundleName", "ChatGPT & <Friends>"}},
                             format);
}

TEST(PlistStandIns, ReadTheFormsTheApplicationUsesFromXmlAndBinaryLists) {
  // Each check runs once per format, so a format-specific reader that drifts from the other shows
  // up under its own trace label.
  for (PlistFormat format : {PlistFormat::Xml, PlistFormat::Binary}) {
    SCOPED_TRACE(format == PlistFormat::Xml ? "xml" : "binary");
    testing::TempDir dir;
    const std::string file = (dir.path() / "Info.plist").string();
    testing::write_all(file, info_plist(format));

    testing::ToolRun version = testing::run_tool("PlistBuddy", dir.path(),
                                                 {"-c", "Print :CFBundleShortVersionString", file});
    EXPECT_EQ(version.exit_code, 0) << version.err;
    EXPECT_EQ(version.out, "1.2025.7\n");

    testing::ToolRun identifier =
        testing::run_tool("PlistBuddy", dir.path(), {"-c", "Print :CFBundleIdentifier", file});
    EXPECT_EQ(identifier.out, "com.openai.chat\n");

    testing::ToolRun raw = testing::run_tool(
        "plutil", dir.path(), {"-extract", "CFBundleIdentifier", "raw", "-o", "-", file});
    EXPECT_EQ(raw.exit_code, 0) << raw.err;
    EXPECT_EQ(raw.out, "com.openai.chat\n");

    // The expected text is unescaped, so a reader that printed the XML entities as they are stored
    // would fail here.
    testing::ToolRun escaped = testing::run_tool(
        "plutil", dir.path(), {"-extract", "CFBundleName", "raw", "-o", "-", file});
    EXPECT_EQ(escaped.out, "ChatGPT & <Friends>\n");
  }
}

TEST(PlistStandIns, FailWithStatusOneAndNothingOnStandardOutput) {
  testing::TempDir dir;
  const std::string file = (dir.path() / "Info.plist").string();
  testing::write_all(file, info_plist(PlistFormat::Xml));
  const std::string garbage = (dir.path() / "garbage.plist").string();
  testing::write_all(garbage, "this is no property list at all");
  const std::string missing = (dir.path() / "missing.plist").string();

  struct Case {
    std::string name;
    std::string tool;
    std::vector<std::string> args;
  };
  // Each case must end with status 1, empty standard output and a message on standard error. "Set"
  // and plutil without `-o -` would write, and the `raw` form is the only output type accepted.
  const std::vector<Case> cases = {
      {"missing key", "PlistBuddy", {"-c", "Print :CFBundleVersion", file}},
      {"missing file", "PlistBuddy", {"-c", "Print :CFBundleIdentifier", missing}},
      {"not a property list", "PlistBuddy", {"-c", "Print :CFBundleIdentifier", garbage}},
      {"a step below a string", "PlistBuddy", {"-c", "Print :CFBundleName:x", file}},
      {"a command that writes", "PlistBuddy", {"-c", "Set :CFBundleName Other", file}},
      {"no command", "PlistBuddy", {file}},
      {"plutil missing key", "plutil", {"-extract", "CFBundleVersion", "raw", "-o", "-", file}},
      {"plutil missing file", "plutil", {"-extract", "CFBundleName", "raw", "-o", "-", missing}},
      {"plutil not a property list",
       "plutil",
       {"-extract", "CFBundleName", "raw", "-o", "-", garbage}},
      {"plutil other format", "plutil", {"-extract", "CFBundleName", "xml1", "-o", "-", file}},
      {"plutil writing a file", "plutil", {"-extract", "CFBundleName", "raw", file}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ToolRun done = testing::run_tool(c.tool, dir.path(), c.args);
    EXPECT_EQ(done.exit_code, 1);
    EXPECT_EQ(done.out, "");
    EXPECT_NE(done.err, "");
  }
  // Comparing the file with a fresh copy afterwards shows that no case, including the "Set"
  // command, changed it.
  EXPECT_EQ(testing::read_all(file), info_plist(PlistFormat::Xml));
}

TEST(PlistStandIns, PrintsEveryKindOfValueAsTheToolsDo) {
  const std::string xml = R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
  <key>Text</key><string>  padded  </string>
  <key>Count</key><integer>-42</integer>
  <key>Ratio</key><real>1.5</real>
  <key>On</key><true/>
  <key>When</key><date>2010-11-12T13:14:15Z</date>
  <key>Blob</key><data>aGVsbG8=</data>
  <key>List</key><array><string>a</string><dict><key>k</key><string>v</string></dict></array>
</dict></plist>)";
  Result<Plist> plist = Plist::parse(xml);
  ASSERT_OK(plist);

  struct Case {
    std::string_view name;
    std::string_view buddy_entry;
    std::string_view plutil_path;
    std::string buddy;
    std::optional<std::string> raw;
  };
  // Entry paths use colons and plutil paths use dots, and both take numeric array indices. The
  // tools differ on reals (`1.500000` against `1.5`), dates, and data, which PlistBuddy prints as
  // the bytes and plutil as base64. An array has no raw form, hence `nullopt`.
  const Case cases[] = {
      {"string", ":Text", "Text", "  padded  \n", "  padded  \n"},
      {"integer", ":Count", "Count", "-42\n", "-42\n"},
      {"real", ":Ratio", "Ratio", "1.500000\n", "1.5\n"},
      {"boolean", ":On", "On", "true\n", "true\n"},
      {"date", ":When", "When", "Fri Nov 12 13:14:15 UTC 2010\n", "2010-11-12T13:14:15Z\n"},
      {"data", ":Blob", "Blob", "hello\n", "aGVsbG8=\n"},
      {"inside an array", ":List:1:k", "List.1.k", "v\n", "v\n"},
      {"array", ":List", "List", "Array {\n    a\n    Dict {\n        k = v\n    }\n}\n",
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Plist::Node buddy = find_value(plist->root(), buddy_entry_path(c.buddy_entry));
    ASSERT_NE(buddy, nullptr);
    EXPECT_EQ(buddy_print(buddy), c.buddy);
    Plist::Node raw = find_value(plist->root(), plutil_key_path(c.plutil_path));
    ASSERT_NE(raw, nullptr);
    EXPECT_EQ(plutil_raw(raw), c.raw);
  }
  // `List` holds two elements, so index 2 is one past the end. A negative index and an absent key
  // must also give null rather than a value.
  EXPECT_EQ(find_value(plist->root(), buddy_entry_path(":List:2")), nullptr);
  EXPECT_EQ(find_value(plist->root(), buddy_entry_path(":List:-1")), nullptr);
  EXPECT_EQ(find_value(plist->root(), plutil_key_path("Missing")), nullptr);
}

TEST(PlistStandIns, RefuseListsNestedOrSharedBeyondReason) {
  // Each level adds an array whose first element is an empty dict and whose second is the next
  // level. A depth of 100 parses and 129 is refused, so the limit lies between them.
  auto nested_xml = [](int depth) {
    std::string text = "<?xml version=\"1.0\"?><plist version=\"1.0\">";
    for (int i = 0; i < depth; ++i)
      text += "<array><dict/>";
    for (int i = 0; i < depth; ++i)
      text += "</array>";
    return text + "</plist>";
  };
  EXPECT_OK(Plist::parse(nested_xml(100)));
  EXPECT_FALSE(Plist::parse(nested_xml(129)).has_value());

  std::vector<testing::BinaryObject> shared;
  // Object i refers to object i+1 twice, so the final leaf is reached through 2^40 paths. A parser
  // that expanded shared references would build that many copies, so the list must be refused.
  for (int i = 0; i < 40; ++i)
    shared.emplace_back(std::vector<int>{i + 1, i + 1});
  shared.emplace_back(std::string("leaf"));
  EXPECT_FALSE(Plist::parse(testing::binary_plist(shared)).has_value());
  shared.erase(shared.begin(), shared.begin() + 30);  // 2^10 copies: fine
  // After the erase, references still count from the old start. Subtracting 30 points each
  // remaining array at its new neighbour and keeps the chain intact.
  for (auto& object : shared) {
    if (auto* refs = std::get_if<std::vector<int>>(&object)) {
      for (int& ref : *refs)
        ref -= 30;
    }
  }
  EXPECT_OK(Plist::parse(testing::binary_plist(shared)));

  // Object 0 refers to object 1 and object 1 back to object 0, a loop. The next case refers to
  // object 7 in a list of one object.
  EXPECT_FALSE(
      Plist::parse(testing::binary_plist({std::vector<int>{1}, std::vector<int>{0}})).has_value());
  EXPECT_FALSE(Plist::parse(testing::binary_plist({std::vector<int>{7}})).has_value());

  // Far deeper than any stack: refused by the program, not a crash.
  testing::TempDir dir;
  const std::string file = (dir.path() / "deep.plist").string();
  // The depth of 200,000 is only reachable in a child process, where exit status 1 shows the depth
  // was refused before any crash.
  testing::write_all(file, nested_xml(200'000));
  testing::ToolRun deep = testing::run_tool("PlistBuddy", dir.path(), {"-c", "Print :0", file});
  EXPECT_EQ(deep.exit_code, 1);
}

TEST(PlistStandIns, RefuseABinaryListWhoseKeyHoldsANulCharacter) {
  // One dictionary whose only key is `key` (a whole object, marker first) and whose value is
  // the string "v".
  auto one_key_dict = [](const std::string& key) {
    std::string out = "bplist00";
    const std::size_t dict = out.size();
    out += "\xD1\x01\x02";
    const std::size_t key_at = out.size();
    out += key;
    const std::size_t value_at = out.size();
    out += "\x51v";
    const std::size_t table = out.size();
    // Each offset is written as a single byte, which matches the offset size of 1 written below
    // and holds only while the list stays under 256 bytes.
    for (std::size_t offset : {dict, key_at, value_at})
      out += static_cast<char>(offset);
    out += std::string(6, '\0');
    out += "\x01\x01";  // offset size, reference size
    // The trailer's three values are each written as eight bytes, most significant first. The last
    // is `table`, where the offset table begins.
    for (std::uint64_t v : {std::uint64_t{3}, std::uint64_t{0}, std::uint64_t{table}}) {
      for (int shift = 56; shift >= 0; shift -= 8)
        out += static_cast<char>((v >> shift) & 0xFF);
    }
    return out;
  };
  struct Case {
    std::string_view name;
    std::string key;
    bool refused;
  };
  // Only the plain key may pass. A NUL in either the one-byte or the two-byte key form must cause
  // a refusal.
  const Case cases[] = {
      {"plain key", std::string("\x51k", 2), false},
      {"ASCII key with a NUL",
       std::string("\x53"
                   "a\0b",
                   4),
       true},
      {"UTF-16 key with a NUL", std::string("\x62\0a\0\0", 5), true},
  };
  testing::TempDir dir;
  const std::string file = (dir.path() / "Info.plist").string();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string list = one_key_dict(c.key);
    // Parsing in memory and printing through the tool must agree on every case.
    EXPECT_EQ(Plist::parse(list).has_value(), !c.refused);
    // Printing the dictionary hands its keys out: libplist aborted the tool on the UTF-16 one.
    testing::write_all(file, list);
    testing::ToolRun print = testing::run_tool("PlistBuddy", dir.path(), {"-c", "Print", file});
    // A refused key must leave standard output empty, so no part of the dictionary is printed
    // before the failure.
    EXPECT_EQ(print.exit_code, c.refused ? 1 : 0) << print.err;
    EXPECT_EQ(print.out, c.refused ? "" : "Dict {\n    k = v\n}\n");
  }
}

}  // namespace
}  // namespace velmo::macos_tools
