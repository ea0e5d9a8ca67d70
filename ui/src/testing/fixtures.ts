import type { ApiKey, Overview } from "../native/types";

// Answers of a machine with both desktop applications installed and up to date, shared by the
// unit tests' and the browser tests' fake native sides.
export const chatgptDesktop = {
  platform: "darwin-aarch64",
  installed: true,
  installedVersion: "1.2025.1",
  latestVersion: "1.2025.1",
  updateAvailable: false,
  state: "latest",
  detail: "已安装 1.2025.1，当前已是最新版本",
  downloadUrl: "https://download.velmo.example/codex/ChatGPT.dmg",
} as const;

export const claudeDesktop = {
  platform: "darwin-universal",
  installed: true,
  installedVersion: "0.12.3",
  latestVersion: "0.12.3",
  updateAvailable: false,
  state: "latest",
  detail: "已安装 0.12.3，当前已是最新版本",
  downloadUrl: "https://download.velmo.example/claude/Claude.dmg",
} as const;

export const codexVersion = { version: "codex-cli 0.40.0", runningVersion: null };

export const claudeCode = {
  path: "/Users/ada/.local/bin/claude",
  version: "2.0.14 (Claude Code)",
  bundledWithDesktop: false,
};

export const officialClaude = {
  current: null,
  desktop: { official: true, name: null, baseUrl: null, isVelmo: false },
  code: { official: true, name: null, baseUrl: null, isVelmo: false },
  hasBackup: false,
};

// A connected computer with no key applied.
export function overview(change: Partial<Overview> = {}): Overview {
  return {
    accountConnected: true,
    accountSignedOut: false,
    hubSessionAvailable: true,
    runtimeState: "ready",
    serviceState: "running",
    codexDetected: true,
    codexVelmoConfigured: false,
    codexStatus: null,
    currentKeyId: null,
    currentKeyName: null,
    hasBackup: false,
    statusLine: "已连接 · 电脑在线",
    desktopBridgeState: "ready",
    desktopBridgeDetail: "已与 Codex Desktop 同步",
    startupTaskRunning: false,
    ...change,
  };
}

// A key of the account, numbered; `change` sets any other field.
export function apiKey(id: number, change: Partial<ApiKey> = {}): ApiKey {
  return {
    id,
    key: `sk-key-${id}-abcdefghijkl`,
    name: `Key ${id}`,
    status: "active",
    quota: 0,
    quotaUsed: 0,
    expiresAt: null,
    ...change,
  };
}
