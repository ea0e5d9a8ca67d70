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
// has not published the state. The argument types are those of desktop/page_records.h (strings,
// numbers, booleans, enumerations, records) or `page::Channel<Record>`; the answer is any page
// type, `void` answering null. A body takes no lock and writes no JSON: the road does both.
//
// Every road runs in this order: the state, the page arguments (the first that is missing,
// null or not of its type rejects the call, so a malformed call never waits for a lock), the
// row's lock, the body, the answer written; the lock is released before the page hears the
// answer, and every call is answered exactly once, whatever the body does.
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

inline constexpr std::size_t kMaxArguments = 4;

// A body with its arguments read, ready to run and write its answer.
using Prepared = std::move_only_function<Result<Json>()>;

// A row's page form: argument keys with their TypeScript types, and the answer's type.
struct Signature {
  std::vector<std::pair<std::string, std::string>> arguments;
  std::string answer;
};

struct Binding {
  bool needs_state = false;
  std::array<std::string_view, kMaxArguments> keys{};
  std::size_t key_count = 0;
  // Reads the page arguments under `keys` (the row's, in order) and binds them to the body;
  // `state` is null for a body that does not take it. Failures carry the shell's rejection
  // texts.
  Result<Prepared> (*prepare)(Context& ctx, AppState* state, const platform::CommandCall& call,
                              const std::string_view* keys) = nullptr;
  // The row's page form, declaring the types it reaches.
  Signature (*describe)(page::TypeScript& ts, const std::string_view* keys) = nullptr;

  std::span<const std::string_view> arguments() const { return {keys.data(), key_count}; }
};

// What the road does once the page has been handed the answer.
enum class After {
  Nothing,
  // Ends the application with exit code 0 when the body succeeded. Asked for only after the
  // answer, so that the page hears it before the process goes.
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

// Reads one page argument: absent is the shell's missing-argument text; null, a wrong JSON type
// or a value outside its set is its invalid-argument text with the reader's reason.
template <typename T>
Result<T> read_argument(const platform::CommandCall& call, std::string_view key) {
  if constexpr (page::kIsChannel<T>) {
    auto sender = VELMO_TRY(call.channel(key));
    return T(std::move(sender));
  } else {
    const auto& args = call.args();
    auto it = args.find(key);
    if (it == args.end()) {
      return AppError::invalid(platform::shell_text::missing_argument(call.name(), key));
    }
    auto read = page::read<T>(*it);
    if (!read.has_value()) {
      return AppError::invalid(
          platform::shell_text::invalid_argument(call.name(), key, read.error().detail()));
    }
    return std::move(*read);
  }
}

template <typename Tuple>
struct ArgumentReader;

template <>
struct ArgumentReader<std::tuple<>> {
  static Result<std::tuple<>> read(const platform::CommandCall&, const std::string_view*) {
    return std::tuple<>();
  }
};

template <typename H, typename... T>
struct ArgumentReader<std::tuple<H, T...>> {
  static Result<std::tuple<H, T...>> read(const platform::CommandCall& call,
                                          const std::string_view* keys) {
    H head = VELMO_TRY(read_argument<H>(call, keys[0]));
    std::tuple<T...> tail = VELMO_TRY(ArgumentReader<std::tuple<T...>>::read(call, keys + 1));
    return std::tuple_cat(std::tuple<H>(std::move(head)), std::move(tail));
  }
};

template <typename R>
Json answer_value(Result<R>& result) {
  if constexpr (std::is_void_v<R>) {
    return Json(nullptr);
  } else {
    return page::value(*result);
  }
}

template <auto Body>
Result<Prepared> prepare(Context& ctx, AppState* state, const platform::CommandCall& call,
                         const std::string_view* keys) {
  using Traits = BodyTraits<decltype(Body)>;
  auto arguments = VELMO_TRY(ArgumentReader<typename Traits::Arguments>::read(call, keys));
  return Prepared([&ctx, state, arguments = std::move(arguments)]() mutable -> Result<Json> {
    auto result = std::apply(
        [&](auto&... a) {
          if constexpr (Traits::kNeedsState) {
            return Body(ctx, *state, std::move(a)...);
          } else {
            static_cast<void>(state);
            return Body(ctx, std::move(a)...);
          }
        },
        arguments);
    if (!result.has_value()) return result.error();
    return answer_value(result);
  });
}

template <typename Tuple, std::size_t... I>
std::vector<std::string> argument_types(page::TypeScript& ts, std::index_sequence<I...>) {
  return {ts.type<std::tuple_element_t<I, Tuple>>()...};
}

template <typename R>
std::string answer_type(page::TypeScript& ts) {
  if constexpr (std::is_void_v<R>) {
    return "null";
  } else {
    return ts.type<R>();
  }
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
  b.key_count = sizeof...(Keys);
  b.prepare = &detail::prepare<Body>;
  b.describe = [](page::TypeScript& ts, const std::string_view* row_keys) {
    using Arguments = typename Traits::Arguments;
    auto types = detail::argument_types<Arguments>(
        ts, std::make_index_sequence<std::tuple_size_v<Arguments>>());
    Signature s;
    for (std::size_t i = 0; i < types.size(); ++i)
      s.arguments.emplace_back(std::string(row_keys[i]), std::move(types[i]));
    s.answer = detail::answer_type<typename Traits::Answer>(ts);
    return s;
  };
  return b;
}

// Registers every row with the shell's command registry. The rows and the context must outlive
// the registry's use of them.
void register_rows(Context& ctx, std::span<const Row> rows, platform::CommandRegistry& registry);

}  // namespace velmo::desktop::commands
