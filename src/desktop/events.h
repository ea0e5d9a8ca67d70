#pragma once

// The ten named events the native side sends the page, their payloads, and the four small
// records of the shell's own that events, channels and command answers carry.
//
// An event goes to every page listener of its name; one the page cannot take (no page, a page
// reloading) is dropped, never queued, and never fails the sender. Senders name events by
// `Event`, never by text, so the page's list (`EVENT_NAMES` in the generated TypeScript) and the
// senders cannot drift apart.

#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "desktop/page_records.h"
#include "desktop_apps/installer.h"
#include "platform/shell_app.h"

namespace velmo::desktop {

// One step text of a long operation.
struct RuntimeProgress {
  std::string message;
};

// One step of the sign-in, over the sign-in command's own channel.
struct LoginProgress {
  std::string message;
  // True only for the step that waits for the user in the browser.
  bool waiting_for_browser = false;
};

struct CodexVersions {
  std::optional<std::string> version;
  std::optional<std::string> running_version;  // never known: always null
};

struct ClaudeCodeInfo {
  std::optional<std::string> path;
  std::optional<std::string> version;
  bool bundled_with_desktop = false;
};

// The events by name in code; `kEventList` below says what each one is.
enum class Event {
  RuntimeProgress,
  HubAuthProgress,
  LogoutProgress,
  ServiceProgress,
  ChatgptDesktopDownloadProgress,
  ChatgptDesktopInstallProgress,
  ClaudeDesktopDownloadProgress,
  HubAuthChanged,
  HubAuthError,
  ApplyKeyRequest,
};

// One event: the name the page listens to and the type of its payload (a progress record, a
// download record, a bare string with the text to show, or null).
template <Event E, typename Payload>
struct EventEntry {
  static constexpr Event kEvent = E;
  using Type = Payload;
  std::string_view name;
};

// Every event, in the order of `Event`, which is also the order of the page's list. The names,
// the payload types, `kEvents` and the page's generated types (`Events`, `EVENT_NAMES`) all come
// from here.
inline constexpr std::tuple kEventList{
    EventEntry<Event::RuntimeProgress, RuntimeProgress>{"runtime-progress"},
    EventEntry<Event::HubAuthProgress, RuntimeProgress>{"hub-auth-progress"},
    EventEntry<Event::LogoutProgress, RuntimeProgress>{"logout-progress"},
    EventEntry<Event::ServiceProgress, RuntimeProgress>{"service-progress"},
    EventEntry<Event::ChatgptDesktopDownloadProgress, installer::DownloadProgress>{
        "chatgpt-desktop-download-progress"},
    EventEntry<Event::ChatgptDesktopInstallProgress, RuntimeProgress>{
        "chatgpt-desktop-install-progress"},
    EventEntry<Event::ClaudeDesktopDownloadProgress, installer::DownloadProgress>{
        "claude-desktop-download-progress"},
    EventEntry<Event::HubAuthChanged, std::nullptr_t>{"hub-auth-changed"},
    EventEntry<Event::HubAuthError, std::string>{"hub-auth-error"},
    EventEntry<Event::ApplyKeyRequest, std::nullptr_t>{"apply-key-request"},
};

inline constexpr std::size_t kEventCount = std::tuple_size_v<decltype(kEventList)>;

// Every event, in the list's order.
inline constexpr std::array<Event, kEventCount> kEvents = std::apply(
    [](const auto&... entry) {
      return std::array<Event, kEventCount>{std::remove_cvref_t<decltype(entry)>::kEvent...};
    },
    kEventList);

constexpr std::string_view event_name(Event event) {
  constexpr auto names = std::apply(
      [](const auto&... entry) { return std::array<std::string_view, kEventCount>{entry.name...}; },
      kEventList);
  return names[static_cast<std::size_t>(event)];
}

template <Event E>
struct EventPayload {
  using Type =
      typename std::tuple_element_t<static_cast<std::size_t>(E), decltype(kEventList)>::Type;
};

// A name the shell's event system takes: letters, digits, "-", "/", ":" and "_".
constexpr bool is_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool digit = c >= '0' && c <= '9';
    if (!letter && !digit && c != '-' && c != '/' && c != ':' && c != '_') return false;
  }
  return true;
}

namespace detail {

// Whether `V` is one of its enumeration's named values. The compiler spells a named value by its
// name in the function's signature and any other value as a cast, "(Enum)N" (g++ and clang
// alike); this is how `kEventList` is checked against `Event` without a third copy of either.
template <auto V>
constexpr bool is_named_enumerator() {
  constexpr std::string_view signature = __PRETTY_FUNCTION__;
  constexpr std::size_t at = signature.find("V = ");
  static_assert(at != std::string_view::npos, "unknown spelling of a template argument");
  return signature[at + 4] != '(';
}

template <std::size_t... I>
constexpr bool lists_every_event(std::index_sequence<I...>) {
  // Entry I is event I, and no event follows the last entry (the values count up from 0).
  return ((std::tuple_element_t<I, decltype(kEventList)>::kEvent == static_cast<Event>(I)) &&
          ...) &&
         (is_named_enumerator<static_cast<Event>(I)>() && ...) &&
         !is_named_enumerator<static_cast<Event>(sizeof...(I))>();
}

}  // namespace detail

static_assert(detail::lists_every_event(std::make_index_sequence<kEventCount>()),
              "kEventList must hold each Event once, in the enumeration's order");
static_assert(std::ranges::all_of(kEvents, [](Event e) { return is_event_name(event_name(e)); }),
              "an event name the shell does not take");

template <Event E>
void emit(platform::AppHandle& app, const typename EventPayload<E>::Type& payload) {
  app.emit(event_name(E), page::value(payload));
}

// The step senders of the long operations; any thread may call them.
void emit_auth_progress(platform::AppHandle& app, std::string_view message);
void emit_logout_progress(platform::AppHandle& app, std::string_view message);
void emit_service_progress(platform::AppHandle& app, std::string_view message);
// What the runtime installation is handed as its progress callback.
void emit_runtime_progress(platform::AppHandle& app, std::string_view message);

}  // namespace velmo::desktop

namespace velmo::page {

template <>
struct Fields<desktop::RuntimeProgress> {
  static constexpr std::string_view kName = "RuntimeProgress";
  static constexpr std::tuple kFields{field("message", &desktop::RuntimeProgress::message)};
};

template <>
struct Fields<desktop::LoginProgress> {
  static constexpr std::string_view kName = "LoginProgress";
  static constexpr std::tuple kFields{
      field("message", &desktop::LoginProgress::message),
      field("waitingForBrowser", &desktop::LoginProgress::waiting_for_browser),
  };
};

template <>
struct Fields<desktop::CodexVersions> {
  static constexpr std::string_view kName = "CodexVersions";
  static constexpr std::tuple kFields{
      field("version", &desktop::CodexVersions::version),
      field("runningVersion", &desktop::CodexVersions::running_version),
  };
};

template <>
struct Fields<desktop::ClaudeCodeInfo> {
  static constexpr std::string_view kName = "ClaudeCodeInfo";
  static constexpr std::tuple kFields{
      field("path", &desktop::ClaudeCodeInfo::path),
      field("version", &desktop::ClaudeCodeInfo::version),
      field("bundledWithDesktop", &desktop::ClaudeCodeInfo::bundled_with_desktop),
  };
};

}  // namespace velmo::page
