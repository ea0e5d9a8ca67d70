// The page in chromium, served by the native asset table under the real policy, with a fake
// native side. Every scenario also checks that the page reported no policy violation, raised no
// script error and fetched nothing but its own files.
import { readFileSync } from "node:fs";
import type { Page } from "playwright-core";
import { afterEach, describe, expect, it } from "vitest";
import {
  browserSession,
  failure,
  held,
  openPage,
  overviewOf,
  value,
  type OpenPage,
  type PageOptions,
} from "./harness";
import type { Overview } from "../src/native/types";

const session = browserSession();
let current: OpenPage | null = null;

async function open(options: PageOptions = {}): Promise<OpenPage> {
  current = await openPage(session.context, session.server.origin, options);
  return current;
}

afterEach(async () => {
  if (!current) return;
  const page = current;
  current = null;
  expect(await page.violations()).toEqual([]);
  expect(page.errors).toEqual([]);
  const foreign = page.requests.filter(
    (url) => !url.startsWith(`${session.server.origin}/`) && !url.startsWith("blob:"),
  );
  // Nothing but the page's own files, and no image of a hub text.
  const own = page.requests.filter((url) => url.startsWith(`${session.server.origin}/`));
  expect(own.filter((url) => !/\/(index\.html|boot-theme\.js|assets\/[\w.-]+|favicon\.ico)$/.test(url))).toEqual([]);
  expect(foreign).toEqual([]);
  await page.close();
});

describe("start", () => {
  it("leaves the splash and shows the page with the defaults when local storage throws", async () => {
    const p = await open({ storageThrows: true });
    const { page } = p;
    const read = () => {
      try {
        window.localStorage.getItem("velmo-desktop.tab");
        return "read";
      } catch (error) {
        return (error as DOMException).name;
      }
    };
    expect(await page.evaluate(read)).toBe("SecurityError");
    expect(await page.evaluate(() => document.documentElement.dataset.theme)).toBe("light");
    // The language then follows the browser's, so only structure and names are checked.
    await page.locator(".hero-state.ok").waitFor();
    await page.locator(".sidebar .nav-item").nth(2).click();
    await expect.poll(() => page.locator(".page-header h1").textContent()).toBe("Claude");
  });
});

describe("overview states", () => {
  interface Case {
    name: string;
    overview: Partial<Overview>;
    heading: string;
    hero: string | null;
    heroCall?: { cmd: string; args: Record<string, unknown> };
    service: string;
    buttons: string[];
    disabled?: boolean;
  }
  const signedIn = { accountConnected: false, hubSessionAvailable: true };
  const signedOutHub = { accountConnected: false, hubSessionAvailable: false };
  const cases: Case[] = [
    {
      name: "start-up task running, runtime not ready",
      overview: { ...signedIn, startupTaskRunning: true, runtimeState: "missing", serviceState: "not_installed" },
      heading: "Remote Agent 尚未就绪",
      hero: null,
      service: "正在自动升级组件…",
      buttons: ["处理中…"],
      disabled: true,
    },
    {
      name: "start-up task running, runtime ready, service not running",
      overview: { ...signedIn, startupTaskRunning: true, serviceState: "stopped" },
      heading: "Remote Agent 尚未就绪",
      hero: null,
      service: "正在自动启动…",
      buttons: ["处理中…"],
      disabled: true,
    },
    {
      name: "connected, service running",
      overview: {},
      heading: "这台电脑已在线",
      hero: null,
      service: "正在运行",
      buttons: ["停止", "重启"],
    },
    {
      name: "not connected, runtime ready, service running",
      overview: { ...signedIn },
      heading: "Remote Agent 尚未就绪",
      hero: null,
      service: "正在运行",
      buttons: ["停止", "重启"],
    },
    {
      name: "runtime ready, service stopped, hub signed in",
      overview: { ...signedIn, serviceState: "stopped" },
      heading: "Remote Agent 尚未就绪",
      hero: "启动服务",
      heroCall: { cmd: "service_action", args: { action: "start" } },
      service: "已停止",
      buttons: ["启动"],
    },
    {
      name: "runtime ready, service not installed, hub signed in",
      overview: { ...signedIn, serviceState: "not_installed" },
      heading: "Remote Agent 尚未就绪",
      hero: "启动服务",
      heroCall: { cmd: "service_action", args: { action: "install" } },
      service: "尚未安装",
      buttons: ["启动"],
    },
    {
      name: "runtime ready, service not running, hub not signed in",
      overview: { ...signedOutHub, serviceState: "stopped" },
      heading: "Remote Agent 尚未就绪",
      hero: "登录 Velmo",
      service: "已停止",
      buttons: ["启动"],
    },
    {
      name: "runtime not ready, hub signed in",
      overview: { ...signedIn, runtimeState: "wrong_version", serviceState: "stopped" },
      heading: "Remote Agent 尚未就绪",
      hero: "升级组件",
      heroCall: { cmd: "install_runtime", args: {} },
      service: "组件尚未就绪",
      buttons: ["升级"],
    },
    {
      name: "runtime not ready, hub not signed in",
      overview: { ...signedOutHub, runtimeState: "missing", serviceState: "not_installed" },
      heading: "Remote Agent 尚未就绪",
      hero: "登录 Velmo",
      service: "组件尚未就绪",
      buttons: [],
    },
  ];

  for (const c of cases) {
    it(c.name, async () => {
      const overview = overviewOf(c.overview);
      const p = await open({
        answers: {
          get_overview: overview,
          service_action: overview,
          install_runtime: overview,
          begin_hub_login: held,
        },
      });
      const { page } = p;
      await expect.poll(() => page.locator(".hero-card h1").textContent()).toBe(c.heading);
      const heroButtons = page.locator(".hero-card button");
      if (c.hero === null) {
        expect(await heroButtons.count()).toBe(0);
      } else {
        expect(await heroButtons.textContent()).toBe(c.hero);
      }
      const service = page.locator(".row", { has: page.locator(".row-title", { hasText: "后台服务" }) });
      expect(await service.locator(".row-detail").textContent()).toBe(c.service);
      const buttons = service.locator(".row-actions button");
      expect(await buttons.allTextContents()).toEqual(c.buttons);
      if (c.disabled) expect(await buttons.first().isDisabled()).toBe(true);

      const heroCall = c.heroCall;
      if (heroCall) {
        await heroButtons.click();
        await expect.poll(() => p.calls(heroCall.cmd)).toHaveLength(1);
        expect((await p.calls(heroCall.cmd))[0].args).toEqual(heroCall.args);
      } else if (c.hero === "登录 Velmo") {
        await heroButtons.click();
        await expect.poll(() => p.calls("begin_hub_login")).toHaveLength(1);
      }
    });
  }
});

describe("sign-in", () => {
  const signedOut = overviewOf({
    accountConnected: false,
    accountSignedOut: true,
    hubSessionAvailable: false,
    statusLine: "请登录 Velmo 账户",
  });

  it("follows the progress channel, cancels, and signs in on the next attempt", async () => {
    const p = await open({
      answers: { get_overview: signedOut, begin_hub_login: held, cancel_hub_login: true },
    });
    const { page } = p;
    const screen = page.locator(".login-screen");
    await screen.getByRole("button", { name: "登录 Velmo" }).click();
    await expect.poll(() => p.calls("begin_hub_login")).toHaveLength(1);
    const [call] = await p.calls("begin_hub_login");
    expect(call.args).toEqual({ locale: "zh", progress: { __velmoChannel: 0 } });

    const waiting = "请在浏览器中登录并授权，然后返回 Velmo Desktop。";
    await p.message(0, { message: waiting, waitingForBrowser: true });
    await expect.poll(() => screen.locator(".notice").textContent()).toBe(waiting);
    await screen.getByRole("button", { name: "取消登录" }).click();
    await expect.poll(() => p.calls("cancel_hub_login")).toHaveLength(1);
    await p.release("begin_hub_login", value(false));
    await expect.poll(() => screen.getByRole("button", { name: "登录 Velmo" }).isEnabled()).toBe(true);
    expect(await screen.locator(".browser-login-actions").count()).toBe(0);
    expect(await screen.locator(".notice").count()).toBe(0);

    await screen.getByRole("button", { name: "登录 Velmo" }).click();
    await expect.poll(() => p.calls("begin_hub_login")).toHaveLength(2);
    await p.message(1, { message: waiting, waitingForBrowser: true });
    await p.message(1, { message: "已收到登录结果，正在验证…", waitingForBrowser: false });
    await expect.poll(() => screen.getByRole("button", { name: "登录处理中…" }).isDisabled()).toBe(true);
    await p.answer("get_overview", value(overviewOf({})));
    await p.release("begin_hub_login", value(true));
    await expect.poll(() => page.locator(".hero-card h1").textContent()).toBe("这台电脑已在线");
    expect(await p.calls("list_api_keys")).toHaveLength(1);
  });
});

describe("keys", () => {
  it("apply a key from an apply-key request", async () => {
    const p = await open();
    const { page } = p;
    await p.answer("take_apply_key_request", value({ keyId: 2, client: "codex" }));
    await p.answer("apply_api_key", value(null));
    await p.emit("apply-key-request", null);
    const picker = page.getByRole("dialog", { name: "配置 Codex" });
    await expect.poll(() => picker.isVisible()).toBe(true);
    await expect.poll(() => picker.locator(".key-row").count()).toBe(2);
    expect(await picker.locator(".notice").textContent()).toBe(
      "Velmo 控制台请求把「Studio」应用到 Codex。确认无误后点击“应用到 Codex”。",
    );
    expect(await picker.locator('.key-row input[type="radio"]').nth(1).isChecked()).toBe(true);
    await picker.getByRole("button", { name: "应用到 Codex" }).click();
    await expect.poll(() => p.calls("apply_api_key")).toHaveLength(1);
    const [apply] = await p.calls("apply_api_key");
    expect(apply.args).toMatchObject({
      key: { id: 2, key: "sk-velmo-2-0123456789abcdef", name: "Studio" },
      apiBaseUrl: "https://api.velmo.example/v1",
      preserveOfficialLogin: false,
      catalogScope: "gpt",
    });
    await expect.poll(() => picker.count()).toBe(0);
  });

  it("mask keys until shown", async () => {
    const p = await open({ tab: "codex" });
    const { page } = p;
    await page.locator(".row-actions button.primary").click();
    const row = page.locator(".key-row").first();
    await expect.poll(() => row.locator(".key-value small").textContent()).toBe("sk-abc••••••ijkl");
    await row.getByRole("button", { name: "显示 Key" }).click();
    expect(await row.locator(".key-value small").textContent()).toBe("sk-abcdefghijkl");
    expect(await row.getByRole("button", { name: "隐藏 Key" }).count()).toBe(1);
    // Showing a key does not choose its row.
    expect(await row.locator('input[type="radio"]').isChecked()).toBe(true);
    expect(await page.locator(".key-row").nth(1).locator(".key-value small").textContent()).toBe(
      "sk-vel••••••cdef",
    );
  });

  it("show a failed key test in English: the mark, the model and the translated reason", async () => {
    const p = await open({
      locale: "en",
      tab: "codex",
      answers: { test_api_key: value({ ok: false, detail: "Key 无效或已停用（HTTP 401）" }) },
    });
    const { page } = p;
    await page.locator(".row-actions button.primary").click();
    await page.locator(".key-row").first().locator("button").last().click();
    const dialog = page.locator(".key-test-modal");
    await expect.poll(() => dialog.locator(".model-picker-button code").textContent()).toBe("gpt-5");
    await dialog.locator(".modal-actions button.primary").click();
    const line = dialog.locator(".test-output .fail");
    await expect.poll(() => line.count()).toBe(1);
    expect(await line.locator("strong").textContent()).toBe("✕");
    expect(await line.locator("code").textContent()).toBe("gpt-5");
    expect(await line.textContent()).toBe("✕ gpt-5 Key invalid or disabled (HTTP 401)");
  });
});

describe("announcements", () => {
  const announcement = (id: number, content: string) => ({
    id,
    title: `Notice ${id}`,
    content,
    notifyMode: "list",
    createdAt: "2025-06-01T08:00:00Z",
    readAt: null,
  });

  it("render Markdown safely; only web links reach the opener and no image loads", async () => {
    const p = await open({
      answers: {
        list_announcements: [
          announcement(
            7,
            "**Hi**\n![pic](https://images.example/pic.png)\n[web](https://velmo.example/news) [mail](mailto:team@velmo.example)",
          ),
        ],
      },
    });
    const { page } = p;
    await page.locator(".bell-button.unread").click();
    await page.locator(".announcement-head").click();
    const body = page.locator(".announcement-body");
    expect(await body.locator("strong").textContent()).toBe("Hi");
    expect(await body.locator("img").count()).toBe(0);
    expect(await body.getByRole("link", { name: "pic" }).getAttribute("href")).toBe(
      "https://images.example/pic.png",
    );
    await expect.poll(() => p.calls("mark_announcement_read")).toHaveLength(1);

    const url = page.url();
    await body.getByRole("link", { name: "mail" }).click();
    await body.getByRole("link", { name: "web" }).click();
    await expect.poll(() => p.calls("open_announcement_link")).toHaveLength(1);
    expect((await p.calls("open_announcement_link"))[0].args).toEqual({
      url: "https://velmo.example/news",
    });
    expect(page.url()).toBe(url);
  });

  it("cannot navigate the page through a form", async () => {
    const p = await open({
      answers: {
        list_announcements: [
          announcement(
            8,
            '<form action="https://evil.example/steal" method="post"><input name="q" value="x"><button type="submit">Send</button></form>',
          ),
        ],
      },
    });
    const { page } = p;
    await page.locator(".bell-button").click();
    await page.locator(".announcement-head").click();
    // Watches the submission after the page's own handlers have seen it.
    await page.evaluate(() => {
      window.addEventListener("submit", (event) => {
        (window as unknown as { submitted: boolean[] }).submitted = [event.defaultPrevented];
      });
    });
    const url = page.url();
    await page.locator(".announcement-body").getByRole("button", { name: "Send" }).click();
    await expect
      .poll(() => page.evaluate(() => (window as unknown as { submitted?: boolean[] }).submitted))
      .toEqual([true]);
    expect(page.url()).toBe(url);
    expect(await page.locator(".announcements-modal").count()).toBe(1);
  });
});

describe("diagnostics", () => {
  const lines = Array.from({ length: 10 }, (_, i) => `✓ 检查 ${i + 1}：通过`);
  // Whether the element matching `selector` shows whole in the page area's view.
  const inView = (page: Page, selector: string) =>
    page.evaluate((selector) => {
      const notice = document.querySelector(selector)!.getBoundingClientRect();
      const area = document.querySelector(".page")!.getBoundingClientRect();
      return notice.top >= area.top && notice.bottom <= Math.min(area.bottom, window.innerHeight);
    }, selector);
  const windowScroll = (page: Page) =>
    page.evaluate(() => [document.scrollingElement!.scrollLeft, document.scrollingElement!.scrollTop]);

  // The section's buttons sit at the page's foot, so the notice under them starts out of sight.
  for (const viewport of [
    { width: 720, height: 540 },
    { width: 620, height: 460 },
  ]) {
    it(`bring their lines and a failed export's text into view at ${viewport.width} x ${viewport.height}`, async () => {
      const p = await open({ viewport, answers: { run_diagnostics: lines } });
      const { page } = p;
      await page.getByRole("button", { name: "运行诊断" }).click();
      await page.locator(".page > .notice").waitFor();
      await expect.poll(() => inView(page, ".page > .notice")).toBe(true);

      await page.locator(".page").evaluate((area) => area.scrollTo(0, 0));
      await p.emit("download-failed", "文件操作失败：Not a directory");
      await page.locator(".page > .notice.error").waitFor();
      await expect.poll(() => inView(page, ".page > .notice.error")).toBe(true);
      // The window itself never scrolls to show it.
      expect(await windowScroll(page)).toEqual([0, 0]);
    });
  }

  // At the least size even the one line of a failure sits below the fold.
  it("bring the same failure into view again when an export fails again, and show the lines once one is saved", async () => {
    const p = await open({ viewport: { width: 620, height: 460 }, answers: { run_diagnostics: lines } });
    const { page } = p;
    // Pressed through the document: a pointer's click would first scroll the page area to the
    // button, and with it part of the way to the notice.
    const exportLines = () =>
      page.getByRole("button", { name: "导出诊断" }).evaluate((button: HTMLElement) => button.click());
    await page.getByRole("button", { name: "运行诊断" }).click();
    await page.locator(".page > .notice").waitFor();
    for (const attempt of [1, 2]) {
      await page.locator(".page").evaluate((area) => area.scrollTo(0, 0));
      expect(await inView(page, ".page > .notice"), `the notice out of view before export ${attempt}`).toBe(false);
      await exportLines();
      await p.emit("download-failed", "文件操作失败：Not a directory");
      await page.locator(".page > .notice.error").waitFor();
      await expect.poll(() => inView(page, ".page > .notice.error"), { message: `failure ${attempt} in view` }).toBe(true);
    }
    expect(await windowScroll(page)).toEqual([0, 0]);

    // A save that succeeds sends no event: the failure is gone and the lines show again.
    await exportLines();
    await expect.poll(() => page.locator(".page > .notice").textContent()).toBe(lines.join("\n"));
    expect(await page.locator(".page > .notice.error").count()).toBe(0);
  });

  it("export exactly the ten lines, with no line feed after the last", async () => {
    const reportLines = [
      "✓ Velmo 数据目录：/Users/ada/Library/Application Support/VelmoDesktop",
      "✓ Codex 隔离目录：/Users/ada/Library/Application Support/VelmoDesktop/codex",
      "✓ Velmo 服务数据目录：/Users/ada/Library/Application Support/VelmoDesktop/kestrin",
      "✓ Velmo 远程服务组件：0.2.12",
      "✓ 后台服务：正在运行",
      "✓ Velmo Agent 账户：已连接",
      "✓ Velmo Hub 会话：macOS 钥匙串中可用",
      "⚠ Codex Desktop 连接：Codex 尚未运行",
      "✓ Remote Agent Codex：已配置 Velmo · Laptop",
      "⚠ Codex Desktop：Velmo API 尚未应用到本机 Codex 配置",
    ];
    const p = await open({ answers: { run_diagnostics: reportLines } });
    const { page } = p;
    await page.getByRole("button", { name: "运行诊断" }).click();
    await expect.poll(() => page.locator(".page > .notice").textContent()).toBe(reportLines.join("\n"));
    const [download] = await Promise.all([
      page.waitForEvent("download"),
      page.getByRole("button", { name: "导出诊断" }).click(),
    ]);
    expect(download.suggestedFilename()).toBe("velmo-desktop-diagnostics.txt");
    const text = readFileSync(await download.path(), "utf8");
    expect(text.split("\n")).toEqual(reportLines);
    expect(text.endsWith("\n")).toBe(false);
  });

  it("show a failed command's text in the notice area", async () => {
    const p = await open({ answers: { run_diagnostics: failure("无法确定当前用户的 Codex 配置目录。") } });
    const { page } = p;
    await page.getByRole("button", { name: "运行诊断" }).click();
    await expect
      .poll(() => page.locator(".page > .notice.error").textContent())
      .toBe("无法确定当前用户的 Codex 配置目录。");
  });
});

describe("the application update", () => {
  it("checks, shows the download's percent, and undoes the preparation once when the install fails", async () => {
    const found = { rid: 7, currentVersion: "0.2.6", version: "0.3.0", date: null, notes: "修复若干问题" };
    const p = await open({
      answers: {
        "updater:check": found,
        "updater:download": held,
        "updater:install": failure("更新包里有指向包外的链接"),
        "resources:close": null,
        prepare_app_update: null,
        cancel_app_update: null,
      },
    });
    const { page } = p;
    await page.getByRole("button", { name: "检测更新" }).click();
    const dialog = page.locator("section.modal.update-modal");
    await dialog.waitFor();
    expect(await dialog.getAttribute("aria-label")).toBe("Velmo Desktop 更新");
    expect(await dialog.locator(".update-heading h2").textContent()).toBe("Velmo Desktop 0.3.0");
    expect(await page.locator(".sidebar .nav-tag").textContent()).toBe("有新版本");

    await dialog.getByRole("button", { name: "下载并安装" }).click();
    await expect.poll(async () => (await p.calls("updater:download")).length).toBe(1);
    const [download] = await p.calls("updater:download");
    expect(download.args).toEqual({ rid: 7, onEvent: { __velmoChannel: 0 }, timeout: 1_800_000 });
    await p.message(0, { event: "Started", data: { contentLength: 1000 } });
    await p.message(0, { event: "Progress", data: { chunkLength: 250 } });
    await expect.poll(() => dialog.locator(".update-progress strong").textContent()).toBe("25%");
    expect(await dialog.locator("progress").getAttribute("value")).toBe("25");
    // "Later" waits while the download runs.
    expect(await dialog.getByRole("button", { name: "稍后" }).isDisabled()).toBe(true);

    await p.message(0, { event: "Finished" });
    await p.release("updater:download", value(null));
    await expect
      .poll(() => dialog.locator(".notice.error").textContent())
      .toBe("更新失败：更新包里有指向包外的链接");
    const order = (await p.calls())
      .map((c) => c.cmd)
      .filter((cmd) => /updater:|_app_update|process:/.test(cmd));
    expect(order).toEqual([
      "updater:check",
      "updater:download",
      "prepare_app_update",
      "updater:install",
      "cancel_app_update",
    ]);
    expect(await dialog.locator(".update-progress").count()).toBe(0);
    expect(await dialog.getByRole("button", { name: "下载并安装" }).isEnabled()).toBe(true);
  });
});
