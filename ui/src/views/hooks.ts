import { createContext, useContext, useEffect, useSyncExternalStore, type RefObject } from "react";
import type { PageController } from "../page/controller";
import type { PageState } from "../page/state";

export const PageContext = createContext<PageController | null>(null);

export function usePage(): PageController {
  const page = useContext(PageContext);
  if (!page) throw new Error("usePage outside the page");
  return page;
}

export function usePageState(): PageState {
  const page = usePage();
  return useSyncExternalStore(page.subscribe, page.getState);
}

// While `open`, a mouse press outside `area` calls `close`.
export function useOutsidePress(
  area: RefObject<HTMLElement | null>,
  open: boolean,
  close: () => void,
): void {
  useEffect(() => {
    if (!open) return;
    const onPress = (event: MouseEvent) => {
      if (area.current && !area.current.contains(event.target as Node)) close();
    };
    document.addEventListener("mousedown", onPress);
    return () => document.removeEventListener("mousedown", onPress);
  }, [area, open, close]);
}
