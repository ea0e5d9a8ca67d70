// The typed road to the shell's bridge global. The shell defines `window.__VELMO_IPC__` before
// any of the page's scripts run; it carries the frame's proof itself, so the page only ever
// calls through it and never builds messages of its own.
import type { Channel, Commands, PageEvents, ShellCommands } from "./types";

interface EventMessage {
  event: string;
  id: number;
  payload: unknown;
}

interface VelmoIpc {
  invoke(cmd: string, args?: unknown): Promise<unknown>;
  listen(event: string, handler: (message: EventMessage) => void): Promise<() => void>;
  Channel: new (onmessage: (message: unknown) => void) => object;
}

declare global {
  interface Window {
    __VELMO_IPC__?: VelmoIpc;
  }
}

// Calls are typed by the native tables: the application's commands, and the shell's own and the
// self-updater's, which the window's permissions grant.
export interface Bridge {
  invoke<K extends keyof Commands>(
    cmd: K,
    args: Commands[K]["args"],
  ): Promise<Commands[K]["answer"]>;
  invokeShell<K extends keyof ShellCommands>(
    cmd: K,
    args: ShellCommands[K]["args"],
  ): Promise<ShellCommands[K]["answer"]>;
  listen<E extends keyof PageEvents>(
    event: E,
    handler: (payload: PageEvents[E]) => void,
  ): Promise<() => void>;
  channel<T>(onmessage: (message: T) => void): Channel<T>;
}

const kUnavailable = "the native interface is not available";

function ipc(): VelmoIpc | undefined {
  return typeof window === "undefined" ? undefined : window.__VELMO_IPC__;
}

function call(cmd: string, args: unknown): Promise<never> | Promise<unknown> {
  const bridge = ipc();
  if (!bridge) return Promise.reject(kUnavailable);
  return bridge.invoke(cmd, args);
}

export const nativeBridge: Bridge = {
  invoke(cmd, args) {
    return call(cmd, args) as never;
  },
  invokeShell(cmd, args) {
    return call(cmd, args) as never;
  },
  listen(event, handler) {
    const bridge = ipc();
    if (!bridge) return Promise.reject(kUnavailable);
    return bridge.listen(event, (message) => handler(message.payload as never));
  },
  channel<T>(onmessage: (message: T) => void): Channel<T> {
    const bridge = ipc();
    if (!bridge) throw kUnavailable;
    return new bridge.Channel((message) => onmessage(message as T)) as Channel<T>;
  },
};

// A rejected call carries the error's display text; anything else is shown through its text.
export function errorText(error: unknown): string {
  if (typeof error === "string") return error;
  if (error instanceof Error) return error.message;
  return String(error);
}
