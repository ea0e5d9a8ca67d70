// Key tests' event streams: wherever the answer is cut into two chunks, the first decision and
// the bytes left over are those of the whole stream fed at once. A failure's text is valid
// UTF-8 and short enough for the page, and an undecided read keeps no complete line back.
//
// The first input byte picks the cut; the rest is the stream.

#include "agents/key_test.h"
#include "core/text.h"
#include "fuzz_check.h"

using namespace velmo;
using key_test::Decision;
using key_test::LineOutcome;

namespace {

void check_outcome(const LineOutcome& outcome, const std::string& pending) {
  if (outcome.decision == Decision::Failure) {
    FUZZ_CHECK(text::is_valid_utf8(outcome.failure));
    const std::size_t length = text::count_code_points(outcome.failure);
    FUZZ_CHECK(length >= 1 && length <= key_test::kMaxMessageCodePoints);
  } else {
    FUZZ_CHECK(outcome.failure.empty());
  }
  if (outcome.decision == Decision::Undecided) FUZZ_CHECK(pending.find('\n') == std::string::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view stream = fuzz::as_text(data + 1, size - 1);
  const std::size_t cut = stream.size() * data[0] / 255;

  std::string whole_pending;
  const LineOutcome whole = key_test::feed_stream_chunk(whole_pending, stream);
  check_outcome(whole, whole_pending);

  std::string pending;
  const LineOutcome first = key_test::feed_stream_chunk(pending, stream.substr(0, cut));
  check_outcome(first, pending);
  if (first.decision != Decision::Undecided) {
    // Decided in the first chunk: the second is never fed, so its bytes stay unread.
    FUZZ_CHECK(first == whole);
    FUZZ_CHECK(pending + std::string(stream.substr(cut)) == whole_pending);
    return 0;
  }
  const LineOutcome second = key_test::feed_stream_chunk(pending, stream.substr(cut));
  check_outcome(second, pending);
  FUZZ_CHECK(second == whole);
  FUZZ_CHECK(pending == whole_pending);
  return 0;
}
