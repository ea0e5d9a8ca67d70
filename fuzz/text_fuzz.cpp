// UTF-8 text helpers over arbitrary bytes: lossy decoding always gives valid UTF-8 and keeps
// valid text as it is; trimming only takes from the ends; code point counts and prefixes agree.

#include <algorithm>
#include <cctype>
#include <string>

#include "core/text.h"
#include "fuzz_check.h"

using namespace velmo;

namespace {

bool is_part_of(std::string_view part, std::string_view whole) {
  return part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  const std::string_view bytes = fuzz::as_text(data, size);
  const bool valid = text::is_valid_utf8(bytes);
  const std::string lossy = text::from_utf8_lossy(bytes);
  FUZZ_CHECK(text::is_valid_utf8(lossy));
  FUZZ_CHECK(valid == (lossy == bytes));

  for (auto trimmed : {text::trim(bytes), text::trim_start(bytes), text::trim_end(bytes)}) {
    FUZZ_CHECK(is_part_of(trimmed, bytes));
  }
  const std::string_view both = text::trim(bytes);
  FUZZ_CHECK(both == text::trim_end(text::trim_start(bytes)));

  if (valid) {
    const std::size_t count = text::count_code_points(bytes);
    FUZZ_CHECK(text::take_code_points(bytes, count) == bytes);
    FUZZ_CHECK(text::take_code_points(bytes, count + 1) == bytes);
    if (count > 0) {
      const std::string_view shorter = text::take_code_points(bytes, count / 2);
      FUZZ_CHECK(bytes.starts_with(shorter) && text::is_valid_utf8(shorter));
      FUZZ_CHECK(text::count_code_points(shorter) == count / 2);
    }
  }

  std::string upper(bytes);
  std::transform(upper.begin(), upper.end(), upper.begin(), [](char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  });
  FUZZ_CHECK(text::ascii_iequals(bytes, upper));
  return 0;
}
