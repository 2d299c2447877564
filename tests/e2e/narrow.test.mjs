// The smallest window and resizing: the row inspector, the export dialog, the processes sheet and
// the connection editor keep what the user works on in sight at 360×480, 960×680 and 1280×800,
// whether the window started at that size or was resized to it.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { after, before, describe, it } from "node:test";
import { layoutFaults } from "./geometry.mjs";
import { cell, connectTo, hostAndBrowser, openSampleTable, psqlArgs, realHostWithPostgres, savePostgres, screenshot, serviceCall } from "./harness.mjs";

const started = hostAndBrowser();

const sizes = [
  { width: 360, height: 480 },
  { width: 960, height: 680 },
  { width: 1280, height: 800 },
];
const label = ({ width, height }) => `${width}x${height}`;

// Every size as the window starts at it, and as a resize from a size on the other side of 700 px.
const arrivals = sizes.flatMap((size) => [
  { size, how: "at start" },
  { size, how: "after a resize", from: size.width <= 700 ? sizes[2] : sizes[0] },
]);

const openAt = (arrival) => openSampleTable(started, arrival);

/** The element's box, whether its centre is its own (nothing over it), and whether it is inside the window. */
const placed = (locator) =>
  locator.evaluate((el) => {
    const r = el.getBoundingClientRect();
    const hit = document.elementFromPoint((r.left + r.right) / 2, (r.top + r.bottom) / 2);
    return {
      left: r.left,
      top: r.top,
      right: r.right,
      bottom: r.bottom,
      topmost: Boolean(hit && (hit === el || el.contains(hit))),
      inWindow: r.left >= -0.5 && r.top >= -0.5 && r.right <= innerWidth + 0.5 && r.bottom <= innerHeight + 0.5,
    };
  });

const focusedLabel = (page) => page.evaluate(() => document.activeElement?.getAttribute("aria-label") ?? document.activeElement?.tagName);

describe("the row inspector", () => {
  for (const arrival of arrivals) {
    const at = `${label(arrival.size)} ${arrival.how}`;
    const narrow = arrival.size.width <= 700;

    it(`${narrow ? "is a sheet over the whole table area" : "leaves data columns in sight"}, and keeps an edited field in view, at ${at}`, async () => {
      const { page, failures, close } = await openAt(arrival);
      const inspector = page.locator(".row-inspector");
      try {
        // Narrowed or started narrow, the window shows its rows: no inspector, no floating sidebar.
        if (narrow) {
          assert.equal(await inspector.count(), 0, "the inspector waits to be asked for");
          assert.equal(await page.locator(".sidebar:not([hidden])").count(), 0, "the sidebar waits to be asked for");
        } else if (!arrival.from) {
          assert.equal(await inspector.count(), 1, "a wide window starts with the inspector");
        }
        await cell(page, 2, 1).click();
        if (!(await inspector.count())) await page.getByRole("button", { name: "Toggle row inspector" }).click();
        await inspector.getByText("ROW 3").waitFor();

        if (narrow) {
          const [sheet, area] = await Promise.all([inspector.boundingBox(), page.locator(".table-area").boundingBox()]);
          for (const side of ["x", "y", "width", "height"]) {
            assert.ok(Math.abs(sheet[side] - area[side]) <= 1, `the sheet's ${side} is ${sheet[side]}, the table area's ${area[side]}`);
          }
          assert.deepEqual(await layoutFaults(page, ".row-inspector"), []);
          const closer = await placed(page.getByRole("button", { name: "Close row inspector" }));
          assert.ok(closer.topmost && closer.inWindow, `the sheet's close button: ${JSON.stringify(closer)}`);
        } else {
          // Some column of the page shows beside (or out from under) the inspector.
          const free = await page.evaluate(() => {
            const left = document.querySelector(".row-inspector").getBoundingClientRect().left;
            return [...document.querySelectorAll(".table-area .grid-header [role=columnheader][aria-label]")].filter((header) => {
              const r = header.getBoundingClientRect();
              if (r.right > left) return false;
              const hit = document.elementFromPoint((r.left + r.right) / 2, (r.top + r.bottom) / 2);
              return Boolean(hit && header.contains(hit));
            }).length;
          });
          assert.ok(free >= 1, `${free} data columns beside the inspector`);
        }

        // Edited by keys and committed with Enter, the field stays in view and keeps the focus.
        const email = inspector.getByRole("textbox", { name: "Edit email" });
        await email.click();
        await page.keyboard.press("End");
        await page.keyboard.type(".edited");
        await page.keyboard.press("Enter");
        const field = inspector.locator(".inspector-field.edited");
        await field.waitFor();
        assert.equal(await focusedLabel(page), "Edit email");
        const seen = await field.evaluate((el) => {
          const r = el.getBoundingClientRect();
          const list = el.closest(".inspector-fields").getBoundingClientRect();
          return { field: [r.top, r.bottom], list: [list.top, list.bottom] };
        });
        assert.ok(seen.field[0] >= seen.list[0] - 0.5 && seen.field[1] <= seen.list[1] + 0.5, `the edited field left the view: ${JSON.stringify(seen)}`);
        assert.equal(await inspector.getByRole("textbox", { name: "Edit email" }).inputValue(), "customer3@example.com.edited");
        await screenshot(page, `narrow-inspector-${label(arrival.size)}-${arrival.from ? "resized" : "start"}`);
        if (narrow) {
          await page.getByRole("button", { name: "Close row inspector" }).click();
          assert.equal((await placed(cell(page, 2, 1))).topmost, true, "the rows show again");
        }
        assert.deepEqual(failures, []);
      } finally {
        await close();
      }
    });
  }
});

describe("the export dialog", () => {
  for (const arrival of arrivals) {
    const at = `${label(arrival.size)} ${arrival.how}`;

    it(`keeps its action row off every field, and Tab brings the file field out whole, at ${at}`, async () => {
      const { page, failures, close } = await openAt(arrival);
      try {
        await page.getByRole("button", { name: "Export", exact: true }).click();
        const exporter = page.locator(".export-dialog");
        await exporter.locator(".export-file-input").waitFor();
        // Nothing that scrolls in the dialog shows under its action row.
        const under = await exporter.evaluate((dialog) => {
          const bar = dialog.querySelector(".export-actions").getBoundingClientRect();
          const out = [];
          for (const el of dialog.querySelectorAll("input, button, label, p")) {
            if (el.closest(".export-actions")) continue;
            let { left, top, right, bottom } = el.getBoundingClientRect();
            for (let a = el.parentElement; a && a !== dialog.parentElement; a = a.parentElement) {
              if (getComputedStyle(a).overflowY === "visible") continue;
              const c = a.getBoundingClientRect();
              top = Math.max(top, c.top);
              bottom = Math.min(bottom, c.top + a.clientHeight);
              left = Math.max(left, c.left);
              right = Math.min(right, c.left + a.clientWidth);
            }
            if (right - left < 1 || bottom - top < 1) continue;
            if (Math.min(bottom, bar.bottom) - Math.max(top, bar.top) > 0.5 && Math.min(right, bar.right) - Math.max(left, bar.left) > 0.5) {
              out.push(el.textContent.trim().slice(0, 30) || el.getAttribute("aria-label") || el.className);
            }
          }
          return out;
        });
        assert.deepEqual(under, [], "shown under the action row");

        for (let press = 0; press < 40 && !(await exporter.locator(".export-file-input").evaluate((el) => el === document.activeElement)); press++) {
          await page.keyboard.press("Tab");
        }
        const file = await placed(exporter.locator(".export-file-input"));
        const bar = await exporter.locator(".export-actions").boundingBox();
        assert.ok(file.topmost && file.inWindow && file.bottom <= bar.y + 0.5, `the focused file field: ${JSON.stringify([file, bar])}`);
        assert.deepEqual(await layoutFaults(page, ".export-dialog", ".export-actions button"), []);
        await screenshot(page, `narrow-export-${label(arrival.size)}-${arrival.from ? "resized" : "start"}`);
        assert.deepEqual(failures, []);
      } finally {
        await close();
      }
    });
  }
});

describe("the connection editor", () => {
  // Saved with its password, so that the editor's password hint is the keychain's.
  const name = "Narrow PG";
  let saved;
  before(async () => {
    if (!process.env.TESSARY_TEST_PG_PORT) return;
    const { page, close } = await openAt({ size: sizes[2] });
    saved = await savePostgres(page, name);
    await close();
  });
  after(async () => {
    if (!saved) return;
    const { page, close } = await openAt({ size: sizes[2] });
    await serviceCall(page, "delete", { id: saved.id }).catch(() => undefined);
    await close();
  });

  for (const arrival of arrivals) {
    const at = `${label(arrival.size)} ${arrival.how}`;

    it(`shows its choices and hints whole at ${at}`, async (t) => {
      if (!realHostWithPostgres(t, started.host)) return;
      const { page, failures, close } = await openAt(arrival);
      try {
        await page.getByRole("button", { name: "Manage connections" }).click();
        const manager = page.locator(".connection-manager");
        await manager.getByRole("button", { name: `Edit ${name}` }).click();
        await manager.getByRole("heading", { name: "PostgreSQL connection" }).waitFor();
        await manager.getByRole("checkbox", { name: "Over SSH" }).check();
        await manager.getByLabel("SSH authentication").selectOption("key");
        await manager.getByLabel("SSH private key path").waitFor();
        assert.equal(await manager.getByLabel("Password").getAttribute("placeholder"), "Saved in keychain · leave blank to keep");

        const cut = [];
        for (const tls of ["require", "verify-full", "disable"]) {
          await manager.getByLabel("TLS mode").selectOption(tls);
          cut.push(...(await textsCut(manager)));
        }
        assert.deepEqual([...new Set(cut)], [], "texts cut by their fields");
        assert.deepEqual(await layoutFaults(page, ".connection-manager"), []);
        await screenshot(page, `narrow-editor-${label(arrival.size)}-${arrival.from ? "resized" : "start"}`);
        assert.deepEqual(failures, []);
      } finally {
        await close();
      }
    });
  }
});

/** Placeholders and chosen options wider than the room their field gives them. */
function textsCut(scope) {
  return scope.evaluate((root) => {
    const canvas = document.createElement("canvas").getContext("2d");
    const room = (el) => {
      const style = getComputedStyle(el);
      return el.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
    };
    const width = (text, style) => {
      canvas.font = `${style.fontStyle} ${style.fontWeight} ${style.fontSize} ${style.fontFamily}`;
      return canvas.measureText(text).width;
    };
    const out = [];
    for (const input of root.querySelectorAll("input[placeholder]")) {
      if (input.offsetParent === null) continue;
      const text = input.getAttribute("placeholder");
      if (width(text, getComputedStyle(input, "::placeholder")) > room(input) + 0.5) out.push(text);
    }
    for (const select of root.querySelectorAll("select")) {
      if (select.offsetParent === null) continue;
      const text = select.selectedOptions[0]?.textContent ?? "";
      if (width(text, getComputedStyle(select)) > room(select) + 0.5) out.push(text);
    }
    return out;
  });
}

describe("the processes sheet", () => {
  it("shows every session whole and scrolls its list by keyboard, at start and after resizes", async (t) => {
    if (!realHostWithPostgres(t, started.host)) return;
    // Sessions of another client, each with a query longer than any line of the sheet.
    const long = `/* ${"a_rather_long_name_without_spaces_".repeat(4)} */`;
    const sleepers = Array.from({ length: 5 }, (_, i) =>
      spawn("psql", [...psqlArgs(), "-c", `SELECT pg_sleep(40), ${i} ${long}`], {
        env: { ...process.env, PGPASSWORD: process.env.TESSARY_TEST_PG_PASSWORD },
        stdio: "ignore",
      }),
    );
    const { page, failures, close } = await openAt({ size: sizes[0] });
    let saved;
    try {
      saved = await savePostgres(page, "Processes narrow PG");
      await connectTo(page, saved.name);
      await page.keyboard.press("Control+Period");
      const sheet = page.locator(".processes-dialog");
      await sheet.getByRole("combobox", { name: "Process scope" }).selectOption("database");
      await page.waitForFunction(() => document.querySelectorAll(".processes-dialog .process-item .process-query").length >= 5, undefined, { timeout: 15_000 });

      for (const size of [sizes[0], sizes[1], sizes[2], sizes[0]]) {
        await page.setViewportSize(size);
        const outside = await sheet.evaluate((dialog) => {
          const edge = Math.min(dialog.getBoundingClientRect().right, innerWidth);
          const out = [];
          for (const item of dialog.querySelectorAll(".process-item")) {
            const box = item.getBoundingClientRect();
            if (box.right > edge + 0.5) out.push(`an item ends at ${box.right}`);
            for (const part of item.querySelectorAll("*")) {
              const r = part.getBoundingClientRect();
              if (r.width > 0 && r.right > box.right + 0.5) out.push(`${part.textContent.trim().slice(0, 20)} ends at ${r.right} past ${box.right}`);
            }
          }
          return out;
        });
        assert.deepEqual(outside, [], `cut on the right at ${label(size)}`);

        // From the refresh button, Tab reaches the list, and the keys scroll it.
        await sheet.getByRole("button", { name: "Refresh processes" }).click();
        await page.keyboard.press("Tab");
        assert.equal(await focusedLabel(page), "Processes");
        const list = sheet.getByRole("region", { name: "Processes" });
        const overflows = await list.evaluate((el) => el.scrollHeight > el.clientHeight + 1);
        if (size.width === 360) assert.ok(overflows, "five sessions overflow the list at 360x480");
        if (overflows) {
          await page.keyboard.press("End");
          await page.waitForFunction(() => document.querySelector(".processes-dialog .process-list").scrollTop > 0);
          await page.keyboard.press("Home");
          await page.waitForFunction(() => document.querySelector(".processes-dialog .process-list").scrollTop === 0);
        }
        await screenshot(page, `narrow-processes-${label(size)}`);
      }
      assert.deepEqual(failures, []);
    } finally {
      for (const child of sleepers) child.kill();
      if (saved) await serviceCall(page, "delete", { id: saved.id }).catch(() => undefined);
      await close();
    }
  });
});
