// @vitest-environment jsdom
import { afterEach, describe, expect, it, vi } from "vitest";
import script from "../public/boot-theme.js?raw";

type Stored = string | null | "throws";

function runBootTheme(stored: Stored, systemDark: boolean): string | null {
  document.documentElement.removeAttribute("data-theme");
  const storage = {
    getItem: (key: string) => {
      if (stored === "throws") throw new DOMException("denied", "SecurityError");
      return key === "velmo.appearance" ? stored : null;
    },
  };
  vi.spyOn(window, "localStorage", "get").mockReturnValue(storage as unknown as Storage);
  vi.stubGlobal("matchMedia", (query: string) => ({
    matches: query === "(prefers-color-scheme: dark)" && systemDark,
  }));
  new Function(script)();
  return document.documentElement.getAttribute("data-theme");
}

afterEach(() => {
  vi.restoreAllMocks();
  vi.unstubAllGlobals();
});

describe("boot-theme.js", () => {
  const cases: { name: string; stored: Stored; systemDark: boolean; expected: string }[] = [
    { name: "no choice, light system", stored: null, systemDark: false, expected: "light" },
    { name: "no choice, dark system", stored: null, systemDark: true, expected: "dark" },
    { name: "light wins over a dark system", stored: "light", systemDark: true, expected: "light" },
    { name: "dark wins over a light system", stored: "dark", systemDark: false, expected: "dark" },
    { name: "unknown value follows the system", stored: "system", systemDark: true, expected: "dark" },
    { name: "unreadable storage follows the system", stored: "throws", systemDark: true, expected: "dark" },
    { name: "unreadable storage, light system", stored: "throws", systemDark: false, expected: "light" },
  ];
  for (const c of cases) {
    it(c.name, () => {
      expect(runBootTheme(c.stored, c.systemDark)).toBe(c.expected);
    });
  }

  it("throws nothing when the storage getter itself fails", () => {
    vi.spyOn(window, "localStorage", "get").mockImplementation(() => {
      throw new DOMException("denied", "SecurityError");
    });
    vi.stubGlobal("matchMedia", () => ({ matches: false }));
    document.documentElement.removeAttribute("data-theme");
    new Function(script)();
    expect(document.documentElement.getAttribute("data-theme")).toBe("light");
  });
});
