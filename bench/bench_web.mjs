// The web view's benchmark rows (markdown, for scripts/bench): time to the first full table in
// headless chromium beside the time condctl list takes on the same server, through websockify
// at 100,000 folders, and through mosquitto's own WebSockets listener at 10,000 (one load: it
// sends about 40 KB/s, and 100,000 folders took over ten minutes); and the longest task the
// page ran meanwhile (how long it stopped answering the viewer).
//   node bench/bench_web.mjs   (CONDITIONS_BIN_DIR and CONDITIONS_WEB_DIR as for web/test/)
import {performance} from 'node:perf_hooks';

import {Broker, Database, TempDir, WebProxy, bin, eventually, launchBrowser, run, startServer} from '../web/test/support.mjs';

const runs = 5;
const median = (v) => [...v].sort((a, b) => a - b)[Math.floor(v.length / 2)];
const seconds = (ms) => `${(ms / 1000).toFixed(ms < 1000 ? 3 : 2)} s`;

async function condctlList(broker) {
  const times = [];
  let rows = 0;
  for (let i = 0; i < runs; ++i) {
    const t0 = performance.now();
    const r = await run([bin('condctl'), 'list'], {env: broker.env()});
    times.push(performance.now() - t0);
    if (r.status !== 0) throw new Error(`condctl list failed: ${r.err}`);
    rows = r.out.split('\n').length - 1;
  }
  return {ms: median(times), rows};
}

// Loads the page afresh and waits for the whole table: the time from navigation to the first
// frame that shows it, and the page's longest task.
async function firstTable(browser, url, rows, timeoutMs) {
  const page = await browser.newPage();
  await page.evaluateOnNewDocument(() => {
    window.longestTaskMs = 0;
    new PerformanceObserver((list) => {
      for (const e of list.getEntries()) window.longestTaskMs = Math.max(window.longestTaskMs, e.duration);
    }).observe({type: 'longtask', buffered: true});
  });
  await page.setViewport({width: 1600, height: 1000});
  await page.goto(url, {waitUntil: 'load'});
  const expected = `${rows.toLocaleString('en')} folders`;
  await eventually(() => page.evaluate((text) => condweb.metrics.firstTableMs !== null &&
                                                  document.getElementById('counts').textContent.startsWith(text), expected),
                   'the whole table', timeoutMs);
  const result = await page.evaluate(() => ({ms: condweb.metrics.firstTableMs, longest: window.longestTaskMs}));
  await page.close();
  return result;
}

async function measure(dir, folders, transport, loads, timeoutMs) {
  const broker = new Broker(dir);
  const proxy = transport === 'websockify' ? new WebProxy(broker) : null;
  const db = new Database(dir.file(`bench-${folders}-${transport}.db`));
  let server;
  try {
    await broker.start();
    if (proxy) await proxy.start();
    await db.createLarge(folders);
    server = await startServer(db, broker.env());
    const list = await condctlList(broker);
    const browser = await launchBrowser(dir);
    const times = [];
    const longest = [];
    try {
      for (let i = 0; i < loads; ++i) {
        const r = await firstTable(browser, proxy ? proxy.pageUrl : broker.pageUrl, list.rows, timeoutMs);
        times.push(r.ms);
        longest.push(r.longest);
      }
    } finally {
      await browser.close();
    }
    const page = median(times);
    const label = `${folders.toLocaleString('en')} folders, ${transport === 'websockify' ? 'websockify' : "mosquitto's WebSockets listener"}`;
    console.log(`| web view: first full table, ${label}, median of ${loads} | ${seconds(page)} | condctl list ${seconds(list.ms)} | ${(page / list.ms).toFixed(1)}x | |`);
    console.log(`| web view: longest task while loading, ${label} | ${median(longest).toFixed(0)} ms | 50 ms (a long task) | ${(median(longest) / 50).toFixed(2)}x | |`);
  } finally {
    await server?.kill();
    await proxy?.stop();
    await broker.stop();
  }
}

const dir = new TempDir();
try {
  await measure(dir, 100000, 'websockify', runs, 120000);
  await measure(dir, 10000, 'mosquitto', 1, 300000);
} finally {
  dir.remove();
}
