#pragma once

#include <string_view>

namespace velmo::platform::gtk {

// The name of the script message handler the bridge posts commands to.
inline constexpr const char* kMessageHandler = "velmo";

// The script the shell injects at the start of every document of the main frame. It defines
// the frozen object `window.__VELMO_IPC__` that the page's own client builds on:
//
//   invoke(cmd, args) -> Promise      one native command; `args` is a JSON object (default
//                                     {}). Resolves with the JSON answer or rejects with one
//                                     string (the error's display text or the shell's text).
//   listen(event, handler) -> Promise<() => void>
//                                     subscribes `handler` to a native event; it receives
//                                     {event, id, payload}. The promise gives the function
//                                     that ends the subscription.
//   new Channel(onmessage)            a per-call progress channel; pass it among the
//                                     arguments of one invoke and its messages reach
//                                     `onmessage` (replaceable) in the order sent.
//
// `__event` and `__channel` are the shell's entry points for delivery.
std::string_view bridge_script();

}  // namespace velmo::platform::gtk
