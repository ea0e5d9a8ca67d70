// Key tests' refused answers: any status and body give one text for the user, valid UTF-8,
// either the status label with the body's message (trimmed, then cut to 160 characters) or the
// label with the status number.
//
// The first two input bytes are the status (big-endian); the rest is the body.

#include <string>

#include "agents/key_test.h"
#include "core/text.h"
#include "fuzz_check.h"

using namespace velmo;

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  if (size < 2) return 0;
  const int status = data[0] << 8 | data[1];
  const std::string_view body = fuzz::as_text(data + 2, size - 2);

  const std::string described = key_test::describe_failure(status, body);
  FUZZ_CHECK(text::is_valid_utf8(described));
  if (described.ends_with("（HTTP " + std::to_string(status) + "）")) return 0;
  // No label holds a full-width colon, so the first one starts the message.
  constexpr std::string_view kColon = "：";
  const std::size_t colon = described.find(kColon);
  FUZZ_CHECK(colon != std::string::npos);
  const std::string_view message = std::string_view(described).substr(colon + kColon.size());
  // Trimmed before it is cut to length, so only its start is sure to be free of white space.
  FUZZ_CHECK(!message.empty() && text::trim_start(message) == message);
  FUZZ_CHECK(text::count_code_points(message) <= key_test::kMaxMessageCodePoints);
  return 0;
}
