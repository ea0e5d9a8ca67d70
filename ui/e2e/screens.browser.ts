// Every screen and dialog, in each language and appearance, at the window's opening size, at its
// least size and at a large one: the layout rules of layout.mjs hold on each, and a picture of
// each is kept for review. The screens are reached by their structure, not their texts, so the
// same walk serves every language; each screen is looked at in both appearances, which the
// root's data-theme alone chooses.
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { beforeAll, describe, it } from "vitest";
import type { Locator, Page } from "playwright-core";
import { browserSession, failure, held, newContext, openPage, overviewOf, value } from "./harness";
import { layoutFaults } from "./layout.mjs";

const kArtifacts = process.env.VELMO_PAGE_ARTIFACTS ?? join(import.meta.dirname, "../../build/artifacts/page");

// The window opens at 720 x 540 and may be made as small as 620 x 460, where the body (at least
// 680 x 540) is cut at the right and the bottom.
const kSizes = [
  { width: 720, height: 540 },
  { width: 620, height: 460 },
  { width: 1280, height: 800 },
] as const;

const session = browserSession();

beforeAll(() => {
  for (const { width, height } of kSizes) mkdirSync(join(kArtifacts, `${width}x${height}`), { recursive: true });
});

const kAnnouncements = [
  {
    id: 11,
    title: "Velmo Desktop 0.3",
    content:
      "**New:** Claude Desktop relay.\n\n- Faster sign-in\n- `velmo` diagnostics\n\n[Release notes](https://velmo.example/notes) · ![screenshot](https://images.velmo.example/s.png)",
    notifyMode: "popup",
    createdAt: "2025-06-01T08:00:00Z",
    readAt: null,
  },
  {
    id: 10,
    title: "Maintenance window",
    content: "The relay restarts on **June 3**.\n\n```\nvelmo-kestrin --relay https://relay.velmo.example --restart-after-maintenance\n```",
    notifyMode: "list",
    createdAt: "2025-05-20T08:00:00Z",
    readAt: "2025-05-21T08:00:00Z",
  },
];

const kAnswers = {
  list_announcements: kAnnouncements,
  claude_config_status: {
    current: { keyId: 2, keyName: "Studio", baseUrl: "https://api.velmo.example", appliedAt: "" },
    desktop: { official: true, name: null, baseUrl: null, isVelmo: false },
    code: { official: false, name: "Velmo", baseUrl: "https://api.velmo.example/v1/claude", isVelmo: true },
    hasBackup: true,
  },
  // A list as long as a real key's: the open list is taller than the room the dialog has.
  key_models: [
    "gpt-5",
    "gpt-5-mini",
    "gpt-5-nano",
    "gpt-5-codex",
    "gpt-4.1",
    "gpt-4.1-mini",
    "o3",
    "o4-mini",
    "claude-sonnet-4-5",
    "claude-opus-4-1",
  ],
  test_api_key: { ok: true, detail: "连接正常 · 0.84 s" },
  // The ten lines of a run, which make the overview longer than the page area in every language.
  run_diagnostics: [
    "✓ Velmo 数据目录：/Users/ada/Library/Application Support/VelmoDesktop",
    "✓ Codex 隔离目录：/Users/ada/Library/Application Support/VelmoDesktop/codex",
    "✓ Velmo 服务数据目录：/Users/ada/Library/Application Support/VelmoDesktop/kestrin",
    "✓ Velmo 远程服务组件：0.2.12",
    "⚠ 后台服务：已安装但未运行",
    "✓ Velmo Agent 账户：已连接",
    "✓ Velmo Hub 会话：macOS 钥匙串中可用",
    "⚠ Codex Desktop 连接：Codex 尚未运行",
    "✓ Remote Agent Codex：已配置 Velmo · Laptop",
    "⚠ Codex Desktop：Velmo API 尚未应用到本机 Codex 配置",
  ],
};

// Presses `target` as a user would when the window shows it whole. An element the window cuts off
// in part (at the right of a window narrower than the body) is pressed through the document
// instead, so the root is never scrolled to it.
async function press(page: Page, target: Locator): Promise<void> {
  await target.waitFor();
  const box = await target.boundingBox();
  const size = page.viewportSize();
  if (box && size && box.x >= 0 && box.y >= 0 && box.x + box.width <= size.width && box.y + box.height <= size.height) {
    await target.click();
  } else {
    await target.evaluate((element) => (element as HTMLElement).click());
  }
}

// The walks run side by side, each in a context of its own, so no walk sees another's storage.
describe.concurrent("screens", () => {
  for (const size of kSizes) {
    for (const lang of ["zh", "zh-Hant", "en"] as const) {
      // A walk takes a few dozen pictures, each after its screen settled; side by side on a
      // loaded machine a walk takes minutes. The limit only stops a hang.
      it(`${size.width} x ${size.height}, ${lang}`, { timeout: 400_000 }, async ({ expect }) => {
        const context = await newContext(session.browser);
        const p = await openPage(context, session.server.origin, {
          locale: lang,
          theme: "light",
          answers: kAnswers,
          viewport: size,
        });
        const { page } = p;
        // Each fault, with the screens that show it.
        const faults = new Map<string, string[]>();
        // Pictures of the screen in both appearances, and its layout faults in each.
        const look = async (name: string, options: { opened?: boolean } = {}) => {
          for (const theme of ["light", "dark"] as const) {
            await page.evaluate((t) => (document.documentElement.dataset.theme = t), theme);
            await page.screenshot({
              path: join(kArtifacts, `${size.width}x${size.height}`, `${name}-${lang}-${theme}.png`),
            });
            for (const fault of await page.evaluate(layoutFaults, options)) {
              const screens = faults.get(fault) ?? [];
              screens.push(`${name} (${theme})`);
              faults.set(fault, screens);
            }
          }
          await page.evaluate(() => (document.documentElement.dataset.theme = "light"));
        };
        const click = (target: Locator) => press(page, target);
        const modal = (className: string) => page.locator(`section.modal.${className}`);
        const scrollPageToEnd = () =>
          page.locator(".page").evaluate((element) => element.scrollTo(0, element.scrollHeight));

        // The popup shows by itself.
        await modal("announcement-modal").waitFor();
        await look("announcement-popup");
        await click(modal("announcement-modal").locator(".modal-actions button.primary"));

        const sections = page.locator(".section-title");
        await look("overview", { opened: true });
        // The run's lines come into view under the section's buttons.
        await click(sections.nth(2).locator("button").first());
        await page.locator(".page > .notice").waitFor();
        await look("overview-diagnostics");
        await scrollPageToEnd();
        await look("overview-end");

        // A keyboard user reaches the last of the section's actions, which a window narrower than
        // the body cuts at the right; the page stays where it is.
        await sections.nth(2).locator("button").last().focus();
        await look("action-focused");
        await click(page.locator(".account-button"));
        await page.locator(".account-menu").waitFor();
        await look("account-menu");
        await click(page.locator(".account-button"));

        await click(sections.nth(2).locator("button").last());
        await modal("confirm-modal").locator(".service-plan").waitFor();
        await look("maintenance");
        await click(modal("confirm-modal").locator(".modal-actions button").nth(1));

        await click(page.locator(".bell-button"));
        await click(modal("announcements-modal").locator(".announcement-head").first());
        await modal("announcements-modal").locator(".announcement-body").waitFor();
        await look("announcements");
        await click(modal("announcements-modal").locator(".announcement-head").last());
        await modal("announcements-modal").locator(".announcement-body pre").waitFor();
        await look("announcements-code");
        await click(modal("announcements-modal").locator(".icon-button"));

        // Each page opens at its top, whatever the page before it was scrolled to.
        const nav = page.locator(".sidebar .nav-item");
        await click(nav.nth(1));
        await page.locator(".page-header").waitFor();
        await look("codex", { opened: true });
        await scrollPageToEnd();
        await look("codex-end");

        await click(page.locator(".row-actions button.primary"));
        const picker = page.locator('section.modal[role="dialog"]').first();
        await picker.locator(".key-row").first().waitFor();
        await look("key-picker");
        await picker.locator(".help-tip").focus();
        await expect.poll(() => picker.locator(".help-tip-body").evaluate((e) => getComputedStyle(e).opacity)).toBe("1");
        await look("key-picker-tip");

        await click(picker.locator(".key-row").first().locator("button").last());
        const test = modal("key-test-modal");
        await test.locator(".model-picker code").waitFor();
        await click(test.locator(".modal-actions button.primary"));
        await test.locator(".test-output .ok").waitFor();
        await look("key-test");
        await click(test.locator(".model-picker-button"));
        await test.locator(".model-menu").waitFor();
        await look("key-test-models");
        await page.keyboard.press("Escape");
        await click(test.locator(".modal-actions button").first());
        await click(picker.locator(".modal-actions button:not(.primary)"));

        await click(page.locator(".row-actions button.link"));
        await look("switch-back");
        await click(modal("confirm-modal").locator(".modal-actions button").first());

        await click(nav.nth(2));
        await page.locator(".page-header").waitFor();
        await look("claude", { opened: true });
        await scrollPageToEnd();
        await look("claude-end");

        await click(page.locator(".row-actions button.primary"));
        await picker.locator(".key-row").first().waitFor();
        await look("key-picker-claude");
        await click(picker.locator(".modal-actions button:not(.primary)"));

        await click(page.locator(".row-actions button.link"));
        await look("switch-back-claude");
        await click(modal("confirm-modal").locator(".modal-actions button").first());

        // The overview, longer than the page area, opens at its top after the scrolled Claude page.
        await click(nav.nth(0));
        await page.locator(".hero-card").waitFor();
        await look("overview-again", { opened: true });

        await click(page.locator(".account-button"));
        await click(page.locator(".account-menu .danger-text"));
        await look("logout");
        await click(modal("confirm-modal").locator(".modal-actions button").first());

        // An apply-key link naming a key the account does not hold.
        await p.answer("take_apply_key_request", value({ keyId: 9, client: "codex" }));
        await p.emit("apply-key-request", null);
        await picker.locator(".notice").waitFor();
        await picker.locator(".key-row").first().waitFor();
        await look("key-picker-request", { opened: true });
        await click(picker.locator(".modal-actions button:not(.primary)"));

        await click(nav.nth(0));
        await p.answer(
          "updater:check",
          value({ rid: 1, currentVersion: "0.2.6", version: "0.3.0", date: null, notes: "- Faster sign-in\n- Fixes" }),
        );
        await p.answer("updater:download", held);
        await click(page.locator(".row", { hasText: "Velmo Desktop" }).locator("button"));
        const update = modal("update-modal");
        await update.waitFor();
        await look("update");
        await click(update.locator(".modal-actions button").first());
        await page.locator(".nav-tag").waitFor();
        await look("overview-update", { opened: true });
        await click(page.locator(".row", { hasText: "Velmo Desktop" }).locator("button"));
        await click(update.locator(".modal-actions button.primary"));
        await p.message(0, { event: "Started", data: { contentLength: 1000 } });
        await p.message(0, { event: "Progress", data: { chunkLength: 420 } });
        await update.locator(".update-progress strong").waitFor();
        await look("update-progress");
        await p.release("updater:download", failure("signature verification failed"));
        await update.locator(".notice.error").waitFor();
        await look("update-failed");
        await click(update.locator(".modal-actions button").first());

        await p.answer(
          "get_overview",
          value(
            overviewOf({
              accountConnected: false,
              runtimeState: "wrong_version",
              serviceState: "stopped",
              startupTaskRunning: true,
              statusLine: "正在自动升级远程服务组件…",
            }),
          ),
        );
        await click(sections.nth(1).locator("button"));
        await page.locator(".hero-state.warn").waitFor();
        await look("overview-starting");

        await p.answer(
          "get_overview",
          value(
            overviewOf({
              accountConnected: false,
              accountSignedOut: true,
              hubSessionAvailable: false,
              statusLine: "请登录 Velmo 账户",
            }),
          ),
        );
        // The start-up poll may have asked already; else the refresh button asks now.
        await page.evaluate(() => {
          const refresh = document.querySelectorAll(".section-title")[1]?.querySelector("button");
          refresh?.click();
        });
        await page.locator(".login-screen").waitFor();
        await look("signed-out");

        expect([...faults].map(([fault, screens]) => `${fault} [${screens.join(", ")}]`)).toEqual([]);
        expect(await p.violations()).toEqual([]);
        expect(p.errors).toEqual([]);
        await context.close();
      });
    }
  }
});
