#pragma once

#include <string>
#include <string_view>

namespace velmo::platform::gtk {

// The name of the script message handler the bridge posts commands to.
inline constexpr const char* kMessageHandler = "velmo";

// The script the shell injects at the start of every document of the main frame. It posts each
// command as {frame: `frame_key`, message: <JSON text>}; the key lives only inside the script,
// so the shell can tell the main frame's messages from those a child frame posts through its
// own `window.webkit`. `frame_key` must be plain letters and digits. The script defines the
// frozen object `window.__VELMO_IPC__` that the page's own client builds on:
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
std::string bridge_script(std::string_view frame_key);

}  // namespace velmo::platform::gtk
