import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { hostAndBrowser, openSample, screenshot } from "./harness.mjs";

const started = hostAndBrowser();

const open = (width = 1100) => openSample(started, { width });

const editor = (page) => page.locator(".query-tab:not([hidden])").getByRole("textbox", { name: "SQL editor" });
const activeTab = (page) => page.locator(".query-tab:not([hidden])");
const grid = (page) => activeTab(page).getByRole("table", { name: "Query results" });

/** A new query tab holding the text, with the cursor at its end. */
async function newTab(page, sql) {
  await page.getByRole("button", { name: "New SQL query" }).click();
  await editor(page).click();
  await page.keyboard.press("Control+A");
  await page.keyboard.press("Delete");
  await page.keyboard.insertText(sql);
}

async function run(page) {
  await activeTab(page).getByRole("button", { name: "Run query" }).click();
}

/** The shown result's column names and first row. */
async function shownAnswer(page) {
  const columns = await grid(page).locator('[role="columnheader"][aria-label]').evaluateAll((cells) => cells.map((cell) => cell.getAttribute("aria-label")));
  const row = await grid(page).locator('[role="row"]:has([role="cell"])').first().locator('[role="cell"]:not(.row-number)').allInnerTexts();
  return { columns, row };
}

/** Waits until the tab shows a finished result with these columns and first row (as picked). */
async function expectAnswer(page, want, pick = (answer) => answer) {
  const deadline = Date.now() + 10_000;
  let seen;
  for (;;) {
    const running = (await activeTab(page).locator(".query-count").innerText()) === "Running query";
    seen = pick(await shownAnswer(page));
    if (!running && JSON.stringify(seen) === JSON.stringify(want)) return;
    if (Date.now() > deadline) break;
    await page.waitForTimeout(50);
  }
  assert.deepEqual(seen, want);
}

/** The SQL texts of the page's query calls (table browses left out). */
const sentSql = (calls) => calls.filter((call) => call.method === "query" && call.payload.sql).map((call) => call.payload.sql);

describe("query tab runs", () => {
  it("runs the statement under the cursor, a selection exactly, and a quoted semicolon", async () => {
    const { page, failures, calls, close } = await open();
    try {
      await newTab(page, "SELECT 1 AS a; SELECT 2 AS b;");
      await page.keyboard.press("ArrowLeft");
      await page.keyboard.press("ArrowLeft");
      await run(page);
      await expectAnswer(page, { columns: ["b"], row: ["2"] });
      await screenshot(page, "query-current-statement");

      await editor(page).focus();
      await page.keyboard.press("Control+Home");
      for (let i = 0; i < "SELECT 1 AS a".length; i++) await page.keyboard.press("Shift+ArrowRight");
      await run(page);
      await expectAnswer(page, { columns: ["a"], row: ["1"] });

      await newTab(page, "SELECT ';' AS x; SELECT 2");
      await page.keyboard.press("Control+Home");
      await run(page);
      await expectAnswer(page, { columns: ["x"], row: [";"] });
      assert.deepEqual(sentSql(calls), ["SELECT 2 AS b;", "SELECT 1 AS a", "SELECT ';' AS x;"]);
      assert.deepEqual(failures, []);
    } finally {
      await close();
    }
  });

  it("Mod+Enter runs once and leaves the text as it was", async () => {
    const { page, calls, close } = await open();
    try {
      await newTab(page, "SELECT 7 AS seven;");
      await page.keyboard.press("Control+Enter");
      await expectAnswer(page, { columns: ["seven"], row: ["7"] });
      assert.equal(await editor(page).innerText(), "SELECT 7 AS seven;");
      assert.deepEqual(sentSql(calls), ["SELECT 7 AS seven;"]);
    } finally {
      await close();
    }
  });

  it("execute mode asks first, runs the UPDATE and reports the rows affected", async () => {
    const { page, calls, close } = await open();
    try {
      const update = "UPDATE customers SET plan = plan WHERE id = 1";
      await newTab(page, update);
      await activeTab(page).getByRole("combobox", { name: "Query execution mode" }).selectOption("execute");
      await run(page);
      const dialog = page.getByRole("dialog", { name: "Execute this statement?" });
      await dialog.waitFor();
      assert.equal(await dialog.locator(".confirm-sql").innerText(), update);
      await screenshot(page, "query-execute-confirm");
      await dialog.getByRole("button", { name: "Cancel" }).click();
      await dialog.waitFor({ state: "hidden" });
      assert.deepEqual(sentSql(calls), [], "nothing runs before the user confirms");

      await run(page);
      await dialog.getByRole("button", { name: "Execute statement" }).click();
      const done = activeTab(page).getByRole("status").filter({ hasText: "Statement completed" });
      await done.waitFor();
      assert.equal(await done.innerText(), "Statement completed · 1 rows affected");
      assert.equal(await activeTab(page).getByRole("button", { name: "Next page" }).isDisabled(), true);
      await screenshot(page, "query-executed");
    } finally {
      await close();
    }
  });

  it("Next page gives rows 101–200 and the history holds one entry", async () => {
    const { page, close } = await open();
    try {
      await newTab(page, "SELECT * FROM customers ORDER BY id");
      await run(page);
      const columns = ["id", "name", "email", "status", "plan", "country", "created_at", "revenue"];
      // Names and addresses are the sample's own; the rest follows from the customer's number.
      const numbered = ({ columns: names, row }) => ({ columns: names, row: [row[0], ...row.slice(3)] });
      await expectAnswer(page, { columns, row: ["1", "active", "Pro", "United States", "2026-08-01 10:24:00", "1.37"] }, numbered);
      assert.equal(await activeTab(page).locator(".query-count").innerText(), "1–100 rows");
      await activeTab(page).getByRole("button", { name: "Next page" }).click();
      await expectAnswer(page, { columns, row: ["101", "active", "Team", "Australia", "2026-08-17 10:24:00", "138.37"] }, numbered);
      assert.equal(await activeTab(page).locator(".query-count").innerText(), "101–200 rows");
      assert.equal(await activeTab(page).locator(".query-page").innerText(), "2");
      const history = await page.evaluate(() => JSON.parse(localStorage.getItem("tessary-history") ?? "[]"));
      assert.deepEqual(history.map((entry) => entry.sql), ["SELECT * FROM customers ORDER BY id"]);
      await screenshot(page, "query-page-2");
    } finally {
      await close();
    }
  });

  it("Cancel stops a long recursive query, shows the error and brings Run back", async () => {
    const { page, close } = await open();
    try {
      await newTab(page, "WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c) SELECT count(*) FROM c");
      await run(page);
      const cancel = activeTab(page).getByRole("button", { name: "Cancel" });
      await cancel.waitFor();
      assert.equal(await activeTab(page).locator(".query-count").innerText(), "Running query");
      await screenshot(page, "query-running");
      await cancel.click();
      const failure = activeTab(page).getByRole("alert");
      await failure.waitFor({ timeout: 10_000 });
      assert.match(await failure.innerText(), /cancel|interrupt/i);
      await activeTab(page).getByRole("button", { name: "Run query" }).waitFor();
      assert.equal(await activeTab(page).locator(".query-count").innerText(), "No results");
    } finally {
      await close();
    }
  });
});

describe("completion", () => {
  it("marks tables, columns and keywords with the page's own icons, not font glyphs", async () => {
    const { page, failures, close } = await open();
    try {
      await newTab(page, "SELECT * FROM cust");
      const list = page.locator(".cm-tooltip-autocomplete");
      await list.locator("li").first().waitFor();
      const options = await list.locator("li").evaluateAll((items) =>
        items.map((item) => ({ label: item.querySelector(".cm-completionLabel")?.textContent, icon: Boolean(item.querySelector(".completion-icon svg")) })),
      );
      assert.ok(options.some((option) => option.label === "customers"), JSON.stringify(options));
      assert.ok(options.every((option) => option.icon), JSON.stringify(options));
      // The editor library's own marks are characters (𝑥, 🔑, ƒ) that installed fonts may lack.
      assert.equal(await list.locator(".cm-completionIcon").count(), 0);
      await screenshot(page, "query-completion");
      assert.deepEqual(failures, []);
    } finally {
      await close();
    }
  });

  it("closes its list when Mod+Enter starts the run, leaving the text as typed", async () => {
    const { page, calls, close } = await open();
    try {
      await newTab(page, "SELECT * FROM cust");
      const list = page.locator(".cm-tooltip-autocomplete");
      await list.locator("li").first().waitFor();
      await page.keyboard.press("Control+Enter");
      await activeTab(page).getByRole("alert").waitFor();
      assert.equal(await list.count(), 0, "the completion list stays over the editor");
      assert.equal(await editor(page).innerText(), "SELECT * FROM cust");
      assert.deepEqual(sentSql(calls), ["SELECT * FROM cust"]);
    } finally {
      await close();
    }
  });
});

describe("tab strip", () => {
  it("with ten tabs in a narrow strip keeps the active last tab visible", async () => {
    const { page, close } = await open(760);
    try {
      for (let i = 0; i < 10; i++) await page.getByRole("button", { name: "New SQL query" }).click();
      const strip = await page.locator(".tab-strip").boundingBox();
      const active = page.locator(".workspace-tab.active");
      assert.equal(await active.innerText(), "SQL 10");
      const box = await active.boundingBox();
      assert.ok(box.x >= strip.x && box.x + box.width <= strip.x + strip.width, "the active tab lies inside the strip");
      const more = page.getByRole("combobox", { name: "More tabs" });
      const title = await more.locator("..").getAttribute("title");
      const hidden = Number(/^(\d+) more tabs$/.exec(title)?.[1]);
      const shown = await page.locator(".workspace-tab").count();
      assert.equal(shown + hidden, 11, "every tab is either shown or in the list");
      await screenshot(page, "query-tab-overflow");

      const [, first] = await more.locator("option").allInnerTexts();
      assert.match(first, /^SQL \d$/);
      await more.selectOption({ label: first });
      assert.equal(await page.locator(".workspace-tab.active").innerText(), first);
      assert.equal(await activeTab(page).getAttribute("aria-label"), first);
      const after = await page.locator(".workspace-tab.active").boundingBox();
      assert.ok(after.x >= strip.x && after.x + after.width <= strip.x + strip.width, "the chosen tab is shown");
    } finally {
      await close();
    }
  });
});
