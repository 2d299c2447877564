import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { join } from "node:path";
import { describe, it } from "node:test";
import { hostAndBrowser, hostCalls, openSample, withPostgres, screenshot } from "./harness.mjs";

const started = hostAndBrowser();

/** A page on the sample workspace, with local storage prepared before the page's scripts run. */
const openWorkspace = (width, stored = {}) => openSample(started, { width, stored });

const tabTexts = (page) =>
  page.locator(".workspace-tab").evaluateAll((tabs) => tabs.map((tab) => `${tab.textContent}${tab.classList.contains("preview") ? " (preview)" : ""}`));

const treeItem = (page, name) => page.locator(".tree-item", { hasText: new RegExp(`^${name}$`) });

const sectionNames = (page, title) =>
  page
    .locator(".tree-section", { has: page.getByRole("button", { name: title, exact: true }) })
    .locator(".tree-item")
    .allInnerTexts();

/** The editor's text: a text area's value or the lines of a code editor. */
const editorText = (page) =>
  page.getByRole("textbox", { name: "SQL editor" }).evaluate((el) => ("value" in el ? el.value : el.innerText));

async function runQuery(page, sql) {
  await page.getByRole("button", { name: "New SQL query" }).click();
  const editor = page.getByRole("textbox", { name: "SQL editor" });
  await editor.click();
  await page.keyboard.press("Control+A");
  await page.keyboard.type(sql);
  await page.getByRole("button", { name: "Run query" }).click();
}

describe("workspace on the sample", () => {
  it("opens on customers as a preview tab with DEMO WORKSPACE", async () => {
    const { page, failures, close } = await openWorkspace(1000);
    try {
      await page.locator(".workspace-tab").first().waitFor();
      assert.deepEqual(await tabTexts(page), ["customers (preview)"]);
      assert.match(await page.locator(".titlebar-center").innerText(), /^demo \| Sample workspace · SQLite · sample\.db · main\.customers$/);
      const status = await page.locator(".statusbar").innerText();
      assert.match(status, /Connected/);
      assert.match(status, /DEMO WORKSPACE/);
      assert.match(status, /Sample data/);
      assert.equal(await treeItem(page, "customers").getAttribute("aria-current"), "true");
      const calls = await hostCalls(page);
      assert.deepEqual(
        calls.filter((call) => call.method === "SetWorkspaceOpen").map((call) => call.args),
        [[true]],
      );
      assert.deepEqual(failures, []);
      await screenshot(page, "workspace-1000");
    } finally {
      await close();
    }
  });

  it("keeps one preview tab over single clicks and pins on a double click", async () => {
    const { page, close } = await openWorkspace(1000);
    try {
      for (const name of ["orders", "products", "events"]) await treeItem(page, name).click();
      assert.deepEqual(await tabTexts(page), ["events (preview)"]);
      await treeItem(page, "events").dblclick();
      assert.deepEqual(await tabTexts(page), ["events"]);
      await treeItem(page, "orders").click();
      assert.deepEqual(await tabTexts(page), ["events", "orders (preview)"]);
      await page.locator(".workspace-tab", { hasText: "events" }).getByRole("button", { name: "events", exact: true }).click();
      assert.equal(await page.locator(".workspace-tab.active").innerText(), "events");
      await screenshot(page, "workspace-tabs");
    } finally {
      await close();
    }
  });

  it("closing the last table tab leaves SQL 1 with its starter text", async () => {
    const { page, close } = await openWorkspace(1000);
    try {
      await page.getByRole("button", { name: "Close customers tab" }).click();
      assert.deepEqual(await tabTexts(page), ["SQL 1"]);
      assert.equal(await editorText(page), '-- Explore your data\nSELECT *\nFROM "main"."customers";');
      await screenshot(page, "workspace-sql-1");
    } finally {
      await close();
    }
  });

  it("an error banner goes with the table tab it was about", async () => {
    const { page, failures, close } = await openWorkspace(1000);
    const sql = (text) =>
      page.evaluate(
        (body) => window.boundMethods.TracedCall("query", JSON.stringify(body), "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01"),
        { id: "sample", schema: "main", page: 0, pageSize: 100, sql: text, execute: true },
      );
    try {
      await sql("CREATE TABLE IF NOT EXISTS short_lived (id integer primary key)");
      await page.reload();
      await treeItem(page, "short_lived").click();
      await page.locator(".results-count .count-text").waitFor();
      // The table goes behind the page's back: its next page fails.
      await sql("DROP TABLE short_lived");
      await page.getByRole("button", { name: "Refresh results" }).click();
      const banner = page.locator(".error-banner");
      await banner.waitFor();
      await page.getByRole("button", { name: "Close short_lived tab" }).click();
      assert.deepEqual(await tabTexts(page), ["SQL 1"]);
      await page.getByRole("button", { name: "Close SQL 1", exact: true }).click();
      assert.deepEqual(await tabTexts(page), []);
      assert.equal(await banner.count(), 0, "the closed table's error still shows");
      assert.deepEqual(failures, []);
    } finally {
      await sql("DROP TABLE IF EXISTS short_lived").catch(() => undefined);
      await close();
    }
  });

  it("asks before quitting with staged changes and then closes the window", async () => {
    const { page, close } = await openWorkspace(1000);
    try {
      const grid = page.getByRole("table", { name: "Query results" });
      await grid.locator('[role="cell"][title]:not(.id-cell)').first().waitFor();
      await grid.locator('[role="cell"][title]:not(.id-cell)').first().dblclick();
      const editor = grid.getByRole("textbox", { name: "Edit name" });
      await editor.fill("Changed Name");
      await editor.press("Enter");
      await page.getByRole("button", { name: "Commit pending changes" }).and(page.locator(":enabled")).waitFor();
      // The shell sends "quit" when a quit meets uncommitted changes.
      await page.evaluate(() => window.__tessary.emit("file:action", "quit"));
      const dialog = page.getByRole("dialog", { name: "Close workspace?" });
      await dialog.waitFor();
      assert.match(await dialog.innerText(), /Discard 1 uncommitted change and close the open tabs\?/);
      let calls = await hostCalls(page);
      assert.ok(!calls.some((call) => call.method === "CloseWindow"), "nothing closes before the user decides");
      assert.deepEqual(calls.filter((call) => call.method === "SetPendingCount").at(-1)?.args, [1]);
      await screenshot(page, "workspace-quit");
      await dialog.getByRole("button", { name: "Discard and close" }).click();
      await page.waitForFunction(() => !document.querySelector('[role="dialog"]'));
      calls = await hostCalls(page);
      assert.equal(calls.filter((call) => call.method === "CloseWindow").length, 1);
    } finally {
      await close();
    }
  });
});

describe("sidebar", () => {
  it("keeps one history entry per query, at most 50, across a reload", async () => {
    const old = Array.from({ length: 50 }, (_, i) => ({
      sql: `SELECT ${i + 1} AS n;`,
      duration: 1,
      connection: "Sample workspace",
      at: "2026-01-01T10:00:00.000Z",
    }));
    const { page, close } = await openWorkspace(1000, { "tessary-history": old });
    try {
      const history = page.getByRole("tab", { name: "History" });
      await history.click();
      await page.locator(".history-heading", { hasText: "Recent queries 50" }).waitFor();

      const sql = "SELECT 42 AS answer;";
      await runQuery(page, sql);
      await page.locator(".history-entry").first().filter({ hasText: sql }).waitFor();
      const firstRun = await page.evaluate(() => JSON.parse(localStorage.getItem("tessary-history"))[0].at);
      await runQuery(page, sql);
      await page.waitForFunction((at) => JSON.parse(localStorage.getItem("tessary-history"))[0].at !== at, firstRun);

      const check = async () => {
        const stored = await page.evaluate(() => JSON.parse(localStorage.getItem("tessary-history")));
        assert.equal(stored.length, 50);
        assert.equal(stored[0].sql, sql);
        assert.equal(stored.filter((entry) => entry.sql === sql).length, 1);
        assert.equal(stored.at(-1).sql, "SELECT 49 AS n;", "the oldest entry made room");
        assert.equal(stored[0].connection, "Sample workspace");
        assert.match(stored[0].at, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);
      };
      await check();
      await page.reload();
      await page.locator(".titlebar-center.connection-connected").waitFor();
      await page.getByRole("tab", { name: "History" }).click();
      await page.locator(".history-heading", { hasText: "Recent queries 50" }).waitFor();
      assert.match(await page.locator(".history-entry").first().innerText(), /SELECT 42 AS answer;/);
      await check();
      await screenshot(page, "workspace-history");
    } finally {
      await close();
    }
  });

  it("sorts a pin first only in the connection and schema it was pinned in", async () => {
    const pins = [JSON.stringify(["sample", "temp", "products"]), JSON.stringify(["elsewhere", "main", "events"])];
    const { page, close } = await openWorkspace(1000, { "tessary-pinned-tables": pins });
    try {
      await treeItem(page, "orders").waitFor();
      assert.deepEqual(await sectionNames(page, "Tables"), ["customers", "events", "orders", "products"]);
      await treeItem(page, "orders").click({ button: "right" });
      await page.getByRole("menuitem", { name: "Pin to top" }).click();
      assert.deepEqual(await sectionNames(page, "Tables"), ["orders", "customers", "events", "products"]);
      const stored = await page.evaluate(() => JSON.parse(localStorage.getItem("tessary-pinned-tables")));
      assert.deepEqual(stored, [...pins, JSON.stringify(["sample", "main", "orders"])]);
      await page.reload();
      await treeItem(page, "orders").waitFor();
      assert.deepEqual(await sectionNames(page, "Tables"), ["orders", "customers", "events", "products"]);
    } finally {
      await close();
    }
  });

  it("at 650 px overlays the workspace and hides after a table is opened", async () => {
    const { page, close } = await openWorkspace(650);
    try {
      const sidebar = page.locator(".sidebar");
      assert.equal(await sidebar.isVisible(), false, "hidden at start on a narrow window");
      await page.getByRole("button", { name: "Toggle sidebar" }).click();
      await sidebar.waitFor();
      const look = await sidebar.evaluate((el) => ({ position: getComputedStyle(el).position, z: getComputedStyle(el).zIndex, width: el.getBoundingClientRect().width }));
      assert.deepEqual(look, { position: "absolute", z: "20", width: 240 });
      await screenshot(page, "workspace-650-sidebar");
      await treeItem(page, "orders").click();
      await sidebar.waitFor({ state: "hidden" });
      assert.deepEqual(await tabTexts(page), ["orders (preview)"]);
      // Shown again, it kept its state.
      await page.getByRole("button", { name: "Toggle sidebar" }).click();
      assert.equal(await treeItem(page, "orders").getAttribute("aria-current"), "true");
    } finally {
      await close();
    }
  });
});

/** Runs pg_ctl on the test server's data folder, as the server's own user when we are root. */
function pgCtl(...args) {
  const data = join(process.env.TESSARY_TEST_RUN, "postgres", "data");
  const command = ["/usr/lib/postgresql/15/bin/pg_ctl", "-D", data, "-w", "-t", "20", ...args];
  if (process.getuid?.() === 0) execFileSync("runuser", ["-u", "postgres", "--", ...command], { stdio: "ignore" });
  else execFileSync(command[0], command.slice(1), { stdio: "ignore" });
}

describe("connection status", () => {
  it("turns the pill disconnected while PostgreSQL is stopped and reconnects on a click", async (t) => {
    if (!withPostgres(t)) return;
    const env = process.env;
    const { page, close } = await openWorkspace(1000);
    let stopped = false;
    try {
      const saved = await page.evaluate(async (server) => {
        const connection = {
          name: "Status check",
          driver: "postgres",
          host: server.host,
          port: Number(server.port),
          database: server.database,
          username: server.user,
          password: server.password,
          ssl: "disable",
          environment: "local",
        };
        const answer = await window.boundMethods.TracedCall("save", JSON.stringify(connection), "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01");
        if (answer.error) throw new Error(answer.error);
        return answer.result;
      }, { host: env.TESSARY_TEST_PG_HOST, port: env.TESSARY_TEST_PG_PORT, database: env.TESSARY_TEST_PG_DATABASE, user: env.TESSARY_TEST_PG_USER, password: env.TESSARY_TEST_PG_PASSWORD });
      await page.reload();
      await page.getByRole("button", { name: "Manage connections" }).click();
      await page.locator(".connection-card", { hasText: saved.name }).click();
      const pill = page.locator(".titlebar-center");
      await page.locator(".titlebar-center.connection-connected", { hasText: "Status check" }).waitFor({ timeout: 20_000 });

      pgCtl("-m", "fast", "stop");
      stopped = true;
      // The 15-second check finds the server gone.
      await page.locator(".titlebar-center.connection-disconnected").waitFor({ timeout: 25_000 });
      assert.equal(await pill.getAttribute("aria-label"), "Disconnected. Click to reconnect");
      assert.match(await pill.innerText(), /Status check is disconnected · Click to reconnect…/);
      assert.notEqual(await pill.getAttribute("title"), "Reconnect (⌘⇧R / Ctrl+Shift+R)");
      await screenshot(page, "workspace-disconnected");

      // The pool's failure in the Functions list reads as one line, its whole text as the tooltip.
      await page.getByRole("button", { name: "Refresh functions" }).click();
      const failed = page.locator(".routine-section [role=alert]");
      await failed.waitFor({ timeout: 20_000 });
      await screenshot(page, "workspace-functions-failed");
      const shape = await failed.evaluate((el) => {
        const range = document.createRange();
        range.selectNodeContents(el);
        const lines = new Set([...range.getClientRects()].filter((r) => r.width > 0).map((r) => Math.round(r.top)));
        return { lines: lines.size, title: el.title, text: el.textContent };
      });
      assert.equal(shape.lines, 1, `the error takes ${shape.lines} lines`);
      assert.equal(shape.title, shape.text);
      assert.ok(shape.text.length > 0);

      pgCtl("-l", join(env.TESSARY_TEST_RUN, "postgres", "server.log"), "start");
      stopped = false;
      await pill.click();
      await page.locator(".titlebar-center.connection-connected").waitFor({ timeout: 20_000 });
      assert.equal(await pill.getAttribute("title"), "Reconnect (⌘⇧R / Ctrl+Shift+R)");
    } finally {
      if (stopped) pgCtl("-l", join(env.TESSARY_TEST_RUN, "postgres", "server.log"), "start");
      await close();
    }
  });
});
