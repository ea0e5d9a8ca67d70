import { describe, expect, it } from "vitest";
import { FakeNative } from "../testing/fakeNative";
import * as generated from "./generated";
import {
  COMMAND_ARGUMENTS,
  EVENT_NAMES,
  SHELL_COMMAND_ARGUMENTS,
  SHELL_EVENT_NAMES,
} from "./types";

// Every method with arguments of the right kind, so that each reaches its command.
const kKey = { id: 1, key: "k", name: "n", status: "active", quota: 0, quotaUsed: 0, expiresAt: null };

describe("the page API", () => {
  it("calls commands of the native tables with exactly their argument keys", async () => {
    const native = new FakeNative({ "updater:check": null });
    const api = native.api;
    const calls: Promise<unknown>[] = [
      api.overview(),
      api.beginLogin("en", () => {}),
      api.cancelLogin(),
      api.setUiLanguage("en"),
      api.logout(),
      api.accountProfile(),
      api.listAnnouncements(),
      api.markAnnouncementRead(1),
      api.openAnnouncementLink("https://x.example"),
      api.listKeys(),
      api.keyCatalogScope("codex"),
      api.applyKey(kKey, "u", false, "gpt"),
      api.switchCodexToOfficial(),
      api.installRuntime(),
      api.serviceAction("start"),
      api.enableDesktopBridge(),
      api.openChatGPTWithBridge(),
      api.runDiagnostics(),
      api.keyModels(kKey, "u", "codex"),
      api.testKey(kKey, "u", "codex", "m"),
      api.claudeCodeInfo(),
      api.claudeConfigStatus(),
      api.applyClaudeKey(kKey, "u", "all"),
      api.switchClaudeToOfficial(),
      api.appVersion(),
      api.codexVersion(),
      api.uninstallBackgroundService(),
      api.backgroundServicePlan(),
      api.setWindowTheme("dark"),
      api.checkChatGPTDesktop(),
      api.downloadChatGPTDesktop(),
      api.checkClaudeDesktop(),
      api.downloadClaudeDesktop(),
      api.showMainWindow(),
      api.takeApplyKeyRequest(),
      api.quit(),
      api.checkForUpdate(),
    ];
    await Promise.allSettled(calls);

    const table = COMMAND_ARGUMENTS as Record<string, readonly string[]>;
    const shell = SHELL_COMMAND_ARGUMENTS as Record<string, readonly string[]>;
    const reached = new Set<string>();
    for (const call of native.calls) {
      const keys = table[call.cmd] ?? shell[call.cmd];
      expect(keys, call.cmd).toBeDefined();
      expect(Object.keys(call.args), call.cmd).toEqual(keys);
      reached.add(call.cmd);
    }
    expect([...reached].filter((name) => name in shell)).toEqual([
      "app:version",
      "window:set_theme",
      "updater:check",
    ]);
    // The self-updater's two commands belong to the update road.
    const unreached = Object.keys(table).filter((name) => !reached.has(name));
    expect(unreached).toEqual(["prepare_app_update", "cancel_app_update"]);
    expect(Object.keys(table)).toHaveLength(36);
  });

  it("subscribes to the ten events and the shell's own", async () => {
    const native = new FakeNative();
    const api = native.api;
    const seen: string[] = [];
    const subscriptions = [
      api.onRuntimeProgress(() => seen.push("runtime-progress")),
      api.onAuthProgress(() => seen.push("hub-auth-progress")),
      api.onLogoutProgress(() => seen.push("logout-progress")),
      api.onServiceProgress(() => seen.push("service-progress")),
      api.onChatGPTDesktopDownloadProgress(() => seen.push("chatgpt-desktop-download-progress")),
      api.onChatGPTDesktopInstallProgress(() => seen.push("chatgpt-desktop-install-progress")),
      api.onClaudeDesktopDownloadProgress(() => seen.push("claude-desktop-download-progress")),
      api.onAuthChanged(() => seen.push("hub-auth-changed")),
      api.onAuthError(() => seen.push("hub-auth-error")),
      api.onApplyKeyRequest(() => seen.push("apply-key-request")),
      api.onDownloadFailed(() => seen.push("download-failed")),
    ];
    await Promise.all(subscriptions);
    for (const event of [...EVENT_NAMES, ...SHELL_EVENT_NAMES]) native.emit(event, null as never);
    expect(seen).toEqual([...EVENT_NAMES, ...SHELL_EVENT_NAMES]);
  });

  it("takes its lists from the file generated from the native tables", () => {
    // The page keeps no list of its own: what it calls and hears is what the native side has.
    expect(COMMAND_ARGUMENTS).toBe(generated.COMMAND_ARGUMENTS);
    expect(SHELL_COMMAND_ARGUMENTS).toBe(generated.SHELL_COMMAND_ARGUMENTS);
    expect(EVENT_NAMES).toBe(generated.EVENT_NAMES);
    expect(SHELL_EVENT_NAMES).toBe(generated.SHELL_EVENT_NAMES);
  });
});
