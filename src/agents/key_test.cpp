/*
 * Implements the key tests over one shared request path. `send` caps the body and splits answers
 * in two: a 2xx body goes to the caller's handler, while a refused body is buffered and turned
 * into a user text by `describe_failure` and `error_message`. `models` creates an Endpoint,
 * fetches the model list whole through `send`, parses it and filters it per target. `test_model`
 * sends one minimal request per target and times it, turning any failure into a failed report. For
 * Codex, `first_stream_outcome` passes chunks to `feed_stream_chunk`, which splits lines and asks
 * `stream_line_outcome` for a decision, ending the read at the first one.
 */
#include "agents/key_test.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <utility>

#include "core/text.h"
#include "hub/hub.h"

namespace velmo {
namespace key_test {
namespace {

using json::ordered_json;

constexpr std::string_view kInvalidBaseUrl = "Velmo API 地址无效";
constexpr std::string_view kClientFailed = "无法创建网络请求";
constexpr std::string_view kTimedOut = "连接超时";
constexpr std::string_view kUnreachable = "无法连接 Velmo API，请检查网络";
constexpr std::string_view kUnreadableModels = "Velmo 返回的模型列表无法读取";
constexpr std::string_view kNoCodexModels = "这个 Key 的分组没有可用模型";
constexpr std::string_view kNoClaudeModels = "这个 Key 的分组没有 Claude 模型";
constexpr std::string_view kNoResponse = "Velmo 没有返回响应";
constexpr std::string_view kInterrupted = "响应中断";
constexpr std::string_view kRequestFailed = "请求失败";
constexpr std::string_view kSuccessPrefix = "连接正常 · ";

// These are matched as substrings anywhere in the lower-cased id. For example, "X-Image-1" and
// "text-embedding-small" are dropped, while "chat-model" is kept.
constexpr std::array<std::string_view, 9> kExcludedForCodex = {
    "image",     "dall-e",     "tts",      "whisper", "transcribe",
    "embedding", "moderation", "realtime", "audio",
};

// Any of these events counts as success, so the test decides as soon as the server starts
// answering, not when it completes.
constexpr std::array<std::string_view, 5> kSuccessEvents = {
    "response.created",           "response.in_progress", "response.output_item.added",
    "response.output_text.delta", "response.completed",
};

// Only 401, 402, 403 and 429 have their own labels. Statuses 500 to 599 share one label, and every
// other refused status, such as 400 or 404, gets the generic one.
std::string_view status_label(int status) {
  switch (status) {
    case 401:
      return "Key 无效或已停用";
    case 402:
      return "额度不足";
    case 403:
      return "没有使用权限";
    case 429:
      return "请求过多或额度已用完";
    default:
      break;
  }
  if (status >= 500 && status <= 599) return "Velmo 暂时无法处理请求";
  return "请求被拒绝";
}

// Parse failure yields none, so callers treat a body that is not JSON like JSON without a message.
std::optional<ordered_json> parse_json(std::string_view text) {
  auto document = json::parse(text);
  if (!document.has_value()) return std::nullopt;
  return std::move(*document).take_root();
}

// A value that is not an object yields null, so callers can probe arrays, strings or null without
// checking first.
const ordered_json* member(const ordered_json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  const auto found = value.find(key);
  return found == value.end() ? nullptr : &*found;
}

bool is_success(int status) {
  return status >= 200 && status <= 299;
}

std::string trimmed_key(const ApiKey& key) {
  return std::string(text::trim(key.key));
}

// A request body as compact JSON; the values come from the page, so a text that is not UTF-8
// is the only way this fails.
Result<http::Request> json_post(std::string url, const ordered_json& body) {
  auto written = json::write_compact(body);
  // A body that cannot be serialised reports the same text as a client that cannot be built.
  if (!written.has_value()) return AppError::hub(std::string(kClientFailed));
  http::Request request = http::Request::post(std::move(url));
  request.json(std::move(*written));
  return request;
}

Result<http::Request> codex_request(const Endpoint& endpoint, const ApiKey& key,
                                    std::string_view model) {
  ordered_json body = ordered_json::object();
  body["model"] = std::string(model);
  body["instructions"] = "Reply with ok.";
  // One user message holding a single input_text part "ping". "stream" set to true makes the
  // answer arrive as events, which `first_stream_outcome` reads.
  body["input"] = ordered_json::array({ordered_json{
      {"role", "user"},
      {"content", ordered_json::array({ordered_json{{"type", "input_text"}, {"text", "ping"}}})},
  }});
  body["stream"] = true;
  body["store"] = false;
  http::Request request = VELMO_TRY(json_post(endpoint.base_url() + "/responses", body));
  request.bearer(trimmed_key(key));
  return request;
}

Result<http::Request> claude_request(const Endpoint& endpoint, const ApiKey& key,
                                     std::string_view model) {
  ordered_json body = ordered_json::object();
  body["model"] = std::string(model);
  // The Claude test judges only the status, because `test_model` sends it with an empty handler. A
  // one-token limit keeps the answer minimal.
  body["max_tokens"] = 1;
  body["messages"] = ordered_json::array({ordered_json{{"role", "user"}, {"content", "ping"}}});
  http::Request request = VELMO_TRY(json_post(endpoint.base_url() + "/messages", body));
  // Claude requests carry the key in x-api-key plus a version header, instead of a bearer token.
  request.header("x-api-key", trimmed_key(key));
  request.header("anthropic-version", std::string(kAnthropicVersion));
  return request;
}

// Reads the event stream until a line decides; `decided_at` is when that line was read.
Result<void> first_stream_outcome(const Endpoint& endpoint, const http::Request& request,
                                  tasks::Clock& clock, tasks::Clock::TimePoint& decided_at) {
  std::string pending;
  LineOutcome outcome;
  // At the first deciding line the handler records `decided_at` and returns false, which stops the
  // reading. The rest of the stream is therefore neither read nor timed.
  const BodyEnd end = VELMO_TRY(send(endpoint, request, [&](std::string_view chunk) {
    outcome = feed_stream_chunk(pending, chunk);
    if (outcome.decision == Decision::Undecided) return true;
    decided_at = clock.now();
    return false;
  }));
  // A decision outweighs how the body ended, so an event read just before the connection dropped
  // still counts. Only when no line decided does the end choose the text: a failed read reports
  // interruption, and a complete or stopped body reports no response.
  switch (outcome.decision) {
    case Decision::Success:
      return ok();
    case Decision::Failure:
      return AppError::hub(std::move(outcome.failure));
    case Decision::Undecided:
      break;
  }
  return AppError::hub(std::string(end == BodyEnd::Failed ? kInterrupted : kNoResponse));
}

KeyTestReport failed(const AppError& error) {
  return {false, error.detail()};
}

}  // namespace

std::string_view target_name(KeyTestTarget target) {
  return target == KeyTestTarget::Claude ? "claude" : "codex";
}

http::ClientOptions client_options() {
  http::ClientOptions options;
  options.timeout = kRequestTimeLimit;
  return options;
}

Result<Endpoint> Endpoint::create(std::string_view api_base_url,
                                  const http::ClientOptions& options) {
  // Each call normalises the URL and builds its own client; neither is cached between calls.
  auto base_url = hub::normalize_public_api_base_url(api_base_url);
  if (!base_url.has_value()) return AppError::hub(std::string(kInvalidBaseUrl));
  auto client = http::Client::create(options);
  if (!client.has_value()) return AppError::hub(std::string(kClientFailed));
  return Endpoint(std::move(*base_url), std::move(*client));
}

Result<BodyEnd> send(const Endpoint& endpoint, const http::Request& request,
                     const http::ChunkHandler& on_body) {
  std::optional<int> status;
  std::string refused_body;
  // Whatever the answer, what is read of it is held in memory: a refused body and the model list
  // whole, the event stream up to its undecided last line. The limit bounds all of them.
  http::Request limited = request;
  // The limit is set on a copy, so the caller's request keeps no trace of it.
  limited.limit_body(http::kMaxBufferedBodyBytes);
  auto result = endpoint.client().stream(
      limited,
      [&](const http::ResponseHead& head) {
        status = head.status;
        return !is_success(head.status) || static_cast<bool>(on_body);
      },
      [&](std::string_view chunk) {
        // Chunks arrive after the head, whose callback has already set `status`.
        if (is_success(*status)) return on_body(chunk);
        refused_body.append(chunk);
        return true;
      });

  if (!status) {
    // No answer began: the request itself failed.
    const bool timed_out = !result.has_value() && http::is_time_out(result.error());
    return AppError::hub(std::string(timed_out ? kTimedOut : kUnreachable));
  }
  if (!is_success(*status)) {
    // A refused body whose reading broke off is described as empty. The text then ends in "（HTTP
    // n）" instead of coming from a partial, likely unparseable message.
    if (!result.has_value()) refused_body.clear();
    return AppError::hub(describe_failure(*status, refused_body));
  }
  // For a 2xx, a failure after the head is not an error but BodyEnd::Failed. `models` turns it
  // into the unreadable-list text, and the Codex test into interruption unless a line already
  // decided.
  if (!result.has_value()) return BodyEnd::Failed;
  return result->end == http::StreamEnd::Complete ? BodyEnd::Complete : BodyEnd::StoppedByCaller;
}

std::string describe_failure(int status, std::string_view body) {
  std::optional<std::string> detail;
  // For example, 401 with {"error":{"message":"bad key"}} gives the 401 label, "：" and "bad key";
  // 401 with an HTML body gives the label and "（HTTP 401）".
  if (auto value = parse_json(body)) detail = error_message(*value);
  std::string out(status_label(status));
  if (detail) return out + "：" + *detail;
  return out + "（HTTP " + std::to_string(status) + "）";
}

std::optional<std::string> error_message(const ordered_json& value) {
  // For example, {"error":"quota"} gives "quota", and {"error":{"code":1},"message":"y"} gives
  // "y". But {"error":{"message":5},"message":"y"} gives none, because a non-string
  // `error.message` is not skipped over.
  const ordered_json* error = member(value, "error");
  const ordered_json& e = error != nullptr ? *error : value;
  const ordered_json* candidate = &e;
  if (!e.is_string()) {
    candidate = member(e, "message");
    if (candidate == nullptr) candidate = member(value, "message");
  }
  if (candidate == nullptr || !candidate->is_string()) return std::nullopt;
  const std::string_view message = text::trim(candidate->get_ref<const std::string&>());
  if (message.empty()) return std::nullopt;
  // Trimming comes first, then the cut counts code points rather than bytes, so a multi-byte
  // character is never split.
  return std::string(text::take_code_points(message, kMaxMessageCodePoints));
}

std::vector<std::string> model_ids(const ordered_json& value) {
  std::vector<std::string> ids;
  const ordered_json* data = member(value, "data");
  // A missing or non-array `data` yields an empty list, which `models` reports as no models for
  // the target.
  if (data == nullptr || !data->is_array()) return ids;
  for (const ordered_json& element : *data) {
    const ordered_json* id = member(element, "id");
    if (id != nullptr && id->is_string()) ids.push_back(id->get<std::string>());
  }
  return ids;
}

std::vector<std::string> offered_models(std::vector<std::string> ids, KeyTestTarget target) {
  std::erase_if(ids, [target](const std::string& id) {
    // The Claude prefix test is case-sensitive, while the Codex exclusions are checked after ASCII
    // lower-casing.
    if (target == KeyTestTarget::Claude) return !id.starts_with("claude-");
    const std::string lower = text::ascii_lower(id);
    return std::ranges::any_of(kExcludedForCodex, [&](std::string_view excluded) {
      return lower.find(excluded) != std::string::npos;
    });
  });
  // `unique` only removes adjacent repeats, so the sort must come first.
  std::ranges::sort(ids);
  const auto [first, last] = std::ranges::unique(ids);
  ids.erase(first, last);
  return ids;
}

LineOutcome stream_line_outcome(std::string_view line) {
  constexpr std::string_view kData = "data:";
  // Event-name lines, comments and blank lines never decide.
  if (!line.starts_with(kData)) return {};
  // The JSON after "data:" is trimmed, so "data: {…}" and "data:{…}" read alike. Broken JSON or a
  // missing `type` leaves the test undecided.
  const auto value = parse_json(text::trim(line.substr(kData.size())));
  if (!value) return {};
  const ordered_json* type = member(*value, "type");
  if (type == nullptr || !type->is_string()) return {};
  const std::string& name = type->get_ref<const std::string&>();

  if (std::ranges::find(kSuccessEvents, name) != kSuccessEvents.end())
    return {Decision::Success, {}};
  if (name != "error" && name != "response.failed") return {};

  std::optional<std::string> message;
  // A `response` object's message is tried first, then the event's own. With neither, the generic
  // failure text is used.
  if (const ordered_json* response = member(*value, "response")) message = error_message(*response);
  if (!message) message = error_message(*value);
  return {Decision::Failure, message.value_or(std::string(kRequestFailed))};
}

LineOutcome feed_stream_chunk(std::string& pending, std::string_view chunk) {
  // After an undecided call `pending` holds no line feed, so only the new bytes need searching:
  // a long line arriving in many small pieces costs no more than its length.
  std::size_t end = chunk.find('\n');
  // The offset found in `chunk` is shifted by the bytes already pending. For example, pending
  // "data: {" (7 bytes) plus chunk "}\nx" finds 1 in the chunk, which becomes 8, the feed's index
  // in "data: {}\nx".
  if (end != std::string_view::npos) end += pending.size();
  pending.append(chunk);
  // A line feed byte never occurs inside a multi-byte UTF-8 sequence, so every complete line
  // holds whole characters, however the chunks were cut.
  std::size_t start = 0;
  LineOutcome outcome;
  while (end != std::string::npos) {
    const std::string line =
        text::from_utf8_lossy(std::string_view(pending).substr(start, end - start));
    start = end + 1;
    outcome = stream_line_outcome(text::trim(line));
    if (outcome.decision != Decision::Undecided) break;
    end = pending.find('\n', start);
  }
  // Drops every line read, up to and including the deciding line's feed. Lines after a decision
  // stay unread, and after an undecided call only the partial last line remains.
  pending.erase(0, start);
  return outcome;
}

std::string success_detail(tasks::Clock::Duration elapsed) {
  const double seconds = std::chrono::duration<double>(elapsed).count();
  std::array<char, 64> number{};
  // For example, 1234 ms gives "1.23", so the detail ends in "1.23 s".
  std::snprintf(number.data(), number.size(), "%.2f", seconds);
  return std::string(kSuccessPrefix) + number.data() + " s";
}

Result<std::vector<std::string>> models(const ApiKey& key, std::string_view api_base_url,
                                        KeyTestTarget target, const http::ClientOptions& options) {
  const Endpoint endpoint = VELMO_TRY(Endpoint::create(api_base_url, options));
  http::Request request = http::Request::get(endpoint.base_url() + "/models");
  request.bearer(trimmed_key(key));

  std::string body;
  const BodyEnd end = VELMO_TRY(send(endpoint, request, [&](std::string_view chunk) {
    body.append(chunk);
    return true;
  }));
  std::optional<ordered_json> value;
  // Only a body received completely is parsed; any other end reports the list as unreadable.
  if (end == BodyEnd::Complete) value = parse_json(body);
  if (!value) return AppError::hub(std::string(kUnreadableModels));

  std::vector<std::string> offered = offered_models(model_ids(*value), target);
  if (offered.empty())
    return AppError::hub(
        std::string(target == KeyTestTarget::Claude ? kNoClaudeModels : kNoCodexModels));
  return offered;
}

KeyTestReport test_model(const ApiKey& key, std::string_view api_base_url, KeyTestTarget target,
                         std::string_view model, tasks::Clock& clock,
                         const http::ClientOptions& options) {
  auto endpoint = Endpoint::create(api_base_url, options);
  if (!endpoint.has_value()) return failed(endpoint.error());

  // The clock starts after the endpoint is built, so creating the client is not timed.
  const tasks::Clock::TimePoint started = clock.now();
  tasks::Clock::TimePoint decided_at = started;
  if (target == KeyTestTarget::Claude) {
    auto request = claude_request(*endpoint, key, model);
    if (!request.has_value()) return failed(request.error());
    // With an empty handler, any 2xx counts as success without reading the body, and a refused
    // status becomes the failure text.
    auto sent = send(*endpoint, *request, {});
    if (!sent.has_value()) return failed(sent.error());
    decided_at = clock.now();
  } else {
    auto request = codex_request(*endpoint, key, model);
    if (!request.has_value()) return failed(request.error());
    auto outcome = first_stream_outcome(*endpoint, *request, clock, decided_at);
    if (!outcome.has_value()) return failed(outcome.error());
  }
  // Success is reached in the Codex branch only after a deciding line, which has set `decided_at`;
  // the Claude branch sets it after `send` returns.
  return {true, success_detail(decided_at - started)};
}

}  // namespace key_test
}  // namespace velmo
