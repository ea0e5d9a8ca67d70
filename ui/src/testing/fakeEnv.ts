import type { Language } from "../i18n";
import type { PageEnv } from "../page/store";
import type { KeyValueStore } from "../page/storage";
import { FakeClock } from "./fakeClock";

export function memoryStorage(initial: Record<string, string> = {}): KeyValueStore & {
  values: Record<string, string>;
} {
  const values = { ...initial };
  return {
    values,
    get: (key) => (key in values ? values[key] : null),
    set: (key, value) => {
      values[key] = value;
    },
    remove: (key) => {
      delete values[key];
    },
  };
}

export interface TestEnv extends PageEnv {
  clock: FakeClock;
  focus(): void;
  setVisible(visible: boolean): void;
  setSystemDark(dark: boolean): void;
  theme: string | null;
  splashDismissed: number;
  saved: { name: string; type: string; text: string }[];
  copied: string[];
}

export function fakeEnv(options: { storage?: KeyValueStore; lang?: Language } = {}): TestEnv {
  const focusListeners = new Set<() => void>();
  const visibilityListeners = new Set<() => void>();
  const themeListeners = new Set<() => void>();
  let visible = true;
  let systemDark = false;
  const add = (set: Set<() => void>, listener: () => void) => {
    set.add(listener);
    return () => set.delete(listener);
  };
  const env: TestEnv = {
    clock: new FakeClock(),
    storage: options.storage ?? memoryStorage(),
    visible: () => visible,
    onWindowFocus: (listener) => add(focusListeners, listener),
    onVisibilityChange: (listener) => add(visibilityListeners, listener),
    language: () => options.lang ?? "zh",
    onLanguageChange: () => () => {},
    applyLanguage: () => {},
    translateMessage: (text) => text,
    systemPrefersDark: () => systemDark,
    onSystemThemeChange: (listener) => add(themeListeners, listener),
    setDocumentTheme: (theme) => {
      env.theme = theme;
    },
    dismissSplash: () => {
      env.splashDismissed++;
    },
    saveTextFile: (name, type, text) => {
      env.saved.push({ name, type, text });
    },
    copyText: async (text) => {
      env.copied.push(text);
    },
    focus: () => focusListeners.forEach((l) => l()),
    setVisible: (value) => {
      visible = value;
      visibilityListeners.forEach((l) => l());
    },
    setSystemDark: (dark) => {
      systemDark = dark;
      themeListeners.forEach((l) => l());
    },
    theme: null,
    splashDismissed: 0,
    saved: [],
    copied: [],
  };
  return env;
}
