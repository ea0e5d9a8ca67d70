// The page's surroundings in the window: the document, the window's focus and the system's
// colour scheme.
import { currentLanguage, languageTag, subscribeLanguage, t, translateMessage } from "../i18n";
import { dismissSplash } from "../splash";
import { systemClock } from "./clock";
import type { PageEnv } from "./store";
import { browserStorage } from "./storage";

function listen(target: EventTarget, event: string, listener: () => void): () => void {
  target.addEventListener(event, listener);
  return () => target.removeEventListener(event, listener);
}

const kDarkQuery = "(prefers-color-scheme: dark)";

export function browserEnv(): PageEnv {
  return {
    clock: systemClock,
    storage: browserStorage,
    visible: () => document.visibilityState === "visible",
    onWindowFocus: (listener) => listen(window, "focus", listener),
    onVisibilityChange: (listener) => listen(document, "visibilitychange", listener),
    language: currentLanguage,
    onLanguageChange: subscribeLanguage,
    applyLanguage: (lang) => {
      const root = document.documentElement;
      root.setAttribute("lang", languageTag(lang));
      root.setAttribute("data-locale", lang);
      document
        .getElementById("boot-splash")
        ?.setAttribute("aria-label", t(lang, "正在加载 Velmo Desktop"));
    },
    translateMessage: (text) => translateMessage(currentLanguage(), text),
    systemPrefersDark: () => window.matchMedia(kDarkQuery).matches,
    onSystemThemeChange: (listener) => listen(window.matchMedia(kDarkQuery), "change", listener),
    setDocumentTheme: (theme) => document.documentElement.setAttribute("data-theme", theme),
    dismissSplash: () => dismissSplash(),
    saveTextFile: (name, type, text) => {
      const url = URL.createObjectURL(new Blob([text], { type }));
      const link = document.createElement("a");
      link.href = url;
      link.download = name;
      link.click();
      URL.revokeObjectURL(url);
    },
    copyText: (text) => navigator.clipboard.writeText(text),
  };
}
