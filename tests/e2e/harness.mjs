// Starts the test host and Debian's Chromium (never a downloaded browser) for the browser tests.
import { execFileSync, spawn } from "node:child_process";
import { existsSync } from "node:fs";
import { mkdir, mkdtemp, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { createInterface } from "node:readline";
import { fileURLToPath } from "node:url";
import { after, before } from "node:test";
import { chromium } from "playwright-core";

const here = dirname(fileURLToPath(import.meta.url));
export const distDir = resolve(here, "../../frontend/dist");
export const screenshotDir = resolve(here, "screenshots");
const chromiumPath = "/usr/bin/chromium";
const startTimeoutMs = 30_000;

/** Waits for the first line on a stream that matches, failing when the process ends first. */
function firstLine(child, stream, pattern, what) {
  return new Promise((resolveLine, reject) => {
    const lines = createInterface({ input: stream });
    const timer = setTimeout(() => reject(new Error(`${what} did not start in time`)), startTimeoutMs);
    const done = (fn, value) => {
      clearTimeout(timer);
      lines.removeAllListeners("line");
      fn(value);
    };
    lines.on("line", (line) => {
      const match = pattern.exec(line);
      if (match) done(resolveLine, match[1] ?? match[0]);
    });
    child.once("exit", (code) => done(reject, new Error(`${what} exited with ${code} before it was ready`)));
  });
}

function stop(child) {
  if (!child || child.exitCode !== null || child.signalCode !== null) return Promise.resolve();
  return new Promise((resolveStop) => {
    child.once("exit", () => resolveStop());
    try {
      process.kill(-child.pid, "SIGTERM");
    } catch {
      resolveStop();
    }
  });
}

/** The real test host of the build folder; without it the browser tests cannot run. */
function hostCommand() {
  const build = process.env.TESSARY_BUILD;
  if (!build) throw new Error("TESSARY_BUILD is not set: run the browser tests through tests/run-all.sh <build folder>");
  const host = join(resolve(build), "tests/e2e/tessary-test-host");
  if (!existsSync(host)) {
    throw new Error(`the test host is missing: build the target tessary-test-host (cmake --build ${build} --target tessary-test-host), looked for ${host}`);
  }
  return { command: host, args: ["--dist", distDir, "--port", "0"] };
}

/** The test host on a fresh data folder; `sample` seeds the sample workspace (on by default). */
export async function startHost({ sample = true } = {}) {
  if (!existsSync(join(distDir, "index.html"))) {
    throw new Error(`the page is not built: run "npm run build" in frontend/ (missing ${distDir})`);
  }
  const { command, args } = hostCommand();
  // A fresh data folder with the sample workspace switched on.
  const data = await mkdtemp(join(tmpdir(), "tessary-e2e-data-"));
  const env = { ...process.env, TESSARY_DATA_DIR: data, TESSARY_SAMPLE: sample ? "1" : "" };
  const child = spawn(command, args, { stdio: ["ignore", "pipe", "inherit"], detached: true, env });
  const url = await firstLine(child, child.stdout, /^(https?:\/\/\S+)/, "test host");
  child.stdout.resume();
  return {
    url,
    async stop() {
      await stop(child);
      await rm(data, { recursive: true, force: true });
    },
  };
}

export async function startBrowser() {
  const profile = await mkdtemp(join(tmpdir(), "tessary-chromium-"));
  const child = spawn(
    chromiumPath,
    [
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      `--user-data-dir=${profile}`,
      "--remote-debugging-address=127.0.0.1",
      "--remote-debugging-port=0",
      "about:blank",
    ],
    { stdio: ["ignore", "ignore", "pipe"], detached: true },
  );
  try {
    const endpoint = await firstLine(child, child.stderr, /DevTools listening on (ws:\/\/\S+)/, "chromium");
    child.stderr.resume();
    const browser = await chromium.connectOverCDP(endpoint);
    return {
      browser,
      async stop() {
        await browser.close().catch(() => undefined);
        await stop(child);
        await rm(profile, { recursive: true, force: true });
      },
    };
  } catch (err) {
    await stop(child);
    await rm(profile, { recursive: true, force: true });
    throw err;
  }
}

/** The bound calls the host logged so far ({method, args}), read from inside the page. */
export function hostCalls(page) {
  return page.evaluate(async () => {
    const response = await fetch("/__tessary/calls", { headers: { "X-Tessary-Client": window.__tessary?.token ?? "" } });
    if (!response.ok) throw new Error(`call log: ${response.status}`);
    return response.json();
  });
}

export async function screenshot(page, name) {
  await mkdir(screenshotDir, { recursive: true });
  const path = join(screenshotDir, `${name}.png`);
  await page.screenshot({ path });
  return path;
}

/** Screenshots at 1280 × 800 and at 360 × 480 (or the sizes given), named "<name>-<width>", then back to the page's size. */
export async function screenshotsAtBothSizes(
  page,
  name,
  sizes = [
    [1280, 800],
    [360, 480],
  ],
) {
  const before = page.viewportSize();
  for (const [width, height] of sizes) {
    await page.setViewportSize({ width, height });
    await screenshot(page, `${name}-${width}`);
  }
  await page.setViewportSize(before);
}

/** Starts the host and the browser before a test file's tests and stops them after. */
export function hostAndBrowser(options) {
  const started = {};
  before(async () => {
    started.host = await startHost(options);
    started.chrome = await startBrowser();
  });
  after(async () => {
    await started.chrome?.stop();
    await started.host?.stop();
  });
  return started;
}

/**
 * Whether a test that needs one of the test servers can run (its port variable set by
 * tests/servers/<script>.sh); otherwise it is skipped, except that a missing server fails under CI.
 */
export function realHostWith(t, host, { name, portVariable, script }) {
  if (!process.env[portVariable]) {
    if (process.env.CI) throw new Error(`the ${name} test server is missing`);
    t.skip(`no ${name} test server (tests/servers/${script}.sh)`);
    return false;
  }
  return true;
}

export const withPostgres = (t) => realHostWithPostgres(t, null);

export const realHostWithPostgres = (t, host) =>
  realHostWith(t, host, { name: "PostgreSQL", portVariable: "TESSARY_TEST_PG_PORT", script: "postgres" });

export const realHostWithMysql = (t, host) =>
  realHostWith(t, host, { name: "MariaDB", portVariable: "TESSARY_TEST_MYSQL_PORT", script: "mariadb" });

export const realHostWithClickHouse = (t, host) =>
  realHostWith(t, host, { name: "ClickHouse", portVariable: "TESSARY_TEST_CLICKHOUSE_PORT", script: "clickhouse" });
export const realHostWithMongo = (t, host) =>
  realHostWith(t, host, { name: "MongoDB", portVariable: "TESSARY_TEST_MONGODB_PORT", script: "mongodb" });

/** psql's arguments for the PostgreSQL test server (its password goes in PGPASSWORD). */
export function psqlArgs() {
  const env = process.env;
  return ["-X", "-q", "-h", env.TESSARY_TEST_PG_HOST, "-p", env.TESSARY_TEST_PG_PORT, "-U", env.TESSARY_TEST_PG_USER, "-d", env.TESSARY_TEST_PG_DATABASE];
}

/**
 * Runs SQL on the PostgreSQL test server beside the page: rows of field texts. Fields and records
 * of psql's unaligned output are parted by unit and record separators, so line breaks inside
 * values stay as they are.
 */
export function psql(sql) {
  const env = process.env;
  const out = execFileSync("psql", [...psqlArgs(), "-A", "-t", "-v", "ON_ERROR_STOP=1", "-F", "\x1f", "-R", "\x1e", "-c", sql], {
    env: { ...env, PGPASSWORD: env.TESSARY_TEST_PG_PASSWORD },
    encoding: "utf8",
  });
  return out.replace(/\n$/, "").split("\x1e").filter((r) => r !== "").map((r) => r.split("\x1f"));
}

/** The fields of a connection to the PostgreSQL test server. */
export const postgresConnection = (env = process.env) => ({
  driver: "postgres",
  host: env.TESSARY_TEST_PG_HOST,
  port: Number(env.TESSARY_TEST_PG_PORT),
  database: env.TESSARY_TEST_PG_DATABASE,
  username: env.TESSARY_TEST_PG_USER,
  password: env.TESSARY_TEST_PG_PASSWORD,
  ssl: "disable",
});

/** The fields of a connection to the MariaDB test server, over TLS. */
export const mysqlConnection = (env = process.env) => ({
  driver: "mysql",
  host: env.TESSARY_TEST_MYSQL_HOST,
  port: Number(env.TESSARY_TEST_MYSQL_PORT),
  database: env.TESSARY_TEST_MYSQL_DATABASE,
  username: env.TESSARY_TEST_MYSQL_USER,
  password: env.TESSARY_TEST_MYSQL_PASSWORD,
  ssl: "require",
});

/** Saves a connection to the PostgreSQL test server under the name. */
export function savePostgres(page, name) {
  return serviceCall(page, "save", { name, ...postgresConnection(), environment: "local" });
}

/**
 * A fresh browser context on the host's page, once the sample connection is up. Local storage gets
 * `stored` before the page's scripts first run; `calls` records the page's bound-method calls
 * ({method, payload} for traced calls, {method, args} otherwise).
 */
export async function openSample(started, options = {}) {
  const opened = await openPage(started, options);
  await opened.page.locator(".titlebar-center.connection-connected").waitFor();
  return opened;
}

/**
 * A fresh context on the sample's first table page, at `size`; with `from`, the window starts at
 * that size and is resized to `size` once the page is shown.
 */
export async function openSampleTable(started, { size, from }) {
  const context = await started.chrome.browser.newContext({ viewport: from ?? size, locale: "en-US" });
  const page = await context.newPage();
  const failures = [];
  page.on("pageerror", (err) => failures.push(err.message));
  await page.goto(started.host.url);
  await page.locator(".titlebar-center.connection-connected").waitFor();
  await page.locator(".results-count .count-text").waitFor();
  if (from) await page.setViewportSize(size);
  return { page, failures, close: () => context.close() };
}

/** As `openSample`, without waiting for any connection to come up. */
export async function openPage(started, { width = 1000, stored = {} } = {}) {
  const context = await started.chrome.browser.newContext({ viewport: { width, height: 760 }, locale: "en-US" });
  await context.addInitScript((entries) => {
    if (sessionStorage.getItem("seeded")) return;
    sessionStorage.setItem("seeded", "1");
    for (const [key, value] of Object.entries(entries)) localStorage.setItem(key, JSON.stringify(value));
  }, stored);
  const page = await context.newPage();
  const failures = [];
  const calls = [];
  page.on("pageerror", (err) => failures.push(err.message));
  page.on("request", (request) => {
    if (!request.url().endsWith("/__tessary/call")) return;
    const { method, args } = JSON.parse(request.postData() ?? "{}");
    if (method === "TracedCall") calls.push({ method: args[0], payload: JSON.parse(args[1] || "{}") });
    else calls.push({ method, args });
  });
  await page.goto(started.host.url);
  return { page, failures, calls, close: () => context.close() };
}

const traceparent = "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01";

/** A service call made beside the page, as another client of the same service would. */
export function serviceCall(page, method, payload) {
  return page.evaluate(
    async ({ method, payload, traceparent }) => {
      const answer = await window.boundMethods.TracedCall(method, JSON.stringify(payload), traceparent);
      if (answer.error) throw new Error(answer.error);
      return answer.result;
    },
    { method, payload, traceparent },
  );
}

/** Scripts the host's desktop: `dialogs` answer the next dialogs in order (path, "" to cancel, {error}). */
export function scriptDesktop(page, script) {
  return page.evaluate(async (body) => {
    const response = await fetch("/__tessary/control", {
      method: "POST",
      headers: { "X-Tessary-Client": window.__tessary?.token ?? "" },
      body: JSON.stringify(body),
    });
    if (!response.ok) throw new Error(`control: ${response.status} ${await response.text()}`);
    return response.json();
  }, script);
}

/** What the host's scripted desktop saw: dialogs asked, clipboard, quits. */
export const desktopSeen = (page) => scriptDesktop(page, {});

/** The scripted clipboard once it holds the text, or a text matching the pattern (a copy the page
 * asked for may still be on its way to the host), or the text it holds after 5 s. */
export async function clipboardOnceItMatches(page, want) {
  for (let i = 0; i < 100; i++) {
    const { clipboard: text } = await desktopSeen(page);
    if (typeof want === "string" ? text === want : want.test(text)) return text;
    await page.waitForTimeout(50);
  }
  return (await desktopSeen(page)).clipboard;
}

/** Reloads the page and opens the saved connection of that name from the connection manager. */
export async function connectTo(page, name) {
  await page.reload();
  await page.locator(".titlebar-center.connection-connected").waitFor();
  await page.getByRole("button", { name: "Manage connections" }).click();
  await page.locator(".connection-card", { hasText: name }).click();
  await page.locator(".titlebar-center.connection-connected", { hasText: name }).waitFor({ timeout: 20_000 });
}

/** One cell of the results grid. */
export const cell = (page, row, column) => page.locator(`.grid-body [data-row="${row}"] [data-col="${column}"]`);

/** Stages a new text for one grid cell through its inline editor. */
export async function editCell(page, row, column, text) {
  await cell(page, row, column).dblclick();
  const input = page.locator(".grid-body input[data-stage-editor]");
  await input.fill(text);
  await input.press("Enter");
  await input.waitFor({ state: "detached" });
}

/** Commits the staged edits with Mod+S and waits for the notice of the one change executed. */
export async function commitOneChange(page, { timeout = 30_000 } = {}) {
  // An earlier commit's toast may still show the same text: dismiss it so only this commit's counts.
  const earlier = page.locator(".toast");
  if (await earlier.count()) {
    // It may also go by itself meanwhile.
    await earlier.getByRole("button", { name: "Dismiss notification" }).click({ timeout: 5_000 }).catch(() => undefined);
    await earlier.waitFor({ state: "detached" });
  }
  await page.keyboard.press("Control+S");
  await page.locator(".toast", { hasText: "Executed 1 change" }).waitFor({ timeout });
}

/**
 * Scrolls the results grid from top to bottom, one step per animation frame, and reports how many
 * rows the DOM held at most against how many fit, the highest row number reached, and each frame's
 * interval and scroll-handler time (for the scrolling benchmark; tests assert no durations).
 */
export function scrollGridThrough(page, { step = 90 } = {}) {
  return page.evaluate(async (stepPx) => {
    const scroller = document.querySelector(".grid-scroll");
    const rendered = () => scroller.querySelectorAll(".grid-body [role=row]").length;
    const visible = Math.ceil((scroller.clientHeight - 30) / 30);
    scroller.scrollTop = 0;
    await new Promise((r) => requestAnimationFrame(r));
    const counts = [rendered()];
    // The scroll handler's render plus the layout it forces, per frame.
    let renderStart = 0;
    const renders = [];
    const onCapture = () => {
      renderStart = performance.now();
    };
    const onScroll = () => renders.push(performance.now() - renderStart);
    document.addEventListener("scroll", onCapture, true);
    scroller.addEventListener("scroll", onScroll);
    const intervals = [];
    let last = 0;
    await new Promise((resolve) => {
      const frame = (now) => {
        if (last) intervals.push(now - last);
        last = now;
        if (scroller.scrollTop + scroller.clientHeight >= scroller.scrollHeight - 1) return resolve();
        scroller.scrollTop += stepPx;
        counts.push(rendered());
        requestAnimationFrame(frame);
      };
      requestAnimationFrame(frame);
    });
    await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    document.removeEventListener("scroll", onCapture, true);
    scroller.removeEventListener("scroll", onScroll);
    const numbers = [...scroller.querySelectorAll(".grid-body .row-number")].map((el) => Number(el.textContent));
    return { visible, maxRendered: Math.max(...counts), lastNumber: Math.max(...numbers), intervals, renders };
  }, step);
}
