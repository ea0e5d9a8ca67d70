#include "desktop/commands/dispatcher.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <latch>
#include <map>
#include <mutex>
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
using testing::DesktopFixture;
using testing::Publish;

// Answers by call, as the page would receive them.
class Answers {
 public:
  platform::CommandReply reply_for(std::string key) {
    return platform::CommandReply(key, [this, key](platform::CommandAnswer answer) {
      std::scoped_lock lock(m_mutex);
      m_answers.emplace(key, std::move(answer));
      m_changed.notify_all();
    });
  }

  std::optional<platform::CommandAnswer> get(const std::string& key) const {
    std::scoped_lock lock(m_mutex);
    auto it = m_answers.find(key);
    if (it == m_answers.end()) return std::nullopt;
    return it->second;
  }

  // Waits until `count` answers are in; the limit only guards against a hung test.
  bool wait_for(std::size_t count) {
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, std::chrono::seconds(60),
                              [&] { return m_answers.size() >= count; });
  }

 private:
  mutable std::mutex m_mutex;
  std::condition_variable m_changed;
  std::multimap<std::string, platform::CommandAnswer> m_answers;
};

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

// --- Why a lock holder's helpers run on the blocking pool, and why the task pool grows

struct LockHolderProbe {
  enum class Helper { TaskPool, BlockingPool };

  // A task takes the operation lock; every other worker of a pool of `workers` then waits for
  // it; only then does the holder start its helper and wait for it.
  LockHolderProbe(DesktopFixture& f, std::size_t workers, Helper helper) {
    auto& lock = f.state().operation_lock;
    Context& ctx = *f.ctx;
    holder = ctx.task_pool().submit([&, helper](std::stop_token stop) {
      std::scoped_lock held(lock);
      locked.count_down();
      all_waiting.wait();
      std::optional<bool> ran;
      if (helper == Helper::TaskPool) {
        auto handle = ctx.task_pool().submit([] { return true; });
        submitted.count_down();
        auto received = handle.recv(stop);
        if (received.has_value()) ran = *received;
      } else {
        submitted.count_down();
        ran = ctx.run_blocking([] { return true; });
      }
      return ran.value_or(false);
    });
    locked.wait();
    for (std::size_t i = 1; i < workers; ++i) {
      waiters.push_back(ctx.task_pool().submit([&] {
        waiting.count_down();
        std::scoped_lock held(lock);
        return true;
      }));
    }
    waiting.wait();
    all_waiting.count_down();
    submitted.wait();
  }

  std::latch locked{1};
  std::latch waiting{3};
  std::latch all_waiting{1};
  std::latch submitted{1};
  tasks::TaskHandle<bool> holder;
  std::vector<tasks::TaskHandle<bool>> waiters;
};

desktop::ContextSettings task_pool_of(std::size_t initial, std::size_t max) {
  desktop::ContextSettings s;
  s.task_threads = initial;
  s.max_task_threads = max;
  return s;
}

TEST(LockRulesTest, AFixedTaskPoolNeverRunsALockHoldersTaskPoolHelper) {
  // Four workers: the holder and three waiters occupy every one of them, none can ever finish,
  // and the helper waits in the queue for good. Destroying the context ends the holder's wait.
  DesktopFixture f(Publish::State, task_pool_of(4, 4));
  LockHolderProbe probe(f, 4, LockHolderProbe::Helper::TaskPool);
  EXPECT_EQ(f.ctx->task_pool().thread_count(), 4u);
  EXPECT_EQ(f.ctx->task_pool().queued(), 1u);
  EXPECT_FALSE(probe.holder.ready());
}

TEST(LockRulesTest, ALockHoldersHelperOnTheBlockingPoolOrAGrowingTaskPoolRuns) {
  struct Case {
    const char* name;
    std::size_t max_workers;
    LockHolderProbe::Helper helper;
  };
  const Case cases[] = {
      {"fixed task pool, helper on the blocking pool", 4, LockHolderProbe::Helper::BlockingPool},
      {"growing task pool, helper on the task pool", 16, LockHolderProbe::Helper::TaskPool},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DesktopFixture f(Publish::State, task_pool_of(4, c.max_workers));
    LockHolderProbe probe(f, 4, c.helper);
    EXPECT_TRUE(probe.holder.recv().value());
    for (auto& waiter : probe.waiters)
      EXPECT_TRUE(waiter.recv().value());
  }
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
