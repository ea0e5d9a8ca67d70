/*
 * Tests the command bridge between the page and native code. CommandRegistry dispatches by exact
 * name to sync and async handlers, and CommandReply answers only once. parse_command_message and
 * read_bridge_post read a posted message, and CommandCall opens channels from references in its
 * arguments. The script builders event_script, channel_script and answer_envelope are tested too.
 * Answers reach the test through AnswerLog, whose sink may run on a worker thread, so every access
 * takes its mutex and waiters are woken through the condition variable.
 */
#include "platform/shell_commands.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "support/test_support.h"

namespace velmo::platform {
namespace {

// Collects every answer a reply sends, from any thread.
struct AnswerLog {
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<CommandAnswer> answers;

  CommandReply::Sink sink() {
    // The sink captures this, so the log must outlive every reply that holds the sink.
    return [this](CommandAnswer answer) {
      std::scoped_lock lock(mutex);
      answers.push_back(std::move(answer));
      arrived.notify_all();
    };
  }
  // Waits for the first answer; the limit only keeps a broken build from hanging.
  void wait_for_answer() {
    std::unique_lock lock(mutex);
    // The predicate covers spurious wakeups and an answer that arrived before the wait began.
    arrived.wait_for(lock, std::chrono::seconds(30), [this] { return !answers.empty(); });
  }
  // A copy is returned under the lock, so the caller can read it without holding the mutex.
  std::vector<CommandAnswer> taken() {
    std::scoped_lock lock(mutex);
    return answers;
  }
};

CommandAnswer error_answer(const std::string& text) {
  // An error answer carries the error's display text as a single JSON string, with the ok flag
  // false.
  return {false, Json(text).dump()};
}

void register_test_commands(CommandRegistry& registry) {
  registry.register_command("echo", [](const CommandCall& call) -> Result<Json> {
    // A missing "value" falls back to a default Json, which is written as null.
    return call.args().value("value", Json());
  });
  registry.register_command(
      "expired", [](const CommandCall&) -> Result<Json> { return AppError::session_expired(); });
  registry.register_async_command("later", [](CommandCall call, CommandReply reply) {
    // Answers from a worker thread after the handler has returned.
    std::thread([call = std::move(call), reply = std::move(reply)]() mutable {
      reply.resolve(Json{{"from", "worker"}, {"n", call.args().value("n", 0)}});
    }).detach();
  });
  // The reply is dropped unanswered when the handler returns, and the test expects it to answer
  // then with "command forgets ended without an answer".
  registry.register_async_command("forgets", [](CommandCall, CommandReply) {});
}

void dispatch_call(const CommandRegistry& registry, const std::string& name, Json args,
                   AnswerLog& log) {
  // The name given to CommandReply is the one used in its fallback error text.
  registry.dispatch(CommandCall(name, std::move(args), nullptr), CommandReply(name, log.sink()));
}

TEST(CommandRegistryTest, AnswersEveryCallExactlyOnce) {
  struct Case {
    std::string_view name;
    std::string command;
    Json args;
    CommandAnswer expected;
  };
  // Names are matched exactly, so a change of case or a trailing blank gives the unknown-command
  // error.
  const Case cases[] = {
      {"sync result",
       "echo",
       {{"value", {{"text", "中文“引号”…"}, {"list", {1, nullptr}}}}},
       {true, R"({"text":"中文“引号”…","list":[1,null]})"}},
      {"absent value is null", "echo", Json::object(), {true, "null"}},
      {"error display text as one string", "expired", Json::object(),
       error_answer("Velmo 登录已过期，请重新登录。")},
      {"async answer from another thread",
       "later",
       {{"n", 7}},
       {true, R"({"from":"worker","n":7})"}},
      {"async handler that drops its reply", "forgets", Json::object(),
       error_answer("command forgets ended without an answer")},
      {"unknown name", "nothing", Json::object(), error_answer("unknown command: nothing")},
      {"name differs in case", "Echo", Json::object(), error_answer("unknown command: Echo")},
      {"trailing blank", "echo ", Json::object(), error_answer("unknown command: echo ")},
  };
  CommandRegistry registry;
  register_test_commands(registry);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AnswerLog log;
    dispatch_call(registry, c.command, c.args, log);
    log.wait_for_answer();
    auto answers = log.taken();
    // Exactly one answer is expected in every case, whether sync, async, dropped or unknown.
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0], c.expected);
  }
}

TEST(CommandReplyTest, FirstAnswerWinsAndLaterOnesAreDropped) {
  AnswerLog log;
  {
    CommandReply reply("twice", log.sink());
    // Only the first answer is sent. The later fail and resolve are dropped, and so is anything
    // from destroying the reply at the end of the scope.
    reply.resolve(1);
    reply.fail(AppError::hub("late"));
    reply.resolve(2);
    EXPECT_TRUE(reply.answered());
  }
  auto answers = log.taken();
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0], (CommandAnswer{true, "1"}));
}

TEST(CommandReplyTest, MovedReplyAnswersOnceFromItsNewOwner) {
  AnswerLog log;
  {
    CommandReply first("moved", log.sink());
    // The moved-from reply sends nothing when destroyed, and only second answers.
    CommandReply second = std::move(first);
    second.resolve("done");
  }
  auto answers = log.taken();
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].json, "\"done\"");
}

TEST(CommandReplyTest, InvalidUtf8InAnAnswerIsReplacedNotThrown) {
  AnswerLog log;
  CommandReply("bytes", log.sink())
      .resolve(Json(std::string("a\xff"
                                "b")));
  auto answers = log.taken();
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].json,
            "\"a\xEF\xBF\xBD"
            "b\"");
}

TEST(ParseCommandMessageTest, ReadsNameAndArguments) {
  struct Case {
    std::string_view name;
    std::string body;
    std::optional<std::pair<std::string, Json>> expected;
    std::string error;
  };
  // Absent and null args both read as an empty object. Args of any other non-object type is an
  // argument error that names the command.
  const Case cases[] = {
      {"name and args", R"({"cmd":"get_overview","args":{"a":1}})",
       std::make_pair("get_overview", Json{{"a", 1}}), ""},
      {"args absent", R"({"cmd":"x"})", std::make_pair("x", Json::object()), ""},
      {"args null", R"({"cmd":"x","args":null})", std::make_pair("x", Json::object()), ""},
      {"args not an object", R"({"cmd":"x","args":[1]})", std::nullopt,
       "command x: invalid argument `args`: expected an object"},
      {"not JSON", "{cmd", std::nullopt, "malformed command message: not JSON"},
      {"not an object", "[]", std::nullopt, "malformed command message: not an object"},
      {"no name", R"({"args":{}})", std::nullopt, "malformed command message: no command name"},
      {"name not a string", R"({"cmd":5})", std::nullopt,
       "malformed command message: no command name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse_command_message(c.body);
    if (c.expected.has_value()) {
      ASSERT_OK(parsed);
      EXPECT_EQ(parsed->name, c.expected->first);
      EXPECT_EQ(parsed->args, c.expected->second);
    } else {
      ASSERT_FALSE(parsed.has_value());
      EXPECT_EQ(parsed.error().display(), c.error);
    }
  }
}

// A post is taken only from the main frame's bridge while the view shows the page; any other is
// refused before its message is read, however deep its arguments are nested.
TEST(ReadBridgePostTest, RefusesAForgedFrameBeforeReadingTheMessage) {
  const std::string key = "6b6579";
  const std::string refused = "command refused: only the application's own page may call commands";
  // 100000 levels of nested arrays. Any case that is refused must never read the message, so this
  // nesting is never parsed there.
  const std::string deep = R"({"cmd":"test_report","args":{"a":)" + std::string(100000, '[') +
                           std::string(100000, ']') + "}}";
  struct Case {
    std::string_view name;
    bool from_page;
    std::optional<std::string_view> frame;
    std::optional<std::string> message;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {"a forged key", true, "guess", deep, refused},
      {"no key: a bare post", true, std::nullopt, deep, refused},
      {"the key's head", true, std::string_view(key).substr(0, 4), deep, refused},
      {"the key with more", true, "6b6579a", deep, refused},
      {"the key while the view is elsewhere", false, key, deep, refused},
      {"the key, no text", true, key, std::nullopt, "malformed command message: not a string"},
      {"the key, not JSON", true, key, "{cmd", "malformed command message: not JSON"},
      {"the key", true, key, R"({"cmd":"x","args":{"a":1}})", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int reads = 0;
    // The reader is called only after the frame and the page check pass, so it runs at most once.
    auto post = read_bridge_post(c.from_page, c.frame, key, [&]() {
      ++reads;
      return c.message;
    });
    if (c.error.empty()) {
      ASSERT_OK(post);
      EXPECT_EQ(post->name, "x");
      EXPECT_EQ(post->args, (Json{{"a", 1}}));
    } else {
      ASSERT_FALSE(post.has_value());
      EXPECT_EQ(post.error().display(), c.error);
    }
    // A refused post leaves the message unread, while every other case reads it exactly once.
    EXPECT_EQ(reads, c.error == refused ? 0 : 1);
  }
}

TEST(CommandCallTest, ReadsChannelReferences) {
  struct Case {
    std::string_view name;
    Json args;
    std::optional<std::uint64_t> id;
    std::string error;
  };
  // A channel reference is an object holding only __velmoChannel with a positive whole number. A
  // string, zero, a negative number, a fraction or an extra key each give the same
  // invalid-argument error.
  const Case cases[] = {
      {"reference", {{"progress", {{"__velmoChannel", 3}}}}, 3, ""},
      {"absent", {{"locale", "zh"}}, std::nullopt, "command begin: missing argument `progress`"},
      {"a string",
       {{"progress", "3"}},
       std::nullopt,
       "command begin: invalid argument `progress`: expected a channel"},
      {"zero",
       {{"progress", {{"__velmoChannel", 0}}}},
       std::nullopt,
       "command begin: invalid argument `progress`: expected a channel"},
      {"negative",
       {{"progress", {{"__velmoChannel", -1}}}},
       std::nullopt,
       "command begin: invalid argument `progress`: expected a channel"},
      {"fraction",
       {{"progress", {{"__velmoChannel", 1.5}}}},
       std::nullopt,
       "command begin: invalid argument `progress`: expected a channel"},
      {"extra key",
       {{"progress", {{"__velmoChannel", 1}, {"x", 1}}}},
       std::nullopt,
       "command begin: invalid argument `progress`: expected a channel"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint64_t> opened;
    // The opener is called only for a valid reference, and it receives that reference's id.
    CommandCall call("begin", c.args, [&opened](std::uint64_t id) {
      opened.push_back(id);
      return ChannelSender(nullptr);
    });
    // After a successful channel(), opened_channel() returns the channel; after a failed one it
    // stays empty.
    auto channel = call.channel("progress");
    if (c.id.has_value()) {
      ASSERT_OK(channel);
      EXPECT_EQ(opened, std::vector<std::uint64_t>{*c.id});
      EXPECT_TRUE(call.opened_channel().has_value());
    } else {
      ASSERT_FALSE(channel.has_value());
      EXPECT_EQ(channel.error().display(), c.error);
      EXPECT_FALSE(call.opened_channel().has_value());
    }
  }
}

TEST(ChannelSenderTest, DeliversMessagesInTheOrderSent) {
  std::vector<std::string> delivered;
  // opened_channel is called here without a prior channel(). Of the arguments, only progress holds
  // a channel reference, with id 9.
  CommandCall call("begin", {{"locale", "zh"}, {"progress", {{"__velmoChannel", 9}}}},
                   [&delivered](std::uint64_t id) {
                     return ChannelSender([&delivered, id](const Json& message) {
                       delivered.push_back(channel_script(id, message));
                     });
                   });
  auto channel = call.opened_channel();
  ASSERT_TRUE(channel.has_value());
  // Each send is delivered at once through the callback, so the order of the scripts matches the
  // order of the sends.
  for (int i = 0; i < 3; ++i)
    channel->send({{"message", "step " + std::to_string(i)}});
  EXPECT_EQ(delivered, (std::vector<std::string>{
                           R"(window.__VELMO_IPC__.__channel(9,{"message":"step 0"}))",
                           R"(window.__VELMO_IPC__.__channel(9,{"message":"step 1"}))",
                           R"(window.__VELMO_IPC__.__channel(9,{"message":"step 2"}))"}));
}

TEST(PageScriptTest, EventScriptIsAsciiAndCarriesThePayloadUnchanged) {
  // The payload holds non-ASCII text, U+2028 and a closing script tag. The script must still be
  // pure ASCII and parse back to the same value.
  const Json payload = {{"message", "正在连接\u2028“Velmo”…</script>"}, {"n", nullptr}};
  const std::string script = event_script("hub-auth-progress", payload);
  // Every byte must be below 0x80, so all non-ASCII text must appear as escapes.
  for (unsigned char c : script)
    ASSERT_LT(c, 0x80) << script;
  const std::string prefix = R"(window.__VELMO_IPC__.__event("hub-auth-progress",)";
  ASSERT_TRUE(script.starts_with(prefix)) << script;
  ASSERT_TRUE(script.ends_with(")"));
  // The JSON argument is what lies between the prefix and the final ")".
  const auto argument = script.substr(prefix.size(), script.size() - prefix.size() - 1);
  EXPECT_EQ(Json::parse(argument), payload);
}

TEST(PageScriptTest, InvalidUtf8InAnEventIsReplacedNotThrown) {
  const std::string script = event_script("e", Json(std::string("x\xc3")));
  EXPECT_EQ(script, R"(window.__VELMO_IPC__.__event("e","x\ufffd"))");
}

TEST(AnswerEnvelopeTest, WrapsResultsAndErrors) {
  // A success has its JSON text parsed into value. A failure has the error's to_json result placed
  // under error, here as its display text.
  EXPECT_EQ(Json::parse(answer_envelope({true, R"({"a":[1]})"})),
            (Json{{"ok", true}, {"value", {{"a", {1}}}}}));
  EXPECT_EQ(Json::parse(answer_envelope({false, AppError::state_unavailable().to_json()})),
            (Json{{"ok", false}, {"error", "应用状态暂时不可用。"}}));
}

}  // namespace
}  // namespace velmo::platform
