import { defineConfig } from "vitest/config";

// The browser tests: one chromium for each file, the files side by side, the scenarios of a file
// one after another.
export default defineConfig({
  test: {
    root: import.meta.dirname,
    include: ["*.browser.ts"],
    environment: "node",
    testTimeout: 30_000,
    hookTimeout: 60_000,
    fileParallelism: true,
    // A loaded machine can take seconds to lay out a screen; a wrong screen still fails.
    expect: { poll: { timeout: 10_000 } },
  },
});
