// What the ChatGPT desktop bridge reads from outside: its registry file, the process list and
// a process's command line with its environment. A registry that reads holds exactly what the
// JSON says (whole numbers in range, strings) and reads the same once written out again; the
// process list answers with the first listed ChatGPT whatever follows it; a variable's value is
// trimmed text from the line itself.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "core/text.h"
#include "desktop_apps/desktop_bridge.h"
#include "fuzz_check.h"

using namespace velmo;
using desktop_bridge::Registry;

namespace {

constexpr std::string_view kExecutable = "/Applications/ChatGPT.app/Contents/MacOS/ChatGPT";

bool holds_number(const nlohmann::json& object, const char* key, std::uint32_t value) {
  const auto found = object.find(key);
  if (found == object.end() || !found->is_number_integer()) return false;
  // "-0" is a signed zero to this reader.
  return found->is_number_unsigned() ? found->get<std::uint64_t>() == value
                                     : found->get<std::int64_t>() == std::int64_t{value};
}

bool holds_string(const nlohmann::json& object, const char* key, const std::string& value) {
  const auto found = object.find(key);
  return found != object.end() && found->is_string() && found->get<std::string>() == value;
}

void check_registry(std::string_view text) {
  Result<Registry> registry = desktop_bridge::parse_registry(text);
  if (!registry.has_value()) return;

  // A second reader agrees on every field.
  const nlohmann::json plain = nlohmann::json::parse(text, nullptr, false);
  FUZZ_CHECK(plain.is_object());
  FUZZ_CHECK(holds_number(plain, "protocolVersion", registry->protocol_version));
  FUZZ_CHECK(holds_number(plain, "pid", registry->pid));
  FUZZ_CHECK(holds_number(plain, "childPid", registry->child_pid));
  FUZZ_CHECK(holds_number(plain, "parentPid", registry->parent_pid));
  FUZZ_CHECK(holds_string(plain, "socketPath", registry->socket_path));
  FUZZ_CHECK(holds_string(plain, "authToken", registry->auth_token));
  if (registry->actual_binary) {
    FUZZ_CHECK(holds_string(plain, "actualBinary", *registry->actual_binary));
  } else {
    FUZZ_CHECK(!plain.contains("actualBinary") || plain["actualBinary"].is_null());
  }

  const nlohmann::ordered_json written = {
      {"protocolVersion", registry->protocol_version},
      {"pid", registry->pid},
      {"childPid", registry->child_pid},
      {"parentPid", registry->parent_pid},
      {"socketPath", registry->socket_path},
      {"authToken", registry->auth_token},
      {"actualBinary", registry->actual_binary ? nlohmann::ordered_json(*registry->actual_binary)
                                               : nlohmann::ordered_json(nullptr)},
  };
  Result<Registry> again = desktop_bridge::parse_registry(written.dump());
  FUZZ_CHECK(again.has_value() && *again == *registry);
}

void check_process_list(std::string_view listing) {
  const std::optional<std::uint32_t> pid = desktop_bridge::find_chatgpt_pid(listing, kExecutable);
  if (!pid) return;
  FUZZ_CHECK(listing.find(kExecutable) != std::string_view::npos);
  // The first matching line decides: later lines change nothing.
  const std::string more = std::string(listing) + "\n1 " + std::string(kExecutable) + "\n";
  FUZZ_CHECK(desktop_bridge::find_chatgpt_pid(more, kExecutable) == pid);
}

void check_environment(std::string_view text) {
  const std::optional<std::string> value =
      desktop_bridge::process_environment_value(text, "CODEX_CLI_PATH");
  if (!value) {
    FUZZ_CHECK(text.find(" CODEX_CLI_PATH=") == std::string_view::npos);
    return;
  }
  const std::size_t start = text.find(" CODEX_CLI_PATH=");
  FUZZ_CHECK(start != std::string_view::npos);
  FUZZ_CHECK(text.substr(start).find(*value) != std::string_view::npos);
  FUZZ_CHECK(text::trim(*value) == *value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  const std::string_view input = fuzz::as_text(data, size);
  check_registry(input);
  check_process_list(input);
  check_environment(input);
  return 0;
}
