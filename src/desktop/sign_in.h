#pragma once

// Signing in and out of the hub, each with the remote-agent role of this computer.
//
// Sign-in tries the stored session first and connects; only when the hub no longer accepts it
// does it open the hub's sign-in page in the browser, wait for the callback link, exchange the
// code for a session, store it and connect, all in the same call. Sign-out stops the background
// service before anything else, so the service never runs without credentials, then removes
// the access key, ends the session at the hub (best effort, at most 5 s) and locally, and stops
// pointing ChatGPT at the bridge.
//
// The command rows hold the locks: sign-in tries the login lock, sign-out tries it and then
// waits for the operation lock; the connection takes the operation lock itself.

#include <chrono>
#include <string>

#include "core/error.h"
#include "desktop/events.h"
#include "desktop/overview.h"
#include "desktop/page_records.h"

namespace velmo::desktop {

class AppState;
class Context;

// How long sign-out waits for the hub to end the session; the hub client's own limit is 30 s.
inline constexpr std::chrono::seconds kHubLogoutLimit{5};

// Command bodies.
//
// True once signed in and connected; false when the browser wait was cancelled (or replaced).
// A `locale` other than "zh", "zh-Hant" or "en" is Invalid "Unsupported interface language."
// before anything else happens. The connection's and this command's step texts go to
// `progress`; the window comes to the front once the browser has called back.
Result<bool> begin_hub_login(Context& ctx, AppState& state, std::string locale,
                             page::Channel<LoginProgress> progress);
// Ends a waiting sign-in; whether one was waiting.
Result<bool> cancel_hub_login(Context& ctx, AppState& state);
// The status afterwards, built with the service state the sign-out learnt and a signed-out
// account. Texts as "logout-progress".
Result<Overview> logout_account(Context& ctx, AppState& state);

}  // namespace velmo::desktop
