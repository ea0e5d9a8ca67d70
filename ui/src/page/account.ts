// The account's life on the page: appearance, profile, sign-in with its cancel and restart, and
// sign-out.
import { errorText } from "../native/bridge";
import { loadKeys } from "./keys";
import type { Appearance } from "./state";
import { STORAGE_KEYS, type KeyValueStore } from "./storage";
import type { PageStore } from "./store";

export function readAppearance(storage: KeyValueStore): Appearance {
  const value = storage.get(STORAGE_KEYS.appearance);
  return value === "light" || value === "dark" ? value : "system";
}

function documentTheme(page: PageStore, choice: Appearance): "light" | "dark" {
  if (choice !== "system") return choice;
  return page.env.systemPrefersDark() ? "dark" : "light";
}

export function applyAppearance(page: PageStore, choice: Appearance): void {
  page.env.setDocumentTheme(documentTheme(page, choice));
  void page.api.setWindowTheme(choice === "system" ? null : choice);
}

export function followSystemAppearance(page: PageStore): void {
  if (page.getState().appearance === "system") page.env.setDocumentTheme(documentTheme(page, "system"));
}

export function setAppearance(page: PageStore, choice: Appearance): void {
  const { storage } = page.env;
  if (choice === "system") {
    storage.remove(STORAGE_KEYS.appearance);
  } else {
    storage.set(STORAGE_KEYS.appearance, choice);
  }
  page.set({ appearance: choice });
  applyAppearance(page, choice);
}

// Failures keep what was there; an answer for a session that has since gone is dropped.
export async function loadProfile(page: PageStore): Promise<void> {
  try {
    const profile = await page.api.accountProfile();
    if (page.getState().overview.hubSessionAvailable) page.set({ profile });
  } catch {
    // ignored
  }
}

export async function startSignIn(page: PageStore): Promise<void> {
  if (page.loginAttempt || page.getState().cancelling) return;
  const attempt = {};
  page.loginAttempt = attempt;
  let finished = () => {};
  page.loginFinished = new Promise<void>((resolve) => (finished = resolve));
  page.set({ error: "", waitingForBrowser: false, signInText: "正在打开 Velmo 登录页面…" });
  try {
    const signedIn = await page.api.beginLogin(page.env.language(), (progress) => {
      if (page.loginAttempt !== attempt) return;
      page.set({ signInText: progress.message, waitingForBrowser: progress.waitingForBrowser });
    });
    if (signedIn) {
      page.set({ waitingForBrowser: false, signInText: "登录成功，正在刷新连接状态…" });
      await Promise.all([page.refreshOverview(), loadKeys(page)]);
    }
  } catch (error) {
    page.set({ waitingForBrowser: false });
    // The screen then shows the state the failure left behind.
    await page.refreshOverview();
    page.set({ error: errorText(error) });
  } finally {
    page.loginAttempt = null;
    page.set({ waitingForBrowser: false, signInText: "" });
    finished();
  }
}

export async function cancelSignIn(page: PageStore, restart: boolean): Promise<void> {
  if (!page.loginAttempt || page.getState().cancelling) return;
  page.set({ cancelling: true });
  let startAgain = false;
  try {
    if (await page.api.cancelLogin()) {
      await page.loginFinished;
      startAgain = restart;
    }
  } catch (error) {
    page.set({ error: errorText(error) });
  }
  page.set({ cancelling: false });
  if (startAgain) void startSignIn(page);
}

export function openLogoutDialog(page: PageStore): void {
  page.set({ logoutOpen: true });
}

export function closeLogoutDialog(page: PageStore): void {
  page.set({ logoutOpen: false });
}

export async function signOut(page: PageStore): Promise<void> {
  page.set({ busy: true, error: "", logoutText: "正在准备退出 Velmo 登录…" });
  try {
    const overview = await page.api.logout();
    page.set({
      overview,
      keyList: { keys: [], apiBaseUrl: "" },
      selectedKeyId: null,
      logoutOpen: false,
    });
  } catch (error) {
    // A sign-out that failed half-way may still have removed the session: show what is left.
    await page.refreshOverview();
    page.set({ error: errorText(error) });
  } finally {
    page.set({ logoutText: "", busy: false });
  }
}
