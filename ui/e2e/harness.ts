// Starts the page server and chromium, and opens the page with a fake native side.
import { spawn, type ChildProcess } from "node:child_process";
import { createInterface } from "node:readline";
import { chromium, type Browser, type BrowserContext, type Page } from "playwright-core";
import { afterAll, beforeAll } from "vitest";
import {
  installFakeNative,
  type FakeAnswer,
  type FakeCall,
  type FakeSpec,
} from "./fakeNative";
import {
  chatgptDesktop,
  claudeCode,
  claudeDesktop,
  codexVersion,
  officialClaude,
  overview,
} from "../src/testing/fixtures";
import type { Overview } from "../src/native/types";

function required(name: string): string {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set: run the browser tests through CTest`);
  return value;
}

export interface Server {
  origin: string;
  stop(): void;
}

export function startServer(): Promise<Server> {
  const child: ChildProcess = spawn(required("VELMO_PAGE_SERVER"), [], {
    stdio: ["pipe", "pipe", "inherit"],
  });
  return new Promise((resolve, reject) => {
    child.once("error", reject);
    child.once("exit", (code) => reject(new Error(`the page server ended with ${code}`)));
    const lines = createInterface({ input: child.stdout! });
    lines.once("line", (line) => {
      const match = /^port (\d+)$/.exec(line);
      if (!match) {
        reject(new Error(`the page server said: ${line}`));
        return;
      }
      resolve({
        origin: `http://127.0.0.1:${match[1]}`,
        stop: () => {
          child.stdin?.end();
          child.kill();
        },
      });
    });
  });
}

// Chromium from the system, never a downloaded one. Playwright gives it a fresh profile folder
// of its own, and every page below gets a fresh context.
export async function launchBrowser(): Promise<Browser> {
  return chromium.launch({
    executablePath: required("VELMO_CHROMIUM"),
    headless: true,
    args: [
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
  });
}

export const kDefaultAnswers: Record<string, unknown> = {
  get_overview: overviewOf({}),
  check_chatgpt_desktop: chatgptDesktop,
  check_claude_desktop: claudeDesktop,
  codex_version: codexVersion,
  claude_code_info: claudeCode,
  claude_config_status: officialClaude,
  take_apply_key_request: null,
  set_ui_language: null,
  account_profile: { name: "Ada Lovelace", avatar: null, balance: 12.5, creditsRate: 100 },
  list_announcements: [],
  list_api_keys: {
    keys: [
      {
        id: 1,
        key: "sk-abcdefghijkl",
        name: "Laptop",
        status: "active",
        quota: 0,
        quotaUsed: 0,
        expiresAt: null,
      },
      {
        id: 2,
        key: "sk-velmo-2-0123456789abcdef",
        name: "Studio",
        status: "quota_exhausted",
        quota: 10,
        quotaUsed: 10,
        expiresAt: null,
      },
    ],
    apiBaseUrl: "https://api.velmo.example/v1",
  },
  key_catalog_scope: "gpt",
  key_models: ["gpt-5", "gpt-5-mini", "o4-mini"],
  mark_announcement_read: null,
  open_announcement_link: null,
  background_service_plan: {
    taskName: "app.velmo.desktop.agent",
    runtimeExecutable:
      "/Users/ada/Library/Application Support/VelmoDesktop/runtime/releases/kestrin-v0.2.12-darwin-arm64/velmo-kestrin",
    isolatedCodexHome: "/Users/ada/Library/Application Support/VelmoDesktop/codex",
    isolatedSqliteHome: "/Users/ada/Library/Application Support/VelmoDesktop/codex/sqlite",
    relayUrl: "https://relay.velmo.example",
    actions: ["注册当前用户低权限登录任务", "使用 Velmo Desktop 无界面 Runner", "启动固定版本远程服务并等待上线"],
  },
  "app:version": "0.2.6",
  "window:set_theme": null,
};

// A connected computer with the key "Laptop" applied to Codex.
export function overviewOf(change: Partial<Overview>): Overview {
  return overview({
    codexVelmoConfigured: true,
    codexStatus: "已配置",
    currentKeyId: 1,
    currentKeyName: "Laptop",
    hasBackup: true,
    ...change,
  });
}

export interface PageOptions {
  // Answers by command: a plain value, or an error, or held until released.
  answers?: Record<string, unknown>;
  locale?: "zh" | "zh-Hant" | "en";
  theme?: "light" | "dark";
  tab?: "overview" | "codex" | "claude";
  storageThrows?: boolean;
  // The window's inner size; the context's 720 x 540 when not given.
  viewport?: { width: number; height: number };
}

export interface OpenPage {
  page: Page;
  // Every request the page made, and every script error it raised.
  requests: string[];
  errors: string[];
  calls(cmd?: string): Promise<FakeCall[]>;
  violations(): Promise<string[]>;
  emit(event: string, payload: unknown): Promise<void>;
  message(channel: number, message: unknown): Promise<void>;
  release(cmd: string, answer: FakeAnswer): Promise<void>;
  answer(cmd: string, answer: FakeAnswer): Promise<void>;
  close(): Promise<void>;
}

export function value(answer: unknown): FakeAnswer {
  return { value: answer };
}
export const held: FakeAnswer = { hold: true };
export function failure(text: string): FakeAnswer {
  return { error: text };
}

function asAnswer(entry: unknown): FakeAnswer {
  if (entry && typeof entry === "object" && ("hold" in entry || "error" in entry || "value" in entry)) {
    return entry as FakeAnswer;
  }
  return { value: entry };
}

// One context for a file's pages, so the bundle is compiled once; each page clears the storage
// before the page's scripts run, so no page sees another's choices.
export function newContext(browser: Browser): Promise<BrowserContext> {
  return browser.newContext({ viewport: { width: 720, height: 540 }, acceptDownloads: true });
}

export async function openPage(
  context: BrowserContext,
  origin: string,
  options: PageOptions = {},
): Promise<OpenPage> {
  const answers: Record<string, FakeAnswer> = {};
  for (const [cmd, entry] of Object.entries({ ...kDefaultAnswers, ...options.answers })) {
    answers[cmd] = asAnswer(entry);
  }
  const storage: Record<string, string> = { "velmo.locale": options.locale ?? "zh" };
  if (options.theme) storage["velmo.appearance"] = options.theme;
  if (options.tab) storage["velmo-desktop.tab"] = options.tab;
  const spec: FakeSpec = { answers, storage, storageThrows: options.storageThrows ?? false };
  const page = await context.newPage();
  if (options.viewport) await page.setViewportSize(options.viewport);
  await page.emulateMedia({ colorScheme: options.theme ?? "light" });
  await page.addInitScript(installFakeNative, spec);
  const requests: string[] = [];
  const errors: string[] = [];
  page.on("request", (request) => requests.push(request.url()));
  page.on("pageerror", (error) => errors.push(error.message));
  page.on("console", (message) => {
    // Chromium asks every origin for a favicon the page never names.
    if (message.type() === "error" && !message.location().url.endsWith("/favicon.ico")) {
      errors.push(message.text());
    }
  });
  await page.goto(`${origin}/index.html`);
  await page.waitForSelector("#boot-splash", { state: "detached" });

  return {
    page,
    requests,
    errors,
    calls: (cmd) =>
      page.evaluate((name) => window.__fake.calls.filter((c) => !name || c.cmd === name), cmd),
    violations: () => page.evaluate(() => [...window.__fake.violations]),
    emit: (event, payload) =>
      page.evaluate(([e, p]) => window.__fake.emit(e as string, p), [event, payload] as const),
    message: (channel, message) =>
      page.evaluate(([c, m]) => window.__fake.message(c as number, m), [channel, message] as const),
    release: (cmd, answer) =>
      page.evaluate(([c, a]) => window.__fake.release(c as string, a as FakeAnswer), [cmd, answer] as const),
    answer: (cmd, answer) =>
      page.evaluate(([c, a]) => window.__fake.answer(c as string, a as FakeAnswer), [cmd, answer] as const),
    close: () => page.close(),
  };
}

export interface Session {
  server: Server;
  browser: Browser;
  context: BrowserContext;
}

// The server, chromium and one context for the test file that calls it, started before its first
// test and ended after its last.
export function browserSession(): Session {
  const session = {} as Session;
  let browser: Browser | undefined;
  beforeAll(async () => {
    session.server = await startServer();
    browser = await launchBrowser();
    session.browser = browser;
    session.context = await newContext(browser);
  });
  afterAll(async () => {
    await browser?.close();
    session.server?.stop();
  });
  return session;
}
