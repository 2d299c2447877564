// The sidebar's table menu and the table tools over the sample database and PostgreSQL: every
// change goes through a reviewed query tab, and imports come through the browser's open dialog.
import assert from "node:assert/strict";
import { mkdtemp, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { clipboardOnceItMatches, hostAndBrowser, openSample, psql, realHostWithPostgres, savePostgres, screenshot, screenshotsAtBothSizes, serviceCall } from "./harness.mjs";

const started = hostAndBrowser();
let files;
before(async () => {
  files = await mkdtemp(join(tmpdir(), "tessary-e2e-import-"));
});
after(() => rm(files, { recursive: true, force: true }));

const menu = (page) => page.locator(".context-menu").last();
const treeRow = (page, name) => page.locator(".tree-item", { hasText: new RegExp(`^${name}$`) });
const activeTab = (page) => page.locator(".query-tab:not([hidden])");

async function openMenu(page, table) {
  await treeRow(page, table).click({ button: "right" });
  await menu(page).waitFor();
}

async function menuItems(page, table) {
  await openMenu(page, table);
  const items = await page.locator(".context-menu").first().locator(":scope > .context-item").allInnerTexts();
  await page.keyboard.press("Escape");
  return items.map((text) => text.trim());
}

/** Chooses a menu item, going through a submenu when given as "Submenu › Item". */
async function choose(page, table, path) {
  await openMenu(page, table);
  const parts = path.split(" › ");
  for (const part of parts.slice(0, -1)) {
    await page.locator(".context-menu .context-item", { hasText: new RegExp(`^${part}$`) }).hover();
    await page.locator(".context-menu").nth(1).waitFor();
  }
  await page.locator(".context-menu").last().locator(".context-item", { hasText: parts.at(-1) }).click();
}

/** Runs the active query tab's script with "Run query", as a user would, and confirms it. */
async function runWholeTab(page) {
  await activeTab(page).getByRole("button", { name: "Run query" }).click();
  const dialog = page.getByRole("dialog", { name: "Execute this statement?" });
  await dialog.getByRole("button", { name: "Execute statement" }).click();
  await activeTab(page).getByRole("status").filter({ hasText: "Statement completed" }).waitFor({ timeout: 20_000 });
}

const tabText = (page) => activeTab(page).locator(".cm-content").innerText();

/** Chooses a file for an import through the dialog's own button, as a user does. */
async function chooseImport(page, table, kind, name, content) {
  const path = join(files, name);
  await writeFile(path, content);
  await choose(page, table, `Import › From ${kind}…`);
  const dialog = page.locator(".table-tools-dialog");
  await dialog.getByLabel("Import file").waitFor({ state: "attached" });
  await page.waitForFunction(() => !document.querySelector('[aria-label="Import file"]')?.disabled);
  const [chooser] = await Promise.all([page.waitForEvent("filechooser"), dialog.locator(".import-file-button").click()]);
  await chooser.setFiles(path);
  return dialog;
}

async function importFile(page, table, kind, name, content) {
  const dialog = await chooseImport(page, table, kind, name, content);
  await dialog.waitFor({ state: "detached" });
}

const rows = async (page, id, schema, sql) => (await serviceCall(page, "query", { id, schema, sql, pageSize: 100 })).rows;

async function reopen(page, name) {
  await page.reload();
  await page.locator(".titlebar-center.connection-connected").waitFor();
  if (name === "Sample") return;
  await page.getByRole("button", { name: "Manage connections" }).click();
  await page.locator(".connection-card", { hasText: name }).click();
  await page.locator(".titlebar-center.connection-connected", { hasText: name }).waitFor({ timeout: 20_000 });
}

describe("table menu on the sample database", () => {
  it("offers each item by object kind and copies scripts", async () => {
    const { page, failures, close } = await openSample(started, { width: 1280 });
    try {
      assert.deepEqual(await menuItems(page, "customers"), [
        "Open in new tab",
        "Open structure",
        "Item overview",
        "Table relationships",
        "Copy name",
        "Pin to top",
        "Export",
        "Import",
        "New",
        "Copy Script As",
        "Clone…",
        "Truncate…",
        "Delete…",
      ]);
      assert.deepEqual(await menuItems(page, "active_customers"), [
        "Open in new tab",
        "Open structure",
        "Item overview",
        "Table relationships",
        "Copy name",
        "Pin to top",
        "Export",
        "New",
        "Copy Script As",
        "Delete…",
      ]);
      await openMenu(page, "customers");
      await page.locator(".context-menu .context-item", { hasText: /^Copy Script As$/ }).hover();
      await page.locator(".context-menu").nth(1).locator(".context-item").first().waitFor();
      assert.deepEqual((await page.locator(".context-menu").nth(1).locator(".context-item").allInnerTexts()).map((t) => t.trim()), [
        "Creation",
        "Drop",
        "Truncate",
        "Select top 100",
      ]);
      await screenshot(page, "tables-menu");
      await page.keyboard.press("Escape");
      await page.keyboard.press("Escape");

      await choose(page, "active_customers", "Copy Script As › Drop");
      assert.equal(await clipboardOnceItMatches(page, /^DROP/), 'DROP VIEW "main"."active_customers";');
      await page.locator(".toast", { hasText: "Copied to clipboard" }).waitFor();
      await choose(page, "orders", "Copy Script As › Creation");
      assert.match(await clipboardOnceItMatches(page, /^CREATE/), /^CREATE TABLE orders/);

      await choose(page, "orders", "Item overview");
      const overview = page.locator(".table-tools-dialog");
      await overview.locator(".table-tools-creation").waitFor();
      assert.match(await overview.locator(".table-tools-summary").innerText(), /columns · 1 primary key columns · 1 foreign key columns$/);
      await overview.getByRole("button", { name: "Close", exact: true }).click();
      await choose(page, "orders", "Table relationships");
      const diagram = page.locator(".table-tools-dialog");
      await diagram.locator(".relationship-reference").waitFor();
      assert.equal(await diagram.getByRole("heading").innerText(), "Table relationships");
      assert.match(await diagram.locator(".relationship-reference").innerText(), /customer_id →\s*main\.customers\s*id/);
      // The key mark is an icon of the page, not a character that fonts may lack.
      assert.equal(await diagram.locator('.relationship-box svg[aria-label="Primary key"]').count(), 1);
      assert.ok(!(await diagram.innerText()).includes("\u26bf"));
      await screenshot(page, "tables-relationships");
      await diagram.getByRole("button", { name: "Close", exact: true }).click();
      assert.deepEqual(failures, []);
    } finally {
      await close();
    }
  });

  it("an import chooses its file with the dialog's button and keeps the name of a file that failed", async () => {
    const { page, failures, close } = await openSample(started, { width: 1280 });
    try {
      await page.setViewportSize({ width: 1280, height: 800 });
      const dialog = await chooseImport(page, "customers", "JSON", "one-object.json", '{"id": 1}');
      await dialog.getByRole("alert").filter({ hasText: "Expected a JSON array of row objects" }).waitFor();
      assert.equal(await dialog.locator(".import-file-name").innerText(), "one-object.json");
      const button = dialog.locator(".import-file-button");
      assert.equal(await button.innerText(), "Choose another file…");
      // Resting style: the pointer that chose the file moves off the button and any transition ends.
      await page.mouse.move(1, 1);
      await button.evaluate((el) => Promise.all(el.getAnimations().map((a) => a.finished)));
      assert.equal(await button.evaluate((el) => getComputedStyle(el).backgroundColor), "rgb(52, 56, 56)");
      // The browser's own "Choose File / No file chosen" control is out of sight.
      const native = await dialog.getByLabel("Import file").boundingBox();
      assert.ok(native.width <= 1 && native.height <= 1, JSON.stringify(native));
      await screenshotsAtBothSizes(page, "tables-import-failed");
      assert.deepEqual(failures, []);
    } finally {
      await close();
    }
  });

  it("imports CSV and SQL files, clones, truncates and drops through reviewed tabs", async () => {
    const { page, failures, close } = await openSample(started, { width: 1280 });
    const table = `scratch_${Date.now()}`;
    try {
      await serviceCall(page, "query", { id: "sample", schema: "main", sql: `CREATE TABLE ${table} (id INTEGER PRIMARY KEY, name TEXT, note TEXT)`, execute: true, pageSize: 100 });
      await reopen(page, "Sample");

      await importFile(page, table, "CSV", "rows.csv", '\ufeffid,name,note\r\n1,"Smith, Jo","said ""hi""\nthen left"\r\n2,end\\,\r\n');
      assert.match(await tabText(page), /^INSERT INTO "main"\."scratch_\d+" \("id", "name", "note"\) VALUES \('1', 'Smith, Jo', 'said "hi"/);
      assert.equal(await activeTab(page).getByLabel("Query execution mode").inputValue(), "execute");
      await screenshot(page, "tables-import-csv");
      await runWholeTab(page);
      assert.deepEqual(await rows(page, "sample", "main", `SELECT id, name, note FROM ${table} ORDER BY id`), [
        [1, "Smith, Jo", 'said "hi"\nthen left'],
        [2, "end\\", ""],
      ]);

      await importFile(page, table, "SQL Dump", "dump.sql", `INSERT INTO ${table} (id, name) VALUES (3, 'three');\nINSERT INTO ${table} (id, name) VALUES (4, 'four');\n`);
      await runWholeTab(page);
      assert.deepEqual(await rows(page, "sample", "main", `SELECT count(*) FROM ${table}`), [[4]]);

      await choose(page, table, "Clone…");
      const clone = page.locator(".table-tools-dialog");
      assert.equal(await clone.getByLabel("New object name").inputValue(), `${table}_copy`);
      assert.match(await clone.innerText(), /Copies rows and columns\. SQLite CREATE TABLE AS does not copy constraints or indexes\. Review the generated SQL before running it\./);
      await clone.getByRole("button", { name: "Open SQL for review" }).click();
      assert.equal(await tabText(page), `CREATE TABLE "main"."${table}_copy" AS SELECT * FROM "main"."${table}";`);
      await runWholeTab(page);
      assert.deepEqual(await rows(page, "sample", "main", `SELECT count(*) FROM ${table}_copy`), [[4]]);

      await choose(page, table, "Truncate…");
      assert.equal(await tabText(page), `DELETE FROM "main"."${table}";`);
      await runWholeTab(page);
      assert.deepEqual(await rows(page, "sample", "main", `SELECT count(*) FROM ${table}`), [[0]]);

      for (const name of [table, `${table}_copy`]) {
        await reopen(page, "Sample");
        const before = await page.locator(".query-tab").count();
        await choose(page, name, "Delete…");
        await page.waitForFunction((n) => document.querySelectorAll(".query-tab").length === n + 1, before);
        assert.equal(await tabText(page), `DROP TABLE "main"."${name}";`);
        await runWholeTab(page);
      }
      assert.deepEqual(await rows(page, "sample", "main", `SELECT count(*) FROM sqlite_master WHERE name LIKE '${table}%'`), [[0]]);
      assert.deepEqual(failures, []);
    } finally {
      await close();
    }
  });
});

describe("table tools on PostgreSQL", () => {
  it("clones identity, generated and serial columns so the original can be dropped", async (t) => {
    if (!realHostWithPostgres(t, started.host)) return;
    const { page, failures, close } = await openSample(started, { width: 1280 });
    const table = `clone_${Date.now()}`;
    try {
      const saved = await savePostgres(page, "Clone source");
      psql(`CREATE TABLE public.${table} (id bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY, n serial, price numeric,
          doubled numeric GENERATED ALWAYS AS (price * 2) STORED);
        INSERT INTO public.${table} (price) VALUES (1.5), (2.25), (4);`);
      await reopen(page, saved.name);
      await choose(page, table, "Clone…");
      const clone = page.locator(".table-tools-dialog");
      await clone.getByRole("button", { name: "Open SQL for review" }).click();
      assert.match(await tabText(page), /OVERRIDING SYSTEM VALUE/);
      await screenshot(page, "tables-clone-postgres");
      await runWholeTab(page);

      await choose(page, table, "Delete…");
      assert.equal(await tabText(page), `DROP TABLE "public"."${table}";`);
      await runWholeTab(page);
      assert.deepEqual(psql(`SELECT to_regclass('public.${table}') IS NULL`), [["t"]]);

      psql(`INSERT INTO public.${table}_copy (price) VALUES (10)`);
      assert.deepEqual(psql(`SELECT id, n, price, doubled FROM public.${table}_copy ORDER BY id`), [
        ["1", "1", "1.5", "3.0"],
        ["2", "2", "2.25", "4.50"],
        ["3", "3", "4", "8"],
        ["4", "4", "10", "20"],
      ]);
      psql(`DROP TABLE public.${table}_copy`);
      assert.deepEqual(failures, []);
    } finally {
      await close();
    }
  });

  it("imports JSON numbers exactly and opens new tables and views for review", async (t) => {
    if (!realHostWithPostgres(t, started.host)) return;
    const { page, failures, close } = await openSample(started, { width: 1280 });
    const table = `json_${Date.now()}`;
    try {
      const saved = await savePostgres(page, "JSON target");
      psql(`CREATE TABLE public.${table} (id bigint PRIMARY KEY, amount numeric, label text)`);
      await reopen(page, saved.name);
      await importFile(page, table, "JSON", "rows.json", '[{"id": 9007199254740993, "amount": 0.10000000000000000555, "label": "it\'s"},\n {"id": 2, "amount": null}]');
      await runWholeTab(page);
      assert.deepEqual(psql(`SELECT id::text, amount::text, label FROM public.${table} ORDER BY id`), [
        ["2", "", ""],
        ["9007199254740993", "0.10000000000000000555", "it's"],
      ]);

      await choose(page, table, "New › Table…");
      const created = page.locator(".table-tools-dialog");
      await created.getByLabel("New object name").fill(`${table}_new`);
      await created.getByRole("button", { name: "Open SQL for review" }).click();
      await runWholeTab(page);
      await choose(page, table, "New › View…");
      const view = page.locator(".table-tools-dialog");
      await view.getByLabel("New object name").fill(`${table}_v`);
      await view.getByRole("button", { name: "Open SQL for review" }).click();
      await runWholeTab(page);
      assert.deepEqual(psql(`SELECT count(*) FROM public.${table}_v`), [["2"]]);
      psql(`INSERT INTO public.${table}_new DEFAULT VALUES; DROP VIEW public.${table}_v; DROP TABLE public.${table}_new, public.${table}`);
      assert.deepEqual(failures, []);
    } finally {
      await close();
    }
  });
});
