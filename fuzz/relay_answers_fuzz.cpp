// The relay's answers to the params and finalise requests, as a broken or hostile relay may send
// them: a sign-in URL is taken only on https at the hub's sign-in host, a token only when the
// relay confirms and it is not blank; every other body is refused as a transport or relay
// failure, and no refusal repeats the token it was sent.

#include <cstddef>
#include <string>

#include "core/json.h"
#include "core/text.h"
#include "fuzz_check.h"
#include "runtime/remote_agent.h"

using namespace velmo;

namespace {

bool is_relay_failure(const AppError& error) {
  return error.kind() == AppError::Kind::Http || error.kind() == AppError::Kind::Hub;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  const std::string_view body = fuzz::as_text(data, size);

  if (auto sign_in = remote_agent::read_relay_params(body); sign_in.has_value()) {
    FUZZ_CHECK(sign_in->scheme() == "https");
    FUZZ_CHECK(sign_in->host() == std::optional<std::string>("hub.velmo.example"));
  } else {
    FUZZ_CHECK(is_relay_failure(sign_in.error()));
  }

  auto token = remote_agent::read_relay_finalized(body);
  // Keys the reader does not read may be doubled.
  auto parsed = json::parse(body);
  const json::ordered_json* document = parsed.has_value() ? &parsed->root() : nullptr;
  if (token.has_value()) {
    FUZZ_CHECK(document != nullptr);
    FUZZ_CHECK(document->at("success") == true);
    FUZZ_CHECK(document->at("token") == *token);
    FUZZ_CHECK(!text::trim(*token).empty());
  } else {
    FUZZ_CHECK(is_relay_failure(token.error()));
    if (document != nullptr && document->is_object() && document->contains("token") &&
        document->at("token").is_string()) {
      const std::string& sent = document->at("token").get_ref<const std::string&>();
      const std::string shown = token.error().display();
      if (sent.size() >= 8 && shown.find(sent) != std::string::npos) {
        // The token's bytes may be part of the refusal's own wording ("answer field "): then
        // the same answer with another token of that length is refused in the same words.
        // Compared through the document as written back, which has no doubled keys.
        json::ordered_json other = *document;
        other["token"] = std::string(sent.size(), '#');
        auto same = remote_agent::read_relay_finalized(document->dump());
        auto again = remote_agent::read_relay_finalized(other.dump());
        if (!same.has_value() && same.error().display() == shown) {
          FUZZ_CHECK(!again.has_value() && again.error().display() == shown);
        }
      }
    }
  }
  return 0;
}
