// The page's life: the start sequence, the timers, window focus and the native events, built on
// the shared state. Screens read the state and call the operations of the feature modules beside
// this one; this module composes them and nothing below imports it. Nothing here touches the
// document directly (the environment does), so the whole of it runs in tests on a fake clock.
import type { PageApi } from "../native/api";
import { applyAppearance, followSystemAppearance, loadProfile, readAppearance } from "./account";
import { checkChatGPT, checkClaude, readClaudeInfo, readCodexVersion } from "./agents";
import { loadAnnouncements } from "./announcements";
import { every, type TimerHandle } from "./clock";
import { downloadPercent } from "./derived";
import { activatePendingRequest, loadKeys, requestUnmet, takeApplyKeyRequest } from "./keys";
import { initialState, type PageName, type PageState, type UpdateRecord } from "./state";
import { STORAGE_KEYS, type KeyValueStore } from "./storage";
import { PageStore, type PageEnv } from "./store";

export const STARTUP_POLL_MS = 3_000;
export const CONNECTION_POLL_MS = 30_000;
export const ANNOUNCEMENTS_MS = 900_000;
export const FIRST_UPDATE_CHECK_MS = 5_000;
export const UPDATE_CHECK_MS = 21_600_000;
export const DESKTOP_RECHECK_MS = 300_000;

// The self-updater's check, once the page has one.
export interface UpdateChecker {
  check(): Promise<UpdateRecord | null>;
}

function storedPage(storage: KeyValueStore): PageName {
  const value = storage.get(STORAGE_KEYS.tab);
  return value === "codex" || value === "claude" ? value : "overview";
}

export class PageController extends PageStore {
  readonly updates: UpdateChecker | null;

  private readonly cleanups: (() => void)[] = [];
  private startupPoll: TimerHandle | null = null;
  private stopConnectionPoll: (() => void) | null = null;
  private stopAnnouncements: (() => void) | null = null;
  private stopUpdateChecks: (() => void) | null = null;
  private started = false;

  constructor(api: PageApi, env: PageEnv, updates: UpdateChecker | null = null) {
    super(api, env, initialState(storedPage(env.storage), readAppearance(env.storage)));
    this.updates = updates;
  }

  // The page's start, in its fixed order.
  start(): void {
    if (this.started) return;
    this.started = true;
    const { api, env } = this;

    const applyLanguage = () => {
      const lang = env.language();
      env.applyLanguage(lang);
      api.setUiLanguage(lang).catch(() => {});
    };
    applyLanguage();
    this.cleanups.push(env.onLanguageChange(applyLanguage));

    api.appVersion().then(
      (version) => this.set({ version }),
      () => this.set({ version: "" }),
    );

    void readCodexVersion(this);
    this.pageBecameCurrent(this.getState().page, { readCodexVersion: false });

    applyAppearance(this, this.getState().appearance);
    this.cleanups.push(env.onSystemThemeChange(() => followSystemAppearance(this)));

    this.armStartupPoll();
    void this.refreshOverview();
    this.subscribeEvents();

    void checkChatGPT(this);
    void checkClaude(this);
    this.cleanups.push(env.onWindowFocus(() => this.windowFocused()));
    this.cleanups.push(env.onVisibilityChange(() => this.desktopRecheck()));

    void readClaudeInfo(this);
    void takeApplyKeyRequest(this);
  }

  // Ends every subscription and timer.
  dispose(): void {
    for (const cleanup of this.cleanups.splice(0)) cleanup();
    if (this.startupPoll !== null) this.env.clock.clearTimeout(this.startupPoll);
    this.startupPoll = null;
    this.stopConnectionPoll?.();
    this.stopConnectionPoll = null;
    this.stopAnnouncements?.();
    this.stopAnnouncements = null;
    this.stopUpdateChecks?.();
    this.stopUpdateChecks = null;
  }

  private pageBecameCurrent(page: PageName, options: { readCodexVersion: boolean }): void {
    const now = this.now();
    if (page === "codex") {
      if (options.readCodexVersion) void readCodexVersion(this);
      const app = this.getState().chatgpt;
      if (now - app.lastCheck >= DESKTOP_RECHECK_MS && !app.downloading) void checkChatGPT(this);
    } else if (page === "claude") {
      void readClaudeInfo(this);
      const app = this.getState().claude;
      if (now - app.lastCheck >= DESKTOP_RECHECK_MS && !app.downloading) void checkClaude(this);
    }
  }

  windowFocused(): void {
    this.desktopRecheck();
    if (this.getState().overview.hubSessionAvailable) void loadAnnouncements(this);
  }

  // Window focus and visibility changes check the desktop applications again once their last
  // check is five minutes old.
  desktopRecheck(): void {
    if (!this.env.visible()) return;
    const now = this.now();
    const { chatgpt, claude } = this.getState();
    if (now - chatgpt.lastCheck >= DESKTOP_RECHECK_MS && !chatgpt.downloading) {
      void checkChatGPT(this);
      void this.refreshOverview();
    }
    if (now - claude.lastCheck >= DESKTOP_RECHECK_MS && !claude.downloading) {
      void checkClaude(this);
      void readClaudeInfo(this);
    }
  }

  private subscribeEvents(): void {
    const { api } = this;
    const keep = (subscription: Promise<() => void>) => {
      subscription.then(
        (unlisten) => this.cleanups.push(unlisten),
        () => {},
      );
    };
    keep(api.onRuntimeProgress((p) => this.set({ runtimeText: p.message })));
    keep(
      api.onAuthProgress((p) => {
        if (this.loginAttempt) return;
        this.set({ error: "", signInText: p.message.trim() });
      }),
    );
    keep(api.onLogoutProgress((p) => this.set({ error: "", logoutText: p.message.trim() })));
    keep(api.onServiceProgress((p) => this.set({ error: "", serviceText: p.message.trim() })));
    keep(
      api.onChatGPTDesktopDownloadProgress((p) => {
        if (!this.getState().chatgpt.downloading) return;
        this.set((s) => ({
          chatgpt: { ...s.chatgpt, text: "正在下载 ChatGPT Desktop…", percent: downloadPercent(p) },
        }));
      }),
    );
    keep(
      api.onChatGPTDesktopInstallProgress((p) => {
        if (!this.getState().chatgpt.downloading) return;
        this.set((s) => ({ chatgpt: { ...s.chatgpt, text: p.message.trim(), percent: null } }));
      }),
    );
    keep(
      api.onClaudeDesktopDownloadProgress((p) => {
        if (!this.getState().claude.downloading) return;
        this.set((s) => ({
          claude: { ...s.claude, text: "正在下载 Claude Desktop…", percent: downloadPercent(p) },
        }));
      }),
    );
    keep(api.onAuthChanged(() => void this.authChanged()));
    keep(
      api.onAuthError((text) => {
        this.set(this.loginAttempt ? { error: text } : { error: text, signInText: "" });
      }),
    );
    keep(api.onApplyKeyRequest(() => void takeApplyKeyRequest(this)));
    keep(api.onDownloadFailed((text) => this.set({ error: text })));
  }

  private async authChanged(): Promise<void> {
    if (this.loginAttempt) {
      await this.refreshOverview();
      return;
    }
    this.set({ signInText: "登录成功，正在刷新连接状态…" });
    await Promise.all([this.refreshOverview(), loadKeys(this)]);
    if (!this.loginAttempt) this.set({ signInText: "" });
  }

  // What follows from a change of the shared state: the timers that depend on the status, the
  // account's data, the splash, the apply-key request and the checks of a page just chosen.
  protected override changed(prev: PageState, next: PageState): void {
    if (next.overview !== prev.overview) {
      this.armStartupPoll();
      const was = prev.overview;
      const now = next.overview;
      if (now.hubSessionAvailable && !was.hubSessionAvailable) {
        void loadProfile(this);
        this.startAnnouncements();
      } else if (!now.hubSessionAvailable && was.hubSessionAvailable) {
        this.endAnnouncements();
      }
      if (now.accountSignedOut && next.profile) this.set({ profile: null });
      if (
        now.currentKeyId !== null &&
        was.currentKeyId === null &&
        next.selectedKeyId === null &&
        !requestUnmet(next.activeRequest, next.keyList)
      ) {
        this.set({ selectedKeyId: now.currentKeyId });
      }
    }
    if (next.ready && !prev.ready) {
      this.env.dismissSplash();
      this.startUpdateChecks();
    }
    if (next.update && this.stopUpdateChecks) {
      this.stopUpdateChecks();
      this.stopUpdateChecks = null;
    }
    this.steerConnectionPoll();
    if (next.ready && next.pendingRequest) activatePendingRequest(this);
    if (next.page !== prev.page) this.pageBecameCurrent(next.page, { readCodexVersion: true });
  }

  // One shot 3 s after each status that says the start-up task runs.
  private armStartupPoll(): void {
    if (this.startupPoll !== null) this.env.clock.clearTimeout(this.startupPoll);
    this.startupPoll = null;
    if (!this.started || !this.getState().overview.startupTaskRunning) return;
    this.startupPoll = this.env.clock.setTimeout(() => {
      this.startupPoll = null;
      void this.refreshOverview();
    }, STARTUP_POLL_MS);
  }

  private steerConnectionPoll(): void {
    const { ready, overview } = this.getState();
    const wanted =
      this.started &&
      ready &&
      !overview.accountConnected &&
      !overview.accountSignedOut &&
      overview.runtimeState === "ready";
    if (wanted && !this.stopConnectionPoll) {
      this.stopConnectionPoll = every(this.env.clock, CONNECTION_POLL_MS, () => {
        if (this.env.visible()) void this.refreshOverview();
      });
    } else if (!wanted && this.stopConnectionPoll) {
      this.stopConnectionPoll();
      this.stopConnectionPoll = null;
    }
  }

  private startAnnouncements(): void {
    if (!this.started || this.stopAnnouncements) return;
    void loadAnnouncements(this);
    this.stopAnnouncements = every(this.env.clock, ANNOUNCEMENTS_MS, () => {
      void loadAnnouncements(this);
    });
  }

  private endAnnouncements(): void {
    this.stopAnnouncements?.();
    this.stopAnnouncements = null;
    this.set((s) => ({ announcements: { ...s.announcements, list: [], loaded: false } }));
  }

  private startUpdateChecks(): void {
    const updates = this.updates;
    if (!updates || this.getState().update) return;
    const check = () => {
      updates.check().then(
        (update) => {
          if (update) this.set({ update });
        },
        () => {},
      );
    };
    let stopPeriodic: (() => void) | null = null;
    const first = this.env.clock.setTimeout(() => {
      stopPeriodic = every(this.env.clock, UPDATE_CHECK_MS, check);
      check();
    }, FIRST_UPDATE_CHECK_MS);
    this.stopUpdateChecks = () => {
      this.env.clock.clearTimeout(first);
      stopPeriodic?.();
    };
  }
}
