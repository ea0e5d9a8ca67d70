// @vitest-environment jsdom
import { act } from "react";
import { beforeEach, describe, expect, it } from "vitest";
import { App } from "../App";
import { changeLanguage } from "../i18n";
import { RESTART_FAILED } from "../native/api";
import { PageController } from "../page/controller";
import { fakeEnv } from "../testing/fakeEnv";
import { FakeNative } from "../testing/fakeNative";
import { reactRoot } from "../testing/reactRoot";

const mount = reactRoot();

beforeEach(() => {
  changeLanguage("zh");
});

const kUpdate = { currentVersion: "0.2.6", version: "0.3.0", date: null, notes: "修复\n改进" };

function render(change: Parameters<PageController["set"]>[0]) {
  const page = new PageController(new FakeNative().api, fakeEnv());
  page.set({ ready: true, version: "0.2.6" });
  page.set(change);
  act(() => mount.root.render(<App page={page} />));
  return page;
}

const text = (selector: string) => mount.container.querySelector(selector)?.textContent ?? null;

describe("the update on the page", () => {
  it("a known update shows the sidebar tag and the version row's update button, not the dialog", () => {
    const page = render({ update: kUpdate });
    expect(text(".nav-tag")).toBe("有新版本");
    expect(mount.container.textContent).toContain("v0.2.6 · 有新版本 v0.3.0");
    expect(mount.container.querySelector(".update-modal")).toBeNull();
    const button = [...mount.container.querySelectorAll("button.primary")].find(
      (b) => b.textContent === "更新",
    ) as HTMLButtonElement;
    act(() => button.click());
    expect(page.getState().updateDialogOpen).toBe(true);
    expect(mount.container.querySelector(".update-modal")).not.toBeNull();
  });

  it("without an update the row offers the check, reading 检测中… while it runs", () => {
    render({ updateText: "正在检测新版本…", busy: true });
    expect(mount.container.querySelector(".nav-tag")).toBeNull();
    const check = [...mount.container.querySelectorAll("button")].find((b) => b.textContent === "检测中…");
    expect(check?.hasAttribute("disabled")).toBe(true);
  });

  it("the dialog holds its parts in order, with the percent and a determinate bar", () => {
    render({
      update: kUpdate,
      updateDialogOpen: true,
      updateText: "正在下载并验证更新…",
      updatePercent: 42,
      busy: true,
    });
    const dialog = mount.container.querySelector("section.modal.update-modal")!;
    expect(dialog.getAttribute("role")).toBe("dialog");
    expect(dialog.getAttribute("aria-label")).toBe("Velmo Desktop 更新");
    expect([...dialog.children].map((c) => c.className)).toEqual([
      "update-heading",
      "update-notes",
      "update-progress",
      "update-safety",
      "modal-actions",
    ]);
    expect(text(".update-badge")).toBe("新版本");
    expect(text(".update-heading h2")).toBe("Velmo Desktop 0.3.0");
    expect(text(".update-heading p")).toBe("当前版本 0.2.6");
    expect(text(".update-notes")).toBe("修复\n改进");
    expect(text(".update-progress strong")).toBe("42%");
    expect(mount.container.querySelector("progress")?.getAttribute("value")).toBe("42");
    const buttons = [...dialog.querySelectorAll(".modal-actions button")];
    expect(buttons.map((b) => [b.textContent, b.hasAttribute("disabled")])).toEqual([
      ["稍后", true],
      ["更新中…", true],
    ]);
  });

  it("without a percent the bar is indeterminate and no number shows", () => {
    render({ update: kUpdate, updateDialogOpen: true, updateText: "正在下载并验证更新…" });
    expect(mount.container.querySelector(".update-progress strong")).toBeNull();
    expect(mount.container.querySelector("progress")?.hasAttribute("value")).toBe(false);
  });

  it("the updater's own error is translated after the prefix", () => {
    render({ update: kUpdate, updateDialogOpen: true, error: `更新失败：${RESTART_FAILED}` });
    act(() => changeLanguage("en"));
    expect(text(".update-modal .notice.error")).toBe(
      "Update failed: The update is installed, but Velmo Desktop could not restart automatically. Quit and reopen Velmo Desktop manually.",
    );
  });
});
