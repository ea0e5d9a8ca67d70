/*
 * Checks the key-test helpers and network calls. describe_failure turns a status and body into a
 * hub text, offered_models and model_ids pick model ids, and stream_line_outcome with
 * feed_stream_chunk decides a streamed response line by line. The KeyTestApiTest fixture starts a
 * TestBed with a ModelApiFake on it and calls models and test_model against the fake's base URL.
 * Each answer comes after a shared ManualClock has moved 250 ms, so reported durations are exact.
 * Logged requests are checked for headers and bodies, and transport failures are forced by short
 * time limits, a missing CA file, an unusable URL and a stopped bed.
 */
#include "agents/key_test.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/test_support.h"
#include "testbed/model_api_fake.h"
#include "testbed/testbed.h"

namespace velmo::key_test {
namespace {

using namespace std::chrono_literals;
using testbed::Answer;
using testbed::Chunk;
using testbed::Cut;
using testbed::kForever;
using testbed::LoggedRequest;
using testbed::ModelApiFake;
using testbed::TestBed;
using Api = ModelApiFake::Endpoint;
using Ids = std::vector<std::string>;

// Expected from both test_model and models once nothing listens on the port, so both comparisons
// share one constant.
constexpr std::string_view kUnreachable = "无法连接 Velmo API，请检查网络";

// Builds a key whose text is kept unchanged; callers pass text with spaces and a line feed and
// expect the headers to carry it trimmed.
ApiKey api_key(std::string text) {
  ApiKey key;
  key.id = 7;
  key.key = std::move(text);
  key.name = "main";
  key.status = "active";
  return key;
}

// Joins times copies of piece, and gives an empty string for zero. The character repeated below is
// three bytes in UTF-8, so 300 and 160 copies check that truncation counts characters, not bytes.
std::string repeat(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i)
    out += piece;
  return out;
}

TEST(KeyTestFailureTest, LabelsTheStatusAndAddsTheServersMessage) {
  struct Case {
    std::string_view name;
    int status;
    std::string body;
    std::string text;
  };
  // error.message wins over the top-level message; otherwise an error that is a string, a
  // top-level message or a JSON string body is used, trimmed and cut to 160 characters. A blank
  // message, or an error.message that is not a string (the 400 case with 7), gives the status-only
  // form even when a top-level message exists. Codes 500 to 599 share one label, while 302, 418
  // and 600 fall to the generic refusal label.
  const Case cases[] = {
      {"401 with error.message", 401, R"({"error":{"message":"invalid key"}})",
       "Key 无效或已停用：invalid key"},
      {"402 with error as a string", 402, R"({"error":"quota gone"})", "额度不足：quota gone"},
      {"403 with a top-level message, trimmed", 403, R"({"message":"  not allowed\n"})",
       "没有使用权限：not allowed"},
      {"429 with an error object without message", 429,
       R"({"error":{"code":"rate"},"message":"slow down"})", "请求过多或额度已用完：slow down"},
      {"error.message wins over message", 400, R"({"error":{"message":"inner"},"message":"outer"})",
       "请求被拒绝：inner"},
      {"a JSON string body", 400, R"("plain refusal")", "请求被拒绝：plain refusal"},
      {"503 with an empty body", 503, "", "Velmo 暂时无法处理请求（HTTP 503）"},
      {"500 with an HTML body", 500, "<html>Bad Gateway</html>",
       "Velmo 暂时无法处理请求（HTTP 500）"},
      {"599 with a blank message", 599, R"({"error":{"message":"   "}})",
       "Velmo 暂时无法处理请求（HTTP 599）"},
      {"418 without a message", 418, "{}", "请求被拒绝（HTTP 418）"},
      {"a message that is not a string", 400, R"({"error":{"message":7},"message":"outer"})",
       "请求被拒绝（HTTP 400）"},
      {"a redirect", 302, "", "请求被拒绝（HTTP 302）"},
      {"600", 600, "", "请求被拒绝（HTTP 600）"},
      {"a 300-character message keeps its first 160 characters", 401,
       R"({"error":{"message":")" + repeat("错", 300) + R"("}})",
       "Key 无效或已停用：" + repeat("错", 160)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(describe_failure(c.status, c.body), c.text);
  }
}

TEST(KeyTestModelsTest, OffersTheModelsOfEachTarget) {
  struct Case {
    std::string_view name;
    Ids ids;
    Ids codex;
    Ids claude;
  };
  // For Codex, ids naming image, speech, transcription, embedding, moderation, audio or realtime
  // models are dropped whatever their letter case. The rest come back sorted byte-wise with
  // duplicates removed: the two gpt-5 entries become one, and Claude-opus-4 sorts first because
  // capitals come before lower case. For Claude, only ids starting with lower-case claude- are
  // kept; the bare claude is not.
  const Case cases[] = {
      {"chat, image, speech, realtime and Claude models",
       {"gpt-5", "gpt-image-1", "tts-1", "gpt-4o-Realtime", "claude-sonnet-4", "gpt-5"},
       {"claude-sonnet-4", "gpt-5"},
       {"claude-sonnet-4"}},
      {"every excluded kind, in any letter case",
       {"DALL-E-3", "whisper-1", "gpt-4o-Transcribe", "text-embedding-3-large",
        "omni-moderation-latest", "gpt-audio", "o3"},
       {"o3"},
       {}},
      {"the Claude prefix is case-sensitive and must be a prefix",
       {"Claude-opus-4", "anthropic/claude-opus-4", "claude-haiku-4", "claude"},
       {"Claude-opus-4", "anthropic/claude-opus-4", "claude", "claude-haiku-4"},
       {"claude-haiku-4"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(offered_models(c.ids, KeyTestTarget::Codex), c.codex);
    EXPECT_EQ(offered_models(c.ids, KeyTestTarget::Claude), c.claude);
  }
}

TEST(KeyTestModelsTest, ReadsTheStringIdsOfTheDataArray) {
  struct Case {
    std::string_view name;
    std::string body;
    Ids ids;
  };
  // Only objects in the data array that carry a string id count, and they keep the array's order
  // (b before a), unlike offered_models, which sorts. A top-level array, or a data member that is
  // not an array, yields an empty list rather than an error.
  const Case cases[] = {
      {"elements without a string id are passed over",
       R"({"data":[{"id":"b"},{"id":3},{"name":"x"},"c",{"id":"a"}]})",
       {"b", "a"}},
      {"data that is not an array", R"({"data":{"id":"a"}})", {}},
      {"no data", R"({"object":"list"})", {}},
      {"a top-level array", R"([{"id":"a"}])", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(model_ids(VELMO_MUST(json::parse(c.body)).root()), c.ids);
  }
}

TEST(KeyTestStreamTest, DecidesOnTheFirstKnownDataLine) {
  const LineOutcome undecided;
  // A default LineOutcome is Undecided with empty text; success carries no text, and failure
  // carries the text that ends up in the report.
  const LineOutcome success{Decision::Success, {}};
  auto failure = [](std::string text) { return LineOutcome{Decision::Failure, std::move(text)}; };
  struct Case {
    std::string_view line;
    LineOutcome outcome;
  };
  // Only lower-case data: lines are read, with or without a space after the colon; event, comment,
  // blank and [DONE] lines stay undecided. A string type among the listed response events means
  // success, while output_text.done and a non-string type decide nothing. response.failed and
  // error mean failure, with the message taken from response.error.message, error.message, message
  // or a string error, and a fixed fallback text when none is present.
  const Case cases[] = {
      {R"(data: {"type":"response.created"})", success},
      {R"(data:{"type":"response.in_progress"})", success},
      {R"(data: {"type":"response.output_item.added","item":{}})", success},
      {R"(data: {"type":"response.output_text.delta","delta":"ok"})", success},
      {R"(data: {"type":"response.completed"})", success},
      {"event: response.created", undecided},
      {": keep-alive", undecided},
      {"", undecided},
      {"data: [DONE]", undecided},
      {R"(data: {"type":"response.output_text.done"})", undecided},
      {R"(data: {"type":5})", undecided},
      {R"(DATA: {"type":"response.created"})", undecided},
      {R"(data: {"type":"response.failed","response":{"error":{"message":"model gone"}}})",
       failure("model gone")},
      {R"(data: {"type":"error","error":{"message":"rate limited"}})", failure("rate limited")},
      {R"(data: {"type":"error","message":"boom"})", failure("boom")},
      {R"(data: {"type":"response.failed","response":{"status":"failed"},"error":"top"})",
       failure("top")},
      {R"(data: {"type":"response.failed"})", failure("请求失败")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(stream_line_outcome(c.line), c.outcome);
  }
}

TEST(KeyTestStreamTest, ACharacterSplitAcrossChunksSurvives) {
  // The failure message is multi-byte text; every cut point of the stream, the middle of a
  // character included, must give the same decision, and only once the line feed has arrived.
  const std::string stream =
      "event: response.failed\r\n"
      R"(data: {"type":"response.failed","response":{"error":{"message":"额度不足，请充值"}}})"
      "\r\n\r\n";
  const LineOutcome expected{Decision::Failure, "额度不足，请充值"};
  // This is the line feed that ends the data line, after its carriage return. The first chunk
  // holds that feed only when cut exceeds this index, because substr(0, cut) stops just before
  // byte cut. Otherwise pending must keep the unfinished tail, possibly half a character, until
  // the second call supplies the rest.
  const std::size_t line_feed = stream.find('\n', stream.find("data:"));
  for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    // A fresh buffer for each cut, so no tail from an earlier cut leaks into this one.
    std::string pending;
    const LineOutcome first = feed_stream_chunk(pending, std::string_view(stream).substr(0, cut));
    if (cut > line_feed) {
      EXPECT_EQ(first, expected);
      continue;
    }
    EXPECT_EQ(first.decision, Decision::Undecided);
    EXPECT_EQ(feed_stream_chunk(pending, std::string_view(stream).substr(cut)), expected);
  }
}

TEST(KeyTestRecordsTest, DetailsAndNames) {
  // Elapsed time is shown in seconds with two decimals, rounded: 1234 ms gives 1.23 and 65499 ms
  // gives 65.50.
  EXPECT_EQ(success_detail(1234ms), "连接正常 · 1.23 s");
  EXPECT_EQ(success_detail(0s), "连接正常 · 0.00 s");
  EXPECT_EQ(success_detail(65s + 499ms), "连接正常 · 65.50 s");

  EXPECT_EQ(target_name(KeyTestTarget::Claude), "claude");
  EXPECT_EQ(target_name(KeyTestTarget::Codex), "codex");
}

class KeyTestApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The bed must be running before the fake is built on it. serve_defaults gives default
    // answers, which the tests replace one endpoint at a time.
    m_bed.emplace(VELMO_MUST(TestBed::start()));
    m_api.emplace(*m_bed);
    m_api->serve_defaults();
  }

  TestBed& bed() { return *m_bed; }
  ModelApiFake& api() { return *m_api; }

  // The answer, given after the clock has moved 250 ms: what a test reports is the time from
  // just before its request.
  void answer_after_250ms(Api endpoint, Answer answer) {
    api().respond(endpoint, [this, answer](const LoggedRequest&) {
      // Runs once for each matching request, so every case sees exactly 250 ms between request and
      // answer whatever the clock showed before, which is reported as 0.25 s.
      m_clock.advance(250ms);
      return answer;
    });
  }

  http::ClientOptions options(std::chrono::milliseconds limit = kRequestTimeLimit) {
    // Starts from the fake's own client options, so what they set for reaching the bed is kept,
    // and overrides only the timeout.
    http::ClientOptions o = api().client_options();
    o.timeout = limit;
    return o;
  }

  KeyTestReport test(KeyTestTarget target, const http::ClientOptions& o,
                     std::string_view model = "gpt-5") {
    // The key's text carries spaces and a line feed on purpose, since the request checks expect it
    // trimmed; the model name is passed on exactly as given.
    return test_model(api_key(" sk-velmo \n"), api().base_url(), target, model, m_clock, o);
  }
  KeyTestReport test(KeyTestTarget target) { return test(target, options()); }

  std::optional<TestBed> m_bed;
  std::optional<ModelApiFake> m_api;
  tasks::ManualClock m_clock;
};

TEST_F(KeyTestApiTest, KeyModelsListsWhatTheKeyOffersForTheTarget) {
  api().answer(Api::Models,
               ModelApiFake::model_list({"gpt-5", "gpt-image-1", "tts-1", "gpt-4o-Realtime",
                                         "claude-sonnet-4", "gpt-5"}));
  // The base URL without its "/v1" is completed as the agents' configuration would be.
  const std::string base = bed().url();

  auto codex = models(api_key(" sk-velmo \n"), base, KeyTestTarget::Codex, options());
  ASSERT_OK(codex);
  EXPECT_EQ(*codex, (Ids{"claude-sonnet-4", "gpt-5"}));
  auto claude = models(api_key("sk-velmo"), base, KeyTestTarget::Claude, options());
  ASSERT_OK(claude);
  EXPECT_EQ(*claude, (Ids{"claude-sonnet-4"}));

  // One models request per call, with no query string added.
  const auto sent = api().requests(Api::Models);
  ASSERT_EQ(sent.size(), 2u);
  for (const auto& request : sent) {
    EXPECT_EQ(request.header("Authorization"), "Bearer sk-velmo");
    EXPECT_EQ(request.query, "");
  }
}

TEST_F(KeyTestApiTest, KeyModelsFailsWithOneHubText) {
  struct Case {
    std::string_view name;
    Answer answer;
    KeyTestTarget target;
    std::string text;
  };
  // Body problems, including a body cut off midway or one that never ends, give the
  // unreadable-list text, and HTTP refusals reuse describe_failure's texts. An endless 401 body is
  // never read as far as its message, so only the status form appears. A readable list with
  // nothing left after offered_models gives a no-models text, and Claude has its own text for that
  // case.
  const Case cases[] = {
      {"a list that is not JSON", Answer::text(200, "<html>models</html>"), KeyTestTarget::Codex,
       "Velmo 返回的模型列表无法读取"},
      {"a list cut off", Answer::json(R"({"data":[{"id":"gpt-5"}]})").cut_at(Cut::MidBody),
       KeyTestTarget::Codex, "Velmo 返回的模型列表无法读取"},
      {"401 with a message", Answer::json(R"({"error":{"message":"invalid key"}})", 401),
       KeyTestTarget::Codex, "Key 无效或已停用：invalid key"},
      {"503 with an empty body", Answer::text(503), KeyTestTarget::Claude,
       "Velmo 暂时无法处理请求（HTTP 503）"},
      {"no model for Codex", ModelApiFake::model_list({"tts-1", "dall-e-3"}), KeyTestTarget::Codex,
       "这个 Key 的分组没有可用模型"},
      {"no data at all", Answer::json(R"({"object":"list"})"), KeyTestTarget::Codex,
       "这个 Key 的分组没有可用模型"},
      {"no Claude model", ModelApiFake::model_list({"gpt-5"}), KeyTestTarget::Claude,
       "这个 Key 的分组没有 Claude 模型"},
      {"a list without end", Answer::json(R"({"data":[)").repeat_without_end(R"({"id":"gpt-5"},)"),
       KeyTestTarget::Codex, "Velmo 返回的模型列表无法读取"},
      {"a refusal without end",
       Answer::json(R"({"error":{"message":")", 401).repeat_without_end(std::string(4096, 'x')),
       KeyTestTarget::Codex, "Key 无效或已停用（HTTP 401）"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaces the previous case's answer, so each case sees only its own.
    api().answer(Api::Models, c.answer);
    auto listed = models(api_key("sk-velmo"), api().base_url(), c.target, options());
    ASSERT_FALSE(listed.has_value());
    EXPECT_EQ(listed.error(), AppError::hub(c.text));
  }
}

TEST_F(KeyTestApiTest, CodexTestReportsEveryOutcomeOfTheStream) {
  struct Case {
    std::string_view name;
    Answer answer;
    KeyTestReport report;
  };
  // A report succeeds as soon as one data line decides it, so a stream that then stalls still
  // passes at 0.25 s, and an unknown first event or a line split across chunks makes no
  // difference. A stream that closes undecided, or whose last line lacks its line feed, gives the
  // no-response text. One that breaks off, or runs on without deciding, gives the interrupted
  // text.
  const Case cases[] = {
      {"401 with a message",
       Answer::json(R"({"error":{"message":"invalid key"}})", 401),
       {false, "Key 无效或已停用：invalid key"}},
      {"503 with an empty body", Answer::text(503), {false, "Velmo 暂时无法处理请求（HTTP 503）"}},
      {"a stream that decides and then stalls",
       ModelApiFake::event_stream({ModelApiFake::event("response.created"), ModelApiFake::stall()}),
       {true, "连接正常 · 0.25 s"}},
      {"an unknown event first",
       ModelApiFake::event_stream(
           {Chunk(": warming up\n\n"), ModelApiFake::event("response.queued"),
            ModelApiFake::event("response.in_progress"), ModelApiFake::stall()}),
       {true, "连接正常 · 0.25 s"}},
      {"a line split across chunks",
       ModelApiFake::event_stream({Chunk("event: response.created\ndata: {\"type\":\"respo"),
                                   Chunk("nse.created\"}\n\n")}),
       {true, "连接正常 · 0.25 s"}},
      {"a stream that closes undecided",
       ModelApiFake::event_stream(
           {ModelApiFake::event("response.queued"), Chunk("data: [DONE]\n\n")}),
       {false, "Velmo 没有返回响应"}},
      {"a last line without its line feed",
       ModelApiFake::event_stream({Chunk(R"(data: {"type":"response.created"})")}),
       {false, "Velmo 没有返回响应"}},
      {"a stream that breaks off undecided",
       ModelApiFake::event_stream({ModelApiFake::event("response.queued")}).cut_at(Cut::MidBody),
       {false, "响应中断"}},
      {"a failure event",
       ModelApiFake::event_stream(
           {ModelApiFake::event(
                "response.failed",
                R"({"type":"response.failed","response":{"error":{"message":"model gone"}}})"),
            ModelApiFake::stall()}),
       {false, "model gone"}},
      {"an error event without a message",
       ModelApiFake::event_stream({ModelApiFake::event("error", R"({"type":"error","code":"x"})")}),
       {false, "请求失败"}},
      {"a redirect is not followed",
       Answer::text(307).header("Location", bed().url("/v1/elsewhere")),
       {false, "请求被拒绝（HTTP 307）"}},
      // What is read is bounded in total and in the line held undecided.
      {"undecided lines without end",
       Answer::text(200, "event: ping\n").repeat_without_end(": keep-alive\n\n"),
       {false, "响应中断"}},
      {"one line without end",
       Answer::text(200, R"(data: {"type":")").repeat_without_end(std::string(4096, 'x')),
       {false, "响应中断"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared for each case so the count below shows a single request: there is no retry, and the
    // 307 redirect is not followed.
    bed().clear_requests();
    answer_after_250ms(Api::Responses, c.answer);
    EXPECT_EQ(test(KeyTestTarget::Codex), c.report);
    EXPECT_EQ(bed().requests().size(), 1u);
  }
}

TEST_F(KeyTestApiTest, CodexTestSendsOneStreamedResponsesRequest) {
  // The model name keeps its trailing space in the body, unlike the key, which is trimmed in the
  // header.
  EXPECT_TRUE(test(KeyTestTarget::Codex, options(), "gpt-5 ").ok);

  const auto sent = api().requests(Api::Responses);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer sk-velmo");
  EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
  EXPECT_EQ(sent[0].body,
            R"({"model":"gpt-5 ","instructions":"Reply with ok.","input":[{"role":"user",)"
            R"("content":[{"type":"input_text","text":"ping"}]}],"stream":true,"store":false})");
}

TEST_F(KeyTestApiTest, ClaudeTestNeedsOnlyASuccessStatus) {
  struct Case {
    std::string_view name;
    Answer answer;
    KeyTestReport report;
  };
  const Case cases[] = {
      // The body never ends: a test that read it would run into the time limit.
      {"200 with a body that never ends",
       Answer::text(200)
           .header("Content-Type", "application/json")
           .streamed({Chunk("{", kForever)}),
       {true, "连接正常 · 0.25 s"}},
      {"403 with a message",
       Answer::json(R"({"type":"error","error":{"type":"permission_error","message":"no access"}})",
                    403),
       {false, "没有使用权限：no access"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bed().clear_requests();
    answer_after_250ms(Api::Messages, c.answer);
    EXPECT_EQ(test(KeyTestTarget::Claude), c.report);

    // Claude requests carry the key in x-api-key along with a version header, not in
    // Authorization, and ask for one output token.
    const auto sent = api().requests(Api::Messages);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].header("x-api-key"), "sk-velmo");
    EXPECT_EQ(sent[0].header("anthropic-version"), "2023-06-01");
    EXPECT_EQ(sent[0].header("Authorization"), std::nullopt);
    EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
    EXPECT_EQ(sent[0].body,
              R"({"model":"gpt-5","max_tokens":1,"messages":[{"role":"user","content":"ping"}]})");
  }
}

TEST_F(KeyTestApiTest, TransportFailuresHaveTheirOwnTexts) {
  // The transport's own time limit, shortened: the answers below never come in time.
  api().answer(Api::Models, Answer::text(200).after(kForever));
  api().answer(Api::Responses, Answer::text(200).after(kForever));
  api().answer(Api::Messages, Answer::text(200).after(kForever));
  for (const KeyTestTarget target : {KeyTestTarget::Codex, KeyTestTarget::Claude}) {
    SCOPED_TRACE(target_name(target));
    // With the answer delayed forever and a 200 ms limit, both calls give the time-out text: the
    // report as a failed KeyTestReport, and models as a hub error.
    EXPECT_EQ(test(target, options(200ms)), (KeyTestReport{false, "连接超时"}));
    auto listed = models(api_key("k"), api().base_url(), target, options(200ms));
    ASSERT_FALSE(listed.has_value());
    EXPECT_EQ(listed.error(), AppError::hub("连接超时"));
  }

  // A stream that has begun but never decides is cut by the same limit while it is read. The
  // limit leaves a loaded sanitizer build time to get the stream's headers, which would
  // otherwise read as the connection's time-out.
  api().answer(Api::Responses, ModelApiFake::event_stream({ModelApiFake::event("response.queued"),
                                                           ModelApiFake::stall()}));
  EXPECT_EQ(test(KeyTestTarget::Codex, options(1500ms)), (KeyTestReport{false, "响应中断"}));

  http::ClientOptions unusable = options();
  // A CA file that does not exist makes the request impossible to create, and that has its own
  // text.
  unusable.ca_file = bed().ca_file().parent_path() / "missing-ca.pem";
  EXPECT_EQ(test(KeyTestTarget::Codex, unusable), (KeyTestReport{false, "无法创建网络请求"}));

  EXPECT_EQ(test_model(api_key("k"), "http://127.0.0.1/v1", KeyTestTarget::Claude, "m", m_clock,
                       options()),
            (KeyTestReport{false, "Velmo API 地址无效"}));

  // Nothing listens on the port any more.
  const std::string base = api().base_url();
  const http::ClientOptions o = options();
  bed().stop();
  for (const KeyTestTarget target : {KeyTestTarget::Codex, KeyTestTarget::Claude}) {
    SCOPED_TRACE(target_name(target));
    EXPECT_EQ(test_model(api_key("k"), base, target, "m", m_clock, o),
              (KeyTestReport{false, std::string(kUnreachable)}));
    auto listed = models(api_key("k"), base, target, o);
    ASSERT_FALSE(listed.has_value());
    EXPECT_EQ(listed.error(), AppError::hub(std::string(kUnreachable)));
  }
}

}  // namespace
}  // namespace velmo::key_test
