/*
 * Builds the script that gives a page its bridge to the native side. The frame key is spliced
 * between two fixed pieces of JavaScript. The script installs a frozen, non-configurable
 * window.__VELMO_IPC__ object. Its invoke posts {frame, message} to the "velmo" message handler
 * and expects a JSON reply text holding ok with value or error. The native side delivers events
 * and channel messages by calling __event and __channel.
 */
#include "platform/shell/bridge_script.h"

namespace velmo::platform::gtk {

// The key ends up inside a JavaScript string literal and is sent back with every post, where
// post_frame_key checks its length before reading it.
std::string bridge_script(std::string_view frame_key) {
  // Kept free of anything the page could have replaced by the time it runs: it runs first,
  // and it captures what it needs before the page's own scripts exist.
  // The key is declared in the outer function, which the page can never reach, so not even the
  // source text of `invoke` shows it.
  static constexpr std::string_view kHead = R"JS((() => {
  "use strict";
  const frameKey = ")JS";
  // The script does nothing when window already has its own __VELMO_IPC__ or when the handler is
  // missing, so a second run keeps the first bridge. Channels and listeners draw ids from one
  // counter, and a Channel serializes as {__velmoChannel: id}, which names it for __channel.
  static constexpr std::string_view kBody = R"JS(";
  if (Object.prototype.hasOwnProperty.call(window, "__VELMO_IPC__")) return;
  const port = window.webkit && window.webkit.messageHandlers &&
      window.webkit.messageHandlers.velmo;
  if (!port) return;
  const post = port.postMessage.bind(port);
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const listeners = new Map();
  const channels = new Map();
  let nextId = 1;

  function Channel(onmessage) {
    if (!new.target) throw new TypeError("Channel must be created with new");
    const id = nextId++;
    this.onmessage = typeof onmessage === "function" ? onmessage : () => {};
    Object.defineProperty(this, "id", { value: id, enumerable: true });
    channels.set(id, (message) => this.onmessage(message));
  }
  Channel.prototype.toJSON = function () { return { __velmoChannel: this.id }; };
  Object.freeze(Channel.prototype);

  function invoke(cmd, args) {
    let body;
    try {
      body = stringify({ cmd: String(cmd), args: args === undefined ? {} : args });
    } catch (error) {
      return Promise.reject(String(error));
    }
    return post({ frame: frameKey, message: body }).then((text) => {
      const answer = parse(text);
      if (answer.ok) return answer.value;
      throw answer.error;
    }, (error) => {
      throw String(error && error.message ? error.message : error);
    });
  }

  function listen(event, handler) {
    const name = String(event);
    const id = nextId++;
    let handlers = listeners.get(name);
    if (!handlers) listeners.set(name, handlers = new Map());
    handlers.set(id, handler);
    return Promise.resolve(() => {
      const current = listeners.get(name);
      if (!current) return;
      current.delete(id);
      if (current.size === 0) listeners.delete(name);
    });
  }

  // A throwing handler must not keep the event from the others.
  function deliver(fn, value) {
    try {
      fn(value);
    } catch (error) {
      setTimeout(() => { throw error; });
    }
  }

  function __event(event, payload) {
    const handlers = listeners.get(event);
    if (!handlers) return;
    for (const [id, handler] of [...handlers]) deliver(handler, { event, id, payload });
  }

  function __channel(id, message) {
    const handler = channels.get(id);
    if (handler) deliver(handler, message);
  }

  Object.defineProperty(window, "__VELMO_IPC__", {
    value: Object.freeze({ invoke, listen, Channel: Object.freeze(Channel), __event, __channel }),
    enumerable: false, configurable: false, writable: false,
  });
})();
)JS";
  // The key is inserted verbatim, so it must hold no quote, backslash or line break: for example,
  // "abc" gives const frameKey = "abc";.
  return std::string(kHead) + std::string(frame_key) + std::string(kBody);
}

}  // namespace velmo::platform::gtk
