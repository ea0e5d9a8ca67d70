#pragma once

// The remote-agent connection: brings this computer, from whatever state it is in, to a
// connected remote agent, in a fixed order: the runtime release (installed or upgraded, with a
// running service stopped first and put back after), the ChatGPT bridge for future launches,
// a fresh hub session, the agent credential (the hub's, the local one uploaded, or a new
// identity from the relay), and the background service. It holds the operation lock from its
// first text to its end, stops at the first failure and returns it unchanged; nothing done
// before is undone, so the next connection completes what an interrupted one left.
//
// Two callers differ only in where the step texts go: the start-up task sends them as
// "hub-auth-progress" events, the sign-in command over its own channel. The runtime
// installer's texts go as "runtime-progress" events for both.

#include <functional>
#include <string_view>

#include "core/error.h"

namespace velmo::desktop {

class AppState;
class Context;

// Takes one step text; a text that cannot be delivered is dropped.
using ProgressSink = std::function<void(std::string_view message)>;

// The start-up form's sink: each text as "hub-auth-progress".
ProgressSink auth_progress_sink(Context& ctx);

// Waits for the operation lock itself; the caller holds no lock but, for sign-in, the login
// lock.
Result<void> connect_remote_agent(Context& ctx, AppState& state, const ProgressSink& progress);

}  // namespace velmo::desktop
