import { describe, expect, it } from "vitest";
import { FakeNative } from "../testing/fakeNative";
import { COMMAND_ARGUMENTS, EVENT_NAMES } from "./types";

// Every method with arguments of the right kind, so that each reaches its command.
const kKey = { id: 1, key: "k", name: "n", status: "active", quota: 0, quotaUsed: 0, expiresAt: null };

describe("the page API", () => {
  it("calls commands of the table with exactly their argument keys", async () => {
    const native = new FakeNative();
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
    ];
    await Promise.allSettled(calls);

    const table = COMMAND_ARGUMENTS as Record<string, readonly string[]>;
    const reached = new Set<string>();
    for (const call of native.calls) {
      if (call.cmd === "app:version" || call.cmd === "window:set_theme") continue;
      expect(Object.keys(table), call.cmd).toContain(call.cmd);
      expect(Object.keys(call.args), call.cmd).toEqual(table[call.cmd]);
      reached.add(call.cmd);
    }
    // The self-updater's two commands belong to the update road.
    const unreached = Object.keys(table).filter((name) => !reached.has(name));
    expect(unreached).toEqual(["prepare_app_update", "cancel_app_update"]);
    expect(Object.keys(table)).toHaveLength(36);
  });

  it("subscribes to the ten events", async () => {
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
    ];
    await Promise.all(subscriptions);
    for (const event of EVENT_NAMES) native.emit(event, null as never);
    expect(seen).toEqual([...EVENT_NAMES]);
  });

  const generated = import.meta.glob<{ COMMAND_ARGUMENTS: unknown; EVENT_NAMES: unknown }>(
    "./generated.ts",
    { eager: true },
  )["./generated.ts"];
  it("matches the list generated from the native command table", () => {
    // Every row the page calls is in the native table, with the same arguments, in its order.
    expect(generated).toBeDefined();
    const native = generated.COMMAND_ARGUMENTS as Record<string, readonly string[]>;
    const page: Record<string, readonly string[]> = COMMAND_ARGUMENTS;
    const rows = Object.keys(native);
    expect(rows).toEqual(Object.keys(page));
    for (const name of rows) expect(page[name]).toEqual(native[name]);
    expect(EVENT_NAMES).toEqual(generated.EVENT_NAMES);
  });
});
