// The grid and table area by keyboard and at narrow widths, on the sample workspace.
import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { hostAndBrowser, openSample, screenshot } from "./harness.mjs";

const started = hostAndBrowser();

async function openCustomers(width) {
  const opened = await openSample(started, { width });
  await opened.page.locator(".results-count .count-text").waitFor();
  return opened;
}

describe("grid keyboard and layout", () => {
  it("is one tab stop, keeps its row numbers in view, and Mod+F finds the table search", async () => {
    const { page, failures, close } = await openCustomers(1000);
    try {
      const body = page.locator(".grid-body");
      assert.equal(await body.locator('[role="row"][tabindex="0"]').count(), 1);
      // A clicked cell takes the cell cursor, which is then the grid's one tab stop.
      await body.locator('[data-row="2"] [data-col="1"]').click();
      const stop = () => body.locator('[tabindex="0"]').evaluateAll((els) => els.map((el) => `${el.closest("[data-row]").dataset.row}:${el.dataset.col ?? "row"}`));
      assert.deepEqual(await stop(), ["2:1"]);
      await page.keyboard.press("ArrowDown");
      assert.deepEqual(await page.evaluate(() => [document.activeElement?.closest("[data-row]")?.dataset.row, document.activeElement?.dataset.col]), ["3", "1"]);
      assert.deepEqual(await stop(), ["3:1"]);

      const number = body.locator('[data-row="0"] .row-number');
      const before = await number.boundingBox();
      await page.locator(".grid-scroll").evaluate((el) => {
        el.scrollLeft = 400;
      });
      assert.ok((await page.locator(".grid-scroll").evaluate((el) => el.scrollLeft)) > 0);
      assert.equal((await number.boundingBox()).x, before.x);

      await page.keyboard.press("Control+f");
      assert.equal(await page.evaluate(() => document.activeElement?.getAttribute("aria-label")), "Search tables");
      assert.equal(await page.locator(".table-search").evaluate((el) => getComputedStyle(el).borderColor), "rgb(22, 136, 255)");
      await screenshot(page, "grid-find-focus");
      assert.deepEqual(failures, []);
    } finally {
      await close();
    }
  });

  for (const [width, height] of [
    [960, 680],
    [360, 480],
  ]) {
    it(`moves a cell cursor by keyboard and edits under it at ${width}x${height}`, async () => {
      const { page, failures, close } = await openSample(started, { width });
      await page.setViewportSize({ width, height });
      const active = () =>
        page.evaluate(() => {
          const el = document.activeElement;
          const row = el?.closest(".grid-body [data-row]");
          if (!row) return { where: el?.getAttribute("aria-label") ?? el?.tagName };
          const cell = el.closest("[data-col]");
          let visible = true;
          if (cell) {
            // Its centre, or for a cell wider than the free grid some point of it, is topmost.
            const r = cell.getBoundingClientRect();
            const inspector = document.querySelector(".row-inspector")?.getBoundingClientRect();
            const right = Math.min(r.right, inspector && inspector.left > r.left ? inspector.left : r.right, innerWidth);
            const hit = document.elementFromPoint((Math.max(r.left, 0) + right) / 2, (r.top + r.bottom) / 2);
            visible = Boolean(hit && cell.contains(hit));
          }
          return { row: row.dataset.row, col: cell?.dataset.col, editing: Boolean(el.closest("[data-stage-editor]")), visible };
        });
      try {
        await page.locator(".results-count .count-text").waitFor();
        const columns = await page.locator(".table-area .grid-header [role=columnheader][aria-label]").count();
        // Into the grid from the control before it, by Tab alone.
        await page.getByRole("button", { name: "Filters" }).focus();
        for (let press = 0; press < 25 && (await active()).row === undefined; press++) await page.keyboard.press("Tab");
        assert.deepEqual(await active(), { row: "0", col: undefined, editing: false, visible: true });
        await page.keyboard.press("ArrowRight");
        assert.deepEqual(await active(), { row: "0", col: "0", editing: false, visible: true });
        for (let col = 1; col < columns; col++) {
          await page.keyboard.press("ArrowRight");
          assert.deepEqual(await active(), { row: "0", col: String(col), editing: false, visible: true }, `column ${col}`);
        }
        await page.keyboard.press("ArrowRight");
        assert.equal((await active()).col, String(columns - 1), "the last cell keeps the cursor");
        await page.keyboard.press("ArrowDown");
        assert.deepEqual(await active(), { row: "1", col: String(columns - 1), editing: false, visible: true });
        await screenshot(page, `grid-cell-cursor-${width}`);

        // Enter and F2 open the editor; Escape closes it and then leaves the cell for its row.
        await page.keyboard.press("ArrowLeft");
        await page.keyboard.press("ArrowLeft");
        const col = (await active()).col;
        await page.keyboard.press("Enter");
        assert.equal((await active()).editing, true);
        await page.keyboard.press("Escape");
        assert.deepEqual(await active(), { row: "1", col, editing: false, visible: true });
        await page.keyboard.press("F2");
        assert.equal((await active()).editing, true);
        await page.keyboard.press("Control+A");
        await page.keyboard.type("typed by keyboard");
        await page.keyboard.press("Enter");
        assert.deepEqual(await active(), { row: "1", col, editing: false, visible: true });
        const edited = page.locator(`.grid-body [data-row="1"] [data-col="${col}"]`);
        assert.equal(await edited.getAttribute("title"), "typed by keyboard");
        assert.match(await edited.getAttribute("class"), /staged-edit/);
        await page.keyboard.press("Escape");
        assert.deepEqual(await active(), { row: "1", col: undefined, editing: false, visible: true });
        assert.equal(await page.locator(".grid-body [tabindex='0']").count(), 1);
        assert.deepEqual(failures, []);
      } finally {
        await close();
      }
    });
  }

  it("names the query tab's place in the titlebar, not the last table", async () => {
    const { page, failures, close } = await openCustomers(1000);
    try {
      assert.match(await page.locator(".titlebar-center").innerText(), /main\.customers$/);
      await page.getByRole("button", { name: "New SQL query" }).click();
      await page.getByRole("textbox", { name: "SQL editor" }).waitFor();
      assert.match(await page.locator(".titlebar-center").innerText(), /sample\.db · main$/);
      assert.deepEqual(failures, []);
    } finally {
      await close();
    }
  });

  it("at 650 px opens the row inspector as a sheet over the table area only when asked, and its close gives the paging back", async () => {
    const { page, failures, close } = await openCustomers(650);
    try {
      await page.locator(".grid-body [data-row='0'] [data-col='1']").click();
      const inspector = page.locator(".row-inspector");
      assert.equal(await inspector.count(), 0);
      await page.getByRole("button", { name: "Toggle row inspector" }).click();
      const [sheet, area] = await Promise.all([inspector.boundingBox(), page.locator(".table-area").boundingBox()]);
      assert.deepEqual([sheet.x, sheet.width], [area.x, area.width]);
      await screenshot(page, "grid-inspector-650");
      await page.getByRole("button", { name: "Close row inspector" }).click();
      const next = await page.getByRole("button", { name: "Next page" }).boundingBox();
      const hit = await page.evaluate(({ x, y }) => document.elementFromPoint(x, y)?.closest("button")?.getAttribute("aria-label"), {
        x: next.x + next.width / 2,
        y: next.y + next.height / 2,
      });
      assert.equal(hit, "Next page");
      assert.deepEqual(failures, []);
    } finally {
      await close();
    }
  });

  for (const width of [900]) {
    it(`leaves the paging free of the row inspector at ${width} px`, async () => {
      const { page, failures, close } = await openCustomers(width);
      try {
        await page.locator(".grid-body [data-row='0'] [data-col='1']").click();
        const inspector = page.locator(".row-inspector");
        await inspector.waitFor();
        const next = page.getByRole("button", { name: "Next page" });
        const box = await next.boundingBox();
        const hit = await page.evaluate(({ x, y }) => document.elementFromPoint(x, y)?.closest("button")?.getAttribute("aria-label"), {
          x: box.x + box.width / 2,
          y: box.y + box.height / 2,
        });
        assert.equal(hit, "Next page");
        const footer = await page.locator(".results-footer").boundingBox();
        assert.ok((await inspector.boundingBox()).y + (await inspector.boundingBox()).height <= footer.y + 1);
        await screenshot(page, `grid-inspector-${width}`);
        assert.deepEqual(failures, []);
      } finally {
        await close();
      }
    });
  }
});
