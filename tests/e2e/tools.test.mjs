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
import { connectTo, hostAndBrowser, hostCalls, openSample, psql, psqlArgs, realHostWithPostgres, savePostgres, screenshot, screenshotsAtBothSizes, serviceCall } from "./harness.mjs";

const started = hostAndBrowser();
const here = dirname(fileURLToPath(import.meta.url));
const menu = (page, action) => page.evaluate((detail) => window.__tessary.emit("file:action", detail), action);

/** Opens a connection saved beside the page (the page lists it after a reload). */
const serviceCallSafe = (page, method, payload) => serviceCall(page, method, payload).catch(() => undefined);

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

  it("user management on an engine without user catalogs shows the message only", async () => {
    const { page, failures, close } = await openSample(started, { width: 1280 });
    try {
      await page.setViewportSize({ width: 1280, height: 800 });
      await menu(page, "tools:users");
      const dialog = page.locator(".tools-dialog");
      await dialog.getByRole("alert").filter({ hasText: "User catalogs are not available for this database" }).waitFor();
      assert.equal(await dialog.getByLabel("Role name").count(), 0);
      assert.equal(await dialog.getByRole("button", { name: /role SQL/ }).count(), 0);
      assert.equal(await dialog.getByText("Account names and privileges").count(), 0);
      await screenshotsAtBothSizes(page, "tools-users-none");
      assert.deepEqual(failures, []);
    } finally {
      await close();
    }
  });

  it("user management on PostgreSQL shows its table whole and scrolls it by keyboard at every size", async (t) => {
    if (!realHostWithPostgres(t, started.host)) return;
    const { page, failures, close } = await openSample(started, { width: 1280 });
    try {
      const saved = await savePostgres(page, "Users PG");
      await connectTo(page, saved.name);
      for (const [width, height] of [
        [1280, 800],
        [960, 680],
        [360, 480],
      ]) {
        await page.setViewportSize({ width, height });
        await menu(page, "tools:users");
        const dialog = page.locator(".tools-dialog");
        const region = dialog.getByRole("region", { name: "Users" });
        await region.locator(".users-table td").first().waitFor();
        const shape = await region.evaluate((el) => {
          const r = el.getBoundingClientRect();
          const hit = document.elementFromPoint((r.left + r.right) / 2, (r.top + r.bottom) / 2);
          return { top: r.top, bottom: r.bottom, height: r.height, topmost: Boolean(hit && el.contains(hit)), wide: el.scrollWidth > el.clientWidth };
        });
        assert.ok(shape.top >= 0 && shape.bottom <= height + 0.5 && shape.height >= 100 && shape.topmost, `the users table at ${width}: ${JSON.stringify(shape)}`);
        await screenshot(page, `tools-users-pg-${width}`);
        // The keyboard reaches the table and scrolls it.
        await dialog.getByRole("textbox", { name: "Role name" }).focus();
        for (let press = 0; press < 8 && !(await region.evaluate((el) => el === document.activeElement)); press++) await page.keyboard.press("Shift+Tab");
        assert.equal(await region.evaluate((el) => el === document.activeElement), true, `the users table takes no focus at ${width}`);
        if (shape.wide) {
          await page.keyboard.press("ArrowRight");
          await page.waitForFunction(() => document.activeElement.scrollLeft > 0);
        }
        await page.keyboard.press("Escape");
        await dialog.waitFor({ state: "detached" });
      }
      assert.deepEqual(failures, []);
    } finally {
      await close();
    }
  });

  it("the empty stash says only that nothing is stashed once the stash is on", async () => {
    const { page, failures, close } = await openSample(started, { width: 1280 });
    try {
      await page.setViewportSize({ width: 1280, height: 800 });
      const empty = page.locator(".tools-dialog .empty-small");
      await menu(page, "tools:stash");
      await empty.waitFor();
      assert.equal(await empty.innerText(), "No stashed changes. Enable stash in Settings before updating or deleting rows.");
      await page.locator(".tools-dialog").getByRole("button", { name: "Close", exact: true }).click();

      await serviceCall(page, "saveSettings", { stashEnabled: true, stashMinutes: 15 });
      await menu(page, "tools:stash");
      await page.waitForFunction(() => document.querySelector(".tools-dialog .empty-small")?.textContent === "No stashed changes.");
      await screenshotsAtBothSizes(page, "tools-stash-empty");
      assert.deepEqual(failures, []);
    } finally {
      await serviceCallSafe(page, "saveSettings", { stashEnabled: false, stashMinutes: 15 });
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
      // The token's long line wraps inside the box (nothing runs off it sideways) and every line is in sight, at both sizes.
      const area = dialog.locator("#mcp-config");
      const measure = () =>
        area.evaluate((el) => ({ wrap: getComputedStyle(el).whiteSpace, shown: el.scrollHeight <= el.clientHeight, wide: el.scrollWidth > el.clientWidth }));
      // The box takes its height after the resize has been laid out: measured once that has settled (2 s at most).
      const fits = async () => {
        let seen = await measure();
        for (let i = 0; i < 40 && !(seen.shown && !seen.wide); i++) {
          await page.waitForTimeout(50);
          seen = await measure();
        }
        return seen;
      };
      await page.setViewportSize({ width: 1280, height: 800 });
      assert.deepEqual(await fits(), { wrap: "pre-wrap", shown: true, wide: false });
      await screenshot(page, "mcp-running");
      await page.setViewportSize({ width: 360, height: 480 });
      assert.deepEqual(await fits(), { wrap: "pre-wrap", shown: true, wide: false });
      await area.scrollIntoViewIfNeeded();
      await screenshot(page, "mcp-running-360");
      await page.setViewportSize({ width: 1200, height: 760 });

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

describe("settings and the stash on the sample", () => {
  const cell = (page, row, column) => page.locator(`.grid-body [data-row="${row}"] [data-col="${column}"]`);

  it("saves the stash settings, lists a committed edit and restores it through its recovery SQL", async () => {
    const { page, calls, failures, close } = await openSample(started, { width: 1300 });
    try {
      await page.getByRole("button", { name: "Settings" }).click();
      const settings = page.locator(".settings-panel");
      const enable = settings.getByRole("checkbox", { name: "Enable stash" });
      await enable.and(page.locator(":enabled")).waitFor();
      assert.match(await settings.getByLabel("App version").innerText(), /^Tessary \d+\.\d+\.\d+ \(build .+\)$/);
      await enable.check();
      const minutes = settings.getByRole("spinbutton", { name: "Stash retention minutes" });
      const rule = settings.getByText("Enter whole minutes from 1 to 1440.");
      for (const typed of ["0", "1441", "", "-5", "2.5"]) {
        await minutes.fill(typed);
        assert.equal(await settings.getByRole("button", { name: "Save" }).isDisabled(), true, typed);
        assert.equal(await rule.isVisible(), true, `the rule shows for ${JSON.stringify(typed)}`);
        assert.equal(await minutes.getAttribute("aria-describedby"), await rule.getAttribute("id"));
      }
      await screenshotsAtBothSizes(page, "settings-minutes-rule");
      await minutes.fill("30");
      assert.equal(await rule.count(), 0);
      await screenshot(page, "settings");
      await settings.getByRole("button", { name: "Save" }).click();
      await settings.waitFor({ state: "detached" });
      assert.deepEqual(calls.filter((call) => call.method === "saveSettings").map((call) => call.payload), [{ stashEnabled: true, stashMinutes: 30 }]);

      // Saved, and read back after a reload.
      await page.reload();
      await page.locator(".titlebar-center.connection-connected").waitFor();
      await page.getByRole("button", { name: "Settings" }).click();
      await enable.and(page.locator(":enabled")).waitFor();
      assert.equal(await enable.isChecked(), true);
      assert.equal(await minutes.inputValue(), "30");
      await settings.getByRole("button", { name: "Cancel" }).click();
      await settings.waitFor({ state: "detached" });

      // A committed grid edit leaves its recovery SQL in the stash.
      const before = await cell(page, 0, 1).getAttribute("title");
      await cell(page, 0, 1).dblclick();
      const input = page.locator(".grid-body [data-stage-editor]");
      await input.fill("Stashed Name");
      await input.press("Enter");
      await page.getByRole("button", { name: "Commit pending changes" }).click();
      await page.locator(".changes-dialog").getByRole("button", { name: "Commit 1 change" }).and(page.locator(":enabled")).click();
      await page.locator(".toast", { hasText: "Executed 1 change" }).waitFor();

      await page.getByRole("button", { name: "Settings" }).click();
      await settings.getByRole("button", { name: "View stash" }).and(page.locator(":enabled")).click();
      const stash = page.locator(".tools-dialog");
      const entry = stash.getByRole("option").first();
      await entry.waitFor();
      assert.match(await entry.innerText(), /1 rows\ncommitted · expires /);
      const recovery = await stash.getByLabel("Recovery SQL").innerText();
      assert.match(recovery, /^UPDATE "main"\."customers" SET "name" = '.+' WHERE "id" = 1;/);
      await screenshot(page, "stash");
      // Each time shows on one line, its "AM" or "PM" never wrapped away from it.
      for (const [width, height] of [
        [1280, 800],
        [960, 680],
        [360, 480],
      ]) {
        await page.setViewportSize({ width, height });
        const broken = await entry.evaluate((el) => {
          const times = [];
          const walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
          for (let node = walker.nextNode(); node; node = walker.nextNode()) {
            for (const match of node.data.matchAll(/\d{1,2}:\d{2}(:\d{2})?(\s?[AP]M)?/g)) {
              const range = document.createRange();
              range.setStart(node, match.index);
              range.setEnd(node, match.index + match[0].length);
              const lines = new Set([...range.getClientRects()].filter((r) => r.width > 0).map((r) => Math.round(r.top)));
              times.push({ time: match[0], lines: lines.size });
            }
          }
          return times;
        });
        assert.ok(broken.length >= 2, JSON.stringify(broken));
        assert.deepEqual(broken.filter((t) => t.lines !== 1), [], `at ${width} px`);
      }
      await screenshot(page, "stash-360");
      await page.setViewportSize({ width: 1280, height: 800 });
      await stash.getByRole("button", { name: "Open recovery SQL" }).click();
      await stash.waitFor({ state: "detached" });

      // The tab runs the whole script in the execute mode, after the confirmation.
      const tab = page.locator(".query-tab:not([hidden])");
      assert.equal(await tab.getByRole("combobox", { name: "Query execution mode" }).inputValue(), "execute");
      await tab.getByRole("textbox", { name: "SQL editor" }).click();
      await tab.getByRole("button", { name: "Run query" }).click();
      const confirm = page.getByRole("dialog", { name: "Execute this statement?" });
      assert.equal((await confirm.locator(".confirm-sql").innerText()).trim(), recovery.trim());
      await confirm.getByRole("button", { name: "Execute statement" }).click();
      await tab.getByRole("status").filter({ hasText: "Statement completed" }).waitFor();

      await page.locator(".workspace-tab", { hasText: "customers" }).getByRole("button").first().click();
      await page.getByRole("button", { name: "Refresh results" }).click();
      await page.locator(".results-count .count-text").waitFor();
      await page.waitForFunction(
        ([selector, want]) => document.querySelector(selector)?.getAttribute("title") === want,
        ['.grid-body [data-row="0"] [data-col="1"]', before],
      );
      assert.deepEqual(failures, []);
    } finally {
      await serviceCallSafe(page, "saveSettings", { stashEnabled: false, stashMinutes: 15 });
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

  it("lists a function, asks before dropping edits, and saves a new body", async (t) => {
    if (!realHostWithPostgres(t, started.host)) return;
    const { page, failures, close } = await openSample(started, { width: 1300 });
    const name = `add_${Date.now()}`;
    const wide = `add_total_${Date.now()}`;
    try {
      psql(`CREATE FUNCTION public.${name}(x integer) RETURNS integer LANGUAGE sql AS $$ SELECT x + 1 $$`);
      psql(
        `CREATE FUNCTION public.${wide}(first_amount numeric, second_amount numeric, rounding_mode text) RETURNS numeric LANGUAGE sql AS $$ SELECT first_amount + second_amount $$`,
      );
      const saved = await savePostgres(page, "Routines PG");
      await connectTo(page, saved.name);
      const item = page.locator(".routine-item", { hasText: name });
      await item.waitFor();
      assert.equal(await item.getAttribute("title"), `function: ${name}(x integer)`);
      // A long argument list gives way before the routine's name is cut.
      const long = page.locator(".routine-item", { hasText: wide });
      await long.scrollIntoViewIfNeeded();
      const room = () =>
        long.evaluate((el) => {
          const [name, args] = [el.querySelector(".routine-name"), el.querySelector("small")];
          return { nameCut: name.scrollWidth > name.clientWidth, argsCut: args.scrollWidth > args.clientWidth, argsWidth: args.getBoundingClientRect().width };
        });
      await page.setViewportSize({ width: 1300, height: 800 });
      const wideRoom = await room();
      assert.deepEqual([wideRoom.nameCut, wideRoom.argsCut], [false, true], "the whole name beside cut arguments");
      await screenshot(page, "routine-names-1280");
      // Narrowed to 360 px the window hides its floating sidebar until it is asked for.
      await page.setViewportSize({ width: 360, height: 480 });
      await page.locator(".sidebar[hidden]").waitFor({ state: "attached" });
      await page.getByRole("button", { name: "Toggle sidebar" }).click();
      await long.scrollIntoViewIfNeeded();
      // Too narrow for this name: the arguments have given up all their room before it is cut.
      const narrow = await room();
      assert.ok(narrow.argsCut && (!narrow.nameCut || narrow.argsWidth < 1), JSON.stringify(narrow));
      await screenshot(page, "routine-names-360");
      await page.setViewportSize({ width: 1300, height: 760 });
      await item.click();
      const sheet = page.locator(".routine-panel");
      await sheet.getByRole("textbox", { name: "Function definition" }).waitFor();
      assert.match(await sheet.getByRole("textbox", { name: "Function definition" }).innerText(), /SELECT x \+ 1/);
      const gap = await sheet.evaluate((el) => el.querySelector(".routine-code").getBoundingClientRect().top - el.querySelector(".dialog-description").getBoundingClientRect().bottom);
      assert.ok(gap >= 10, `the subtitle sits ${gap} px above the code box`);

      await sheet.getByRole("button", { name: "Edit", exact: true }).click();
      const code = sheet.getByRole("textbox", { name: "Function definition editor" });
      await code.waitFor();
      assert.equal(await sheet.getByRole("button", { name: "Save" }).isDisabled(), true);
      const definition = await code.innerText();
      await code.click();
      await page.keyboard.press("Control+A");
      await page.keyboard.insertText(definition.replace("x + 1", "x + 2"));
      await screenshot(page, "routine-editing");

      await page.keyboard.press("Escape");
      const prompt = page.getByRole("dialog", { name: "Discard unsaved function edits?" });
      await prompt.waitFor();
      // The prompt opens on "Keep editing", which Enter takes.
      await page.waitForFunction(() => document.activeElement?.textContent === "Keep editing");
      await page.keyboard.press("Enter");
      await prompt.waitFor({ state: "detached" });
      // Back in the text, where Mod+S saves at once, and the workspace's commit key does not see it.
      await page.waitForFunction(() => document.activeElement?.getAttribute("aria-label") === "Function definition editor", null, { timeout: 5_000 });
      await page.keyboard.press("Control+s");
      await sheet.waitFor({ state: "detached", timeout: 20_000 });
      assert.deepEqual(psql(`SELECT public.${name}(1)`), [["3"]]);
      assert.equal(await page.locator(".changes-dialog").count(), 0);
      assert.deepEqual(failures, []);
    } finally {
      psql(`DROP FUNCTION IF EXISTS public.${name}(integer)`);
      psql(`DROP FUNCTION IF EXISTS public.${wide}(numeric, numeric, text)`);
      await close();
    }
  });
});
