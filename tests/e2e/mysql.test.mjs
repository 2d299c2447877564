// A saved MySQL connection on the real host against the MariaDB test server: the table browses,
// a staged edit commits with its one matched row, and SQL text runs in the connection's database.
import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { cell, commitOneChange, editCell, hostAndBrowser, mysqlConnection, openSample, realHostWithMysql, screenshot, serviceCall } from "./harness.mjs";

const started = hostAndBrowser();

describe("a saved MySQL connection", () => {
  it("browses a table, commits an edit and runs SQL in its database", async (t) => {
    if (!realHostWithMysql(t, started.host)) return;
    const env = process.env;
    const { page, failures, close } = await openSample(started, { width: 1280 });
    const table = `e2e_${Date.now()}`;
    let saved;
    try {
      saved = await serviceCall(page, "save", {
        name: "Maria review",
        ...mysqlConnection(env),
        environment: "local",
      });
      const database = env.TESSARY_TEST_MYSQL_DATABASE;
      for (const sql of [
        `CREATE TABLE ${table} (id INT PRIMARY KEY, name VARCHAR(40) NOT NULL, seen DATETIME(3), total DECIMAL(20,2)) ENGINE=InnoDB`,
        `INSERT INTO ${table} VALUES (1, 'alpha', '2024-01-31 12:30:00.250', 12.25), (2, 'beta', NULL, 1)`,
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
      await screenshot(page, "mysql-browse");

      // The row's datetime and decimal come back in its WHERE clause and match exactly one row.
      await editCell(page, 0, 1, "gamma");
      await commitOneChange(page);
      const stored = await serviceCall(page, "query", { id: saved.id, schema: database, sql: `SELECT name FROM ${table} WHERE id = 1`, pageSize: 10 });
      assert.deepEqual(stored.rows, [["gamma"]]);

      await page.getByRole("button", { name: "New SQL query" }).click();
      const editor = page.getByRole("textbox", { name: "SQL editor" });
      await editor.click();
      await page.keyboard.press("Control+A");
      await page.keyboard.type(`SELECT DATABASE() AS db, COUNT(*) AS n FROM ${table}`);
      await page.getByRole("button", { name: "Run query" }).click();
      await page.locator(".grid-body").getByText(database, { exact: true }).waitFor();
      await screenshot(page, "mysql-query");
      assert.deepEqual(failures, []);
    } finally {
      if (saved) {
        await serviceCall(page, "query", { id: saved.id, schema: env.TESSARY_TEST_MYSQL_DATABASE, sql: `DROP TABLE IF EXISTS ${table}`, execute: true, pageSize: 10 }).catch(() => undefined);
      }
      await close();
    }
  });
});
