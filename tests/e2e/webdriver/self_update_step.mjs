// One step of the self-update's end to end test (tests/e2e/self_update.sh), run against the test
// build already running with its inspector server at VELMO_INSPECTOR: a WebDriver session is
// attached to its window, the step goes through the page's bridge exactly as the page's update
// road does, and the answer is printed as one JSON line. The driver is ended without ending the
// session, which would close the application's window.
//
//   node self_update_step.mjs version            the answer of "app:version"
//   node self_update_step.mjs download-prepare   check, download and prepare_app_update
//   node self_update_step.mjs install-restart    install the downloaded package and restart
import { Driver, waitFor } from "./webdriver.mjs";

const kTarget = process.env.VELMO_INSPECTOR;
const kLog = process.env.VELMO_WINDOW_LOG;
const step = process.argv[2];

const kSteps = {
  version: `return window.__VELMO_IPC__.invoke("app:version", {});`,
  "download-prepare": `return (async () => {
    const ipc = window.__VELMO_IPC__;
    const update = await ipc.invoke("updater:check", { timeout: 120000 });
    if (!update) return { update: null };
    const events = [];
    await ipc.invoke("updater:download", {
      rid: update.rid,
      onEvent: new ipc.Channel((message) => events.push(message)),
      timeout: 300000,
    });
    await ipc.invoke("prepare_app_update", {});
    window.__velmoUpdateRid = update.rid;
    return { update, events };
  })();`,
  // The restart answers nothing on success: the page is gone before it could.
  "install-restart": `const ipc = window.__VELMO_IPC__;
    const rid = window.__velmoUpdateRid;
    window.__velmoUpdateResult = "running";
    ipc.invoke("updater:install", { rid })
      .then(() => ipc.invoke("process:restart", {}))
      .then(() => { window.__velmoUpdateResult = "restart answered"; },
            (error) => { window.__velmoUpdateResult = "failed: " + String(error); });
    return "started";`,
};

if (!kTarget || !(step in kSteps)) {
  console.error("usage: VELMO_INSPECTOR=<ip:port> node self_update_step.mjs <step>");
  process.exit(2);
}

const driver = await Driver.start({ env: process.env, log: kLog, target: kTarget });
try {
  const window = await waitFor("a session on the running application", async () => {
    try {
      return await driver.session();
    } catch {
      return null;
    }
  }, { timeoutMs: 120_000 });
  await waitFor("the page's bridge", async () =>
    window.execute("return typeof window.__VELMO_IPC__ === 'object' && document.readyState === 'complete'"),
  { timeoutMs: 120_000 });
  let answer = await window.execute(kSteps[step]);
  if (step === "install-restart") {
    // Only a failure leaves the page to answer; the restart ends it.
    const failed = await waitFor("the install to fail or the page to go", async () => {
      try {
        const result = await window.execute("return window.__velmoUpdateResult");
        return result !== "running" ? result : null;
      } catch {
        return "page gone";
      }
    }, { timeoutMs: 300_000 });
    answer = failed;
  }
  console.log(JSON.stringify(answer));
} finally {
  await driver.stop();
}
