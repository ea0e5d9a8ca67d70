// The key list, the key picker with its apply-key requests, and the key test.
import { errorText } from "../native/bridge";
import type {
  ApiKey,
  ApplyKeyClient,
  ApplyKeyRequest,
  ClaudeCatalogScope,
  CodexCatalogScope,
  KeyCatalogScope,
  KeyList,
} from "../native/types";
import type { PageState } from "./state";
import { STORAGE_KEYS } from "./storage";
import type { PageStore } from "./store";

// Whether an apply-key request is open whose key `list` does not hold.
export function requestUnmet(request: ApplyKeyRequest | null, list: KeyList): boolean {
  return request !== null && !list.keys.some((key) => key.id === request.keyId);
}

// Which key stays selected when a new list arrives. While an apply-key request names a key the
// list does not hold, nothing is chosen for the user: applying another key than the one the
// link named must be the user's own choice.
export function selectionAfterLoad(
  list: KeyList,
  selected: number | null,
  currentKeyId: number | null,
  request: ApplyKeyRequest | null = null,
): number | null {
  if (selected !== null && list.keys.some((key) => key.id === selected)) return selected;
  if (requestUnmet(request, list)) return null;
  if (currentKeyId !== null) return currentKeyId;
  const active = list.keys.find((key) => key.status === "active");
  return (active ?? list.keys[0])?.id ?? null;
}

export function selectedKey(state: PageState): ApiKey | null {
  return state.keyList.keys.find((key) => key.id === state.selectedKeyId) ?? null;
}

export async function loadKeys(page: PageStore): Promise<void> {
  page.set({ busy: true, error: "" });
  try {
    const keyList = await page.api.listKeys();
    page.set((s) => ({
      keyList,
      selectedKeyId: selectionAfterLoad(keyList, s.selectedKeyId, s.overview.currentKeyId, s.activeRequest),
    }));
  } catch (error) {
    page.set({ error: errorText(error) });
  } finally {
    page.set({ busy: false });
  }
}

export function openPicker(page: PageStore, target: ApplyKeyClient): void {
  const opening = ++page.pickerOpening;
  page.set({
    picker: { open: true, target, scope: null, scopeLoading: true, shown: [] },
    error: "",
  });
  const latest = () => opening === page.pickerOpening;
  page.api
    .keyCatalogScope(target)
    .then(
      (scope) => {
        if (latest()) page.set((s) => ({ picker: { ...s.picker, scope } }));
      },
      () => {},
    )
    .finally(() => {
      if (latest()) page.set((s) => ({ picker: { ...s.picker, scopeLoading: false } }));
    });
  if (page.getState().overview.hubSessionAvailable) void loadKeys(page);
}

export function closePicker(page: PageStore): void {
  ++page.pickerOpening;
  page.set((s) => ({ picker: { ...s.picker, open: false }, activeRequest: null }));
}

export function selectKey(page: PageStore, id: number): void {
  page.set({ selectedKeyId: id });
}

export function toggleKeyShown(page: PageStore, id: number): void {
  page.set((s) => {
    const shown = s.picker.shown.includes(id)
      ? s.picker.shown.filter((x) => x !== id)
      : [...s.picker.shown, id];
    return { picker: { ...s.picker, shown } };
  });
}

export function chooseScope(page: PageStore, scope: KeyCatalogScope): void {
  page.set((s) => ({ picker: { ...s.picker, scope } }));
}

export function setPreserveOfficialLogin(page: PageStore, preserve: boolean): void {
  page.set({ preserveOfficialLogin: preserve });
}

export function copyKey(page: PageStore, key: ApiKey): void {
  page.env.copyText(key.key).catch(() => {});
}

export function applySelectedKey(page: PageStore): Promise<boolean> {
  const state = page.getState();
  const key = selectedKey(state);
  const { scope, target } = state.picker;
  const { apiBaseUrl } = state.keyList;
  if (!key) return Promise.resolve(false);
  if (target === "codex") {
    if (scope !== "gpt" && scope !== "all") return Promise.resolve(false);
    const codexScope: CodexCatalogScope = scope;
    return page.road(
      () => page.api.applyKey(key, apiBaseUrl, state.preserveOfficialLogin, codexScope),
      () => {
        // The runtime text may still hold the switch back's advice to sign in to the official
        // account, which the applied key has made wrong.
        page.set((s) => ({
          runtimeText: "",
          overview: {
            ...s.overview,
            codexDetected: true,
            codexVelmoConfigured: true,
            codexStatus: "已配置",
            currentKeyId: key.id,
            currentKeyName: key.name,
            hasBackup: true,
          },
        }));
        closePicker(page);
        void page.refreshOverview();
      },
    );
  }
  if (scope !== "claude" && scope !== "all") return Promise.resolve(false);
  const claudeScope: ClaudeCatalogScope = scope;
  return page.road(
    () => page.api.applyClaudeKey(key, apiBaseUrl, claudeScope),
    (status) => {
      page.set({ claudeConfig: status });
      closePicker(page);
      page.set({
        infoLines: [
          `Claude 已切换到 Velmo · ${key.name}。完全退出并重新打开 Claude Desktop 后生效；手机新开的 Claude 会话立即使用。`,
        ],
      });
    },
  );
}

export async function takeApplyKeyRequest(page: PageStore): Promise<void> {
  try {
    const request = await page.api.takeApplyKeyRequest();
    if (request) page.set({ pendingRequest: request });
  } catch {
    // ignored
  }
}

// Once the page is ready a pending request opens the picker for its client, its key chosen.
export function activatePendingRequest(page: PageStore): void {
  const request = page.getState().pendingRequest;
  if (!request) return;
  page.set({ pendingRequest: null, activeRequest: request, selectedKeyId: request.keyId });
  page.choosePage(request.client);
  openPicker(page, request.client);
}

export async function openKeyTest(page: PageStore, key: ApiKey): Promise<void> {
  const opening = {};
  page.keyTestOpening = opening;
  const state = page.getState();
  const target = state.picker.target;
  page.set({
    keyTest: { key, target, models: null, error: "", model: "", running: false, runs: [] },
  });
  const same = () => page.keyTestOpening === opening;
  try {
    const models = await page.api.keyModels(key, state.keyList.apiBaseUrl, target);
    if (!same()) return;
    const stored = page.env.storage.get(STORAGE_KEYS.keyTestModel(target)) ?? "";
    const model = models.includes(stored) ? stored : (models[0] ?? "");
    page.set((s) => (s.keyTest ? { keyTest: { ...s.keyTest, models, model } } : {}));
  } catch (error) {
    if (!same()) return;
    page.set((s) =>
      s.keyTest ? { keyTest: { ...s.keyTest, models: [], error: errorText(error) } } : {},
    );
  }
}

export function closeKeyTest(page: PageStore): void {
  page.keyTestOpening = null;
  page.set({ keyTest: null });
}

export function chooseTestModel(page: PageStore, model: string): void {
  page.set((s) => (s.keyTest ? { keyTest: { ...s.keyTest, model } } : {}));
}

export async function runKeyTest(page: PageStore): Promise<void> {
  const test = page.getState().keyTest;
  const opening = page.keyTestOpening;
  if (!test || !test.model || test.running) return;
  const { key, target, model } = test;
  page.env.storage.set(STORAGE_KEYS.keyTestModel(target), model);
  const same = () => page.keyTestOpening === opening;
  page.set((s) => (s.keyTest ? { keyTest: { ...s.keyTest, running: true } } : {}));
  let report;
  try {
    report = await page.api.testKey(key, page.getState().keyList.apiBaseUrl, target, model);
  } catch (error) {
    report = { ok: false, detail: errorText(error) };
  }
  if (!same()) return;
  const run = { ok: report.ok, detail: report.detail, model };
  page.set((s) =>
    s.keyTest ? { keyTest: { ...s.keyTest, runs: [...s.keyTest.runs, run], running: false } } : {},
  );
}
