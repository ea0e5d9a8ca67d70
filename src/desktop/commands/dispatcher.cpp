#include "desktop/commands/dispatcher.h"

#include <exception>
#include <mutex>
#include <utility>

#include "desktop/app_state.h"

namespace velmo::desktop::commands {

namespace {

constexpr std::string_view kLoginBusy = "Velmo 登录正在进行，请稍候。";

// The row's lock, held while its body runs; released in reverse order of taking.
struct Held {
  std::unique_lock<locks::OrderedMutex> login;
  std::unique_lock<locks::OrderedMutex> operation;
};

Result<Held> take(Lock lock, AppState& state) {
  Held held;
  if (lock == Lock::LoginTried || lock == Lock::LoginTriedThenOperation) {
    held.login = std::unique_lock(state.login_lock, std::try_to_lock);
    if (!held.login.owns_lock()) return AppError::auth(std::string(kLoginBusy));
  }
  if (lock == Lock::Operation || lock == Lock::LoginTriedThenOperation) {
    held.operation = std::unique_lock(state.operation_lock);
  }
  return held;
}

Result<Json> run_body(Context& ctx, const Row& row, const platform::CommandCall& call) {
  AppState* state = nullptr;
  if (row.binding.needs_state || row.lock != Lock::None) {
    state = ctx.state();
    if (state == nullptr) {
      return AppError::invalid(platform::shell_text::state_not_ready(call.name(), "state"));
    }
  }
  Prepared body = VELMO_TRY(row.binding.prepare(ctx, state, call, row.binding.keys.data()));
  if (row.lock == Lock::None) return body();
  Held held = VELMO_TRY(take(row.lock, *state));
  return body();
}

}  // namespace

void run_row(Context& ctx, const Row& row, const platform::CommandCall& call,
             platform::CommandReply& reply) {
  Result<Json> answer = AppError::invalid(platform::shell_text::no_answer(call.name()));
  try {
    // The lock lives inside run_body, so it is released before the answer goes out.
    answer = run_body(ctx, row, call);
  } catch (const std::exception&) {
    // Our code does not throw, but a call must be answered whatever its body does; the
    // answer keeps its no-answer text.
  }
  reply.answer(answer);
}

void register_rows(Context& ctx, std::span<const Row> rows, platform::CommandRegistry& registry) {
  for (const Row& row : rows) {
    registry.register_async_command(
        std::string(row.name),
        [&ctx, &row](platform::CommandCall call, platform::CommandReply reply) {
          auto road = [&ctx, &row, call = std::move(call), reply = std::move(reply)]() mutable {
            run_row(ctx, row, call, reply);
          };
          switch (row.runs) {
            case Runs::Inline:
              road();
              return;
            case Runs::Blocking:
              // A pool that drops the job drops the reply with it, which answers the call.
              static_cast<void>(ctx.blocking_pool().submit(std::move(road)));
              return;
            case Runs::Task:
              static_cast<void>(ctx.task_pool().submit(std::move(road)));
              return;
          }
        });
  }
}

}  // namespace velmo::desktop::commands
