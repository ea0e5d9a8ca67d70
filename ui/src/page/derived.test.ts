import { describe, expect, it } from "vitest";
import { overview } from "../testing/fakeNative";
import {
  accountDetail,
  accountLetter,
  balanceText,
  downloadPercent,
  endpointLabel,
  claudeKeySubLine,
  maskKey,
  noticeLines,
  popupCandidate,
  announcementDate,
  serviceStateText,
} from "./derived";
import { initialState, type PageState } from "./state";

function state(change: Partial<PageState> = {}): PageState {
  return { ...initialState("overview", "system"), ready: true, overview: overview(), ...change };
}

const identity = (source: string, values?: Record<string, string | number>) =>
  source.replace(/\{(\w+)\}/g, (_, name: string) => String(values?.[name]));

describe("maskKey", () => {
  it.each([
    { key: "sk-abcdefghijkl", masked: "sk-abc••••••ijkl" },
    { key: "123456789012", masked: "1234***" },
    { key: "1234567890123", masked: "123456••••••0123" },
    { key: "abc", masked: "abc***" },
  ])("$key", ({ key, masked }) => {
    expect(maskKey(key)).toBe(masked);
  });
});

describe("balanceText", () => {
  const profile = (balance: number | null, creditsRate: number | null) => ({
    name: "Ada",
    avatar: null,
    balance,
    creditsRate,
  });
  it.each([
    { name: "credits in English", profile: profile(3, 100), tag: "en", text: "300 积分" },
    { name: "fractions cut to two digits", profile: profile(1.23456, 1), tag: "en", text: "1.23 积分" },
    { name: "grouping follows the language", profile: profile(12.5, 1000), tag: "en", text: "12,500 积分" },
    { name: "no rate: dollars", profile: profile(3, null), tag: "zh-CN", text: "$3.00" },
    { name: "rate 0: dollars", profile: profile(3, 0), tag: "en", text: "$3.00" },
    { name: "no balance", profile: profile(null, 100), tag: "en", text: "暂时读不到" },
    { name: "no profile yet", profile: null, tag: "en", text: "正在读取…" },
  ])("$name", ({ profile: p, tag, text }) => {
    expect(balanceText(state({ profile: p }), identity, tag)).toBe(text);
  });

  it("asks for a new sign-in first when the hub session is gone", () => {
    const s = state({ overview: overview({ hubSessionAvailable: false }), profile: profile(3, null) });
    expect(balanceText(s, identity, "en")).toBe("重新登录后查看");
    expect(accountDetail(s)).toBe("Agent 已连接 · Hub 需要重新登录");
  });
});

describe("accountDetail", () => {
  it.each([
    { change: { signInText: "正在验证 Velmo 登录…" }, o: {}, text: "正在验证 Velmo 登录…" },
    { change: {}, o: {}, text: "已连接 Velmo" },
    { change: {}, o: { accountConnected: false, runtimeState: "missing" as const }, text: "等待组件升级" },
    { change: {}, o: { accountConnected: false, accountSignedOut: true }, text: "未连接" },
    { change: {}, o: { accountConnected: false }, text: "暂时连不上 Velmo" },
    { change: {}, o: { accountConnected: false, hubSessionAvailable: false }, text: "需要重新登录" },
  ])("$text", ({ change, o, text }) => {
    expect(accountDetail(state({ ...change, overview: overview(o) }))).toBe(text);
  });
});

describe("accountLetter", () => {
  it.each([
    { name: " ada", letter: "A" },
    { name: "𝒜lice", letter: "𝒜" },
    { name: "  ", letter: "V" },
    { name: undefined, letter: "V" },
  ])("$name", ({ name, letter }) => {
    expect(accountLetter(name)).toBe(letter);
  });
});

describe("downloadPercent", () => {
  it.each([
    { downloaded: 1, total: 8, percent: 13 },
    { downloaded: 1, total: 3, percent: 33 },
    { downloaded: 12, total: 10, percent: 100 },
    { downloaded: 5, total: 0, percent: null },
    { downloaded: 5, total: null, percent: null },
  ])("$downloaded of $total", ({ downloaded, total, percent }) => {
    expect(downloadPercent({ downloaded, total })).toBe(percent);
  });
});

describe("serviceStateText", () => {
  it.each([
    { o: { serviceState: "running" as const, startupTaskRunning: true }, text: "正在运行" },
    { o: { serviceState: "stopped" as const, startupTaskRunning: true, runtimeState: "missing" as const }, text: "正在自动升级组件…" },
    { o: { serviceState: "stopped" as const, startupTaskRunning: true }, text: "正在自动启动…" },
    { o: { serviceState: "not_installed" as const, runtimeState: "wrong_version" as const }, text: "组件尚未就绪" },
    { o: { serviceState: "not_installed" as const }, text: "尚未安装" },
    { o: { serviceState: "unknown" as const }, text: "已停止" },
  ])("$text", ({ o, text }) => {
    expect(serviceStateText(overview(o))).toBe(text);
  });
});

describe("endpointLabel", () => {
  const endpoint = (change: object) => ({ official: false, name: null, baseUrl: null, isVelmo: false, ...change });
  it.each([
    { e: endpoint({ official: true, baseUrl: "https://x.example" }), label: "官方登录" },
    { e: endpoint({ baseUrl: "" }), label: "官方登录" },
    { e: endpoint({ isVelmo: true, baseUrl: "https://api.velmo.example/v1" }), label: "Velmo" },
    { e: endpoint({ name: "Corp", baseUrl: "https://gw.corp.example:8443/v1" }), label: "Corp · gw.corp.example:8443" },
    { e: endpoint({ name: "Corp", baseUrl: "not a url" }), label: "Corp · not a url" },
    { e: endpoint({ baseUrl: "http://10.0.0.2:3000" }), label: "10.0.0.2:3000" },
  ])("$label", ({ e, label }) => {
    expect(endpointLabel(e)).toBe(label);
  });

  it("marks ends that differ", () => {
    const status = {
      current: null,
      desktop: endpoint({ official: true }),
      code: endpoint({ isVelmo: true, baseUrl: "https://api.velmo.example" }),
      hasBackup: true,
    };
    expect(claudeKeySubLine(status)?.source).toBe("两端配置不一致");
  });
});

describe("noticeLines", () => {
  it("shows the error line alone", () => {
    const s = state({ error: "E", signInText: "S", infoLines: ["I"] });
    expect(noticeLines(s)).toEqual({ error: true, lines: ["E"] });
  });

  it("keeps the info lines to the overview page and the installer line to the Codex page", () => {
    const chatgpt = { ...state().chatgpt, installerOpened: true, text: "T" };
    const base = { serviceText: "S", runtimeText: "R", infoLines: ["I"], chatgpt };
    expect(noticeLines(state({ ...base, page: "overview" })).lines).toEqual(["", "S", "R", "", "I"]);
    expect(noticeLines(state({ ...base, page: "codex" })).lines).toEqual([
      "",
      "S",
      "R",
      "",
      "T",
      "已打开 ChatGPT Desktop 安装器，安装完成后点“检查”。",
    ]);
    expect(noticeLines(state({ ...base, page: "claude" })).lines).toEqual(["", "S", "R", ""]);
  });
});

describe("announcements", () => {
  const a = (id: number, notifyMode: string, readAt: string | null = null) => ({
    id,
    title: "",
    content: "",
    notifyMode,
    createdAt: "",
    readAt,
  });

  it("offer the first unread popup that was not dismissed", () => {
    const list = [a(1, "list"), a(2, "popup", "2025-01-01"), a(3, "popup"), a(4, "popup")];
    expect(popupCandidate(list, [])?.id).toBe(3);
    expect(popupCandidate(list, [3])?.id).toBe(4);
    expect(popupCandidate(list, [3, 4])).toBe(null);
  });

  it("show a date only for a valid one", () => {
    expect(announcementDate("2025-03-04T10:00:00Z", "en")).toBe("March 4, 2025");
    expect(announcementDate("soon", "en")).toBe("");
  });
});
