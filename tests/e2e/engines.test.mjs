// Saved Redis and DuckDB connections on the real host: each browses in the page, takes a staged
// edit and commits it, and the stored value is read back outside the grid.
import assert from "node:assert/strict";
import { mkdtempSync, rmSync } from "node:fs";
import { connect } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { describe, it } from "node:test";
import { cell, commitOneChange, editCell, hostAndBrowser, openSample, realHostWith, screenshot, serviceCall } from "./harness.mjs";

const started = hostAndBrowser();

async function openSaved(page, saved, tableName) {
  await page.reload();
  await page.locator(".titlebar-center.connection-connected").waitFor();
  await page.getByRole("button", { name: "Manage connections" }).click();
  await page.locator(".connection-card", { hasText: saved.name }).click();
  await page.locator(".titlebar-center.connection-connected", { hasText: saved.name }).waitFor({ timeout: 20_000 });
  await page.locator(".tree-item", { hasText: new RegExp(`^${tableName}$`) }).click();
}

// One command straight to logical database db of the Redis test server, its arguments as bytes (a
// key that is not UTF-8 cannot be written through a command script); gives the reply's text.
function rawRedisIn(port, db, ...args) {
  const command = (words) => {
    const parts = [Buffer.from(`*${words.length}\r\n`)];
    for (const word of words) {
      const bytes = Buffer.isBuffer(word) ? word : Buffer.from(String(word));
      parts.push(Buffer.from(`$${bytes.length}\r\n`), bytes, Buffer.from("\r\n"));
    }
    return Buffer.concat(parts);
  };
  return new Promise((resolve, reject) => {
    const socket = connect(port, "127.0.0.1", () => socket.end(Buffer.concat([command(["SELECT", db]), command(args)])));
    const got = [];
    socket.on("data", (chunk) => got.push(chunk));
    socket.on("error", reject);
    socket.on("close", () => resolve(Buffer.concat(got).toString("latin1").replace(/^\+OK\r\n/, "")));
  });
}

async function commitCellEdit(page, row, column, text) {
  await editCell(page, row, column, text);
  await commitOneChange(page);
}

describe("non-default engines in the page", () => {
  it("browses Redis keys and commits a string edit", async (t) => {
    if (!realHostWith(t, started.host, { name: "Redis", portVariable: "TESSARY_TEST_REDIS_PORT", script: "redis" })) return;
    const env = process.env;
    const { page, failures, close } = await openSample(started, { width: 1280 });
    const prefix = `e2e:${Date.now()}`;
    const database = "5";
    let saved;
    const run = (sql, execute = false) => serviceCall(page, "query", { id: saved.id, schema: database, sql, execute, pageSize: 100 });
    try {
      saved = await serviceCall(page, "save", {
        name: "Redis review",
        driver: "redis",
        host: env.TESSARY_TEST_REDIS_HOST,
        port: Number(env.TESSARY_TEST_REDIS_PORT),
        database,
        username: "",
        password: "",
        ssl: "disable",
        environment: "local",
      });
      await run(`SET ${prefix}:greeting hello`, true);
      await run(`RPUSH ${prefix}:list a b`, true);
      await openSaved(page, saved, "keys");
      const row = page.locator(".grid-body [data-row]", { hasText: `${prefix}:greeting` });
      await row.waitFor();
      const index = Number(await row.getAttribute("data-row"));
      await page.locator(".grid-body [data-row]", { hasText: `${prefix}:list` }).waitFor();
      assert.equal(await cell(page, index, 1).innerText(), "string");
      await screenshot(page, "redis-browse");

      // The value column is JSON: the string key's value is edited as a JSON string.
      await cell(page, index, 3).dblclick();
      const json = page.locator(".json-dialog");
      await json.getByRole("textbox").click();
      await page.keyboard.press("Control+A");
      await page.keyboard.type('"bonjour"');
      await json.getByRole("button", { name: "Stage JSON change" }).click();
      await json.waitFor({ state: "detached" });
      await page.keyboard.press("Control+S");
      await page.locator(".toast", { hasText: "Executed 1 change" }).waitFor();
      const stored = await run(`GET ${prefix}:greeting`);
      assert.equal(JSON.stringify(stored.rows).includes("bonjour"), true, JSON.stringify(stored.rows));

      // A key whose name is not UTF-8 shows as its text with the other bytes escaped, and is
      // edited and deleted by its bytes.
      const port = Number(env.TESSARY_TEST_REDIS_PORT);
      const odd = Buffer.concat([Buffer.from(`${prefix}:odd`), Buffer.from([0xff, 0xfe]), Buffer.from("key")]);
      const shown = `${prefix}:odd\\xff\\xfekey`;
      await rawRedisIn(port, database, "SET", odd, "before");
      await page.keyboard.press("Control+R");
      const oddRow = page.locator(".grid-body [data-row]", { hasText: shown });
      await oddRow.waitFor();
      const oddIndex = Number(await oddRow.getAttribute("data-row"));
      await screenshot(page, "redis-bytes-key");
      await cell(page, oddIndex, 3).dblclick();
      await json.getByRole("textbox").click();
      await page.keyboard.press("Control+A");
      await page.keyboard.type('"after"');
      await json.getByRole("button", { name: "Stage JSON change" }).click();
      await json.waitFor({ state: "detached" });
      await commitOneChange(page);
      assert.equal(await rawRedisIn(port, database, "GET", odd), "$5\r\nafter\r\n");
      await page.keyboard.press("Control+R");
      await oddRow.waitFor();
      await cell(page, Number(await oddRow.getAttribute("data-row")), 0).click({ button: "right" });
      await page.getByRole("menuitem", { name: "Delete Row" }).click();
      await commitOneChange(page);
      assert.equal(await rawRedisIn(port, database, "EXISTS", odd), ":0\r\n");
      assert.deepEqual(failures, []);
    } finally {
      if (saved) {
        await run(`DEL ${prefix}:greeting ${prefix}:list`, true).catch(() => undefined);
        await serviceCall(page, "delete", { id: saved.id }).catch(() => undefined);
      }
      await close();
    }
  });

  it("browses a DuckDB file and commits an edit", async () => {
    const { page, failures, close } = await openSample(started, { width: 1280 });
    const folder = mkdtempSync(join(tmpdir(), "tessary-duck-"));
    const table = `e2e_${Date.now()}`;
    let saved;
    const run = (sql, execute = false) => serviceCall(page, "query", { id: saved.id, schema: "main", sql, execute, pageSize: 100 });
    try {
      saved = await serviceCall(page, "save", {
        name: "Duck review",
        driver: "duckdb",
        database: join(folder, "review.duckdb"),
        environment: "local",
      });
      await run(`CREATE TABLE ${table} (id INTEGER PRIMARY KEY, name VARCHAR NOT NULL, total DECIMAL(18,3), seen TIMESTAMP)`, true);
      await run(`INSERT INTO ${table} VALUES (1, 'alpha', 12.125, '2024-01-31 12:30:00.25'), (2, 'beta', NULL, NULL)`, true);
      await openSaved(page, saved, table);
      await cell(page, 0, 1).getByText("alpha").waitFor();
      assert.equal(await cell(page, 0, 2).innerText(), "12.125");
      await screenshot(page, "duckdb-browse");

      await commitCellEdit(page, 0, 1, "gamma");
      const stored = await run(`SELECT name, total FROM ${table} ORDER BY id`);
      assert.deepEqual(stored.rows, [["gamma", 12.125], ["beta", null]]);
      assert.deepEqual(failures, []);
    } finally {
      if (saved) await serviceCall(page, "delete", { id: saved.id }).catch(() => undefined);
      await close();
      rmSync(folder, { recursive: true, force: true });
    }
  });
});
