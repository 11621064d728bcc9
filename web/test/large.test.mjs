// The page on a database of 100,000 folders, served by websockify in front of the broker: the
// whole table arrives, only the rows in view are in the document (and only their object topics
// subscribed), and it scrolls by keyboard and filters. Times are measured by bench/, not here.
import assert from 'node:assert/strict';
import {after, before, describe, it} from 'node:test';

import {Broker, Database, TempDir, WebProxy, bin, drawnRows, eventually, launchBrowser, openPage,
        runOk, startServer, tearDown} from './support.mjs';

const folders = 100000;

describe(`the page on ${folders.toLocaleString('en')} folders`, () => {
  const dir = new TempDir();
  const broker = new Broker(dir);
  const proxy = new WebProxy(broker);
  const db = new Database(dir.file('cond.db'));
  let server, browser, page, list;

  const counts = () => page.$eval('#counts', (e) => e.textContent);
  const drawn = () => drawnRows(page);

  before(async () => {
    await broker.start();
    await proxy.start();
    await db.createLarge(folders);
    server = await startServer(db, broker.env());
    list = (await runOk([bin('condctl'), 'list'], {env: broker.env()})).out.trimEnd().split('\n');
    browser = await launchBrowser(dir);
    page = await openPage(browser, proxy.pageUrl, {width: 1400, height: 900});
  });

  after(() => tearDown(browser, server, proxy, broker, dir));

  it('shows the whole table with only the rows in view in the document', async () => {
    assert.equal(list.length, folders + 1002);  // the root, /Conditions and the 1,000 folder sets
    await eventually(async () => (await counts()) === '101,002 folders, 100,000 with a condition', 'the whole table', 60000);
    // The counts are shown at once; the rows in view are drawn at the next frame.
    await eventually(async () => (await drawn()).length > 10, 'the rows in view');
    const rows = await drawn();
    assert.ok(rows.length > 10 && rows.length < 100, `${rows.length} rows in the document`);
    assert.deepEqual(rows, list.slice(0, rows.length));
    assert.deepEqual(page.errors, []);
  });

  it('scrolls to the end by keyboard, following the objects of the rows in view only', async (t) => {
    // The object topics the page subscribes to, counted from its own calls to its MQTT client.
    await page.evaluate(() => {
      const client = globalThis.condweb.network.client;
      const subscribe = client.subscribe.bind(client), unsubscribe = client.unsubscribe.bind(client);
      const objectTopics = (x) => [].concat(x).filter((f) => f.startsWith('dim/objects/'));
      globalThis.held = new Set([...globalThis.condweb.network.objects.count.keys()].map((f) => `dim/objects/+${f}`));
      globalThis.most = 0;
      client.subscribe = (x, ...rest) => {
        for (const f of objectTopics(x)) globalThis.held.add(f);
        globalThis.most = Math.max(globalThis.most, globalThis.held.size);
        return subscribe(x, ...rest);
      };
      client.unsubscribe = (x, ...rest) => {
        for (const f of objectTopics(x)) globalThis.held.delete(f);
        return unsubscribe(x, ...rest);
      };
    });
    const held = () => page.evaluate(() => [...globalThis.held].sort());
    const topicsOf = (rows) => rows.map((r) => `dim/objects/+${r.split('\t')[0]}`).sort();
    const startOf = async (path) => page.$$eval('#rows .row', (rs, p) => rs.find((r) => r.querySelector('.path').textContent === p)?.querySelector('.start').textContent, path);

    await page.focus('#scroller');
    // Down the table a page at a time, then to its end: the topics follow the rows in view.
    for (let i = 0; i < 20; ++i) await page.keyboard.press('PageDown');
    await page.keyboard.press('End');
    await eventually(async () => (await drawn()).at(-1) === list.at(-1), 'the last row');
    const rows = await drawn();
    assert.deepEqual(rows, list.slice(list.length - rows.length));
    await eventually(async () => JSON.stringify(await held()) === JSON.stringify(topicsOf(await drawn())), 'the last rows\' topics');
    const last = list.at(-1).split('\t')[0];
    await eventually(async () => (await startOf(last)) === '0', 'the last row\'s object');
    await page.keyboard.press('Home');
    await eventually(async () => (await drawn())[0] === list[0], 'the first row');
    await eventually(async () => JSON.stringify(await held()) === JSON.stringify(topicsOf((await drawn()).filter((r) => !r.startsWith('/\t')))), 'the first rows\' topics');

    // What the page holds at this size: as many topics as rows in view, and its heap.
    const most = await page.evaluate(() => globalThis.most);
    const {JSHeapUsedSize: heap} = await page.metrics();
    t.diagnostic(`${rows.length} rows drawn; at most ${most} object topics held; JS heap ${(heap / 1048576).toFixed(1)} MiB`);
    assert.ok(most <= 2 * rows.length, `${most} object topics held at once for ${rows.length} rows drawn`);
    assert.ok(heap < 64 * 1048576, `JS heap ${heap} bytes`);
  });

  it('filters by path and by condition name', async () => {
    const cases = [
      {filter: 'F99999', rows: ['/Conditions/S999/F99999\tCond99999']},
      {filter: 'cond4242', rows: list.filter((l) => /\tCond4242\d?$/.test(l))},
      {filter: 'NO-SUCH-THING', rows: []},
    ];
    for (const c of cases) {
      await page.$eval('#filter', (e) => (e.value = ''));
      await page.type('#filter', c.filter);
      const expected = `101,002 folders, 100,000 with a condition; ${c.rows.length} match the filter`;
      await eventually(async () => (await counts()) === expected, `the count for ${c.filter}`);
      await eventually(async () => JSON.stringify(await drawn()) === JSON.stringify(c.rows), `the rows for ${c.filter}`);
    }
    assert.equal(cases[1].rows.length, 11);
    await page.$eval('#filter', (e) => (e.value = ''));
    await page.type('#filter', ' ');
    await eventually(async () => (await counts()) === '101,002 folders, 100,000 with a condition', 'the whole table again');
    assert.deepEqual(page.errors, []);
  });

  it('shows a new folder through its change, not by taking the lists again', async () => {
    await runOk([bin('condctl'), 'update', '1', '/Conditions/S5/New', '--text', '<condition name="NewOne"/>'], {env: broker.env()});
    await eventually(async () => (await counts()) === '101,003 folders, 100,001 with a condition', 'the new folder');
    assert.deepEqual(await page.evaluate(() => ({takes: condweb.network.lists.takes, applied: condweb.network.lists.applied})), {takes: 1, applied: 1});
    await page.$eval('#filter', (e) => (e.value = ''));
    await page.type('#filter', 'NewOne');
    await eventually(async () => JSON.stringify(await drawn()) === JSON.stringify(['/Conditions/S5/New\tNewOne']), 'the new row');
    assert.deepEqual(page.errors, []);
  });
});
