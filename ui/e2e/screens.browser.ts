// A picture of every screen and dialog, in the light and the dark appearance and in each
// language, kept for review. The screens are reached by their structure, not their texts, so
// the same walk serves every language.
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { beforeAll, describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { browserSession, failure, held, openPage, overviewOf, value } from "./harness";

const kArtifacts = process.env.VELMO_PAGE_ARTIFACTS ?? join(import.meta.dirname, "../../build/artifacts/page");

const session = browserSession();

beforeAll(() => {
  mkdirSync(kArtifacts, { recursive: true });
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
    content: "The relay restarts on **June 3**.",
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
  test_api_key: { ok: true, detail: "连接正常 · 0.84 s" },
  run_diagnostics: [
    "✓ Velmo 数据目录：/Users/ada/Library/Application Support/VelmoDesktop",
    "✓ Velmo 远程服务组件：0.2.12",
    "⚠ 后台服务：已安装但未运行",
  ],
};

async function shot(page: Page, name: string, lang: string, theme: string): Promise<void> {
  await page.screenshot({ path: join(kArtifacts, `${name}-${lang}-${theme}.png`) });
}

describe("screens", () => {
  for (const lang of ["zh", "zh-Hant", "en"] as const) {
    for (const theme of ["light", "dark"] as const) {
      it(`${lang}, ${theme}`, async () => {
        const p = await openPage(session.context, session.server.origin, { locale: lang, theme, answers: kAnswers });
        const { page } = p;
        const take = (name: string) => shot(page, name, lang, theme);
        const modal = (className: string) => page.locator(`section.modal.${className}`);

        // The popup shows by itself.
        await modal("announcement-modal").waitFor();
        await take("announcement-popup");
        await modal("announcement-modal").locator(".modal-actions button.primary").click();

        const sections = page.locator(".section-title");
        await sections.nth(2).locator("button").first().click();
        await page.locator(".page > .notice").waitFor();
        await take("overview");

        await page.locator(".account-button").click();
        await page.locator(".account-menu").waitFor();
        await take("account-menu");
        await page.keyboard.press("Escape");

        await sections.nth(2).locator("button").last().click();
        await modal("confirm-modal").locator(".service-plan").waitFor();
        await take("maintenance");
        await modal("confirm-modal").locator(".modal-actions button").nth(1).click();

        await page.locator(".bell-button").click();
        await modal("announcements-modal").locator(".announcement-head").first().click();
        await modal("announcements-modal").locator(".announcement-body").waitFor();
        await take("announcements");
        await modal("announcements-modal").locator(".icon-button").click();

        const nav = page.locator(".sidebar .nav-item");
        await nav.nth(1).click();
        await take("codex");

        await page.locator(".row-actions button.primary").click();
        const picker = page.locator('section.modal[role="dialog"]').first();
        await picker.locator(".key-row").first().waitFor();
        await take("key-picker");

        await picker.locator(".key-row").first().locator("button").last().click();
        const test = modal("key-test-modal");
        await test.locator(".model-picker code").waitFor();
        await test.locator(".modal-actions button.primary").click();
        await test.locator(".test-output .ok").waitFor();
        await take("key-test");
        await test.locator(".model-picker-button").click();
        await take("key-test-models");
        await page.keyboard.press("Escape");
        await test.locator(".modal-actions button").first().click();
        await picker.locator(".modal-actions button:not(.primary)").click();

        await page.locator(".row-actions button.link").click();
        await take("switch-back");
        await modal("confirm-modal").locator(".modal-actions button").first().click();

        await nav.nth(2).click();
        await take("claude");

        await page.locator(".account-button").click();
        await page.locator(".account-menu .danger-text").click();
        await take("logout");
        await modal("confirm-modal").locator(".modal-actions button").first().click();

        await nav.nth(0).click();
        await p.answer(
          "updater:check",
          value({ rid: 1, currentVersion: "0.2.6", version: "0.3.0", date: null, notes: "- Faster sign-in\n- Fixes" }),
        );
        await p.answer("updater:download", held);
        await page.locator(".row", { hasText: "Velmo Desktop" }).locator("button").click();
        const update = modal("update-modal");
        await update.waitFor();
        await take("update");
        await update.locator(".modal-actions button.primary").click();
        await p.message(0, { event: "Started", data: { contentLength: 1000 } });
        await p.message(0, { event: "Progress", data: { chunkLength: 420 } });
        await update.locator(".update-progress strong").waitFor();
        await take("update-progress");
        await p.release("updater:download", failure("signature verification failed"));
        await update.locator(".notice.error").waitFor();
        await take("update-failed");
        await update.locator(".modal-actions button").first().click();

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
        await sections.nth(1).locator("button").click();
        await page.locator(".hero-state.warn").waitFor();
        await take("overview-starting");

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
        await sections.nth(1).locator("button").click();
        await page.locator(".login-screen").waitFor();
        await take("signed-out");

        expect(await p.violations()).toEqual([]);
        expect(p.errors).toEqual([]);
        await p.close();
      });
    }
  }
});
