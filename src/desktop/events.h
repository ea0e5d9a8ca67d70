#pragma once

// The ten named events the native side sends the page, their payloads, and the four small
// records of the shell's own that events, channels and command answers carry.
//
// An event goes to every page listener of its name; one the page cannot take (no page, a page
// reloading) is dropped, never queued, and never fails the sender. Senders name events by
// `Event`, never by text, so the page's list (`EVENT_NAMES` in the generated TypeScript) and the
// senders cannot drift apart.

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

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

// Every event, in the order the page's list gives them.
inline constexpr std::array kEvents{
    Event::RuntimeProgress,
    Event::HubAuthProgress,
    Event::LogoutProgress,
    Event::ServiceProgress,
    Event::ChatgptDesktopDownloadProgress,
    Event::ChatgptDesktopInstallProgress,
    Event::ClaudeDesktopDownloadProgress,
    Event::HubAuthChanged,
    Event::HubAuthError,
    Event::ApplyKeyRequest,
};

constexpr std::string_view event_name(Event event) {
  switch (event) {
    case Event::RuntimeProgress:
      return "runtime-progress";
    case Event::HubAuthProgress:
      return "hub-auth-progress";
    case Event::LogoutProgress:
      return "logout-progress";
    case Event::ServiceProgress:
      return "service-progress";
    case Event::ChatgptDesktopDownloadProgress:
      return "chatgpt-desktop-download-progress";
    case Event::ChatgptDesktopInstallProgress:
      return "chatgpt-desktop-install-progress";
    case Event::ClaudeDesktopDownloadProgress:
      return "claude-desktop-download-progress";
    case Event::HubAuthChanged:
      return "hub-auth-changed";
    case Event::HubAuthError:
      return "hub-auth-error";
    case Event::ApplyKeyRequest:
      return "apply-key-request";
  }
  return {};
}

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

static_assert([] {
  for (Event e : kEvents) {
    if (!is_event_name(event_name(e))) return false;
  }
  return true;
}());

// The payload type of each event: a progress record, a download record, a bare string (the text
// to show) or null.
template <Event E>
struct EventPayload {
  using Type = RuntimeProgress;
};
template <>
struct EventPayload<Event::ChatgptDesktopDownloadProgress> {
  using Type = installer::DownloadProgress;
};
template <>
struct EventPayload<Event::ClaudeDesktopDownloadProgress> {
  using Type = installer::DownloadProgress;
};
template <>
struct EventPayload<Event::HubAuthChanged> {
  using Type = std::nullptr_t;
};
template <>
struct EventPayload<Event::ApplyKeyRequest> {
  using Type = std::nullptr_t;
};
template <>
struct EventPayload<Event::HubAuthError> {
  using Type = std::string;
};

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
