#pragma once

// The one error type of the application and the result type every fallible function returns.
// An AppError's display text is what the user sees; the page receives it as one JSON string.

#include <cerrno>
#include <expected>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace velmo {

class AppError {
 public:
  // The order is part of the contract: it is the order the variants are documented in.
  enum class Kind {
    Invalid,
    Auth,
    SessionExpired,
    Keychain,
    Hub,
    Component,
    Service,
    DesktopApp,
    StateUnavailable,
    Io,
    Http,
    Json,
  };

  static AppError invalid(std::string message) { return {Kind::Invalid, std::move(message)}; }
  static AppError auth(std::string message) { return {Kind::Auth, std::move(message)}; }
  static AppError session_expired() { return {Kind::SessionExpired, {}}; }
  static AppError keychain(std::string message) { return {Kind::Keychain, std::move(message)}; }
  static AppError hub(std::string message) { return {Kind::Hub, std::move(message)}; }
  static AppError component(std::string message) { return {Kind::Component, std::move(message)}; }
  static AppError service(std::string message) { return {Kind::Service, std::move(message)}; }
  static AppError desktop_app(std::string message) {
    return {Kind::DesktopApp, std::move(message)};
  }
  static AppError state_unavailable() { return {Kind::StateUnavailable, {}}; }

  // Wrapped lower-level errors: `detail` is the wrapped error's own text.
  static AppError io(std::string detail) { return {Kind::Io, std::move(detail)}; }
  static AppError io(const std::error_code& ec) { return {Kind::Io, ec.message()}; }
  // From an errno value, as the system describes it ("No such file or directory").
  static AppError io_errno(int err) { return io(std::error_code(err, std::generic_category())); }
  static AppError http(std::string detail) { return {Kind::Http, std::move(detail)}; }
  static AppError json(std::string detail) { return {Kind::Json, std::move(detail)}; }

  Kind kind() const { return m_kind; }
  bool is_session_expired() const { return m_kind == Kind::SessionExpired; }

  // The message of a message variant, or the wrapped error's own text; empty for the two
  // fixed-text variants.
  const std::string& detail() const { return m_detail; }

  // The text the user sees.
  std::string display() const;

  // The page's form of a failed command: the display text as one JSON string.
  std::string to_json() const;

  friend bool operator==(const AppError&, const AppError&) = default;

 private:
  AppError(Kind kind, std::string detail) : m_kind(kind), m_detail(std::move(detail)) {}

  Kind m_kind;
  std::string m_detail;
};

// Writes `prefix` and the error's display text as one line to standard error, and gives the exit
// code of a start that failed: 1.
int report_failure(std::string_view prefix, const AppError& error);

// A dropped Result fails the -Werror build; `if (r)` on a Result<bool> tests success, not the
// value, so prefer an enum to Result<bool>.
template <typename T>
class [[nodiscard]] Result : public std::expected<T, AppError> {
 public:
  using Base = std::expected<T, AppError>;
  using Base::Base;

  Result(AppError error) : Base(std::unexpect, std::move(error)) {}  // NOLINT: implicit by design
  Result(std::unexpected<AppError> error) : Base(std::move(error)) {}

  // `if (r)` on a Result<std::optional<T>> or Result<bool> reads like a test of the value but
  // tests success: ask has_value() instead.
  explicit operator bool() const = delete;
};

template <>
class [[nodiscard]] Result<void> : public std::expected<void, AppError> {
 public:
  using Base = std::expected<void, AppError>;
  using Base::Base;

  Result() : Base() {}
  Result(AppError error) : Base(std::unexpect, std::move(error)) {}  // NOLINT: implicit by design
  Result(std::unexpected<AppError> error) : Base(std::move(error)) {}

  explicit operator bool() const = delete;
};

inline Result<void> ok() {
  return {};
}

namespace detail {
[[noreturn]] void must_failed(const AppError& error, const char* expr, const char* file, int line);
}  // namespace detail

}  // namespace velmo

#define VELMO_CONCAT_INNER(a, b) a##b
#define VELMO_CONCAT(a, b) VELMO_CONCAT_INNER(a, b)

#define VELMO_TRY_IMPL(tmp, expr)                                           \
  __extension__({                                                           \
    auto&& tmp = (expr);                                                    \
    if (!tmp.has_value()) return ::velmo::AppError(std::move(tmp).error()); \
    *std::move(tmp);                                                        \
  })

// Evaluates a Result; on failure returns its error from the enclosing function, otherwise
// yields the value (or nothing for Result<void>).
#define VELMO_TRY(expr) VELMO_TRY_IMPL(VELMO_CONCAT(velmo_try_tmp_, __COUNTER__), expr)

#define VELMO_MUST_IMPL(tmp, expr)                                                              \
  __extension__({                                                                               \
    auto&& tmp = (expr);                                                                        \
    if (!tmp.has_value()) ::velmo::detail::must_failed(tmp.error(), #expr, __FILE__, __LINE__); \
    *std::move(tmp);                                                                            \
  })

// For results that cannot fail unless the program itself is wrong: aborts with the error.
#define VELMO_MUST(expr) VELMO_MUST_IMPL(VELMO_CONCAT(velmo_must_tmp_, __COUNTER__), expr)
