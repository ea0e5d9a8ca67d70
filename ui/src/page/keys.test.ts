// The key picker and the key test on the shared state alone: no controller, nothing started.
import { describe, expect, it } from "vitest";
import { settle } from "../testing/fakeClock";
import { fakeEnv, memoryStorage } from "../testing/fakeEnv";
import { FakeNative, overview } from "../testing/fakeNative";
import { apiKey as key } from "../testing/fixtures";
import { openSwitchBack, switchBack } from "./agents";
import { noticeLines } from "./derived";
import {
  activatePendingRequest,
  applySelectedKey,
  closeKeyTest,
  openKeyTest,
  openPicker,
  runKeyTest,
} from "./keys";
import { initialState } from "./state";
import { PageStore } from "./store";

function bareStore(native: FakeNative, env = fakeEnv()): PageStore {
  const page = new PageStore(native.api, env, initialState("overview", "system"));
  page.set({ overview: overview(), ready: true });
  return page;
}

describe("keys on the bare state", () => {
  it("an apply-key request chooses its page and key and opens the picker, asking only for keys and scope", async () => {
    const storage = memoryStorage();
    const native = new FakeNative({
      list_api_keys: { keys: [key(1), key(3)], apiBaseUrl: "https://api.velmo.example/v1" },
      key_catalog_scope: "claude",
    });
    const page = bareStore(native, fakeEnv({ storage }));
    page.set({ pendingRequest: { keyId: 3, client: "claude" } });

    activatePendingRequest(page);
    expect(page.getState()).toMatchObject({
      page: "claude",
      pendingRequest: null,
      activeRequest: { keyId: 3, client: "claude" },
      selectedKeyId: 3,
      picker: { open: true, target: "claude", scopeLoading: true },
    });
    expect(storage.values["velmo-desktop.tab"]).toBe("claude");

    await settle();
    const state = page.getState();
    expect(state.picker).toMatchObject({ scope: "claude", scopeLoading: false });
    expect(state.keyList.keys.map((k) => k.id)).toEqual([1, 3]);
    expect(state.selectedKeyId).toBe(3);
    expect(state.busy).toBe(false);
    // The checks that follow a page choice belong to the page's life, not to the picker.
    expect(native.calls.map((c) => c.cmd).sort()).toEqual(["key_catalog_scope", "list_api_keys"]);
  });

  it("drops the model list and the run of a key test that was closed or opened again meanwhile", async () => {
    const native = new FakeNative({ key_models: ["gpt-a", "gpt-b"] });
    native.hold("key_models");
    const page = bareStore(native);

    const first = openKeyTest(page, key(1));
    closeKeyTest(page);
    const second = openKeyTest(page, key(2));
    native.release("key_models", ["gpt-old"]);
    await first;
    expect(page.getState().keyTest).toMatchObject({ key: { id: 2 }, models: null, model: "" });
    native.release("key_models", ["gpt-a", "gpt-b"]);
    await second;
    expect(page.getState().keyTest).toMatchObject({ key: { id: 2 }, models: ["gpt-a", "gpt-b"], model: "gpt-a" });

    native.unhold("key_models");
    native.hold("test_api_key");
    const run = runKeyTest(page);
    expect(page.getState().keyTest?.running).toBe(true);
    await openKeyTest(page, key(3));
    native.release("test_api_key", { ok: true, detail: "HTTP 200" });
    await run;
    expect(page.getState().keyTest).toMatchObject({ key: { id: 3 }, running: false, runs: [] });
  });

  it("a key applied to Codex after switching back leaves no switch-back text on any page", async () => {
    const native = new FakeNative({
      switch_codex_to_official: false,
      list_api_keys: { keys: [key(5)], apiBaseUrl: "https://api.velmo.example/v1" },
      apply_api_key: null,
    });
    const page = bareStore(native);
    openSwitchBack(page, "codex");
    await switchBack(page);
    expect(page.getState().runtimeText).toContain("已切回官方。");

    openPicker(page, "codex");
    await settle();
    expect(await applySelectedKey(page)).toBe(true);
    for (const name of ["codex", "claude", "overview"] as const) {
      page.choosePage(name);
      expect(noticeLines(page.getState()).lines.filter(Boolean)).toEqual([]);
    }
  });
});
