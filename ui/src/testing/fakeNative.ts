// A native side for tests: a table of answers per command, a log of every call, events on
// demand and the messages of each call's progress channel.
import type { Bridge } from "../native/bridge";
import { createPageApi } from "../native/api";
import type { Commands, PageEvents, ShellCommands } from "../native/types";
import {
  chatgptDesktop,
  claudeCode,
  claudeDesktop,
  codexVersion,
  officialClaude,
  overview,
} from "./fixtures";

export { overview };

type AnyArgs = Record<string, unknown>;
export type Answer = unknown | ((args: AnyArgs) => unknown);
export type AnswerTable = Partial<Record<keyof Commands | keyof ShellCommands, Answer>>;

// A rejection with the display text, as the native side answers a failed command.
export class Failure {
  constructor(readonly text: string) {}
}

const kDefaults: AnswerTable = {
  get_overview: () => overview(),
  check_chatgpt_desktop: chatgptDesktop,
  check_claude_desktop: claudeDesktop,
  codex_version: codexVersion,
  claude_code_info: claudeCode,
  claude_config_status: officialClaude,
  take_apply_key_request: null,
  set_ui_language: null,
  account_profile: { name: "Ada", avatar: null, balance: 3, creditsRate: null },
  list_announcements: [],
  list_api_keys: { keys: [], apiBaseUrl: "https://api.velmo.example/v1" },
  key_catalog_scope: "gpt",
  mark_announcement_read: null,
  "app:version": "0.2.6",
  "window:set_theme": null,
};

export interface Call {
  cmd: string;
  args: AnyArgs;
}

interface Held {
  cmd: string;
  resolve: (value: unknown) => void;
  reject: (text: string) => void;
}

export class FakeNative {
  readonly calls: Call[] = [];
  private answers: AnswerTable;
  private readonly listeners = new Map<string, Set<(payload: unknown) => void>>();
  private readonly held: Held[] = [];
  private readonly holding = new Set<string>();
  // The progress handler of each channel, in creation order.
  readonly channels: ((message: unknown) => void)[] = [];

  constructor(answers: AnswerTable = {}) {
    this.answers = { ...kDefaults, ...answers };
  }

  answer(answers: AnswerTable): void {
    this.answers = { ...this.answers, ...answers };
  }

  // Calls of `cmd` wait until `release` answers them.
  hold(cmd: string): void {
    this.holding.add(cmd);
  }

  unhold(cmd: string): void {
    this.holding.delete(cmd);
  }

  release(cmd: string, value: unknown): void {
    const index = this.held.findIndex((h) => h.cmd === cmd);
    if (index < 0) throw new Error(`no held call of ${cmd}`);
    const [held] = this.held.splice(index, 1);
    if (value instanceof Failure) held.reject(value.text);
    else held.resolve(value);
  }

  heldCount(cmd: string): number {
    return this.held.filter((h) => h.cmd === cmd).length;
  }

  count(cmd: string): number {
    return this.calls.filter((c) => c.cmd === cmd).length;
  }

  emit<E extends keyof PageEvents>(event: E, payload: PageEvents[E]): void {
    for (const listener of [...(this.listeners.get(event) ?? [])]) listener(payload);
  }

  private invoke(cmd: string, args: AnyArgs): Promise<never> {
    this.calls.push({ cmd, args });
    if (this.holding.has(cmd)) {
      return new Promise((resolve, reject) => this.held.push({ cmd, resolve, reject })) as never;
    }
    const entry = this.answers[cmd as keyof AnswerTable];
    if (entry === undefined) return Promise.reject(`unknown command: ${cmd}`);
    try {
      const value = typeof entry === "function" ? (entry as (a: AnyArgs) => unknown)(args) : entry;
      if (value instanceof Failure) return Promise.reject(value.text);
      return Promise.resolve(structuredClone(value)) as never;
    } catch (error) {
      return Promise.reject(String(error));
    }
  }

  readonly bridge: Bridge = {
    invoke: (cmd, args) => this.invoke(cmd, args as AnyArgs),
    invokeShell: (cmd, args) => this.invoke(cmd, args as AnyArgs),
    listen: (event, handler) => {
      let set = this.listeners.get(event);
      if (!set) this.listeners.set(event, (set = new Set()));
      const listener = handler as (payload: unknown) => void;
      set.add(listener);
      return Promise.resolve(() => set.delete(listener));
    },
    channel: (onmessage) => {
      this.channels.push(onmessage as (message: unknown) => void);
      return { id: this.channels.length } as never;
    },
  };

  readonly api = createPageApi(this.bridge);
}
