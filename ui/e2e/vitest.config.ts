import { defineConfig } from "vitest/config";

// The browser tests: one chromium for each file, the files side by side, the scenarios of a file
// one after another.
export default defineConfig({
  test: {
    root: import.meta.dirname,
    include: ["*.browser.ts"],
    environment: "node",
    // A scenario of the screens file takes a dozen pictures, each after its screen settled; on a
    // loaded two-core machine that alone passes half a minute. The limit only stops a hang.
    testTimeout: 120_000,
    hookTimeout: 60_000,
    fileParallelism: true,
    // A loaded machine can take seconds to lay out a screen; a wrong screen still fails.
    expect: { poll: { timeout: 10_000 } },
  },
});
