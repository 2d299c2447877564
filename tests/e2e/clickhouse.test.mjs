// A saved ClickHouse connection on the real host against the ClickHouse test server: the tree
// lists its table, the table browses with its types shown, a grid edit commits as a checked
// mutation that the server then holds, and SQL text runs in its database.
import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { cell, commitOneChange, editCell, hostAndBrowser, openSample, realHostWithClickHouse, screenshot, serviceCall } from "./harness.mjs";

const started = hostAndBrowser();

describe("a saved ClickHouse connection", () => {
  it("browses a table, commits an edit and runs SQL in its database", async (t) => {
    if (!realHostWithClickHouse(t, started.host)) return;
    const env = process.env;
    const { page, failures, close } = await openSample(started, { width: 1280 });
    const table = `e2e_${Date.now()}`;
    const database = env.TESSARY_TEST_CLICKHOUSE_DATABASE;
    let saved;
    try {
      saved = await serviceCall(page, "save", {
        name: "Column store",
        driver: "clickhouse",
        host: env.TESSARY_TEST_CLICKHOUSE_HOST,
        port: Number(env.TESSARY_TEST_CLICKHOUSE_PORT),
        database,
        username: env.TESSARY_TEST_CLICKHOUSE_USER,
        password: env.TESSARY_TEST_CLICKHOUSE_PASSWORD,
        ssl: "disable",
        environment: "local",
      });
      for (const sql of [
        `CREATE TABLE ${table} (id UInt32, name String, seen DateTime, total Decimal(20, 2), tags Array(String)) ENGINE = MergeTree ORDER BY id`,
        `INSERT INTO ${table} VALUES (1, 'alpha', '2024-01-31 12:30:00', 12.25, ['a', 'b']), (2, 'beta', '2024-02-01 00:00:00', 1, [])`,
      ]) {
        await serviceCall(page, "query", { id: saved.id, schema: database, sql, execute: true, pageSize: 100 });
      }
      await page.reload();
      await page.locator(".titlebar-center.connection-connected").waitFor();
      await page.getByRole("button", { name: "Manage connections" }).click();
      await page.locator(".connection-card", { hasText: saved.name }).click();
      await page.locator(".titlebar-center.connection-connected", { hasText: saved.name }).waitFor({ timeout: 20_000 });
      await page.locator(".tree-item", { hasText: new RegExp(`^${table}$`) }).click();
      await cell(page, 0, 1).getByText("alpha").waitFor();
      assert.equal(await cell(page, 0, 3).innerText(), "12.25");
      assert.equal(await cell(page, 1, 1).innerText(), "beta");
      await screenshot(page, "clickhouse-browse");

      // No primary key: the whole original row, its DateTime, decimal and array included, must
      // match exactly one row before the mutation runs.
      await editCell(page, 0, 1, "gamma");
      await commitOneChange(page);
      const stored = await serviceCall(page, "query", { id: saved.id, schema: database, sql: `SELECT id, name FROM ${table} ORDER BY id`, pageSize: 10 });
      assert.deepEqual(stored.rows, [[1, "gamma"], [2, "beta"]]);
      await cell(page, 0, 1).getByText("gamma").waitFor();
      await screenshot(page, "clickhouse-edited");

      await page.getByRole("button", { name: "New SQL query" }).click();
      const editor = page.getByRole("textbox", { name: "SQL editor" });
      await editor.click();
      await page.keyboard.press("Control+A");
      await page.keyboard.type(`SELECT currentDatabase() AS db, count() AS n FROM ${table}`);
      await page.getByRole("button", { name: "Run query" }).click();
      await page.locator(".grid-body").getByText(database, { exact: true }).waitFor();
      await screenshot(page, "clickhouse-query");
      assert.deepEqual(failures, []);
    } finally {
      if (saved) {
        await serviceCall(page, "query", { id: saved.id, schema: database, sql: `DROP TABLE IF EXISTS ${table}`, execute: true, pageSize: 10 }).catch(() => undefined);
      }
      await close();
    }
  });
});
