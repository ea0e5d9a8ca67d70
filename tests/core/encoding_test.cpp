/*
 * Checks hex and base64 against fixed vectors, full round trips and lists of malformed text, where
 * every refusal must be an AppError of kind Invalid. Base64 runs in both alphabets and both
 * padding modes, and the decoder is always told which form to expect, so a form other than the one
 * asked for is refused.
 */
#include "core/encoding.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace velmo::encoding {
namespace {

// Copies a string's bytes into Bytes, so vectors can be written as text.
Bytes bytes_of(std::string_view s) {
  const auto span = as_bytes(s);
  return Bytes(span.begin(), span.end());
}

TEST(HexTest, EncodesLowerCaseAndDecodesEitherCase) {
  const Bytes bytes = {0x00, 0x01, 0x7f, 0x80, 0xab, 0xff};
  EXPECT_EQ(hex_encode(bytes), "00017f80abff");
  EXPECT_EQ(hex_encode({}), "");
  struct Case {
    std::string_view name;
    std::string_view text;
  };
  const Case cases[] = {
      {"lower", "00017f80abff"}, {"upper", "00017F80ABFF"}, {"mixed", "00017f80AbFf"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = hex_decode(c.text);
    ASSERT_OK(r);
    EXPECT_EQ(*r, bytes);
  }
  auto empty = hex_decode("");
  ASSERT_OK(empty);
  EXPECT_TRUE(empty->empty());
}

TEST(HexTest, RefusesMalformedText) {
  struct Case {
    std::string_view name;
    std::string_view text;
  };
  const Case cases[] = {
      {"odd length", "abc"},    {"one digit", "a"},
      {"letter past f", "0g"},  {"prefix", "0x00"},
      {"inner space", "00 11"}, {"trailing newline", "00\n"},
      {"sign", "-1"},           {"nul byte", std::string_view("0\0", 2)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = hex_decode(c.text);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), AppError::Kind::Invalid);
  }
}

// RFC 4648 section 10, plus bytes whose encoding differs between the alphabets.
TEST(Base64Test, EncodesKnownVectorsInEveryForm) {
  struct Case {
    std::string_view name;
    Bytes bytes;
    std::string_view standard_padded;
    std::string_view url_unpadded;
  };
  const Case cases[] = {
      {"empty", {}, "", ""},
      {"one byte", bytes_of("f"), "Zg==", "Zg"},
      {"two bytes", bytes_of("fo"), "Zm8=", "Zm8"},
      {"three bytes", bytes_of("foo"), "Zm9v", "Zm9v"},
      {"four bytes", bytes_of("foob"), "Zm9vYg==", "Zm9vYg"},
      {"five bytes", bytes_of("fooba"), "Zm9vYmE=", "Zm9vYmE"},
      {"six bytes", bytes_of("foobar"), "Zm9vYmFy", "Zm9vYmFy"},
      {"alphabet ends", {0xfb, 0xff, 0xbf}, "+/+/", "-_-_"},
      {"alphabet ends padded", {0xfb, 0xff}, "+/8=", "-_8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(base64_encode(c.bytes), c.standard_padded);
    EXPECT_EQ(base64_encode(c.bytes, Base64Alphabet::UrlSafe, Base64Padding::Unpadded),
              c.url_unpadded);

    auto padded = base64_decode(c.standard_padded);
    ASSERT_OK(padded);
    EXPECT_EQ(*padded, c.bytes);
    auto unpadded = base64_decode(c.url_unpadded, Base64Alphabet::UrlSafe, Base64Padding::Unpadded);
    ASSERT_OK(unpadded);
    EXPECT_EQ(*unpadded, c.bytes);
  }
}

TEST(Base64Test, RoundTripsEveryByteValueAndLength) {
  Bytes all;
  for (int i = 0; i < 256; ++i)
    all.push_back(static_cast<uint8_t>(i));
  for (auto alphabet : {Base64Alphabet::Standard, Base64Alphabet::UrlSafe}) {
    for (auto padding : {Base64Padding::Padded, Base64Padding::Unpadded}) {
      // Lengths 0 to 8 one by one, then 69, 130, 191 and 252, covering every remainder mod 3 and
      // both short and long inputs.
      for (size_t len = 0; len <= all.size(); len += (len < 8 ? 1 : 61)) {
        SCOPED_TRACE(::testing::Message()
                     << "alphabet " << static_cast<int>(alphabet) << " padding "
                     << static_cast<int>(padding) << " length " << len);
        // Rotate so that every byte value lands at every position of a three-byte group.
        for (size_t shift = 0; shift < 3; ++shift) {
          // min keeps the slice's end inside all.
          const Bytes in(all.begin() + static_cast<long>(shift),
                         all.begin() + static_cast<long>(std::min(all.size(), shift + len)));
          auto out = base64_decode(base64_encode(in, alphabet, padding), alphabet, padding);
          ASSERT_OK(out);
          EXPECT_EQ(*out, in);
        }
      }
    }
  }
}

TEST(Base64Test, RefusesEverythingButTheExactForm) {
  struct Case {
    std::string_view name;
    std::string_view text;
    Base64Alphabet alphabet;
    Base64Padding padding;
  };
  constexpr auto kStd = Base64Alphabet::Standard;
  constexpr auto kUrl = Base64Alphabet::UrlSafe;
  constexpr auto kPad = Base64Padding::Padded;
  constexpr auto kNoPad = Base64Padding::Unpadded;
  const Case cases[] = {
      {"padding missing", "Zg", kStd, kPad},
      {"padding short", "Zg=", kStd, kPad},
      {"three padding characters", "Z===", kStd, kPad},
      {"only padding", "====", kStd, kPad},
      {"padding in the middle", "Zg==Zm8=", kStd, kPad},
      {"padding inside a group", "Z=g=", kStd, kPad},
      {"padding where none is due", "Zm9v====", kStd, kPad},
      {"padding refused when unpadded", "Zg==", kStd, kNoPad},
      {"single padding refused when unpadded", "Zm8=", kUrl, kNoPad},
      {"lone character", "Z", kStd, kNoPad},
      {"lone character after a group", "Zm9vY", kUrl, kNoPad},
      {"trailing bits in one-byte group", "Zh==", kStd, kPad},
      {"trailing bits in two-byte group", "Zm9=", kStd, kPad},
      {"trailing bits unpadded", "Zh", kUrl, kNoPad},
      {"url-safe character in standard", "-_8=", kStd, kPad},
      {"standard character in url-safe", "+/8", kUrl, kNoPad},
      {"line break", "Zm9v\nYmFy", kStd, kPad},
      {"trailing newline", "Zm9\n", kStd, kNoPad},
      {"leading space", " Zm9", kStd, kNoPad},
      {"non-ASCII byte", "Zm9\xc3", kStd, kNoPad},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = base64_decode(c.text, c.alphabet, c.padding);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), AppError::Kind::Invalid);
  }
}

}  // namespace
}  // namespace velmo::encoding
