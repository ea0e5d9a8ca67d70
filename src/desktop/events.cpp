/*
 * Four senders that wrap a step text in a RuntimeProgress record and emit it under their own
 * event. Each copies the view into an owned string before emitting it.
 */
#include "desktop/events.h"

namespace velmo::desktop {

void emit_auth_progress(platform::AppHandle& app, std::string_view message) {
  // The event picks the payload type at compile time, so a payload of another type does not
  // compile.
  emit<Event::HubAuthProgress>(app, RuntimeProgress{std::string(message)});
}

void emit_logout_progress(platform::AppHandle& app, std::string_view message) {
  emit<Event::LogoutProgress>(app, RuntimeProgress{std::string(message)});
}

void emit_service_progress(platform::AppHandle& app, std::string_view message) {
  emit<Event::ServiceProgress>(app, RuntimeProgress{std::string(message)});
}

void emit_runtime_progress(platform::AppHandle& app, std::string_view message) {
  emit<Event::RuntimeProgress>(app, RuntimeProgress{std::string(message)});
}

}  // namespace velmo::desktop
