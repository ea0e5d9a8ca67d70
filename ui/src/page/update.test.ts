import { describe, expect, it } from "vitest";
import { RESTART_FAILED } from "../native/api";
import type { FoundUpdate, UpdateDownloadEvent } from "../native/types";
import { settle } from "../testing/fakeClock";
import { fakeEnv } from "../testing/fakeEnv";
import { Failure, FakeNative } from "../testing/fakeNative";
import { PageController } from "./controller";
import { checkForUpdate, downloadAndInstall, postponeUpdate } from "./update";

function found(rid: number, change: Partial<FoundUpdate> = {}): FoundUpdate {
  return { rid, currentVersion: "0.2.6", version: "0.3.0", date: null, notes: null, ...change };
}

// A native side whose download sends `events` on the call's channel, whose restart never answers
// (the process is replaced) and whose other update commands succeed.
function updateNative(events: UpdateDownloadEvent[] = []): FakeNative {
  let rid = 0;
  const native: FakeNative = new FakeNative({
    "updater:check": () => found(++rid),
    "updater:download": (args: Record<string, unknown>) => {
      const channel = native.channels[(args.onEvent as { id: number }).id - 1];
      for (const event of events) channel(event);
      return null;
    },
    "updater:install": null,
    "resources:close": null,
    prepare_app_update: null,
    cancel_app_update: null,
  });
  native.hold("process:restart");
  return native;
}

async function readyPage(native: FakeNative) {
  const env = fakeEnv();
  const page = new PageController(native.api, env, { check: native.api.checkForUpdate });
  page.start();
  await settle();
  return { page, env };
}

// The update commands in the order they were called.
function updateCalls(native: FakeNative): string[] {
  const names = new Set([
    "updater:check",
    "updater:download",
    "updater:install",
    "resources:close",
    "prepare_app_update",
    "cancel_app_update",
    "process:restart",
  ]);
  return native.calls.filter((c) => names.has(c.cmd)).map((c) => c.cmd);
}

describe("manual update check", () => {
  it("opens the dialog on an update, and forgets the earlier handle before checking again", async () => {
    const native = updateNative();
    const { page } = await readyPage(native);
    page.set({ runtimeText: "正在安装组件…", error: "old" });
    const checking = checkForUpdate(page);
    expect(page.getState()).toMatchObject({
      busy: true,
      error: "",
      runtimeText: "",
      updateText: "正在检测新版本…",
    });
    await checking;
    expect(page.getState()).toMatchObject({
      busy: false,
      updateDialogOpen: true,
      updateText: "",
      update: { currentVersion: "0.2.6", version: "0.3.0", date: null, notes: null },
    });
    expect(native.calls.find((c) => c.cmd === "updater:check")?.args).toEqual({ timeout: 30_000 });

    await checkForUpdate(page);
    const close = native.calls.find((c) => c.cmd === "resources:close");
    expect(close?.args).toEqual({ rid: 1 });
    expect(updateCalls(native)).toEqual(["updater:check", "resources:close", "updater:check"]);
  });

  it.each([
    ["nothing new", null, { infoLines: ["当前已是最新版本。"], error: "", update: null }],
    [
      "a failed check",
      new Failure("更新源返回了无法解析的内容"),
      { infoLines: [], error: "检测更新失败：更新源返回了无法解析的内容", update: null },
    ],
  ])("%s opens no dialog", async (_name, answer, expected) => {
    const native = updateNative();
    native.answer({ "updater:check": answer });
    const { page } = await readyPage(native);
    await checkForUpdate(page);
    expect(page.getState()).toMatchObject({
      ...expected,
      busy: false,
      updateDialogOpen: false,
      updateText: "",
    });
  });

  it("an update found by the automatic check does not open the dialog", async () => {
    const native = updateNative();
    const { page, env } = await readyPage(native);
    await env.clock.advance(5_000);
    expect(page.getState().update?.version).toBe("0.3.0");
    expect(page.getState().updateDialogOpen).toBe(false);
  });
});

describe("download and install", () => {
  async function pageWithUpdate(native: FakeNative) {
    const ready = await readyPage(native);
    await checkForUpdate(ready.page);
    return ready;
  }

  it("downloads with the percent, steps through verified, prepared and installing, then restarts", async () => {
    const native = updateNative([
      { event: "Started", data: { contentLength: 200 } },
      { event: "Progress", data: { chunkLength: 50 } },
      { event: "Progress", data: { chunkLength: 150 } },
      { event: "Finished" },
    ]);
    const { page } = await pageWithUpdate(native);
    const seen: [string, number | null][] = [];
    page.subscribe(() => {
      const { updateText, updatePercent } = page.getState();
      const last = seen[seen.length - 1];
      if (!last || last[0] !== updateText || last[1] !== updatePercent) {
        seen.push([updateText, updatePercent]);
      }
    });
    void downloadAndInstall(page);
    await settle();

    expect(seen).toEqual([
      ["正在下载并验证更新…", 0],
      ["正在下载并验证更新…", 25],
      ["正在下载并验证更新…", 100],
      ["下载完成，正在验证更新签名…", 100],
      ["更新签名验证通过。", 100],
      ["正在安全停止后台服务…", 100],
      ["正在安装更新，应用即将重新启动…", 100],
    ]);
    expect(updateCalls(native)).toEqual([
      "updater:check",
      "updater:download",
      "prepare_app_update",
      "updater:install",
      "process:restart",
    ]);
    const download = native.calls.find((c) => c.cmd === "updater:download");
    expect(download?.args).toMatchObject({ rid: 1, timeout: 1_800_000 });
    expect(native.calls.find((c) => c.cmd === "updater:install")?.args).toEqual({ rid: 1 });
    // Waiting for the process to be replaced.
    expect(page.getState()).toMatchObject({ busy: true, error: "" });
  });

  it("a feed without a size leaves the percent unknown until the steps", async () => {
    const native = updateNative([
      { event: "Started", data: {} },
      { event: "Progress", data: { chunkLength: 4096 } },
    ]);
    native.hold("prepare_app_update");
    const { page } = await pageWithUpdate(native);
    const percents: (number | null)[] = [];
    page.subscribe(() => percents.push(page.getState().updatePercent));
    void downloadAndInstall(page);
    await settle();
    expect(page.getState().updateText).toBe("正在安全停止后台服务…");
    expect(percents.slice(0, 3)).toEqual([0, null, null]);
    expect(percents.filter((p) => p !== null && p !== 0 && p !== 100)).toEqual([]);
  });

  it("a failed install is undone once, shown, and a second attempt downloads again", async () => {
    const native = updateNative();
    native.answer({ "updater:install": new Failure("更新包里有指向包外的链接") });
    const { page } = await pageWithUpdate(native);
    await downloadAndInstall(page);
    expect(native.count("cancel_app_update")).toBe(1);
    expect(native.count("process:restart")).toBe(0);
    expect(page.getState()).toMatchObject({
      busy: false,
      updateText: "",
      updatePercent: null,
      error: "更新失败：更新包里有指向包外的链接",
      updateDialogOpen: true,
    });
    expect(page.getState().update?.version).toBe("0.3.0");

    native.answer({ "updater:install": null });
    void downloadAndInstall(page);
    await settle();
    expect(native.count("updater:download")).toBe(2);
    expect(native.count("cancel_app_update")).toBe(1);
    expect(native.count("process:restart")).toBe(1);
  });

  it.each([
    ["download", { "updater:download": new Failure("签名校验失败") }, "签名校验失败"],
    ["prepare", { prepare_app_update: new Failure("无法停止后台服务") }, "无法停止后台服务"],
    ["restart", { "process:restart": new Failure("exec failed") }, RESTART_FAILED],
  ])("a failed %s is shown and not undone", async (_name, answers, shown) => {
    const native = updateNative();
    native.answer(answers);
    if ("process:restart" in answers) native.unhold("process:restart");
    const { page } = await pageWithUpdate(native);
    await downloadAndInstall(page);
    expect(native.count("cancel_app_update")).toBe(0);
    expect(page.getState()).toMatchObject({
      busy: false,
      updateText: "",
      updatePercent: null,
      error: `更新失败：${shown}`,
    });
  });

  it("without a pending update the road fails before any download", async () => {
    const native = updateNative();
    const { page } = await pageWithUpdate(native);
    await native.api.discardUpdate();
    await downloadAndInstall(page);
    expect(native.count("updater:download")).toBe(0);
    expect(page.getState().error).toBe("更新失败：请先检测更新。");
  });

  it("'later' does nothing during the download, and afterwards closes and clears the progress", async () => {
    const native = updateNative();
    native.hold("updater:download");
    const { page } = await pageWithUpdate(native);
    void downloadAndInstall(page);
    postponeUpdate(page);
    expect(page.getState()).toMatchObject({ updateDialogOpen: true, updatePercent: 0 });

    native.release("updater:download", new Failure("timed out"));
    await settle();
    page.set({ updateText: "x", updatePercent: 10 });
    postponeUpdate(page);
    expect(page.getState()).toMatchObject({
      updateDialogOpen: false,
      updateText: "",
      updatePercent: null,
    });
    expect(page.getState().update).not.toBeNull();
  });
});
