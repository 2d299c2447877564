// The workspace's tools against the real test host: the search tool over the sample, the MCP server
// started from its dialog and reached by the official MCP client, and on the PostgreSQL test server
// the processes of both scopes and the routine editor.
import assert from "node:assert/strict";
import { execFile, spawn } from "node:child_process";
import { createServer } from "node:net";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { describe, it } from "node:test";
import { promisify } from "node:util";
import { hostAndBrowser, hostCalls, openSample, psql, psqlArgs, realHostWithPostgres, savePostgres, screenshot } from "./harness.mjs";

const started = hostAndBrowser();
const here = dirname(fileURLToPath(import.meta.url));
const menu = (page, action) => page.evaluate((detail) => window.__tessary.emit("file:action", detail), action);

/** Opens a connection saved beside the page (the page lists it after a reload). */
async function connectTo(page, name) {
  await page.reload();
  await page.locator(".titlebar-center.connection-connected").waitFor();
  await page.getByRole("button", { name: "Manage connections" }).click();
  await page.locator(".connection-card", { hasText: name }).click();
  await page.locator(".titlebar-center.connection-connected", { hasText: name }).waitFor({ timeout: 20_000 });
}

function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.once("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

describe("tools on the sample", () => {
  it("the search tool finds tables by column name and opens one pinned", async () => {
    const { page, failures, close } = await openSample(started, { width: 1200 });
    try {
      await menu(page, "tools:search");
      const dialog = page.locator(".tools-dialog");
      await dialog.getByText("Sample workspace · main").waitFor();
      await dialog.locator(".tool-footer", { hasText: "Loading…" }).waitFor({ state: "detached" });
      await page.keyboard.insertText("EMAIL");
      const hits = dialog.locator(".search-result");
      await hits.first().waitFor();
      assert.deepEqual(await hits.allInnerTexts(), ["active_customers\nemail", "customers\nemail"]);
      await screenshot(page, "tools-search");
      await hits.nth(1).click();
      await dialog.waitFor({ state: "detached" });
      const tab = page.locator(".workspace-tab", { hasText: "customers" });
      assert.equal(await tab.evaluate((el) => el.classList.contains("preview")), false);
      assert.deepEqual(failures, []);
    } finally {
      await close();
    }
  });

  it("starts the MCP server whose configuration the official client accepts, and stops it", async () => {
    const { page, failures, close } = await openSample(started, { width: 1200 });
    try {
      await page.getByRole("button", { name: "AI agent access" }).click();
      const dialog = page.locator(".mcp-dialog");
      await dialog.getByRole("status").filter({ hasText: "Server stopped" }).waitFor();
      const port = await freePort();
      await dialog.locator("#mcp-port").fill(String(port));
      await dialog.getByRole("button", { name: "Start server" }).click();
      const endpoint = `http://127.0.0.1:${port}/mcp`;
      await dialog.getByRole("status").filter({ hasText: `Listening at ${endpoint}` }).waitFor();
      assert.equal(await dialog.locator("#mcp-port").isDisabled(), true);
      const config = JSON.parse(await dialog.locator("#mcp-config").inputValue());
      const server = config.mcpServers.tessary;
      assert.equal(server.type, "http");
      assert.equal(server.url, endpoint);
      const token = server.headers.Authorization.replace(/^Bearer /, "");
      assert.match(token, /^[0-9a-f]{64}$/);
      await screenshot(page, "mcp-running");

      const client = join(here, "../mcp/sdk_client.mjs");
      const { stdout } = await promisify(execFile)(process.execPath, [client, server.url, token, "[]"], { timeout: 20_000 });
      const summary = JSON.parse(stdout);
      assert.equal(summary.server.name, "Tessary");
      assert.equal(summary.tools.length, 5);

      await dialog.getByRole("button", { name: "Copy configuration" }).click();
      await dialog.getByRole("button", { name: "Copied" }).waitFor();
      const copied = (await hostCalls(page)).filter((call) => call.method === "CopyText").at(-1).args[0];
      assert.equal(copied, JSON.stringify(config, null, 2));

      await dialog.getByRole("button", { name: "Stop server" }).click();
      await dialog.getByRole("status").filter({ hasText: "Server stopped" }).waitFor();
      assert.equal(await dialog.locator("#mcp-config").count(), 0);
      assert.deepEqual(failures, []);
    } finally {
      await close();
    }
  });
});

describe("tools on PostgreSQL", () => {
  it("lists and cancels a running query of both scopes", async (t) => {
    if (!realHostWithPostgres(t, started.host)) return;
    const { page, calls, failures, close } = await openSample(started, { width: 1200 });
    const psqlChild = spawn("psql", [...psqlArgs(), "-c", "SELECT pg_sleep(31)"], {
      env: { ...process.env, PGPASSWORD: process.env.TESSARY_TEST_PG_PASSWORD },
      stdio: ["ignore", "ignore", "pipe"],
    });
    let psqlError = "";
    psqlChild.stderr.on("data", (chunk) => (psqlError += chunk));
    const psqlDone = new Promise((resolve) => psqlChild.once("exit", resolve));
    try {
      const saved = await savePostgres(page, "Processes PG");
      await connectTo(page, saved.name);

      // The page's own request, cancelled at once.
      await page.getByRole("button", { name: "New SQL query" }).click();
      const editor = page.locator(".query-tab:not([hidden])").getByRole("textbox", { name: "SQL editor" });
      await editor.click();
      await page.keyboard.press("Control+A");
      await page.keyboard.insertText("SELECT pg_sleep(30)");
      await page.locator(".query-tab:not([hidden])").getByRole("button", { name: "Run query" }).click();
      await page.keyboard.press("Control+Period");
      const dialog = page.locator(".processes-dialog");
      const mine = dialog.locator(".process-item", { hasText: "SELECT pg_sleep(30)" });
      await mine.waitFor();
      assert.match(await mine.innerText(), /^Tessary/);
      await screenshot(page, "processes-app");
      await mine.getByRole("button", { name: "Cancel query" }).click();
      await mine.waitFor({ state: "detached", timeout: 10_000 });
      const cancels = calls.filter((call) => call.method === "cancelProcess");
      assert.equal(cancels.length, 1);
      assert.equal(cancels[0].payload.scope, "app");

      // Another client's session, cancelled after the confirmation.
      await dialog.getByRole("combobox", { name: "Process scope" }).selectOption("database");
      const theirs = dialog.locator(".process-item", { hasText: "SELECT pg_sleep(31)" });
      await theirs.waitFor({ timeout: 10_000 });
      const pid = (await theirs.locator("strong").innerText()).replace(/^PID /, "");
      await theirs.getByRole("button", { name: "Cancel query" }).click();
      await dialog.getByText(`Cancel query in database session ${pid}? Its current statement will be interrupted.`).waitFor();
      await screenshot(page, "processes-database-confirm");
      await dialog.getByRole("button", { name: "Cancel database query" }).click();
      const code = await psqlDone;
      assert.notEqual(code, 0);
      assert.match(psqlError, /canceling statement due to user request/);
      assert.deepEqual(calls.filter((call) => call.method === "cancelProcess").at(-1).payload, { id: saved.id, scope: "database", requestId: pid });
      assert.deepEqual(failures, []);
    } finally {
      psqlChild.kill();
      await close();
    }
  });
});
