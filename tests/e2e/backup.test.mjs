// Complete backups through the page: a SQLite file into a folder chosen in the scripted dialog,
// and a PostgreSQL dump uploaded to the S3 test server, retried after a failed upload.
import assert from "node:assert/strict";
import { mkdtemp, readdir, readFile, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { gunzipSync } from "node:zlib";
import { after, before, describe, it } from "node:test";
import { hostAndBrowser, openSample, realHostWith, realHostWithPostgres, savePostgres, screenshot, scriptDesktop, serviceCall } from "./harness.mjs";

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
