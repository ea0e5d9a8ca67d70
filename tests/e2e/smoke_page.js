// The smoke test's page script: exercises the bridge and reports what it sees through the
// test build's `test_report` command, which writes one line per report to the test's log.
(() => {
  "use strict";
  const ipc = window.__VELMO_IPC__;
  const violations = [];
  document.addEventListener("securitypolicyviolation", (e) => violations.push(e.violatedDirective));

  function show(name, value) {
    const item = document.createElement("li");
    item.textContent = name + ": " + JSON.stringify(value);
    const list = document.getElementById("results");
    if (list) list.appendChild(item);
  }
  async function report(name, value) {
    show(name, value);
    await ipc.invoke("test_report", { name, value });
  }
  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  // Every wait is bounded so that a broken shell fails the test instead of hanging it.
  async function until(test, ms) {
    const end = Date.now() + ms;
    while (!test()) {
      if (Date.now() > end) return false;
      await sleep(20);
    }
    return true;
  }
  async function outcome(promise) {
    try {
      return { resolved: await promise };
    } catch (error) {
      return { rejectedWith: typeof error, text: error };
    }
  }

  // A same-origin child frame has a handler object of its own in window.webkit. Whatever it
  // posts there, in the bridge's form or not, must not reach a command.
  async function childFrame() {
    const frame = document.createElement("iframe");
    document.body.appendChild(frame);
    try {
      const handlers = frame.contentWindow.webkit && frame.contentWindow.webkit.messageHandlers;
      const port = handlers && handlers.velmo;
      if (!port) return { reachable: false };
      const call = JSON.stringify({ cmd: "test_report", args: { name: "child-frame", value: "reached" } });
      const answers = [];
      for (const message of [call, { frame: "guess", message: call }]) {
        answers.push(JSON.parse(await port.postMessage(message)));
      }
      return { reachable: true, answers };
    } finally {
      frame.remove();
    }
  }

  const stored = localStorage.getItem("velmo.smoke");
  localStorage.setItem("velmo.smoke", "kept");
  report("first-script", { stored });
  ipc.listen("test-restart", () => {
    ipc.invoke("process:restart").catch((error) => report("restart-failed", error));
  });
  // Answers only while the window's main loop runs.
  ipc.listen("test-ping", () => report("pong", true));
  // The shell's word on a file of the page's that was not saved.
  ipc.listen("download-failed", (event) => report("download-failed", event.payload));

  // Offers a file as the application's page does (the diagnostics export): a link to a blob
  // with a download name, clicked, and the blob's address released at once.
  function offer(name, href) {
    const link = document.createElement("a");
    link.href = href;
    link.download = name;
    link.click();
  }
  ipc.listen("test-download", (event) => {
    const text = "第一行 “引号”…\nsecond line ✓";
    const url = URL.createObjectURL(new Blob([text], { type: "text/plain;charset=utf-8" }));
    offer(event.payload, url);
    URL.revokeObjectURL(url);
    report("download-offered", event.payload);
  });
  // Downloads that are not the page's own files: none may be saved, or even asked about.
  ipc.listen("test-download-refused", (event) => {
    offer("refused-script.js", "/smoke.js");
    offer("refused-data.txt", "data:text/plain,refused");
    location.href = "/refused.bin";
    // Links that the test downloads through the view's context menu, and where they are in the
    // view's pixels: one to a file of the page's own, one to another origin's file.
    const pageFile = document.getElementById("page-file");
    pageFile.href = URL.createObjectURL(new Blob(["page file"], { type: "text/plain" }));
    const linkedFile = document.getElementById("linked-file");
    linkedFile.href = event.payload;
    const centre = (element) => {
      const box = element.getBoundingClientRect();
      return [Math.round(box.left + box.width / 2), Math.round(box.top + box.height / 2)];
    };
    report("download-refused-offered", { pageFile: centre(pageFile), linkedFile: centre(linkedFile) });
  });

  async function run() {
    const blocked = await until(() => violations.some((d) => d.startsWith("script-src")), 5000);
    await report("inline-script", { ran: window.__inlineRan === true, blocked });

    await report("echo", await ipc.invoke("test_echo", {
      value: { text: "中文“引号”…", n: 42, list: [1, null, true] },
    }));
    await report("fail", await outcome(ipc.invoke("test_fail", {})));
    await report("unknown", await outcome(ipc.invoke("no_such_command", {})));
    await report("bad-args", await outcome(ipc.invoke("test_channel", { count: 1 })));
    await report("version", await ipc.invoke("app:version"));
    await report("not-granted", await outcome(ipc.invoke("window:set_title", { title: "x" })));
    await report("child-frame", await childFrame());

    const received = [];
    const unlisten = await ipc.listen("test-tick", (event) => received.push(event.payload));
    const emitted = await ipc.invoke("test_emit_from_worker", { event: "test-tick", count: 50 });
    await until(() => received.length >= 50, 5000);
    unlisten();
    const later = [];
    const unlistenLater = await ipc.listen("test-tick", (event) => later.push(event.payload));
    await ipc.invoke("test_emit_from_worker", { event: "test-tick", count: 3 });
    await until(() => later.length >= 3, 5000);
    unlistenLater();
    await report("events", { emitted, received, later });

    const messages = [];
    const channel = new ipc.Channel((message) => messages.push(message.step));
    const answer = await ipc.invoke("test_channel", { progress: channel, count: 20 });
    await until(() => messages.length >= 20, 5000);
    await report("channel", { answer, messages });

    // The display's own appearance is light, so following the system again means light.
    const dark = () => matchMedia("(prefers-color-scheme: dark)").matches;
    const systemWasDark = dark();
    await ipc.invoke("window:set_theme", { theme: "dark" });
    const becameDark = await until(dark, 5000);
    await ipc.invoke("window:set_theme", { theme: "light" });
    const becameLight = await until(() => !dark(), 5000);
    await ipc.invoke("window:set_theme", { theme: "dark" });
    await until(dark, 5000);
    await ipc.invoke("window:set_theme", { theme: null });
    const followsSystemAgain = await until(() => !dark(), 5000);
    await report("theme", { systemWasDark, becameDark, becameLight, followsSystemAgain });

    await report("tray", await ipc.invoke("test_tray", {}));
    await report("done", true);

    // Both must be refused: this document stays, and no second window appears. The driver
    // relies on this document's listener afterwards.
    window.open("https://example.invalid/", "_blank");
    location.href = "https://example.invalid/";
    setTimeout(() => report("still-here", location.href), 1000);
  }

  window.addEventListener("load", () => {
    run().catch((error) => report("page-error", String(error)));
  });
})();
