#include "desktop/commands/dispatcher.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <latch>
#include <memory>
#include <mutex>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include "desktop/commands/command_table.h"
#include "desktop/locks.h"
#include "desktop_test_support.h"

namespace velmo {
namespace {

using desktop::AppState;
using desktop::Context;
using desktop::commands::Lock;
using desktop::commands::Row;
using desktop::commands::Runs;
using page::Json;
using testing::Answers;
using testing::DesktopFixture;
using testing::Publish;

std::atomic<int> g_runs{0};

Result<std::string> locked_body(Context&, AppState&, std::string text, std::int64_t id,
                                ApplyKeyClient client, ApiKey key) {
  ++g_runs;
  return text + " " + std::to_string(id) + " " +
         std::string(deep_link::apply_key_client_text(client)) + " " + key.name;
}

Result<void> failing_body(Context&) {
  ++g_runs;
  return AppError::session_expired();
}

Result<bool> state_body(Context&, AppState&) {
  return true;
}

constexpr Row kContractRows[] = {
    {0, "locked", Runs::Task, Lock::Operation,
     desktop::commands::bind<&locked_body>("text", "id", "client", "key")},
    {1, "failing", Runs::Task, Lock::None, desktop::commands::bind<&failing_body>()},
    {2, "needs_state", Runs::Inline, Lock::None, desktop::commands::bind<&state_body>()},
};

Json good_args() {
  return Json::parse(R"({"text":"t","id":7,"client":"codex",)"
                     R"("key":{"id":1,"key":"k","name":"n","status":"s","unknown":true}})");
}

Json with(Json args, const std::string& key, Json value) {
  args[key] = std::move(value);
  return args;
}

Json without(Json args, const std::string& key) {
  args.erase(key);
  return args;
}

std::string json_text(std::string_view text) {
  return Json(std::string(text)).dump();
}

TEST(DispatcherTest, RejectsMalformedCallsAtOnceWhileAnotherCallHoldsTheOperationLock) {
  DesktopFixture f;
  platform::CommandRegistry registry;
  desktop::commands::register_rows(*f.ctx, kContractRows, registry);
  g_runs = 0;
  std::unique_lock held(f.state().operation_lock);

  using platform::shell_text::invalid_argument;
  using platform::shell_text::missing_argument;
  using platform::shell_text::unknown_command;
  struct Case {
    const char* name;
    const char* cmd;
    Json args;
    bool ok;
    std::string answer;  // the answer's JSON, or (for `contains`) a part of its text
    bool contains = false;
  };
  const Case cases[] = {
      {"unknown name", "no_such_command", good_args(), false,
       json_text(unknown_command("no_such_command"))},
      {"name in other letter case", "Locked", good_args(), false,
       json_text(unknown_command("Locked"))},
      {"name with a trailing blank", "locked ", good_args(), false,
       json_text(unknown_command("locked "))},
      {"absent key", "locked", without(good_args(), "id"), false,
       json_text(missing_argument("locked", "id"))},
      {"null", "locked", with(good_args(), "text", nullptr), false,
       json_text(invalid_argument("locked", "text", "invalid type: null, expected a string"))},
      {"wrong JSON type", "locked", with(good_args(), "id", "7"), false,
       "command locked: invalid argument `id`: ", true},
      {"enumeration outside its set", "locked", with(good_args(), "client", "CODEX"), false,
       json_text(invalid_argument("locked", "client",
                                  "unknown variant, expected one of `claude`, `codex`"))},
      {"record without a required field", "locked",
       with(good_args(), "key", Json::parse(R"({"key":"k","name":"n","status":"s"})")), false,
       json_text(invalid_argument("locked", "key", "missing field `id`"))},
      {"failing body", "failing", Json::object(), false,
       json_text("Velmo 登录已过期，请重新登录。")},
  };
  Answers answers;
  for (const Case& c : cases) {
    registry.dispatch(platform::CommandCall(c.cmd, c.args, nullptr), answers.reply_for(c.name));
  }
  // An extra key is ignored: the call is accepted and waits for the lock.
  registry.dispatch(platform::CommandCall("locked", with(good_args(), "extra", 1), nullptr),
                    answers.reply_for("extra key"));

  ASSERT_TRUE(answers.wait_for(std::size(cases)));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = answers.get(c.name);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->ok, c.ok);
    if (c.contains) {
      EXPECT_THAT(answer->json, ::testing::HasSubstr(c.answer));
    } else {
      EXPECT_EQ(answer->json, c.answer);
    }
  }
  // Only the failing body ran: no malformed call reached its body or waited for the lock.
  EXPECT_EQ(g_runs, 1);
  EXPECT_FALSE(answers.get("extra key").has_value());

  held.unlock();
  ASSERT_TRUE(answers.wait_for(std::size(cases) + 1));
  EXPECT_EQ(*answers.get("extra key"), (platform::CommandAnswer{true, R"("t 7 codex n")"}));
}

TEST(DispatcherTest, ACallNeedingTheStateBeforeSetupPublishedItIsRejected) {
  DesktopFixture f(Publish::Nothing);
  platform::CommandRegistry registry;
  desktop::commands::register_rows(*f.ctx, kContractRows, registry);
  Answers answers;
  registry.dispatch(platform::CommandCall("needs_state", Json::object(), nullptr),
                    answers.reply_for("state"));
  registry.dispatch(platform::CommandCall("locked", good_args(), nullptr),
                    answers.reply_for("locked"));
  ASSERT_TRUE(answers.wait_for(2));
  EXPECT_EQ(answers.get("state")->json,
            json_text(platform::shell_text::state_not_ready("needs_state", "state")));
  EXPECT_EQ(answers.get("locked")->json,
            json_text(platform::shell_text::state_not_ready("locked", "state")));
}

// --- Many calls at once

std::atomic<int> g_in_operation{0};
std::atomic<int> g_most_in_operation{0};

void enter_operation() {
  const int now = ++g_in_operation;
  int most = g_most_in_operation;
  while (now > most && !g_most_in_operation.compare_exchange_weak(most, now)) {
  }
}

// Holds the operation lock (from its row), takes HUB_REFRESH inside it as the hub session does,
// and has its helper run on the blocking pool.
Result<std::int64_t> operation_body(Context& ctx, AppState&, std::int64_t n) {
  enter_operation();
  std::scoped_lock refresh(desktop::locks::HUB_REFRESH);
  auto helped = ctx.run_blocking([n] { return n * 2; });
  --g_in_operation;
  return helped.value_or(std::int64_t{-1});
}

Result<std::int64_t> login_operation_body(Context& ctx, AppState& state, std::int64_t n) {
  return operation_body(ctx, state, n);
}

Result<std::int64_t> free_body(Context&, std::int64_t n) {
  return n;
}

constexpr Row kLoadRows[] = {
    {0, "operation", Runs::Task, Lock::Operation, desktop::commands::bind<&operation_body>("n")},
    {1, "login_operation", Runs::Task, Lock::LoginTriedThenOperation,
     desktop::commands::bind<&login_operation_body>("n")},
    {2, "free", Runs::Task, Lock::None, desktop::commands::bind<&free_body>("n")},
};

TEST(DispatcherTest, AHundredCallsAtOnceAreAllAnsweredAndTheLockOrderHolds) {
  DesktopFixture f;
  platform::CommandRegistry registry;
  desktop::commands::register_rows(*f.ctx, kLoadRows, registry);
  const std::size_t violations = desktop::locks::order_violations();
  g_in_operation = 0;
  g_most_in_operation = 0;

  Answers answers;
  constexpr int kCalls = 100;
  const char* names[] = {"operation", "login_operation", "free"};
  for (int i = 0; i < kCalls; ++i) {
    const char* name = names[i % 3];
    registry.dispatch(platform::CommandCall(name, Json{{"n", i}}, nullptr),
                      answers.reply_for(std::to_string(i)));
  }
  ASSERT_TRUE(answers.wait_for(kCalls));
  for (int i = 0; i < kCalls; ++i) {
    SCOPED_TRACE(i);
    auto answer = answers.get(std::to_string(i));
    ASSERT_TRUE(answer.has_value());
    if (i % 3 == 1 && !answer->ok) {
      // Sign-in and sign-out calls that find the login lock busy are refused at once.
      EXPECT_EQ(answer->json, json_text("Velmo 登录正在进行，请稍候。"));
    } else {
      EXPECT_EQ(answer->json, std::to_string(i % 3 == 2 ? i : i * 2));
    }
  }
  EXPECT_EQ(g_most_in_operation, 1);
  EXPECT_EQ(desktop::locks::order_violations(), violations);
}

TEST(LockOrderTest, TakingAnEarlierLockWhileHoldingALaterOneIsCounted) {
  DesktopFixture f;
  const std::size_t before = desktop::locks::order_violations();
  {
    std::scoped_lock login(f.state().login_lock);
    std::scoped_lock operation(f.state().operation_lock);
    std::scoped_lock refresh(desktop::locks::HUB_REFRESH);
  }
  EXPECT_EQ(desktop::locks::order_violations(), before);
  {
    std::scoped_lock refresh(desktop::locks::HUB_REFRESH);
    std::unique_lock login(f.state().login_lock, std::try_to_lock);
  }
  EXPECT_EQ(desktop::locks::order_violations(), before + 1);
}

desktop::ContextSettings task_pool_of(std::size_t initial, std::size_t max) {
  desktop::ContextSettings s;
  s.task_threads = initial;
  s.max_task_threads = max;
  return s;
}

// --- Locked calls wait for their lock without a worker

std::mutex g_ran_mutex;
std::vector<std::int64_t> g_ran;
std::atomic<bool> g_holder_in_every_body{true};

// Notes the order the queued calls ran in, and whether the thread running each counted as the
// holder of its lock.
Result<std::int64_t> queued_body(Context&, AppState&, std::int64_t n) {
  if (!desktop::locks::holds_any()) g_holder_in_every_body = false;
  std::scoped_lock lock(g_ran_mutex);
  g_ran.push_back(n);
  return n;
}

std::vector<std::int64_t> ran() {
  std::scoped_lock lock(g_ran_mutex);
  return g_ran;
}

// Whether the worker running an unlocked call still counts as holding a lock.
Result<bool> unlocked_body(Context&) {
  return desktop::locks::holds_any();
}

constexpr Row kQueueRows[] = {
    {0, "queued", Runs::Task, Lock::Operation, desktop::commands::bind<&queued_body>("n")},
    {1, "sign_out_like", Runs::Task, Lock::LoginTriedThenOperation,
     desktop::commands::bind<&queued_body>("n")},
    {2, "sign_in_like", Runs::Task, Lock::LoginTried, desktop::commands::bind<&free_body>("n")},
    {3, "unlocked", Runs::Task, Lock::None, desktop::commands::bind<&unlocked_body>()},
};

TEST(DispatcherTest, UnlockedCallsRunWhileHundredsOfLockedCallsWaitAndTheseRunInTheirOrder) {
  // One worker: a locked call that kept its worker while it waited would leave none for anyone.
  DesktopFixture f(Publish::State, task_pool_of(1, 1));
  platform::CommandRegistry registry;
  desktop::commands::register_rows(*f.ctx, kQueueRows, registry);
  {
    std::scoped_lock lock(g_ran_mutex);
    g_ran.clear();
  }
  g_holder_in_every_body = true;
  const std::size_t violations = desktop::locks::order_violations();

  std::unique_lock held(f.state().operation_lock);
  Answers answers;
  constexpr int kQueued = 700;
  for (int i = 0; i < kQueued; ++i) {
    registry.dispatch(platform::CommandCall("queued", Json{{"n", i}}, nullptr),
                      answers.reply_for(std::to_string(i)));
  }
  // A sign-out takes the login lock, then waits behind them.
  registry.dispatch(platform::CommandCall("sign_out_like", Json{{"n", kQueued}}, nullptr),
                    answers.reply_for("sign out"));
  registry.dispatch(platform::CommandCall("unlocked", Json::object(), nullptr),
                    answers.reply_for("unlocked"));
  const auto unlocked = answers.wait("unlocked");
  ASSERT_TRUE(unlocked.has_value());
  // The worker that queued the locked calls holds nothing itself.
  EXPECT_EQ(*unlocked, (platform::CommandAnswer{true, "false"}));
  // The waiting sign-out holds the login lock: a sign-in is refused at once.
  registry.dispatch(platform::CommandCall("sign_in_like", Json{{"n", 1}}, nullptr),
                    answers.reply_for("sign in"));
  const auto sign_in = answers.wait("sign in");
  ASSERT_TRUE(sign_in.has_value());
  EXPECT_EQ(sign_in->json, json_text("Velmo 登录正在进行，请稍候。"));
  EXPECT_TRUE(ran().empty());
  EXPECT_FALSE(answers.get("0").has_value());

  held.unlock();
  ASSERT_TRUE(answers.wait_for(kQueued + 3));
  std::vector<std::int64_t> in_order(kQueued + 1);
  std::iota(in_order.begin(), in_order.end(), 0);
  EXPECT_EQ(ran(), in_order);
  for (int i = 0; i < kQueued; ++i) {
    EXPECT_EQ(answers.get(std::to_string(i)), (platform::CommandAnswer{true, std::to_string(i)}));
  }
  EXPECT_EQ(answers.get("sign out"), (platform::CommandAnswer{true, std::to_string(kQueued)}));
  EXPECT_TRUE(g_holder_in_every_body);
  EXPECT_EQ(desktop::locks::order_violations(), violations);
  // Both locks were let go.
  EXPECT_TRUE(f.state().login_lock.try_own());
  EXPECT_TRUE(f.state().operation_lock.try_own());
}

TEST(DispatcherTest, DestroyingTheContextAnswersEveryCallStillWaitingForTheLock) {
  std::latch holding(1);
  Answers answers;
  auto f = std::make_unique<DesktopFixture>(Publish::State, task_pool_of(2, 2));
  platform::CommandRegistry registry;
  desktop::commands::register_rows(*f->ctx, kQueueRows, registry);
  // A task holds the lock until the context stops it.
  f->ctx->spawn([&state = f->state(), &holding](std::stop_token stop) {
    std::scoped_lock held(state.operation_lock);
    holding.count_down();
    static_cast<void>(
        tasks::real_clock().wait_until(tasks::Clock::TimePoint::max(), std::move(stop)));
  });
  holding.wait();
  constexpr int kQueued = 300;
  for (int i = 0; i < kQueued; ++i) {
    registry.dispatch(platform::CommandCall("queued", Json{{"n", i}}, nullptr),
                      answers.reply_for(std::to_string(i)));
  }
  // The holder lets go as the pools stop; the calls it passes the lock to start tasks that the
  // closing pool may refuse.
  f.reset();
  ASSERT_TRUE(answers.wait_for(kQueued));
  for (int i = 0; i < kQueued; ++i) {
    SCOPED_TRACE(i);
    const std::string key = std::to_string(i);
    const auto answer = answers.get(key);
    ASSERT_TRUE(answer.has_value());
    if (answer->ok) {
      EXPECT_EQ(answer->json, key);
    } else {
      // A dropped reply answers in its handle's name, here the test's key.
      EXPECT_EQ(answer->json, json_text(platform::shell_text::no_answer(key)));
    }
  }
}

// --- A call that ends the process

std::mutex g_noted_mutex;
std::vector<std::string> g_noted;

void note(std::string what) {
  std::scoped_lock lock(g_noted_mutex);
  g_noted.push_back(std::move(what));
}

std::vector<std::string> noted() {
  std::scoped_lock lock(g_noted_mutex);
  return g_noted;
}

Result<void> quit_like_body(Context&, AppState&) {
  note("quit");
  return ok();
}

Result<std::int64_t> noted_body(Context&, AppState&, std::int64_t n) {
  note("queued " + std::to_string(n));
  return n;
}

constexpr Row kQuitRows[] = {
    {0, "quit_like", Runs::Task, Lock::Operation, desktop::commands::bind<&quit_like_body>(),
     desktop::commands::After::ExitOnSuccess},
    {1, "queued", Runs::Task, Lock::Operation, desktop::commands::bind<&noted_body>("n")},
    {2, "unlocked", Runs::Task, Lock::None, desktop::commands::bind<&unlocked_body>()},
};

TEST(QuitTest, CallsQueuedBehindAnExitingCallNeverStartAndTheExitFollowsItsAnswer) {
  // Outlives the fixture, which answers the calls still queued as it goes.
  Answers answers;
  // One worker runs the tasks in the order they were started: a queued call that the exit let
  // have the lock would have run before the last call below is answered.
  DesktopFixture f(Publish::State, task_pool_of(1, 1));
  f.shell.set_sink([](const Json& observation) {
    if (observation.contains("exit")) note("exit " + observation["exit"].dump());
  });
  platform::CommandRegistry registry;
  desktop::commands::register_rows(*f.ctx, kQuitRows, registry);
  {
    std::scoped_lock lock(g_noted_mutex);
    g_noted.clear();
  }

  std::unique_lock held(f.state().operation_lock);
  registry.dispatch(platform::CommandCall("quit_like", Json::object(), nullptr),
                    platform::CommandReply("quit_like", [](platform::CommandAnswer answer) {
                      note("answered " + answer.json);
                    }));
  constexpr int kQueued = 8;
  for (int i = 0; i < kQueued; ++i) {
    registry.dispatch(platform::CommandCall("queued", Json{{"n", i}}, nullptr),
                      answers.reply_for(std::to_string(i)));
  }
  // Every call above has joined the lock's queue once the one worker comes to this one.
  registry.dispatch(platform::CommandCall("unlocked", Json::object(), nullptr),
                    answers.reply_for("joined"));
  ASSERT_TRUE(answers.wait("joined").has_value());

  held.unlock();
  ASSERT_TRUE(f.shell.wait_until([](const std::vector<Json>& observations) {
    return std::any_of(observations.begin(), observations.end(),
                       [](const Json& o) { return o.contains("exit"); });
  }));
  registry.dispatch(platform::CommandCall("unlocked", Json::object(), nullptr),
                    answers.reply_for("after the exit"));
  ASSERT_TRUE(answers.wait("after the exit").has_value());

  EXPECT_EQ(noted(), (std::vector<std::string>{"quit", "answered null", "exit 0"}));
  EXPECT_FALSE(answers.get("0").has_value());
  // The lock stays with the call that ended the process.
  EXPECT_FALSE(f.state().operation_lock.try_own());
}

// --- The pool rule: a lock holder never waits for a task-pool task

tasks::TaskPool* g_helpers = nullptr;

Result<bool> waits_for_a_task_body(Context&, AppState&) {
  return g_helpers->submit([] { return true; }).recv().value_or(false);
}

constexpr Row kRuleRows[] = {
    {0, "waits_for_a_task", Runs::Task, Lock::Operation,
     desktop::commands::bind<&waits_for_a_task_body>()},
};

TEST(LockRulesTest, WaitingForATaskPoolTaskWhileHoldingALockFailsTheDebugCheck) {
#ifdef NDEBUG
  GTEST_SKIP() << "the check is built into debug builds only";
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto helpers = VELMO_MUST(tasks::TaskPool::create(1));
  g_helpers = helpers.get();
  DesktopFixture f;
  platform::CommandRegistry registry;
  desktop::commands::register_rows(*f.ctx, kRuleRows, registry);
  constexpr char kFailure[] = "waits for a task-pool task while holding a lock";

  // In a locked call's body.
  EXPECT_DEATH(
      {
        Answers answers;
        registry.dispatch(platform::CommandCall("waits_for_a_task", Json::object(), nullptr),
                          answers.reply_for("call"));
        static_cast<void>(answers.wait("call"));
      },
      kFailure);
  // On a thread that took the lock itself, as the background loops do.
  EXPECT_DEATH(
      {
        std::scoped_lock held(f.state().operation_lock);
        static_cast<void>(helpers->submit([] { return true; }).recv());
      },
      kFailure);
  // Without a lock, and from a holder to the blocking pool, waiting is fine.
  EXPECT_TRUE(helpers->submit([] { return true; }).recv().value());
  std::scoped_lock held(f.state().operation_lock);
  EXPECT_EQ(f.ctx->run_blocking([] { return 2; }), 2);
#endif
}

TEST(LockRulesTest, ALockHoldersHelperRunsOnTheBlockingPoolWhileEveryWorkerWaitsForTheLock) {
  // A task takes the operation lock with its thread; every other worker of a fixed pool then
  // waits for it the same way (as the background loops and the start-up task do); only then
  // does the holder ask the blocking pool for help.
  std::latch locked{1};
  std::latch waiting{3};
  std::latch all_waiting{1};
  DesktopFixture f(Publish::State, task_pool_of(4, 4));
  auto& lock = f.state().operation_lock;
  auto holder = testing::spawn_for_result(*f.ctx, [&](std::stop_token) {
    std::scoped_lock held(lock);
    locked.count_down();
    all_waiting.wait();
    return f.ctx->run_blocking([] { return true; }).value_or(false);
  });
  locked.wait();
  std::vector<tasks::Receiver<bool>> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.push_back(testing::spawn_for_result(*f.ctx, [&](std::stop_token) {
      waiting.count_down();
      std::scoped_lock held(lock);
      return true;
    }));
  }
  waiting.wait();
  all_waiting.count_down();
  EXPECT_TRUE(holder.recv().value());
  for (auto& waiter : waiters)
    EXPECT_TRUE(waiter.recv().value());
}

TEST(CommandTableTest, RowsAreNumberedInOrderAndNamedOnce) {
  const auto rows = desktop::commands::command_table();
  std::vector<std::string_view> names;
  for (const Row& row : rows) {
    names.push_back(row.name);
    EXPECT_EQ(std::count(names.begin(), names.end(), row.name), 1) << row.name;
  }
  EXPECT_THAT(names,
              ::testing::IsSupersetOf({"set_ui_language", "open_announcement_link",
                                       "show_main_window", "take_apply_key_request", "quit_app"}));
}

}  // namespace
}  // namespace velmo
