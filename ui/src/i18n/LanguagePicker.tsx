import { useMemo, useSyncExternalStore, type JSX } from "react";
import {
  changeLanguage,
  currentLanguage,
  isLanguage,
  LANGUAGES,
  subscribeLanguage,
  type Language,
} from "./language";
import { t, translateMessage } from "./translate";

export function useLanguage(): {
  lang: Language;
  t: (source: string, values?: Record<string, string | number>) => string;
  translateMessage: (text: string) => string;
} {
  const lang = useSyncExternalStore(subscribeLanguage, currentLanguage);
  return useMemo(
    () => ({
      lang,
      t: (source: string, values?: Record<string, string | number>) => t(lang, source, values),
      translateMessage: (text: string) => translateMessage(lang, text),
    }),
    [lang],
  );
}

export function LanguagePicker(): JSX.Element {
  const { lang, t: translate } = useLanguage();
  return (
    <select
      className="language-picker"
      aria-label={translate("语言")}
      value={lang}
      onChange={(event) => {
        const code = event.currentTarget.value;
        if (isLanguage(code)) changeLanguage(code);
      }}
    >
      {LANGUAGES.map((language) => (
        <option key={language.code} value={language.code} lang={language.tag}>
          {language.label}
        </option>
      ))}
    </select>
  );
}
