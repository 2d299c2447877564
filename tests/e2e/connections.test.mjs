import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdtemp, readFile, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { describe, it } from "node:test";
import RNCryptor from "rncryptor-node";
import { desktopSeen, hostAndBrowser, openPage, openSample, realHostWithPostgres, screenshot, screenshotsAtBothSizes, scriptDesktop } from "./harness.mjs";

// One host seeds the sample workspace, the other starts with no saved connection at all.
const withSample = hostAndBrowser();
const empty = hostAndBrowser({ sample: false });

const env = process.env;
const pg = () => ({
  host: env.TESSARY_TEST_PG_HOST,
  port: env.TESSARY_TEST_PG_PORT,
  database: env.TESSARY_TEST_PG_DATABASE,
  user: env.TESSARY_TEST_PG_USER,
  password: env.TESSARY_TEST_PG_PASSWORD,
});

/** Runs SQL on the PostgreSQL test server as the test user. */
function psql(sql) {
  const server = pg();
  execFileSync("psql", ["-h", server.host, "-p", server.port, "-U", server.user, "-d", server.database, "-X", "-q", "-v", "ON_ERROR_STOP=1", "-c", sql], {
    env: { ...env, PGPASSWORD: server.password },
    stdio: ["ignore", "ignore", "inherit"],
  });
}

/** A service call made from the page, as the page makes it; gives the whole answer. */
const serviceCall = (page, method, payload = {}) =>
  page.evaluate(
    ([name, body]) => window.boundMethods.TracedCall(name, JSON.stringify(body), "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01"),
    [method, payload],
  );

async function save(page, connection) {
  const answer = await serviceCall(page, "save", { environment: "local", ssl: "disable", ...connection });
  if (answer.error) throw new Error(answer.error);
  return answer.result;
}

/** Skips a test whose service method has not been built into this program yet. */
async function needsMethod(t, page, method) {
  const answer = await serviceCall(page, method, {});
  if (answer.error === "unknown operation") {
    t.skip(`the service has no "${method}" yet`);
    return false;
  }
  return true;
}

const pgConnection = (name) => {
  const server = pg();
  return { name, driver: "postgres", host: server.host, port: Number(server.port), database: server.database, username: server.user, password: server.password };
};

const manager = (page) => page.locator(".connection-manager");
const card = (page, name) => page.locator(".connection-card-row", { has: page.locator(".card-title", { hasText: new RegExp(`^${name}$`) }) });
const field = (page, label) => manager(page).getByLabel(label, { exact: true });
const lastCall = (calls, method) => calls.filter((call) => call.method === method).at(-1);

async function openManager(page) {
  await page.getByRole("button", { name: "Manage connections" }).click();
  await manager(page).waitFor();
}

async function chooseEngine(page, name) {
  await manager(page).getByRole("button", { name, exact: true }).click();
  await manager(page).getByRole("heading", { name: `${name} connection` }).waitFor();
}

describe("no saved connection", () => {
  it("the manager is the whole screen and cannot be dismissed", async () => {
    const { page, failures, close } = await openPage(empty, { width: 1000 });
    try {
      await manager(page).getByText("No connections yet.").waitFor();
      assert.equal(await page.locator(".titlebar").count(), 0);
      assert.equal(await manager(page).getByRole("button", { name: "Close dialog" }).count(), 0);
      assert.equal(await page.locator(".app").getAttribute("class"), "app connections-required");
      await page.keyboard.press("Escape");
      await page.mouse.click(5, 700);
      assert.equal(await manager(page).isVisible(), true);
      await screenshot(page, "connections-required-1000");
      await page.setViewportSize({ width: 650, height: 760 });
      await screenshot(page, "connections-required-650");
      assert.deepEqual(failures, []);
    } finally {
      await close();
    }
  });

  it("creates a SQLite connection through the file dialog and opens it", async (t) => {
    if (empty.host.standIn) return t.skip("needs the real test host");
    const folder = await mkdtemp(join(tmpdir(), "tessary-e2e-sqlite-"));
    const file = join(folder, "notes.db");
    execFileSync("/usr/bin/python3", [
      "-c",
      "import sqlite3,sys; c=sqlite3.connect(sys.argv[1]); c.execute('create table notes(id integer primary key, body text)'); c.execute(\"insert into notes(body) values ('first note')\"); c.commit()",
      file,
    ]);
    const { page, calls, close } = await openPage(empty, { width: 1000 });
    try {
      await manager(page).getByRole("button", { name: "New", exact: true }).click();
      await manager(page).getByRole("heading", { name: "New connection" }).waitFor();
      await screenshot(page, "connections-chooser-1000");
      await chooseEngine(page, "SQLite");
      for (const hidden of ["Host", "Port", "Username", "Password", "TLS mode", "Over SSH"]) {
        assert.equal(await field(page, hidden).count(), 0, `${hidden} is hidden for SQLite`);
      }
      assert.equal(await field(page, "Database file path").inputValue(), "");
      await scriptDesktop(page, { dialogs: [file] });
      await manager(page).getByRole("button", { name: "Choose database file…" }).click();
      await page.waitForFunction((path) => [...document.querySelectorAll(".connection-manager input")].some((input) => input.value === path), file);
      const seen = await desktopSeen(page);
      assert.equal(seen.dialogs.at(-1).title, "Open database file");
      await field(page, "Connection name").fill("Notes");
      await field(page, "Open read-only").check();
      await screenshot(page, "connections-editor-sqlite");
      await field(page, "Connection name").press("Enter");
      await card(page, "Notes").waitFor();
      assert.equal(await card(page, "Notes").locator(".card-line").innerText(), `SQLite · ${file}`);
      const saved = lastCall(calls, "save").payload;
      assert.equal(saved.database, file);
      assert.equal(saved.readOnly, true);
      assert.equal(saved.ssh, undefined);
      await card(page, "Notes").locator(".connection-card").click();
      await page.locator(".titlebar-center.connection-connected", { hasText: "Notes" }).waitFor({ timeout: 20_000 });
      await page.locator('[role="cell"]', { hasText: "first note" }).first().waitFor();
    } finally {
      await close();
      await rm(folder, { recursive: true, force: true });
    }
  });
});

describe("PostgreSQL from the page", () => {
  it("creates, tests, opens, edits and deletes a connection", async (t) => {
    if (!realHostWithPostgres(t, withSample.host)) return;
    psql("DROP TABLE IF EXISTS manager_items; CREATE TABLE manager_items(id serial primary key, label text); INSERT INTO manager_items(label) VALUES ('made by the manager test');");
    const server = pg();
    const { page, calls, failures, close } = await openSample(withSample, { width: 1000 });
    try {
      await openManager(page);
      assert.equal(await manager(page).getByRole("button", { name: "Close dialog" }).count(), 1);
      await manager(page).getByRole("button", { name: "New", exact: true }).click();
      const tiles = await manager(page).locator(".engine-tile").allInnerTexts();
      assert.deepEqual(tiles, ["ClickHouse", "DuckDB", "MongoDB", "MySQL", "PostgreSQL", "Redis", "SQLite"].filter((name) => tiles.includes(name)));
      assert.ok(tiles.includes("PostgreSQL"));
      await chooseEngine(page, "PostgreSQL");
      assert.equal(await field(page, "Connection name").evaluate((el) => el === document.activeElement), true);
      assert.equal(await field(page, "Host").inputValue(), "localhost");
      assert.equal(await field(page, "Port").inputValue(), "5432");
      assert.equal(await field(page, "Database").inputValue(), "postgres");
      assert.equal(await field(page, "Username").inputValue(), "postgres");
      assert.equal(await field(page, "TLS mode").inputValue(), "disable");
      assert.equal(await field(page, "Password").getAttribute("placeholder"), "Database password");
      assert.equal(await manager(page).locator(".credentials-note").textContent(), " Credentials stay on this device.");

      await field(page, "Connection name").fill("Manager PG");
      await field(page, "Host").fill(server.host);
      await field(page, "Port").fill(server.port);
      await field(page, "Database").fill(server.database);
      await field(page, "Username").fill(server.user);
      await field(page, "Password").fill(server.password);
      await manager(page).getByRole("radio", { name: "Blue" }).check();
      await manager(page).getByRole("button", { name: "Test connection" }).click();
      const success = manager(page).getByRole("status");
      await success.waitFor({ timeout: 20_000 });
      assert.equal(await success.textContent(), " Connection successful");
      await screenshot(page, "connections-editor-tested");
      // Any edit takes the success back.
      await field(page, "Connection name").fill("Manager PG ");
      assert.equal(await success.count(), 0);
      await field(page, "Connection name").fill("Manager PG");
      await manager(page).getByRole("button", { name: "Save connection" }).click();
      await card(page, "Manager PG").waitFor();
      assert.equal(await card(page, "Manager PG").locator(".card-line").innerText(), `${server.host}:${server.port} / ${server.database}`);
      const saved = lastCall(calls, "save").payload;
      assert.equal(saved.password, server.password);
      assert.equal(saved.color, "#005b96");
      assert.equal(saved.id, "");

      // Opening it browses its tables.
      await card(page, "Manager PG").locator(".connection-card").click();
      await page.locator(".titlebar-center.connection-connected", { hasText: "Manager PG" }).waitFor({ timeout: 20_000 });
      await page.locator(".tree-item", { hasText: /^manager_items$/ }).click();
      await page.locator('[role="cell"]', { hasText: "made by the manager test" }).first().waitFor({ timeout: 20_000 });

      // Editing starts with an empty password and keeps the saved one when it stays blank.
      await openManager(page);
      assert.equal(await card(page, "Manager PG").locator(".connection-card").getAttribute("aria-current"), "true");
      await manager(page).getByRole("button", { name: "Edit Manager PG" }).click();
      assert.equal(await field(page, "Password").inputValue(), "");
      assert.equal(await field(page, "Password").getAttribute("placeholder"), "Saved in keychain · leave blank to keep");
      await field(page, "Connection name").fill("Manager PG edited");
      await field(page, "Connection name").press("Enter");
      await card(page, "Manager PG edited").waitFor();
      const edited = lastCall(calls, "save").payload;
      assert.equal(edited.password, "");
      assert.notEqual(edited.id, "");
      await serviceCall(page, "disconnect", { id: edited.id });
      const test = await serviceCall(page, "test", { ...edited, password: "" });
      assert.equal(test.error, undefined, "the saved password still connects");

      // Deleting asks first.
      await manager(page).getByRole("button", { name: "Delete Manager PG edited" }).click();
      const confirm = page.getByRole("dialog", { name: "Delete connection?" });
      await confirm.waitFor();
      assert.equal(await confirm.getByRole("button", { name: "Cancel" }).evaluate((el) => el === document.activeElement), true);
      assert.match(await confirm.innerText(), /Remove “Manager PG edited” and its saved passwords from Tessary\? The database itself is kept\./);
      await screenshot(page, "connections-delete");
      await confirm.getByRole("button", { name: "Delete connection" }).click();
      await confirm.waitFor({ state: "detached" });
      assert.equal(await card(page, "Manager PG edited").count(), 0);
      assert.deepEqual(lastCall(calls, "delete").payload, { id: edited.id });
      assert.deepEqual(failures, []);
    } finally {
      await close();
    }
  });
});

describe("MySQL from the page", () => {
  it("creates a MySQL connection with TLS required, tests and opens it", async (t) => {
    if (withSample.host.standIn) return t.skip("needs the real test host");
    const { page, calls, close } = await openSample(withSample, { width: 1000 });
    let made;
    try {
      const mysql = (await serviceCall(page, "drivers")).result.find((entry) => entry.id === "mysql");
      if (!mysql) return t.skip("the MySQL engine is not part of this build yet");
      if (!env.TESSARY_TEST_MYSQL_PORT) throw new Error("the MariaDB test server is missing (tests/servers/mariadb.sh)");
      await openManager(page);
      await manager(page).getByRole("button", { name: "New", exact: true }).click();
      await chooseEngine(page, "MySQL");
      assert.equal(await field(page, "Port").inputValue(), String(mysql.defaultPort));
      assert.equal(await field(page, "TLS mode").inputValue(), "require");
      await field(page, "Connection name").fill("Manager MySQL");
      await field(page, "Host").fill(env.TESSARY_TEST_MYSQL_HOST);
      await field(page, "Port").fill(env.TESSARY_TEST_MYSQL_PORT);
      await field(page, "Database").fill(env.TESSARY_TEST_MYSQL_DATABASE);
      await field(page, "Username").fill(env.TESSARY_TEST_MYSQL_USER);
      await field(page, "Password").fill(env.TESSARY_TEST_MYSQL_PASSWORD);
      await manager(page).getByRole("button", { name: "Test connection" }).click();
      await manager(page).getByRole("status").waitFor({ timeout: 20_000 });
      await manager(page).getByRole("button", { name: "Save connection" }).click();
      await card(page, "Manager MySQL").waitFor();
      made = (await serviceCall(page, "connections")).result.find((entry) => entry.name === "Manager MySQL");
      assert.equal(made.ssl, "require");
      await card(page, "Manager MySQL").locator(".connection-card").click();
      await page.locator(".titlebar-center.connection-connected", { hasText: "Manager MySQL" }).waitFor({ timeout: 20_000 });
    } finally {
      if (made) await serviceCall(page, "delete", { id: made.id });
      await close();
    }
  });
});

describe("editor rules", () => {
  it("rewrites the form per engine, keeping the rest", async () => {
    const { page, calls, close } = await openSample(withSample, { width: 1000 });
    try {
      await openManager(page);
      assert.equal(await card(page, "Sample workspace").locator(".card-line").innerText(), "SQLite · 12,548 sample customers");
      assert.equal(await card(page, "Sample workspace").getByRole("button", { name: /^(Edit|Delete) / }).count(), 0);
      assert.equal(await manager(page).getByRole("button", { name: "Export connections…" }).isDisabled(), true);
      const engines = (await serviceCall(page, "drivers")).result;
      const has = (id) => engines.some((entry) => entry.id === id);
      await manager(page).getByRole("button", { name: "New", exact: true }).click();
      await chooseEngine(page, "PostgreSQL");
      await field(page, "Connection name").fill("Switcher");
      await field(page, "Host").fill("db.internal");
      await manager(page).getByRole("radio", { name: "Amber" }).check();
      await field(page, "Over SSH").check();
      await field(page, "SSH server").fill("bastion");
      await field(page, "SSH authentication").selectOption("key");
      await screenshot(page, "connections-editor-ssh");
      await field(page, "SSH authentication").selectOption("password");

      const switchTo = async (name) => {
        await manager(page).getByRole("button", { name: "Change database type" }).click();
        await chooseEngine(page, name);
      };
      const tested = async () => {
        await manager(page).getByRole("button", { name: "Test connection" }).click();
        await page.waitForFunction(() => !document.querySelector(".connection-manager .animate-spin"));
        return lastCall(calls, "test").payload;
      };
      // The engines that the registry lists are checked through the real chooser.
      if (has("mysql")) {
        await switchTo("MySQL");
        const form = await tested();
        assert.equal(form.port, engines.find((entry) => entry.id === "mysql").defaultPort);
        assert.deepEqual([form.ssl, form.username, form.database], ["require", "root", ""]);
        await switchTo("PostgreSQL");
      }
      if (has("clickhouse")) {
        await switchTo("ClickHouse");
        const form = await tested();
        assert.deepEqual([form.name, form.host, form.color, form.ssh.host], ["Switcher", "db.internal", "#a47c40", "bastion"]);
        assert.deepEqual([form.ssl, form.database, form.username], ["require", "default", "default"]);
        await switchTo("PostgreSQL");
        assert.equal((await tested()).ssl, "disable");
      }
      if (has("mongodb")) {
        await switchTo("MongoDB");
        assert.equal(await field(page, "Authentication database").inputValue(), "admin");
        assert.equal((await tested()).authDatabase, undefined);
        await switchTo("PostgreSQL");
      }
      let form = await tested();
      assert.deepEqual([form.driver, form.ssl, form.port, form.ssh.host], ["postgres", "disable", 5432, "bastion"]);
      await switchTo("SQLite");
      form = await tested();
      assert.equal(form.ssh, undefined);
      assert.deepEqual([form.name, form.color, form.port, form.database], ["Switcher", "#a47c40", 0, ""]);

      // Back: editor of a new connection -> chooser (the engine still marked) -> list.
      await manager(page).getByRole("button", { name: "Back" }).click();
      assert.equal(await manager(page).getByRole("button", { name: "SQLite", exact: true }).getAttribute("aria-pressed"), "true");
      await page.keyboard.press("Escape");
      await manager(page).getByRole("button", { name: "New", exact: true }).waitFor();
      await page.keyboard.press("Escape");
      await manager(page).waitFor({ state: "detached" });
    } finally {
      await close();
    }
  });

  it("shows search above five connections and matches in any letter case", async () => {
    const { page, close } = await openSample(withSample, { width: 1000 });
    const made = [];
    try {
      for (const [name, host] of [["Billing", "pg.internal"], ["Cache", "REDIS.local"], ["Ledger", "ledger.example"], ["Queue", "mq.local"]]) {
        made.push(await save(page, { name, driver: "postgres", host, port: 5432, database: "app", username: "u" }));
      }
      await page.reload();
      await openManager(page);
      assert.equal(await manager(page).locator(".connection-card").count(), 5);
      assert.equal(await manager(page).getByLabel("Search connections").count(), 0);
      await manager(page).getByRole("button", { name: "Close dialog" }).click();
      made.push(await save(page, { name: "Warehouse", driver: "postgres", host: "wh.local", port: 5432, database: "Analytics", username: "u" }));
      await page.reload();
      await openManager(page);
      const search = manager(page).getByLabel("Search connections");
      assert.equal(await search.getAttribute("placeholder"), "Search connections…");
      await search.fill("redis.LOCAL");
      assert.deepEqual(await manager(page).locator(".card-title").allInnerTexts(), ["Cache"]);
      await search.fill("ANALYTICS");
      assert.deepEqual(await manager(page).locator(".card-title").allInnerTexts(), ["Warehouse"]);
      await search.fill("nothing like it");
      await manager(page).getByText("No connections match your search.").waitFor();
    } finally {
      for (const connection of made) await serviceCall(page, "delete", { id: connection.id });
      await close();
    }
  });

  it("keeps workspace shortcuts from acting behind the manager", async () => {
    const { page, calls, close } = await openSample(withSample, { width: 1000 });
    try {
      await page.getByRole("button", { name: "New SQL query" }).click();
      await page.getByRole("textbox", { name: "SQL editor" }).waitFor();
      await page.keyboard.press("Control+k");
      await manager(page).waitFor();
      // The workspace still takes Mod+R and Mod+. from the browser, but does nothing with them.
      await page.evaluate(() => {
        window.__keys = [];
        window.addEventListener("keydown", (event) => window.__keys.push(`${event.code}:${event.defaultPrevented}`));
      });
      const before = calls.length;
      for (const keys of ["Control+Enter", "Control+Shift+Enter", "Control+r", "Control+Period", "Control+s"]) await page.keyboard.press(keys);
      await page.evaluate(() => window.__tessary.emit("file:action", "connection:run"));
      await page.waitForTimeout(300);
      const after = calls.slice(before).map((call) => call.method);
      assert.deepEqual(after.filter((method) => ["query", "processes", "previewChanges"].includes(method)), []);
      assert.equal(await page.getByRole("dialog", { name: /Processes/ }).count(), 0);
      const keys = await page.evaluate(() => window.__keys);
      for (const code of ["KeyR", "Period", "KeyS"]) assert.ok(keys.includes(`${code}:true`), `${code} is kept from the browser: ${keys}`);
      await manager(page).getByRole("button", { name: "Close dialog" }).click();
      await manager(page).waitFor({ state: "detached" });
    } finally {
      await close();
    }
  });

  it("looks right at 650 px", async () => {
    const { page, close } = await openSample(withSample, { width: 650 });
    try {
      await openManager(page);
      const header = await manager(page).getByRole("button", { name: "New", exact: true }).boundingBox();
      assert.equal(Math.round(header.height), 40);
      await screenshot(page, "connections-list-650");
      await manager(page).getByRole("button", { name: "New", exact: true }).click();
      assert.equal(await manager(page).locator(".engine-grid").evaluate((el) => getComputedStyle(el).gridTemplateColumns.split(" ").length), 3);
      await page.setViewportSize({ width: 560, height: 760 });
      assert.equal(await manager(page).locator(".engine-grid").evaluate((el) => getComputedStyle(el).gridTemplateColumns.split(" ").length), 2);
      await page.setViewportSize({ width: 650, height: 760 });
      await screenshot(page, "connections-chooser-650");
      await chooseEngine(page, "PostgreSQL");
      const input = await field(page, "Host").evaluate((el) => ({ height: el.getBoundingClientRect().height, size: getComputedStyle(el).fontSize }));
      assert.deepEqual(input, { height: 40, size: "16px" });
      await screenshot(page, "connections-editor-650");
    } finally {
      await close();
    }
  });
});

describe("SSH host key", () => {
  it("fetches the fingerprint from the test sshd, trusts it, and drops it when the server changes", async (t) => {
    const { page, calls, close } = await openSample(withSample, { width: 1000 });
    try {
      if (!(await needsMethod(t, page, "sshFingerprint"))) return;
      if (!env.TESSARY_TEST_SSH_PORT) throw new Error("the SSH test server is missing (tests/servers/sshd.sh)");
      await openManager(page);
      await manager(page).getByRole("button", { name: "New", exact: true }).click();
      await chooseEngine(page, "PostgreSQL");
      await field(page, "Over SSH").check();
      const check = manager(page).getByRole("button", { name: "Check SSH host key" });
      assert.equal(await check.isDisabled(), true);
      assert.equal(await manager(page).locator(".fingerprint-line").innerText(), "Host keys are checked against ~/.ssh/known_hosts.");
      await field(page, "SSH server").fill(env.TESSARY_TEST_SSH_HOST);
      await field(page, "SSH port").fill(env.TESSARY_TEST_SSH_PORT);
      await check.click();
      const trust = manager(page).getByRole("button", { name: "Trust this fingerprint" });
      await trust.waitFor({ timeout: 20_000 });
      const fetched = await manager(page).locator(".fetched-fingerprint .fingerprint-line").innerText();
      assert.match(fetched, /^SHA256:/);
      assert.equal(lastCall(calls, "sshFingerprint").payload.ssh.password, undefined);
      await trust.click();
      assert.equal(await trust.count(), 0);
      assert.equal(await manager(page).locator(".fingerprint-line").innerText(), `Trusted host key: ${fetched}`);
      await screenshot(page, "connections-ssh");
      await field(page, "SSH server").fill("127.0.0.2");
      assert.equal(await manager(page).locator(".fingerprint-line").innerText(), "Host keys are checked against ~/.ssh/known_hosts.");
    } finally {
      await close();
    }
  });
});

describe("SSH tunnel test", () => {
  it("keeps a fetched host key to trust when the test asks for it, offers the one the test saw, and names the user a login refuses", async (t) => {
    if (!realHostWithPostgres(t, withSample.host)) return;
    if (!env.TESSARY_TEST_SSH_PORT) throw new Error("the SSH test server is missing (tests/servers/sshd.sh)");
    const server = pg();
    const { page, close } = await openSample(withSample, { width: 1000 });
    try {
      await openManager(page);
      await manager(page).getByRole("button", { name: "New", exact: true }).click();
      await chooseEngine(page, "PostgreSQL");
      await field(page, "Connection name").fill("Tunnelled PG");
      await field(page, "Host").fill(server.host);
      await field(page, "Port").fill(server.port);
      await field(page, "Database").fill(server.database);
      await field(page, "Username").fill(server.user);
      await field(page, "Password").fill(server.password);
      await field(page, "Over SSH").check();
      await field(page, "SSH server").fill(env.TESSARY_TEST_SSH_HOST);
      await field(page, "SSH port").fill(env.TESSARY_TEST_SSH_PORT);
      await field(page, "SSH username").fill(env.TESSARY_TEST_SSH_USER);
      await field(page, "SSH password").fill("not-the-password");
      const trust = manager(page).getByRole("button", { name: "Trust this fingerprint" });
      const fetchedLine = manager(page).locator(".fetched-fingerprint .fingerprint-line");
      const alert = manager(page).getByRole("alert");
      const test = async () => {
        await manager(page).getByRole("button", { name: "Test connection" }).click();
        await manager(page).locator('[role="alert"], [role="status"]').first().waitFor({ timeout: 20_000 });
      };

      // Checked first: the test that the unknown key stops leaves the fetched fingerprint to trust.
      await manager(page).getByRole("button", { name: "Check SSH host key" }).click();
      await trust.waitFor({ timeout: 20_000 });
      const checked = await fetchedLine.innerText();
      await test();
      const untrusted = `SSH host key is not trusted: ${checked}. Verify and trust the fingerprint in connection settings`;
      assert.equal(await alert.innerText(), `could not open the SSH connection to ${env.TESSARY_TEST_SSH_HOST}:${env.TESSARY_TEST_SSH_PORT}: ${untrusted}`);
      assert.equal(await fetchedLine.innerText(), checked);

      // Not checked: the test's own answer brings the key it saw.
      await field(page, "SSH server").fill("127.0.0.2");
      await field(page, "SSH server").fill(env.TESSARY_TEST_SSH_HOST);
      assert.equal(await trust.count(), 0);
      await test();
      assert.equal(await alert.innerText(), `could not open the SSH connection to ${env.TESSARY_TEST_SSH_HOST}:${env.TESSARY_TEST_SSH_PORT}: ${untrusted}`);
      assert.equal(await fetchedLine.innerText(), checked);
      await screenshot(page, "connections-ssh-test-untrusted");
      await trust.click();
      assert.equal(await manager(page).locator(".fingerprint-line").innerText(), `Trusted host key: ${checked}`);

      // Trusted, with the wrong password: the refusal names the user, and no key is offered again.
      await test();
      assert.match(await alert.innerText(), new RegExp(`^could not open the SSH connection to ${env.TESSARY_TEST_SSH_HOST}:${env.TESSARY_TEST_SSH_PORT}: the server refused the login of user "${env.TESSARY_TEST_SSH_USER}" with the password`));
      assert.equal(await trust.count(), 0);
      await field(page, "SSH password").fill(env.TESSARY_TEST_SSH_PASSWORD);
      await test();
      assert.equal(await manager(page).getByRole("status").textContent(), " Connection successful");
    } finally {
      await close();
    }
  });
});

describe("connection archives", () => {
  it("File > Import: a cancelled choice shows nothing, a failed one offers to choose again", async () => {
    const { page, close } = await openSample(withSample, { width: 1000 });
    try {
      await page.evaluate(() => window.__tessary.emit("file:action", "import"));
      await page.waitForFunction(async () => {
        const response = await fetch("/__tessary/control", { method: "POST", headers: { "X-Tessary-Client": window.__tessary.token }, body: "{}" });
        return (await response.json()).dialogs.length === 1;
      });
      const asked = (await desktopSeen(page)).dialogs[0];
      assert.equal(asked.title, "Import connections");
      assert.deepEqual(asked.filters, [{ name: "Connection archives", patterns: "*.tableplusconnection;*.tessary" }]);
      await page.waitForTimeout(200);
      assert.equal(await page.getByRole("dialog").count(), 0);

      await scriptDesktop(page, { dialogs: [{ error: "archive is too large (maximum 32 MB)" }, ""] });
      await page.evaluate(() => window.__tessary.emit("file:action", "import"));
      const dialog = page.getByRole("dialog", { name: "Import connections" });
      await dialog.waitFor();
      assert.match(await dialog.innerText(), /Choose a TablePlus connection archive to import\./);
      assert.equal(await dialog.getByRole("alert").innerText(), "archive is too large (maximum 32 MB)");
      await screenshot(page, "connections-import-failed");
      // Choosing again and cancelling leaves the dialog as it was, with no error.
      await dialog.getByRole("button", { name: "Choose file" }).click();
      await page.waitForFunction(() => !document.querySelector('.archive-dialog [role="alert"]'));
      assert.equal(await dialog.getByRole("button", { name: "Choose file" }).count(), 1);
      await page.keyboard.press("Escape");
      await dialog.waitFor({ state: "detached" });
    } finally {
      await close();
    }
  });


  it("exports through the save dialog and imports through the open dialog", async (t) => {
    const { page, calls, close } = await openSample(withSample, { width: 1000 });
    const folder = await mkdtemp(join(tmpdir(), "tessary-e2e-archive-"));
    const made = [];
    try {
      if (!(await needsMethod(t, page, "exportConnections"))) return;
      made.push(await save(page, { name: "Archived PG", driver: "postgres", host: "db.example", port: 5432, database: "app", username: "u", password: "pw" }));
      made.push(await save(page, { name: "Left out", driver: "mysql", host: "my.example", port: 3306, database: "", username: "root" }));
      await page.reload();
      await openManager(page);
      await manager(page).getByRole("button", { name: "Export connections…" }).click();
      const dialog = page.getByRole("dialog", { name: "Export connections" });
      await dialog.waitFor();
      assert.equal(await dialog.getByLabel("Archive password").evaluate((el) => el === document.activeElement), true);
      assert.deepEqual(await dialog.locator(".archive-option-name").allInnerTexts(), ["Archived PG", "Left out"]);
      const commit = dialog.getByRole("button", { name: "Export archive" });
      assert.equal(await commit.isDisabled(), true);
      await dialog.getByLabel("Archive password").fill("s3cret “pass”");
      await dialog.getByRole("checkbox", { name: /Left out/ }).uncheck();
      // A cancelled save keeps the dialog with its entries.
      await scriptDesktop(page, { dialogs: [""] });
      await commit.click();
      await page.waitForFunction(() => !document.querySelector(".archive-dialog .animate-spin") && !document.querySelector(".archive-dialog [disabled]:is(input)"));
      await dialog.getByRole("button", { name: "Export archive" }).waitFor();
      assert.equal(await dialog.getByLabel("Archive password").inputValue(), "s3cret “pass”");
      assert.equal(await dialog.getByRole("checkbox", { name: /Left out/ }).isChecked(), false);
      const target = join(folder, "out.tableplusconnection");
      await scriptDesktop(page, { dialogs: [target] });
      await commit.click();
      await dialog.waitFor({ state: "detached" });
      assert.deepEqual(lastCall(calls, "exportConnections").payload, {
        ids: [made[0].id],
        password: "s3cret “pass”",
        includePasswords: true,
        includeSSHPasswords: true,
      });
      const plain = RNCryptor.Decrypt((await readFile(target)).toString("base64"), Buffer.from("s3cret “pass”", "utf8"));
      const records = JSON.parse(plain.toString("utf8"));
      assert.deepEqual(records.map((record) => record.ConnectionName), ["Archived PG"]);

      // Import: a cancelled first choice shows nothing; a chosen file asks for the password.
      await manager(page).getByRole("button", { name: "Import connections…" }).click();
      await page.waitForTimeout(300);
      assert.equal(await page.getByRole("dialog", { name: "Import connections" }).count(), 0);
      await scriptDesktop(page, { dialogs: [target] });
      await manager(page).getByRole("button", { name: "Import connections…" }).click();
      const importer = page.getByRole("dialog", { name: "Import connections" });
      await importer.waitFor();
      assert.equal(await importer.locator(".archive-file-name").innerText(), "out.tableplusconnection");
      await importer.getByLabel("Archive password").fill("wrong");
      await importer.getByRole("button", { name: "Import connections" }).click();
      await importer.getByRole("alert").waitFor();
      await screenshot(page, "connections-import-error");
      // Cancelling "Choose another file" keeps the file; the password stays as typed.
      await importer.getByRole("button", { name: "Choose another file" }).click();
      assert.equal(await importer.locator(".archive-file-name").innerText(), "out.tableplusconnection");
      await importer.getByLabel("Archive password").fill("s3cret “pass”");
      await importer.getByLabel("Archive password").press("Enter");
      // Into the workspace it came from, the archive adds nothing and says why.
      await importer.getByRole("alert").filter({ hasText: "Archived PG: already saved; it was not imported again" }).waitFor();
      const named = async () => (await serviceCall(page, "connections")).result.filter((connection) => connection.name === "Archived PG");
      assert.deepEqual((await named()).map((connection) => connection.id), [made[0].id]);
      // Once the original is gone, the same file imports it.
      await serviceCall(page, "delete", { id: made[0].id });
      await importer.getByRole("button", { name: "Import connections" }).click();
      await importer.waitFor({ state: "detached", timeout: 20_000 });
      const again = await named();
      assert.equal(again.length, 1);
      assert.notEqual(again[0].id, made[0].id);
      await manager(page).locator(".card-title", { hasText: "Archived PG" }).waitFor();
      const imported = lastCall(calls, "importConnections").payload;
      assert.equal(imported.commit, true);
      assert.equal(imported.password, "s3cret “pass”");
      if (await page.getByRole("dialog", { name: "Connections imported" }).count()) {
        await page.getByRole("button", { name: "Done" }).click();
      }
      for (const connection of (await serviceCall(page, "connections")).result) {
        if (connection.name === "Archived PG" && !made.some((m) => m.id === connection.id)) made.push(connection);
      }
    } finally {
      for (const connection of made) await serviceCall(page, "delete", { id: connection.id }).catch(() => undefined);
      await close();
      await rm(folder, { recursive: true, force: true });
    }
  });
});

/** The look of the browser's own clear button inside the search field (its shadow part, read through DevTools). */
async function searchClearButton(page) {
  const cdp = await page.context().newCDPSession(page);
  try {
    await cdp.send("DOM.enable");
    await cdp.send("CSS.enable");
    const { root } = await cdp.send("DOM.getDocument", { depth: -1, pierce: true });
    const found = [];
    const walk = (node) => {
      const attrs = node.attributes ?? [];
      for (let i = 0; i < attrs.length; i += 2) if (attrs[i] === "pseudo" && attrs[i + 1] === "-webkit-search-cancel-button") found.push(node);
      for (const child of [...(node.children ?? []), ...(node.shadowRoots ?? [])]) walk(child);
    };
    walk(root);
    assert.equal(found.length, 1, "one search field with a clear button part");
    const { computedStyle } = await cdp.send("CSS.getComputedStyleForNode", { nodeId: found[0].nodeId });
    const value = (name) => computedStyle.find((entry) => entry.name === name)?.value;
    return { appearance: value("appearance"), width: value("width") };
  } finally {
    await cdp.detach();
  }
}

describe("cards and the editor as a user meets them", () => {
  /** Saves connections that cannot open (nothing listens on port 1), named "Refused 01" on. */
  async function refusedConnections(page, count) {
    const made = [];
    for (let i = 1; i <= count; i++) {
      const name = `Refused ${String(i).padStart(2, "0")}`;
      made.push(await save(page, { name, driver: "postgres", host: "127.0.0.1", port: 1, database: "app", username: "u" }));
    }
    return made;
  }

  it("a card that fails to open shows its error at the card, in sight, and its arrow sits at its right end", async () => {
    const { page, failures, close } = await openSample(withSample, { width: 1280 });
    await page.setViewportSize({ width: 1280, height: 800 });
    let made = [];
    try {
      made = await refusedConnections(page, 15);
      await page.reload();
      await openManager(page);
      const last = card(page, "Refused 15");
      await last.locator(".connection-card").click();
      const alert = last.getByRole("alert");
      await alert.waitFor({ timeout: 20_000 });
      assert.match(await alert.innerText(), /127\.0\.0\.1/);
      assert.equal(await manager(page).getByRole("alert").count(), 1, "one error, at the card that failed");
      const box = await alert.boundingBox();
      assert.ok(box.y >= 0 && box.y + box.height <= 800, `the error is in sight: ${JSON.stringify(box)}`);
      // The page's error box, not plain red text.
      const look = await alert.evaluate((el) => ({ background: getComputedStyle(el).backgroundColor, border: getComputedStyle(el).borderTopStyle }));
      assert.notEqual(look.background, "rgba(0, 0, 0, 0)");
      assert.equal(look.border, "solid");
      await screenshot(page, "connections-open-failed-1280");

      // The arrow is the card's last thing, right of the edit and delete buttons.
      const arrow = await last.locator(".card-end").boundingBox();
      const remove = await last.getByRole("button", { name: "Delete Refused 15" }).boundingBox();
      const row = await last.boundingBox();
      assert.ok(arrow.x > remove.x + remove.width, "arrow right of delete");
      assert.ok(row.x + row.width - (arrow.x + arrow.width) < 30, "arrow at the right end");

      // Another failure moves the error to its own card.
      const first = card(page, "Refused 01");
      await first.locator(".connection-card").click();
      await first.getByRole("alert").waitFor({ timeout: 20_000 });
      assert.equal(await last.getByRole("alert").count(), 0);
      const firstBox = await first.getByRole("alert").boundingBox();
      assert.ok(firstBox.y >= 0 && firstBox.y + firstBox.height <= 800);

      // The search field has no bright native clear button.
      const search = manager(page).getByLabel("Search connections");
      await search.fill("refused 0");
      assert.deepEqual(await searchClearButton(page), { appearance: "none", width: "0px" });
      await page.setViewportSize({ width: 360, height: 480 });
      await search.fill("");
      await card(page, "Refused 15").locator(".connection-card").click();
      await card(page, "Refused 15").getByRole("alert").waitFor({ timeout: 20_000 });
      const small = await card(page, "Refused 15").getByRole("alert").boundingBox();
      assert.ok(small.y >= 0 && small.y + small.height <= 480, `in sight at 360 × 480: ${JSON.stringify(small)}`);
      await screenshot(page, "connections-open-failed-360");
      assert.deepEqual(failures, []);
    } finally {
      for (const connection of made) await serviceCall(page, "delete", { id: connection.id }).catch(() => undefined);
      await close();
    }
  });

  it("turning the tunnel on for a connection saved without one offers the SSH password on port 22, whole at every size", async () => {
    const { page, calls, failures, close } = await openSample(withSample, { width: 1280 });
    let saved;
    try {
      saved = await save(page, { name: "No tunnel", driver: "postgres", host: "127.0.0.1", port: 1, database: "app", username: "u" });
      await page.reload();
      for (const [width, height] of [
        [360, 480],
        [960, 680],
        [1280, 800],
      ]) {
        await page.setViewportSize({ width, height });
        await openManager(page);
        await card(page, "No tunnel").getByRole("button", { name: "Edit No tunnel" }).click();
        await field(page, "Over SSH").check();
        const server = field(page, "SSH server");
        await server.fill("127.0.0.1");
        assert.equal(await field(page, "SSH authentication").inputValue(), "password");
        assert.equal(await field(page, "SSH port").inputValue(), "22");
        await field(page, "SSH password").waitFor();
        await server.fill("");
        // The placeholder shows whole in its field.
        const room = await server.evaluate((input) => {
          const style = getComputedStyle(input);
          const context = document.createElement("canvas").getContext("2d");
          context.font = `${style.fontWeight} ${style.fontSize} ${style.fontFamily}`;
          const inner = input.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
          return { text: context.measureText(input.placeholder).width, inner };
        });
        assert.ok(room.text <= room.inner, `the SSH server's placeholder needs ${room.text} px of ${room.inner} at ${width}`);
        await server.fill("127.0.0.1");
        await screenshot(page, `connections-edit-ssh-${width}`);
        await manager(page).getByRole("button", { name: "Test connection" }).click();
        await page.waitForFunction(() => !document.querySelector(".connection-manager .animate-spin"), undefined, { timeout: 30_000 });
        const sent = lastCall(calls, "test").payload.ssh;
        assert.deepEqual([sent.enabled, sent.auth, sent.port], [true, "password", 22]);
        await manager(page).getByRole("button", { name: "Back" }).click();
        await page.keyboard.press("Escape");
        await manager(page).waitFor({ state: "detached" });
      }
      assert.deepEqual(failures, []);
    } finally {
      if (saved) await serviceCall(page, "delete", { id: saved.id }).catch(() => undefined);
      await close();
    }
  });

  it("refuses a SQLite path of blanks, and the form does not move when the error shows", async () => {
    const { page, calls, failures, close } = await openSample(withSample, { width: 1280 });
    try {
      await openManager(page);
      await manager(page).getByRole("button", { name: "New", exact: true }).click();
      await chooseEngine(page, "SQLite");
      await field(page, "Connection name").fill("Blank path");
      await field(page, "Database file path").fill("   ");
      // A window just tall enough for the form, so that the error box makes it scroll.
      const content = manager(page).locator(".manager-content");
      const fit = await page.evaluate(() => {
        const el = document.querySelector(".connection-manager .manager-content");
        const style = getComputedStyle(el);
        const natural = el.querySelector(".connection-editor").offsetHeight + parseFloat(style.paddingTop) + parseFloat(style.paddingBottom);
        return Math.ceil(window.innerHeight - el.clientHeight + natural + 4);
      });
      await page.setViewportSize({ width: 1280, height: fit });
      const form = manager(page).locator("#connection-form");
      const before = await form.boundingBox();
      await manager(page).getByRole("button", { name: "Save connection" }).click();
      await manager(page).getByRole("alert").filter({ hasText: "database file path is required" }).waitFor();
      assert.equal(await content.evaluate((el) => el.scrollHeight > el.clientHeight), true, "the error made the form scroll");
      const after = await form.boundingBox();
      assert.deepEqual([after.x, after.width], [before.x, before.width]);
      await screenshotsAtBothSizes(page, "connections-blank-path");
      assert.equal(lastCall(calls, "save").payload.database, "   ");
      const saved = (await serviceCall(page, "connections")).result;
      assert.equal(saved.some((connection) => connection.name === "Blank path"), false);
      assert.deepEqual(failures, []);
    } finally {
      await close();
    }
  });
});
