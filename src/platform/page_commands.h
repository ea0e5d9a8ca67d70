#pragma once

// A page command described once: its body, a plain function, bound to the page keys of its
// arguments in reading order. The binding reads the arguments (page_types.h's `read`), runs the
// body and writes its answer (`value`), and gives the command's TypeScript form from the same
// types, so what the page is typed with is what the native side reads and writes.
//
//   Result<Answer> body(Target& target, Arg1 a1, Arg2 a2, ...);
//   {"updater:install", Runs::Away, bind<&install>("rid")}
//
// The argument types are page types (strings, numbers, booleans, enumerations, records, forms)
// or `Channel<Message>`; the answer is any page type, `void` answering null. An argument is
// required: absent is the shell's missing-argument text; null, a wrong JSON type or a value
// outside its set is its invalid-argument text with the reader's reason. An argument of an
// optional type alone may be left out, which reads as none, like null.
//
// The application's dispatcher (desktop/commands/dispatcher.h) binds its own bodies, which
// take the application's context, through the same readers and forms; the shell's own
// commands and the self-updater's are rows of `Row` (below).

#include <array>
#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/error.h"
#include "platform/page_types.h"
#include "platform/shell_commands.h"

namespace velmo::page {

inline constexpr std::size_t kMaxArguments = 4;

// A body with its arguments read, ready to run and write its answer.
using Prepared = std::move_only_function<Result<Json>()>;

// A command's page form: its arguments, in reading order, and its answer.
struct Argument {
  std::string key;
  std::string type;
  // The page may leave it out.
  bool optional = false;
};
struct Signature {
  std::vector<Argument> arguments;
  std::string answer;
};

// Reads one page argument, as the header says.
template <typename T>
Result<T> read_argument(const platform::CommandCall& call, std::string_view key) {
  if constexpr (kIsChannel<T>) {
    auto sender = VELMO_TRY(call.channel(key));
    return T(std::move(sender));
  } else {
    const auto& args = call.args();
    auto it = args.find(key);
    if (it == args.end()) {
      if constexpr (kIsOptional<T>) {
        return T();
      } else {
        return AppError::invalid(platform::shell_text::missing_argument(call.name(), key));
      }
    }
    auto read_value = read<T>(*it);
    if (!read_value.has_value()) {
      return AppError::invalid(
          platform::shell_text::invalid_argument(call.name(), key, read_value.error().detail()));
    }
    return std::move(*read_value);
  }
}

namespace detail {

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

template <typename Tuple, std::size_t... I>
std::vector<Argument> arguments(TypeScript& ts, const std::string_view* keys,
                                std::index_sequence<I...>) {
  return {Argument{std::string(keys[I]), ts.type<std::tuple_element_t<I, Tuple>>(),
                   kIsOptional<std::tuple_element_t<I, Tuple>>}...};
}

}  // namespace detail

// Reads the arguments of a tuple type under `keys`, in order; the first failure ends the read.
template <typename Tuple>
Result<Tuple> read_arguments(const platform::CommandCall& call, const std::string_view* keys) {
  return detail::ArgumentReader<Tuple>::read(call, keys);
}

// The page form of a body's result: null for `void`.
template <typename R>
Result<Json> answer(Result<R> result) {
  if (!result.has_value()) return result.error();
  if constexpr (std::is_void_v<R>) {
    return Json(nullptr);
  } else {
    return value(*result);
  }
}

// The page form of a command whose arguments are `Arguments` (a tuple) under `keys`, answering
// `Answer`, declaring the types it reaches.
template <typename Arguments, typename Answer>
Signature signature(TypeScript& ts, const std::string_view* keys) {
  Signature s;
  s.arguments = detail::arguments<Arguments>(
      ts, keys, std::make_index_sequence<std::tuple_size_v<Arguments>>());
  if constexpr (std::is_void_v<Answer>) {
    s.answer = "null";
  } else {
    s.answer = ts.type<Answer>();
  }
  return s;
}

// A body that acts on `Target`.
template <typename Target>
struct Binding {
  std::array<std::string_view, kMaxArguments> keys{};
  // Reads the page arguments under `keys` (the row's, in order) and binds them to the body.
  Result<Prepared> (*prepare)(Target& target, const platform::CommandCall& call,
                              const std::string_view* keys) = nullptr;
  // The row's page form, declaring the types it reaches.
  Signature (*describe)(TypeScript& ts, const std::string_view* keys) = nullptr;
};

namespace detail {

template <typename T>
using Arg = std::remove_cvref_t<T>;

template <typename F>
struct BodyTraits;

template <typename R, typename T, typename... A>
struct BodyTraits<Result<R> (*)(T&, A...)> {
  using Target = T;
  using Answer = R;
  using Arguments = std::tuple<Arg<A>...>;
};

template <auto Body>
Result<Prepared> prepare(typename BodyTraits<decltype(Body)>::Target& target,
                         const platform::CommandCall& call, const std::string_view* keys) {
  using Traits = BodyTraits<decltype(Body)>;
  auto read = VELMO_TRY(read_arguments<typename Traits::Arguments>(call, keys));
  return Prepared([&target, arguments = std::move(read)]() mutable -> Result<Json> {
    return answer(std::apply([&](auto&... a) { return Body(target, std::move(a)...); }, arguments));
  });
}

}  // namespace detail

// Binds `Body` to the page keys of its arguments, in reading order.
template <auto Body, typename... Keys>
constexpr Binding<typename detail::BodyTraits<decltype(Body)>::Target> bind(Keys... keys) {
  using Traits = detail::BodyTraits<decltype(Body)>;
  static_assert(sizeof...(Keys) == std::tuple_size_v<typename Traits::Arguments>,
                "one page key per argument of the body");
  static_assert(sizeof...(Keys) <= kMaxArguments);
  Binding<typename Traits::Target> b;
  b.keys = {std::string_view(keys)...};
  b.prepare = &detail::prepare<Body>;
  b.describe = &signature<typename Traits::Arguments, typename Traits::Answer>;
  return b;
}

// Where a row's body runs once the call is permitted and its arguments are read.
enum class Runs {
  // On the thread that delivers the call (the shell's main thread): short work only.
  Here,
  // Handed to the rows' executor with the call's reply.
  Away,
};

// One command of the shell's or the self-updater's.
template <typename Target>
struct Row {
  std::string_view name;
  Runs runs;
  Binding<Target> binding;
};

// Runs a job away from the calling thread; the job must run even when it is handed over during
// shutdown, or its call goes unanswered.
using Executor = std::function<void(std::move_only_function<void()>)>;
// Asked first on every call: the shell's permission list.
using Permission = std::function<Result<void>(const platform::CommandCall&)>;

// Registers every row with the registry. Each call is checked against `permitted`, then its
// arguments are read on the calling thread, then its body runs (here, or through `run`, which
// only rows that run away need); every call is answered exactly once. A row that runs away
// without `run` is refused, and then no row is registered.
template <typename Target>
Result<void> register_rows(platform::CommandRegistry& registry, std::span<const Row<Target>> rows,
                           std::shared_ptr<Target> target, Permission permitted, Executor run) {
  for (const Row<Target>& row : rows) {
    if (row.runs == Runs::Away && !run) {
      return AppError::invalid("the command " + std::string(row.name) +
                               " runs away from the calling thread, and no executor was given");
    }
  }
  for (const Row<Target>& row : rows) {
    registry.register_async_command(
        std::string(row.name),
        [row, target, permitted, run](platform::CommandCall call, platform::CommandReply reply) {
          if (auto allowed = permitted(call); !allowed.has_value()) {
            reply.fail(allowed.error());
            return;
          }
          auto body = row.binding.prepare(*target, call, row.binding.keys.data());
          if (!body.has_value()) {
            reply.fail(body.error());
            return;
          }
          if (row.runs == Runs::Here) {
            reply.answer((*body)());
            return;
          }
          // The job holds the target, so a body that outlives its registry still has it.
          run([target, body = std::move(*body), reply = std::move(reply)]() mutable {
            reply.answer(body());
          });
        });
  }
  return ok();
}

}  // namespace velmo::page
