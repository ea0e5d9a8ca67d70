import { useLanguage } from "../i18n";
import { noticeLines } from "../page/derived";
import { usePageState } from "./hooks";

// The one notice block under the current page.
export function Notice() {
  const state = usePageState();
  const { translateMessage } = useLanguage();
  const { error, lines } = noticeLines(state);
  const shown = lines.map((line) => translateMessage(line.trim())).filter((line) => line !== "");
  if (shown.length === 0) return null;
  return <div className={error ? "notice error" : "notice"}>{shown.join("\n")}</div>;
}
