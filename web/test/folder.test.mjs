// The folder panel in a real browser against a real conditions_server: a row opens its folder,
// read with COND_DB_READ; hostile texts (markup, scripts, bytes that are not UTF-8, 16 MiB) are
// shown as text; the panel pages through large folders and follows new objects by their push.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {after, before, describe, it} from 'node:test';

import {Broker, Database, TempDir, WebProxy, bin, eventually, launchBrowser, openPage, runOk, sourceDir,
        startServer, tearDown} from './support.mjs';

const screenshotDir = process.env.CONDITIONS_WEB_TEST_OUT || path.join(sourceDir, 'build/web-test');
const bigSize = 16777215;

describe('the folder panel', () => {
  const dir = new TempDir();
  const broker = new Broker(dir);
  // The page through websockify, as in production: mosquitto's own WebSockets listener sends a
  // 16 MiB answer at some 40 KB/s.
  const proxy = new WebProxy(broker);
  const db = new Database(dir.file('cond.db'));
  let server, browser, page;

  // Each object's row, "start\tkey\tuntil\tchannel\tstored\tbytes\tcondition", with " *" after the current one.
  const rowsOf = () => page.$$eval('#folder-objects tr', (trs) => trs.map((tr) =>
    [...tr.children].slice(1).map((c) => c.textContent).join('\t') + (tr.classList.contains('current') ? ' *' : '')));
  const click = (selector, i = 0) => page.$$eval(selector, (es, k) => es[k].click(), i);
  const payload = () => page.$eval('#folder-payload', (e) => e.textContent);
  const note = () => page.$eval('#folder-payload-note', (e) => e.textContent);

  // Clicks the table's row of a folder (scrolling it into view) and waits for its objects.
  async function openFolder(folder, objects) {
    await page.$eval('#filter', (e, v) => {
      e.value = v;
      e.dispatchEvent(new Event('input'));
    }, folder);
    await eventually(() => page.$$eval('#rows .row .path', (ps, f) => ps.some((p) => p.textContent === f), folder), `the row of ${folder}`);
    // Found and clicked in one go: the table may draw its rows again between two calls.
    await page.evaluate((f) => [...document.querySelectorAll('#rows .row')].find((r) => r.querySelector('.path').textContent === f).click(), folder);
    await eventually(async () => (await page.$eval('#folder-path', (e) => e.textContent)) === folder &&
                                 (await rowsOf()).length === objects, `${objects} objects of ${folder}`, 20000);
  }
  const select = (i) => page.$$eval('#folder-objects tr button.link', (bs, k) => bs[k].click(), i);

  before(async () => {
    await broker.start();
    const hostile = [
      '<condition name="Align"><param name="x">1</param><param name="y">2</param></condition>',
      '<condition name="Align"><param name="x">1</param><param name="y">3</param></condition>',
      '<img src=x onerror="window.injected=1"><script>window.injected=2</script>\u001b[2J\r\nend',
    ];
    await db.create();
    for (const [i, text] of hostile.entries()) await db.store('/Conditions/Hostile', text, String(i * 1000000000));
    await runOk([bin('conddb'), 'store', db.connect, '/Conditions/Hostile', '5', '--channel', '1', '--text', 'other lane']);
    fs.writeFileSync(dir.file('big'), Buffer.alloc(bigSize, 'b'));
    await runOk([bin('conddb'), 'store', db.connect, '/Conditions/Big', '0', '--file', dir.file('big')]);
    await db.store('/Conditions/Invalid', 'placeholder');
    await db.store('/Conditions/Many', 'object 0');
    await runOk(['sqlite3', db.file], {input: `
      UPDATE cool_values SET value = CAST(X'3c613efffe3c2f613e' AS TEXT) WHERE object_id =
        (SELECT object_id FROM cool_objects JOIN cool_nodes USING (node_id) WHERE path = '/Conditions/Invalid');
      UPDATE cool_objects SET until = 1000 WHERE node_id = (SELECT node_id FROM cool_nodes WHERE path = '/Conditions/Many');
      WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 249)
        INSERT INTO cool_objects(node_id, channel, since, until, inserted)
        SELECT node_id, 0, x * 1000, CASE WHEN x = 249 THEN 9223372036854775807 ELSE x * 1000 + 1000 END,
               '2026-01-01T00:00:00.000000Z' FROM n, cool_nodes WHERE path = '/Conditions/Many';
      INSERT INTO cool_values SELECT object_id, 0, 'object ' || (since / 1000) FROM cool_objects
        WHERE since > 0 AND node_id = (SELECT node_id FROM cool_nodes WHERE path = '/Conditions/Many');`});
    server = await startServer(db, broker.env());
    await proxy.start();
    browser = await launchBrowser(dir);
    page = await openPage(browser, proxy.pageUrl, {width: 1600, height: 1300});
    await eventually(async () => /folders/.test(await page.$eval('#counts', (e) => e.textContent)), 'the table');
  });

  after(() => tearDown(browser, server, proxy, broker, dir));

  it('opens a folder: timeline lanes, its objects, the current one, payloads as text, XML indented', async () => {
    await openFolder('/Conditions/Hostile', 4);
    const rows = await rowsOf();
    assert.match(rows[0], /^0\t0\t1\t0\t\d{4}-\d\d-\d\d \d\d:\d\d:\d\dZ\t86\tAlign$/);
    assert.match(rows[2], /^2\t2000000000\tend\t0\t.* \*$/);
    assert.match(rows[3], /^0\.000000005\t5\tend\t1\t.*\t10\t-$/);  // not current: channel 0 is
    assert.equal(await page.$$eval('#folder-timeline rect.interval', (rs) => rs.length), 4);
    assert.equal(await page.$$eval('#folder-timeline rect.current', (rs) => rs.length), 1);
    assert.deepEqual(await page.$$eval('#folder-timeline text.lane', (ts) => ts.map((t) => t.textContent)), ['channel 0', 'channel 1']);
    // The current object is shown first: markup and scripts as text, controls escaped.
    assert.equal(await payload(), '<img src=x onerror="window.injected=1"><script>window.injected=2</script>\\x1b[2J\\r\nend');
    assert.equal(await page.evaluate(() => window.injected), undefined);
    assert.equal(await page.$$eval('#folder-panel img, #folder-panel script', (es) => es.length), 0);
    await select(0);
    assert.equal(await payload(), '<condition name="Align">\n  <param name="x">1</param>\n  <param name="y">2</param>\n</condition>');
    assert.match(await note(), /^From 0 to 1, channel 0, 86 bytes\.$/);
    assert.deepEqual(page.errors, []);
  });

  it('compares two objects line by line', async () => {
    await click('#folder-objects input[type=checkbox]', 0);
    await click('#folder-objects input[type=checkbox]', 1);
    await eventually(async () => (await page.$$('#folder-diff span')).length > 0, 'the diff');
    const diff = await page.$$eval('#folder-diff span', (ss) => ss.map((s) => `${s.className}:${s.textContent}`));
    assert.deepEqual(diff, ['same:  <condition name="Align">\n', 'same:    <param name="x">1</param>\n',
                            'removed:-   <param name="y">2</param>\n', 'added:+   <param name="y">3</param>\n',
                            'same:  </condition>\n']);
    assert.match(await page.$eval('#folder-diff-note', (e) => e.textContent), /1 line removed, 1 added/);
    fs.mkdirSync(screenshotDir, {recursive: true});
    const height = await page.evaluate(() => document.documentElement.scrollHeight);
    await page.screenshot({path: path.join(screenshotDir, 'folder.png'), clip: {x: 0, y: 0, width: 1600, height}, captureBeyondViewport: true});
  });

  it('follows the open folder: an object stored meanwhile appears, pushed, with no read', async () => {
    // Every read request the page makes from here on.
    await page.evaluate(() => {
      const network = globalThis.condweb.network;
      const request = network.request.bind(network);
      globalThis.reads = [];
      network.request = (name, text, on) => {
        globalThis.reads.push(name);
        return request(name, text, on);
      };
    });
    const file = dir.file('command');
    const start = Buffer.alloc(4);
    start.writeInt32LE(7);
    const folder = Buffer.alloc(512);
    folder.write('/Conditions/Hostile');
    fs.writeFileSync(file, Buffer.concat([start, folder, Buffer.from('<condition name="Align7"/>\0')]));
    await runOk(['mosquitto_pub', ...broker.clientArgs(), '-t', 'dim/commands/COND_DB_COMMAND', '-q', '2', '-f', file]);
    await eventually(async () => (await rowsOf()).some((r) => /^7\t7000000000\tend\t0\t.* \*$/.test(r)), 'the new object', 20000);
    const rows = await rowsOf();
    assert.equal(rows.length, 5);
    assert.match(rows[2], /^2\t2000000000\t7\t0\t/);  // closed by the new one
    assert.deepEqual(await page.evaluate(() => globalThis.reads), []);
  });

  it('shows bytes that are not UTF-8 escaped, exactly', async () => {
    await openFolder('/Conditions/Invalid', 1);
    assert.equal(await payload(), '<a>\\xff\\xfe</a>');
  });

  it('shows the head of a 16 MiB text, then the whole of it on demand', async () => {
    await openFolder('/Conditions/Big', 1);
    assert.match(await note(), /16,777,215 bytes; the first 65,536 bytes are shown\.$/);
    assert.equal((await payload()).length, 65536);
    await click('#folder-load-full');
    await eventually(async () => /save the text for the rest/.test(await note()), 'the whole text', 60000);
    assert.equal((await payload()).length, 1 << 20);
    assert.equal(await page.$eval('#folder-payload-actions a.save', (a) => a.textContent), 'Save the text');
    assert.deepEqual(page.errors, []);
  });

  it('pages through a large folder with the cursor', async () => {
    await openFolder('/Conditions/Many', 200);
    assert.equal(await page.$eval('#folder-more', (b) => b.hidden), false);
    await click('#folder-more');
    await eventually(async () => (await rowsOf()).length === 250, 'the second page', 20000);
    const rows = await rowsOf();
    assert.equal(new Set(rows.map((r) => r.split('\t')[1])).size, 250);
    assert.equal(await page.$eval('#folder-more', (b) => b.hidden), true);
    await click('#folder-close');
    assert.equal(await page.$eval('#folder-panel', (s) => s.hidden), true);
    assert.deepEqual(page.errors, []);
  });
});

// On a broker with the deploy roles, a reader's login is enough: the request goes out under
// that login and its answer comes back on the page's own reply topic, and the object topics
// are the reader's to follow.
describe('the folder panel for a reader on the deploy broker', () => {
  const dir = new TempDir();
  const logins = {conditions_server: 'srv-Fold-4410', writer: 'wr-Fold-8812', reader: 'rd-Fold-2290'};
  const broker = new Broker(dir, {logins});
  const db = new Database(dir.file('cond.db'));
  let server, browser, page;

  before(async () => {
    await broker.start();
    await db.create({'/Conditions/Private': '<condition name="Private"/>'});
    server = await startServer(db, broker.env('conditions_server'));
    browser = await launchBrowser(dir);
    page = await openPage(browser, broker.pageUrl);
  });

  after(() => tearDown(browser, server, broker, dir));

  it('reads a folder with a reader login', async () => {
    await eventually(() => page.$eval('#login', (f) => !f.hidden), 'the login form');
    await page.type('#login input[name=user]', 'reader');
    await page.type('#login input[name=password]', logins.reader);
    await page.click('#login button');
    await eventually(() => page.$$eval('#rows .row .path', (ps) => ps.some((p) => p.textContent === '/Conditions/Private')), 'the table');
    await page.evaluate(() => [...document.querySelectorAll('#rows .row')].find((r) => r.querySelector('.path').textContent === '/Conditions/Private').click());
    await eventually(async () => (await page.$eval('#folder-payload', (e) => e.textContent)) === '<condition name="Private"/>', 'the payload', 20000);
    // The reader's login may follow the object topics too: its row shows the current object.
    await eventually(() => page.$$eval('#rows .row', (rows) => rows.find((r) => r.querySelector('.path').textContent === '/Conditions/Private').querySelector('.start').textContent === '0'), 'the row\'s object');
    assert.deepEqual(page.errors, []);
  });
});
