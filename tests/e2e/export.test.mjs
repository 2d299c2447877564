// Exports and backups through the page, saved through the scripted desktop's dialogs and read back.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdtemp, readFile, readdir, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { gunzipSync } from "node:zlib";
import { after, before, describe, it } from "node:test";
import { hostAndBrowser, openSample, screenshot, screenshotsAtBothSizes, scriptDesktop } from "./harness.mjs";

const started = hostAndBrowser();
let out;
before(async () => {
  out = await mkdtemp(join(tmpdir(), "tessary-e2e-export-"));
});
after(() => rm(out, { recursive: true, force: true }));

const exportDialog = (page) => page.locator(".export-dialog");
const activeTab = (page) => page.locator(".query-tab:not([hidden])");

async function openCustomers(page) {
  await page.locator(".results-count .count-text").waitFor();
  await page.getByRole("button", { name: "Export", exact: true }).click();
  await exportDialog(page).waitFor();
}

/** Starts the dialog's export, answering its save dialogs with the paths, and waits until it closed. */
async function exportTo(page, paths) {
  await scriptDesktop(page, { dialogs: paths });
  await exportDialog(page).getByRole("button", { name: /^Export (CSV|JSON|SQL|Excel)$/ }).click();
  await exportDialog(page).waitFor({ state: "detached", timeout: 30_000 });
}

const lines = async (path) => (await readFile(path, "utf8")).split(/\r?\n/);

/** A workbook's first sheet as rows of cell texts, read by openpyxl. */
function workbook(path) {
  const script = "import json,sys,openpyxl\nws=openpyxl.load_workbook(sys.argv[1]).worksheets[0]\nprint(json.dumps([[('' if c is None else str(c)) for c in r] for r in ws.iter_rows(values_only=True)]))";
  return JSON.parse(execFileSync("/usr/bin/python3", ["-c", script, path], { encoding: "utf8" }));
}

describe("exports", () => {
  it("saves a table page as CSV, all its rows as gzip JSON, SQL and Excel", async () => {
    const { page, calls, failures, close } = await openSample(started, { width: 1280 });
    try {
      await openCustomers(page);
      const dialog = exportDialog(page);
      // The exported table is named in sight, with its kind.
      const item = dialog.getByLabel("Exported item");
      assert.equal(await item.innerText(), "main.customers");
      assert.equal(await item.getByRole("img", { name: "Table" }).count(), 1);
      assert.equal(await dialog.getByText(/^Current page \(/).innerText(), "Current page (100 rows)");
      assert.equal(await dialog.getByLabel("Export all tables in main").count(), 0);
      await screenshotsAtBothSizes(page, "export-table");
      const csv = join(out, "customers.csv");
      await exportTo(page, [csv]);
      const text = await lines(csv);
      assert.match(text[0], /^id,name,email,/);
      assert.equal(text.filter((line) => line !== "").length, 101);
      assert.match(text[1], /^1,/);

      await openCustomers(page);
      await dialog.getByRole("button", { name: "JSON" }).click();
      await dialog.getByText("All matching rows (no limit)").click();
      await dialog.getByText("Compress with gzip").click();
      assert.equal(await dialog.locator(".export-suffix").innerText(), ".json.gz");
      const json = join(out, "customers.json.gz");
      await exportTo(page, [json]);
      assert.equal(JSON.parse(gunzipSync(await readFile(json)).toString("utf8")).length, 12548);

      await openCustomers(page);
      await dialog.getByRole("button", { name: "SQL" }).click();
      await dialog.getByText("DROP before CREATE").click();
      await dialog.getByText("Current page (100 rows)").click();
      const sql = join(out, "customers.sql");
      await exportTo(page, [sql]);
      const dump = await readFile(sql, "utf8");
      assert.match(dump, /^DROP TABLE IF EXISTS "main"\."customers";\n\nCREATE TABLE/);
      assert.equal(dump.match(/^INSERT INTO "main"\."customers"/gm).length, 100);

      await openCustomers(page);
      await dialog.getByRole("button", { name: "EXCEL" }).click();
      await dialog.getByLabel("Include column email").uncheck();
      const xlsx = join(out, "customers.xlsx");
      await exportTo(page, [xlsx]);
      const sheet = workbook(xlsx);
      assert.equal(sheet.length, 101);
      assert.equal(sheet[0].includes("email"), false);
      assert.equal(sheet[1][0], "1");

      // Each export is an operation of its own, never named by the browse request's id.
      const browsed = new Set(calls.filter((call) => call.method === "query" && call.payload.requestId).map((call) => call.payload.requestId));
      const exported = calls.filter((call) => call.method === "startExport").map((call) => call.payload.requestId);
      assert.equal(exported.length, 4);
      assert.equal(new Set(exported).size, 4);
      for (const id of exported) {
        assert.match(id, /^[0-9a-f-]{36}$/);
        assert.equal(browsed.has(id), false, `${id} is a browse request's id`);
      }
      assert.deepEqual(failures, []);
    } finally {
      await close();
    }
  });

  it("saves a query result, and a dismissed save dialog cancels", async () => {
    const { page, failures, close } = await openSample(started, { width: 1280 });
    try {
      await page.getByRole("button", { name: "New SQL query" }).click();
      const editor = activeTab(page).getByRole("textbox", { name: "SQL editor" });
      await editor.click();
      await page.keyboard.press("Control+A");
      await page.keyboard.insertText("SELECT id, name FROM customers WHERE id <= 3 ORDER BY id");
      await activeTab(page).getByRole("button", { name: "Run query" }).click();
      await activeTab(page).locator(".query-count", { hasText: "1–3 rows" }).waitFor();
      await activeTab(page).getByRole("button", { name: "Export", exact: true }).click();
      const dialog = exportDialog(page);
      assert.deepEqual(await dialog.getByRole("group", { name: "Export format" }).getByRole("button").allInnerTexts(), ["CSV", "JSON", "EXCEL"]);
      await dialog.getByRole("button", { name: "JSON" }).click();
      await dialog.locator(".export-file-input").fill("three");
      const json = join(out, "three.json");
      await exportTo(page, [json]);
      assert.deepEqual(JSON.parse(await readFile(json, "utf8")).map((row) => row.id), [1, 2, 3]);

      await activeTab(page).getByRole("button", { name: "Export", exact: true }).click();
      await scriptDesktop(page, { dialogs: [""] });
      await dialog.getByRole("button", { name: "Export CSV" }).click();
      await dialog.getByRole("alert").filter({ hasText: "Export cancelled" }).waitFor();
      // A save that fails names the file chosen, never the hidden file it was written through.
      const nowhere = join(out, "missing-folder", "three.csv");
      await scriptDesktop(page, { dialogs: [nowhere] });
      await dialog.getByRole("button", { name: "Export CSV" }).click();
      const failed = dialog.getByRole("alert").filter({ hasText: "No such file or directory" });
      await failed.waitFor({ timeout: 30_000 });
      const message = await failed.innerText();
      assert.ok(message.includes(nowhere), message);
      assert.doesNotMatch(message, /\.tessary-export-/);
      await dialog.getByRole("button", { name: "Cancel" }).click();
      await dialog.waitFor({ state: "detached" });
      assert.deepEqual(failures, []);
    } finally {
      await close();
    }
  });

  it("exports three tables into one file each, and cancels a long export", async () => {
    const { page, failures, close } = await openSample(started, { width: 1280 });
    const folder = join(out, "three");
    try {
      await page.locator(".tree-item", { hasText: /^customers$/ }).click({ button: "right" });
      await page.locator(".context-menu .context-item", { hasText: /^Export$/ }).hover();
      await page.locator(".context-menu .context-item", { hasText: "Export Tables…" }).click();
      const dialog = exportDialog(page);
      await dialog.getByLabel("Export table orders").check();
      await dialog.getByLabel("Export table products").check();
      assert.equal(await dialog.locator(".export-file-input").inputValue(), "One file per table");
      // A note, not a field: no border or field ground.
      const look = await dialog.locator(".export-file-input").evaluate((el) => [getComputedStyle(el).borderTopColor, getComputedStyle(el).backgroundColor]);
      assert.deepEqual(look, ["rgba(0, 0, 0, 0)", "rgba(0, 0, 0, 0)"]);
      // Views by the view icon, tables by the table icon.
      const row = (name) => dialog.locator(".export-table-row", { has: page.locator(`.export-mono:text-is("${name}")`) });
      assert.equal(await row("active_customers").getByRole("img", { name: "View" }).count(), 1);
      assert.equal(await row("customers").getByRole("img", { name: "Table" }).count(), 1);
      // The schema's checkbox lines up with the tables'.
      const schemaBox = await dialog.getByLabel("Export all tables in main").boundingBox();
      const tableBox = await dialog.getByLabel("Export table orders").boundingBox();
      assert.ok(Math.abs(schemaBox.x - tableBox.x) < 0.5, `schema ${schemaBox.x}, table ${tableBox.x}`);
      await screenshotsAtBothSizes(page, "export-three-tables");
      execFileSync("mkdir", ["-p", folder]);
      await exportTo(page, ["customers", "orders", "products"].map((name) => join(folder, `${name}.csv`)));
      assert.deepEqual((await readdir(folder)).sort(), ["customers.csv", "orders.csv", "products.csv"]);
      assert.match((await lines(join(folder, "orders.csv")))[0], /^id,customer_id/);

      // A query with no end keeps the job running until the user cancels it.
      await page.getByRole("button", { name: "New SQL query" }).click();
      await activeTab(page).getByRole("textbox", { name: "SQL editor" }).click();
      await page.keyboard.press("Control+A");
      await page.keyboard.insertText("WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n) SELECT x FROM n");
      await activeTab(page).getByRole("button", { name: "Run query" }).click();
      await activeTab(page).locator(".query-count", { hasText: "1–100 rows" }).waitFor();
      await activeTab(page).getByRole("button", { name: "Export", exact: true }).click();
      await dialog.getByText("All matching rows (no limit)").click();
      await dialog.getByRole("button", { name: "Export CSV" }).click();
      await dialog.getByRole("status").filter({ hasText: /^Exporting [\d,]+ rows…$/ }).waitFor();
      await screenshot(page, "export-running");
      await page.keyboard.press("Escape");
      assert.equal(await dialog.count(), 1);
      await dialog.getByRole("button", { name: "Cancel" }).click();
      await dialog.getByRole("alert").filter({ hasText: "Export cancelled" }).waitFor();
      assert.deepEqual(failures, []);
    } finally {
      await close();
    }
  });
});
