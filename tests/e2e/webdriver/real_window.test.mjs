// The test build's real window, end to end, driven through WebKitGTK's own WebDriver: the
// embedded page in the application's view with its bridge to the real native side, against the
// test bed's demo account and the stand-ins (tests/e2e/real_window.sh prepares the computer).
// Signed out at first; sign-in through the browser road, the overview connecting, a key applied
// to Codex and switched back, diagnostics, sign-out. Pictures of the screens in each language
// and appearance go to the artifacts folder.
//
// Steps run in order and build on each other. A step whose commands the native side does not
// have yet (ui/src/native/generated.ts lists the ones it has) is skipped with that reason.
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import {
  mkdirSync,
  readdirSync,
  readFileSync,
  readlinkSync,
  rmSync,
  writeFileSync,
} from "node:fs";
import { request } from "node:https";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { layoutFaultsOf, painted, resizeWindow } from "./layout_check.mjs";
import { Driver, waitFor } from "./webdriver.mjs";

function required(name) {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set: run this through tests/e2e/real_window.sh`);
  return value;
}

const kApp = required("VELMO_DEMO_APP");
const kOpened = required("VELMO_DEMO_OPENED");
const kOpenerEnv = required("VELMO_OPENER_ENV");
const kArtifacts = required("VELMO_WINDOW_ARTIFACTS");
const kVersion = required("VELMO_VERSION");
const kCodexConfig = join(required("HOME"), ".codex/config.toml");
const kBedLog = required("VELMO_DEMO_BED_LOG");
const kBedUrl = required("VELMO_DEMO_BED_URL");
const kDriverLog = required("VELMO_WINDOW_LOG");

const kLanguages = ["zh", "zh-Hant", "en"];
const kAppearances = ["light", "dark"];

// The commands of the native table, as the page's generated interface lists them.
const kNativeCommands = (() => {
  const generated = readFileSync(new URL("../../../ui/src/native/generated.ts", import.meta.url), "utf8");
  const block = /export const COMMAND_ARGUMENTS = \{([\s\S]*?)\} as const;/.exec(generated);
  assert.ok(block, "generated.ts has no COMMAND_ARGUMENTS");
  return new Set([...block[1].matchAll(/^\s*([a-z_]+):/gm)].map((m) => m[1]));
})();

// A step of the scenario; skipped while the native side lacks a command it needs.
function step(name, needs, fn) {
  const missing = needs.filter((command) => !kNativeCommands.has(command));
  const skip = missing.length > 0 ? `the native side has no ${missing.join(", ")} yet` : false;
  return test(name, { skip }, fn);
}

let driver;
let window;

before(async () => {
  mkdirSync(kArtifacts, { recursive: true });
  driver = await Driver.start({ env: process.env, log: kDriverLog });
  window = await driver.session(kApp);
});

after(async () => {
  try {
    await window?.end();
  } finally {
    await driver?.stop();
  }
});

async function shot(name) {
  writeFileSync(join(kArtifacts, `${name}.png`), await window.screenshot());
}

// Loads the page again in `lang` and `appearance`, through the page's own storage keys.
async function reloadIn(lang, appearance) {
  await window.execute(
    'localStorage.setItem("velmo.locale", arguments[0]);' +
      'localStorage.setItem("velmo.appearance", arguments[1]);',
    lang,
    appearance,
  );
  await window.refresh();
  await window.waitUntilGone("#boot-splash");
  const root = await window.execute('return document.documentElement.getAttribute("data-theme")');
  assert.equal(root, appearance);
}

// Signed in, loads the page again in `lang` and `appearance`, closes the demo account's
// announcement, which pops up on every load (the bed never keeps it read), and goes to the
// overview, since a load keeps the page that was shown.
async function reloadSignedIn(lang, appearance) {
  await reloadIn(lang, appearance);
  await click("section.modal.announcement-modal .modal-actions button.primary");
  await window.waitUntilGone("section.modal.announcement-modal", { timeoutMs: 60_000 });
  await click(".sidebar .nav-item:nth-of-type(1)");
  await window.waitFor(".hero-state.ok", { timeoutMs: 60_000 });
}

// The text of the element matching `css`, once there is one.
async function textOf(css) {
  return (await window.waitFor(css)).text();
}

// Clicks the first element matching `css` once there is one.
async function click(css) {
  await (await window.waitFor(css)).click();
}

// The buttons in the title row of the overview's nth section (0: agents, 1: connection,
// 2: diagnostics and maintenance).
async function sectionButtons(n) {
  const sections = await window.findAll(".section-title");
  return sections[n] ? sections[n].findAll("button") : [];
}

// GET over HTTPS trusting only the bed's CA, which answers for the host `url` names; answers
// the Location header of a redirect.
function redirectOf(url) {
  const target = new URL(url);
  const options = {
    host: "127.0.0.1",
    port: new URL(kBedUrl).port,
    path: target.pathname + target.search,
    servername: target.hostname,
    headers: { Host: target.host },
    ca: readFileSync(required("VELMO_TEST_CA_FILE")),
  };
  return new Promise((resolve, reject) => {
    const req = request(options, (res) => {
      res.resume();
      resolve(res.headers.location);
    });
    req.setTimeout(30_000, () => req.destroy(new Error(`no answer from ${url}`)));
    req.on("error", reject);
    req.end();
  });
}

// A later launch of the application with `args`; answers its exit code.
function laterLaunch(...args) {
  return new Promise((resolve, reject) => {
    const child = spawn(kApp, args, { stdio: "ignore" });
    const limit = setTimeout(() => child.kill("SIGKILL"), 120_000);
    child.once("error", reject);
    child.once("exit", (code) => {
      clearTimeout(limit);
      resolve(code);
    });
  });
}

function opened() {
  try {
    return readFileSync(kOpened, "utf8").split("\n").filter(Boolean);
  } catch {
    return [];
  }
}

// The requests the test bed has logged for `method` and `path`.
function bedRequests(method, path) {
  return readFileSync(kBedLog, "utf8")
    .split("\n")
    .filter(Boolean)
    .map((line) => JSON.parse(line))
    .filter((r) => r.method === method && r.path === path);
}

step("the window loads the real page and the WebDriver session attaches", [], async () => {
  assert.equal(await window.url(), "velmo-app://localhost/index.html");
  assert.equal(await window.title(), `Velmo Desktop v${kVersion}`);
  await window.waitUntilGone("#boot-splash");
});

// The window opens at 720 x 540 and may be made as small as 620 x 460; the screen is 1280 x 800.
const kSizes = [[720, 540], [620, 460], [1280, 800]];

// The layout faults of the screens looked at, each with the screens that show it. `look` checks
// what the window shows now in both appearances (the root's data-theme alone chooses them), and
// keeps its picture: in the light appearance, and at the opening size in the dark one too (a
// picture costs the driver most of a second).
function layoutLooks() {
  const faults = new Map();
  const look = async (name, size, lang, options = {}) => {
    const folder = join(kArtifacts, "layout", size);
    mkdirSync(folder, { recursive: true });
    for (const appearance of kAppearances) {
      await window.execute("document.documentElement.dataset.theme = arguments[0];", appearance);
      for (const fault of await layoutFaultsOf(window, options)) {
        const screens = faults.get(fault) ?? [];
        screens.push(`${name} ${size} ${lang} ${appearance}`);
        faults.set(fault, screens);
      }
      if (appearance === "light" || size === "720x540") {
        await painted(window);
        writeFileSync(join(folder, `${name}-${lang}-${appearance}.png`), await window.screenshot());
      }
    }
    await window.execute('document.documentElement.dataset.theme = "light";');
  };
  const found = () => [...faults].map(([fault, screens]) => `${fault} [${screens.join(", ")}]`);
  return { look, found };
}

step(
  "signed out, the sign-in screen shows in each language, and its layout holds at the window's sizes",
  ["get_overview"],
  async () => {
    const labels = {};
    const looks = layoutLooks();
    for (const [width, height] of kSizes) {
      await resizeWindow(window, width, height);
      for (const lang of kLanguages) {
        await reloadIn(lang, "light");
        labels[lang] = await textOf(".login-screen button.primary");
        await looks.look("signed-out", `${width}x${height}`, lang);
      }
    }
    await resizeWindow(window, 720, 540);
    assert.equal(labels.en, "Sign in to Velmo");
    assert.equal(labels.zh, "登录 Velmo");
    assert.notEqual(labels["zh-Hant"], labels.zh);
    await reloadIn("en", "light");
    assert.deepEqual(looks.found(), []);
  },
);

step("sign-in through the browser road connects this computer", ["begin_hub_login"], async () => {
  await click(".login-screen button.primary");
  const [page] = await waitFor("the browser to be asked to open the sign-in page", () => {
    const links = opened();
    return links.length > 0 && links;
  });
  assert.match(page, /\/authorize\?.*[?&]lang=en$/);
  // The opener is started as the released program starts every child: without the settings the
  // application made for its own view (GDK_GL and the DMA-BUF switch pass through as this test
  // named them itself).
  const env = readFileSync(kOpenerEnv, "utf8").split("\n");
  const named = (prefix) => env.filter((line) => line.startsWith(prefix));
  assert.deepEqual(named("WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR="), []);
  assert.deepEqual(named("GDK_GL="), ["GDK_GL="]);
  assert.deepEqual(named("WEBKIT_DISABLE_DMABUF_RENDERER="), ["WEBKIT_DISABLE_DMABUF_RENDERER=0"]);
  // The sign-in page signs in and sends the browser to the application's callback, which the
  // system hands to a later launch of the application.
  const callback = await redirectOf(page);
  assert.match(callback, /^velmodesktop:\/\/auth\/callback\?code=/);
  assert.equal(await laterLaunch(callback), 0);

  await window.waitFor(".sidebar", { timeoutMs: 120_000 });
  await window.waitFor(".hero-state.ok", { timeoutMs: 180_000 });
  assert.equal(bedRequests("POST", "/api/v1/auth/app/token").length, 1);

  // The demo account's announcement pops up once signed in.
  await window.waitFor("section.modal.announcement-modal", { timeoutMs: 60_000 });
  await shot("announcement-en-light");
  await click("section.modal.announcement-modal .modal-actions button.primary");
  await window.waitUntilGone("section.modal.announcement-modal", { timeoutMs: 60_000 });
});

step("the overview and the Codex page show in each language and appearance", ["begin_hub_login"], async () => {
  for (const lang of kLanguages) {
    for (const appearance of kAppearances) {
      await reloadSignedIn(lang, appearance);
      await shot(`overview-${lang}-${appearance}`);
      await click(".sidebar .nav-item:nth-of-type(2)");
      await window.waitFor(".page-header");
      await shot(`codex-${lang}-${appearance}`);
    }
  }
  await reloadSignedIn("en", "light");
});

step(
  "a key applied to Codex, then switched back, leaves the user's config.toml as it was",
  ["list_api_keys", "key_catalog_scope", "apply_api_key", "switch_codex_to_official"],
  async () => {
    const before = readFileSync(kCodexConfig);
    await window.waitFor(".hero-state.ok", { timeoutMs: 60_000 });
    await click(".sidebar .nav-item:nth-of-type(2)");
    await click(".row-actions button.primary");
    const studio = await waitFor("the key list", async () => {
      for (const row of await window.findAll("section.modal .key-row")) {
        if ((await row.text()).includes("Studio")) return row;
      }
    });
    await (await studio.find("input[type=radio]")).click();
    const apply = await window.find("section.modal .modal-actions button.primary");
    await waitFor("the apply button to be enabled", async () => (await apply.property("disabled")) === false);
    await apply.click();
    await window.waitUntilGone("section.modal .key-row", { timeoutMs: 60_000 });

    const applied = readFileSync(kCodexConfig, "utf8");
    assert.notEqual(applied, before.toString("utf8"));
    assert.match(applied, /api\.velmo\.example/);
    await shot("codex-applied-en-light");

    await click(".row-actions button.link");
    await click("section.modal.confirm-modal .modal-actions button.primary");
    await window.waitUntilGone("section.modal.confirm-modal", { timeoutMs: 60_000 });
    assert.deepEqual(readFileSync(kCodexConfig), before);
  },
);

// The diagnostics lines the overview shows, for the export steps.
let diagnosticsLines = [];

step("diagnostics report ten lines", ["run_diagnostics"], async () => {
  await click(".sidebar .nav-item:nth-of-type(1)");
  const buttons = await waitFor("the diagnostics buttons", async () => {
    const found = await sectionButtons(2);
    return found.length > 0 && found;
  });
  await buttons[buttons.length - 2].click();
  // The notice keeps the switch back's outcome from the step before above the report.
  let shown = "";
  await waitFor("the diagnostics lines", async () => {
    shown = await textOf(".page > .notice");
    diagnosticsLines = shown.split("\n").filter((line) => /^[✓⚠] /.test(line));
    return diagnosticsLines.length === 10;
  }, { timeoutMs: 90_000 }).catch((error) => assert.fail(`${error.message}; the notice: ${shown}`));
  await shot("diagnostics-en-light");
});

// Presses the export button once it is usable. With lines to export it comes first among the
// diagnostics section's actions, usable once the run has ended. Pressed through the document:
// the driver's click would scroll the page area to the button, part of the way to the notice.
async function pressExport() {
  await waitFor("the export button to be usable", async () => {
    const buttons = await sectionButtons(2);
    return buttons.length === 3 && (await buttons[0].property("disabled")) === false;
  });
  await window.execute('document.querySelectorAll(".section-title")[2].querySelector("button").click();');
}

// The room above and below the notice in the page area's view: none is negative when it shows.
function noticeRoom() {
  return window.execute(`
    const notice = document.querySelector(".page > .notice").getBoundingClientRect();
    const area = document.querySelector(".page").getBoundingClientRect();
    return [notice.top - area.top, Math.min(area.bottom, window.innerHeight) - notice.bottom];`);
}

step("an export that cannot be written where the user chose says why in the notice, each time", ["run_diagnostics"], async () => {
  // The chosen folder is a file, which fails for root too. The step makes that so itself,
  // whatever the steps before it left: a folder there, made by an earlier save or by the
  // harness, goes first, as the file could not take its place.
  const folder = required("VELMO_TEST_DOWNLOAD_DIR");
  rmSync(folder, { recursive: true, force: true });
  writeFileSync(folder, "a file where the chosen folder should be");
  try {
    for (const attempt of ["failed", "failed-again"]) {
      // The user has scrolled the page area back up, so the notice under the export button at
      // the page's foot is out of view until the page brings it there.
      await window.execute('document.querySelector(".page").scrollTo(0, 0);');
      const before = await noticeRoom();
      assert.ok(before.some((room) => room < 0), `the notice shows before the export: ${before}`);
      await pressExport();
      let shown = "";
      let where = [];
      await waitFor("the notice to say why, in view", async () => {
        shown = await textOf(".page > .notice.error");
        where = await noticeRoom();
        return shown === "File operation failed: Not a directory" && where.every((room) => room >= 0);
      }).catch((error) => assert.fail(`${error.message}; the notice: ${shown} at ${where}`));
      await shot(`export-${attempt}-en-light`);
    }
  } finally {
    rmSync(folder);
    mkdirSync(folder);
  }
});

step("an export after the failures writes the shown lines where the user chose", ["run_diagnostics"], async () => {
  // The test build's stand-in for the save dialog accepts the offered name in this folder.
  const file = join(required("VELMO_TEST_DOWNLOAD_DIR"), "velmo-desktop-diagnostics.txt");
  await pressExport();
  // The file appears whole or not at all.
  const saved = await waitFor("the exported file", () => readFileSync(file, "utf8"));
  // The lines as shown, in the page's language (English here), joined by line feeds, no final one.
  assert.equal(saved, diagnosticsLines.join("\n"));
  assert.match(saved, /^✓ Velmo data directory: /);
  // No failure is left in the notice: it shows the lines again.
  let shown = "";
  await waitFor("the notice to show the lines", async () => {
    shown = await textOf(".page > .notice");
    return !(await window.has(".page > .notice.error")) && shown.endsWith(saved);
  }).catch((error) => assert.fail(`${error.message}; the notice: ${shown}`));
  // A saved file moves nothing; the picture shows the page area's foot, with the notice.
  await window.execute('const p = document.querySelector(".page"); p.scrollTo(0, p.scrollHeight);');
  await painted(window);
  await shot("export-saved-en-light");
});

step(
  "the layout holds on every screen the test bed reaches, in each language and appearance, at the window's sizes",
  ["list_api_keys", "key_catalog_scope", "apply_api_key", "switch_codex_to_official", "key_models",
    "background_service_plan", "list_announcements"],
  async () => {
    const looks = layoutLooks();
    // Presses through the document, as the browser tests do for what the window cuts off in
    // part: the driver would scroll the root to it, which no user can.
    const press = async (css) => {
      await window.waitFor(css);
      await window.execute("document.querySelector(arguments[0]).click();", css);
    };
    const pageToEnd = () =>
      window.execute('const p = document.querySelector(".page"); p.scrollTo(0, p.scrollHeight);');
    let size = "";
    let lang = "";
    const look = (name, options = {}) => looks.look(name, size, lang, options);

    // A key applied to Codex, for the Codex page's key row and the switch-back dialog.
    const config = readFileSync(kCodexConfig);
    await reloadSignedIn("en", "light");
    await press(".sidebar .nav-item:nth-of-type(2)");
    await press(".row-actions button.primary");
    await window.waitFor("section.modal .key-row");
    const apply = await window.find("section.modal .modal-actions button.primary");
    await waitFor("the apply button to be enabled", async () => (await apply.property("disabled")) === false);
    await apply.click();
    await window.waitUntilGone("section.modal .key-row", { timeoutMs: 60_000 });
    await window.waitFor(".row-actions button.link");

    for (const [width, height] of kSizes) {
      await resizeWindow(window, width, height);
      size = `${width}x${height}`;
      for (lang of kLanguages) {
        await reloadIn(lang, "light");
        await window.waitFor("section.modal.announcement-modal", { timeoutMs: 60_000 });
        await look("announcement-popup");
        await press("section.modal.announcement-modal .modal-actions button.primary");
        await window.waitUntilGone("section.modal.announcement-modal", { timeoutMs: 60_000 });

        await press(".sidebar .nav-item:nth-of-type(1)");
        await window.waitFor(".hero-state.ok", { timeoutMs: 60_000 });
        await look("overview", { opened: true });
        await pageToEnd();
        await look("overview-end");
        // A keyboard user reaches the account button.
        await window.execute('document.querySelector(".account-button").focus();');
        await press(".account-button");
        await window.waitFor(".account-menu");
        await look("account-menu");
        await press(".account-button");
        await window.execute(
          'document.querySelectorAll(".section-title")[2].querySelector(".section-actions button:last-child").click();',
        );
        await window.waitFor("section.modal.confirm-modal .service-plan", { timeoutMs: 60_000 });
        await look("maintenance");
        await press("section.modal.confirm-modal .modal-actions-group button");
        await press(".bell-button");
        await press("section.modal.announcements-modal .announcement-head");
        await window.waitFor("section.modal.announcements-modal .announcement-body");
        await look("announcements");
        await press("section.modal.announcements-modal .icon-button");

        await press(".sidebar .nav-item:nth-of-type(2)");
        await window.waitFor(".page-header");
        await look("codex", { opened: true });
        await pageToEnd();
        await look("codex-end");
        await press(".row-actions button.primary");
        await window.waitFor("section.modal .key-row");
        await look("key-picker");
        await window.execute('document.querySelector("section.modal .help-tip").focus();');
        await waitFor("the help tip", () =>
          window.execute('return getComputedStyle(document.querySelector(".help-tip-body")).opacity === "1";'),
        );
        await look("key-picker-tip");
        await press("section.modal .key-row:first-of-type > button:last-of-type");
        await window.waitFor("section.modal.key-test-modal .model-picker code", { timeoutMs: 60_000 });
        await press("section.modal.key-test-modal .model-picker-button");
        await window.waitFor(".model-menu");
        await look("key-test-models");
        await press("section.modal.key-test-modal .model-picker-button");
        await press("section.modal.key-test-modal .modal-actions button");
        await press("section.modal .modal-actions button:not(.primary)");
        await press(".row-actions button.link");
        await window.waitFor("section.modal.confirm-modal");
        await look("switch-back");
        await press("section.modal.confirm-modal .modal-actions button");

        await press(".sidebar .nav-item:nth-of-type(3)");
        await window.waitFor(".page-header");
        await look("claude", { opened: true });
        await press(".account-button");
        await press(".account-menu .danger-text");
        await window.waitFor("section.modal.confirm-modal");
        await look("logout");
        await press("section.modal.confirm-modal .modal-actions button");
      }
    }
    await resizeWindow(window, 720, 540);
    await reloadSignedIn("en", "light");

    // Codex switched back leaves the user's configuration as the steps before found it.
    await press(".sidebar .nav-item:nth-of-type(2)");
    await press(".row-actions button.link");
    await press("section.modal.confirm-modal .modal-actions button.primary");
    await window.waitUntilGone("section.modal.confirm-modal", { timeoutMs: 60_000 });
    assert.deepEqual(readFileSync(kCodexConfig), config);
    await press(".sidebar .nav-item:nth-of-type(1)");
    assert.deepEqual(looks.found(), []);
  },
);

// The demo's desktop-application download and update: the bed's catalogs name installer
// images the stand-ins accept, and its feed offers the next version of this very build.
const kUpdateVersion = required("VELMO_DEMO_UPDATE_VERSION");

// The row titled `title` on the page shown (the first, where two share a title).
async function rowTitled(title) {
  return waitFor(`the row "${title}"`, async () => {
    for (const row of await window.findAll(".row")) {
      const [heading] = await row.findAll(".row-title");
      if (heading && (await heading.text()) === title) return row;
    }
  });
}

// The process of the application this test started, and the inspector address its driver gave
// it, which a restart in place keeps.
function runningApp() {
  for (const entry of readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      if (readlinkSync(`/proc/${entry}/exe`) !== kApp) continue;
      const environment = readFileSync(`/proc/${entry}/environ`, "utf8").split("\0");
      if (!environment.includes(`HOME=${required("HOME")}`)) continue;
      const server = environment.find((v) => v.startsWith("WEBKIT_INSPECTOR_SERVER="));
      if (server) return { pid: Number(entry), inspector: server.slice(server.indexOf("=") + 1) };
    } catch {
      // A process that ended meanwhile.
    }
  }
  return null;
}

step(
  "Claude Desktop's installer downloads with its progress, passes its checks and is opened",
  ["check_claude_desktop", "download_claude_desktop"],
  async () => {
    await reloadSignedIn("zh", "light");
    await click(".sidebar .nav-item:nth-of-type(3)");
    const row = await rowTitled("Claude Desktop");
    const button = await row.find(".row-actions button");
    await waitFor("the catalog to offer the installer", async () => (await button.text()) === "安装");
    await button.click();
    await waitFor("the download's progress", async () =>
      /^Claude Desktop [1-9]\d?%$/.test(await textOf(".progress-line")));
    await shot("claude-desktop-download-zh-light");
    await waitFor("the installer to be opened", async () =>
      /^已打开 Claude Desktop 安装包（[^）]+），安装完成后点击检查。/.test(
        await (await row.find(".row-detail")).text()));
    assert.ok(opened().some((link) => link.endsWith("/Downloads/Velmo-Claude-Desktop.dmg")));
    await shot("claude-desktop-opened-zh-light");
  },
);

step(
  "the update dialog installs the offered version and the application restarts into it",
  ["prepare_app_update", "cancel_app_update"],
  async () => {
    await click(".sidebar .nav-item:nth-of-type(1)");
    // The automatic check may have found the update already; otherwise the button checks.
    await (await (await rowTitled("Velmo Desktop")).find(".row-actions button")).click();
    const dialog = await window.waitFor("section.modal.update-modal", { timeoutMs: 60_000 });
    assert.equal(await (await dialog.find("h2")).text(), `Velmo Desktop ${kUpdateVersion}`);
    await shot("update-dialog-zh-light");

    const started = runningApp();
    assert.ok(started, "the running application and its inspector address were not found");
    await click("section.modal.update-modal .modal-actions button.primary");
    await waitFor("the download's percent", async () =>
      /^[1-9]\d?%$/.test(await textOf("section.modal.update-modal .update-progress strong")),
    { timeoutMs: 60_000 });
    await shot("update-progress-zh-light");

    // The restart replaces the program in place: the same process, another page, whose
    // driver attaches at the inspector address the first start was given.
    await waitFor("the page to go with the restart", async () => {
      try {
        await window.execute("return 1");
        return false;
      } catch {
        return true;
      }
    }, { timeoutMs: 300_000 });
    const attached = await Driver.start({
      env: process.env,
      log: kDriverLog,
      target: started.inspector,
    });
    const earlier = driver;
    driver = attached;
    await earlier.stop();
    window = await waitFor("a session on the restarted application", async () => {
      try {
        return await attached.session();
      } catch {
        return null;
      }
    }, { timeoutMs: 300_000 });
    await waitFor("the restarted page's bridge", async () =>
      window.execute(
        "return typeof window.__VELMO_IPC__ === 'object' && document.readyState === 'complete'"),
    { timeoutMs: 120_000 });
    assert.equal(runningApp()?.pid, started.pid);
    const version = await window.execute('return window.__VELMO_IPC__.invoke("app:version", {});');
    assert.equal(version, kUpdateVersion);
    // The window's title names the version too (the document's is the build's own).
    const title = `^Velmo Desktop v${kUpdateVersion.replaceAll(".", "\\.")}$`;
    assert.match(spawnSync("xdotool", ["search", "--name", title]).stdout.toString(), /^\d+/);
    const packagePath = `/desktop/updater/Velmo-Desktop-${kUpdateVersion}.app.tar.gz`;
    assert.equal(bedRequests("GET", packagePath).length, 1);
    // Online again: the background service the update stopped runs again.
    await reloadSignedIn("en", "light");
    // The new start has nothing newer to take: its check finds its own version in the feed.
    const [check] = await (await rowTitled("Velmo Desktop")).findAll(".row-actions button");
    assert.equal(await check.property("className"), "", "the restarted program offers an update");
    await check.click();
    await window.waitFor(".page > .notice", { timeoutMs: 60_000 });
    assert.equal(await window.has("section.modal.update-modal"), false);
    await shot("updated-overview-en-light");
  },
);

step("sign-out returns to the sign-in screen", ["logout_account"], async () => {
  await click(".account-button");
  await click(".account-menu .danger-text");
  await click("section.modal.confirm-modal .modal-actions button.danger");
  await window.waitFor(".login-screen", { timeoutMs: 120_000 });
  assert.equal(await textOf(".login-screen button.primary"), "Sign in to Velmo");
  assert.equal(bedRequests("POST", "/api/v1/auth/logout").length, 1);
});
