// Values the screens derive from the shared state. Texts come back in the page's source
// language; the screens translate them when they show them.
import type {
  Announcement,
  ApplyKeyClient,
  ClaudeConfigStatus,
  ClaudeEndpoint,
  CodexVersions,
  DownloadProgress,
  Overview,
} from "../native/types";
import type { DesktopApp, PageState } from "./state";

export function downloadPercent(progress: DownloadProgress): number | null {
  if (progress.total === null || !(progress.total > 0)) return null;
  return Math.min(100, Math.round((progress.downloaded * 100) / progress.total));
}

// The phone can reach this computer.
export function isOnline(overview: Overview): boolean {
  return overview.accountConnected && overview.serviceState === "running";
}

// The runtime's account works but the hub session is gone.
export function reloginNeeded(overview: Overview): boolean {
  return overview.accountConnected && !overview.hubSessionAvailable;
}

export function signInBusy(state: PageState): boolean {
  return state.cancelling || (state.signInText !== "" && !state.waitingForBrowser);
}

export function accountDetail(state: PageState): string {
  const o = state.overview;
  if (state.signInText) return state.signInText;
  if (reloginNeeded(o)) return "Agent 已连接 · Hub 需要重新登录";
  if (o.accountConnected) return "已连接 Velmo";
  if (o.hubSessionAvailable) {
    if (o.runtimeState !== "ready") return "等待组件升级";
    return o.accountSignedOut ? "未连接" : "暂时连不上 Velmo";
  }
  return "需要重新登录";
}

// The first whole character of the trimmed name, in upper case.
export function accountLetter(name: string | undefined): string {
  const first = Array.from((name ?? "").trim())[0];
  return first ? first.toUpperCase() : "V";
}

export function balanceText(
  state: PageState,
  t: (source: string, values?: Record<string, string | number>) => string,
  languageTag: string,
): string {
  if (reloginNeeded(state.overview)) return t("重新登录后查看");
  const profile = state.profile;
  if (!profile) return t("正在读取…");
  if (profile.balance === null || profile.balance === undefined) return t("暂时读不到");
  if (profile.creditsRate !== null && profile.creditsRate !== 0) {
    const amount = new Intl.NumberFormat(languageTag, {
      minimumFractionDigits: 0,
      maximumFractionDigits: 2,
    }).format(profile.balance * profile.creditsRate);
    return t("{amount} 积分", { amount });
  }
  return `$${profile.balance.toFixed(2)}`;
}

export function serviceStateText(overview: Overview): string {
  if (overview.serviceState === "running") return "正在运行";
  if (overview.startupTaskRunning) {
    return overview.runtimeState !== "ready" ? "正在自动升级组件…" : "正在自动启动…";
  }
  if (overview.runtimeState !== "ready") return "组件尚未就绪";
  if (overview.serviceState === "not_installed") return "尚未安装";
  return "已停止";
}

export function cleanCodexVersion(version: string): string {
  return version.replace(/^codex-cli\s*/, "").trim();
}

export function cleanClaudeVersion(version: string): string {
  return version.replace(/\s*\(Claude Code\)$/, "").trim();
}

export function codexDisplay(versions: CodexVersions | null): { detail: string; good: boolean } {
  if (!versions) return { detail: "正在读取…", good: false };
  if (versions.version === null) return { detail: "未找到", good: false };
  return { detail: cleanCodexVersion(versions.version), good: true };
}

export function codexReady(state: PageState): boolean {
  return (
    state.chatgpt.status?.installed === true &&
    codexDisplay(state.codexVersion).good &&
    state.overview.desktopBridgeState === "ready"
  );
}

export function claudeCodeFound(state: PageState): boolean {
  return state.claudeCode !== null && state.claudeCode.path !== null;
}

export const OFFICIAL_LABEL = "官方登录";

// The host with its port; a base URL that is no URL is shown whole.
function hostOf(baseUrl: string): string {
  try {
    return new URL(baseUrl).host;
  } catch {
    return baseUrl;
  }
}

export function endpointLabel(endpoint: ClaudeEndpoint): string {
  if (endpoint.official || !endpoint.baseUrl) return OFFICIAL_LABEL;
  if (endpoint.isVelmo) return "Velmo";
  const host = hostOf(endpoint.baseUrl);
  return endpoint.name ? `${endpoint.name} · ${host}` : host;
}

export function claudeConfigured(status: ClaudeConfigStatus | null): boolean {
  return status !== null && status.current !== null && status.desktop.isVelmo && status.code.isVelmo;
}

export function claudeEndsDiffer(status: ClaudeConfigStatus | null): boolean {
  return status !== null && endpointLabel(status.desktop) !== endpointLabel(status.code);
}

export type SubLine = { source: string; values?: Record<string, string> } | null;

// The provider label inside the last form is the endpoint label, translated only when it is the
// official one; the screen does that.
export function claudeKeySubLine(status: ClaudeConfigStatus | null): SubLine {
  if (!status) return { source: "正在读取…" };
  if (claudeConfigured(status)) return { source: "已配置" };
  if (claudeEndsDiffer(status)) return { source: "两端配置不一致" };
  if (status.current) {
    return { source: "现在用的是 {provider}", values: { provider: endpointLabel(status.desktop) } };
  }
  return null;
}

export function offersInstall(app: DesktopApp<{ state: string; updateAvailable: boolean }>): boolean {
  if (app.installerOpened || !app.status) return false;
  return app.status.state === "not_installed" || app.status.updateAvailable;
}

export function maskKey(key: string): string {
  const chars = Array.from(key);
  if (chars.length <= 12) return `${chars.slice(0, 4).join("")}***`;
  return `${chars.slice(0, 6).join("")}••••••${chars.slice(-4).join("")}`;
}

export function keyStatusName(status: string): string {
  switch (status) {
    case "active":
      return "可用";
    case "quota_exhausted":
      return "额度已用完";
    case "expired":
      return "已过期";
    default:
      return "已停用";
  }
}

export function clientName(client: ApplyKeyClient): string {
  return client === "claude" ? "Claude" : "Codex";
}

// Why the picker opened by itself, while it is open for the request's client.
export function requestNotice(state: PageState): SubLine {
  const request = state.activeRequest;
  if (
    !state.picker.open ||
    !request ||
    request.client !== state.picker.target ||
    !state.overview.hubSessionAvailable ||
    state.busy ||
    state.keyList.keys.length === 0
  ) {
    return null;
  }
  const client = clientName(request.client);
  const key = state.keyList.keys.find((k) => k.id === request.keyId);
  if (key) {
    return {
      source: "Velmo 控制台请求把「{name}」应用到 {client}。确认无误后点击“应用到 {client}”。",
      values: { name: key.name, client },
    };
  }
  return {
    source:
      "没有在当前登录的账户中找到 Velmo 控制台选中的 Key（可能已删除，或属于其他账户），请从列表中选择一个 Key 应用到 {client}。",
    values: { client },
  };
}

export function unreadCount(list: readonly Announcement[]): number {
  return list.filter((a) => !a.readAt).length;
}

export function popupCandidate(
  list: readonly Announcement[],
  dismissed: readonly number[],
): Announcement | null {
  return (
    list.find((a) => !a.readAt && a.notifyMode === "popup" && !dismissed.includes(a.id)) ?? null
  );
}

// The announcement's date alone, in the page's language; nothing for a text that is no date.
export function announcementDate(createdAt: string, languageTag: string): string {
  const date = new Date(createdAt);
  if (Number.isNaN(date.getTime())) return "";
  return new Intl.DateTimeFormat(languageTag, {
    year: "numeric",
    month: "long",
    day: "numeric",
  }).format(date);
}

export const INSTALLER_OPENED_NOTICE = "已打开 ChatGPT Desktop 安装器，安装完成后点“检查”。";

// The notice area's lines before translation: the error line alone, or the progress and outcome
// texts that belong to the current page.
export function noticeLines(state: PageState): { error: boolean; lines: string[] } {
  if (state.error) return { error: true, lines: [state.error] };
  const lines = [state.signInText, state.serviceText, state.runtimeText, state.updateText];
  if (state.page === "codex") {
    lines.push(state.chatgpt.text);
    const platform = state.chatgpt.status?.platform ?? "";
    if (state.chatgpt.installerOpened && !platform.startsWith("windows")) {
      lines.push(INSTALLER_OPENED_NOTICE);
    }
  }
  if (state.page === "overview") lines.push(...state.infoLines);
  return { error: false, lines };
}
