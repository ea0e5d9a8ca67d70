// The launchctl stand-in's state files: the user environment, its escaped text and the fault
// switches. Whatever environment file reads is written back to text that reads as the same
// variables; every byte string survives escaping; an escape that reads is undone by escaping
// what it gave; a fault that reads exits with a code a process can have.

#include <string>

#include "fuzz_check.h"
#include "launchd_state.h"

using namespace velmo;

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  const std::string_view input = fuzz::as_text(data, size);

  if (auto environment = launchd::parse_environment(input); environment.has_value()) {
    for (const auto& [name, value] : *environment) {
      FUZZ_CHECK(launchd::is_valid_name(name));
      FUZZ_CHECK(value.find('\0') == std::string::npos);
    }
    const std::string written = launchd::serialize_environment(*environment);
    auto again = launchd::parse_environment(written);
    FUZZ_CHECK(again.has_value() && *again == *environment);
    FUZZ_CHECK(launchd::serialize_environment(*again) == written);
  }

  for (const auto spaces : {launchd::EscapeSpaces::No, launchd::EscapeSpaces::Yes}) {
    const std::string escaped = launchd::escape(input, spaces);
    // One line of the file or the log: no line feed, and spaces only where allowed.
    FUZZ_CHECK(escaped.find('\n') == std::string::npos);
    if (spaces == launchd::EscapeSpaces::Yes) FUZZ_CHECK(escaped.find(' ') == std::string::npos);
    auto unescaped = launchd::unescape(escaped);
    FUZZ_CHECK(unescaped.has_value() && *unescaped == input);
  }
  if (auto unescaped = launchd::unescape(input); unescaped.has_value()) {
    auto again = launchd::unescape(launchd::escape(*unescaped));
    FUZZ_CHECK(again.has_value() && *again == *unescaped);
  }

  if (auto fault = launchd::parse_fault(input); fault.has_value()) {
    FUZZ_CHECK(fault->exit_code >= 0 && fault->exit_code <= 255);
    FUZZ_CHECK(fault->stderr_text.empty() || fault->stderr_text.ends_with('\n'));
  }
  return 0;
}
