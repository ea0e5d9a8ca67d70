// Launcher mode's reading of stream-JSON lines and of Claude Desktop's transcript. A line it
// takes for an envelope is one JSON object once ASCII white space is dropped around it, and a
// second reader finds the same strings (or nulls) under the three keys, as far as the scanner
// keeps them. The reply threshold is
// one of its two values and is decided by the last deciding line: what follows a line that
// keeps the turn running cannot end it unless it decides itself. The flag functions, which
// match the raw arguments, agree with matching each argument's lossily decoded text.

#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/text.h"
#include "desktop_apps/claude_handoff.h"
#include "desktop_apps/claude_handoff_release.h"
#include "desktop_apps/claude_handoff_run.h"
#include "fuzz_check.h"

using namespace velmo;

namespace {

void check_key(const nlohmann::json& object, const char* key,
               const std::optional<std::string>& value) {
  const auto found = object.find(key);
  if (!value) {
    FUZZ_CHECK(found == object.end() || found->is_null());
  } else {
    // A long text is kept only up to the scanner's limit.
    FUZZ_CHECK(found != object.end() && found->is_string() &&
               found->get<std::string>().substr(0, claude_handoff::EnvelopeScanner::kKeptText) ==
                   *value);
  }
}

void check_envelope(std::string_view line) {
  const std::optional<claude_handoff::Envelope> envelope = claude_handoff::envelope(line);
  if (!envelope) return;
  constexpr std::string_view kSpace = " \t\n\f\r";
  const std::size_t first = line.find_first_not_of(kSpace);
  FUZZ_CHECK(first != std::string_view::npos);
  const std::string_view trimmed = line.substr(first, line.find_last_not_of(kSpace) - first + 1);
  FUZZ_CHECK(trimmed.starts_with('{') && trimmed.ends_with('}'));

  nlohmann::json plain;
  try {
    plain = nlohmann::json::parse(trimmed);
  } catch (const nlohmann::json::out_of_range&) {
    return;  // a number too large for a double: the scanner checks a number's form only
  } catch (const nlohmann::json::exception&) {
    FUZZ_CHECK(false);
  }
  FUZZ_CHECK(plain.is_object());
  check_key(plain, "type", envelope->type);
  check_key(plain, "subtype", envelope->subtype);
  check_key(plain, "session_id", envelope->session_id);
}

void check_threshold(std::string_view tail, std::size_t cut) {
  constexpr int kTurnOver = 2;
  constexpr int kTurnRunning = 599;
  const int whole = claude_handoff::reply_threshold(tail);
  FUZZ_CHECK(whole == kTurnOver || whole == kTurnRunning);
  // Cut at a line feed, the later part decides when it holds a deciding line; only a deciding
  // line gives "running", so such a later part always decides.
  const std::size_t feed = tail.rfind('\n', cut);
  if (feed == std::string_view::npos) return;
  const int earlier = claude_handoff::reply_threshold(tail.substr(0, feed + 1));
  const int later = claude_handoff::reply_threshold(tail.substr(feed + 1));
  FUZZ_CHECK(whole == earlier || whole == later);
  if (later == kTurnRunning) FUZZ_CHECK(whole == kTurnRunning);
}

// Whether the decoded argument is `name` or begins with `name` and "=".
bool decoded_matches(std::string_view decoded, std::string_view name) {
  return decoded == name ||
         (decoded.size() > name.size() && decoded.starts_with(name) && decoded[name.size()] == '=');
}

// The flag rules applied to the arguments decoded first.
std::optional<std::string> reference_value(std::span<const std::string> decoded,
                                           std::span<const std::string_view> names) {
  for (std::size_t i = 0; i < decoded.size(); ++i) {
    for (std::string_view name : names) {
      if (decoded[i] == name) {
        if (i + 1 >= decoded.size()) return std::nullopt;
        const std::string& next = decoded[i + 1];
        if (!next.empty() && next.front() == '-') return std::nullopt;
        return next;
      }
      if (decoded_matches(decoded[i], name)) return decoded[i].substr(name.size() + 1);
    }
  }
  return std::nullopt;
}

bool reference_has(std::span<const std::string> decoded, std::span<const std::string_view> names) {
  for (const std::string& arg : decoded) {
    for (std::string_view name : names) {
      if (decoded_matches(arg, name)) return true;
    }
  }
  return false;
}

// The input split at NUL bytes into arguments.
void check_flags(std::string_view input) {
  std::vector<std::string> args;
  std::vector<std::string> decoded;
  for (std::size_t start = 0; start <= input.size();) {
    std::size_t end = input.find('\0', start);
    if (end == std::string_view::npos) end = input.size();
    args.emplace_back(input.substr(start, end - start));
    decoded.push_back(text::from_utf8_lossy(args.back()));
    start = end + 1;
  }
  static constexpr std::string_view kSession[] = {"--resume", "-r", "--session-id"};
  static constexpr std::string_view kInputFormat[] = {"--input-format"};
  static constexpr std::string_view kPrint[] = {"--print", "-p"};
  for (std::span<const std::string_view> names : {std::span<const std::string_view>(kSession),
                                                  std::span<const std::string_view>(kInputFormat),
                                                  std::span<const std::string_view>(kPrint)}) {
    FUZZ_CHECK(claude_handoff::flag_value(args, names) == reference_value(decoded, names));
    FUZZ_CHECK(claude_handoff::has_flag(args, names) == reference_has(decoded, names));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  const std::string_view input = fuzz::as_text(data, size);
  check_envelope(input);
  check_flags(input);
  check_threshold(input, size == 0 ? 0 : size * data[0] / 256);
  return 0;
}
