// Values that a double, JSON text or a text column cannot carry: each is shown exactly, edited,
// committed and read back byte for byte with the engines' own command-line clients.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdtemp, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { describe, it } from "node:test";
import { cell, commitOneChange, hostAndBrowser, hostCalls, openSample, psql, realHostWithPostgres, savePostgres, screenshot, serviceCall } from "./harness.mjs";

const started = hostAndBrowser();
const shown = (page, row, column) => cell(page, row, column).getAttribute("title");

async function editCell(page, row, column, text) {
  await cell(page, row, column).dblclick();
  const input = page.locator(".grid-body [data-stage-editor]");
  await input.fill(text);
  await input.press("Enter");
  await input.waitFor({ state: "detached" });
}

/** Opens a saved connection from the manager and a table of its first schema. */
async function openTable(page, name, table) {
  await page.reload();
  await page.locator(".titlebar-center.connection-connected").waitFor();
  await page.getByRole("button", { name: "Manage connections" }).click();
  await page.locator(".connection-card", { hasText: name }).click();
  await page.locator(".titlebar-center.connection-connected", { hasText: name }).waitFor({ timeout: 20_000 });
  await page.locator(".tree-item", { hasText: new RegExp(`^${table}$`) }).click();
  await page.locator(".results-count .count-text").waitFor();
}

async function commitAll(page, count) {
  await page.getByRole("button", { name: "Commit pending changes" }).click();
  const dialog = page.locator(".changes-dialog");
  await dialog.getByRole("button", { name: `Commit ${count} changes` }).and(page.locator(":enabled")).click();
  await page.locator(".toast", { hasText: `Executed ${count} changes` }).waitFor();
}

async function copiedInsert(page, row, column) {
  await cell(page, row, column).click({ button: "right" });
  await page.getByRole("menuitem", { name: "Copy Rows As" }).hover();
  await page.getByRole("menuitem", { name: "INSERT Statement" }).click();
  const calls = await hostCalls(page);
  return calls.filter((c) => c.method === "CopyText").at(-1).args[0];
}

const exact = "1234567890.12345678901234567890";
const edited = "98765432109876543210.98765432109876543210";
const doc = '{"x": 1.10, "big": 12345678901234567890123}';

describe("values on PostgreSQL", () => {
  it("shows, edits, copies and commits every value exactly", async (t) => {
    if (!realHostWithPostgres(t, started.host)) return;
    const { page, failures, close } = await openSample(started, { width: 1400 });
    const table = `vals_${Date.now()}`;
    try {
      const saved = await savePostgres(page, "Exact values");
      psql(`CREATE TYPE public.${table}_pair AS (a int, b text);
        CREATE TABLE public.${table} (id serial PRIMARY KEY, n numeric(40,20), big bigint, f float8, r real,
          b bytea, note text, pair public.${table}_pair, doc jsonb, d date, ts timestamp, tz timestamptz,
          seq bigint GENERATED ALWAYS AS IDENTITY, twice numeric GENERATED ALWAYS AS (n * 2) STORED);
        INSERT INTO public.${table} (n, big, f, r, b, note, pair, doc, d, ts, tz) VALUES
          (${exact}, 9223372036854775807, 'NaN', 'Infinity', '\\x00ff10', E'line1\\nline2', ROW(1, 'x'),
           '${doc}', '2000-02-29', '2024-01-02 03:04:05.123456', '2024-01-02 03:04:05.123456+00'),
          (NULL, -9223372036854775808, '-Infinity', NULL, '\\xc328', NULL, NULL, NULL, NULL, NULL, NULL);
        CREATE TABLE public.${table}_copy (LIKE public.${table});`);
      await openTable(page, saved.name, table);

      const row0 = await Promise.all([1, 2, 3, 4, 5, 6, 7, 9, 10, 11].map((c) => shown(page, 0, c)));
      assert.deepEqual(row0, [exact, "9223372036854775807", "NaN", "Infinity", "\\x00ff10", "line1\nline2", "(1,x)", "2000-02-29", "2024-01-02 03:04:05.123456", "2024-01-02 03:04:05.123456+00:00"]);
      assert.match(await shown(page, 0, 8), /12345678901234567890123/);
      assert.deepEqual(await Promise.all([2, 3, 5].map((c) => shown(page, 1, c))), ["-9223372036854775808", "-Infinity", "\\xc328"]);
      await screenshot(page, "values-postgres");

      // A copy reproduces the row: run into a plain copy of the table it reads back the same.
      const insert = await copiedInsert(page, 0, 1);
      for (const part of [exact, "9223372036854775807", "'NaN'", "'Infinity'", "'\\x00ff10'", "12345678901234567890123"]) {
        assert.ok(insert.includes(part), `${part} in ${insert}`);
      }
      psql(insert.replace(`"public"."${table}"`, `"public"."${table}_copy"`));
      // Copying a time cell gives the text it shows, for every time type.
      for (const [column, text] of [[9, "2000-02-29"], [10, "2024-01-02 03:04:05.123456"], [11, "2024-01-02 03:04:05.123456+00:00"]]) {
        await cell(page, 0, column).click({ button: "right" });
        await page.getByRole("menuitem", { name: "Copy Cell Value" }).click();
        const calls = await hostCalls(page);
        assert.equal(calls.filter((c) => c.method === "CopyText").at(-1).args[0], text);
      }
      const columns = `n, big, f, r, encode(b, 'hex'), note, pair, doc::text, d, ts, tz`;
      assert.deepEqual(psql(`SELECT ${columns} FROM public.${table}_copy`), psql(`SELECT ${columns} FROM public.${table} WHERE id = 1`));

      // The JSON editor left as it opened stages nothing.
      await cell(page, 0, 8).dblclick();
      const json = page.locator(".json-dialog");
      await json.getByRole("button", { name: "Stage JSON change" }).click();
      await json.waitFor({ state: "detached" });
      assert.equal(await page.locator(".pending-bar").count(), 0);

      // The two-line text keeps its line break; other columns of rows holding every odd value.
      await cell(page, 0, 6).dblclick();
      const lines = page.locator(".grid-body textarea[data-stage-editor]");
      await lines.press("Control+End");
      await lines.type("X");
      await lines.press("Shift+Enter");
      await lines.type("3");
      await lines.press("Enter");
      await lines.waitFor({ state: "detached" });
      await editCell(page, 0, 1, edited);
      await editCell(page, 1, 5, "\\x0001ff");
      await editCell(page, 1, 3, "Infinity");
      await cell(page, 0, 6).click({ button: "right" });
      await page.getByRole("menuitem", { name: "Duplicate" }).click();
      await commitAll(page, 3);

      const rows = psql(`SELECT id, n, big, f, r, encode(b, 'hex'), note, pair, doc::text, d, ts, tz, seq, twice FROM public.${table} ORDER BY id`);
      const doubled = "197530864219753086421.97530864219753086420";
      assert.deepEqual(rows, [
        ["1", edited, "9223372036854775807", "NaN", "Infinity", "00ff10", "line1\nline2X\n3", "(1,x)", doc, "2000-02-29", "2024-01-02 03:04:05.123456", "2024-01-02 03:04:05.123456+00", "1", doubled],
        ["2", "", "-9223372036854775808", "Infinity", "", "0001ff", "", "", "", "", "", "", "2", ""],
        ["3", edited, "9223372036854775807", "NaN", "Infinity", "00ff10", "line1\nline2X\n3", "(1,x)", doc, "2000-02-29", "2024-01-02 03:04:05.123456", "2024-01-02 03:04:05.123456+00", "3", doubled],
      ]);
      assert.deepEqual(failures, []);
    } finally {
      psql(`DROP TABLE IF EXISTS public.${table}, public.${table}_copy; DROP TYPE IF EXISTS public.${table}_pair;`);
      await close();
    }
  });
});

describe("time columns on PostgreSQL", () => {
  it("start wide enough for zoned timestamps, also in a column whose name sets a width", async (t) => {
    if (!realHostWithPostgres(t, started.host)) return;
    const { page, failures, close } = await openSample(started, { width: 1400 });
    const table = `zoned_${Date.now()}`;
    try {
      const saved = await savePostgres(page, "Zoned times");
      psql(`CREATE TABLE public.${table} (id serial PRIMARY KEY, created_at timestamptz, seen timestamptz, d date);
        INSERT INTO public.${table} (created_at, seen, d) VALUES ('2024-05-01 10:00:00+00', '2024-05-01 10:00:00.123456+05:30', '2024-05-01');`);
      await openTable(page, saved.name, table);
      for (const width of [1280, 960]) {
        await page.setViewportSize({ width, height: 800 });
        const cut = await page.locator(".table-area .grid-body [data-row='0'] .grid-cell").evaluateAll((cells) =>
          cells.map((el) => {
            const text = el.querySelector(".cell-text");
            return text && text.scrollWidth > text.clientWidth ? text.textContent : "";
          }).filter(Boolean),
        );
        assert.deepEqual(cut, [], `cut at ${width} px`);
      }
      await screenshot(page, "values-zoned-times");
      assert.deepEqual(failures, []);
    } finally {
      psql(`DROP TABLE IF EXISTS public.${table}`);
      await close();
    }
  });
});

describe("values on SQLite", () => {
  it("opens text that is not UTF-8 in the cell editor as the grid shows it, and an edit keeps its bytes", async (t) => {
    if (started.host.standIn) return t.skip("needs the real test host");
    const folder = await mkdtemp(join(tmpdir(), "tessary-values-"));
    const file = join(folder, "texts.db");
    const sqlite = (sql) => execFileSync("sqlite3", [file, sql], { encoding: "utf8" });
    sqlite("CREATE TABLE texts (id INTEGER PRIMARY KEY, t TEXT); INSERT INTO texts VALUES (1, CAST(X'636166E9' AS TEXT));");
    const { page, failures, close } = await openSample(started, { width: 1200 });
    try {
      const saved = await serviceCall(page, "save", { name: "Text file", driver: "sqlite", database: file, environment: "local" });
      await openTable(page, saved.name, "texts");
      assert.equal(await shown(page, 0, 1), "caf\\xe9");
      await cell(page, 0, 1).dblclick();
      const input = page.locator(".grid-body [data-stage-editor]");
      assert.equal(await input.inputValue(), "caf\\xe9");
      await page.keyboard.press("End");
      await page.keyboard.type("!");
      await page.keyboard.press("Enter");
      await input.waitFor({ state: "detached" });
      // The row inspector's editor reads the same.
      await cell(page, 0, 0).click();
      assert.equal(await page.locator(".row-inspector").getByRole("textbox", { name: "Edit t" }).inputValue(), "caf\\xe9!");
      await commitOneChange(page);
      assert.equal(sqlite("SELECT hex(t) FROM texts;"), "636166E921\n");
      assert.deepEqual(failures, []);
    } finally {
      await close();
      await rm(folder, { recursive: true, force: true });
    }
  });

  it("shows blobs as hex and writes them back as blobs", async (t) => {
    if (started.host.standIn) return t.skip("needs the real test host");
    const folder = await mkdtemp(join(tmpdir(), "tessary-values-"));
    const file = join(folder, "blobs.db");
    const sqlite = (sql) => execFileSync("sqlite3", [file, sql], { encoding: "utf8" });
    sqlite(`CREATE TABLE blobs (id INTEGER PRIMARY KEY, b BLOB, r REAL, t TEXT);
      INSERT INTO blobs VALUES (1, X'00FF10', 9e999, 'a'), (2, X'C328', -9e999, 'b');`);
    const { page, failures, close } = await openSample(started, { width: 1200 });
    try {
      const saved = await serviceCall(page, "save", { name: "Blob file", driver: "sqlite", database: file, environment: "local" });
      await openTable(page, saved.name, "blobs");
      assert.deepEqual(await Promise.all([1, 2, 3].map((c) => shown(page, 0, c))), ["\\x00ff10", "Infinity", "a"]);
      assert.deepEqual(await Promise.all([1, 2].map((c) => shown(page, 1, c))), ["\\xc328", "-Infinity"]);
      await editCell(page, 0, 3, "a2");
      await editCell(page, 1, 1, "\\x48656c6c6f");
      await commitAll(page, 2);
      assert.equal(sqlite("SELECT id, hex(b), typeof(b), r, t FROM blobs ORDER BY id;"), "1|00FF10|blob|Inf|a2\n2|48656C6C6F|blob|-Inf|b\n");
      assert.deepEqual(failures, []);
    } finally {
      await close();
      await rm(folder, { recursive: true, force: true });
    }
  });
});
