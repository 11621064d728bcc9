// The page's layout at a laptop's 1400 px and a narrow 800 px, read from the DOM of a real page
// on a real server: no column of a table is cut (a cell or its scroller wider than it shows),
// no service name broken inside, the timeline has readable ticks, the table fills the room
// beside the side column with the folder open, the header's broker line and login stay on
// screen, and the send form and banner follow the connection. Each width saves its screenshot.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {after, before, describe, it} from 'node:test';

import {Broker, Database, TempDir, bin, eventually, freePort, launchBrowser, openPage, runOk, sourceDir,
        startServer, webDir, tearDown} from './support.mjs';

const logins = {conditions_server: 'srv-Lay-5120', writer: 'wr-Lay-7731', reader: 'rd-Lay-2208'};
const screenshotDir = process.env.CONDITIONS_WEB_TEST_OUT || path.join(sourceDir, 'build/web-test');

// What is wrong with the page's layout just now, one line per fault (run in the page).
function layoutFaults() {
  const faults = [];
  const box = (e) => e.getBoundingClientRect();
  const name = (e) => e.id ? `#${e.id}` : `${e.tagName.toLowerCase()}.${[...e.classList].join('.')}`;
  const text = (e) => JSON.stringify(e.textContent.trim().slice(0, 40));
  const root = document.documentElement;
  if (root.scrollWidth > root.clientWidth) faults.push(`the page is ${root.scrollWidth} px wide in a window of ${root.clientWidth}`);

  // Cells cut by their own box (an ellipsis, hidden overflow) or by their scroller's edge.
  const tables = [
    ['conditions', '#scroller', '#scroller .head > span, #rows .row > span'],
    ['services', '.server', '.services th, .services td'],
    ['server facts', '.server', '.facts dt, .facts dd'],
    ['objects', '.objects', '.objects-table th, .objects-table td'],
  ];
  for (const [table, scrollerSelector, cells] of tables) {
    for (const scroller of document.querySelectorAll(scrollerSelector)) {
      if (scroller.scrollWidth > scroller.clientWidth) {
        faults.push(`${table}: ${name(scroller)} scrolls sideways (${scroller.scrollWidth} px in ${scroller.clientWidth})`);
      }
      const edge = box(scroller);
      for (const cell of scroller.querySelectorAll(cells)) {
        const b = box(cell);
        if (cell.scrollWidth > cell.clientWidth) faults.push(`${table}: ${text(cell)} is cut (${cell.scrollWidth} px in ${cell.clientWidth})`);
        else if (b.width > 0 && (b.right > edge.right + 1 || b.left < edge.left - 1)) faults.push(`${table}: ${text(cell)} runs past its table's edge`);
      }
    }
  }
  // A service's name, its format and the headers on one line: each is one word.
  for (const cell of document.querySelectorAll('.services th, .services td.name, .services td.format')) {
    const range = document.createRange();
    range.selectNodeContents(cell);
    const lines = new Set([...range.getClientRects()].map((r) => Math.round(r.top)));
    if (lines.size > 1) faults.push(`services: ${text(cell)} breaks over ${lines.size} lines`);
  }

  // The timeline's ticks: some, inside it, apart.
  const ticks = [...document.querySelectorAll('#folder-timeline text.tick')].map(box);
  const timeline = document.querySelector('#folder-timeline svg');
  if (timeline && ticks.length < 3) faults.push(`the timeline has ${ticks.length} axis ticks`);
  for (let i = 0; i < ticks.length; ++i) {
    if (ticks[i].left < box(timeline).left || ticks[i].right > box(timeline).right) faults.push(`timeline tick ${i} is outside the timeline`);
    if (i > 0 && ticks[i].left < ticks[i - 1].right + 4) faults.push(`timeline ticks ${i - 1} and ${i} touch`);
  }

  // The header's parts on screen, not over one another.
  const parts = [...document.querySelectorAll('header h1, #connection, #login:not([hidden]) label, #login:not([hidden]) legend, #login:not([hidden]) button, #logged-in:not([hidden])')];
  for (const [i, p] of parts.entries()) {
    const b = box(p);
    if (b.right > root.clientWidth || b.left < 0) faults.push(`header: ${name(p)} is off screen (${Math.round(b.left)}..${Math.round(b.right)})`);
    for (const q of parts.slice(i + 1)) {
      const c = box(q);
      if (!p.contains(q) && !q.contains(p) && b.left < c.right && c.left < b.right && b.top < c.bottom && c.top < b.bottom) {
        faults.push(`header: ${name(p)} and ${name(q)} overlap`);
      }
    }
  }

  // Beside the side column (two columns), the table reaches as far down as the side does.
  const table = box(document.querySelector('#scroller'));
  const side = box(document.querySelector('.side'));
  if (side.left >= table.right && table.bottom < side.bottom - 30) {
    faults.push(`the table ends ${Math.round(side.bottom - table.bottom)} px above the side column`);
  }
  return faults;
}

describe('the layout at two widths, and the send form with the connection', () => {
  const dir = new TempDir();
  const www = dir.file('www');
  const broker = new Broker(dir, {logins, www});
  const db = new Database(dir.file('cond.db'));
  const gain = '/Conditions/Calorimeter/Gain.xml';
  let server, browser;

  before(async () => {
    fs.mkdirSync(www);
    await broker.start();
    // A page with a list of two brokers, the second one dead: the header names which it is on.
    const list = [`ws://127.0.0.1:${broker.webPort}/mqtt`, `ws://127.0.0.1:${await freePort()}/mqtt`].join(',');
    await runOk([path.join(sourceDir, 'deploy/web-view'), '--layout', www],
                {env: {CONDITIONS_WEB_ROOT: path.join(webDir, 'www'), CONDITIONS_WEB_BROKERS: list}});
    // Names as long as a site's, that fit one row at 800 px (58 characters), but only when the
    // columns take what their entries need.
    await db.create({
      '/Conditions/Tracker/Align.xml': '<condition name="TrackerAlignmentConstants"/>',
      '/Conditions/Muon/HighVoltage.xml': '<condition name="MuonChamberHighVoltage"/>',
      '/Conditions/Online/Notes': '<note>no condition element</note>',
    });
    // Objects with the widest values a column holds: a 19-digit key, a 10-digit start, sizes in
    // the thousands, a long condition name; and a second channel. (conddb store takes keys.)
    const long = `<condition name="CalorimeterGainCalibration">${'<param name="g">1.0</param>'.repeat(500)}</condition>`;
    await db.store(gain, long, '0');
    await db.store(gain, '<condition name="CalorimeterGain"/>', '125000000000000');
    await db.store(gain, long, '2147483647000000000');
    await runOk([bin('conddb'), 'store', db.connect, gain, '900000000000000', '--channel', '7', '--text', '<condition name="CalorimeterGainSpare"/>']);
    server = await startServer(db, broker.env('conditions_server'));
    browser = await launchBrowser(dir);
  });

  after(() => tearDown(browser, server, broker, dir));

  for (const width of [1400, 800]) {
    it(`at ${width} px: nothing cut, the login and send form follow the connection`, async () => {
      const page = await openPage(browser, broker.pageUrl, {width, height: 1000});
      const banner = () => page.$eval('#banner', (b) => (b.hidden ? '' : b.textContent));
      const sendable = () => page.$eval('#send', (b) => !b.disabled);

      await eventually(async () => /refused the connection without a login/.test(await banner()), 'the login banner');
      assert.equal(await sendable(), false, 'the send button while not connected');
      assert.deepEqual(await page.evaluate(layoutFaults), [], 'the login line');

      // A wrong password: its error alone says what happened.
      await page.type('#login input[name=user]', 'writer');
      await page.type('#login input[name=password]', 'not-the-password');
      await page.click('#login button');
      await eventually(async () => /refused the login 'writer'/.test(await page.$eval('#login-error', (e) => e.textContent)), 'the login error');
      assert.equal(await banner(), '');
      assert.equal(await sendable(), false);

      await page.type('#login input[name=password]', logins.writer);
      await page.click('#login button');
      await eventually(async () => /^Connected to ws:\/\/\S+ \(broker 1 of 2\) as writer/.test(await page.$eval('#connection', (e) => e.textContent)), 'the login');
      assert.equal(await sendable(), true);
      assert.equal(await page.$eval('#login-error', (e) => e.textContent), '');

      // The conditions list's value says how many entries are named, and names them.
      const value = (service) => page.$eval(`#servers tr[data-service="${service}"] td.value`, (td) => td.textContent);
      await eventually(async () => /named/.test(await value('CONDITIONS_SERVICE')), 'the conditions service');
      assert.equal(await page.$eval('#counts', (e) => e.textContent), '10 folders, 3 with a condition');
      assert.equal(await value('CONDITIONS_SERVICE'), '10 entries, 3 named: CalorimeterGainCalibration, MuonChamberHighVoltage, TrackerAlignmentConstants');

      await page.$$eval('#rows .row', (rows, f) => rows.find((r) => r.querySelector('.path').textContent === f).click(), gain);
      await eventually(() => page.$$eval('#folder-objects tr', (trs) => trs.length === 4), 'the folder\'s objects');
      await page.evaluate(() => window.scrollTo(0, 0));
      fs.mkdirSync(screenshotDir, {recursive: true});
      await page.screenshot({path: path.join(screenshotDir, `layout-${width}.png`), fullPage: true});
      assert.deepEqual(await page.evaluate(layoutFaults), []);
      assert.deepEqual(page.errors, []);
      await page.close();
    });
  }

  it('takes no update while its broker is lost, and takes them again when it is back', async () => {
    const page = await openPage(browser, broker.pageUrl);
    const send = () => page.$eval('#send', (b) => ({enabled: !b.disabled, why: b.nextElementSibling.hidden ? '' : b.nextElementSibling.textContent}));
    await eventually(() => page.$eval('#login', (f) => !f.hidden), 'the login form');
    await page.type('#login input[name=user]', 'writer');
    await page.type('#login input[name=password]', logins.writer);
    await page.click('#login button');
    await eventually(async () => (await send()).enabled, 'the send button');

    await broker.stop();
    await eventually(async () => /^Lost the broker/.test(await page.$eval('#connection', (e) => e.textContent)), 'the lost broker');
    assert.deepEqual(await send(), {enabled: false, why: 'Sending needs a connection to a broker; the page is not connected just now.'});
    await broker.start();
    await eventually(async () => (await send()).enabled, 'the send button once the broker is back', 30000);
    assert.match(await page.$eval('#connection', (e) => e.textContent), /^Connected to .* as writer/);
    assert.deepEqual(page.errors, []);
    await page.close();
  });
});
