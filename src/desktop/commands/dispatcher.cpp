#include "desktop/commands/dispatcher.h"

#include <exception>
#include <utility>

#include "desktop/app_state.h"

namespace velmo::desktop::commands {

namespace {

constexpr std::string_view kLoginBusy = "Velmo 登录正在进行，请稍候。";

// The row's locks; let go in reverse order of taking.
struct Held {
  locks::Ownership login;
  locks::Ownership operation;
};

// A call with its arguments read, on its way to its answer. The reply comes first, so a call
// dropped on the way (a pool shutting down in a test) lets its locks go before the page hears.
struct Ready {
  platform::CommandReply reply;
  Prepared body;
  Held held;
  After after = After::Nothing;
};

Result<Prepared> prepare(Context& ctx, const Row& row, const platform::CommandCall& call) {
  AppState* state = nullptr;
  if (row.binding.needs_state || row.lock != Lock::None) {
    state = ctx.state();
    if (state == nullptr) {
      return AppError::invalid(platform::shell_text::state_not_ready(call.name(), "state"));
    }
  }
  return row.binding.prepare(ctx, state, call, row.binding.keys.data());
}

// Runs the body with the call's locks counted as this thread's, lets them go and answers; a row
// that exits on success answers and asks for the exit with its locks still held.
void finish(Context& ctx, Ready ready) {
  Result<Json> answer = AppError::invalid(platform::shell_text::no_answer(ready.reply.command()));
  {
    const locks::HeldHere login(ready.held.login);
    const locks::HeldHere operation(ready.held.operation);
    try {
      answer = ready.body();
    } catch (const std::exception&) {
      // Our code does not throw, but a call must be answered whatever its body does; the
      // answer keeps its no-answer text.
    }
  }
  if (ready.after == After::ExitOnSuccess && answer.has_value()) {
    // The process ends with the exit, still holding the locks: a call queued behind this one
    // would otherwise start and be cut off halfway through its work.
    ready.reply.answer(answer);
    ctx.app().exit(0);
    ready.held.operation.keep();
    ready.held.login.keep();
    return;
  }
  ready.held.operation.reset();
  ready.held.login.reset();
  ready.reply.answer(answer);
}

void run_call(Context& ctx, const Row& row, const platform::CommandCall& call,
              platform::CommandReply reply) {
  Result<Prepared> body = AppError::invalid(platform::shell_text::no_answer(call.name()));
  try {
    body = prepare(ctx, row, call);
  } catch (const std::exception&) {
    // As in finish: answered with the no-answer text.
  }
  if (!body.has_value()) {
    reply.fail(body.error());
    return;
  }
  Ready ready{std::move(reply), std::move(*body), {}, row.after};
  if (row.lock == Lock::None) return finish(ctx, std::move(ready));

  AppState& state = *ctx.state();
  if (row.lock == Lock::LoginTried || row.lock == Lock::LoginTriedThenOperation) {
    ready.held.login = state.login_lock.try_own();
    if (!ready.held.login) return ready.reply.fail(AppError::auth(std::string(kLoginBusy)));
    if (row.lock == Lock::LoginTried) return finish(ctx, std::move(ready));
  }
  if (auto operation = state.operation_lock.try_own()) {
    ready.held.operation = std::move(operation);
    return finish(ctx, std::move(ready));
  }
  // Busy: the call waits in the lock's queue without this worker, and its body starts as a
  // task of its own when the lock passes to it.
  state.operation_lock.own_async(
      [&ctx, ready = std::move(ready)](locks::Ownership operation) mutable {
        ready.held.operation = std::move(operation);
        ctx.spawn([&ctx, ready = std::move(ready)]() mutable { finish(ctx, std::move(ready)); });
      });
}

}  // namespace

void register_rows(Context& ctx, std::span<const Row> rows, platform::CommandRegistry& registry) {
  for (const Row& row : rows) {
    registry.register_async_command(
        std::string(row.name),
        [&ctx, &row](platform::CommandCall call, platform::CommandReply reply) {
          auto road = [&ctx, &row, call = std::move(call), reply = std::move(reply)]() mutable {
            run_call(ctx, row, call, std::move(reply));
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
              ctx.spawn(std::move(road));
              return;
          }
        });
  }
}

}  // namespace velmo::desktop::commands
