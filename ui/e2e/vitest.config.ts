import { defineConfig } from "vitest/config";

// The browser tests: one chromium for each file, the files side by side, the scenarios of a file
// one after another.
export default defineConfig({
  test: {
    root: import.meta.dirname,
    include: ["*.browser.ts"],
    environment: "node",
    // A scenario is a bound on a hung page, not a timing: the tour of every screen takes half
    // a minute on a loaded two-core machine, the first of a file longer (a cold chromium).
    testTimeout: 120_000,
    hookTimeout: 60_000,
    fileParallelism: true,
    // A loaded machine can take seconds to lay out a screen; a wrong screen still fails.
    expect: { poll: { timeout: 10_000 } },
  },
});
