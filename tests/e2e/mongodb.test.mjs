// A saved MongoDB connection on the real host against the wire-protocol test peer: the collection
// browses with its documents as JSON, a document edited in the JSON editor commits as one
// replace of the whole stored document, and a find command runs in a query tab.
import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { cell, hostAndBrowser, openSample, realHostWithMongo, screenshot, serviceCall } from "./harness.mjs";

const started = hostAndBrowser();

describe("a saved MongoDB connection", () => {
  it("browses a collection, commits a document edit and runs a find command", async (t) => {
    if (!realHostWithMongo(t, started.host)) return;
    const env = process.env;
    const { page, failures, close } = await openSample(started, { width: 1280 });
    const database = `e2e_${Date.now()}`;
    let saved;
    try {
      saved = await serviceCall(page, "save", {
        name: "Mongo review",
        driver: "mongodb",
        host: env.TESSARY_TEST_MONGODB_HOST,
        port: Number(env.TESSARY_TEST_MONGODB_PORT),
        database,
        ssl: "disable",
        environment: "local",
      });
      await serviceCall(page, "query", {
        id: saved.id,
        schema: database,
        sql: JSON.stringify({
          insert: "people",
          documents: [
            { _id: 1, name: "alpha", tags: ["a"] },
            { _id: 2, name: "beta", tags: [] },
          ],
        }),
        execute: true,
        pageSize: 100,
      });
      await page.reload();
      await page.locator(".titlebar-center.connection-connected").waitFor();
      await page.getByRole("button", { name: "Manage connections" }).click();
      await page.locator(".connection-card", { hasText: saved.name }).click();
      await page.locator(".titlebar-center.connection-connected", { hasText: saved.name }).waitFor({ timeout: 20_000 });
      await page.locator(".tree-item", { hasText: /^people$/ }).click();
      await cell(page, 0, 1).getByText("alpha").waitFor();
      await screenshot(page, "mongodb-browse");

      // The document cell opens the JSON editor; the staged text replaces the stored document.
      await cell(page, 0, 1).dblclick();
      const editor = page.getByRole("dialog").getByRole("textbox", { name: "Edit document" });
      await editor.click();
      await page.keyboard.press("Control+A");
      // Inserted whole: typing key by key would meet the editor's closing brackets.
      await page.keyboard.insertText('{"name": "gamma", "tags": ["a", "b"]}');
      await page.getByRole("dialog").getByRole("button", { name: "Stage JSON change" }).click();
      await page.getByText("1 pending change").waitFor();
      await page.keyboard.press("Control+S");
      await page.locator(".toast", { hasText: "Executed 1 change" }).waitFor();
      const stored = await serviceCall(page, "query", {
        id: saved.id,
        schema: database,
        sql: JSON.stringify({ find: "people", filter: { _id: 1 } }),
        pageSize: 10,
      });
      assert.deepEqual(stored.rows[0][1], {
        _id: { $numberInt: "1" },
        name: "gamma",
        tags: ["a", "b"],
      });

      await page.getByRole("button", { name: "New SQL query" }).click();
      const query = page.getByRole("textbox", { name: "MongoDB command" });
      await query.click();
      await page.keyboard.press("Control+A");
      await page.keyboard.insertText('{"find": "people", "filter": {"name": "beta"}}');
      await page.getByRole("button", { name: "Run command" }).click();
      await page.locator(".grid-body").getByText("beta").waitFor();
      await screenshot(page, "mongodb-query");
      assert.deepEqual(failures, []);
    } finally {
      if (saved) {
        await serviceCall(page, "query", { id: saved.id, schema: database, sql: '{"dropDatabase": 1}', execute: true, pageSize: 10 }).catch(() => undefined);
      }
      await close();
    }
  });
});
