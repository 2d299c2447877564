// States that must not mislead: what a rerun sends, what the review dialog and the MCP dialog say
// after the user moved on, and what empty results, statements, failures and lists show.
import assert from "node:assert/strict";
import { mkdtemp, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { describe, it } from "node:test";
import RNCryptor from "rncryptor-node";
import { cell, connectTo, editCell, hostAndBrowser, openSample, psql, realHostWithPostgres, savePostgres, screenshot, scriptDesktop, serviceCall } from "./harness.mjs";

const started = hostAndBrowser();

const activeTab = (page) => page.locator(".query-tab:not([hidden])");

/** Replaces the active tab's SQL as a user types it. */
async function typeSql(page, sql) {
  await activeTab(page).getByRole("textbox", { name: "SQL editor" }).click();
  await page.keyboard.press("Control+A");
  await page.keyboard.insertText(sql);
}

/** Follows a query stream started beside the page to its end. */
async function streamEnd(page, started) {
  for (;;) {
    const poll = await serviceCall(page, "queryStream", { requestId: started.queryStream });
    if (poll.done) return poll;
    await new Promise((resolve) => setTimeout(resolve, 60));
  }
}

describe("query tab reruns", () => {
  it("changing Rows per page after an executed UPDATE sends nothing; Mod+Enter then runs the editor's query at the new size", async (t) => {
    if (!realHostWithPostgres(t, started.host)) return;
    const table = `rerun_${Date.now()}`;
    psql(`CREATE TABLE public.${table} (id integer PRIMARY KEY, name text); INSERT INTO public.${table} VALUES (1, 'before')`);
    const { page, calls, failures, close } = await openSample(started, { width: 1280 });
    const update = `UPDATE public.${table} SET name = 'after' WHERE id = 1`;
    let saved;
    try {
      saved = await savePostgres(page, "Rerun PG");
      await connectTo(page, saved.name);
      await page.getByRole("button", { name: "New SQL query" }).click();
      const tab = activeTab(page);
      await tab.getByRole("combobox", { name: "Query execution mode" }).selectOption("execute");
      await typeSql(page, update);
      await page.keyboard.press("Control+Enter");
      await page.getByRole("dialog", { name: "Execute this statement?" }).getByRole("button", { name: "Execute statement" }).click();
      await tab.locator(".statement-done").waitFor();
      // A statement has no rows to count.
      assert.equal(await tab.locator(".query-count").innerText(), "No results");

      await typeSql(page, `SELECT name FROM public.${table}`);
      await tab.getByRole("combobox", { name: "Query execution mode" }).selectOption("select");
      const sent = calls.filter((call) => call.method === "query").length;
      await tab.getByRole("combobox", { name: "Rows per page" }).selectOption("250");
      await page.waitForTimeout(400);
      assert.equal(calls.filter((call) => call.method === "query").length, sent, "the page size change sent a query");
      assert.equal(await tab.locator(".query-error").count(), 0);

      await tab.getByRole("textbox", { name: "SQL editor" }).click();
      await page.keyboard.press("Control+Enter");
      await tab.locator(".grid-body [role=cell]", { hasText: "after" }).waitFor();
      const last = calls.filter((call) => call.method === "query").at(-1).payload;
      assert.deepEqual([last.sql, last.execute, last.pageSize], [`SELECT name FROM public.${table}`, false, 250]);

      // The service refuses writing SQL read as a stream in its own words, before anything runs.
      const answer = await streamEnd(page, await serviceCall(page, "query", { id: saved.id, schema: "public", sql: update.replace("'after'", "'streamed'"), page: 0, pageSize: 100, stream: true }));
      assert.equal(answer.error, "only result queries can be streamed");
      assert.equal(answer.exception, undefined);
      assert.deepEqual(psql(`SELECT name FROM public.${table}`), [["after"]]);
      await screenshot(page, "states-rerun");
      assert.deepEqual(failures, []);
    } finally {
      psql(`DROP TABLE IF EXISTS public.${table}`);
      if (saved) await serviceCall(page, "delete", { id: saved.id }).catch(() => undefined);
      await close();
    }
  });
});

describe("dialogs after the user moved on", () => {
  it("Discard all takes the failed commit's error away with the changes", async () => {
    const { page, failures, close } = await openSample(started, { width: 1280 });
    try {
      // Row 1's id made row 2's: the commit fails on the key.
      await editCell(page, 0, 0, "2");
      await page.keyboard.press("Control+S");
      const review = page.locator(".changes-dialog");
      await review.getByRole("alert").waitFor({ timeout: 20_000 });
      await review.getByRole("button", { name: "Discard all" }).click();
      await review.getByText("No pending changes.").waitFor();
      assert.equal(await review.getByRole("alert").count(), 0, "the stale commit error stays");
      await screenshot(page, "states-review-discarded");
      assert.deepEqual(failures, []);
    } finally {
      await close();
    }
  });

  it("the MCP dialog's copy drops an earlier failure, and its configuration shows whole at every size", async () => {
    const { page, failures, close } = await openSample(started, { width: 960 });
    try {
      await page.getByRole("button", { name: "AI agent access" }).click();
      const dialog = page.locator(".mcp-dialog");
      await dialog.getByRole("button", { name: "Start server" }).click();
      await dialog.getByText("Listening at").waitFor();
      await scriptDesktop(page, { clipboardUnavailable: true });
      await dialog.getByRole("button", { name: "Copy configuration" }).click();
      await dialog.getByRole("alert").waitFor();
      await scriptDesktop(page, { clipboardUnavailable: false });
      await dialog.getByRole("button", { name: "Copy configuration" }).click();
      await dialog.getByRole("button", { name: "Copied" }).waitFor();
      assert.equal(await dialog.getByRole("alert").count(), 0, "the old failure stays beside Copied");

      for (const [width, height] of [
        [960, 680],
        [360, 480],
        [1280, 800],
        [360, 480],
      ]) {
        await page.setViewportSize({ width, height });
        await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
        const shape = await dialog.locator(".mcp-config").evaluate((el) => ({
          wide: el.scrollWidth > el.clientWidth + 1,
          tall: el.scrollHeight > el.clientHeight + 1,
          token: el.value.includes("Bearer "),
        }));
        assert.deepEqual(shape, { wide: false, tall: false, token: true }, `the configuration at ${width}x${height}`);
        await screenshot(page, `states-mcp-${width}x${height}`);
      }
      await dialog.getByRole("button", { name: "Stop server" }).click();
      await dialog.getByText("Server stopped").waitFor();
      assert.deepEqual(failures, []);
    } finally {
      await close();
    }
  });
});

describe("what empty and failed results show", () => {
  it("an empty page, a failed query and an executed statement each say so where the rows would be", async () => {
    const { page, failures, close } = await openSample(started, { width: 960 });
    try {
      // The only saved connection is the sample (the other tests remove theirs).
      assert.equal((await serviceCall(page, "connections", {})).length, 1);
      assert.match(await page.locator(".status-connections").innerText(), /^1 saved connection\s+K$/);
      await page.getByRole("button", { name: "New SQL query" }).click();
      const tab = activeTab(page);
      const empty = tab.locator(".grid-empty");
      assert.equal(await empty.innerText(), "Run a query to see its results.");
      for (const [sql, text, count] of [
        ["SELECT * FROM customers WHERE id < 0", "No rows", "0–0 rows"],
        ["SELECT nope FROM customers", "No results: the query failed.", "No results"],
        ["SELECT id FROM customers WHERE id = 1", undefined, "1–1 rows"],
      ]) {
        await typeSql(page, sql);
        await page.keyboard.press("Control+Enter");
        await page.waitForFunction(() => !document.querySelector(".query-tab:not([hidden]) .grid-loading"));
        await tab.locator(".query-count", { hasText: count }).waitFor();
        if (text === undefined) {
          assert.equal(await empty.count(), 0, sql);
          continue;
        }
        assert.equal(await empty.innerText(), text, sql);
        const shown = await empty.evaluate((el) => {
          const r = el.getBoundingClientRect();
          const hit = document.elementFromPoint((r.left + r.right) / 2, (r.top + r.bottom) / 2);
          return { topmost: Boolean(hit && el.contains(hit)), header: getComputedStyle(document.querySelector(".query-tab:not([hidden]) .grid-table")).visibility };
        });
        assert.equal(shown.topmost, true, sql);
        // Without a result set the grid draws no header of its own.
        assert.equal(shown.header, text === "No rows" ? "visible" : "hidden", sql);
        await screenshot(page, `states-empty-${count.replace(/\W+/g, "-")}`);
      }
      assert.deepEqual(failures, []);
    } finally {
      await close();
    }
  });

  it("multi-line text is edited in a box that shows its lines", async () => {
    const { page, failures, close } = await openSample(started, { width: 960 });
    try {
      await cell(page, 1, 1).dblclick();
      const editor = page.locator(".grid-body [data-stage-editor]");
      await page.keyboard.press("End");
      await page.keyboard.press("Shift+Enter");
      await page.keyboard.type("second line");
      await page.keyboard.press("Shift+Enter");
      await page.keyboard.type("third line");
      const box = await editor.evaluate((el) => ({ tag: el.tagName, height: el.getBoundingClientRect().height, hidden: el.scrollHeight > el.clientHeight + 1 }));
      assert.equal(box.tag, "TEXTAREA");
      assert.equal(box.hidden, false, `lines hidden in a ${box.height} px box`);
      assert.ok(box.height > 27 * 2, `the editor is ${box.height} px high`);
      // Over the rows below, not under them.
      const topmost = await editor.evaluate((el) => {
        const r = el.getBoundingClientRect();
        const hit = document.elementFromPoint(r.left + 20, r.bottom - 6);
        return hit === el;
      });
      assert.equal(topmost, true, "the rows below cover the editor");
      await screenshot(page, "states-multiline-editor");
      await page.keyboard.press("Escape");
      assert.deepEqual(failures, []);
    } finally {
      await close();
    }
  });

  it("a column list that fails to load reads as one line cut inside the sidebar", async () => {
    const { page, failures, close } = await openSample(started, { width: 960 });
    try {
      await serviceCall(page, "disconnect", { id: "sample" });
      await page.getByRole("button", { name: "Expand orders" }).click();
      const error = page.getByRole("group", { name: "orders columns" }).getByRole("alert");
      await error.waitFor();
      const shape = await error.evaluate((el) => {
        const sidebar = el.closest(".sidebar").getBoundingClientRect();
        const r = el.getBoundingClientRect();
        return { right: r.right, sidebar: sidebar.right, lines: Math.round(r.height / parseFloat(getComputedStyle(el).lineHeight)), cut: el.scrollWidth > el.clientWidth, ellipsis: getComputedStyle(el).textOverflow, display: getComputedStyle(el).display };
      });
      assert.ok(shape.right <= shape.sidebar + 0.5, `the error runs to ${shape.right}, past the sidebar's ${shape.sidebar}`);
      assert.equal(shape.lines, 1);
      // Only a block of its own draws the ellipsis; as a flex row the text is merely clipped.
      assert.ok(shape.cut && shape.ellipsis === "ellipsis" && shape.display === "block", JSON.stringify(shape));
      await screenshot(page, "states-column-list-error");
      await serviceCall(page, "reconnect", { id: "sample" });
      assert.deepEqual(failures, []);
    } finally {
      await close();
    }
  });

  it("an archive that imports nothing lists its warnings", async () => {
    const folder = await mkdtemp(join(tmpdir(), "tessary-e2e-warnings-"));
    const file = join(folder, "others.tableplusconnection");
    const records = [
      { ID: "w1", ConnectionName: "Ledger", Driver: "Oracle" },
      { ID: "w2", ConnectionName: "Mainframe", Driver: "DB2" },
    ];
    await writeFile(file, Buffer.from(RNCryptor.Encrypt(JSON.stringify(records), "pw"), "base64"));
    const { page, failures, close } = await openSample(started, { width: 960 });
    try {
      await scriptDesktop(page, { dialogs: [file] });
      await page.evaluate(() => window.__tessary.emit("file:action", "import"));
      const dialog = page.getByRole("dialog", { name: "Import connections" });
      await dialog.getByLabel("Archive password").fill("pw");
      await dialog.getByLabel("Archive password").press("Enter");
      const items = dialog.getByRole("alert").getByRole("listitem");
      await items.nth(1).waitFor();
      assert.deepEqual(await items.allInnerTexts(), [
        'Connection 1 uses unsupported driver "Oracle" and was skipped',
        'Connection 2 uses unsupported driver "DB2" and was skipped',
      ]);
      await screenshot(page, "states-import-warnings");
      assert.deepEqual(failures, []);
    } finally {
      await close();
      await rm(folder, { recursive: true, force: true });
    }
  });
});
