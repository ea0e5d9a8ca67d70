// The application's own update: the manual check, the update dialog and the road that downloads,
// verifies, installs and restarts.
import { errorText } from "../native/bridge";
import type { UpdateDownloadEvent, UpdateStep } from "../native/types";
import { downloadPercent } from "./derived";
import type { PageStore } from "./store";

export const CHECKING_TEXT = "正在检测新版本…";

const kStepText: Record<UpdateStep, string> = {
  verified: "更新签名验证通过。",
  stopping_service: "正在安全停止后台服务…",
  installing: "正在安装更新，应用即将重新启动…",
};

export async function checkForUpdate(page: PageStore): Promise<void> {
  page.set({
    busy: true,
    error: "",
    runtimeText: "",
    updateText: CHECKING_TEXT,
    updatePercent: null,
  });
  try {
    const update = await page.api.checkForUpdate();
    if (update) page.set({ update, updateDialogOpen: true, updateText: "" });
    else page.set({ update, infoLines: ["当前已是最新版本。"], updateText: "" });
  } catch (error) {
    page.set({ updateText: "", error: `检测更新失败：${errorText(error)}` });
  } finally {
    page.set({ busy: false });
  }
}

export function openUpdateDialog(page: PageStore): void {
  page.set({ updateDialogOpen: true });
}

// "Later": the update stays known.
export function postponeUpdate(page: PageStore): void {
  if (page.getState().busy) return;
  page.set({ updateDialogOpen: false, updateText: "", updatePercent: null });
}

export async function downloadAndInstall(page: PageStore): Promise<void> {
  if (!page.getState().update) return;
  page.set({
    busy: true,
    error: "",
    updatePercent: 0,
    updateText: "正在下载并验证更新…",
  });
  let total: number | null = null;
  let downloaded = 0;
  const onEvent = (message: UpdateDownloadEvent) => {
    switch (message.event) {
      case "Started":
        total = message.data.contentLength ?? null;
        downloaded = 0;
        break;
      case "Progress":
        downloaded += message.data.chunkLength;
        break;
      case "Finished":
        page.set({ updateText: "下载完成，正在验证更新签名…" });
        break;
    }
    page.set({ updatePercent: downloadPercent({ downloaded, total }) });
  };
  const onStep = (step: UpdateStep) => {
    page.set({ updatePercent: 100, updateText: kStepText[step] });
  };
  try {
    await page.api.downloadAndInstallUpdate(onEvent, onStep);
    // The process restarts; the page stays busy until then.
  } catch (error) {
    page.set({
      updateText: "",
      updatePercent: null,
      error: `更新失败：${errorText(error)}`,
      busy: false,
    });
  }
}
