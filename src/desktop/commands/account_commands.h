#pragma once

// The page's reads of the signed-in user's hub data: profile, announcements (and marking one
// read) and API keys. Each is one hub call with the stored session's access token; when the hub
// refuses the token, the session is refreshed once (desktop/hub_session.h) and the call made
// once more. Only the key list forgets a session, and only one the hub has turned down: a
// refresh that fails for any other reason (the network, a hub error, the credential store)
// leaves the user signed in.

#include <cstdint>
#include <vector>

#include "core/error.h"
#include "desktop/page_records.h"
#include "hub/hub.h"
#include "hub/hub_records.h"

namespace velmo::desktop {

class AppState;
class Context;

// The key list with one refresh: no stored session is SessionExpired without a request; a
// refused token is refreshed (`refresh_and_list`) and the list asked for once more.
Result<KeyList> list_keys_with_refresh(const HubClient& client);
// The refresh of `refused` and the second request. A refresh the hub turns down
// (SessionExpired) deletes the stored session first, unless a newer one was stored meanwhile.
Result<KeyList> refresh_and_list(const HubClient& client, const HubSession& refused);

// Command bodies.
Result<AccountProfile> account_profile(Context& ctx, AppState& state);
Result<std::vector<Announcement>> list_announcements(Context& ctx, AppState& state);
Result<void> mark_announcement_read(Context& ctx, AppState& state, std::int64_t id);
Result<KeyList> list_api_keys(Context& ctx, AppState& state);

}  // namespace velmo::desktop
