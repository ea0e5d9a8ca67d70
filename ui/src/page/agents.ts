// The two agents' surroundings: the desktop applications' checks and downloads, the Codex
// version, Claude Code and the Claude configuration, the bridge actions and switching back.
import { errorText } from "../native/bridge";
import type { ApplyKeyClient } from "../native/types";
import { offersInstall } from "./derived";
import type { DesktopApp } from "./state";
import type { PageStore } from "./store";

type AppName = "chatgpt" | "claude";

function patchApp<K extends AppName>(
  page: PageStore,
  name: K,
  change: Partial<DesktopApp<unknown>>,
): void {
  page.set((s) => ({ [name]: { ...s[name], ...change } }));
}

export async function readCodexVersion(page: PageStore): Promise<void> {
  try {
    page.set({ codexVersion: await page.api.codexVersion() });
  } catch {
    page.set({ codexVersion: { version: null, runningVersion: null } });
  }
}

export async function readClaudeInfo(page: PageStore): Promise<void> {
  const [info, config] = await Promise.allSettled([
    page.api.claudeCodeInfo(),
    page.api.claudeConfigStatus(),
  ]);
  page.set((s) => ({
    claudeCode:
      info.status === "fulfilled"
        ? info.value
        : { path: null, version: null, bundledWithDesktop: false },
    claudeConfig: config.status === "fulfilled" ? config.value : s.claudeConfig,
  }));
}

// A check shows its text while it runs; a good answer clears the installer-opened flag and the
// app's error, a failure becomes that error. Answers whether the check succeeded.
async function checkApp(
  page: PageStore,
  name: AppName,
  text: string,
  check: () => Promise<unknown>,
): Promise<boolean> {
  patchApp(page, name, { lastCheck: page.now(), text });
  try {
    const status = await check();
    patchApp(page, name, { status, installerOpened: false, error: "" });
    return true;
  } catch (error) {
    patchApp(page, name, { error: errorText(error) });
    return false;
  } finally {
    patchApp(page, name, { text: "" });
  }
}

export async function checkChatGPT(page: PageStore): Promise<void> {
  const checked = await checkApp(page, "chatgpt", "正在检查 ChatGPT Desktop…", () =>
    page.api.checkChatGPTDesktop(),
  );
  // A new or updated ChatGPT Desktop brings its own Codex.
  if (checked) void readCodexVersion(page);
}

export async function downloadChatGPT(page: PageStore): Promise<void> {
  page.set({ busy: true, error: "" });
  patchApp(page, "chatgpt", {
    text: "正在准备 ChatGPT Desktop 安装包…",
    percent: 0,
    downloading: true,
  });
  try {
    const status = await page.api.downloadChatGPTDesktop();
    patchApp(page, "chatgpt", {
      status,
      error: "",
      installerOpened: !status || !status.installed || status.updateAvailable,
    });
  } catch (error) {
    page.set({ error: `下载 ChatGPT Desktop 失败：${errorText(error)}` });
  } finally {
    patchApp(page, "chatgpt", { downloading: false, text: "", percent: null });
    page.set({ busy: false });
  }
}

export async function checkClaude(page: PageStore): Promise<void> {
  await checkApp(page, "claude", "正在检查 Claude Desktop…", () => page.api.checkClaudeDesktop());
}

export async function downloadClaude(page: PageStore): Promise<void> {
  page.set({ busy: true, error: "" });
  patchApp(page, "claude", {
    error: "",
    text: "正在准备 Claude Desktop 安装包…",
    percent: 0,
    downloading: true,
  });
  try {
    const status = await page.api.downloadClaudeDesktop();
    if (status) patchApp(page, "claude", { status, installerOpened: true });
  } catch (error) {
    // Shown in the Claude Desktop row, not in the error line.
    patchApp(page, "claude", { error: `下载 Claude Desktop 失败：${errorText(error)}` });
  } finally {
    patchApp(page, "claude", { downloading: false, text: "", percent: null });
    page.set({ busy: false });
  }
}

// The desktop application row's one button: install or update when offered, else check.
export function desktopAppAction(page: PageStore, name: AppName): Promise<void> {
  const app = page.getState()[name];
  if (name === "chatgpt") return offersInstall(app) ? downloadChatGPT(page) : checkChatGPT(page);
  return offersInstall(app) ? downloadClaude(page) : checkClaude(page);
}

export function enableBridge(page: PageStore): Promise<boolean> {
  return page.road(
    () => page.api.enableDesktopBridge(),
    (overview) => page.setOverview(overview),
  );
}

export function openCodexWithBridge(page: PageStore): Promise<boolean> {
  return page.road(
    () => page.api.openChatGPTWithBridge(),
    (overview) => page.setOverview(overview),
  );
}

export function openSwitchBack(page: PageStore, target: ApplyKeyClient): void {
  page.set({ switchBackTarget: target });
}

export function closeSwitchBack(page: PageStore): void {
  page.set({ switchBackTarget: null });
}

export function switchBack(page: PageStore): Promise<boolean> {
  if (page.getState().switchBackTarget === "claude") {
    return page.road(
      () => page.api.switchClaudeToOfficial(),
      (status) =>
        page.set({
          switchBackTarget: null,
          claudeConfig: status,
          infoLines: ["已切回使用 Velmo 之前的方式。完全退出并重新打开 Claude Desktop 后生效。"],
        }),
    );
  }
  return page.road(
    () => page.api.switchCodexToOfficial(),
    (signedIn) => {
      page.set({
        switchBackTarget: null,
        runtimeText: signedIn
          ? "已切回官方。完全退出并重新打开 Codex Desktop 后生效。"
          : "已切回官方。完全退出并重新打开 Codex Desktop，然后在 Codex 里登录你的 ChatGPT 账号。",
      });
      void page.refreshOverview();
    },
  );
}
