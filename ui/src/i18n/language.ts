export type Language = "zh" | "zh-Hant" | "en";

// Picker order. The tag is what the document's lang attribute and the number and date formats use.
export const LANGUAGES: readonly { code: Language; label: string; tag: string }[] = [
  { code: "zh", label: "简体中文", tag: "zh-CN" },
  { code: "zh-Hant", label: "繁體中文", tag: "zh-Hant" },
  { code: "en", label: "English", tag: "en" },
];

const LOCALE_KEY = "velmo.locale";

export function isLanguage(value: unknown): value is Language {
  return LANGUAGES.some((language) => language.code === value);
}

export function languageTag(lang: Language): string {
  return LANGUAGES.find((language) => language.code === lang)?.tag ?? "en";
}

function languageOfBrowserEntry(entry: string): Language | null {
  const normalized = entry.toLowerCase().replaceAll("_", "-");
  if (/^zh-(hant|tw|hk|mo)(-|$)/.test(normalized)) return "zh-Hant";
  if (normalized === "zh" || normalized.startsWith("zh-")) return "zh";
  if (normalized === "en" || normalized.startsWith("en-")) return "en";
  return null;
}

// A stored code wins; otherwise the first browser language we have texts for; otherwise English.
export function chooseLanguage(stored: string | null, browserLanguages: readonly string[]): Language {
  if (isLanguage(stored)) return stored;
  for (const entry of browserLanguages) {
    const lang = languageOfBrowserEntry(entry);
    if (lang) return lang;
  }
  return "en";
}

// Storage may be refused outright (the getter itself throws in some embedding and privacy
// modes); the language then lives for this page only.
function readStoredLanguage(): string | null {
  try {
    return window.localStorage.getItem(LOCALE_KEY);
  } catch {
    return null;
  }
}

function writeStoredLanguage(code: Language): void {
  try {
    window.localStorage.setItem(LOCALE_KEY, code);
  } catch {
    // Ignored on purpose: the change still holds until the page is reloaded.
  }
}

function browserLanguages(): readonly string[] {
  try {
    const { languages, language } = window.navigator;
    if (languages && languages.length > 0) return languages;
    return language ? [language] : [];
  } catch {
    return [];
  }
}

// One language for the whole page, chosen once when the script loads. The choice is not
// written back until the user picks a language.
let current: Language = chooseLanguage(readStoredLanguage(), browserLanguages());
const listeners = new Set<(lang: Language) => void>();

export function currentLanguage(): Language {
  return current;
}

export function changeLanguage(code: Language): void {
  writeStoredLanguage(code);
  current = code;
  // A copy, so a listener that unsubscribes while being told does not disturb the walk.
  for (const listener of [...listeners]) listener(code);
}

export function subscribeLanguage(listener: (lang: Language) => void): () => void {
  listeners.add(listener);
  return () => {
    listeners.delete(listener);
  };
}
