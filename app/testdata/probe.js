// Drives the program from inside its own page for the Xvfb test: waits for the sample workspace,
// times the first paint and "appInfo" round trips, reports pending edits, waits for the shell to
// refuse a close with "quit", and ends the program through CloseWindow; on the way it sets up the
// test's clipboard steps (the test presses the keys). With the plan "signal" it
// reports pending edits and waits: a termination request or an interrupt ends the program all the
// same; with "bench" it reports the start's times and then idles.
(() => {
  const report = (phase, data) => window.__tessary.call("Probe", "Report", [phase, data]);
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  async function until(test, ms, what) {
    const end = performance.now() + ms;
    for (;;) {
      const value = test();
      if (value) return value;
      if (performance.now() > end) throw new Error(`timed out waiting for ${what}`);
      await sleep(20);
    }
  }
  // The first frame of the document, and the first frame that shows the page's own content (the web view has no paint timing).
  let firstFrame = null;
  requestAnimationFrame(() => (firstFrame = performance.now()));
  const firstPaint = new Promise((resolve) => {
    const check = () => {
      const root = document.getElementById("root");
      if (root && root.childElementCount > 0) requestAnimationFrame(() => resolve(performance.now()));
      else requestAnimationFrame(check);
    };
    requestAnimationFrame(check);
  });
  let quits = 0;
  window.addEventListener("tessary:file", (event) => {
    if (event.detail === "quit") quits += 1;
  });

  // One step of the window's clipboard keys: the page sets the focus and selection up and reports
  // <name>.json with the text the X clipboard must then hold; the test presses the keys, checks
  // the clipboard and writes <name>.done.
  async function step(name, data) {
    await report(name, data);
    await until(() => seen(`${name}.done`), 60000, `the test's part of ${name}`);
  }
  let seenState = {};
  const seen = (file) => {
    if (seenState[file] === undefined) {
      seenState[file] = false;
      window.__tessary.call("Probe", "Seen", [file]).then((r) => {
        seenState[file] = JSON.parse(r) ? true : undefined;
      });
    }
    return seenState[file] === true;
  };
  const cellAt = (row, column) => document.querySelector(`.grid-body [data-row="${row}"] [data-col="${column}"]`);
  const rowText = (row) =>
    [...document.querySelectorAll(`.grid-body [data-row="${row}"] [data-col]`)].map((c) => c.getAttribute("title")).join("\t");
  const clickRow = (row, shiftKey) =>
    document
      .querySelector(`.grid-body [data-row="${row}"] .row-number`)
      .dispatchEvent(new MouseEvent("click", { bubbles: true, shiftKey }));

  async function clipboardSteps() {
    await until(() => cellAt(4, 1) && !document.querySelector(".grid-table[aria-busy]"), 30000, "the grid's rows");
    // A focused cell: its value.
    cellAt(0, 1).focus();
    await step("copy-cell", { expected: cellAt(0, 1).getAttribute("title") });
    // Two selected rows: their cells, tab-separated, a line each.
    clickRow(0, false);
    clickRow(1, true);
    await until(() => document.querySelectorAll(".grid-body .selected").length === 2, 5000, "two selected rows");
    await step("copy-rows", { expected: `${rowText(0)}\n${rowText(1)}` });
    // Text selected inside a focused cell: that text.
    const email = cellAt(2, 2);
    email.focus();
    const text = email.querySelector(".cell-text").firstChild;
    const range = document.createRange();
    range.setStart(text, 0);
    range.setEnd(text, 8);
    getSelection().removeAllRanges();
    getSelection().addRange(range);
    await step("copy-text", { expected: text.textContent.slice(0, 8) });
    getSelection().removeAllRanges();
    // The Edit menu's Copy on a focused cell.
    cellAt(3, 1).focus();
    await step("copy-menu", { expected: cellAt(3, 1).getAttribute("title") });
    // Paste into a focused cell of the editable grid stages the clipboard's text; the keys reach
    // the page again after the menu.
    cellAt(4, 1).focus();
    await step("paste", { expected: "" });
    await until(() => cellAt(4, 1)?.getAttribute("title") === "Pasted name", 30000, "the pasted value");
  }

  // Where the lists of the sidebar and the footer are drawn, in the page's pixels.
  function listBoxes() {
    const box = (selector) => {
      const r = document.querySelector(selector).getBoundingClientRect();
      return { x: r.x, y: r.y, width: r.width, height: r.height };
    };
    return { schema: box(".schema-choice select"), pageSize: box(".pagination select"), ratio: window.devicePixelRatio };
  }

  async function main() {
    const out = { timeOrigin: performance.timeOrigin };
    const planned = window.__tessary.call("Probe", "Plan", []);
    await until(() => document.querySelector(".titlebar-center.connection-connected"), 30000, "the workspace");
    out.firstPaintMs = await firstPaint;
    out.firstFrameMs = firstFrame;
    out.connectedMs = performance.now();
    const plan = JSON.parse(await planned);
    // The window benchmark times the start and then reads memory while the workspace idles.
    if (plan === "bench") {
      await report("ready", out);
      return;
    }
    const methods = await until(() => window.boundMethods, 1000, "the bound methods");
    const trace = "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01";
    const times = [];
    for (let i = 0; i < 200; i++) {
      const t0 = performance.now();
      const answer = await methods.TracedCall("appInfo", "{}", trace);
      times.push(performance.now() - t0);
      if (i === 0) out.appInfo = answer;
    }
    times.sort((a, b) => a - b);
    out.appInfoMedianMs = times[100];
    out.appInfoP95Ms = times[190];
    out.viewport = { width: window.innerWidth, height: window.innerHeight };
    // The program's icon and the engine logos come out of the embedded page.
    out.assets = {};
    for (const path of ["/icon.png", "/database-logos/postgres.svg"]) {
      const answer = await fetch(path);
      out.assets[path] = { status: answer.status, type: answer.headers.get("content-type"), bytes: (await answer.arrayBuffer()).byteLength };
    }
    if (plan !== "signal") await clipboardSteps();
    out.lists = listBoxes();
    out.viewport.height = window.innerHeight;
    await methods.SetPendingCount(3);
    await report("ready", out);
    if (plan === "signal") return;
    // The test closes the window now; the shell refuses and sends "quit".
    await until(() => quits >= 1, 30000, "the quit action");
    await report("quit", { quitSeen: true, stillOpen: document.visibilityState });
    await methods.CloseWindow();
  }
  main().catch((err) => report("failed", { error: String(err?.message ?? err) }));
})();
