// The table browser and its results grid over the sample database.
import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { clipboardOnceItMatches, hostAndBrowser, openSample, screenshot, scriptDesktop, scrollGridThrough } from "./harness.mjs";

const started = hostAndBrowser();

/** Opens the workspace on a sample table and records the page's bound-method calls. */
async function openBrowser({ width = 1280, table = "customers" } = {}) {
  const opened = await openSample(started, { width });
  const { page } = opened;
  await page.locator(".results-count .count-text").waitFor();
  if (table !== "customers") {
    await page.locator(".tree-item", { hasText: new RegExp(`^${table}$`) }).click();
    await page.getByRole("heading", { name: table }).waitFor();
  }
  return opened;
}

const footer = (page) => page.locator(".results-count .count-text");
const row = (page, index) => page.locator(`.grid-body [data-row="${index}"]`);
const cell = (page, index, column) => row(page, index).locator(`[data-col="${column}"]`);
const pending = (page) => page.locator(".pending-bar");

async function waitForFooter(page, text) {
  await page.waitForFunction(
    (wanted) => document.querySelector(".results-count .count-text")?.textContent === wanted,
    text,
    { timeout: 10_000 },
  );
}

async function editCell(page, index, column, text) {
  await cell(page, index, column).dblclick();
  const input = page.locator(".grid-body input[data-stage-editor]");
  await input.fill(text);
  await input.press("Enter");
  await input.waitFor({ state: "detached" });
}

describe("table browser", () => {
  it("pages through the customers and counts them", async () => {
    const { page, failures, close } = await openBrowser();
    try {
      await waitForFooter(page, "1–100 of 12,548 rows");
      assert.equal(await cell(page, 0, 0).innerText(), "1");
      assert.equal(await row(page, 0).locator(".row-number").innerText(), "1");
      assert.equal(await page.getByRole("table", { name: "Query results" }).getAttribute("aria-rowcount"), "12548");
      await screenshot(page, "browser-customers");
      await page.getByRole("button", { name: "Next page" }).click();
      await waitForFooter(page, "101–200 of 12,548 rows");
      assert.equal(await cell(page, 0, 0).innerText(), "101");
      assert.equal(await row(page, 0).locator(".row-number").innerText(), "101");
      assert.equal(await page.locator(".page-number").innerText(), "2");
      await page.getByRole("button", { name: "First page" }).click();
      await waitForFooter(page, "1–100 of 12,548 rows");
      assert.deepEqual(failures, []);
    } finally {
      await close();
    }
  });

  it("filters by status and shows every row again once the filter is removed", async () => {
    const { page, failures, close } = await openBrowser();
    try {
      await waitForFooter(page, "1–100 of 12,548 rows");
      await page.getByRole("button", { name: /^Filters/ }).click();
      await page.getByRole("button", { name: "Add filter" }).click();
      await page.getByLabel("Filter column 1").selectOption("status");
      assert.deepEqual(
        await page.getByLabel("Filter operator 1").locator("option").allInnerTexts(),
        ["=", "!=", "contains", "starts with", ">", "<", ">=", "<=", "is null", "is not null"],
      );
      await page.getByLabel("Filter value 1").fill("inactive");
      await page.getByLabel("Filter value 1").press("Enter");
      await waitForFooter(page, "1–100 of 2,509 rows");
      assert.equal(await page.locator(".filter-count").innerText(), "1");
      assert.equal(await cell(page, 0, 0).innerText(), "4");
      const badge = cell(page, 0, 3).locator(".status-badge");
      assert.equal(await badge.getAttribute("class"), "status-badge inactive");
      await screenshot(page, "browser-filtered");
      await page.getByRole("button", { name: "Remove filter 1" }).click();
      await waitForFooter(page, "1–100 of 12,548 rows");
      assert.equal(await page.locator(".filter-count").innerText(), "0");
      assert.deepEqual(failures, []);
    } finally {
      await close();
    }
  });

  it("stages an edited name, clears it when retyped, and undoes with Mod+Z", async () => {
    const { page, failures, close } = await openBrowser();
    try {
      await waitForFooter(page, "1–100 of 12,548 rows");
      const original = await cell(page, 0, 1).innerText();
      await editCell(page, 0, 1, "Zed Example");
      await pending(page).getByText("1 pending change").waitFor();
      assert.match(await row(page, 0).getAttribute("class"), /staged-update/);
      assert.match(await cell(page, 0, 1).getAttribute("class"), /staged-edit/);
      await screenshot(page, "browser-pending");
      await editCell(page, 0, 1, original);
      await pending(page).waitFor({ state: "detached" });
      assert.doesNotMatch(await row(page, 0).getAttribute("class"), /staged/);

      await editCell(page, 0, 1, "Zed Example");
      const second = await cell(page, 1, 1).innerText();
      await editCell(page, 1, 1, "Second Edit");
      await pending(page).getByText("2 pending changes").waitFor();
      await row(page, 3).click();
      await page.keyboard.press("Control+z");
      await page.locator(".toast").getByText("Undid staged change").waitFor();
      await pending(page).getByText("1 pending change").waitFor();
      assert.equal(await cell(page, 1, 1).innerText(), second);
      assert.equal(await cell(page, 0, 1).innerText(), "Zed Example");
      assert.deepEqual(failures, []);
    } finally {
      await close();
    }
  });

  it("puts an added row first, selected, and leaves it out of the count", async () => {
    const { page, failures, close } = await openBrowser();
    try {
      await waitForFooter(page, "1–100 of 12,548 rows");
      await row(page, 4).click();
      await page.getByRole("button", { name: "Row", exact: true }).click();
      const first = row(page, 0);
      assert.match(await first.getAttribute("class"), /staged-insert/);
      assert.equal(await first.getAttribute("aria-selected"), "true");
      assert.equal(await cell(page, 0, 1).innerText(), "DEFAULT");
      assert.equal(await row(page, 1).locator(`[data-col="0"]`).innerText(), "1");
      assert.equal(await row(page, 5).getAttribute("aria-selected"), "false");
      await pending(page).getByText("1 pending change").waitFor();
      await waitForFooter(page, "1–100 of 12,548 rows");
      const inspector = page.getByRole("complementary", { name: "Row details" });
      await inspector.getByText("ROW 1").waitFor();
      await screenshot(page, "browser-insert");
      assert.deepEqual(failures, []);
    } finally {
      await close();
    }
  });

  it("copies two rows as CSV with a header: three CRLF lines", async () => {
    const { page, failures, calls, close } = await openBrowser();
    try {
      await waitForFooter(page, "1–100 of 12,548 rows");
      await row(page, 0).click();
      await row(page, 1).click({ modifiers: ["Shift"] });
      // The range is the grid's own: the browser paints no text selection over the cells.
      assert.equal(await page.evaluate(() => getSelection().toString()), "");
      await cell(page, 1, 2).click({ button: "right" });
      const submenu = page.getByRole("menuitem", { name: "Copy Rows As" });
      const chevron = await submenu.locator(".context-chevron").boundingBox();
      assert.ok(chevron.width >= 12 && chevron.height >= 12, `the submenu's chevron is drawn (${chevron.width} px)`);
      await submenu.hover();
      await page.getByRole("menuitem", { name: "CSV with Header" }).click();
      await page.locator(".toast").getByText("Copied to clipboard").waitFor();
      const copied = calls.filter((c) => c.method === "CopyText").map((c) => c.args[0]);
      assert.equal(copied.length, 1);
      const lines = copied[0].split("\r\n");
      assert.equal(lines.length, 3);
      assert.equal(lines[0], '"id","name","email","status","plan","country","created_at","revenue"');
      assert.match(lines[1], /^"1","[^"]+","customer1@example\.com","active","Pro","United States","[^"]+","1\.37"$/);
      assert.match(lines[2], /^"2",/);
      assert.ok(!copied[0].replaceAll("\r\n", "").includes("\n"));
      assert.deepEqual(failures, []);
    } finally {
      await close();
    }
  });

  it("copies the focused cell or the selected rows with Mod+C and pastes into the focused cell with Mod+V", async () => {
    const { page, failures, calls, close } = await openBrowser();
    const copied = () => calls.filter((c) => c.method === "CopyText").map((c) => c.args[0]);
    const nextCopy = async (count) => {
      for (let i = 0; i < 200 && copied().length < count; i++) await page.waitForTimeout(50);
      return copied()[count - 1];
    };
    try {
      await waitForFooter(page, "1–100 of 12,548 rows");
      const name = await cell(page, 0, 1).getAttribute("title");
      await cell(page, 0, 1).click();
      await page.keyboard.press("Control+c");
      assert.equal(await nextCopy(1), name);
      await page.locator(".toast").getByText("Copied to clipboard").waitFor();

      // A range of rows: every column, tab-separated, a line per row.
      await row(page, 2).locator(".row-number").click();
      await row(page, 3).locator(".row-number").click({ modifiers: ["Shift"] });
      await page.keyboard.press("Control+c");
      const lines = (await nextCopy(2)).split("\n");
      assert.equal(lines.length, 2);
      assert.match(lines[0], /^3\t[^\t]+\tcustomer3@example\.com\tactive\t/);
      assert.match(lines[1], /^4\t/);

      // Text the user selected is copied as it is, also inside the grid.
      await cell(page, 5, 2).click();
      await page.evaluate(() => {
        const text = document.querySelector('.grid-body [data-row="5"] [data-col="2"] .cell-text').firstChild;
        const range = document.createRange();
        range.setStart(text, 0);
        range.setEnd(text, 8);
        getSelection().removeAllRanges();
        getSelection().addRange(range);
      });
      await page.keyboard.press("Control+c");
      // The selected text is the browser's to copy: the next copy the page makes is the next cell's.
      const next = await cell(page, 7, 1).getAttribute("title");
      await cell(page, 7, 1).click();
      await page.keyboard.press("Control+c");
      assert.equal(await nextCopy(3), next);
      assert.equal(copied().length, 3);

      // The copy is seen when it is sent: the host takes it before the clipboard is scripted.
      assert.equal(await clipboardOnceItMatches(page, next), next);
      await scriptDesktop(page, { clipboard: "Pasted name" });
      await cell(page, 6, 1).click();
      await page.keyboard.press("Control+v");
      await page.waitForFunction(() => document.querySelector('.grid-body [data-row="6"] [data-col="1"]')?.getAttribute("title") === "Pasted name");
      await pending(page).getByText("1 pending change").waitFor();
      assert.deepEqual(failures, []);
    } finally {
      await close();
    }
  });

  it("cancels every superseded browse request and shows only the last answer", async () => {
    const { page, failures, calls, close } = await openBrowser();
    try {
      await waitForFooter(page, "1–100 of 12,548 rows");
      const before = calls.length;
      await page.getByRole("button", { name: "Next page" }).click();
      // Sorting is open while a page loads: each click starts a new request over the last one.
      const header = (name) => page.getByRole("columnheader", { name, exact: true }).locator(".sort-button");
      await header("name").click();
      await header("name").click();
      await header("email").click();
      await header("revenue").click();
      await page.waitForFunction(() => !document.querySelector(".results-count .animate-spin"));
      await waitForFooter(page, "1–100 of 12,548 rows");
      const sent = calls.slice(before);
      const queries = sent.filter((c) => c.method === "query").map((c) => c.payload);
      const cancelled = new Set(sent.filter((c) => c.method === "cancel").map((c) => c.payload.requestId));
      assert.equal(queries.length, 5);
      assert.deepEqual(
        queries.map((q) => [q.page, q.sort, q.desc, q.stream]),
        [
          [1, "", false, true],
          [0, "name", false, true],
          [0, "name", true, true],
          [0, "email", false, true],
          [0, "revenue", false, true],
        ],
      );
      for (const superseded of queries.slice(0, -1)) assert.ok(cancelled.has(superseded.requestId), `cancel ${superseded.requestId}`);
      assert.ok(!cancelled.has(queries.at(-1).requestId));
      assert.equal(new Set(queries.map((q) => q.requestId)).size, queries.length);
      assert.equal(await page.getByRole("columnheader", { name: "revenue", exact: true }).getAttribute("aria-sort"), "ascending");
      const revenues = await page.locator('.grid-body [data-col="7"]').allInnerTexts();
      const numbers = revenues.map(Number);
      assert.deepEqual(numbers, [...numbers].sort((a, b) => a - b));
      assert.deepEqual(failures, []);
    } finally {
      await close();
    }
  });

  it("stages NOW() and NULL from a date cell's options", async () => {
    const { page, failures, close } = await openBrowser();
    try {
      await waitForFooter(page, "1–100 of 12,548 rows");
      const options = cell(page, 0, 6).getByLabel("Date options for created_at");
      assert.deepEqual(await options.locator("option").allInnerTexts(), [
        "Date options",
        "NULL",
        "DEFAULT",
        "NOW()",
        "Date Picker…",
        "Manual input…",
      ]);
      assert.equal(await options.locator('option[value="null"]').isDisabled(), true);
      await options.selectOption("now");
      assert.equal(await cell(page, 0, 6).locator(".cell-text").innerText(), "NOW()");
      assert.match(await cell(page, 0, 6).getAttribute("class"), /staged-edit/);
      await pending(page).getByText("1 pending change").waitFor();
      await cell(page, 1, 5).click({ button: "right" });
      await page.getByRole("menuitem", { name: "Set Value" }).hover();
      await page.getByRole("menuitem", { name: "NULL" }).click();
      assert.equal(await cell(page, 1, 5).innerText(), "NULL");
      assert.match(await cell(page, 1, 5).getAttribute("class"), /null-cell/);
      await pending(page).getByText("2 pending changes").waitFor();
      await cell(page, 1, 6).getByLabel("Date options for created_at").selectOption("picker");
      const dialog = page.getByRole("dialog", { name: "Date Picker · created_at" });
      await dialog.waitFor();
      assert.equal(await dialog.getByLabel("Pick created_at").inputValue(), "2026-08-02T10:24");
      await screenshot(page, "browser-date-picker");
      await dialog.getByRole("button", { name: "Cancel" }).click();
      await dialog.waitFor({ state: "detached" });
      assert.deepEqual(failures, []);
    } finally {
      await close();
    }
  });

  it("keeps a view read-only", async () => {
    const { page, failures, close } = await openBrowser({ table: "active_customers" });
    try {
      await waitForFooter(page, "1–100 of 7,530 rows");
      assert.equal(await page.getByRole("button", { name: "Row", exact: true }).isDisabled(), true);
      await cell(page, 0, 1).dblclick();
      assert.equal(await page.locator(".grid-body input[data-stage-editor]").count(), 0);
      await page.getByText("Read-only query or view").waitFor();
      assert.deepEqual(failures, []);
    } finally {
      await close();
    }
  });
});

describe("results grid", () => {
  it("sizes columns by name and keeps resizing within 60 to 1600 px", async () => {
    const { page, failures, close } = await openBrowser();
    try {
      await waitForFooter(page, "1–100 of 12,548 rows");
      const widths = await page.evaluate(() =>
        Object.fromEntries(
          [...document.querySelectorAll(".grid-header > *")].map((el) => [
            el.getAttribute("aria-label") ?? el.textContent,
            Math.round(el.getBoundingClientRect().width),
          ]),
        ),
      );
      assert.deepEqual(widths, {
        "#": 48,
        id: 80,
        name: 190,
        email: 252,
        status: 145,
        plan: 145,
        country: 170,
        created_at: 205,
        revenue: 145,
      });
      const handle = page.getByRole("separator", { name: "Resize email column" });
      const box = await handle.boundingBox();
      await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
      await page.mouse.down();
      await page.mouse.move(box.x - 400, box.y + 5, { steps: 4 });
      await page.mouse.up();
      assert.equal(await handle.getAttribute("aria-valuenow"), "60");
      await handle.focus();
      await page.keyboard.press("Shift+ArrowRight");
      await page.keyboard.press("ArrowRight");
      assert.equal(await handle.getAttribute("aria-valuenow"), "120");
      const cellWidth = await cell(page, 0, 2).evaluate((el) => Math.round(el.getBoundingClientRect().width));
      assert.equal(cellWidth, 120);
      await handle.dblclick();
      assert.equal(await handle.getAttribute("aria-valuenow"), "252");
      assert.equal(await page.getByRole("columnheader", { name: "email" }).getAttribute("aria-sort"), "none");
      const grown = await handle.boundingBox();
      await page.mouse.move(grown.x + 4, grown.y + 5);
      await page.mouse.down();
      await page.mouse.move(grown.x + 3000, grown.y + 5, { steps: 3 });
      await page.mouse.up();
      assert.equal(await handle.getAttribute("aria-valuenow"), "1600");
      // Widths outlive the page.
      await page.getByRole("button", { name: "Next page" }).click();
      await waitForFooter(page, "101–200 of 12,548 rows");
      assert.equal(await handle.getAttribute("aria-valuenow"), "1600");
      assert.deepEqual(failures, []);
    } finally {
      await close();
    }
  });

  it("moves the selection with the keyboard and edits with Tab navigation", async () => {
    const { page, failures, close } = await openBrowser();
    try {
      await waitForFooter(page, "1–100 of 12,548 rows");
      await row(page, 3).click();
      await page.keyboard.press("Shift+ArrowDown");
      const selected = () => page.locator('.grid-body [aria-selected="true"] .row-number').allInnerTexts();
      assert.deepEqual(await selected(), ["4", "5"]);
      await page.keyboard.press("ArrowDown");
      assert.deepEqual(await selected(), ["6"]);
      await cell(page, 5, 1).dblclick();
      await page.locator(".grid-body input[data-stage-editor]").fill("Tabbed");
      await page.keyboard.press("Tab");
      const editor = page.locator(".grid-body input[data-stage-editor]");
      assert.equal(await editor.getAttribute("aria-label"), "Edit email");
      assert.equal(await cell(page, 5, 1).innerText(), "Tabbed");
      await pending(page).getByText("1 pending change").waitFor();
      await page.keyboard.press("ArrowDown");
      assert.equal(await editor.getAttribute("aria-label"), "Edit email");
      assert.deepEqual(await selected(), ["7"]);
      await page.keyboard.press("Escape");
      await editor.waitFor({ state: "detached" });
      assert.deepEqual(failures, []);
    } finally {
      await close();
    }
  });

  it("keeps only the visible rows in the DOM while scrolling through 1000 rows", async () => {
    const { page, failures, close } = await openBrowser();
    try {
      await waitForFooter(page, "1–100 of 12,548 rows");
      await page.getByLabel("Rows per page").selectOption("1000");
      await waitForFooter(page, "1–1,000 of 12,548 rows");
      const pass = await scrollGridThrough(page);
      assert.equal(pass.lastNumber, 1000);
      assert.ok(pass.maxRendered <= pass.visible + 2 * 8 + 1, `rendered ${pass.maxRendered} rows for ${pass.visible} visible`);
      await screenshot(page, "browser-scrolled");
      assert.deepEqual(failures, []);
    } finally {
      await close();
    }
  });
});
