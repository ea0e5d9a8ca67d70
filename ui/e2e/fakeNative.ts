// The native side the browser tests put in place of the window's bridge: it answers from a
// table, logs every call, sends events and channel messages on request, and records every
// content-security-policy violation the page reports. Runs inside the page, so it is one
// self-contained function.

export type FakeAnswer = { value: unknown } | { error: string } | { hold: true };

export interface FakeSpec {
  answers: Record<string, FakeAnswer>;
  storage: Record<string, string>;
  // Every use of local storage throws, as in a browser that denies it.
  storageThrows: boolean;
}

export interface FakeCall {
  cmd: string;
  args: Record<string, unknown>;
}

export interface FakeControls {
  calls: FakeCall[];
  violations: string[];
  emit(event: string, payload: unknown): void;
  message(channel: number, message: unknown): void;
  release(cmd: string, answer: FakeAnswer): void;
  answer(cmd: string, answer: FakeAnswer): void;
}

declare global {
  interface Window {
    __fake: FakeControls;
  }
}

export function installFakeNative(spec: FakeSpec): void {
  const copy = (value: unknown) => (value === undefined ? undefined : JSON.parse(JSON.stringify(value)));
  const answers: Record<string, FakeAnswer> = { ...spec.answers };
  const calls: FakeCall[] = [];
  const violations: string[] = [];
  const channels: ((message: unknown) => void)[] = [];
  const held: { cmd: string; resolve: (v: unknown) => void; reject: (e: unknown) => void }[] = [];
  const listeners = new Map<string, Map<number, (message: unknown) => void>>();
  let nextId = 1;

  try {
    window.localStorage.clear();
    for (const [key, value] of Object.entries(spec.storage)) window.localStorage.setItem(key, value);
  } catch {
    // a page without storage starts from the defaults
  }
  if (spec.storageThrows) {
    Object.defineProperty(window, "localStorage", {
      configurable: true,
      get() {
        throw new DOMException("The operation is insecure.", "SecurityError");
      },
    });
  }
  document.addEventListener("securitypolicyviolation", (event) => {
    violations.push(`${event.violatedDirective} ${event.blockedURI}`);
  });

  function settle(answer: FakeAnswer, resolve: (v: unknown) => void, reject: (e: unknown) => void) {
    if ("error" in answer) reject(answer.error);
    else if ("value" in answer) resolve(copy(answer.value));
  }

  function Channel(this: { id: number }, onmessage: (message: unknown) => void) {
    this.id = channels.length;
    channels.push(onmessage);
  }
  Channel.prototype.toJSON = function (this: { id: number }) {
    return { __velmoChannel: this.id };
  };

  function invoke(cmd: string, args?: unknown): Promise<unknown> {
    calls.push({ cmd, args: copy(args ?? {}) });
    const answer = answers[cmd];
    if (!answer) return Promise.reject(`unknown command: ${cmd}`);
    return new Promise((resolve, reject) => {
      if ("hold" in answer) held.push({ cmd, resolve, reject });
      else settle(answer, resolve, reject);
    });
  }

  function listen(event: string, handler: (message: unknown) => void) {
    const id = nextId++;
    let handlers = listeners.get(event);
    if (!handlers) listeners.set(event, (handlers = new Map()));
    handlers.set(id, handler);
    return Promise.resolve(() => handlers.delete(id));
  }

  window.__fake = {
    calls,
    violations,
    emit(event, payload) {
      for (const [id, handler] of [...(listeners.get(event) ?? [])]) {
        handler({ event, id, payload: copy(payload) });
      }
    },
    message(channel, message) {
      channels[channel](copy(message));
    },
    release(cmd, answer) {
      const index = held.findIndex((h) => h.cmd === cmd);
      if (index < 0) throw new Error(`no held call of ${cmd}`);
      const [call] = held.splice(index, 1);
      settle(answer, call.resolve, call.reject);
    },
    answer(cmd, answer) {
      answers[cmd] = answer;
    },
  };
  Object.defineProperty(window, "__VELMO_IPC__", {
    value: Object.freeze({ invoke, listen, Channel }),
    enumerable: false,
    configurable: false,
    writable: false,
  });
}
