// The workspace by keyboard alone: the keys a user presses, from a control the user clicked.
import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { cell, hostAndBrowser, openSample, psql, realHostWithPostgres, savePostgres, screenshot, screenshotsAtBothSizes, scriptDesktop } from "./harness.mjs";

const started = hostAndBrowser();

/** Where the focus is: the grid row and cell, whether in an editor, else the element's label or tag. */
const focus = (page) =>
  page.evaluate(() => {
    const el = document.activeElement;
    const row = el?.closest(".grid-body [data-row]");
    if (!row || el.closest(".datetime-control")) return { where: el?.getAttribute("aria-label") ?? el?.tagName };
    const editor = el.closest("[data-stage-editor]");
    const col = el.closest("[data-col]")?.dataset.col;
    const at = col === undefined ? { row: row.dataset.row } : { row: row.dataset.row, col };
    return editor ? { ...at, editor: editor.value ?? "" } : at;
  });

async function openTable(page, saved, table) {
  await page.reload();
  await page.locator(".titlebar-center.connection-connected").waitFor();
  await page.getByRole("button", { name: "Manage connections" }).click();
  await page.locator(".connection-card", { hasText: saved.name }).click();
  await page.locator(".titlebar-center.connection-connected", { hasText: saved.name }).waitFor({ timeout: 20_000 });
  await page.locator(".tree-item", { hasText: new RegExp(`^${table}$`) }).click();
  await cell(page, 2, 0).waitFor();
  await page.locator(".add-row:enabled").waitFor();
}

/** Screenshots at 960 × 680 and 360 × 480. */
const shots = (page, name) =>
  screenshotsAtBothSizes(page, name, [
    [960, 680],
    [360, 480],
  ]);

/** Waits until the condition holds on this side (the call log), up to 10 s. */
async function until(condition) {
  for (let waited = 0; !condition() && waited < 10_000; waited += 50) await new Promise((r) => setTimeout(r, 50));
}

const staged = (page, row, col) => cell(page, row, col).evaluate((el) => (el.classList.contains("staged-edit") ? el.getAttribute("title") : undefined));

describe("cell editors by keyboard", () => {
  it("moves off a boolean cell on the arrows and chooses its value on Enter or Space only", async (t) => {
    if (!realHostWithPostgres(t, started.host)) return;
    const { page, failures, close } = await openSample(started, { width: 1280 });
    const table = `keys_flags_${Date.now()}`;
    try {
      psql(`CREATE TABLE public.${table} (id int PRIMARY KEY, active boolean, seen timestamp, note text)`);
      psql(`INSERT INTO public.${table} VALUES (1, false, '2026-01-02 03:04:05', 'a'), (2, true, NULL, 'b'), (3, false, NULL, 'c')`);
      const saved = await savePostgres(page, "Keyboard PG");
      await openTable(page, saved, table);

      await cell(page, 0, 1).click();
      await page.keyboard.press("Enter");
      assert.deepEqual(await focus(page), { row: "0", col: "1", editor: "false" });
      // The arrows stage nothing here and open the editor below, as in a text cell.
      await page.keyboard.press("ArrowDown");
      assert.deepEqual(await focus(page), { row: "1", col: "1", editor: "true" });
      assert.equal(await staged(page, 0, 1), undefined);
      // A typed letter marks an option; Enter chooses it and the cell keeps the focus.
      await page.keyboard.press("f");
      assert.deepEqual(await focus(page), { row: "1", col: "1", editor: "false" });
      assert.equal(await staged(page, 1, 1), undefined);
      await page.keyboard.press("Enter");
      assert.deepEqual(await focus(page), { row: "1", col: "1" });
      assert.equal(await staged(page, 1, 1), "false");

      await page.keyboard.press("ArrowUp");
      await page.keyboard.press("Enter");
      await page.keyboard.press("n");
      await page.keyboard.press(" ");
      assert.deepEqual(await focus(page), { row: "0", col: "1" });
      assert.equal(await staged(page, 0, 1), "NULL");
      // Escape leaves the value as it was; Tab with a marked option stages it and moves on.
      await page.keyboard.press("ArrowDown");
      await page.keyboard.press("ArrowDown");
      await page.keyboard.press("Enter");
      await page.keyboard.press("t");
      await page.keyboard.press("Escape");
      assert.deepEqual(await focus(page), { row: "2", col: "1" });
      assert.equal(await staged(page, 2, 1), undefined);
      await page.keyboard.press("Enter");
      await page.keyboard.press("t");
      await page.keyboard.press("Tab");
      assert.equal(await staged(page, 2, 1), "true");
      assert.equal((await focus(page)).col, "2");
      await page.keyboard.press("Escape");
      await shots(page, "keys-boolean-staged");

      await page.locator(".pending-bar").getByRole("button", { name: "Review changes" }).click();
      const review = page.locator(".changes-dialog");
      await review.locator(".sql-preview", { hasText: /SET "active" = NULL/ }).waitFor({ state: "attached" });
      const text = (await review.locator(".sql-preview").allTextContents()).join("\n");
      for (const want of [/SET "active" = FALSE WHERE "id" = 2/, /SET "active" = NULL WHERE "id" = 1/, /SET "active" = TRUE WHERE "id" = 3/]) assert.match(text, want);
      assert.deepEqual(failures, []);
    } finally {
      await close();
      psql(`DROP TABLE IF EXISTS public.${table}`);
    }
  });

  it("reaches a date cell's options and its picker from the keyboard", async () => {
    const { page, failures, close } = await openSample(started, { width: 1280 });
    // customers: id, name, email, status, plan, country, created_at (not nullable), revenue.
    const at = 6;
    try {
      // Editable once the column list is in.
      await page.locator(".grid-body .datetime-control").first().waitFor();
      await cell(page, 0, at - 1).click();
      await page.keyboard.press("ArrowRight");
      assert.deepEqual(await focus(page), { row: "0", col: String(at) });
      // Alt+ArrowDown opens the options; Escape closes them with nothing chosen.
      await page.keyboard.press("Alt+ArrowDown");
      assert.deepEqual(await focus(page), { where: "Date options for created_at" });
      await page.keyboard.press("Escape");
      await page.keyboard.press("Escape");
      assert.deepEqual(await focus(page), { row: "0", col: String(at) });
      assert.equal(await staged(page, 0, at), undefined);

      // In the open list the arrows and Enter choose: past the disabled NULL, DEFAULT, then NOW().
      await page.keyboard.press("Alt+ArrowDown");
      await page.keyboard.press("ArrowDown");
      await page.keyboard.press("ArrowDown");
      await page.keyboard.press("Enter");
      await page.waitForFunction((col) => document.querySelector(`.grid-body [data-row="0"] [data-col="${col}"]`)?.classList.contains("staged-edit"), at);
      assert.equal(await staged(page, 0, at), "NOW()");
      assert.deepEqual(await focus(page), { row: "0", col: String(at) });
      // Keys on the closed list choose nothing by themselves.
      await page.keyboard.press("ArrowDown");
      await page.keyboard.press("Alt+ArrowDown");
      await page.keyboard.press("Escape");
      for (const key of ["ArrowDown", "n", "End"]) await page.keyboard.press(key);
      assert.equal(await staged(page, 1, at), undefined);
      assert.deepEqual(await focus(page), { where: "Date options for created_at" });

      // The picker: Enter opens the list, four down is "Date Picker…"; the typed value is staged.
      await page.keyboard.press("Enter");
      for (let i = 0; i < 3; i++) await page.keyboard.press("ArrowDown");
      await page.keyboard.press("Enter");
      const picker = page.locator(".datetime-dialog");
      await picker.waitFor();
      assert.deepEqual(await focus(page), { where: "Pick created_at" });
      await page.keyboard.type("03042026");
      await page.keyboard.press("ArrowRight");
      await page.keyboard.type("0506AM");
      await shots(page, "keys-date-picker");
      await page.keyboard.press("Enter");
      await picker.waitFor({ state: "detached" });
      // The closed dialog hands the focus back on its next turn.
      await page.waitForFunction(() => document.activeElement !== document.body);
      assert.match(await staged(page, 1, at), /^2026-03-04 05:06/);
      assert.deepEqual(await focus(page), { row: "1", col: String(at) });
      assert.deepEqual(failures, []);
    } finally {
      await close();
    }
  });

  for (const [width, height] of [
    [360, 480],
    [960, 680],
  ]) {
    it(`opens a date cell's options in sight and stages DEFAULT at ${width}x${height}`, async () => {
      const { page, failures, close } = await openSample(started, { width });
      await page.setViewportSize({ width, height });
      try {
        await page.locator(".grid-body .datetime-control").first().waitFor();
        await cell(page, 2, 5).click();
        await page.keyboard.press("ArrowRight");
        await page.keyboard.press("Alt+ArrowDown");
        const control = await page.evaluate(() => {
          const r = document.activeElement.closest(".datetime-control").getBoundingClientRect();
          const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
          return [document.activeElement.getAttribute("aria-label"), Boolean(hit?.closest(".datetime-control"))];
        });
        assert.deepEqual(control, ["Date options for created_at", true]);
        await screenshot(page, `keys-date-options-${width}`);
        await page.keyboard.press("ArrowDown");
        await page.keyboard.press("Enter");
        await page.waitForFunction(() => document.querySelector('.grid-body [data-row="2"] [data-col="6"]')?.classList.contains("staged-edit"));
        assert.equal(await staged(page, 2, 6), "DEFAULT");
        assert.deepEqual(await focus(page), { row: "2", col: "6" });
        assert.deepEqual(failures, []);
      } finally {
        await close();
      }
    });
  }

  const clipboardCases = [
    ["an empty clipboard", { clipboard: "" }, undefined, "Clipboard access unavailable"],
    ["a refused clipboard", { clipboardUnavailable: true }, undefined, "Clipboard access unavailable"],
    ["text", { clipboard: "Pasted by key", clipboardUnavailable: false }, "Pasted by key", undefined],
  ];
  it("pastes text with Ctrl+V and says so when the clipboard has none", async () => {
    const { page, failures, close } = await openSample(started, { width: 1280 });
    try {
      await cell(page, 2, 1).waitFor();
      for (const [what, script, value, toast] of clipboardCases) {
        await scriptDesktop(page, script);
        await cell(page, 3, 1).click();
        await page.keyboard.press("Control+v");
        if (toast) await page.locator(".toast", { hasText: toast }).waitFor();
        else await page.waitForFunction((want) => document.querySelector('.grid-body [data-row="3"] [data-col="1"]')?.getAttribute("title") === want, value);
        assert.equal(await staged(page, 3, 1), value, what);
        if (toast) await page.locator(".toast").getByRole("button", { name: "Dismiss notification" }).click();
      }
      assert.deepEqual(failures, []);
    } finally {
      await close();
    }
  });
});

describe("tab stops and shortcuts", () => {
  it("makes the grid header one tab stop with the arrows inside it", async () => {
    const { page, failures, close } = await openSample(started, { width: 1280 });
    try {
      await cell(page, 2, 0).waitFor();
      await page.getByRole("button", { name: "Filters" }).click();
      await page.getByRole("button", { name: "Add filter" }).click();
      await page.getByRole("textbox", { name: "Filter value 1" }).click();
      const stops = [];
      for (let press = 0; press < 12 && (await focus(page)).row === undefined; press++) {
        await page.keyboard.press("Tab");
        stops.push(await page.evaluate(() => (document.activeElement?.closest(".grid-header") ? "header" : "")));
      }
      assert.deepEqual(await focus(page), { row: "0" });
      assert.equal(stops.filter((s) => s === "header").length, 1, `one header stop among ${stops.length} Tabs`);

      await page.keyboard.press("Shift+Tab");
      const header = () => page.evaluate(() => document.activeElement?.closest("[role=columnheader], [role=separator]")?.getAttribute("aria-label"));
      assert.equal(await header(), "id");
      await page.keyboard.press("ArrowRight");
      await page.keyboard.press("ArrowRight");
      assert.equal(await header(), "email");
      await page.keyboard.press("Enter");
      await page.getByRole("columnheader", { name: "email", exact: true }).and(page.locator('[aria-sort="ascending"]')).waitFor();
      // Down to the column's resize handle, which the arrows widen, and back up.
      await page.keyboard.press("ArrowDown");
      assert.equal(await header(), "Resize email column");
      const handle = page.getByRole("separator", { name: "Resize email column" });
      const width = Number(await handle.getAttribute("aria-valuenow"));
      await page.keyboard.press("ArrowRight");
      assert.equal(Number(await handle.getAttribute("aria-valuenow")), width + 10);
      await page.keyboard.press("ArrowUp");
      assert.equal(await header(), "email");
      await page.keyboard.press("End");
      assert.equal(await header(), "revenue");
      // The header keeps the column it was left on.
      await page.keyboard.press("Tab");
      assert.equal((await focus(page)).row, "0");
      await page.keyboard.press("Shift+Tab");
      assert.equal(await header(), "revenue");
      // At each size the column the arrows reach is in sight, clear of the row inspector.
      for (const [width, height] of [
        [960, 680],
        [360, 480],
        [1280, 760],
      ]) {
        await page.setViewportSize({ width, height });
        if (width <= 700) {
          // Narrowing the window closes the floating sidebar and the row inspector, which would
          // cover the grid; the keys then go back into the header from a cell.
          await page.getByRole("button", { name: "Close sidebar" }).waitFor({ state: "hidden" });
          await page
            .getByRole("button", { name: "Close row inspector" })
            .waitFor({ state: "hidden" });
          await cell(page, 0, 0).click();
          await page.keyboard.press("Escape");
          await page.keyboard.press("Shift+Tab");
        }
        await page.keyboard.press("Home");
        await page.keyboard.press("End");
        const inSight = await page.evaluate(() => {
          const r = document.activeElement.getBoundingClientRect();
          const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
          return [document.activeElement.getAttribute("aria-label"), Boolean(hit && document.activeElement.contains(hit))];
        });
        assert.deepEqual(inSight, ["revenue", true], `at ${width}x${height}`);
        if (width !== 1280) await screenshot(page, `keys-header-focus-${width}`);
      }
      assert.deepEqual(failures, []);
    } finally {
      await close();
    }
  });

  it("runs the query tab with Mod+Enter from its toolbar, its results and the tab strip", async () => {
    const { page, failures, calls, close } = await openSample(started, { width: 1280 });
    const runs = () => calls.filter((call) => call.method === "query" && call.payload.sql).length;
    // The row count, not the footer: its "Rows per page" choices read "100 rows" while a run is busy.
    const settled = () => page.locator(".query-tab:visible .query-count", { hasText: /\d–\d+ rows/ }).waitFor();
    try {
      await page.getByRole("button", { name: "New SQL query" }).click();
      await page.getByRole("textbox", { name: "SQL editor" }).waitFor();
      // The click leaves the focus on the run button, in the tab's toolbar.
      await page.getByRole("button", { name: "Run query" }).click();
      await settled();
      assert.equal(runs(), 1);
      for (const [where, reach] of [
        ["the toolbar", undefined],
        ["the results", () => page.locator(".query-tab:visible .grid-body [data-row='1'] [data-col='1']").click()],
        ["the tab strip", () => page.locator(".workspace-tab.active .workspace-tab-main").click()],
      ]) {
        await reach?.();
        const before = runs();
        await page.keyboard.press("Control+Enter");
        await until(() => runs() > before);
        await settled();
        assert.equal(runs(), before + 1, `Mod+Enter from ${where}`);
      }
      // Not from a field elsewhere on the page.
      await page.getByRole("textbox", { name: "Search tables" }).click();
      const before = runs();
      await page.keyboard.press("Control+Enter");
      await page.getByRole("textbox", { name: "Search tables" }).press("Escape");
      assert.equal(runs(), before);
      assert.deepEqual(failures, []);
    } finally {
      await close();
    }
  });
});
