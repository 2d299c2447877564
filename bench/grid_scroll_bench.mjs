// Scrolling a 1000-row page of the sample's customers in the real test host and Debian's Chromium:
// the page's own work per frame (script, style and layout, from the browser's counters), main-thread
// time and frame intervals, as medians over rounds, each beside the 16.7 ms frame of a 60 Hz screen.
// A warm-up pass runs first in each round, as scrolling does after a while.
//   TESSARY_BUILD=<build dir> node bench/grid_scroll_bench.mjs [rounds]
import { openSample, scrollGridThrough, startBrowser, startHost } from "../tests/e2e/harness.mjs";

const rounds = Number(process.argv[2] ?? 5);
const frameMs = 1000 / 60;
const median = (list) => [...list].sort((a, b) => a - b)[Math.floor(list.length / 2)];
const pct = (list, p) => [...list].sort((a, b) => a - b)[Math.min(list.length - 1, Math.floor(list.length * p))];

const started = { host: await startHost() };
started.chrome = await startBrowser();
const figures = { pageWork: [], threadTime: [], task: [], intervalP95: [], handlerP95: [] };
try {
  for (let round = 0; round < rounds; round++) {
    const { page, close } = await openSample(started, { width: 1280 });
    await page.locator(".results-count .count-text").waitFor();
    await page.getByLabel("Rows per page").selectOption("1000");
    await page.waitForFunction(() => document.querySelector(".results-count .count-text")?.textContent === "1–1,000 of 12,548 rows");
    await scrollGridThrough(page, { step: 300 });
    const cdp = await page.context().newCDPSession(page);
    await cdp.send("Performance.enable");
    const metrics = async () => Object.fromEntries((await cdp.send("Performance.getMetrics")).metrics.map((m) => [m.name, m.value]));
    const start = await metrics();
    const pass = await scrollGridThrough(page);
    const end = await metrics();
    const frames = pass.intervals.length;
    const perFrame = (...names) => (names.reduce((sum, n) => sum + end[n] - start[n], 0) * 1000) / frames;
    figures.pageWork.push(perFrame("ScriptDuration", "RecalcStyleDuration", "LayoutDuration"));
    figures.threadTime.push(perFrame("ThreadTime"));
    figures.task.push(perFrame("TaskDuration"));
    figures.intervalP95.push(pct(pass.intervals, 0.95));
    figures.handlerP95.push(pct(pass.renders, 0.95));
    await close();
  }
} finally {
  await started.chrome.stop();
  await started.host.stop();
}
console.log(`grid scroll, 1000 rows, ${rounds} rounds (median per frame, and its share of a ${frameMs.toFixed(1)} ms frame):`);
for (const [name, list] of Object.entries(figures)) {
  const m = median(list);
  console.log(`  ${name.padEnd(12)} ${m.toFixed(3).padStart(8)} ms  ${(m / frameMs).toFixed(2)}×`);
}
