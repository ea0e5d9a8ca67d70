export {
  changeLanguage,
  chooseLanguage,
  currentLanguage,
  LANGUAGES,
  languageTag,
  subscribeLanguage,
  type Language,
} from "./language";
export { t, translateMessage } from "./translate";
export { LanguagePicker, useLanguage } from "./LanguagePicker";
