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
      await body.locator('[data-row="2"] [data-col="1"]').click();
      assert.equal(await body.locator('[role="row"][tabindex="0"]').getAttribute("data-row"), "2");
      await page.keyboard.press("ArrowDown");
      assert.equal(await page.evaluate(() => document.activeElement?.getAttribute("data-row")), "3");
      assert.equal(await body.locator('[role="row"][tabindex="0"]').getAttribute("data-row"), "3");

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

  for (const width of [900, 650]) {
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
