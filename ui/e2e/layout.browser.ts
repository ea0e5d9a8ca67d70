// The layout check itself, on small pages built as the application's is (a body pinned to the
// window and at least 680 x 540, a sidebar and a page area that scrolls), in a window of the
// least size: each fault is found, and the same page mended passes.
import type { Browser, Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { launchBrowser } from "./harness";
import { layoutFaults } from "./layout.mjs";

const kStyle = `<style>
  html, body { height: 100%; overflow: hidden; }
  body { position: fixed; inset: 0; margin: 0; min-width: 680px; min-height: 540px; font: 13px sans-serif; }
  main { display: grid; grid-template-columns: 200px minmax(0, 1fr); height: 100vh; }
  aside { display: flex; flex-direction: column; }
  .page { overflow: auto; padding: 0 28px; }
  .end { display: flex; justify-content: flex-end; }
  button { width: 80px; height: 30px; flex: none; }
</style>`;

const shell = (options: { minHeight?: number; sidebar?: string; page: string }) =>
  `<main style="min-height: ${options.minHeight ?? 0}px"><aside>${options.sidebar ?? ""}</aside>` +
  `<section class="page">${options.page}</section></main>`;

const kCases: { name: string; html: string; faults: RegExp[] }[] = [
  {
    name: "a shell taller than the window puts the sidebar's foot below it",
    html: shell({ minHeight: 540, sidebar: '<button style="margin-top: auto">Account</button>', page: "" }),
    faults: [/^cut: .*"Account" by the window$/],
  },
  {
    name: "a shell of the window's height keeps the sidebar's foot in the window",
    html: shell({ sidebar: '<button style="margin-top: auto">Account</button>', page: "" }),
    faults: [],
  },
  {
    name: "a page area taller than the window cannot scroll its last row into it",
    html: shell({ minHeight: 540, page: '<div style="height: 900px"></div><button>Select</button>' }),
    faults: [/^cut: .*"Select" by the window$/],
  },
  {
    name: "a page area of the window's height scrolls its last row into it",
    html: shell({ page: '<div style="height: 900px"></div><button>Select</button>' }),
    faults: [],
  },
  {
    name: "a control wholly in the body's surplus at the right is out of reach",
    html: shell({ page: '<div class="end"><button style="width: 30px">x</button></div>' }),
    faults: [/^cut: .*"x" by the window$/],
  },
  {
    name: "a control the body's surplus at the right hides in part stays in reach",
    html: shell({ page: '<div class="end"><button>Check</button></div>' }),
    faults: [],
  },
  {
    name: "a text runs out of its fixed-height box downward",
    html: shell({ page: '<p style="width: 90px; height: 18px">one line is not room for all of this</p>' }),
    faults: [/^spills: .*"one line is not room for all of this" \d+ px below .*p$/],
  },
  {
    name: "a box that follows its text's height holds it",
    html: shell({ page: '<p style="width: 90px">one line is not room for all of this</p>' }),
    faults: [],
  },
];

let browser: Browser;
let page: Page;

beforeAll(async () => {
  browser = await launchBrowser();
  page = await browser.newPage({ viewport: { width: 620, height: 460 } });
});

afterAll(async () => {
  await browser?.close();
});

describe("the layout check at 620 x 460", () => {
  for (const c of kCases) {
    it(c.name, async () => {
      await page.setContent(`<!doctype html>${kStyle}<body>${c.html}</body>`);
      const faults = await page.evaluate(layoutFaults, {});
      expect(faults).toEqual(c.faults.map((fault) => expect.stringMatching(fault)));
    });
  }
});
