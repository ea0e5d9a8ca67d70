// The readers of what launchctl and the runtime print: the service's state from a `launchctl
// print` output, the redaction of an error text before it is shown, and the runtime's answer
// about its account. The state follows the two marks alone; a redacted text has at most 8
// lines and never shows a bearer token.

#include <algorithm>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "runtime/service.h"

using namespace velmo;

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);

  const bool marked = text.find("state = running") != std::string_view::npos ||
                      text.find("pid = ") != std::string_view::npos;
  FUZZ_CHECK((service::state_from_print(text) == ServiceState::Running) == marked);

  const std::string redacted = service::redact(text);
  FUZZ_CHECK(std::count(redacted.begin(), redacted.end(), '\n') <= 7);
  FUZZ_CHECK(redacted.find("Bearer ") == std::string::npos);
  FUZZ_CHECK(redacted.find("experimental_bearer_token") == std::string::npos);

  if (auto value = service::last_json(text)) (void)service::account_status_from(*value);
  return 0;
}
