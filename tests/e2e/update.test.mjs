// The update notice over the real check: the test host looks for the release manifest on a
// loopback HTTPS server of this file, with a CA made here.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdtemp, readFile, rm, writeFile } from "node:fs/promises";
import { createServer } from "node:https";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { desktopSeen, hostAndBrowser, openPage, openSample, screenshot, scriptDesktop } from "./harness.mjs";

const started = hostAndBrowser();
// A first start: no saved connection, so the connection manager fills the window.
const fresh = hostAndBrowser({ sample: false });
const release = { dir: "", server: undefined, origin: "", hits: 0, version: "9.9.9" };

before(async () => {
  release.dir = await mkdtemp(join(tmpdir(), "tessary-release-"));
  const at = (name) => join(release.dir, name);
  const openssl = (...args) => execFileSync("openssl", args, { cwd: release.dir, stdio: "ignore" });
  const ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"];
  openssl("req", "-x509", ...ec, "-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj", "/CN=Release test CA");
  openssl("req", ...ec, "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=127.0.0.1");
  await writeFile(at("san.ext"), "subjectAltName=IP:127.0.0.1\n");
  openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial", "-out", "server.pem", "-days", "2", "-extfile", "san.ext");
  release.server = createServer({ key: await readFile(at("server.key")), cert: await readFile(at("server.pem")) }, (req, res) => {
    if (req.url !== "/api/releases/latest") {
      res.writeHead(404).end();
      return;
    }
    release.hits++;
    const asset = { version: release.version, url: `${release.origin}/download/tessary-${release.version}.deb`, sha256: "ab".repeat(32), size: 1234 };
    res.writeHead(200, { "Content-Type": "application/json" });
    res.end(JSON.stringify({ schema: 1, publishedAt: "2026-01-01T00:00:00Z", assets: { "linux/amd64": asset } }));
  });
  await new Promise((resolve) => release.server.listen(0, "127.0.0.1", resolve));
  release.origin = `https://127.0.0.1:${release.server.address().port}`;
});

after(async () => {
  await new Promise((resolve) => (release.server ? release.server.close(resolve) : resolve()));
  await rm(release.dir, { recursive: true, force: true });
});

/** Points the host's check at the loopback manifest and loads the page afresh. */
async function pageWithRelease(host = started, open = openSample) {
  const opened = await open(host, { width: 1100 });
  await scriptDesktop(opened.page, {
    updates: { manifest: `${release.origin}/api/releases/latest`, download: release.origin, ca: join(release.dir, "ca.pem") },
  });
  const hits = release.hits;
  await opened.page.reload();
  return { ...opened, hits };
}

describe("update notice", () => {
  it("offers a newer release once per page load and opens its download", async () => {
    const { page, failures, close, hits } = await pageWithRelease();
    try {
      const notice = page.getByRole("dialog", { name: "Tessary update available" });
      await notice.waitFor({ timeout: 15_000 });
      assert.match(await notice.innerText(), /Version 9\.9\.9 is available\. You’re using \d+\.\d+\.\d+\. Download the update, then save your work before running the installer\./);
      await screenshot(page, "update-notice");
      assert.equal(release.hits - hits, 1);
      await notice.getByRole("button", { name: "Download update" }).click();
      await notice.waitFor({ state: "detached" });
      assert.deepEqual((await desktopSeen(page)).opened.at(-1), `${release.origin}/download/tessary-9.9.9.deb`);
      assert.deepEqual(failures, []);
    } finally {
      await close();
    }
  });

  it("dims everything behind it, the full-window connection manager too, and downloads by its primary button", async () => {
    const { page, failures, close } = await pageWithRelease(fresh, openPage);
    try {
      const notice = page.getByRole("dialog", { name: "Tessary update available" });
      await notice.waitFor({ timeout: 15_000 });
      await page.locator(".connection-manager").waitFor();
      for (const [width, height] of [
        [1280, 800],
        [360, 480],
      ]) {
        await page.setViewportSize({ width, height });
        // The notice's backdrop is the topmost thing outside the notice, above the manager.
        const top = await page.evaluate(() => document.elementFromPoint(3, 3)?.className ?? "");
        assert.match(top, /dialog-overlay/);
        assert.equal(await page.evaluate(() => getComputedStyle(document.elementFromPoint(3, 3)).backgroundColor), "rgba(0, 0, 0, 0.467)");
        await screenshot(page, `update-notice-over-manager-${width}`);
      }
      const download = notice.getByRole("button", { name: "Download update" });
      const primary = "rgb(10, 132, 255)";
      assert.equal(await download.evaluate((el) => getComputedStyle(el).backgroundColor), primary);
      assert.notEqual(await notice.getByRole("button", { name: "Later" }).evaluate((el) => getComputedStyle(el).backgroundColor), primary);
      await download.hover();
      assert.match(await download.evaluate((el) => getComputedStyle(el).backgroundColor), /^rgb\((\d+), (\d+), 255\)$/);
      await download.click();
      await notice.waitFor({ state: "detached" });
      assert.deepEqual(failures, []);
    } finally {
      await close();
    }
  });

  it("stays away after Later, and says nothing when the release is not newer", async () => {
    const { page, close } = await pageWithRelease();
    try {
      const notice = page.getByRole("dialog", { name: "Tessary update available" });
      await notice.getByRole("button", { name: "Later" }).click();
      await notice.waitFor({ state: "detached" });
      release.version = "0.0.1";
      const hits = release.hits;
      await page.reload();
      await page.locator(".titlebar-center.connection-connected").waitFor();
      for (let i = 0; i < 100 && release.hits === hits; i++) await page.waitForTimeout(50);
      assert.equal(release.hits, hits + 1);
      await page.waitForTimeout(200);
      assert.equal(await notice.count(), 0);
    } finally {
      release.version = "9.9.9";
      await close();
    }
  });
});
