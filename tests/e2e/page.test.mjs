import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { hostAndBrowser, screenshot } from "./harness.mjs";

const started = hostAndBrowser();

async function openPage(width, options = {}) {
  const context = await started.chrome.browser.newContext({ viewport: { width, height: 760 }, ...options });
  const page = await context.newPage();
  const failures = [];
  page.on("pageerror", (err) => failures.push(err.message));
  page.on("requestfailed", (request) => failures.push(`${request.url()} ${request.failure()?.errorText}`));
  const requested = [];
  page.on("request", (request) => requested.push(request.url()));
  await page.goto(started.host.url);
  await page.waitForSelector(".app");
  await page.locator(".titlebar-center.connection-connected").waitFor();
  return { page, failures, requested, close: () => context.close() };
}

/** Computed style values of the first element matching each selector. */
function styles(page, wanted) {
  return page.evaluate((wanted) => {
    const out = {};
    for (const [selector, props] of Object.entries(wanted)) {
      const el = document.querySelector(selector);
      if (!el) {
        out[selector] = null;
        continue;
      }
      const style = getComputedStyle(el);
      const box = el.getBoundingClientRect();
      out[selector] = Object.fromEntries(
        props.map((p) => [p, p === "box.width" ? Math.round(box.width) : p === "box.height" ? Math.round(box.height) : style.getPropertyValue(p)]),
      );
    }
    return out;
  }, wanted);
}

/** The first data cell of the sample's customers grid. */
const firstCell = (page) => page.getByRole("table", { name: "Query results" }).locator('[role="row"]:has([role="cell"])').first().locator('[role="cell"]:not(.row-number)').first();

/** A query tab holding the text, run. */
async function runQuery(page, sql) {
  await page.getByRole("button", { name: "New SQL query" }).click();
  const editor = page.locator(".query-tab:not([hidden])").getByRole("textbox", { name: "SQL editor" });
  await editor.click();
  await page.keyboard.insertText(sql);
  await page.locator(".query-tab:not([hidden])").getByRole("button", { name: "Run query" }).click();
}

describe("page start", () => {
  it("loads over the bridge, only from the host, and opens the workspace", async () => {
    const { page, failures, requested, close } = await openPage(1000);
    try {
      assert.equal(await page.title(), "Tessary · Database workspace");
      assert.equal(await page.evaluate(() => window.nativePlatform), "desktop");
      assert.ok(await page.evaluate(() => typeof window.boundMethods?.TracedCall === "function"));
      assert.ok(requested.some((url) => /\/assets\/runtime-[\w-]+\.js$/.test(url)), "the page runtime is its own file");
      const origin = new URL(started.host.url).origin;
      assert.deepEqual(requested.filter((url) => !url.startsWith(origin)), []);
      assert.deepEqual(failures, []);
      await screenshot(page, "start-1000");
    } finally {
      await close();
    }
  });

  it("sets the theme on the root element", async () => {
    const { page, close } = await openPage(1000);
    try {
      const root = await page.evaluate(() => {
        const s = getComputedStyle(document.documentElement);
        return {
          fontSize: s.fontSize,
          colorScheme: s.colorScheme,
          background: s.getPropertyValue("--background").trim(),
          primary: s.getPropertyValue("--primary").trim(),
          mono: s.getPropertyValue("--mono").trim(),
          fontFamily: s.fontFamily,
          bodyMargin: getComputedStyle(document.body).margin,
          bodyBackground: getComputedStyle(document.body).backgroundColor,
        };
      });
      assert.deepEqual(root, {
        fontSize: "13px",
        colorScheme: "dark",
        background: "#1e1e1e",
        primary: "#0a84ff",
        mono: 'SFMono-Regular, Consolas, "Liberation Mono", monospace',
        fontFamily: 'Inter, -apple-system, BlinkMacSystemFont, "Segoe UI", sans-serif',
        bodyMargin: "0px",
        bodyBackground: "rgb(30, 30, 30)",
      });
    } finally {
      await close();
    }
  });
});

describe("frame at the breakpoints", () => {
  const cases = [
    {
      width: 1000,
      expect: {
        ".titlebar": { display: "flex", "box.height": 42, "background-color": "rgb(32, 32, 32)" },
        ".sidebar": { position: "static", "box.width": 220 },
        ".row-inspector": { position: "static", "box.width": 224 },
        ".statusbar": { display: "flex", "box.height": 27 },
        ".tabbar": { "box.height": 32, "background-color": "rgb(41, 41, 41)" },
        ".edit-mode-label": { display: "block" },
        ".sidebar-close": { display: "none" },
        ".titlebar-disconnect": { display: "none" },
      },
    },
    {
      width: 900,
      expect: {
        ".titlebar": { display: "flex", "box.height": 42, "background-color": "rgb(32, 32, 32)" },
        ".sidebar": { position: "static", "box.width": 205 },
        ".row-inspector": { position: "absolute", "box.width": 265, "z-index": "12" },
        ".statusbar": { display: "flex", "box.height": 27 },
        ".tabbar": { "box.height": 32, "background-color": "rgb(41, 41, 41)" },
        ".edit-mode-label": { display: "none" },
        ".sidebar-close": { display: "none" },
        ".titlebar-disconnect": { display: "none" },
      },
    },
    {
      width: 650,
      expect: {
        ".titlebar": { display: "grid", "background-color": "rgb(32, 32, 32)" },
        ".sidebar": { position: "absolute", "box.width": 240, "z-index": "20" },
        ".row-inspector": { position: "absolute", "box.width": 650, "z-index": "12" },
        ".statusbar": { display: "none" },
        ".tabbar": { "box.height": 32, "background-color": "rgb(41, 41, 41)" },
        ".edit-mode-label": { display: "none" },
        ".sidebar-close": { display: "flex" },
        ".titlebar-disconnect": { display: "flex", "box.width": 44, "box.height": 44 },
      },
    },
  ];

  for (const { width, expect } of cases) {
    it(`at ${width} px`, async () => {
      const { page, failures, close } = await openPage(width);
      try {
        // At phone widths the sidebar starts hidden; it lies over the workspace once shown.
        if (width <= 700) await page.getByRole("button", { name: "Toggle sidebar" }).click();
        // There the row inspector waits to be asked for, and comes as a sheet over the table area.
        if (width <= 700) await page.getByRole("button", { name: "Toggle row inspector" }).click();
        await page.waitForSelector(".row-inspector");
        const wanted = Object.fromEntries(Object.entries(expect).map(([sel, props]) => [sel, Object.keys(props)]));
        const got = await styles(page, wanted);
        for (const [selector, props] of Object.entries(expect)) {
          for (const [prop, value] of Object.entries(props)) {
            // Normalise display values that Chromium reports for inline-flex buttons.
            const actual = prop === "display" ? String(got[selector]?.[prop]).replace("inline-flex", "flex") : got[selector]?.[prop];
            assert.equal(actual, value, `${selector} ${prop} at ${width} px`);
          }
        }
        const pill = await styles(page, { ".titlebar-center": ["box.height", "border-radius", "font-size", "font-weight"] });
        assert.deepEqual(pill[".titlebar-center"], {
          "box.height": width <= 700 ? 44 : 32,
          "border-radius": "18px",
          "font-size": "11px",
          "font-weight": "600",
        });
        const frame = await page.evaluate(() => {
          const app = document.querySelector(".app").getBoundingClientRect();
          return { height: Math.round(app.height), scroll: document.documentElement.scrollHeight };
        });
        assert.equal(frame.height, 760);
        assert.equal(frame.scroll, 760, "nothing overflows the frame");
        assert.deepEqual(failures, []);
        await screenshot(page, `frame-${width}`);
      } finally {
        await close();
      }
    });
  }

  it("gives a default-variant button its place's box", async () => {
    const { page, close } = await openPage(1000);
    try {
      await page.getByRole("button", { name: "New SQL query" }).click();
      const run = page.locator(".query-tab:not([hidden])").getByRole("button", { name: "Run query" });
      await run.waitFor();
      assert.equal(await run.getAttribute("data-variant"), "default");
      const got = await styles(page, { '.query-tab:not([hidden]) .query-run[data-variant="default"]': ["border-top-width", "box.height", "border-radius"] });
      assert.deepEqual(got['.query-tab:not([hidden]) .query-run[data-variant="default"]'], {
        "border-top-width": "0px",
        "box.height": 28,
        "border-radius": "4.875px",
      });
    } finally {
      await close();
    }
  });

  it("stops the activity bar as a full-width line when reduced motion is asked", async () => {
    for (const [motion, full] of [["no-preference", false], ["reduce", true]]) {
      const { page, close } = await openPage(1000, { reducedMotion: motion });
      try {
        // A request of the sample connection in flight, as the service client announces it.
        await page.evaluate(() => window.dispatchEvent(new CustomEvent("tessary:request", { detail: { id: "sample", phase: "start" } })));
        await page.locator(".activity-bar").waitFor();
        const bar = await page.evaluate(() => {
          const el = document.querySelector(".activity-bar");
          const pill = el.parentElement.getBoundingClientRect();
          return { animation: getComputedStyle(el).animationName, ratio: el.getBoundingClientRect().width / pill.width };
        });
        if (full) {
          assert.equal(bar.animation, "none");
          assert.ok(bar.ratio > 0.98, `bar covers the pill (${bar.ratio})`);
        } else {
          assert.equal(bar.animation, "activity-sweep");
          assert.ok(bar.ratio < 0.5, `bar is 45 % wide (${bar.ratio})`);
        }
      } finally {
        await close();
      }
    }
  });
});

describe("primitives", () => {
  it("shows a toast and dismisses it", async () => {
    const { page, close } = await openPage(1000);
    try {
      await firstCell(page).click({ button: "right" });
      await page.getByRole("menuitem", { name: "Copy Cell Value" }).click();
      const toast = page.locator(".toast");
      await toast.waitFor();
      assert.equal(await toast.getAttribute("role"), "status");
      assert.match(await toast.innerText(), /Copied to clipboard/);
      const got = await styles(page, { ".toast": ["position", "bottom", "z-index", "background-color", "font-size", "border-radius"] });
      assert.deepEqual(got[".toast"], {
        position: "fixed",
        bottom: "44px",
        "z-index": "100",
        "background-color": "rgb(57, 57, 57)",
        "font-size": "11px",
        "border-radius": "7px",
      });
      await screenshot(page, "toast");
      await page.getByRole("button", { name: "Dismiss notification" }).click();
      await toast.waitFor({ state: "detached" });
    } finally {
      await close();
    }
  });

  for (const width of [1000, 650]) {
    it(`opens and closes a dialog at ${width} px`, async () => {
      const { page, close } = await openPage(width);
      try {
        // A staged change to discard.
        await firstCell(page).click({ button: "right" });
        await page.getByRole("menuitem", { name: "Delete Row" }).click();
        const discard = page.getByRole("button", { name: "Discard pending changes" });
        await page.waitForFunction(() => !document.querySelector('[aria-label="Discard pending changes"]')?.disabled);
        await discard.click();
        const dialog = page.getByRole("dialog", { name: "Discard pending changes?" });
        await dialog.waitFor();
        const got = await styles(page, {
          ".dialog-content": ["background-color", "border-radius", "padding-top", "z-index", "box.width"],
          ".dialog-overlay": ["z-index", "background-color", "position"],
          ".dialog-title": ["font-size", "font-weight", "color"],
          ".dialog-description": ["font-size", "color"],
          '.dialog-button[data-variant="destructive"]': ["background-color", "color", "border-radius", "font-size"],
          '.dialog-button[data-variant="outline"]': ["background-color"],
          ".dialog-close": ["box.width", "box.height"],
        });
        assert.ok(got[".dialog-content"], "the discard dialog is shown");
        assert.deepEqual(got[".dialog-content"], {
          "background-color": "rgb(37, 37, 39)",
          "border-radius": "10px",
          "padding-top": width <= 700 ? "20px" : "22px",
          "z-index": "50",
          "box.width": Math.min(460, width - 32),
        });
        assert.deepEqual(got[".dialog-overlay"], { "z-index": "40", "background-color": "rgba(0, 0, 0, 0.467)", position: "fixed" });
        assert.deepEqual(got[".dialog-title"], { "font-size": "18px", "font-weight": "600", color: "rgb(230, 230, 230)" });
        assert.deepEqual(got[".dialog-description"], { "font-size": "12px", color: "rgb(160, 160, 160)" });
        assert.deepEqual(got['.dialog-button[data-variant="destructive"]'], {
          "background-color": "rgb(168, 61, 64)",
          color: "rgb(255, 255, 255)",
          "border-radius": "7px",
          "font-size": "12px",
        });
        // The discard confirmation's "Keep changes" has its own colour.
        assert.deepEqual(got['.dialog-button[data-variant="outline"]'], { "background-color": "rgb(58, 58, 58)" });
        const closeSize = width <= 700 ? 44 : 32;
        assert.deepEqual(got[".dialog-close"], { "box.width": closeSize, "box.height": closeSize });
        await screenshot(page, `dialog-${width}`);
        await page.keyboard.press("Escape");
        await dialog.waitFor({ state: "detached" });
        await discard.click();
        await page.getByRole("button", { name: "Close dialog" }).click();
        await dialog.waitFor({ state: "detached" });
      } finally {
        await close();
      }
    });
  }

  it("opens a context menu whose item acts", async () => {
    const { page, close } = await openPage(1000);
    try {
      // Locked, the menu's editing rows are disabled.
      await page.getByRole("button", { name: "Edit (unlocked)" }).click();
      await page.getByRole("button", { name: "No-Edit (locked)" }).waitFor();
      await firstCell(page).click({ button: "right" });
      const menu = page.locator(".context-menu");
      await menu.waitFor();
      await page.getByRole("menuitem", { name: "Copy Cell Value" }).hover();
      const got = await styles(page, {
        ".context-menu": ["z-index", "border-radius", "min-width", "background-color"],
        ".context-item[data-highlighted]": ["background-color", "color", "font-size"],
        ".context-item[data-disabled]": ["color"],
        ".context-shortcut": ["font-size"],
        ".context-separator": ["box.height", "background-color"],
      });
      assert.deepEqual(got, {
        ".context-menu": { "z-index": "70", "border-radius": "9px", "min-width": "225px", "background-color": "rgba(36, 36, 36, 0.96)" },
        ".context-item[data-highlighted]": { "background-color": "rgb(20, 92, 202)", color: "rgb(255, 255, 255)", "font-size": "12px" },
        ".context-item[data-disabled]": { color: "rgb(100, 100, 100)" },
        ".context-shortcut": { "font-size": "11px" },
        ".context-separator": { "box.height": 1, "background-color": "rgb(68, 68, 68)" },
      });
      await screenshot(page, "context-menu");
      await page.getByRole("menuitem", { name: "Copy Cell Value" }).click();
      await menu.waitFor({ state: "detached" });
      await page.locator(".toast").waitFor();
    } finally {
      await close();
    }
  });

  it("shows a service's error message through errorText", async () => {
    const { page, close } = await openPage(1000);
    try {
      await runQuery(page, "SELECT * FROM nowhere");
      const box = page.locator(".query-tab:not([hidden]) .error-box");
      await box.waitFor();
      assert.equal(await box.innerText(), "no such table: nowhere");
      const got = await styles(page, { ".error-box": ["font-size", "color", "padding-top"] });
      assert.deepEqual(got[".error-box"], { "font-size": "11px", color: "rgb(255, 153, 153)", "padding-top": "10px" });
    } finally {
      await close();
    }
  });
});
