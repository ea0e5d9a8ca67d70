// Minimal language module until the translation table arrives: the same exports, every
// language shows the source texts.
import { useSyncExternalStore } from "react";
import { createElement, type ReactElement } from "react";

export type Language = "zh" | "zh-Hant" | "en";

export const LANGUAGES: readonly { code: Language; label: string; tag: string }[] = [
  { code: "zh", label: "简体中文", tag: "zh-CN" },
  { code: "zh-Hant", label: "繁體中文", tag: "zh-Hant" },
  { code: "en", label: "English", tag: "en" },
];

const kStorageKey = "velmo.locale";

function mapBrowserLanguage(entry: string): Language | null {
  const value = entry.toLowerCase().replaceAll("_", "-");
  if (/^zh-(hant|tw|hk|mo)(-|$)/.test(value)) return "zh-Hant";
  if (value === "zh" || value.startsWith("zh-")) return "zh";
  if (value === "en" || value.startsWith("en-")) return "en";
  return null;
}

export function chooseLanguage(stored: string | null, browserLanguages: readonly string[]): Language {
  if (stored === "zh" || stored === "zh-Hant" || stored === "en") return stored;
  for (const entry of browserLanguages) {
    const mapped = mapBrowserLanguage(entry);
    if (mapped) return mapped;
  }
  return "en";
}

function readStored(): string | null {
  try {
    return window.localStorage.getItem(kStorageKey);
  } catch {
    return null;
  }
}

function browserLanguages(): readonly string[] {
  if (typeof navigator === "undefined") return [];
  return navigator.languages?.length ? navigator.languages : [navigator.language];
}

let current: Language =
  typeof window === "undefined" ? "zh" : chooseLanguage(readStored(), browserLanguages());
const listeners = new Set<() => void>();

export function currentLanguage(): Language {
  return current;
}

export function changeLanguage(code: Language): void {
  try {
    window.localStorage.setItem(kStorageKey, code);
  } catch {
    // The choice then lasts for this page's life only.
  }
  current = code;
  for (const listener of [...listeners]) listener();
}

export function subscribeLanguage(listener: () => void): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

export function languageTag(lang: Language): string {
  return LANGUAGES.find((l) => l.code === lang)?.tag ?? "zh-CN";
}

export function t(_lang: Language, source: string, values?: Record<string, unknown>): string {
  if (!values) return source;
  return source.replace(/\{([A-Za-z0-9_]+)\}/g, (whole, name: string) =>
    Object.prototype.hasOwnProperty.call(values, name) ? String(values[name]) : whole,
  );
}

export function translateMessage(_lang: Language, text: string): string {
  return text;
}

export function useLanguage() {
  const lang = useSyncExternalStore(subscribeLanguage, currentLanguage);
  return {
    lang,
    t: (source: string, values?: Record<string, unknown>) => t(lang, source, values),
    translateMessage: (text: string) => translateMessage(lang, text),
  };
}

export function LanguagePicker(): ReactElement {
  const { lang, t: tr } = useLanguage();
  return createElement(
    "select",
    {
      className: "language-picker",
      "aria-label": tr("语言"),
      value: lang,
      onChange: (event: { target: { value: string } }) => changeLanguage(event.target.value as Language),
    },
    LANGUAGES.map((l) => createElement("option", { key: l.code, value: l.code, lang: l.tag }, l.label)),
  );
}
