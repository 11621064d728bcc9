// The page on a database of 100,000 folders, served by websockify in front of the broker: the
// whole table arrives, only the rows in view are in the document, and it scrolls by keyboard
// and filters. Times are measured by bench/, not here.
import assert from 'node:assert/strict';
import {after, before, describe, it} from 'node:test';

import {Broker, Database, TempDir, WebProxy, bin, drawnRows, eventually, launchBrowser, openPage,
        runOk, startServer} from './support.mjs';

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

  after(async () => {
    await browser?.close();
    await server?.kill();
    await proxy.stop();
    await broker.stop();
    dir.remove();
  });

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

  it('scrolls to the end by keyboard', async () => {
    await page.focus('#scroller');
    await page.keyboard.press('End');
    await eventually(async () => (await drawn()).at(-1) === list.at(-1), 'the last row');
    const rows = await drawn();
    assert.deepEqual(rows, list.slice(list.length - rows.length));
    await page.keyboard.press('Home');
    await eventually(async () => (await drawn())[0] === list[0], 'the first row');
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
});
