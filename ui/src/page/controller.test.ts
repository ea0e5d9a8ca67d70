import { describe, expect, it } from "vitest";
import { fakeEnv, memoryStorage, type TestEnv } from "../testing/fakeEnv";
import { Failure, FakeNative, overview } from "../testing/fakeNative";
import { settle } from "../testing/fakeClock";
import type { UpdateRecord } from "./state";
import { translateMessage } from "../i18n";
import { PageController, type UpdateChecker } from "./controller";
import { noticeLines } from "./derived";

function startPage(
  native: FakeNative,
  env: TestEnv = fakeEnv(),
  updates: UpdateChecker | null = null,
): { page: PageController; env: TestEnv } {
  const page = new PageController(native.api, env, updates);
  page.start();
  return { page, env };
}

const kSecond = 1000;
const kMinute = 60 * kSecond;

describe("start-up poll", () => {
  it("asks again every 3 s while the start-up task runs, and stops once it has ended", async () => {
    let running = 3;
    const native = new FakeNative({
      get_overview: () => overview({ startupTaskRunning: running-- > 0 }),
    });
    const { env } = startPage(native);
    await settle();
    expect(native.count("get_overview")).toBe(1);
    await env.clock.advance(2_999);
    expect(native.count("get_overview")).toBe(1);
    await env.clock.advance(1);
    expect(native.count("get_overview")).toBe(2);
    await env.clock.advance(3 * kSecond);
    expect(native.count("get_overview")).toBe(3);
    await env.clock.advance(3 * kSecond);
    expect(native.count("get_overview")).toBe(4);
    // The fourth answer said the task ended.
    await env.clock.advance(kMinute);
    expect(native.count("get_overview")).toBe(4);
  });

  it("stops after a failed request; the page still becomes ready and shows the error", async () => {
    const native = new FakeNative({ get_overview: new Failure("网络请求失败：timeout") });
    const { page, env } = startPage(native);
    await settle();
    const state = page.getState();
    expect(state.ready).toBe(true);
    expect(env.splashDismissed).toBe(1);
    expect(state.error).toBe("网络请求失败：timeout");
    expect(state.overview.statusLine).toBe("正在检查");
    expect(state.overview.startupTaskRunning).toBe(false);
    await env.clock.advance(10 * kMinute);
    expect(native.count("get_overview")).toBe(1);
  });
});

describe("connection poll", () => {
  const waiting = overview({ accountConnected: false, accountSignedOut: false, runtimeState: "ready" });

  it("refreshes every 30 s while visible, skips while hidden, and stops once connected", async () => {
    let answer = waiting;
    const native = new FakeNative({ get_overview: () => answer });
    const { env } = startPage(native);
    await settle();
    await env.clock.advance(30 * kSecond);
    expect(native.count("get_overview")).toBe(2);
    env.setVisible(false);
    await env.clock.advance(60 * kSecond);
    expect(native.count("get_overview")).toBe(2);
    env.setVisible(true);
    answer = overview();
    await env.clock.advance(30 * kSecond);
    expect(native.count("get_overview")).toBe(3);
    await env.clock.advance(5 * kMinute);
    expect(native.count("get_overview")).toBe(3);
  });

  it("does not run when signed out or the runtime is not ready", async () => {
    for (const answer of [
      overview({ accountConnected: false, accountSignedOut: true }),
      overview({ accountConnected: false, runtimeState: "wrong_version" }),
    ]) {
      const native = new FakeNative({ get_overview: answer });
      const { env } = startPage(native);
      await env.clock.advance(5 * kMinute);
      expect(native.count("get_overview")).toBe(1);
    }
  });
});

describe("announcements", () => {
  it("load at once with a hub session, every 15 minutes and on focus, and end with the session", async () => {
    let session = true;
    const native = new FakeNative({
      get_overview: () => overview({ hubSessionAvailable: session }),
      list_announcements: [
        { id: 1, title: "t", content: "c", notifyMode: "list", createdAt: "2025-01-02T00:00:00Z", readAt: null },
      ],
    });
    const { page, env } = startPage(native);
    await settle();
    expect(native.count("list_announcements")).toBe(1);
    await env.clock.advance(15 * kMinute - 1);
    expect(native.count("list_announcements")).toBe(1);
    await env.clock.advance(1);
    expect(native.count("list_announcements")).toBe(2);
    env.focus();
    await settle();
    expect(native.count("list_announcements")).toBe(3);

    session = false;
    await page.refreshOverview();
    expect(page.getState().announcements.list).toEqual([]);
    expect(page.getState().announcements.loaded).toBe(false);
    env.focus();
    await env.clock.advance(60 * kMinute);
    expect(native.count("list_announcements")).toBe(3);
  });
});

describe("update checks", () => {
  it("check 5 s after the first status, then every 6 hours until one is found", async () => {
    let checks = 0;
    let found: UpdateRecord | null = null;
    const updates: UpdateChecker = {
      check: async () => {
        checks++;
        return found;
      },
    };
    const native = new FakeNative();
    const { page, env } = startPage(native, fakeEnv(), updates);
    await env.clock.advance(4_999);
    expect(checks).toBe(0);
    await env.clock.advance(1);
    expect(checks).toBe(1);
    await env.clock.advance(6 * 60 * kMinute);
    expect(checks).toBe(2);
    found = { currentVersion: "0.2.6", version: "0.3.0", date: null, notes: null };
    await env.clock.advance(6 * 60 * kMinute);
    expect(checks).toBe(3);
    expect(page.getState().update?.version).toBe("0.3.0");
    await env.clock.advance(24 * 60 * kMinute);
    expect(checks).toBe(3);
  });
});

describe("window focus", () => {
  it("checks the desktop applications again only once their last check is 5 minutes old", async () => {
    const native = new FakeNative();
    const { env } = startPage(native);
    await settle();
    const before = {
      chatgpt: native.count("check_chatgpt_desktop"),
      claude: native.count("check_claude_desktop"),
      overview: native.count("get_overview"),
      info: native.count("claude_code_info"),
    };
    await env.clock.advance(4 * kMinute);
    env.focus();
    await settle();
    expect(native.count("check_chatgpt_desktop")).toBe(before.chatgpt);
    expect(native.count("check_claude_desktop")).toBe(before.claude);

    await env.clock.advance(kMinute);
    env.setVisible(false);
    await settle();
    expect(native.count("check_chatgpt_desktop")).toBe(before.chatgpt);

    env.setVisible(true);
    await settle();
    expect(native.count("check_chatgpt_desktop")).toBe(before.chatgpt + 1);
    expect(native.count("get_overview")).toBe(before.overview + 1);
    expect(native.count("check_claude_desktop")).toBe(before.claude + 1);
    expect(native.count("claude_code_info")).toBe(before.info + 1);
  });

  it("leaves a desktop application alone while its download runs", async () => {
    const native = new FakeNative();
    native.hold("download_chatgpt_desktop");
    const { page, env } = startPage(native);
    await settle();
    const { downloadChatGPT } = await import("./agents");
    void downloadChatGPT(page);
    await env.clock.advance(10 * kMinute);
    const checks = native.count("check_chatgpt_desktop");
    env.focus();
    await settle();
    expect(native.count("check_chatgpt_desktop")).toBe(checks);
    expect(native.count("check_claude_desktop")).toBeGreaterThan(1);
  });
});

describe("page choice", () => {
  it("reads the chosen agent's setup, and checks its desktop application once the last check is 5 minutes old", async () => {
    const native = new FakeNative();
    const { page, env } = startPage(native);
    await settle();
    const count = () => ({
      codex: native.count("codex_version"),
      chatgpt: native.count("check_chatgpt_desktop"),
      info: native.count("claude_code_info"),
      claude: native.count("check_claude_desktop"),
    });
    const before = count();

    page.choosePage("codex");
    await settle();
    expect(count()).toEqual({ ...before, codex: before.codex + 1 });

    await env.clock.advance(5 * kMinute);
    page.choosePage("claude");
    await settle();
    const afterClaude = {
      ...before,
      codex: before.codex + 1,
      info: before.info + 1,
      claude: before.claude + 1,
    };
    expect(count()).toEqual(afterClaude);

    // Choosing the page already shown stores the choice and checks nothing.
    page.choosePage("claude");
    await settle();
    expect(count()).toEqual(afterClaude);
    expect(env.storage.get("velmo-desktop.tab")).toBe("claude");
  });
});

describe("start", () => {
  it("runs its steps in order and subscribes to the ten events", async () => {
    const native = new FakeNative();
    const env = fakeEnv({ storage: memoryStorage({ "velmo-desktop.tab": "codex" }) });
    startPage(native, env);
    await settle();
    const order = native.calls.map((c) => c.cmd);
    expect(order.slice(0, 4)).toEqual([
      "set_ui_language",
      "app:version",
      "codex_version",
      "check_chatgpt_desktop",
    ]);
    expect(order.indexOf("window:set_theme")).toBeLessThan(order.indexOf("get_overview"));
    expect(order.indexOf("get_overview")).toBeLessThan(order.indexOf("check_claude_desktop"));
    expect(order.indexOf("check_claude_desktop")).toBeLessThan(order.indexOf("claude_code_info"));
    expect(order.indexOf("claude_code_info")).toBeLessThan(order.indexOf("take_apply_key_request"));
  });

  it("starts from the defaults when local storage throws", async () => {
    const throwing = () => {
      throw new DOMException("denied", "SecurityError");
    };
    const { guardedStorage } = await import("./storage");
    const storage = guardedStorage(throwing);
    const native = new FakeNative();
    const env = fakeEnv({ storage });
    const { page } = startPage(native, env);
    await settle();
    expect(page.getState().ready).toBe(true);
    expect(env.splashDismissed).toBe(1);
    expect(page.getState().page).toBe("overview");
    expect(page.getState().appearance).toBe("system");
    page.choosePage("claude");
    expect(page.getState().page).toBe("claude");
  });
});

describe("events", () => {
  it("show progress only of the page's own downloads", async () => {
    const native = new FakeNative();
    native.hold("download_claude_desktop");
    const { page } = startPage(native);
    await settle();
    native.emit("chatgpt-desktop-download-progress", { downloaded: 5, total: 10 });
    native.emit("claude-desktop-download-progress", { downloaded: 5, total: 10 });
    expect(page.getState().chatgpt.text).toBe("");
    expect(page.getState().claude.percent).toBe(null);

    const { downloadClaude } = await import("./agents");
    void downloadClaude(page);
    native.emit("claude-desktop-download-progress", { downloaded: 1, total: 8 });
    expect(page.getState().claude.text).toBe("正在下载 Claude Desktop…");
    expect(page.getState().claude.percent).toBe(13);
  });

  it("on hub-auth-changed outside a sign-in, refresh the status and the keys, then clear the text", async () => {
    const native = new FakeNative();
    native.hold("list_api_keys");
    const { page } = startPage(native);
    await settle();
    const overviews = native.count("get_overview");
    native.emit("hub-auth-changed", null);
    await settle();
    expect(page.getState().signInText).toBe("登录成功，正在刷新连接状态…");
    expect(native.count("get_overview")).toBe(overviews + 1);
    native.release("list_api_keys", { keys: [], apiBaseUrl: "" });
    await settle();
    expect(page.getState().signInText).toBe("");
  });

  it("keep progress texts trimmed, and errors ahead of progress", async () => {
    const native = new FakeNative();
    const { page } = startPage(native);
    await settle();
    native.emit("service-progress", { message: "  正在启动后台服务…\n" });
    expect(page.getState().serviceText).toBe("正在启动后台服务…");
    native.emit("hub-auth-error", "一键配置链接无效，请回到 Velmo 控制台重新点击“一键配置”。");
    expect(page.getState().error).toContain("一键配置链接无效");
    native.emit("logout-progress", { message: "正在退出 Velmo 账户…" });
    expect(page.getState().error).toBe("");
    expect(page.getState().logoutText).toBe("正在退出 Velmo 账户…");
  });

  it("show a file the shell could not save as the notice's error, in the reader's language", async () => {
    const native = new FakeNative();
    const { page } = startPage(native);
    await settle();
    native.emit("download-failed", "文件操作失败：Not a directory");
    const notice = noticeLines(page.getState());
    expect(notice).toEqual({ error: true, lines: ["文件操作失败：Not a directory"] });
    expect(translateMessage("en", notice.lines[0])).toBe("File operation failed: Not a directory");
  });
});
