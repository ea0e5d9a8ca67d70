/*
 * Tests the JSON module from end to end. parse_strict turns text into an ordered_json and refuses
 * any doubled key. parse instead returns a Document whose root keeps a doubled key at its first
 * position with its later value, and which remembers the doubling. An ObjectReader opened on a
 * Document or on a bare ordered_json reads fields as required, defaulted or optional, and reports
 * a doubled field only when that field is read; readers opened with nested keep that knowledge.
 * write_compact and write_pretty produce exact text that parse_strict reads back as the same
 * value, and remove_member edits objects by moving the last member into the freed slot.
 */
#include "core/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/test_support.h"

namespace velmo::json {
namespace {

// Tests compare only the detail text, so a message's wording and its position suffix are part of
// what each case pins down.
std::string error_text(const AppError& error) {
  return error.detail();
}

// Builds depth opening brackets followed by as many closing ones, so nested(2) is "[[]]"; the
// tests use it at kMaxDepth to reach the deepest accepted nesting, and at one past it for the
// refused case.
std::string nested(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

TEST(JsonParseTest, ReadsValidText) {
  struct Case {
    std::string_view name;
    std::string text;
    std::string compact;
  };
  // In the numbers case, 1E2 carries an exponent and so is read as a float, which the writer
  // prints as 100.0; -0.0 stays a float negative zero.
  const Case cases[] = {
      {"white space around", " \t\r\n{\"a\" : [ 1 , true , null ] }\n ", R"({"a":[1,true,null]})"},
      {"members keep their order", R"({"z":1,"a":2,"m":3})", R"({"z":1,"a":2,"m":3})"},
      {"escapes decoded", R"(["\"\\\/\b\f\n\r\t"])", R"(["\"\\/\b\f\n\r\t"])"},
      {"unicode escape", R"("\u00e9\u4E2D")", "\"é中\""},
      {"surrogate pair", R"("\ud83d\ude00")", "\"\xF0\x9F\x98\x80\""},
      {"escaped nul kept", R"("a\u0000b")", R"("a\u0000b")"},
      {"raw UTF-8", "\"键 \xF0\x9F\x98\x80\"", "\"键 \xF0\x9F\x98\x80\""},
      {"numbers", "[0, -7, 7.5, 1E2, 1e-2, -0.0]", "[0,-7,7.5,100.0,0.01,-0.0]"},
      {"deepest nesting allowed", nested(kMaxDepth), nested(kMaxDepth)},
  };
  for (const auto& c : cases) {
    // SCOPED_TRACE adds the case name to any failure inside the loop body, so a failing row can be
    // told apart from the others.
    SCOPED_TRACE(c.name);
    auto parsed = parse_strict(c.text);
    ASSERT_OK(parsed);
    auto written = write_compact(*parsed);
    ASSERT_OK(written);
    EXPECT_EQ(*written, c.compact);
  }
}

TEST(JsonParseTest, RefusesMalformedTextWithPosition) {
  struct Case {
    std::string_view name;
    std::string text;
    std::string error;
  };
  // A lone trailing surrogate gets the same message as a lone leading one. Text that runs out
  // mid-token ("tru", "1e+") is reported as EOF at the last character read. "1e400" overflows and
  // is refused, whereas the next test shows that 1e-400 underflows to zero.
  const Case cases[] = {
      {"empty", "", "EOF while parsing a value at line 1 column 0"},
      {"only white space", "  \n ", "EOF while parsing a value at line 2 column 1"},
      {"trailing text", "{} x", "trailing characters at line 1 column 4"},
      {"two values", "1 2", "trailing characters at line 1 column 3"},
      {"unclosed object", "{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"unclosed array", "[1,", "EOF while parsing a list at line 1 column 3"},
      {"unclosed string", "\"abc", "EOF while parsing a string at line 1 column 4"},
      {"trailing comma in array", "[1,]", "trailing comma at line 1 column 4"},
      {"trailing comma in object", "{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"key not a string", "{1:2}", "key must be a string at line 1 column 2"},
      {"missing colon", "{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"missing comma in array", "[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"missing comma in object", "{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"bad literal", "tru", "EOF while parsing a value at line 1 column 3"},
      {"misspelt literal", "nul1", "expected ident at line 1 column 4"},
      {"no value", "[,]", "expected value at line 1 column 2"},
      {"single quotes", "'a'", "expected value at line 1 column 1"},
      {"byte-order mark", "\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"leading zero", "01", "invalid number at line 1 column 2"},
      {"bare minus", "-x", "invalid number at line 1 column 2"},
      {"leading plus", "+1", "expected value at line 1 column 1"},
      {"no fraction digits", "1.}", "invalid number at line 1 column 3"},
      {"no exponent digits", "1e+", "EOF while parsing a value at line 1 column 3"},
      {"too large for a double", "[1e400]", "number out of range at line 1 column 6"},
      {"invalid escape", R"("\x")", "invalid escape at line 1 column 3"},
      {"bad hex digit", R"("\u00g0")", "invalid escape at line 1 column 6"},
      {"lone leading surrogate", R"("\ud800x")",
       "lone leading surrogate in hex escape at line 1 column 7"},
      {"lone trailing surrogate", R"("\udc00")",
       "lone leading surrogate in hex escape at line 1 column 7"},
      {"raw control character", "\"a\tb\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"raw line break in a string", "[\n\"a\nb\"]",
       "control character (\\u0000-\\u001F) found while parsing a string at line 3 column 0"},
      {"invalid UTF-8 byte", "\"a\xFF\"", "invalid unicode code point at line 1 column 3"},
      {"overlong UTF-8", "\"\xC0\xAF\"", "invalid unicode code point at line 1 column 2"},
      {"UTF-8 surrogate", "\"\xED\xA0\x80\"", "invalid unicode code point at line 1 column 2"},
      {"truncated UTF-8", "\"\xE4\xB8", "invalid unicode code point at line 1 column 2"},
      {"position on a later line", "{\n  \"a\": 1,\n  x\n}",
       "key must be a string at line 3 column 3"},
      {"nesting too deep", nested(kMaxDepth + 1), "recursion limit exceeded at line 1 column 129"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The remembering parse is used here, showing that it refuses the same malformed text as the
    // strict one and tags every such error as Kind::Json.
    auto parsed = parse(c.text);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error().kind(), AppError::Kind::Json);
    EXPECT_EQ(error_text(parsed.error()), c.error);
  }
}

// Integer type is decided by sign and form. A plain non-negative integer is number_unsigned and a
// negative one is number_integer; any fraction or exponent makes number_float, even when the value
// is whole.
TEST(JsonParseTest, KeepsIntegersApartFromFloats) {
  struct Case {
    std::string_view name;
    std::string_view text;
    ordered_json::value_t type;
    ordered_json value;
  };
  // "-0" has no fraction, so it becomes the integer 0. An integer below the i64 range or above the
  // u64 range falls back to a float rather than being refused. A fraction with more digits than a
  // double holds rounds to the nearest double, here 0.1.
  const Case cases[] = {
      {"small", "7", ordered_json::value_t::number_unsigned, 7},
      {"negative", "-7", ordered_json::value_t::number_integer, -7},
      {"negative zero is the integer zero", "-0", ordered_json::value_t::number_integer, 0},
      {"whole with fraction", "7.0", ordered_json::value_t::number_float, 7.0},
      {"whole with exponent", "7e0", ordered_json::value_t::number_float, 7.0},
      {"largest i64 + 1", "9223372036854775808", ordered_json::value_t::number_unsigned,
       std::uint64_t{9223372036854775808u}},
      {"smallest i64", "-9223372036854775808", ordered_json::value_t::number_integer,
       std::numeric_limits<std::int64_t>::min()},
      {"below i64", "-9223372036854775809", ordered_json::value_t::number_float,
       -9223372036854775808.0},
      {"above u64", "18446744073709551616", ordered_json::value_t::number_float,
       18446744073709551616.0},
      {"too small for a double", "1e-400", ordered_json::value_t::number_float, 0.0},
      {"long fraction", "0.1000000000000000055511151231257827", ordered_json::value_t::number_float,
       0.1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse_strict(c.text);
    ASSERT_OK(parsed);
    EXPECT_EQ(parsed->type(), c.type);
    EXPECT_EQ(*parsed, c.value);
  }
}

TEST(JsonParseTest, StrictReadingRefusesADoubledKeyAtAnyDepth) {
  struct Case {
    std::string_view name;
    std::string_view text;
    std::string error;
  };
  const Case cases[] = {
      {"top level", R"({"id":1,"id":2})", "duplicate field `id` at line 1 column 12"},
      {"two levels down", R"({"a":{"b":{"k":1,"x":0,"k":1}}})",
       "duplicate field `k` at line 1 column 26"},
      {"inside an array", "[{\"a\":1},\n {\"b\":1,\"b\":2}]",
       "duplicate field `b` at line 2 column 11"},
      {"null values doubled", R"({"n":null,"n":null})", "duplicate field `n` at line 1 column 13"},
      {"same key as an escape", R"({"id":1,"\u0069d":2})",
       "duplicate field `id` at line 1 column 17"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Strict reading stops at the first doubled key anywhere in the tree, even one inside an array
    // element.
    auto strict = parse_strict(c.text);
    ASSERT_FALSE(strict.has_value());
    EXPECT_EQ(error_text(strict.error()), c.error);
    // The remembering reader takes the same text.
    EXPECT_OK(parse(c.text));
  }
  // Equal keys in different objects are not doubled.
  EXPECT_OK(parse_strict(R"({"a":{"id":1},"b":{"id":1},"id":[{"id":1},{"id":2}]})"));
}

// The non-strict parse keeps a doubled key in the slot of its first appearance and gives it the
// last value. This also replaces a whole nested value: "x" ends as the object {"y":2}, not the
// number 1.
TEST(JsonParseTest, DoubledKeyKeepsTheFirstPositionAndTheLaterValue) {
  auto document = parse(R"({"a":1,"b":2,"a":3,"c":{"x":1,"x":{"y":2}}})");
  ASSERT_OK(document);
  EXPECT_EQ(*write_compact(document->root()), R"({"a":3,"b":2,"c":{"x":{"y":2}}})");
}

TEST(JsonParseTest, FindsDoubledKeysInLargeObjects) {
  // Past the linear scan's size the parser indexes keys; both roads must see the doubling.
  std::string text = "{";
  // The text is left open after a trailing comma, so each of the three documents below can be
  // closed with a different last member.
  for (int i = 0; i < 40; ++i)
    text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  auto unique = parse_strict(text + "\"last\":0}");
  ASSERT_OK(unique);
  // Forty generated keys plus "last" give 41 members.
  EXPECT_EQ(unique->size(), 41u);
  EXPECT_EQ(unique->at("k39"), 39);

  auto doubled = parse_strict(text + "\"k3\":0}");
  ASSERT_FALSE(doubled.has_value());
  // Only the first 20 characters are compared, which skips the position suffix whose column
  // depends on the generated text.
  EXPECT_EQ(error_text(doubled.error()).substr(0, 20), "duplicate field `k3`");

  auto remembered = parse(text + "\"k3\":-1}");
  ASSERT_OK(remembered);
  // The doubled k3 does not add a member: the count stays at 40, k3 holds the later value -1, and
  // it is still the fourth member in order.
  EXPECT_EQ(remembered->root().size(), 40u);
  EXPECT_EQ(remembered->root().at("k3"), -1);
  EXPECT_EQ(std::next(remembered->root().begin(), 3).key(), "k3");
}

// A record shaped like the hub's key record, read the way record readers will read it.
struct Record {
  std::int64_t id = 0;
  std::string key;
  std::uint32_t version = 0;
  // Left empty when "bytes" is absent or null, which is what optional mode gives back.
  std::optional<std::uint64_t> bytes;
  double quota = 0;
  double quota_used = 0;
  std::optional<std::string> expires_at;
  bool enabled = false;
  // Kept as a raw JSON value whatever its shape; it is null when the field is absent.
  ordered_json extra;
};

// Fields are read in this order, so a text with several faults reports the first failing field
// here. required fails with "missing field" when the key is absent. defaulted gives its fallback
// when the key is absent but refuses an explicit null. optional gives nullopt for both absent and
// null. A braced pair of keys accepts either spelling, and the first spelling is the one named in
// errors.
Result<Record> read_record(const ObjectReader& r) {
  Record out;
  out.id = VELMO_TRY(r.required<std::int64_t>("id"));
  out.key = VELMO_TRY(r.required<std::string>("key"));
  out.version = VELMO_TRY(r.defaulted<std::uint32_t>("version", 1));
  out.bytes = VELMO_TRY(r.optional<std::uint64_t>("bytes"));
  out.quota = VELMO_TRY(r.defaulted<double>("quota", 0.0));
  out.quota_used = VELMO_TRY(r.defaulted<double>({"quotaUsed", "quota_used"}, 0.0));
  out.expires_at = VELMO_TRY(r.optional<std::string>({"expiresAt", "expires_at"}));
  out.enabled = VELMO_TRY(r.defaulted<bool>("enabled", false));
  out.extra = VELMO_TRY(r.defaulted<ordered_json>("extra", ordered_json()));
  return out;
}

// parse keeps the memory of doubled keys in the Document, so opening the reader on it lets a
// doubled field be refused when it is read. The label "struct ApiKey" appears in the type error
// when the root is not an object.
Result<Record> read_record_text(std::string_view text) {
  Document document = VELMO_TRY(parse(text));
  ObjectReader reader = VELMO_TRY(ObjectReader::open(document, "struct ApiKey"));
  return read_record(reader);
}

// The full record hits the top of each unsigned range: version at the u32 maximum and bytes at the
// u64 maximum. An integer quota is read into a double, and quota_used is given under its second
// spelling. The unread "other" member is ignored.
TEST(JsonReaderTest, ReadsFieldsByMode) {
  auto full =
      read_record_text(R"({"id":7,"key":"sk","version":4294967295,"quota":7,"quota_used":1.5,)"
                       R"("expires_at":"2030","enabled":true,"extra":{"n":null},"other":[1,2],)"
                       R"("bytes":18446744073709551615})");
  ASSERT_OK(full);
  EXPECT_EQ(full->id, 7);
  EXPECT_EQ(full->key, "sk");
  EXPECT_EQ(full->version, 4294967295u);
  EXPECT_EQ(full->bytes, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(full->quota, 7.0);
  EXPECT_EQ(full->quota_used, 1.5);
  EXPECT_EQ(full->expires_at, "2030");
  EXPECT_TRUE(full->enabled);
  EXPECT_EQ(full->extra, ordered_json::parse(R"({"n":null})"));

  // The smallest i64 is accepted for a required i64, and every other field falls back to its
  // default or to nullopt.
  auto minimal = read_record_text(R"({"id":-9223372036854775808,"key":""})");
  ASSERT_OK(minimal);
  EXPECT_EQ(minimal->id, std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(minimal->version, 1u);
  EXPECT_EQ(minimal->bytes, std::nullopt);
  EXPECT_EQ(minimal->quota, 0.0);
  EXPECT_EQ(minimal->expires_at, std::nullopt);
  EXPECT_FALSE(minimal->enabled);
  EXPECT_TRUE(minimal->extra.is_null());

  // A u64-maximum integer and a negative integer are both accepted for double fields, and a null
  // expiresAt reads as nullopt.
  auto page_keys = read_record_text(
      R"({"id":1,"key":"k","quota":18446744073709551615,"quotaUsed":-2,"expiresAt":null})");
  ASSERT_OK(page_keys);
  EXPECT_EQ(page_keys->quota, 18446744073709551615.0);
  EXPECT_EQ(page_keys->quota_used, -2.0);
  EXPECT_EQ(page_keys->expires_at, std::nullopt);
}

// "invalid type" means the JSON kind is wrong, and any float counts as wrong for an integer field,
// even 7.0 or 7e0. "invalid value" means an integer outside the target range. Integers past the
// i64 minimum or the u64 maximum were already parsed as floats, so they get the type message.
TEST(JsonReaderTest, RefusesWrongTypesRangesAndShapes) {
  struct Case {
    std::string_view name;
    std::string_view text;
    std::string error;
  };
  // Errors for a field read under a pair of keys name the first spelling, even when the value came
  // under the second. A doubled pair of keys, or both spellings given together, is reported
  // without a position. A doubled single key carries the position of its second copy's closing
  // quote, here column 22.
  const Case cases[] = {
      {"not an object", "null", "invalid type: null, expected struct ApiKey"},
      {"an array", "[]", "invalid type: sequence, expected struct ApiKey"},
      {"required missing", R"({"key":"k"})", "missing field `id`"},
      {"required null", R"({"id":null,"key":"k"})",
       "invalid type for field `id`: null, expected i64"},
      {"i64 whole float", R"({"id":7.0,"key":"k"})",
       "invalid type for field `id`: floating point, expected i64"},
      {"i64 exponent", R"({"id":7e0,"key":"k"})",
       "invalid type for field `id`: floating point, expected i64"},
      {"i64 string", R"({"id":"7","key":"k"})",
       "invalid type for field `id`: string, expected i64"},
      {"i64 far too large", R"({"id":18446744073709551615,"key":"k"})",
       "invalid value for field `id`: integer, expected i64"},
      {"i64 too large", R"({"id":9223372036854775808,"key":"k"})",
       "invalid value for field `id`: integer, expected i64"},
      {"i64 too small", R"({"id":-9223372036854775809,"key":"k"})",
       "invalid type for field `id`: floating point, expected i64"},
      {"i64 bool", R"({"id":true,"key":"k"})",
       "invalid type for field `id`: boolean, expected i64"},
      {"string number", R"({"id":1,"key":7})",
       "invalid type for field `key`: integer, expected a string"},
      {"string with quotes and a line break", R"({"id":"a\"\n","key":"k"})",
       "invalid type for field `id`: string, expected i64"},
      {"u32 negative", R"({"id":1,"key":"k","version":-1})",
       "invalid value for field `version`: integer, expected u32"},
      {"u32 far too large", R"({"id":1,"key":"k","version":18446744073709551615})",
       "invalid value for field `version`: integer, expected u32"},
      {"u32 too large", R"({"id":1,"key":"k","version":4294967296})",
       "invalid value for field `version`: integer, expected u32"},
      {"u32 fraction", R"({"id":1,"key":"k","version":1.5})",
       "invalid type for field `version`: floating point, expected u32"},
      {"u64 negative", R"({"id":1,"key":"k","bytes":-1})",
       "invalid value for field `bytes`: integer, expected u64"},
      {"u64 too large", R"({"id":1,"key":"k","bytes":18446744073709551616})",
       "invalid type for field `bytes`: floating point, expected u64"},
      {"u64 whole float", R"({"id":1,"key":"k","bytes":1e3})",
       "invalid type for field `bytes`: floating point, expected u64"},
      {"u64 string", R"({"id":1,"key":"k","bytes":"1"})",
       "invalid type for field `bytes`: string, expected u64"},
      {"defaulted null", R"({"id":1,"key":"k","quota":null})",
       "invalid type for field `quota`: null, expected f64"},
      {"f64 string", R"({"id":1,"key":"k","quota":"1"})",
       "invalid type for field `quota`: string, expected f64"},
      {"bool number", R"({"id":1,"key":"k","enabled":1})",
       "invalid type for field `enabled`: integer, expected a boolean"},
      {"optional wrong type, given under its second key", R"({"id":1,"key":"k","expires_at":{}})",
       "invalid type for field `expiresAt`: map, expected a string"},
      {"field doubled", R"({"id":1,"key":"k","id":1})", "duplicate field `id` at line 1 column 22"},
      {"alias given with its key", R"({"id":1,"key":"k","quota_used":1,"quotaUsed":1})",
       "duplicate field `quotaUsed`"},
      {"alias doubled", R"({"id":1,"key":"k","quota_used":1,"quota_used":1})",
       "duplicate field `quotaUsed`"},
      {"optional doubled", R"({"id":1,"key":"k","expiresAt":null,"expiresAt":null})",
       "duplicate field `expiresAt` at line 1 column 46"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto record = read_record_text(c.text);
    ASSERT_FALSE(record.has_value());
    EXPECT_EQ(record.error().kind(), AppError::Kind::Json);
    EXPECT_EQ(error_text(record.error()), c.error);
  }
}

// Each case checks that neither the string nor the number placed in a wrong field appears in the
// error text; messages name only the JSON kind and what was expected.
TEST(JsonReaderTest, NeverQuotesTheValueItRefuses) {
  // A refused value may be what an answer holds in confidence, a token put in the wrong field.
  constexpr std::string_view kSecret = "relken-5ecret-0";
  struct Case {
    std::string_view name;
    std::string text;
  };
  const std::string secret(kSecret);
  const Case cases[] = {
      {"a string for the record", "\"" + secret + "\""},
      {"a string for a number", R"({"id":")" + secret + R"(","key":"k"})"},
      {"a string for a boolean", R"({"id":1,"key":"k","enabled":"true )" + secret + R"("})"},
      {"a number out of range", R"({"id":1,"key":"k","version":98765432109})"},
      {"a number of the wrong kind", R"({"id":98765432109.5,"key":"k"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto record = read_record_text(c.text);
    ASSERT_FALSE(record.has_value());
    const std::string text = error_text(record.error());
    EXPECT_EQ(text.find(kSecret), std::string::npos) << text;
    EXPECT_EQ(text.find("98765432109"), std::string::npos) << text;
  }
  // This reader is opened on a bare ordered_json with no source text, and it follows the same rule
  // for both required_array and nested.
  const ordered_json list = ordered_json::parse(R"({"items":")" + secret + R"("})");
  auto reader = ObjectReader::open(list, "struct Page");
  ASSERT_OK(reader);
  EXPECT_EQ(error_text(reader->required_array("items").error()),
            "invalid type for field `items`: string, expected a sequence");
  EXPECT_EQ(error_text(reader->nested(list.at("items"), "struct ApiKey").error()),
            "invalid type: string, expected struct ApiKey");
}

// Doubling matters only for fields actually read. The doubled "other" is never asked for, and
// "extra" is taken whole as a free-form value whose own doubled "p" keeps its later value.
TEST(JsonReaderTest, DoubledKeysOutsideTheFieldsReadDoNotMatter) {
  // An ignored key given twice, and a free-form map holding a key twice (its later value counts).
  auto record = read_record_text(R"({"other":1,"other":2,"id":1,"key":"k","extra":{"p":1,"p":2}})");
  ASSERT_OK(record);
  EXPECT_EQ(record->extra, ordered_json::parse(R"({"p":2})"));
}

TEST(JsonReaderTest, LaterEntryOfAMapKeyGivenTwiceIsReadOnItsOwn) {
  // A free-form map may give a key twice and the later entry counts; the earlier entry's own
  // doubled keys must not stick to objects parsed after it was dropped.
  struct Case {
    std::string_view name;
    std::string_view text;
    std::string_view record;  // a JSON pointer to the record read
  };
  // In each case the first entry of "k" held a doubled "url" and was then replaced by the second
  // entry. The record the pointer finds, inside or equal to that second entry, must read "url" as
  // "c" with no duplicate error.
  const Case cases[] = {
      {"record inside the later entry",
       R"({"m":{"k":{"url":"a","url":"b"},"k":{"e":{"url":"c"}}}})", "/m/k/e"},
      {"later entry is the record", R"({"m":{"k":{"url":"a","url":"b"},"k":{"url":"c"}}})", "/m/k"},
      {"earlier entry nested deeper",
       R"({"m":{"k":[{"x":{"url":"a","url":"b"}}],"k":{"e":{"v":1},"f":{"url":"c"}}}})", "/m/k/f"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto document = parse(c.text);
    ASSERT_OK(document);
    // The JSON pointer picks the record out of the root as parse left it, after the later "k"
    // entry has replaced the earlier one.
    const ordered_json& record =
        document->root().at(ordered_json::json_pointer(std::string(c.record)));
    auto root = ObjectReader::open(*document, "struct Map");
    ASSERT_OK(root);
    auto entry = root->nested(record, "struct Entry");
    ASSERT_OK(entry);
    auto url = entry->required<std::string>("url");
    ASSERT_OK(url);
    EXPECT_EQ(*url, "c");
  }
}

// Readers opened with nested from a Document's reader still refuse a doubled field read below
// them. Here the second item's doubled "key" is refused, with the position in the full text, while
// the first item reads cleanly.
TEST(JsonReaderTest, NestedRecordsSeeTheirDocumentsDoubledKeys) {
  auto document = parse(R"({"data":{"items":[{"id":1,"key":"a"},{"id":2,"key":"b","key":"c"}]}})");
  ASSERT_OK(document);
  auto envelope = ObjectReader::open(*document, "struct Envelope");
  ASSERT_OK(envelope);
  // find succeeds with a pointer to the member's value. It is checked against null before being
  // dereferenced below.
  auto data = envelope->find("data");
  ASSERT_OK(data);
  ASSERT_NE(*data, nullptr);
  auto page = envelope->nested(**data, "struct Page");
  ASSERT_OK(page);
  auto items = page->required_array("items");
  ASSERT_OK(items);
  // required_array hands back a pointer to the array inside the document, hence the double
  // dereference.
  ASSERT_EQ((*items)->size(), 2u);

  auto first = page->nested((**items)[0], "struct ApiKey");
  ASSERT_OK(first);
  EXPECT_OK(read_record(*first));
  auto second = page->nested((**items)[1], "struct ApiKey");
  ASSERT_OK(second);
  auto refused = read_record(*second);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(error_text(refused.error()), "duplicate field `key` at line 1 column 60");

  EXPECT_EQ(error_text(page->required_array("absent").error()), "missing field `absent`");
  EXPECT_EQ(error_text(envelope->required_array("data").error()),
            "invalid type for field `data`: map, expected a sequence");
  // nested refuses a value that is not an object, with the same message form as opening the root.
  EXPECT_EQ(error_text(page->nested(ordered_json(nullptr), "struct ApiKey").error()),
            "invalid type: null, expected struct ApiKey");
}

// "b" appears three times at the top level, and the error gives the second copy's quote at column
// 16. For "a", the second copy's quote is at column 22. Doubling is tracked per object: the inner
// "c" has "b" once, so it reads fine, while its own doubled "a" is refused at column 51.
TEST(JsonReaderTest, NamesTheFirstDoublingOfEachField) {
  auto document = parse(R"({"b":1,"a":1,"b":2,"a":2,"b":3,"c":{"b":1,"a":1,"a":1}})");
  ASSERT_OK(document);
  auto outer = ObjectReader::open(*document, "struct Outer");
  ASSERT_OK(outer);
  EXPECT_EQ(error_text(outer->required<std::int64_t>("b").error()),
            "duplicate field `b` at line 1 column 16");
  EXPECT_EQ(error_text(outer->required<std::int64_t>("a").error()),
            "duplicate field `a` at line 1 column 22");
  auto inner = outer->nested(document->root().at("c"), "struct Inner");
  ASSERT_OK(inner);
  EXPECT_OK(inner->required<std::int64_t>("b"));
  EXPECT_EQ(error_text(inner->required<std::int64_t>("a").error()),
            "duplicate field `a` at line 1 column 51");
}

// With no source text there is no record of doubled keys, and fields read normally, including
// "quotaUsed" matched as the first spelling of its pair.
TEST(JsonReaderTest, ReadsAValueThatCameWithoutText) {
  // The page hands a key back as an already parsed argument object.
  const ordered_json argument = {{"id", 3}, {"key", "k"}, {"quotaUsed", 2.5}};
  auto reader = ObjectReader::open(argument, "struct ApiKey");
  ASSERT_OK(reader);
  auto record = read_record(*reader);
  ASSERT_OK(record);
  EXPECT_EQ(record->id, 3);
  EXPECT_EQ(record->quota_used, 2.5);
}

// Compact output has no spaces. Pretty output indents by two spaces per level, puts ": " after
// keys, and keeps empty containers as {} and []. FinalNewline::Yes adds exactly one "\n". Only the
// quote, the backslash and control characters are escaped, using lowercase hex. "/", the 0x7f byte
// and non-ASCII UTF-8 are written raw.
TEST(JsonWriterTest, WritesBothFormsByteForByte) {
  struct Case {
    std::string_view name;
    ordered_json value;
    std::string compact;
    std::string pretty;
  };
  const Case cases[] = {
      {"scalars",
       ordered_json::array({nullptr, true, false, -3, std::uint64_t{18446744073709551615u}}),
       "[null,true,false,-3,18446744073709551615]",
       "[\n  null,\n  true,\n  false,\n  -3,\n  18446744073709551615\n]"},
      {"empty containers",
       ordered_json{{"o", ordered_json::object()}, {"a", ordered_json::array()}},
       R"({"o":{},"a":[]})", "{\n  \"o\": {},\n  \"a\": []\n}"},
      {"nesting keeps member order",
       ordered_json{{"z", {{"y", ordered_json::array({1, ordered_json{{"x", "v"}}})}}}, {"a", 1}},
       R"({"z":{"y":[1,{"x":"v"}]},"a":1})",
       "{\n  \"z\": {\n    \"y\": [\n      1,\n      {\n        \"x\": \"v\"\n      }\n    ]\n  "
       "},\n"
       "  \"a\": 1\n}"},
      {"escapes only what JSON requires",
       ordered_json(std::string("\"\\/\b\f\n\r\t\x01\x1f\x7f é中\xF0\x9F\x98\x80") + '\0'),
       "\"\\\"\\\\/\\b\\f\\n\\r\\t\\u0001\\u001f\x7f é中\xF0\x9F\x98\x80\\u0000\"",
       "\"\\\"\\\\/\\b\\f\\n\\r\\t\\u0001\\u001f\x7f é中\xF0\x9F\x98\x80\\u0000\""},
      {"keys escaped too", ordered_json{{"a\"b", "键"}}, R"({"a\"b":"键"})",
       "{\n  \"a\\\"b\": \"键\"\n}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto compact = write_compact(c.value);
    ASSERT_OK(compact);
    EXPECT_EQ(*compact, c.compact);
    auto pretty = write_pretty(c.value, FinalNewline::No);
    ASSERT_OK(pretty);
    EXPECT_EQ(*pretty, c.pretty);
    auto with_newline = write_pretty(c.value, FinalNewline::Yes);
    ASSERT_OK(with_newline);
    EXPECT_EQ(*with_newline, c.pretty + "\n");
    // Both forms read back as the value written.
    EXPECT_EQ(*parse_strict(*compact), c.value);
    EXPECT_EQ(*parse_strict(*pretty), c.value);
  }
}

// Floats are written with the fewest digits that read back to the same double. Whole values in
// plain form keep a trailing ".0". From 1e16 upward, and below 0.00001, the exponent form is used,
// without ".0" or a plus sign: 0.00001 stays plain while 0.000001 becomes 1e-6. NaN and both
// infinities are written as null.
TEST(JsonWriterTest, WritesFloatsShortestWithAFraction) {
  struct Case {
    double value;
    std::string_view text;
  };
  const Case cases[] = {
      {100.0, "100.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {7.0, "7.0"},
      {0.1, "0.1"},
      {-2.5, "-2.5"},
      {1.0 / 3.0, "0.3333333333333333"},
      {123456789.0, "123456789.0"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1.5e16, "1.5e16"},
      {1e300, "1e300"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {0.0001, "0.0001"},
      {0.00001, "0.00001"},
      {0.000001, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto written = write_compact(ordered_json(c.value));
    ASSERT_OK(written);
    EXPECT_EQ(*written, c.text);
    // null does not read back as a float, so the non-finite cases stop after the text check.
    if (!std::isfinite(c.value)) continue;
    auto back = parse_strict(*written);
    ASSERT_OK(back);
    ASSERT_TRUE(back->is_number_float());
    const double read = back->get<double>();
    // The bytes are compared instead of using ==, because == treats -0.0 and 0.0 as equal and
    // would miss a lost sign.
    EXPECT_EQ(std::memcmp(&read, &c.value, sizeof read), 0) << "did not read back bit for bit";
  }
}

// Invalid UTF-8 is refused wherever it sits: in a top-level string, in a string inside an array
// inside an object, or in a key. Both writers give the same error.
TEST(JsonWriterTest, RefusesTextThatIsNotUtf8) {
  const ordered_json cases[] = {
      ordered_json("a\xFF"),
      ordered_json{{"k", ordered_json::array({"\xED\xA0\x80"})}},
      ordered_json{{"\xC0\xAF", 1}},
  };
  for (const auto& value : cases) {
    // The trace text is built with the replace handler so that dumping the invalid bytes for the
    // failure message does not itself fail.
    SCOPED_TRACE(value.dump(-1, ' ', false, ordered_json::error_handler_t::replace));
    for (auto written : {write_compact(value), write_pretty(value, FinalNewline::Yes)}) {
      ASSERT_FALSE(written.has_value());
      EXPECT_EQ(written.error().kind(), AppError::Kind::Json);
      EXPECT_EQ(error_text(written.error()), "string is not valid UTF-8");
    }
  }
}

// remove_member fills the removed member's slot with the last member. Removing "a" from a, b, c, d
// gives d, b, c, while removing the last member only shortens the object. It returns false, and
// leaves the value untouched, for an absent key or a value that is not an object.
TEST(JsonEditTest, RemovingAMemberMovesTheLastIntoItsPlace) {
  struct Case {
    std::string_view name;
    std::string_view before;
    std::string_view key;
    bool removed;
    std::string_view after;
  };
  const Case cases[] = {
      {"first of four", R"({"a":1,"b":2,"c":3,"d":4})", "a", true, R"({"d":4,"b":2,"c":3})"},
      {"middle", R"({"a":1,"b":2,"c":3,"d":4})", "b", true, R"({"a":1,"d":4,"c":3})"},
      {"last", R"({"a":1,"b":2,"c":3})", "c", true, R"({"a":1,"b":2})"},
      {"only", R"({"a":{"x":1}})", "a", true, "{}"},
      {"absent", R"({"a":1,"b":2})", "z", false, R"({"a":1,"b":2})"},
      {"not an object", "[1,2]", "a", false, "[1,2]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ordered_json value = *parse_strict(c.before);
    EXPECT_EQ(remove_member(value, c.key), c.removed);
    EXPECT_EQ(*write_compact(value), c.after);
  }
}

// Trace of the steps: removing the fourth member moves E into its slot, giving key, A, B, E, C, D.
// The second key in the loop is absent, so nothing changes. Removing the first member moves D to
// the front, giving D, A, B, E, C. Assigning a new key appends it, while assigning A updates it in
// place.
TEST(JsonEditTest, RemovalsInSequenceFollowTheSwapRule) {
  // The first member is removed, then one more: the member that was last stands first, the
  // untouched ones keep their order, and members set afterwards are appended.
  ordered_json env = *parse_strict(
      R"({"ANTHROPIC_API_KEY":"x","A":1,"B":2,"ANTHROPIC_MODEL":"m","C":3,"D":4,"E":5})");
  for (std::string_view key :
       {"ANTHROPIC_MODEL", "ANTHROPIC_SMALL_FAST_MODEL", "ANTHROPIC_API_KEY"}) {
    // The return value is ignored because one of the keys is absent on purpose.
    remove_member(env, key);
  }
  env["ANTHROPIC_BASE_URL"] = "u";
  env["A"] = 10;
  EXPECT_EQ(*write_compact(env), R"({"D":4,"A":10,"B":2,"E":5,"C":3,"ANTHROPIC_BASE_URL":"u"})");
}

}  // namespace
}  // namespace velmo::json
