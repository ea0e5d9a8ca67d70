// The page's layout rules (ui/e2e/layout.mjs, which the browser tests run in chromium) run in the
// real window through WebKitGTK's WebDriver, with the window's own fonts and metrics, and the
// window made as large as a test asks.
import { layoutFaults } from "../../../ui/e2e/layout.mjs";
import { waitFor } from "./webdriver.mjs";

// The same function the browser tests hand to chromium, as one script.
const kScript = `return (${layoutFaults.toString()})(arguments[0]);`;

// The layout faults of what `window` shows now; `opened`: the screen has just been opened.
export function layoutFaultsOf(window, { opened = false } = {}) {
  return window.execute(kScript, { opened });
}

// Waits until the window has drawn what the page shows now: the driver's picture is the frame
// last drawn, which may still show the screen before.
export function painted(window) {
  return window.call("POST", "/execute/async", {
    script:
      "const done = arguments[arguments.length - 1];" +
      "requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(() => done(true), 0)));",
    args: [],
  });
}

// The page's inner size.
function innerSize(window) {
  return window.execute("return [window.innerWidth, window.innerHeight];");
}

// Makes the window's inner size `width` x `height`: the size asked of the driver is its outer
// size, so it is asked again with what the frame takes.
export async function resizeWindow(window, width, height) {
  let [frameWidth, frameHeight] = [0, 0];
  for (let attempt = 0; attempt < 2; attempt++) {
    await window.call("POST", "/window/rect", { width: width + frameWidth, height: height + frameHeight });
    const reached = await waitFor(
      `the window to be ${width} x ${height}`,
      async () => {
        const [w, h] = await innerSize(window);
        return w === width && h === height ? [w, h] : false;
      },
      { timeoutMs: 3_000 },
    ).catch(() => null);
    if (reached) return;
    const [w, h] = await innerSize(window);
    frameWidth += width - w;
    frameHeight += height - h;
  }
  const [w, h] = await innerSize(window);
  throw new Error(`the window is ${w} x ${h}, not ${width} x ${height}`);
}
