// @vitest-environment jsdom
import { afterEach, describe, expect, it, vi } from "vitest";
import { chooseLanguage, type Language } from "./language";

describe("chooseLanguage", () => {
  const cases: { stored: string | null; browser: string[]; expected: Language }[] = [
    { stored: "zh-Hant", browser: ["en-US"], expected: "zh-Hant" },
    { stored: "en", browser: ["zh-CN"], expected: "en" },
    { stored: null, browser: ["zh-TW", "en"], expected: "zh-Hant" },
    { stored: null, browser: ["zh_HK"], expected: "zh-Hant" },
    { stored: null, browser: ["zh-MO"], expected: "zh-Hant" },
    { stored: null, browser: ["zh-Hant-TW"], expected: "zh-Hant" },
    { stored: null, browser: ["zh-hantx"], expected: "zh" },
    { stored: null, browser: ["zh-Hans-CN"], expected: "zh" },
    { stored: null, browser: ["ZH"], expected: "zh" },
    { stored: null, browser: ["fr", "en-GB"], expected: "en" },
    { stored: null, browser: ["english", "ja", "zh-SG"], expected: "zh" },
    { stored: null, browser: ["fr"], expected: "en" },
    { stored: null, browser: [], expected: "en" },
    { stored: "fr", browser: ["zh-CN"], expected: "zh" },
    { stored: "ZH-HANT", browser: ["en"], expected: "en" },
  ];
  for (const c of cases) {
    it(`${c.stored ?? "nothing"} stored, browser [${c.browser.join(", ")}]`, () => {
      expect(chooseLanguage(c.stored, c.browser)).toBe(c.expected);
    });
  }
});

type StorageMode = "works" | "getter throws" | "calls throw";

function stubStorage(mode: StorageMode, initial: Record<string, string> = {}): Map<string, string> {
  const items = new Map(Object.entries(initial));
  const denied = () => {
    throw new DOMException("denied", "SecurityError");
  };
  const storage = {
    getItem: (key: string) => (mode === "calls throw" ? denied() : (items.get(key) ?? null)),
    setItem: (key: string, value: string) => (mode === "calls throw" ? denied() : items.set(key, value)),
  };
  const getter = vi.spyOn(window, "localStorage", "get");
  if (mode === "getter throws") getter.mockImplementation(denied);
  else getter.mockReturnValue(storage as unknown as Storage);
  return items;
}

function stubBrowserLanguages(languages: string[], language = "") {
  vi.spyOn(window.navigator, "languages", "get").mockReturnValue(languages);
  vi.spyOn(window.navigator, "language", "get").mockReturnValue(language);
}

// The language is chosen when the module loads, so every test loads a fresh copy.
async function loadModule() {
  vi.resetModules();
  return import("./index");
}

afterEach(() => {
  vi.restoreAllMocks();
});

describe("language chosen on load", () => {
  it("takes the stored language over the browser's", async () => {
    stubStorage("works", { "velmo.locale": "zh-Hant" });
    stubBrowserLanguages(["en-US"]);
    expect((await loadModule()).currentLanguage()).toBe("zh-Hant");
  });

  for (const mode of ["getter throws", "calls throw"] as const) {
    it(`falls back to the browser when the storage ${mode}`, async () => {
      stubStorage(mode);
      stubBrowserLanguages(["zh-TW", "en"]);
      expect((await loadModule()).currentLanguage()).toBe("zh-Hant");
    });
  }

  it("uses the browser's one language when it gives no list", async () => {
    stubStorage("works");
    stubBrowserLanguages([], "zh-HK");
    expect((await loadModule()).currentLanguage()).toBe("zh-Hant");
  });

  it("does not store the choice it made", async () => {
    const items = stubStorage("works");
    stubBrowserLanguages(["zh-CN"]);
    await loadModule();
    expect(items.has("velmo.locale")).toBe(false);
  });
});

describe("language change", () => {
  it("stores the code, takes it and tells each subscriber until it unsubscribes", async () => {
    const items = stubStorage("works");
    stubBrowserLanguages(["zh-CN"]);
    const i18n = await loadModule();
    const heard: Language[] = [];
    const unsubscribe = i18n.subscribeLanguage((lang) => heard.push(lang));
    i18n.changeLanguage("en");
    unsubscribe();
    i18n.changeLanguage("zh-Hant");
    expect(items.get("velmo.locale")).toBe("zh-Hant");
    expect(i18n.currentLanguage()).toBe("zh-Hant");
    expect(heard).toEqual(["en"]);
  });

  for (const mode of ["getter throws", "calls throw"] as const) {
    it(`still changes the language when the storage ${mode}`, async () => {
      stubStorage(mode);
      stubBrowserLanguages(["zh-CN"]);
      const i18n = await loadModule();
      const heard: Language[] = [];
      i18n.subscribeLanguage((lang) => heard.push(lang));
      expect(() => i18n.changeLanguage("en")).not.toThrow();
      expect(i18n.currentLanguage()).toBe("en");
      expect(heard).toEqual(["en"]);
    });
  }

  it("gives the language's tag", async () => {
    const i18n = await loadModule();
    expect(i18n.LANGUAGES.map((l) => i18n.languageTag(l.code))).toEqual(["zh-CN", "zh-Hant", "en"]);
  });
});
