/*
 * Reads, refreshes and clears the stored hub session, each under HUB_REFRESH. current_hub_session
 * refreshes whenever a refresh token is stored. refresh_hub_session first compares access tokens,
 * so it can reuse what a concurrent caller already stored. clear_hub_session waits for a refresh
 * that holds the lock.
 */
#include "desktop/hub_session.h"

#include <mutex>

#include "desktop/locks.h"
#include "hub/auth.h"

namespace velmo::desktop {

Result<HubSession> current_hub_session(const HubClient& client) {
  std::scoped_lock lock(locks::HUB_REFRESH);
  std::optional<HubSession> stored = auth::load_session();
  if (!stored.has_value()) return AppError::session_expired();
  // With no refresh token, the stored session is returned unrefreshed.
  if (!stored->refresh_token.has_value()) return *stored;
  Result<HubSession> refreshed = client.refresh(*stored->refresh_token);
  if (!refreshed.has_value()) {
    // Only an expired-session refusal clears the store; any other error leaves it for the next
    // attempt.
    if (refreshed.error().is_session_expired()) auth::clear_session();
    return refreshed.error();
  }
  VELMO_TRY(auth::save_session(*refreshed));
  return refreshed;
}

Result<HubSession> refresh_hub_session(const HubClient& client, const HubSession& stale) {
  std::scoped_lock lock(locks::HUB_REFRESH);
  std::optional<HubSession> stored = auth::load_session();
  if (!stored.has_value()) return AppError::session_expired();
  // A different stored access token means another caller refreshed or signed in meanwhile; handing
  // that session back avoids a second refresh.
  if (stored->access_token != stale.access_token) return *stored;
  if (!stale.refresh_token.has_value()) return AppError::session_expired();
  HubSession refreshed = VELMO_TRY(client.refresh(*stale.refresh_token));
  // A sign-out that did not wait for this refresh has cleared the store meanwhile.
  if (!auth::load_session().has_value()) return AppError::session_expired();
  VELMO_TRY(auth::save_session(refreshed));
  return refreshed;
}

void clear_hub_session() {
  std::scoped_lock lock(locks::HUB_REFRESH);
  auth::clear_session();
}

}  // namespace velmo::desktop
