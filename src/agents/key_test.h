#pragma once

// Key tests: which models a hub API key offers, and whether one of them answers through it.
//
// The requests go to the hub's public model API (the base URL the coding agents are given), not
// to the hub's account API, with the trimmed key itself as the credential. Each call builds its
// own HTTP client and drops it at the end; nothing is shared between calls, nothing is retried,
// no redirect is followed and nothing on the computer changes, so no lock is needed.
//
// Every failure is one short text for the user. `models` returns it as AppError::hub;
// `test_model` never fails and puts it in its report.
//
// The Codex test reads the answer as a server-sent event stream and stops at the first event that
// decides. The stream is split into lines on its raw bytes and each complete line is decoded on
// its own, so a character whose bytes arrive in two pieces is never broken.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/http.h"
#include "core/json.h"
#include "core/tasks.h"
#include "hub/hub_records.h"

namespace velmo {

// Which agent a key is tested for.
enum class KeyTestTarget : std::uint8_t { Codex = 0, Claude = 1 };

// The answer of a key test.
struct KeyTestReport {
  bool ok = false;
  std::string detail;

  friend bool operator==(const KeyTestReport&, const KeyTestReport&) = default;
};

namespace key_test {

inline constexpr std::chrono::seconds kRequestTimeLimit{30};
inline constexpr std::size_t kMaxMessageCodePoints = 160;
inline constexpr std::string_view kAnthropicVersion = "2023-06-01";

// "codex" or "claude".
std::string_view target_name(KeyTestTarget target);

// The client options of production: the system's trust store and a 30-second limit per request.
http::ClientOptions client_options();

// The normalised public API base URL (its path ends in "/v1") and the client of one command.
class Endpoint {
 public:
  // Fails with Hub "Velmo API 地址无效" when the base URL is refused and "无法创建网络请求" when
  // the client cannot be built.
  static Result<Endpoint> create(std::string_view api_base_url,
                                 const http::ClientOptions& options = client_options());

  const std::string& base_url() const { return m_base_url; }
  const http::Client& client() const { return m_client; }

 private:
  Endpoint(std::string base_url, http::Client client)
      : m_base_url(std::move(base_url)), m_client(std::move(client)) {}

  std::string m_base_url;
  http::Client m_client;
};

// How the body of a successful answer ended.
enum class BodyEnd {
  Complete,
  // The body handler stopped reading, or there was none and the body was never read.
  StoppedByCaller,
  // The connection failed while the body was being read.
  Failed,
};

// Sends `request` once. A 2xx answer's body goes to `on_body` piece by piece (false stops the
// reading); with an empty handler the body is not read at all. Failures, as Hub texts: "连接超时"
// when the transport's time limit ended the request before its answer began, "无法连接 Velmo
// API，请检查网络" for any other transport failure, and `describe_failure` of the status and the
// whole body (empty when it cannot be read) for any other status.
Result<BodyEnd> send(const Endpoint& endpoint, const http::Request& request,
                     const http::ChunkHandler& on_body);

// The label of a refused status, then "：" and the body's error message when it is JSON holding
// one, else "（HTTP <status>）".
std::string describe_failure(int status, std::string_view body);

// The error message of an answer or event: its `error` when that is a string, else `error.message`,
// else `message`; trimmed, at most 160 code points; none when absent, not a string, or blank.
std::optional<std::string> error_message(const json::ordered_json& value);

// The string `id` of each element of the top-level `data` array, in order.
std::vector<std::string> model_ids(const json::ordered_json& value);

// Claude: the ids beginning with "claude-". Codex: the ids that, with ASCII letters lower-cased,
// name no image, speech, transcription, embedding, moderation, realtime or audio model. Sorted
// by bytes, without duplicates.
std::vector<std::string> offered_models(std::vector<std::string> ids, KeyTestTarget target);

// What one line of an event stream says about the test.
enum class Decision { Undecided, Success, Failure };
struct LineOutcome {
  Decision decision = Decision::Undecided;
  std::string failure;  // the text for the user, for Failure only

  friend bool operator==(const LineOutcome&, const LineOutcome&) = default;
};

// One trimmed line: a "data:" line whose JSON `type` starts or carries a response succeeds, an
// "error" or "response.failed" event fails with its message (or "请求失败"); anything else leaves
// the test undecided.
LineOutcome stream_line_outcome(std::string_view line);

// Appends `chunk` (raw bytes) to `pending` and reads the complete lines it now holds, each
// decoded on its own with invalid UTF-8 replaced, until one decides. The decided line and those
// before it leave `pending`; a partial last line stays there for the next chunk. Splitting a
// stream into chunks anywhere gives the same outcome as feeding it whole. Reading ends at the
// first decision: call it again only after an undecided outcome.
LineOutcome feed_stream_chunk(std::string& pending, std::string_view chunk);

// "连接正常 · " and the seconds with two decimals, then " s".
std::string success_detail(tasks::Clock::Duration elapsed);

// The model ids the key offers for `target`. Fails with Hub and the text for the user.
Result<std::vector<std::string>> models(const ApiKey& key, std::string_view api_base_url,
                                        KeyTestTarget target,
                                        const http::ClientOptions& options = client_options());

// One minimal request to `model` (sent unchanged), timed on `clock` from just before the
// request to the first deciding event (Codex) or the answer's status (Claude). Never fails.
KeyTestReport test_model(const ApiKey& key, std::string_view api_base_url, KeyTestTarget target,
                         std::string_view model, tasks::Clock& clock = tasks::real_clock(),
                         const http::ClientOptions& options = client_options());

}  // namespace key_test
}  // namespace velmo
