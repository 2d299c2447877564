// Complete backups through the page: a SQLite file into a folder chosen in the scripted dialog,
// and a PostgreSQL dump uploaded to the S3 test server, retried after a failed upload.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { mkdtemp, readdir, readFile, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { gunzipSync } from "node:zlib";
import { after, before, describe, it } from "node:test";
import {
  hostAndBrowser,
  openSample,
  psql,
  psqlArgs,
  realHostWith,
  realHostWithPostgres,
  savePostgres,
  screenshot,
  scriptDesktop,
  serviceCall,
} from "./harness.mjs";

const started = hostAndBrowser();
let folder;
before(async () => {
  folder = await mkdtemp(join(tmpdir(), "tessary-e2e-backup-"));
});
after(() => rm(folder, { recursive: true, force: true }));

const panel = (page) => page.getByRole("dialog", { name: "Back up database" });
const status = (page) => panel(page).locator(".backup-status strong");

/** The Tools menu's "Back Up Database…", as the shell sends it. */
async function openBackup(page) {
  await page.evaluate(() => window.dispatchEvent(new CustomEvent("tessary:file", { detail: "tools:backup" })));
  await panel(page).waitFor();
  await page.waitForFunction(() => !document.body.textContent.includes("Loading saved destination…"));
}

const field = (page, label) => panel(page).locator("label", { has: page.locator(`span:text-is("${label}")`) }).locator("input, select");

async function filesUnder(dir) {
  const out = [];
  for (const entry of await readdir(dir, { withFileTypes: true, recursive: true })) {
    if (entry.isFile()) out.push(join(entry.parentPath ?? entry.path, entry.name));
  }
  return out;
}

describe("backups", () => {
  it("writes a SQLite backup into the chosen folder", async (t) => {
    const { page, failures, close } = await openSample(started, { width: 1280 });
    try {
      await openBackup(page);
      assert.match(await panel(page).innerText(), /Creates a consistent VACUUM INTO snapshot\./);
      await scriptDesktop(page, { dialogs: [folder] });
      await panel(page).getByRole("button", { name: "Choose…" }).click();
      await page.waitForFunction((wanted) => [...document.querySelectorAll("input")].some((input) => input.value === wanted), folder);
      await panel(page).getByRole("button", { name: "Back up", exact: true }).click();
      await status(page).filter({ hasText: "Backup saved locally" }).waitFor({ timeout: 30_000 });
      assert.match(await panel(page).locator(".backup-status-size").innerText(), /^\d+\.\d\d MiB$/);
      assert.match(await panel(page).innerText(), /Choose the S3 destination above to upload this archive\./);
      await screenshot(page, "backup-sqlite");
      const [file] = (await readdir(folder)).filter((name) => name.endsWith(".sqlite.gz"));
      assert.ok(file, "a .sqlite.gz file in the folder");
      assert.equal(gunzipSync(await readFile(join(folder, file))).subarray(0, 16).toString("latin1"), "SQLite format 3\0");
      assert.deepEqual(failures, []);
    } finally {
      await close();
    }
  });

  it("shows a running dump's activity and keeps the main button primary", async (t) => {
    if (!realHostWithPostgres(t, started.host)) return;
    const table = `backup_hold_${Date.now()}`;
    psql(`CREATE TABLE public.${table} (id integer)`);
    // Another session holds the table, so the dump waits at its lock until the test lets it go.
    const holder = spawn("psql", [...psqlArgs(), "-v", "ON_ERROR_STOP=1"], {
      env: { ...process.env, PGPASSWORD: process.env.TESSARY_TEST_PG_PASSWORD },
      stdio: ["pipe", "pipe", "inherit"],
    });
    const holderDone = new Promise((resolve) => holder.once("exit", resolve));
    const { page, failures, close } = await openSample(started, { width: 1280 });
    try {
      holder.stdin.write(`BEGIN;\nLOCK TABLE public.${table} IN ACCESS EXCLUSIVE MODE;\nSELECT 'held';\n`);
      await new Promise((resolve) => holder.stdout.on("data", (chunk) => String(chunk).includes("held") && resolve()));
      const saved = await savePostgres(page, "Held PG");
      await page.reload();
      await page.locator(".titlebar-center.connection-connected").waitFor();
      await page.getByRole("button", { name: "Manage connections" }).click();
      await page.locator(".connection-card", { hasText: saved.name }).click();
      await page.locator(".titlebar-center.connection-connected", { hasText: saved.name }).waitFor({ timeout: 20_000 });
      await page.setViewportSize({ width: 1280, height: 800 });
      await openBackup(page);
      await field(page, "Local backup folder").fill(folder);
      const main = panel(page).getByRole("button", { name: "Back up", exact: true });
      const primary = "rgb(10, 132, 255)";
      const background = (locator) => locator.evaluate((el) => getComputedStyle(el).backgroundColor);
      assert.equal(await background(main), primary);
      // Space between the fields and what follows them.
      const grid = await panel(page).locator(".backup-grid").boundingBox();
      const remember = await panel(page).locator(".backup-check").boundingBox();
      assert.ok(remember.y - (grid.y + grid.height) >= 12, "the remember box sits apart from the fields");
      // Started in a small window, the job's status comes into sight below the fields.
      await page.setViewportSize({ width: 360, height: 480 });
      await main.click();

      // While the dump waits and runs: a busy indicator and the bytes written so far.
      await status(page).filter({ hasText: "Creating local gzip backup…" }).waitFor();
      await panel(page).getByRole("img", { name: "Working" }).waitFor();
      assert.match(await panel(page).locator(".backup-written").innerText(), /^\d+\.\d\d MiB written$/);
      assert.equal(await main.isDisabled(), true);
      assert.equal(await background(main), primary, "the disabled main button keeps its colour");
      const box = await panel(page).locator(".backup-status").boundingBox();
      assert.ok(box.y >= 0 && box.y + box.height <= 480, `the status is in sight: ${JSON.stringify(box)}`);
      await screenshot(page, "backup-running-360");
      await page.setViewportSize({ width: 1280, height: 800 });
      await screenshot(page, "backup-running-1280");

      // Cancelled while it waits: the partial file is gone, so the status names no file.
      await panel(page).getByRole("button", { name: "Cancel backup" }).click();
      await status(page).filter({ hasText: "Backup cancelled" }).waitFor({ timeout: 30_000 });
      const box0 = await panel(page).locator(".backup-status").innerText();
      assert.ok(!box0.includes(folder), `the status still names the removed file: ${box0}`);
      await main.click();
      await status(page).filter({ hasText: "Creating local gzip backup…" }).waitFor();

      holder.stdin.end("COMMIT;\n");
      await status(page).filter({ hasText: "Backup saved locally" }).waitFor({ timeout: 60_000 });
      assert.equal(await panel(page).getByRole("img", { name: "Working" }).count(), 0);
      assert.equal(await panel(page).locator(".backup-written").count(), 0);
      // A job exists now: the main button, hovered where it was clicked, is still the primary one.
      await main.hover();
      assert.match(await background(main), /^rgb\((\d+), (\d+), 255\)$/);
      await screenshot(page, "backup-done-1280");
      assert.deepEqual(failures, []);
    } finally {
      holder.stdin.end();
      await holderDone;
      psql(`DROP TABLE IF EXISTS public.${table}`);
      await close();
    }
  });

  it("uploads a PostgreSQL backup to S3 after a failed upload", async (t) => {
    if (!realHostWithPostgres(t, started.host)) return;
    const env = process.env;
    const { page, failures, close } = await openSample(started, { width: 1280 });
    try {
      if (!realHostWith(t, started.host, { name: "S3", portVariable: "TESSARY_TEST_S3_ENDPOINT", script: "s3" })) return;
      const saved = await savePostgres(page, "Backed up");
      await page.reload();
      await page.locator(".titlebar-center.connection-connected").waitFor();
      await page.getByRole("button", { name: "Manage connections" }).click();
      await page.locator(".connection-card", { hasText: saved.name }).click();
      await page.locator(".titlebar-center.connection-connected", { hasText: saved.name }).waitFor({ timeout: 20_000 });
      await openBackup(page);
      await field(page, "Destination").selectOption("s3");
      await field(page, "Local backup folder").fill(folder);
      await field(page, "S3 bucket").fill("no-such-bucket");
      await field(page, "S3-compatible endpoint (optional)").fill(`${env.TESSARY_TEST_S3_ENDPOINT}/`);
      await field(page, "Authentication").selectOption("keys");
      await field(page, "Access key ID").fill(env.TESSARY_TEST_S3_ACCESS_KEY);
      const upload = panel(page).getByRole("button", { name: "Back up & upload" });
      assert.equal(await upload.isDisabled(), true);
      await field(page, "Secret access key").fill(env.TESSARY_TEST_S3_SECRET_KEY);
      await upload.click();
      await status(page).filter({ hasText: "Upload failed, local backup kept" }).waitFor({ timeout: 60_000 });
      // The destination was remembered with its keys: the retry uses them for the same endpoint.
      assert.equal(await field(page, "Authentication").inputValue(), "saved");
      await field(page, "S3 bucket").fill(env.TESSARY_TEST_S3_BUCKET);
      await field(page, "S3-compatible endpoint (optional)").fill(env.TESSARY_TEST_S3_ENDPOINT);
      await panel(page).getByRole("button", { name: "Retry upload" }).click();
      await status(page).filter({ hasText: "Backup uploaded" }).waitFor({ timeout: 60_000 });
      const where = await panel(page).locator(".backup-status-size").innerText();
      assert.match(where, new RegExp(`MiB · s3://${env.TESSARY_TEST_S3_BUCKET}/tessary/.+\\.sql\\.gz$`));
      await screenshot(page, "backup-s3");
      const name = where.split("/").at(-1);
      assert.ok((await filesUnder(env.TESSARY_TEST_S3_DATA)).some((path) => path.includes(name)), `${name} stored by the S3 server`);
      const local = (await readdir(folder)).find((entry) => entry === name);
      assert.match(gunzipSync(await readFile(join(folder, local))).toString("utf8"), /PostgreSQL database dump/);
      assert.deepEqual(failures, []);
    } finally {
      await close();
    }
  });
});
