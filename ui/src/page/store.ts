// The shared state and the few things every part of the page does with it: read and change it,
// hear of its changes, ask for the status again, choose a page and run a command on the road.
// The features take this as their `page` and need nothing above it; the controller builds the
// page's life (start, timers, events) on top of it.
import type { Language } from "../i18n";
import { errorText } from "../native/bridge";
import type { PageApi } from "../native/api";
import type { Overview } from "../native/types";
import type { Clock } from "./clock";
import type { PageName, PageState } from "./state";
import { STORAGE_KEYS, type KeyValueStore } from "./storage";

// What the page needs of its surroundings.
export interface PageEnv {
  clock: Clock;
  storage: KeyValueStore;
  visible(): boolean;
  onWindowFocus(listener: () => void): () => void;
  onVisibilityChange(listener: () => void): () => void;
  language(): Language;
  onLanguageChange(listener: () => void): () => void;
  // Sets the document's language attributes and the splash's label.
  applyLanguage(lang: Language): void;
  translateMessage(text: string): string;
  systemPrefersDark(): boolean;
  onSystemThemeChange(listener: () => void): () => void;
  setDocumentTheme(theme: "light" | "dark"): void;
  dismissSplash(): void;
  saveTextFile(name: string, type: string, text: string): void;
  copyText(text: string): Promise<void>;
}

type Patch = Partial<PageState> | ((state: PageState) => Partial<PageState>);

export class PageStore {
  readonly api: PageApi;
  readonly env: PageEnv;

  // Guards against late answers; none of them is shown.
  loginAttempt: object | null = null;
  loginFinished: Promise<void> = Promise.resolve();
  pickerOpening = 0;
  keyTestOpening: object | null = null;

  private state: PageState;
  private readonly listeners = new Set<() => void>();

  constructor(api: PageApi, env: PageEnv, state: PageState) {
    this.api = api;
    this.env = env;
    this.state = state;
  }

  getState = (): PageState => this.state;

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  // The listeners hear of the change before `changed` runs, so a change made there reaches them
  // after this one.
  set(patch: Patch): void {
    const prev = this.state;
    const change = typeof patch === "function" ? patch(prev) : patch;
    this.state = { ...prev, ...change };
    for (const listener of [...this.listeners]) listener();
    this.changed(prev, this.state);
  }

  // What follows from a change; nothing here. The controller's timers and checks follow it.
  protected changed(_prev: PageState, _next: PageState): void {}

  now(): number {
    return this.env.clock.now();
  }

  async refreshOverview(): Promise<void> {
    try {
      const overview = await this.api.overview();
      this.set({ overview, ready: true });
    } catch (error) {
      this.set((s) => ({
        error: errorText(error),
        overview: { ...s.overview, startupTaskRunning: false },
        ready: true,
      }));
    }
  }

  setOverview(overview: Overview): void {
    this.set({ overview });
  }

  // The road most user operations take: busy while the command runs, its failure in the error
  // line. Answers whether the command succeeded.
  async road<T>(command: () => Promise<T>, success: (answer: T) => void): Promise<boolean> {
    this.set({ busy: true, error: "" });
    try {
      const answer = await command();
      success(answer);
      return true;
    } catch (error) {
      this.set({ error: errorText(error) });
      return false;
    } finally {
      this.set({ busy: false });
    }
  }

  // The choice outlives a reload even when it is the page already shown.
  choosePage(page: PageName): void {
    this.env.storage.set(STORAGE_KEYS.tab, page);
    if (page !== this.state.page) this.set({ page });
  }
}
