#pragma once

// The stored hub session, as far as it may have to be refreshed. Every read, refresh and save
// here runs under `HUB_REFRESH` (desktop/locks.h), so at most one such sequence runs at a time
// in the process, and a caller that comes second uses what the first one stored instead of
// refreshing again.

#include "core/error.h"
#include "hub/hub.h"
#include "hub/hub_records.h"

namespace velmo::desktop {

// The session the remote-agent connection works with: the stored one, refreshed first whenever
// it carries a refresh token. None stored: SessionExpired. The hub refusing the refresh (401)
// deletes the stored session and answers SessionExpired; other failures keep it.
Result<HubSession> current_hub_session(const HubClient& client);

// A session newer than `stale`, the one a caller used for a request the hub answered with
// SessionExpired: the stored session when another caller (or a sign-in) has replaced `stale`
// meanwhile; otherwise one refreshed with `stale`'s refresh token and stored. Failures keep the
// store as it is. Nothing stored (signed out), also when that happens while the refresh is in
// flight: SessionExpired, and nothing is stored, so a request of a signed-out user never signs
// the user back in.
Result<HubSession> refresh_hub_session(const HubClient& client, const HubSession& stale);

// Deletes the stored session once no refresh is in flight; for sign-out.
void clear_hub_session();

}  // namespace velmo::desktop
