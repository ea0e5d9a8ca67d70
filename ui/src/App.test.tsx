// @vitest-environment jsdom
import { act } from "react";
import { beforeEach, describe, expect, it } from "vitest";
import { App } from "./App";
import { changeLanguage } from "./i18n";
import { PageController } from "./page/controller";
import type { PageState } from "./page/state";
import { fakeEnv } from "./testing/fakeEnv";
import { settle } from "./testing/fakeClock";
import { FakeNative, overview } from "./testing/fakeNative";
import { reactRoot } from "./testing/reactRoot";

const mount = reactRoot();

beforeEach(() => {
  changeLanguage("zh");
});

const kPopup = {
  id: 7,
  title: "Velmo Desktop 0.3",
  content: "New",
  notifyMode: "popup",
  createdAt: "2025-06-01T08:00:00Z",
  readAt: null,
};

const kKey = { id: 1, key: "sk-abcdefghijkl", name: "Laptop", status: "active", quota: 0, quotaUsed: 0, expiresAt: null };

describe("the announcement popup", () => {
  // Each dialog that holds the popup back, as the page state that opens it.
  const holders: { name: string; open: (s: PageState) => Partial<PageState> }[] = [
    { name: "announcements", open: (s) => ({ announcements: { ...s.announcements, dialogOpen: true } }) },
    { name: "key picker", open: (s) => ({ picker: { ...s.picker, open: true } }) },
    { name: "logout", open: () => ({ logoutOpen: true }) },
    { name: "switch back", open: () => ({ switchBackTarget: "codex" }) },
    { name: "maintenance", open: () => ({ maintenanceOpen: true }) },
    {
      name: "key test",
      open: () => ({
        keyTest: { key: kKey, target: "codex", models: null, error: "", model: "", running: false, runs: [] },
      }),
    },
    {
      name: "update",
      open: () => ({
        update: { currentVersion: "0.2.6", version: "0.3.0", date: null, notes: null },
        updateDialogOpen: true,
      }),
    },
  ];

  it.each(holders)("waits while the $name dialog is open and shows once it closes", async ({ open }) => {
    const page = new PageController(new FakeNative().api, fakeEnv());
    page.set((s) => ({
      ready: true,
      overview: overview(),
      announcements: { ...s.announcements, list: [kPopup], loaded: true },
    }));
    // The profile this loads answers now, not after the test.
    await act(() => settle());
    const shown = () => mount.container.querySelector("section.modal.announcement-modal") !== null;
    const before = page.getState();
    act(() => page.set(open(before)));
    act(() => mount.root.render(<App page={page} />));
    expect(shown()).toBe(false);
    const closed = Object.fromEntries(
      Object.keys(open(before)).map((field) => [field, before[field as keyof PageState]]),
    ) as Partial<PageState>;
    act(() => page.set(closed));
    expect(shown()).toBe(true);
  });
});
