import { useEffect, useRef } from "react";
import { useLanguage } from "../i18n";
import { noticeLines } from "../page/derived";
import { usePageState } from "./hooks";

// The one notice block under the current page.
export function Notice() {
  const state = usePageState();
  const { translateMessage } = useLanguage();
  const block = useRef<HTMLDivElement>(null);
  const { error, lines } = noticeLines(state);
  const shown = lines.map((line) => translateMessage(line.trim())).filter((line) => line !== "");

  // The block sits under the page's last section, below the fold of a small window. A new error
  // or a diagnostics run is what the user just asked for, so the page area scrolls to it; the
  // progress texts do not move it, as the user may be reading elsewhere while they tick. What a
  // page finds when it opens leaves it at its top.
  const infoLines = state.page === "overview" ? state.infoLines : null;
  const seen = useRef({ error: state.error, infoLines });
  useEffect(() => {
    const before = seen.current;
    seen.current = { error: state.error, infoLines };
    const newError = state.error !== "" && state.error !== before.error;
    const newLines = infoLines !== null && infoLines.length > 0 && infoLines !== before.infoLines;
    if (newError || newLines) revealInPageArea(block.current);
  }, [state.error, infoLines]);

  if (shown.length === 0) return null;
  return (
    <div ref={block} className={error ? "notice error" : "notice"}>
      {shown.join("\n")}
    </div>
  );
}

// Scrolls only the page area: scrollIntoView would also move the body, which a window under
// the body's least size cuts rather than scrolls.
function revealInPageArea(element: HTMLElement | null): void {
  const area = element?.closest<HTMLElement>(".page");
  if (!element || !area) return;
  const box = element.getBoundingClientRect();
  const view = area.getBoundingClientRect();
  const bottom = Math.min(view.bottom, window.innerHeight);
  // A block taller than the view shows its top. Whole pixels, as the area scrolls by them.
  if (box.bottom > bottom) area.scrollTop += Math.ceil(Math.min(box.bottom - bottom, box.top - view.top));
  else if (box.top < view.top) area.scrollTop -= Math.ceil(view.top - box.top);
}
