#pragma once

// The page's commands: one table of rows (desktop/commands/command_table.h), read by one
// dispatcher.
//
// A row names the command (matched byte for byte), how it runs, the lock it holds and its
// binding: the body, a plain function, and the page keys of its arguments in reading order.
//
//   Result<Answer> body(Context& ctx, [AppState& state,] Arg1 a1, Arg2 a2, ...);
//   {"apply_api_key", Runs::Task, Lock::Operation,
//    bind<&apply_api_key>("key", "apiBaseUrl", "preserveOfficialLogin", "catalogScope")}
//
// A body that takes `AppState&` is answered with the shell's state-not-ready text while setup
// has not published the state. Arguments and answers are read and written as every page
// command's are (platform/page_commands.h): page types, `page::Channel<Record>` for a progress
// channel, `void` answering null. A body takes no lock and writes no JSON: the road does both.
//
// Every road runs in this order: the state, the page arguments (the first that is missing,
// null or not of its type rejects the call, so a malformed call never waits for a lock), the
// row's lock, the body, the answer written; the lock is released before the page hears the
// answer (except by a row that exits, below), and every call is answered exactly once, whatever
// the body does.
//
// A call that waits for `operation_lock` holds no task worker while it waits: it joins the
// lock's queue, and its body starts as a new task once the lock is its turn. So any number of
// locked calls queued behind a long operation leave the workers to the calls that take no lock,
// and the queued calls run one at a time in the order they joined.

#include <array>
#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/error.h"
#include "desktop/context.h"
#include "desktop/page_records.h"
#include "platform/page_commands.h"
#include "platform/shell_commands.h"

namespace velmo::desktop {
class AppState;
}

namespace velmo::desktop::commands {

using platform::Json;

enum class Runs {
  // On the thread that delivers the call, before the dispatcher returns: short work only.
  Inline,
  // On the blocking pool: a short command that may wait on the system (opening a link).
  Blocking,
  // As one task on the task pool.
  Task,
};

// The application lock a row holds from after its arguments are read until its answer is
// ready. `login_lock` is tried without waiting (busy: Auth "Velmo 登录正在进行，请稍候。"),
// `operation_lock` is waited for; a row holding both takes them in that order and holds the
// login lock while it waits for the other.
enum class Lock { None, LoginTried, Operation, LoginTriedThenOperation };

using page::kMaxArguments;
using page::Prepared;
using page::Signature;

struct Binding {
  bool needs_state = false;
  std::array<std::string_view, kMaxArguments> keys{};
  // Reads the page arguments under `keys` (the row's, in order) and binds them to the body;
  // `state` is null for a body that does not take it. Failures carry the shell's rejection
  // texts.
  Result<Prepared> (*prepare)(Context& ctx, AppState* state, const platform::CommandCall& call,
                              const std::string_view* keys) = nullptr;
  // The row's page form, declaring the types it reaches.
  Signature (*describe)(page::TypeScript& ts, const std::string_view* keys) = nullptr;
};

// What the road does once the page has been handed the answer.
enum class After {
  Nothing,
  // Ends the application with exit code 0 when the body succeeded. Asked for only after the
  // answer, so that the page hears it before the process goes. The row's locks are then never
  // let go: no call queued behind it starts in a process that is ending.
  ExitOnSuccess,
};

struct Row {
  int number;  // the command's fixed place in the table
  std::string_view name;
  Runs runs;
  Lock lock;
  Binding binding;
  After after = After::Nothing;
};

namespace detail {

template <typename T>
using Arg = std::remove_cvref_t<T>;

template <typename F>
struct BodyTraits;

template <typename R, typename... A>
struct BodyTraits<Result<R> (*)(Context&, A...)> {
  static constexpr bool kNeedsState = false;
  using Answer = R;
  using Arguments = std::tuple<Arg<A>...>;
};

template <typename R, typename... A>
struct BodyTraits<Result<R> (*)(Context&, AppState&, A...)> {
  static constexpr bool kNeedsState = true;
  using Answer = R;
  using Arguments = std::tuple<Arg<A>...>;
};

template <auto Body>
Result<Prepared> prepare(Context& ctx, AppState* state, const platform::CommandCall& call,
                         const std::string_view* keys) {
  using Traits = BodyTraits<decltype(Body)>;
  auto arguments = VELMO_TRY(page::read_arguments<typename Traits::Arguments>(call, keys));
  return Prepared([&ctx, state, arguments = std::move(arguments)]() mutable -> Result<Json> {
    return page::answer(std::apply(
        [&](auto&... a) {
          if constexpr (Traits::kNeedsState) {
            return Body(ctx, *state, std::move(a)...);
          } else {
            static_cast<void>(state);
            return Body(ctx, std::move(a)...);
          }
        },
        arguments));
  });
}

}  // namespace detail

// Binds `Body` to the page keys of its arguments, in reading order.
template <auto Body, typename... Keys>
constexpr Binding bind(Keys... keys) {
  using Traits = detail::BodyTraits<decltype(Body)>;
  static_assert(sizeof...(Keys) == std::tuple_size_v<typename Traits::Arguments>,
                "one page key per argument of the body");
  static_assert(sizeof...(Keys) <= kMaxArguments);
  Binding b;
  b.needs_state = Traits::kNeedsState;
  b.keys = {std::string_view(keys)...};
  b.prepare = &detail::prepare<Body>;
  b.describe = &page::signature<typename Traits::Arguments, typename Traits::Answer>;
  return b;
}

// Registers every row with the shell's command registry. The rows and the context must outlive
// the registry's use of them.
void register_rows(Context& ctx, std::span<const Row> rows, platform::CommandRegistry& registry);

}  // namespace velmo::desktop::commands
