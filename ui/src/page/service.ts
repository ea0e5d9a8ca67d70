// The background service, the runtime, diagnostics and the maintenance dialog.
import { errorText } from "../native/bridge";
import type { PageServiceAction } from "../native/api";
import type { PageStore } from "./store";

const kActionText: Record<PageServiceAction, string> = {
  repair: "正在修复后台服务…",
  install: "正在安装后台服务…",
  start: "正在启动后台服务…",
  restart: "正在重新启动后台服务…",
  stop: "正在停止后台服务…",
};

export const DIAGNOSTICS_FILE = "velmo-desktop-diagnostics.txt";

export async function runServiceAction(
  page: PageStore,
  action: PageServiceAction,
): Promise<void> {
  page.set({ busy: true, error: "", serviceText: kActionText[action] });
  try {
    page.setOverview(await page.api.serviceAction(action));
  } catch (error) {
    page.set({ error: errorText(error) });
  } finally {
    page.set({ serviceText: "", busy: false });
  }
}

export async function installRuntime(page: PageStore): Promise<void> {
  page.set({ busy: true, error: "" });
  try {
    page.setOverview(await page.api.installRuntime());
  } catch (error) {
    page.set({ error: errorText(error) });
  } finally {
    page.set({ runtimeText: "", serviceText: "", busy: false });
  }
}

export function runDiagnostics(page: PageStore): Promise<boolean> {
  return page.road(
    () => page.api.runDiagnostics(),
    (lines) => page.set({ infoLines: lines }),
  );
}

// One line per info line, in the reader's language, with no line feed after the last.
export function diagnosticsText(lines: readonly string[], translate: (text: string) => string): string {
  return lines.map(translate).join("\n");
}

// A save that fails is told by the native side's event, which sets the error line; the line is
// cleared here first, so a saved retry leaves no failure behind and a repeated failure is new to
// the notice, which brings it into view again.
export function exportDiagnostics(page: PageStore): void {
  page.set({ error: "" });
  const text = diagnosticsText(page.getState().infoLines, page.env.translateMessage);
  page.env.saveTextFile(DIAGNOSTICS_FILE, "text/plain;charset=utf-8", text);
}

export function openMaintenance(page: PageStore): Promise<boolean> {
  page.set({ maintenanceOpen: true, servicePlan: null });
  return page.road(
    () => page.api.backgroundServicePlan(),
    (plan) => page.set({ servicePlan: plan }),
  );
}

export function closeMaintenance(page: PageStore): void {
  page.set({ maintenanceOpen: false });
}

export function repairService(page: PageStore): Promise<void> {
  closeMaintenance(page);
  return runServiceAction(page, "repair");
}

export async function uninstallService(page: PageStore): Promise<void> {
  await page.road(
    () => page.api.uninstallBackgroundService(),
    (overview) => {
      page.setOverview(overview);
      closeMaintenance(page);
    },
  );
  page.set({ serviceText: "" });
}
