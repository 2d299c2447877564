// Opening a table over a slow link: a relay that holds every chunk for half of a 200 ms round trip
// stands in front of PostgreSQL and of MariaDB, and counts the round trips that the work behind a
// click on a small table waited for one after another.
import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { hostAndBrowser, openSample, mysqlConnection, postgresConnection, psql, realHostWithMysql, realHostWithPostgres, serviceCall } from "./harness.mjs";
import { sequentialRoundTrips, startRelay } from "./relay.mjs";

const started = hostAndBrowser();
const roundTripMs = 200;

const engines = [
  {
    name: "PostgreSQL",
    available: realHostWithPostgres,
    schema: () => "public",
    connection: postgresConnection,
    setup: (page, saved, tables) => {
      for (const table of tables) psql(`CREATE TABLE public.${table} (id int PRIMARY KEY, label text); INSERT INTO public.${table} VALUES (1, '${table}'), (2, 'two')`);
    },
    teardown: (page, saved, tables) => psql(`DROP TABLE IF EXISTS ${tables.map((t) => `public.${t}`).join(", ")}`),
  },
  {
    name: "MariaDB",
    available: realHostWithMysql,
    schema: (env) => env.TESSARY_TEST_MYSQL_DATABASE,
    connection: mysqlConnection,
    setup: async (page, saved, tables) => {
      for (const table of tables) {
        for (const sql of [`CREATE TABLE ${table} (id INT PRIMARY KEY, label VARCHAR(40))`, `INSERT INTO ${table} VALUES (1, '${table}'), (2, 'two')`]) {
          await serviceCall(page, "query", { id: saved.id, schema: process.env.TESSARY_TEST_MYSQL_DATABASE, sql, execute: true, pageSize: 100 });
        }
      }
    },
    teardown: (page, saved, tables) =>
      serviceCall(page, "query", { id: saved.id, schema: process.env.TESSARY_TEST_MYSQL_DATABASE, sql: `DROP TABLE IF EXISTS ${tables.join(", ")}`, execute: true, pageSize: 100 }),
  },
];

async function connectTo(page, name) {
  await page.reload();
  await page.locator(".titlebar-center.connection-connected").waitFor();
  await page.getByRole("button", { name: "Manage connections" }).click();
  await page.locator(".connection-card", { hasText: name }).click();
  await page.locator(".titlebar-center.connection-connected", { hasText: name }).waitFor({ timeout: 20_000 });
}

/** The page's service calls as they went out and were answered: {method, at, answeredAt}. */
function watchCalls(page) {
  const seen = [];
  const open = new Map();
  page.on("request", (request) => {
    if (!request.url().endsWith("/__tessary/call")) return;
    const { method, args } = JSON.parse(request.postData() ?? "{}");
    if (method !== "TracedCall") return;
    const call = { method: args[0], at: Date.now() };
    seen.push(call);
    open.set(request, call);
  });
  page.on("requestfinished", (request) => {
    const call = open.get(request);
    if (call) call.answeredAt = Date.now();
    open.delete(request);
  });
  return seen;
}

/**
 * Clicks the table in the sidebar and waits for its first row; gives the times of the click and of
 * the row's drawing on this side's clock, the page's own span between them being the `took`.
 */
async function openTable(page, table) {
  await page.evaluate((selector) => {
    window.__shown = new Promise((resolve) => {
      let clicked;
      document.addEventListener("click", () => (clicked = performance.now()), { capture: true, once: true });
      const seen = new MutationObserver(() => {
        if (clicked === undefined || !document.querySelector(selector)) return;
        seen.disconnect();
        resolve(performance.now() - clicked);
      });
      seen.observe(document.body, { childList: true, subtree: true, attributes: true });
    });
  }, `.grid-body [data-row="0"] [title="${table}"]`);
  const from = performance.now();
  await page.locator(".tree-item", { hasText: new RegExp(`^${table}$`) }).click();
  const took = await page.evaluate(() => window.__shown);
  return { from, took, to: from + took };
}

describe("a table over a slow link", () => {
  for (const engine of engines) {
    it(`shows a small ${engine.name} table after the calls that do not depend on each other ran side by side`, async (t) => {
      if (!engine.available(t, started.host)) return;
      const env = process.env;
      const target = engine.connection(env);
      const relay = await startRelay({ host: target.host, port: target.port, roundTripMs });
      const { page, failures, close } = await openSample(started, { width: 1280 });
      const waves = watchCalls(page);
      const stamp = Date.now();
      const tables = [`link_a_${stamp}`, `link_b_${stamp}`, `link_c_${stamp}`];
      let direct;
      try {
        direct = await serviceCall(page, "save", { ...target, name: `Direct ${engine.name}`, environment: "local" });
        await engine.setup(page, direct, tables);
        const relayed = await serviceCall(page, "save", { ...target, host: "127.0.0.1", port: relay.port, name: `Relayed ${engine.name}`, environment: "local" });

        // Once connected, with the connection's pool warm, as a user meets a second table.
        const times = {};
        for (const [what, saved] of [
          ["loopback", direct],
          ["relayed", relayed],
        ]) {
          await connectTo(page, saved.name);
          await openTable(page, tables[0]);
          const mark = relay.mark();
          const clickedAt = Date.now();
          const span = await openTable(page, tables[1]);
          times[what] = span.took;
          if (what !== "relayed") continue;
          const flights = relay.since(mark);
          const waited = sequentialRoundTrips(flights);
          // Each connection's own reads one after another: what the service needs for its call.
          const connections = [...new Set(flights.map((f) => f.connection))];
          const longestCall = Math.max(...connections.map((c) => sequentialRoundTrips(flights.filter((f) => f.connection === c))));
          const since = (at) => Math.round(at - span.from);
          const shown = flights.map((f) => [f.connection, since(f.sentAt), since(f.answeredAt ?? span.from - 1)]);
          t.diagnostic(`${engine.name}: ${flights.length} flights, ${waited} one after another, the longest call ${longestCall}, rows at ${since(span.to)} ms: ${JSON.stringify(shown)}`);
          // The page's calls for the click went out together: none waited for another's answer.
          // (The stream's polls follow one another by design; a status check may come at any time.)
          const sent = waves.filter((w) => w.at >= clickedAt && w.method !== "queryStream" && w.method !== "connectionStatus");
          assert.deepEqual(sent.map((w) => w.method).sort(), ["cancel", "columns", "query"]);
          const firstAnswer = Math.min(...sent.map((w) => w.answeredAt ?? Infinity));
          assert.ok(sent.every((w) => w.at < firstAnswer), `calls sent one after another: ${JSON.stringify(sent)}`);
          // Over the link, no connection's read waited for another's.
          assert.equal(waited, longestCall, JSON.stringify(shown));
          // And the click's reads take two link round trips one after another at most.
          assert.ok(waited <= 2, `${waited} round trips one after another: ${JSON.stringify(shown)}`);
        }
        // Measured, not asserted: the relayed click's extra time in link round trips.
        t.diagnostic(`${engine.name}: loopback ${Math.round(times.loopback)} ms, relayed ${Math.round(times.relayed)} ms, ${((times.relayed - times.loopback) / roundTripMs).toFixed(2)} round trips of ${roundTripMs} ms more`);
        assert.deepEqual(failures, []);
      } finally {
        if (direct) await Promise.resolve(engine.teardown(page, direct, tables)).catch(() => undefined);
        await close();
        await relay.stop();
      }
    });
  }
});
