import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach } from "vitest";

declare global {
  var IS_REACT_ACT_ENVIRONMENT: boolean | undefined;
}

export interface Mount {
  container: HTMLDivElement;
  root: Root;
}

// A container in the document with a React root, fresh for each test of the calling file and
// unmounted and removed after it.
export function reactRoot(): Mount {
  const mount = {} as Mount;
  beforeEach(() => {
    globalThis.IS_REACT_ACT_ENVIRONMENT = true;
    mount.container = document.createElement("div");
    document.body.append(mount.container);
    mount.root = createRoot(mount.container);
  });
  afterEach(() => {
    act(() => mount.root.unmount());
    mount.container.remove();
  });
  return mount;
}
