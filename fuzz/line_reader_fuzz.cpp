// Launcher mode's line splitting of the runtime's and the engine's byte streams. However the
// source hands the bytes out, and whatever the block size, the lines joined are the stream byte
// for byte, each line but the last ends with its only line feed, and none is empty. Pumped the
// same way, the stream reaches the sink byte for byte, every line gets its line end with the
// envelope of the line read whole, and the sink has none of the line's line feed by then.
//
// The first input byte gives the block size (1 to 64), the next eight the sizes (1 to 64) of
// the pieces the source hands out in turn; the rest is the stream.

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "desktop_apps/claude_handoff_run.h"
#include "fuzz_check.h"

using namespace velmo;

namespace {

constexpr std::size_t kHeader = 9;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  if (size < kHeader) return 0;
  const std::size_t block_size = data[0] % 64 + 1;
  std::vector<std::size_t> pieces;
  for (std::size_t i = 1; i < kHeader; ++i)
    pieces.push_back(data[i] % 64 + 1);
  const std::string_view stream = fuzz::as_text(data + kHeader, size - kHeader);

  std::size_t at = 0;
  std::size_t turn = 0;
  claude_handoff::ReadSource source = [&](std::span<char> buffer) -> Result<std::size_t> {
    const std::size_t n =
        std::min({pieces[turn++ % pieces.size()], buffer.size(), stream.size() - at});
    std::memcpy(buffer.data(), stream.data() + at, n);
    at += n;
    return n;
  };
  claude_handoff::LineReader reader(std::move(source), block_size);

  std::string joined;
  bool ended = false;
  while (true) {
    auto line = reader.next();
    FUZZ_CHECK(line.has_value());
    if (!line->has_value()) break;
    FUZZ_CHECK(!ended);
    const std::string& text = **line;
    FUZZ_CHECK(!text.empty());
    const std::size_t feed = text.find('\n');
    FUZZ_CHECK(feed == std::string::npos || feed == text.size() - 1);
    // Only the stream's last line may come without its line feed.
    if (feed == std::string::npos) ended = true;
    joined += text;
  }
  FUZZ_CHECK(joined == stream);
  // The end stays the end.
  auto after = reader.next();
  FUZZ_CHECK(after.has_value() && !after->has_value());

  at = 0;
  turn = 0;
  source = [&](std::span<char> buffer) -> Result<std::size_t> {
    const std::size_t n =
        std::min({pieces[turn++ % pieces.size()], buffer.size(), stream.size() - at});
    std::memcpy(buffer.data(), stream.data() + at, n);
    at += n;
    return n;
  };
  std::string sent;
  std::size_t line_start = 0;
  const claude_handoff::PumpEnd end = claude_handoff::pump_lines(
      source,
      [&](std::string_view bytes) {
        sent += bytes;
        return true;
      },
      [&](const std::optional<claude_handoff::Envelope>& head, claude_handoff::HeldBytes&) {
        FUZZ_CHECK(line_start < stream.size());
        const std::size_t feed = stream.find('\n', line_start);
        const std::size_t line_end = feed == std::string_view::npos ? stream.size() : feed + 1;
        FUZZ_CHECK(sent.size() <= (feed == std::string_view::npos ? stream.size() : feed));
        FUZZ_CHECK(head ==
                   claude_handoff::envelope(stream.substr(line_start, line_end - line_start)));
        line_start = line_end;
      },
      block_size);
  FUZZ_CHECK(end == claude_handoff::PumpEnd::EndOfStream);
  FUZZ_CHECK(sent == stream);
  FUZZ_CHECK(line_start == stream.size());
  return 0;
}
