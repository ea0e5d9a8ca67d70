// @vitest-environment jsdom
import { act } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { reactRoot } from "../testing/reactRoot";

const mount = reactRoot();

beforeEach(() => {
  window.localStorage.clear();
  vi.spyOn(window.navigator, "languages", "get").mockReturnValue(["zh-CN"]);
});

afterEach(() => {
  vi.restoreAllMocks();
});

async function renderPicker() {
  vi.resetModules();
  const i18n = await import("./index");
  act(() => mount.root.render(<i18n.LanguagePicker />));
  return { i18n, select: mount.container.querySelector("select")! };
}

describe("LanguagePicker", () => {
  it("lists the languages in order with their tags and labels", async () => {
    const { select } = await renderPicker();
    expect(select.className).toBe("language-picker");
    expect(select.getAttribute("aria-label")).toBe("语言");
    expect(select.value).toBe("zh");
    expect([...select.options].map((o) => [o.value, o.lang, o.text])).toEqual([
      ["zh", "zh-CN", "简体中文"],
      ["zh-Hant", "zh-Hant", "繁體中文"],
      ["en", "en", "English"],
    ]);
  });

  it("changes the language when an option is chosen", async () => {
    const { i18n, select } = await renderPicker();
    act(() => {
      select.value = "en";
      select.dispatchEvent(new Event("change", { bubbles: true }));
    });
    expect(i18n.currentLanguage()).toBe("en");
    expect(window.localStorage.getItem("velmo.locale")).toBe("en");
    expect(select.getAttribute("aria-label")).toBe("Language");
    expect(select.value).toBe("en");
  });

  it("follows a change made elsewhere", async () => {
    const { i18n, select } = await renderPicker();
    act(() => i18n.changeLanguage("zh-Hant"));
    expect(select.value).toBe("zh-Hant");
    expect(select.getAttribute("aria-label")).toBe("語言");
  });
});
