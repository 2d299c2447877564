// The interface at the window's minimum, default and a larger size, checked by geometry: every
// visible control lies inside the window and is the topmost element at its centre, no toolbar
// overflows, and the keyboard reaches what it should with the focus always in view.
import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { layoutFaults } from "./geometry.mjs";
import { cell, hostAndBrowser, openSampleTable, screenshot, serviceCall } from "./harness.mjs";

const started = hostAndBrowser();

const sizes = [
  { width: 360, height: 480 },
  { width: 960, height: 680 },
  { width: 1280, height: 800 },
];

const openAt = (size) => openSampleTable(started, { size });

/** A dialog's own buttons at its foot show whole, never cut by its scrolling. */
const dialogButtons = ".dialog-actions button, .export-actions button";

async function assertLayout(page, what, scope) {
  const faults = await layoutFaults(page, scope, scope ? dialogButtons : undefined);
  await screenshot(page, `layout-${what}`);
  assert.deepEqual(faults, [], what);
}

/** Rows of the visible grid that show whole between its header and its bottom edge. */
const wholeRows = (page) =>
  page.evaluate(() => {
    const scroller = [...document.querySelectorAll(".grid-scroll")].find((el) => el.offsetParent !== null);
    const box = scroller.getBoundingClientRect();
    const head = scroller.querySelector(".grid-head").getBoundingClientRect();
    return [...scroller.querySelectorAll(".grid-body [role=row]")].filter((row) => {
      const r = row.getBoundingClientRect();
      return r.top >= head.bottom - 0.5 && r.bottom <= box.bottom + 0.5;
    }).length;
  });

async function stageDelete(page) {
  await cell(page, 1, 0).click({ button: "right" });
  await page.getByRole("menuitem", { name: "Delete Row" }).click();
  await page.locator(".pending-bar").waitFor();
}

describe("layout at the window's sizes", () => {
  for (const size of sizes) {
    const at = `${size.width}x${size.height}`;

    it(`table browser, a query tab and the review dialog at ${at}`, async () => {
      const { page, failures, close } = await openAt(size);
      try {
        await assertLayout(page, `browser-${at}`);
        await stageDelete(page);
        await assertLayout(page, `browser-pending-${at}`);
        await page.getByRole("button", { name: "Filters" }).click();
        await page.getByRole("button", { name: "Add filter" }).click();
        await assertLayout(page, `browser-filters-${at}`);

        await page.getByRole("button", { name: "View pending SQL" }).click();
        const review = page.locator(".changes-dialog");
        await review.locator(".pending-item").first().waitFor();
        await assertLayout(page, `review-${at}`, ".changes-dialog");
        await page.keyboard.press("Escape");
        await review.waitFor({ state: "detached" });

        await page.getByRole("button", { name: "New SQL query" }).click();
        const tab = page.locator(".query-tab:not([hidden])");
        await tab.getByRole("textbox", { name: "SQL editor" }).waitFor();
        await tab.getByRole("button", { name: "Run query" }).click();
        await tab.locator(".grid-body [role=row]").first().waitFor();
        await tab.locator(".query-count", { hasText: /rows/ }).waitFor();
        await assertLayout(page, `query-${at}`);
        const rows = await wholeRows(page);
        assert.ok(rows >= 3, `a query result shows ${rows} whole rows at ${at}`);
        assert.deepEqual(failures, []);
      } finally {
        await close();
      }
    });

    it(`connection manager, editor, export and settings dialogs at ${at}`, async () => {
      const { page, failures, close } = await openAt(size);
      try {
        await page.getByRole("button", { name: "Manage connections" }).click();
        const manager = page.locator(".connection-manager");
        await manager.waitFor();
        await assertLayout(page, `manager-${at}`, ".connection-manager");
        await manager.getByRole("button", { name: "New", exact: true }).click();
        await manager.getByRole("button", { name: "PostgreSQL", exact: true }).click();
        await manager.getByRole("heading", { name: "PostgreSQL connection" }).waitFor();
        await assertLayout(page, `editor-${at}`, ".connection-manager");
        await manager.getByRole("button", { name: "Back" }).click();
        await manager.getByRole("button", { name: "Back" }).click();
        await manager.getByRole("button", { name: "Close dialog" }).click();
        await manager.waitFor({ state: "detached" });

        await page.getByRole("button", { name: "Export", exact: true }).click();
        const exporter = page.locator(".export-dialog");
        await exporter.waitFor();
        await assertLayout(page, `export-${at}`, ".export-dialog");
        await page.keyboard.press("Escape");
        await exporter.waitFor({ state: "detached" });

        await page.getByRole("button", { name: "Settings" }).click();
        const settings = page.getByRole("dialog", { name: "Settings" });
        await settings.waitFor();
        await assertLayout(page, `settings-${at}`, '[role="dialog"]');
        assert.deepEqual(failures, []);
      } finally {
        await close();
      }
    });
  }

  it("brings every column of the table out from under the row inspector it starts with", async () => {
    // A narrow window starts without the inspector, a sheet over the whole table area when asked for.
    for (const size of sizes.filter((entry) => entry.width > 700)) {
      const at = `${size.width}x${size.height}`;
      const { page, failures, close } = await openAt(size);
      try {
        await page.locator(".row-inspector").waitFor();
        const hidden = await page.evaluate(() => {
          const scroller = document.querySelector(".table-area .grid-scroll");
          const inspector = document.querySelector(".row-inspector").getBoundingClientRect();
          const box = scroller.getBoundingClientRect();
          // The part of the grid that the inspector and the row numbers leave free.
          const right = Math.min(box.left + scroller.clientWidth, inspector.left > box.left ? inspector.left : Infinity);
          const numbers = scroller.querySelector(".row-number-header").getBoundingClientRect().right;
          const missed = [];
          for (const header of scroller.querySelectorAll(".grid-header [role=columnheader][aria-label]")) {
            header.scrollIntoView({ block: "nearest", inline: "nearest" });
            const r = header.getBoundingClientRect();
            const left = Math.max(r.left, numbers);
            const end = Math.min(r.right, right);
            const hit = end - left >= 1 ? document.elementFromPoint((left + end) / 2, (r.top + r.bottom) / 2) : null;
            if (!hit || !header.contains(hit)) missed.push(header.getAttribute("aria-label"));
          }
          scroller.scrollLeft = scroller.scrollWidth;
          return missed;
        });
        await screenshot(page, `layout-inspector-scrolled-right-${at}`);
        assert.deepEqual(hidden, [], `columns out of reach at ${at}`);
        assert.deepEqual(failures, []);
      } finally {
        await close();
      }
    }
  });

  it("applies the narrow window's sizes and keeps the wide window's", async () => {
    for (const size of [sizes[0], sizes[1]]) {
      const narrow = size.width <= 700;
      const { page, close } = await openAt(size);
      try {
        const box = (selector) =>
          page.locator(selector).first().evaluate((el) => {
            const r = el.getBoundingClientRect();
            const style = getComputedStyle(el);
            return { width: Math.round(r.width), height: Math.round(r.height), display: style.display, fontSize: style.fontSize };
          });
        for (const name of ["Commit pending changes", "Manage connections", "AI agent access"]) {
          const button = await box(`.titlebar [aria-label="${name}"]`);
          if (narrow) assert.deepEqual([button.width, button.height], [40, 44], name);
          else assert.ok(button.height <= 32, `${name} is ${button.height} px high`);
        }
        if (narrow) await page.getByRole("button", { name: "Toggle sidebar" }).click();
        assert.equal((await box(".table-search-hint")).display === "none", narrow, "the table search's hint shows only when wide");
        if (narrow) await page.getByRole("button", { name: "Close sidebar" }).click();

        await stageDelete(page);
        await page.getByRole("button", { name: "Discard pending changes" }).click();
        const keep = await box('.discard-dialog [data-variant="outline"]');
        assert.ok(narrow ? keep.height >= 40 : keep.height === 35, `discard confirmation buttons are ${keep.height} px high`);
        assert.ok(keep.width >= 124);
        await page.getByRole("button", { name: "Keep changes" }).click();
        await page.getByRole("button", { name: "View pending SQL" }).click();
        await page.locator(".pending-item").waitFor();
        const discard = await box(".pending-discard");
        assert.deepEqual([discard.width, discard.height], narrow ? [44, 44] : [32, 32]);
        await page.keyboard.press("Escape");

        await page.getByRole("button", { name: "New SQL query" }).click();
        await page.locator(".query-tab:not([hidden]) .cm-editor").waitFor();
        assert.equal((await box(".query-tab:not([hidden]) .cm-editor")).fontSize, narrow ? "11px" : "12px");
        assert.equal((await box(".query-tab:not([hidden]) .key-hint")).display === "none", narrow, "the run key hint shows only when wide");
      } finally {
        await close();
      }
    }
  });

  it("keeps column names readable beside long types in the sidebar", async () => {
    for (const size of sizes) {
      const { page, close } = await openAt(size);
      try {
        await serviceCall(page, "query", {
          id: "sample",
          schema: "main",
          page: 0,
          pageSize: 100,
          sql: "CREATE TABLE IF NOT EXISTS long_types (id integer primary key, created_at timestamp without time zone, a_rather_long_column_name character varying(255))",
          execute: true,
        });
        // The page lists the new table once it loads again.
        await page.reload();
        await page.locator(".results-count .count-text").waitFor();
        if (size.width <= 700) await page.getByRole("button", { name: "Toggle sidebar" }).click();
        await page.getByRole("button", { name: "Expand long_types" }).click();
        const columns = page.getByRole("group", { name: "long_types columns" });
        await columns.locator(".tree-column").nth(2).waitFor();
        const widths = await columns.locator(".tree-column").evaluateAll((lines) =>
          lines.map((line) => {
            const [name, type] = [line.querySelector(".tree-column-name"), line.querySelector(".tree-column-type")];
            const box = line.getBoundingClientRect();
            return { name: name.getBoundingClientRect().width, type: type.getBoundingClientRect(), line: box, cut: type.scrollWidth > type.clientWidth };
          }),
        );
        for (const { name, type, line } of widths) {
          assert.ok(name >= 24, `a column name keeps ${name} px at ${size.width} px`);
          assert.ok(type.right <= line.right + 0.5, "the type stays inside its line");
        }
        assert.ok(widths[1].cut, `"timestamp without time zone" is cut at ${size.width} px`);
        await screenshot(page, `layout-sidebar-columns-${size.width}x${size.height}`);
      } finally {
        await close();
      }
    }
  });
});

/** Whether the element's centre, within the window, is the element itself (nothing lies over it). */
const topmost = (locator) =>
  locator.evaluate((el) => {
    const r = el.getBoundingClientRect();
    const x = (Math.max(r.left, 0) + Math.min(r.right, innerWidth)) / 2;
    const y = (Math.max(r.top, 0) + Math.min(r.bottom, innerHeight)) / 2;
    const hit = document.elementFromPoint(x, y);
    return Boolean(hit && (hit === el || el.contains(hit)));
  });

describe("dialogs and menus at the window's sizes", () => {
  for (const size of sizes) {
    const at = `${size.width}x${size.height}`;

    it(`export's file field comes out from under its action bar, and its small button stays small, at ${at}`, async () => {
      const { page, failures, close } = await openAt(size);
      try {
        await page.getByRole("button", { name: "Export", exact: true }).click();
        const exporter = page.locator(".export-dialog");
        await exporter.waitFor();
        await exporter.getByRole("checkbox", { name: "Compress with gzip" }).focus();
        await page.keyboard.press("Tab");
        const file = exporter.locator(".export-file-input");
        assert.equal(await file.evaluate((el) => el === document.activeElement), true);
        assert.equal(await topmost(file), true, "the focused file field lies under the action bar");
        const drawn = await exporter.getByRole("button", { name: "Deselect all" }).evaluate((el) => {
          const before = getComputedStyle(el, "::before");
          return before.content !== "none" && before.content !== "normal" ? parseFloat(before.height) : el.getBoundingClientRect().height;
        });
        assert.ok(drawn <= 28, `"Deselect all" is drawn ${drawn} px high`);
        await screenshot(page, `layout-export-file-${at}`);
        assert.deepEqual(failures, []);
      } finally {
        await close();
      }
    });

    it(`the relationships show whole and scroll by keyboard, and a long table menu shows it scrolls, at ${at}`, async () => {
      const { page, failures, close } = await openAt(size);
      try {
        if (size.width <= 700) await page.getByRole("button", { name: "Toggle sidebar" }).click();
        const orders = page.locator(".tree-item", { hasText: /^orders$/ });
        await orders.click({ button: "right" });
        const menu = page.locator(".context-menu");
        await menu.waitFor();
        const box = await menu.boundingBox();
        assert.ok(box.y >= 0 && box.y + box.height <= size.height + 0.5, `the menu leaves the window: ${JSON.stringify(box)}`);
        const scrolls = await menu.evaluate((el) => el.scrollHeight > el.clientHeight);
        // A menu taller than its room says so at its foot until it is scrolled to its end.
        assert.equal(await menu.locator(".context-more").count(), scrolls ? 1 : 0);
        if (scrolls) {
          await screenshot(page, `layout-table-menu-${at}`);
          await menu.evaluate((el) => {
            el.scrollTop = el.scrollHeight;
          });
          await menu.locator(".context-more").waitFor({ state: "detached" });
        }
        await menu.locator(".context-item", { hasText: "Table relationships" }).click();
        const dialog = page.locator(".table-tools-dialog");
        await dialog.locator(".relationship-box").nth(1).waitFor();
        const region = dialog.getByRole("region", { name: "Relationships" });
        for (const part of await dialog.locator(".relationship-box").all()) {
          await part.scrollIntoViewIfNeeded();
          const r = await part.boundingBox();
          const frame = await region.boundingBox();
          assert.ok(r.x >= frame.x - 0.5 && r.x + r.width <= frame.x + frame.width + 0.5, `a relationship box is cut: ${JSON.stringify([r, frame])}`);
        }
        await page.keyboard.press("Shift+Tab");
        for (let press = 0; press < 5 && !(await region.evaluate((el) => el === document.activeElement)); press++) await page.keyboard.press("Tab");
        assert.equal(await region.evaluate((el) => el === document.activeElement), true, "the keyboard does not reach the relationships");
        await assertLayout(page, `relationships-${at}`, ".table-tools-dialog");
        assert.deepEqual(failures, []);
      } finally {
        await close();
      }
    });
  }
});

describe("look", () => {
  it("keeps the sidebar's search, the subtitle, staged index rows and the confirmation's SQL in shape", async () => {
    const { page, failures, close } = await openAt(sizes[1]);
    try {
      // The sample's subtitle stays on one line beside its cut name.
      const subtitle = await page.locator(".connection-switch-text span").evaluate((el) => ({ height: el.getBoundingClientRect().height, line: parseFloat(getComputedStyle(el).lineHeight) || 15 }));
      assert.ok(subtitle.height <= subtitle.line + 1, `the subtitle is ${subtitle.height} px high`);

      // A tree taller than the sidebar leaves the search box its height.
      for (const name of ["customers", "events", "orders", "products"]) await page.getByRole("button", { name: `Expand ${name}` }).click();
      await page.getByRole("group", { name: "products columns" }).locator(".tree-column").first().waitFor();
      const body = await page.locator(".sidebar-body").evaluate((el) => el.scrollHeight > el.clientHeight);
      assert.ok(body, "the tree overflows the sidebar");
      const search = (await page.locator(".table-search").boundingBox()).height;
      assert.ok(search >= 27, `the table search is ${search} px high`);

      // A staged index creation lines up with the listed indexes.
      await page.locator(".view-button", { hasText: "Indexes" }).click();
      await page.locator(".indexes-view .index-row").first().waitFor();
      await page.getByRole("button", { name: "Create index" }).click();
      await page.getByRole("button", { name: "Stage index" }).click();
      await page.locator(".index-row .index-kind", { hasText: "Create staged" }).waitFor();
      const names = await page.locator(".indexes-view .index-name").evaluateAll((els) => els.map((el) => Math.round(el.getBoundingClientRect().left)));
      assert.equal(new Set(names).size, 1, `index names start at ${names.join(", ")}`);
      await screenshot(page, "layout-indexes-staged");

      // The execute confirmation keeps its SQL apart from the text above it.
      await page.getByRole("button", { name: "New SQL query" }).click();
      const tab = page.locator(".query-tab:not([hidden])");
      await tab.getByRole("combobox", { name: "Query execution mode" }).selectOption("execute");
      await tab.getByRole("button", { name: "Run query" }).click();
      const confirm = page.getByRole("dialog", { name: "Execute this statement?" });
      await confirm.waitFor();
      const gap = await confirm.evaluate((el) => el.querySelector(".confirm-sql").getBoundingClientRect().top - el.querySelector(".dialog-description").getBoundingClientRect().bottom);
      assert.ok(gap >= 10, `the SQL block sits ${gap} px under the text`);
      // A small dialog's shadow stays close under it: spread wide over the overlay it shows bands.
      assert.match(await confirm.getAttribute("class"), /small-dialog/);
      const reach = await confirm.evaluate((el) =>
        Math.max(...getComputedStyle(el).boxShadow.split(/,(?![^(]*\))/).map((shadow) => {
          const [, y, blur] = shadow.replace(/rgba?\([^)]*\)/, "").trim().split(/\s+/).map(parseFloat);
          return y + (blur || 0);
        })),
      );
      assert.ok(reach <= 36, `the shadow reaches ${reach} px below the dialog`);
      await assertLayout(page, "execute-confirm", '[role="dialog"]');
      assert.deepEqual(failures, []);
    } finally {
      await close();
    }
  });
});

describe("keyboard", () => {
  for (const size of sizes) {
    it(`Tab leaves the grid for the paging buttons in view at ${size.width}x${size.height}`, async () => {
      const { page, close } = await openAt(size);
      try {
        await stageDelete(page);
        await cell(page, 3, 0).click();
        const focusedRow = page.locator(".grid-body [role=row][data-row='3']");
        assert.equal(await focusedRow.evaluate((row) => row === document.activeElement || row.contains(document.activeElement)), true);
        // Inside the grid the arrows move; the grid holds one tab stop.
        await page.keyboard.press("ArrowDown");
        assert.equal(await page.evaluate(() => document.activeElement?.closest("[data-row]")?.dataset.row), "4");
        assert.equal(await page.locator(".grid-body [tabindex='0']").count(), 1);
        const seen = [];
        for (let press = 0; press < 20; press++) {
          await page.keyboard.press("Tab");
          const focus = await page.evaluate(() => {
            const el = document.activeElement;
            const r = el.getBoundingClientRect();
            const style = getComputedStyle(el);
            const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
            return {
              label: el.getAttribute("aria-label") || el.textContent.trim().slice(0, 30),
              inside: r.width > 0 && r.height > 0 && r.left >= 0 && r.top >= 0 && r.right <= innerWidth && r.bottom <= innerHeight,
              topmost: hit === el || el.contains(hit) || Boolean(hit?.closest("label")?.contains(el)),
              ring: (style.outlineStyle !== "none" && parseFloat(style.outlineWidth) > 0) || style.boxShadow !== "none",
              opaque: Number(style.opacity) > 0,
              outline: `${style.outlineColor} ${style.outlineOffset}`,
            };
          });
          seen.push(focus.label);
          assert.ok(focus.inside && focus.topmost && focus.opaque, `"${focus.label}" has the focus out of view: ${JSON.stringify(focus)}`);
          assert.ok(focus.ring, `"${focus.label}" shows no focus ring`);
          if (focus.label === "Next page") {
            // The Button primitive's own ring: the accent colour, 2 px off the button.
            assert.equal(focus.outline, "rgb(10, 132, 255) 2px");
            break;
          }
        }
        // First and previous page are disabled on the first page, so Tab passes them by.
        assert.ok(seen.includes("Rows per page") && seen.at(-1) === "Next page", `Tab went ${seen.join(" → ")}`);
      } finally {
        await close();
      }
    });
  }
});
