/*
 * The page's hub reads all go through two templates: with_refresh loads the stored session and
 * makes the call with its access token, and when the hub answers SessionExpired it passes that
 * same session to refresh_then, which refreshes once and makes the call again. Each caller chooses
 * whether a refused refresh forgets the stored session, and only the key-list paths choose to.
 * Every outcome, a second refusal included, is returned unchanged.
 */
#include "desktop/commands/account_commands.h"

#include <optional>

#include "desktop/app_state.h"
#include "desktop/hub_session.h"
#include "hub/auth.h"

namespace velmo::desktop {

namespace {

// What a failed refresh does to the stored session.
enum class OnRefusedRefresh { KeepSession, ForgetSession };

// The refresh of `refused` and `call(access_token)` once more with the new token, its outcome
// answered unchanged (a second refusal included).
template <typename Call>
auto refresh_then(const HubClient& client, const HubSession& refused, OnRefusedRefresh on_refused,
                  Call call) -> decltype(call(std::string_view())) {
  Result<HubSession> refreshed = refresh_hub_session(client, refused);
  if (!refreshed.has_value()) {
    // Only a SessionExpired refusal under ForgetSession leads to forgetting the session, and it is
    // handed the refused session. Network or store failures leave it stored.
    if (on_refused == OnRefusedRefresh::ForgetSession && refreshed.error().is_session_expired()) {
      forget_refused_session(refused);
    }
    // A failed refresh answers the command with its own error, and the call is not tried again.
    return refreshed.error();
  }
  return call(refreshed->access_token);
}

// `call(access_token)` with the stored session; a refused token goes to `refresh_then`.
template <typename Call>
auto with_refresh(const HubClient& client, OnRefusedRefresh on_refused, Call call)
    -> decltype(call(std::string_view())) {
  const std::optional<HubSession> session = auth::load_session();
  // With no stored session the command fails as SessionExpired without any request.
  if (!session.has_value()) return AppError::session_expired();
  auto first = call(session->access_token);
  // A success, or any error other than SessionExpired, is returned at once. Only a refused token
  // gets the single refresh.
  if (first.has_value() || !first.error().is_session_expired()) return first;
  return refresh_then(client, *session, on_refused, call);
}

// The lambda captures the client by reference, so it must not outlive `client`.
auto list_keys_of(const HubClient& client) {
  return [&client](std::string_view token) { return client.list_keys(token); };
}

}  // namespace

Result<KeyList> list_keys_with_refresh(const HubClient& client) {
  return with_refresh(client, OnRefusedRefresh::ForgetSession, list_keys_of(client));
}

Result<KeyList> refresh_and_list(const HubClient& client, const HubSession& refused) {
  return refresh_then(client, refused, OnRefusedRefresh::ForgetSession, list_keys_of(client));
}

// KeepSession means a refused refresh here leaves the stored session in place, and the user stays
// signed in.
Result<AccountProfile> account_profile(Context&, AppState& state) {
  return with_refresh(state.hub_client, OnRefusedRefresh::KeepSession,
                      [&](std::string_view token) { return state.hub_client.profile(token); });
}

Result<std::vector<Announcement>> list_announcements(Context&, AppState& state) {
  return with_refresh(state.hub_client, OnRefusedRefresh::KeepSession, [&](std::string_view token) {
    return state.hub_client.announcements(token);
  });
}

Result<void> mark_announcement_read(Context&, AppState& state, std::int64_t id) {
  return with_refresh(state.hub_client, OnRefusedRefresh::KeepSession, [&](std::string_view token) {
    return state.hub_client.mark_announcement_read(token, id);
  });
}

Result<KeyList> list_api_keys(Context&, AppState& state) {
  return list_keys_with_refresh(state.hub_client);
}

}  // namespace velmo::desktop
