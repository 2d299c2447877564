// The change review, the structure view and the index view over the sample database, and over
// a PostgreSQL test server on the real host.
import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { cell, editCell, hostAndBrowser, openSample, realHostWithPostgres, savePostgres, screenshot, serviceCall } from "./harness.mjs";

const started = hostAndBrowser();

/** The workspace on the sample's customers, with the answers of traced calls recorded too. */
async function openWorkspace(width = 1280) {
  const opened = await openSample(started, { width });
  const traced = [];
  opened.page.on("response", async (response) => {
    if (!response.url().endsWith("/__tessary/call")) return;
    const { method, args } = JSON.parse(response.request().postData() ?? "{}");
    if (method !== "TracedCall") return;
    const answer = await response.json().catch(() => ({}));
    traced.push({ method: args[0], payload: JSON.parse(args[1] || "{}"), answer });
  });
  await opened.page.locator(".results-count .count-text").waitFor();
  return { ...opened, traced };
}

const called = (traced, method) => traced.filter((call) => call.method === method);
const dialog = (page) => page.locator(".changes-dialog");

describe("change review on the sample", () => {
  it("previews an edit without committing, commits it with Mod+S, and the value survives a reload", async () => {
    const { page, failures, traced, close } = await openWorkspace();
    try {
      await editCell(page, 0, 1, "Zed Review");
      await page.getByRole("button", { name: "View pending SQL" }).click();
      await dialog(page).locator(".dialog-title", { hasText: "Pending changes" }).waitFor();
      assert.equal(await dialog(page).locator(".pending-count").innerText(), "1");
      const item = dialog(page).locator(".pending-item");
      await item.locator(".pending-snippet", { hasText: 'UPDATE "main"."customers" SET "name" = \'Zed Review\'' }).waitFor();
      await item.locator("summary").click();
      assert.match(await item.locator(".sql-preview").first().innerText(), /^UPDATE "main"\."customers" SET "name" = 'Zed Review' WHERE "id" = 1 AND /);
      assert.equal(await item.locator(".change-kind").innerText(), "Update");
      assert.equal(await dialog(page).getByRole("button", { name: "Commit 1 change" }).isEnabled(), true);
      await screenshot(page, "review-pending");
      assert.deepEqual(called(traced, "applyChanges"), []);

      await page.keyboard.press("Escape");
      await dialog(page).waitFor({ state: "detached" });
      assert.equal(await page.locator(".pending-bar").innerText().then((t) => /1 pending change/.test(t)), true);
      assert.deepEqual(called(traced, "applyChanges"), []);

      await page.keyboard.press("Control+S");
      await page.locator(".toast", { hasText: "Executed 1 change" }).waitFor();
      await dialog(page).waitFor({ state: "detached" });
      const [commit] = called(traced, "applyChanges");
      assert.equal(commit.payload.changes.length, 1);
      assert.match(commit.payload.requestId, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
      assert.equal(commit.answer.result, 1);
      const preview = called(traced, "previewChanges").at(-1);
      assert.match(preview.answer.result[0].preview, /^UPDATE "main"\."customers" SET "name" = 'Zed Review'/);
      await page.locator(".pending-bar").waitFor({ state: "detached" });

      await page.reload();
      await page.locator(".results-count .count-text").waitFor();
      assert.equal(await cell(page, 0, 1).innerText(), "Zed Review");
      assert.deepEqual(failures, []);
    } finally {
      await close();
    }
  });

  it("a failed preview shows its message and disables Commit", async () => {
    const { page, failures, traced, close } = await openWorkspace();
    try {
      await editCell(page, 1, 1, "Never Sent");
      await serviceCall(page, "disconnect", { id: "sample" });
      await page.getByRole("button", { name: "Commit pending changes" }).click();
      await dialog(page).locator(".dialog-title", { hasText: "Commit changes" }).waitFor();
      const alert = dialog(page).getByRole("alert");
      await alert.waitFor();
      assert.equal(await alert.innerText(), "connection is disconnected; reconnect to continue");
      assert.equal(await dialog(page).getByRole("button", { name: "Commit 1 change" }).isDisabled(), true);
      assert.equal(await dialog(page).locator(".pending-snippet").innerText(), "Preview unavailable");
      await screenshot(page, "review-preview-failed");
      assert.deepEqual(called(traced, "applyChanges"), []);
      assert.deepEqual(failures, []);
    } finally {
      await serviceCall(page, "reconnect", { id: "sample" }).catch(() => undefined);
      await close();
    }
  });

  it("a staged column rename blocks index actions; the primary key cannot be dropped", async () => {
    const { page, failures, close } = await openWorkspace();
    try {
      await page.getByRole("button", { name: "Indexes", exact: true }).click();
      const view = page.locator(".indexes-view");
      const primary = view.locator(".index-row", { hasText: "Primary key" }).first();
      await primary.waitFor();
      assert.equal(await primary.getByRole("button", { name: /^Drop index/ }).count(), 0);
      await view.getByRole("button", { name: "Create index" }).click();
      const create = page.locator(".index-create-dialog");
      assert.equal(await create.getByLabel("Index name").getAttribute("placeholder"), "customers_id_idx");
      await screenshot(page, "indexes-create");
      await create.getByRole("button", { name: "Cancel" }).click();
      await create.waitFor({ state: "detached" });

      await page.getByRole("button", { name: "Structure", exact: true }).click();
      const structure = page.locator(".structure-view");
      assert.equal(await structure.getByLabel("Type of plan").isDisabled(), true);
      const rename = structure.getByLabel("Rename column plan");
      await rename.fill("tier");
      await rename.press("Enter");
      await structure.locator("tr.structure-changed").waitFor();
      await screenshot(page, "structure-staged");

      await page.getByRole("button", { name: "Indexes", exact: true }).click();
      await view.getByText("Commit or discard table and column changes before changing indexes.").waitFor();
      assert.equal(await view.getByRole("button", { name: "Create index" }).isDisabled(), true);

      await page.getByRole("button", { name: "View pending SQL" }).click();
      await dialog(page).locator(".pending-item .change-kind", { hasText: "Rename column" }).waitFor();
      await dialog(page).getByRole("button", { name: "Discard all" }).click();
      await dialog(page).getByText("No pending changes.").waitFor();
      assert.deepEqual(failures, []);
    } finally {
      await close();
    }
  });
});

describe("indexes on PostgreSQL", () => {
  it("protects the primary key, proposes names, refuses taken ones and waits for column changes", async (t) => {
    if (!realHostWithPostgres(t, started.host)) return;
    const { page, failures, close } = await openWorkspace();
    try {
      const saved = await savePostgres(page, "Index review");
      const table = `review_${Date.now()}`;
      for (const sql of [
        `CREATE TABLE public.${table} (id serial PRIMARY KEY, code text UNIQUE, status text, total text)`,
        `CREATE INDEX ${table}_status_idx ON public.${table} (status)`,
      ]) {
        await serviceCall(page, "query", { id: saved.id, schema: "public", sql, execute: true, pageSize: 100 });
      }
      await page.reload();
      await page.locator(".titlebar-center.connection-connected").waitFor();
      await page.getByRole("button", { name: "Manage connections" }).click();
      await page.locator(".connection-card", { hasText: saved.name }).click();
      await page.locator(".titlebar-center.connection-connected", { hasText: saved.name }).waitFor({ timeout: 20_000 });
      await page.locator(".tree-item", { hasText: new RegExp(`^${table}$`) }).click();
      await page.getByRole("button", { name: "Indexes", exact: true }).click();

      const view = page.locator(".indexes-view");
      const primary = view.locator(".index-row", { hasText: `${table}_pkey` });
      await primary.waitFor();
      assert.match(await primary.innerText(), /Primary key/);
      assert.equal(await primary.getByRole("button", { name: /^Drop index/ }).count(), 0);
      assert.equal(await view.getByRole("button", { name: `Drop index ${table}_code_key` }).count(), 0);
      assert.equal(await view.getByRole("button", { name: `Drop index ${table}_status_idx` }).isEnabled(), true);
      await screenshot(page, "indexes-postgres");

      await view.getByRole("button", { name: "Create index" }).click();
      const create = page.locator(".index-create-dialog");
      const name = create.getByLabel("Index name");
      await create.getByLabel("Index column 1", { exact: true }).selectOption("status");
      assert.equal(await name.getAttribute("placeholder"), `${table}_status_idx`);
      assert.equal(await create.getByRole("button", { name: "Stage index" }).isDisabled(), true);
      await create.getByText("An index with this name already exists or is staged.").waitFor();
      await create.getByLabel("Index column 1", { exact: true }).selectOption("total");
      assert.equal(await name.getAttribute("placeholder"), `${table}_total_idx`);
      await create.getByRole("button", { name: "Stage index" }).click();
      await create.waitFor({ state: "detached" });
      await view.locator(".index-row", { hasText: "Create staged" }).waitFor();
      await view.getByRole("button", { name: `Undo index change ${table}_total_idx` }).click();

      await page.getByRole("button", { name: "Structure", exact: true }).click();
      const type = page.locator(".structure-view").getByLabel("Type of total");
      await type.fill("numeric");
      await type.press("Enter");
      await page.getByRole("button", { name: "Indexes", exact: true }).click();
      await view.getByText("Commit or discard table and column changes before changing indexes.").waitFor();
      assert.equal(await view.getByRole("button", { name: "Create index" }).isDisabled(), true);
      assert.equal(await view.getByRole("button", { name: `Drop index ${table}_status_idx` }).isDisabled(), true);
      await screenshot(page, "indexes-postgres-blocked");
      assert.deepEqual(failures, []);
    } finally {
      await close();
    }
  });
});
