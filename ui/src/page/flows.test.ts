import { describe, expect, it } from "vitest";
import type { LoginProgress } from "../native/types";
import { settle } from "../testing/fakeClock";
import { fakeEnv, memoryStorage } from "../testing/fakeEnv";
import { Failure, FakeNative, overview } from "../testing/fakeNative";
import { apiKey as key } from "../testing/fixtures";
import { cancelSignIn, setAppearance, signOut, startSignIn } from "./account";
import { markAllRead } from "./announcements";
import { PageController } from "./controller";
import {
  applySelectedKey,
  closePicker,
  openKeyTest,
  openPicker,
  runKeyTest,
  selectedKey,
  selectionAfterLoad,
  selectKey,
} from "./keys";
import { noticeLines, requestNotice } from "./derived";
import { diagnosticsText, exportDiagnostics, runDiagnostics } from "./service";

async function readyPage(native: FakeNative, env = fakeEnv()) {
  const page = new PageController(native.api, env);
  page.start();
  await settle();
  return { page, env };
}

describe("sign-in", () => {
  it("shows the channel's progress, waits for the browser, and refreshes after success", async () => {
    const native = new FakeNative({ get_overview: overview({ accountSignedOut: true, accountConnected: false }) });
    native.hold("begin_hub_login");
    const { page } = await readyPage(native);
    void startSignIn(page);
    expect(page.getState().signInText).toBe("正在打开 Velmo 登录页面…");
    const call = native.calls.find((c) => c.cmd === "begin_hub_login");
    expect(call?.args.locale).toBe("zh");
    const progress = native.channels[0] as (m: LoginProgress) => void;
    progress({ message: "请在浏览器中登录并授权，然后返回 Velmo Desktop。", waitingForBrowser: true });
    expect(page.getState().waitingForBrowser).toBe(true);

    // A second press does nothing while the attempt runs.
    void startSignIn(page);
    expect(native.count("begin_hub_login")).toBe(1);

    const overviews = native.count("get_overview");
    native.answer({ get_overview: overview() });
    native.release("begin_hub_login", true);
    await settle();
    expect(native.count("get_overview")).toBe(overviews + 1);
    expect(native.count("list_api_keys")).toBe(1);
    expect(page.getState().signInText).toBe("");
    expect(page.getState().waitingForBrowser).toBe(false);
    expect(page.getState().overview.accountSignedOut).toBe(false);
  });

  it("cancel with restart starts a new attempt once the first has ended; old progress is dropped", async () => {
    const native = new FakeNative({ cancel_hub_login: true });
    native.hold("begin_hub_login");
    const { page } = await readyPage(native);
    void startSignIn(page);
    const first = native.channels[0] as (m: LoginProgress) => void;
    first({ message: "请在浏览器中登录并授权，然后返回 Velmo Desktop。", waitingForBrowser: true });

    const cancelling = cancelSignIn(page, true);
    expect(page.getState().cancelling).toBe(true);
    await settle();
    // The native side answers the cancelled attempt with false.
    native.release("begin_hub_login", false);
    await cancelling;
    await settle();
    expect(native.count("begin_hub_login")).toBe(2);
    expect(page.getState().cancelling).toBe(false);

    first({ message: "stale", waitingForBrowser: false });
    expect(page.getState().signInText).toBe("正在打开 Velmo 登录页面…");
    expect(native.count("get_overview")).toBe(1);
  });

  it("restarts nothing when the native side had no pending browser wait", async () => {
    const native = new FakeNative({ cancel_hub_login: false });
    native.hold("begin_hub_login");
    const { page } = await readyPage(native);
    void startSignIn(page);
    await cancelSignIn(page, true);
    expect(native.count("begin_hub_login")).toBe(1);
  });

  it("after a failure shows the refreshed status first, then the error", async () => {
    const native = new FakeNative({ begin_hub_login: new Failure("登录等待超时，请重新登录。") });
    const { page } = await readyPage(native);
    const overviews = native.count("get_overview");
    await startSignIn(page);
    expect(native.count("get_overview")).toBe(overviews + 1);
    expect(page.getState().error).toBe("登录等待超时，请重新登录。");
    expect(page.getState().signInText).toBe("");
  });
});

describe("sign-out", () => {
  it("on success takes the answer and empties the key list", async () => {
    const native = new FakeNative({
      list_api_keys: { keys: [key(1)], apiBaseUrl: "https://api.velmo.example/v1" },
      logout_account: overview({ accountConnected: false, accountSignedOut: true, hubSessionAvailable: false }),
    });
    const { page } = await readyPage(native);
    openPicker(page, "codex");
    await settle();
    closePicker(page);
    page.set({ logoutOpen: true });
    await signOut(page);
    const state = page.getState();
    expect(state.overview.accountSignedOut).toBe(true);
    expect(state.keyList.keys).toEqual([]);
    expect(state.selectedKeyId).toBe(null);
    expect(state.logoutOpen).toBe(false);
    expect(state.busy).toBe(false);
  });

  it("after a failure asks for the status again, so a session that is gone is not shown", async () => {
    const native = new FakeNative({ logout_account: new Failure("后台服务未能停止，未退出 Velmo 登录。") });
    const { page } = await readyPage(native);
    page.set({ logoutOpen: true });
    native.answer({ get_overview: overview({ hubSessionAvailable: false }) });
    const overviews = native.count("get_overview");
    await signOut(page);
    expect(native.count("get_overview")).toBe(overviews + 1);
    const state = page.getState();
    expect(state.overview.hubSessionAvailable).toBe(false);
    expect(state.error).toBe("后台服务未能停止，未退出 Velmo 登录。");
    expect(state.logoutOpen).toBe(true);
    expect(state.logoutText).toBe("");
  });
});

describe("key picker", () => {
  it.each([
    { name: "keeps a selection the new list holds", selected: 2, current: 9, expected: 2 },
    { name: "else the applied key, listed or not", selected: 7, current: 9, expected: 9 },
    { name: "else the first active key", selected: null, current: null, expected: 3 },
  ])("$name", ({ selected, current, expected }) => {
    const list = { keys: [key(1, { status: "expired" }), key(2, { status: "expired" }), key(3)], apiBaseUrl: "" };
    expect(selectionAfterLoad(list, selected, current)).toBe(expected);
  });

  it.each([
    { name: "a request for a key the list lacks selects none, an applied key notwithstanding", selected: 9, expected: null },
    { name: "a listed key the user then chose stays", selected: 1, expected: 1 },
  ])("$name", ({ selected, expected }) => {
    const list = { keys: [key(1), key(3)], apiBaseUrl: "" };
    expect(selectionAfterLoad(list, selected, 3, { keyId: 9, client: "codex" })).toBe(expected);
  });

  it("falls back to the first key, then to none", () => {
    expect(selectionAfterLoad({ keys: [key(4, { status: "x" })], apiBaseUrl: "" }, null, null)).toBe(4);
    expect(selectionAfterLoad({ keys: [], apiBaseUrl: "" }, null, null)).toBe(null);
  });

  it("drops a catalog-scope answer of an earlier opening", async () => {
    const native = new FakeNative();
    native.hold("key_catalog_scope");
    const { page } = await readyPage(native);
    openPicker(page, "claude");
    closePicker(page);
    openPicker(page, "claude");
    native.release("key_catalog_scope", "all");
    await settle();
    expect(page.getState().picker.scope).toBe(null);
    expect(page.getState().picker.scopeLoading).toBe(true);
    native.release("key_catalog_scope", null);
    await settle();
    expect(page.getState().picker.scope).toBe(null);
    expect(page.getState().picker.scopeLoading).toBe(false);
  });

  it("opens for an apply-key request once the page is ready, on the request's page", async () => {
    const storage = memoryStorage();
    const native = new FakeNative({
      take_apply_key_request: { keyId: 3, client: "claude" },
      list_api_keys: { keys: [key(1), key(3)], apiBaseUrl: "https://api.velmo.example/v1" },
      key_catalog_scope: "claude",
      apply_claude_key: {
        current: { keyId: 3, keyName: "Key 3", baseUrl: "https://api.velmo.example", appliedAt: "" },
        desktop: { official: false, name: "Velmo", baseUrl: "https://api.velmo.example", isVelmo: true },
        code: { official: false, name: null, baseUrl: "https://api.velmo.example", isVelmo: true },
        hasBackup: true,
      },
    });
    native.hold("get_overview");
    const page = new PageController(native.api, fakeEnv({ storage }));
    page.start();
    await settle();
    expect(page.getState().picker.open).toBe(false);
    native.release("get_overview", overview());
    await settle();
    const state = page.getState();
    expect(state.picker).toMatchObject({ open: true, target: "claude", scope: "claude" });
    expect(state.page).toBe("claude");
    expect(storage.values["velmo-desktop.tab"]).toBe("claude");
    expect(state.selectedKeyId).toBe(3);
    expect(state.activeRequest).toEqual({ keyId: 3, client: "claude" });

    await applySelectedKey(page);
    const apply = native.calls.find((c) => c.cmd === "apply_claude_key");
    expect(apply?.args).toMatchObject({ key: { id: 3 }, catalogScope: "claude" });
    expect(page.getState().picker.open).toBe(false);
    expect(page.getState().activeRequest).toBe(null);
    expect(page.getState().infoLines[0]).toContain("Claude 已切换到 Velmo · Key 3。");
    expect(page.getState().claudeConfig?.current?.keyId).toBe(3);
  });

  it("for a request naming a key the account does not hold, applies nothing until the user chooses", async () => {
    const native = new FakeNative({
      take_apply_key_request: { keyId: 9, client: "codex" },
      list_api_keys: { keys: [key(1), key(3)], apiBaseUrl: "https://api.velmo.example/v1" },
      key_catalog_scope: "gpt",
      apply_api_key: null,
    });
    // The status naming an applied key arrives after the list, as after a sign-in.
    native.hold("get_overview");
    const page = new PageController(native.api, fakeEnv());
    page.start();
    native.release("get_overview", overview({ currentKeyId: null }));
    await settle();
    expect(page.getState().picker).toMatchObject({ open: true, target: "codex", scope: "gpt" });
    expect(page.getState().selectedKeyId).toBe(null);
    void page.refreshOverview();
    native.release("get_overview", overview({ currentKeyId: 1, currentKeyName: "Key 1" }));
    await settle();
    expect(page.getState().selectedKeyId).toBe(null);
    expect(selectedKey(page.getState())).toBe(null);
    expect(requestNotice(page.getState())?.source).toContain("没有在当前登录的账户中找到");

    expect(await applySelectedKey(page)).toBe(false);
    expect(native.count("apply_api_key")).toBe(0);

    selectKey(page, 3);
    expect(await applySelectedKey(page)).toBe(true);
    expect(native.calls.find((c) => c.cmd === "apply_api_key")?.args).toMatchObject({ key: { id: 3 } });
  });

  it("applies to Codex with the preserve choice and takes the key into the status", async () => {
    const native = new FakeNative({
      list_api_keys: { keys: [key(5)], apiBaseUrl: "https://api.velmo.example/v1" },
      apply_api_key: null,
    });
    native.hold("get_overview");
    const { page } = await (async () => {
      const p = new PageController(native.api, fakeEnv());
      p.start();
      native.release("get_overview", overview());
      await settle();
      return { page: p };
    })();
    openPicker(page, "codex");
    await settle();
    page.set({ preserveOfficialLogin: true });
    await applySelectedKey(page);
    expect(native.calls.find((c) => c.cmd === "apply_api_key")?.args).toMatchObject({
      apiBaseUrl: "https://api.velmo.example/v1",
      preserveOfficialLogin: true,
      catalogScope: "gpt",
    });
    expect(page.getState().overview).toMatchObject({
      codexVelmoConfigured: true,
      codexStatus: "已配置",
      currentKeyId: 5,
      currentKeyName: "Key 5",
    });
    expect(native.heldCount("get_overview")).toBe(1);
  });
});

describe("key test", () => {
  it("chooses the stored model when offered, else the first, and stores the model it tests", async () => {
    const storage = memoryStorage({ "velmo.keyTestModel.codex": "gpt-gone" });
    const native = new FakeNative({
      key_models: ["gpt-a", "gpt-b"],
      test_api_key: new Failure("Key 无效或已停用（HTTP 401）"),
    });
    const { page } = await readyPage(native, fakeEnv({ storage }));
    await openKeyTest(page, key(1));
    expect(page.getState().keyTest?.model).toBe("gpt-a");
    page.set((s) => ({ keyTest: s.keyTest && { ...s.keyTest, model: "gpt-b" } }));
    await runKeyTest(page);
    expect(storage.values["velmo.keyTestModel.codex"]).toBe("gpt-b");
    expect(page.getState().keyTest?.runs).toEqual([
      { ok: false, detail: "Key 无效或已停用（HTTP 401）", model: "gpt-b" },
    ]);
    await openKeyTest(page, key(1));
    expect(page.getState().keyTest?.model).toBe("gpt-b");
    expect(page.getState().keyTest?.runs).toEqual([]);
  });

  it("shows a failed model list as its error with no models", async () => {
    const native = new FakeNative({ key_models: new Failure("这个 Key 的分组没有可用模型") });
    const { page } = await readyPage(native);
    await openKeyTest(page, key(1));
    expect(page.getState().keyTest).toMatchObject({ models: [], error: "这个 Key 的分组没有可用模型" });
  });
});

describe("diagnostics", () => {
  const lines = Array.from({ length: 10 }, (_, i) => `${i % 2 ? "⚠" : "✓"} line ${i + 1}`);

  it("exports the translated lines joined by line feeds, with none after the last", async () => {
    const native = new FakeNative({ run_diagnostics: lines });
    const env = fakeEnv();
    env.translateMessage = (text) => text.replace("line", "LINE");
    const { page } = await readyPage(native, env);
    await runDiagnostics(page);
    exportDiagnostics(page);
    expect(env.saved).toHaveLength(1);
    const [file] = env.saved;
    expect(file.name).toBe("velmo-desktop-diagnostics.txt");
    expect(file.type).toBe("text/plain;charset=utf-8");
    expect(file.text.split("\n")).toHaveLength(10);
    expect(file.text.endsWith("\n")).toBe(false);
    expect(file.text.startsWith("✓ LINE 1\n⚠ LINE 2")).toBe(true);
  });

  it("an export clears a failed save's text, so a saved retry shows the lines and no failure", async () => {
    const native = new FakeNative({ run_diagnostics: lines });
    const env = fakeEnv();
    const { page } = await readyPage(native, env);
    await runDiagnostics(page);
    exportDiagnostics(page);
    native.emit("download-failed", "文件操作失败：Permission denied");
    expect(noticeLines(page.getState())).toEqual({ error: true, lines: ["文件操作失败：Permission denied"] });

    // The native side tells of a failed save only; a good one sends nothing.
    exportDiagnostics(page);
    expect(env.saved).toHaveLength(2);
    const notice = noticeLines(page.getState());
    expect(notice.error).toBe(false);
    expect(notice.lines.filter(Boolean)).toEqual(lines);
  });

  it("a single line exports as that line alone", () => {
    expect(diagnosticsText(["当前已是最新版本。"], (t) => t)).toBe("当前已是最新版本。");
  });
});

describe("appearance", () => {
  it("stores a choice, removes it for the system's, and follows the system only then", async () => {
    const storage = memoryStorage();
    const native = new FakeNative();
    const env = fakeEnv({ storage });
    const { page } = await readyPage(native, env);
    setAppearance(page, "dark");
    expect(storage.values["velmo.appearance"]).toBe("dark");
    expect(env.theme).toBe("dark");
    env.setSystemDark(false);
    expect(env.theme).toBe("dark");
    setAppearance(page, "system");
    expect("velmo.appearance" in storage.values).toBe(false);
    expect(env.theme).toBe("light");
    env.setSystemDark(true);
    expect(env.theme).toBe("dark");
    const themes = native.calls.filter((c) => c.cmd === "window:set_theme").map((c) => c.args.theme);
    expect(themes.slice(-2)).toEqual(["dark", null]);
  });
});

describe("announcements", () => {
  it("mark every unread one read, one call each", async () => {
    const unread = (id: number) => ({
      id,
      title: `t${id}`,
      content: "",
      notifyMode: "list",
      createdAt: "2025-03-01T10:00:00Z",
      readAt: null,
    });
    const native = new FakeNative({
      list_announcements: [unread(1), unread(2), { ...unread(3), readAt: "2025-03-02T00:00:00Z" }, unread(4)],
    });
    const { page } = await readyPage(native);
    markAllRead(page);
    await settle();
    expect(native.calls.filter((c) => c.cmd === "mark_announcement_read").map((c) => c.args.id)).toEqual([
      1, 2, 4,
    ]);
    expect(page.getState().announcements.list.every((a) => a.readAt)).toBe(true);
  });
});
