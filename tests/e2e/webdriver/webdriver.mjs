// A small W3C WebDriver client for WebKitGTK's own driver (WebKitWebDriver): plain JSON over
// HTTP with Node's fetch. Only what the window tests use: a session on a program of our own,
// elements by CSS selector, clicks, texts, scripts, screenshots and bounded waits.
import { spawn } from "node:child_process";
import { closeSync, openSync } from "node:fs";
import { createServer } from "node:net";

const kElement = "element-6066-11e4-a52e-4f735466cecf";

// Every request gets an answer in this time, or the test fails rather than hangs.
const kRequestLimitMs = 90_000;

export class WebDriverError extends Error {
  constructor(status, value) {
    super(`${value?.error ?? `HTTP ${status}`}: ${value?.message ?? ""}`);
    this.code = value?.error;
  }
}

async function request(url, method, body) {
  const response = await fetch(url, {
    method,
    headers: body === undefined ? {} : { "Content-Type": "application/json" },
    body: body === undefined ? undefined : JSON.stringify(body),
    signal: AbortSignal.timeout(kRequestLimitMs),
  });
  const text = await response.text();
  const value = text ? JSON.parse(text).value : null;
  if (!response.ok) throw new WebDriverError(response.status, value);
  return value;
}

function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.once("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// Polls `probe` until it answers something other than undefined, null or false, and returns
// that. Errors of the probe count as "not yet" (an element not there yet, a page reloading); the
// last one is named when time runs out.
export async function waitFor(what, probe, { timeoutMs = 60_000, intervalMs = 100 } = {}) {
  const end = Date.now() + timeoutMs;
  let last;
  for (;;) {
    try {
      const value = await probe();
      if (value !== undefined && value !== null && value !== false) return value;
      last = undefined;
    } catch (error) {
      last = error;
    }
    if (Date.now() >= end) {
      throw new Error(`timed out after ${timeoutMs} ms waiting for ${what}${last ? ` (${last.message})` : ""}`);
    }
    await new Promise((resolve) => setTimeout(resolve, intervalMs));
  }
}

export class Driver {
  // The driver and the program it starts write to the file `log` (or nowhere): never to our own
  // output, which a program outliving its session would otherwise hold open, and with it
  // whoever waits for that output to end (node --test, CTest).
  // With `target` ("127.0.0.1:<port>"), the driver attaches to a program already running with
  // its inspector server at that address instead of starting one.
  static async start({ env, log, target }) {
    const port = await freePort();
    const out = log ? openSync(log, "a") : "ignore";
    let child;
    try {
      const args = [`--port=${port}`, ...(target ? [`--target=${target}`] : [])];
      child = spawn("WebKitWebDriver", args, { env, stdio: ["ignore", out, out] });
    } finally {
      if (log) closeSync(out);
    }
    const exited = new Promise((resolve) => child.once("exit", resolve));
    const driver = new Driver(`http://127.0.0.1:${port}`, child, exited);
    await waitFor("WebKitWebDriver to answer", async () => {
      if (child.exitCode !== null) throw new Error(`WebKitWebDriver ended with ${child.exitCode}`);
      return (await request(`${driver.base}/status`, "GET")).ready;
    }, { timeoutMs: 30_000 });
    return driver;
  }

  constructor(base, child, exited) {
    this.base = base;
    this.child = child;
    this.exited = exited;
  }

  // A session on `binary`, which the driver starts with `args` and the driver's environment;
  // without `binary`, on the program the driver attached to.
  async session(binary, args = []) {
    const alwaysMatch = binary ? { "webkitgtk:browserOptions": { binary, args } } : {};
    const value = await request(`${this.base}/session`, "POST", { capabilities: { alwaysMatch } });
    return new Session(`${this.base}/session/${value.sessionId}`);
  }

  async stop() {
    if (this.child.exitCode === null) this.child.kill("SIGTERM");
    const limit = setTimeout(() => this.child.kill("SIGKILL"), 10_000);
    await this.exited;
    clearTimeout(limit);
  }
}

export class Element {
  constructor(session, id) {
    this.session = session;
    this.id = id;
  }
  #call(method, path, body) {
    return this.session.call(method, `/element/${this.id}${path}`, body);
  }
  click() {
    return this.#call("POST", "/click", {});
  }
  text() {
    return this.#call("GET", "/text");
  }
  property(name) {
    return this.#call("GET", `/property/${name}`);
  }
  type(text) {
    return this.#call("POST", "/value", { text });
  }
  async find(css) {
    const value = await this.#call("POST", "/element", { using: "css selector", value: css });
    return new Element(this.session, value[kElement]);
  }
  async findAll(css) {
    const values = await this.#call("POST", "/elements", { using: "css selector", value: css });
    return values.map((value) => new Element(this.session, value[kElement]));
  }
}

export class Session {
  constructor(base) {
    this.base = base;
  }
  call(method, path, body) {
    return request(`${this.base}${path}`, method, body);
  }
  url() {
    return this.call("GET", "/url");
  }
  title() {
    return this.call("GET", "/title");
  }
  refresh() {
    return this.call("POST", "/refresh", {});
  }
  // Runs `script` (a function body) in the page with `args`; answers what it returns.
  execute(script, ...args) {
    return this.call("POST", "/execute/sync", { script, args });
  }
  async find(css) {
    const value = await this.call("POST", "/element", { using: "css selector", value: css });
    return new Element(this, value[kElement]);
  }
  async findAll(css) {
    const values = await this.call("POST", "/elements", { using: "css selector", value: css });
    return values.map((value) => new Element(this, value[kElement]));
  }
  // Whether an element matches `css` now.
  async has(css) {
    return (await this.findAll(css)).length > 0;
  }
  // The element matching `css` once there is one.
  waitFor(css, options) {
    return waitFor(`"${css}"`, async () => {
      const [first] = await this.findAll(css);
      return first;
    }, options);
  }
  waitUntilGone(css, options) {
    return waitFor(`"${css}" to go`, async () => !(await this.has(css)), options);
  }
  // The window's picture as PNG bytes.
  async screenshot() {
    return Buffer.from(await this.call("GET", "/screenshot"), "base64");
  }
  async end() {
    try {
      await request(this.base, "DELETE");
    } catch (error) {
      // Ending the session closes its browsing context, and our window refuses to close
      // (it hides): the driver reports that and ends the program all the same.
      if (!(error instanceof WebDriverError) || error.code !== "no such window") throw error;
    }
  }
}
