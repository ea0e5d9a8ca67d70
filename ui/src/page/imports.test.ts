// The page's modules import one another in one direction: the features read and change the
// shared state through the store below them, and the controller above composes them. A cycle,
// type imports included, would make a feature unreadable and untestable without the controller.
import { describe, expect, it } from "vitest";

const kPageSources = import.meta.glob<string>(
  ["./*.ts", "./*.tsx", "!./*.test.ts", "!./*.test.tsx"],
  { query: "?raw", import: "default", eager: true },
);

const kSpecifier = /(?:\bfrom|\bimport)\s*\(?\s*["']([^"']+)["']/g;

function moduleName(path: string): string {
  return path.replace(/^.*\//, "").replace(/\.(ts|tsx|js)$/, "");
}

// Each module, by file name without extension, with the modules of the same folder it imports,
// whatever the form: plain, type-only, side-effect, re-export or dynamic.
function importGraph(sources: Record<string, string>): Map<string, string[]> {
  const names = new Set(Object.keys(sources).map(moduleName));
  const graph = new Map<string, string[]>();
  for (const [path, text] of Object.entries(sources)) {
    const targets = new Set<string>();
    for (const [, specifier] of text.matchAll(kSpecifier)) {
      if (!specifier.startsWith(".")) continue;
      const resolved = new URL(specifier, "file:///src/page/").pathname;
      if (!resolved.startsWith("/src/page/")) continue;
      const target = moduleName(resolved);
      if (names.has(target)) targets.add(target);
    }
    graph.set(moduleName(path), [...targets].sort());
  }
  return graph;
}

// The first cycle met, as the path that closes it, or null.
function findCycle(graph: Map<string, string[]>): string[] | null {
  const done = new Set<string>();
  const path: string[] = [];
  const visit = (name: string): string[] | null => {
    const at = path.indexOf(name);
    if (at >= 0) return [...path.slice(at), name];
    if (done.has(name)) return null;
    path.push(name);
    for (const next of graph.get(name) ?? []) {
      const cycle = visit(next);
      if (cycle) return cycle;
    }
    path.pop();
    done.add(name);
    return null;
  };
  for (const name of [...graph.keys()].sort()) {
    const cycle = visit(name);
    if (cycle) return cycle;
  }
  return null;
}

describe("page module imports", () => {
  const cases: { name: string; sources: Record<string, string>; cycle: string[] | null }[] = [
    {
      name: "features on the store, composed by the controller",
      sources: {
        "./controller.ts": 'import { PageStore } from "./store";\nimport { openPicker } from "./keys";',
        "./keys.ts": 'import type { PageStore } from "./store";\nimport { errorText } from "../native/bridge";',
        "./store.ts": 'import type { Overview } from "../native/types";',
      },
      cycle: null,
    },
    {
      name: "a feature that names the controller's type",
      sources: {
        "./controller.ts": 'import { openPicker } from "./keys";',
        "./keys.ts": 'import type {\n  PageController,\n} from "./controller";',
      },
      cycle: ["controller", "keys", "controller"],
    },
    {
      name: "a re-export, a dynamic import and a path through the parent folder",
      sources: {
        "./a.ts": 'export { b } from "./b";',
        "./b.ts": 'const c = await import("./c");',
        "./c.ts": 'import "../page/a";',
      },
      cycle: ["a", "b", "c", "a"],
    },
  ];
  it.each(cases)("finds a cycle only where there is one: $name", ({ sources, cycle }) => {
    expect(findCycle(importGraph(sources))).toEqual(cycle);
  });

  it("run in one direction in the page, and nothing in it imports the controller", () => {
    const graph = importGraph(kPageSources);
    expect(graph.get("controller")).toEqual(expect.arrayContaining(["account", "keys", "store"]));
    expect(findCycle(graph)).toBeNull();
    const importers = [...graph].filter(([, targets]) => targets.includes("controller"));
    expect(importers.map(([name]) => name)).toEqual([]);
  });
});
