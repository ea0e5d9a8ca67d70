import { createContext, useContext, useSyncExternalStore } from "react";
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
