// The page follows the object topics of what it shows, against a real server and broker: the
// rows in view carry their folder's current start and stored time and are marked when it gets
// a new object, the open folder takes new objects by push without reading the server, a cut
// text is read whole on demand, what others publish on those topics is checked, and a server
// that publishes no object topics is still followed by reading.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {after, before, describe, it} from 'node:test';

import {Broker, Database, TempDir, WebProxy, bin, eventually, launchBrowser, openPage, runOk, sourceDir, startServer,
        tearDown} from './support.mjs';

const screenshotDir = process.env.CONDITIONS_WEB_TEST_OUT || path.join(sourceDir, 'build/web-test');
const gain = '/Conditions/Calo/Gain';
const pedestal = '/Conditions/Calo/Pedestal';
const align = '/Conditions/Tracker/Align';

// The fixture shared by both suites: a database, its server (with env), the page.
function fixture(env) {
  const dir = new TempDir();
  const broker = new Broker(dir);
  const proxy = new WebProxy(broker);
  const db = new Database(dir.file('cond.db'));
  const f = {dir, broker, db};

  f.before = async () => {
    await broker.start();
    await db.create({[gain]: '<condition name="Gain"/>', [pedestal]: '<condition name="Pedestal"/>',
                     [align]: '<condition name="Align"/>'});
    f.server = await startServer(db, {...broker.env(), ...env});
    // Answering reads already, as it is once the banner is out and its read link subscribed.
    await runOk([bin('condctl'), 'history', align], {env: broker.env()});
    await proxy.start();
    f.browser = await launchBrowser(dir);
    f.page = await openPage(f.browser, proxy.pageUrl, {width: 1600, height: 1000});
    const page = f.page;
    await eventually(async () => /folders/.test(await page.$eval('#counts', (e) => e.textContent)), 'the table');
    // Every read request the page makes, and the object topics it holds, counted from its own
    // calls to the network and to the MQTT client.
    await page.evaluate(() => {
      const network = globalThis.condweb.network;
      const request = network.request.bind(network);
      globalThis.reads = [];
      network.request = (name, text, on) => {
        globalThis.reads.push(`${name} ${text}`);
        return request(name, text, on);
      };
      const client = network.client;
      const subscribe = client.subscribe.bind(client), unsubscribe = client.unsubscribe.bind(client);
      // From what the page holds already: it may have subscribed to the first rows meanwhile.
      globalThis.held = new Set([...network.objects.count.keys()].map((p) => `dim/objects/+${p}`));
      const objectTopics = (t) => [].concat(t).filter((x) => x.startsWith('dim/objects/'));
      client.subscribe = (t, ...rest) => {
        for (const x of objectTopics(t)) globalThis.held.add(x);
        return subscribe(t, ...rest);
      };
      client.unsubscribe = (t, ...rest) => {
        for (const x of objectTopics(t)) globalThis.held.delete(x);
        return unsubscribe(t, ...rest);
      };
    });
  };
  f.after = () => tearDown(f.browser, f.server, proxy, broker, dir);

  // Sends an update as the form would, with mosquitto_pub.
  f.store = async (start, folder, text) => {
    const file = dir.file('command');
    const head = Buffer.alloc(4);
    head.writeInt32LE(start);
    const field = Buffer.alloc(512);
    field.write(folder);
    fs.writeFileSync(file, Buffer.concat([head, field, Buffer.from(text), Buffer.from([0])]));
    await runOk(['mosquitto_pub', ...broker.clientArgs(), '-t', 'dim/commands/COND_DB_COMMAND', '-q', '2', '-f', file]);
  };
  f.reads = () => f.page.evaluate(() => globalThis.reads.splice(0));
  // The drawn rows: {path: {start, stored, updated}}.
  f.rows = () => f.page.$$eval('#rows .row', (rows) => Object.fromEntries(rows.map((r) => [r.querySelector('.path').textContent, {
    start: r.querySelector('.start').textContent, stored: r.querySelector('.stored').textContent, updated: r.classList.contains('updated')}])));
  f.objectRows = () => f.page.$$eval('#folder-objects tr', (trs) => trs.map((tr) =>
    [...tr.children].slice(1, 5).map((c) => c.textContent).join('\t') + (tr.classList.contains('current') ? ' *' : '')));
  f.open = async (folder) => {
    // Found and clicked in one go: the table may draw its rows again between two calls.
    await f.page.evaluate((p) => [...document.querySelectorAll('#rows .row')].find((r) => r.querySelector('.path').textContent === p).click(), folder);
    await eventually(async () => (await f.page.$eval('#folder-path', (e) => e.textContent)) === folder &&
                                 (await f.objectRows()).length > 0, `the objects of ${folder}`).catch(async (e) => {
      throw new Error(`${e.message}; the panel says '${await f.page.$eval('#folder-status', (s) => s.textContent)}'`);
    });
  };
  return f;
}

// The stored time as the table shows it, from the database's own row.
async function storedOf(db, folder, since) {
  const {out} = await runOk(['sqlite3', db.file, `SELECT inserted FROM cool_objects JOIN cool_nodes USING (node_id) WHERE path = '${folder}' AND since = ${since}`]);
  return out.trim().replace('T', ' ').replace(/\.\d+Z$/, 'Z');
}

describe('the page on the object topics', () => {
  const f = fixture({CONDITIONS_OBJECT_MAX_BYTES: '1000'});
  before(f.before);
  after(f.after);

  it('shows each row\'s current object, and marks the row of a folder that gets a new one', async () => {
    const {page, db} = f;
    await eventually(async () => (await f.rows())[gain]?.start === '0', 'the rows\' objects');
    const rows = await f.rows();
    assert.deepEqual(rows[gain], {start: '0', stored: await storedOf(db, gain, 0), updated: false});
    assert.equal(rows['/Conditions/Calo'].start, '');  // a folder set has no object
    // Shown beside the path and the name, which have the room for it at this width.
    assert.equal(await page.$eval('#rows .row .stored', (c) => c.getBoundingClientRect().width > 0), true);
    // One subscription per folder drawn, each to every channel of that folder alone.
    const held = await page.evaluate(() => [...globalThis.held].sort());
    assert.deepEqual(held, Object.keys(rows).filter((p) => p !== '/').map((p) => `dim/objects/+${p}`).sort());

    await f.store(42, gain, '<condition name="Gain42"/>');
    await eventually(async () => (await f.rows())[gain].start === '42', 'the new start');
    const now = await f.rows();
    assert.deepEqual(now[gain], {start: '42', stored: await storedOf(db, gain, 42000000000), updated: true});
    assert.deepEqual(Object.entries(now).filter(([, r]) => r.updated).map(([p]) => p), [gain]);
    fs.mkdirSync(screenshotDir, {recursive: true});
    await page.screenshot({path: path.join(screenshotDir, 'objects.png')});
    assert.deepEqual(await f.reads(), []);
    assert.deepEqual(page.errors, []);
  });

  it('takes new objects into the open folder by push, and reads a cut text whole on demand', async () => {
    const {page} = f;
    await f.open(pedestal);
    assert.deepEqual(await f.objectRows(), ['0\t0\tend\t0 *']);
    assert.equal((await f.reads()).length, 1);  // the first page, and only that
    const big = `<condition name="Big"/>${'x'.repeat(2977)}`;  // 3,000 bytes, cut at 1,000
    await f.store(7, pedestal, big);
    await eventually(async () => (await f.objectRows()).length === 2, 'the pushed object');
    assert.deepEqual(await f.objectRows(), ['0\t0\t7\t0', '7\t7000000000\tend\t0 *']);
    await page.$$eval('#folder-objects tr button.link', (bs) => bs[1].click());
    assert.match(await page.$eval('#folder-payload-note', (e) => e.textContent), /3,000 bytes; the first 1,000 bytes are shown\.$/);
    await f.store(9, pedestal, '<condition name="P9"/>');
    await eventually(async () => (await f.objectRows()).length === 3, 'the second pushed object');
    assert.deepEqual(await f.objectRows(), ['0\t0\t7\t0', '7\t7000000000\t9\t0', '9\t9000000000\tend\t0 *']);
    assert.deepEqual(await f.reads(), []);

    await page.$$eval('#folder-objects tr button.link', (bs) => bs[1].click());
    await page.click('#folder-load-full');
    await eventually(async () => (await page.$eval('#folder-payload', (e) => e.textContent)) === big, 'the whole text');
    assert.deepEqual((await f.reads()).map((r) => JSON.parse(r.slice(r.indexOf(' ') + 1)).text), ['full']);
    assert.deepEqual(page.errors, []);
  });

  it('holds only the topics of the rows in view and the open folder', async () => {
    const {page} = f;
    await page.$eval('#filter', (e) => {
      e.value = 'Tracker';
      e.dispatchEvent(new Event('input'));
    });
    const expected = ['dim/objects/+/Conditions/Calo/Pedestal', 'dim/objects/+/Conditions/Tracker', 'dim/objects/+/Conditions/Tracker/Align'];
    await eventually(async () => JSON.stringify(await page.evaluate(() => [...globalThis.held].sort())) === JSON.stringify(expected), 'the filtered rows\' topics');
    await page.click('#folder-close');
    await eventually(async () => (await page.evaluate(() => globalThis.held.size)) === 2, 'the closed folder\'s topic gone');
  });

  it('takes nothing from others on those topics that is not an object of the server\'s', async () => {
    const {page, broker} = f;
    // The row of Align is in view, so its topics are followed: each message is wrong in one way.
    const topic = 'dim/objects/0/Conditions/Tracker/Align';
    const good = {since: '5000000000', until: '9223372036854775807', inserted: '2026-01-31T12:00:00.000000Z', condition: 'X', size: '3', truncated: 'false'};
    const cases = [
      {since: '-1'}, {since: '9223372036854775808'}, {since: '5e9'}, {until: '4'}, {inserted: 'yesterday'},
      {size: '4'}, {truncated: 'yes'}, {condition: null}, {size: '2', truncated: 'true'},
    ];
    for (const change of cases) {
      const props = {...good, ...change};
      const args = Object.entries(props).filter(([, v]) => v !== null).flatMap(([k, v]) => ['-D', 'publish', 'user-property', k, v]);
      await runOk(['mosquitto_pub', ...broker.clientArgs(), '-t', topic, '-q', '1', '-m', 'abc', ...args]);
    }
    await eventually(async () => page.logs.filter((l) => l.includes(`ignored a message on ${topic}`)).length === cases.length, 'every message ignored');
    assert.equal((await f.rows())[align].start, '0');
    assert.deepEqual(page.errors, []);

    // Paths no folder may have never become a subscription to topics of others.
    const followable = await page.evaluate(() => ['/', '/A/#', '/A/+/b', '/A//b', 'A/b', '/A/b/', '/A/b'].map((p) => globalThis.condweb.ObjectTopics.followable(p)));
    assert.deepEqual(followable, [false, false, false, false, false, false, true]);
  });
});

describe('the page on the object topics, across its broker\'s restart', () => {
  const f = fixture({});
  before(f.before);
  after(f.after);

  it('reads again what it may have missed: another writer\'s objects stored while the broker was down', async () => {
    const {page, broker, db} = f;
    await f.open(align);
    await broker.stop();
    await eventually(async () => /^Lost the broker/.test(await page.$eval('#connection', (e) => e.textContent)), 'the lost broker');
    // Two objects: a push of the last alone would leave the first out.
    await db.store(align, '<condition name="Align11"/>', '11000000000');
    await db.store(align, '<condition name="Align12"/>', '12000000000');
    await broker.start();
    const expected = JSON.stringify(['0\t0\t11\t0', '11\t11000000000\t12\t0', '12\t12000000000\tend\t0 *']);
    await eventually(async () => JSON.stringify(await f.objectRows()) === expected, 'the objects stored meanwhile', 30000);
    await eventually(async () => (await f.rows())[align].start === '12', 'the row\'s new start');
    assert.deepEqual(page.errors, []);
  });
});

describe('the open folder of a server without object topics', () => {
  const f = fixture({CONDITIONS_OBJECTS: 'none'});
  before(f.before);
  after(f.after);

  it('is read again until its new object shows', async () => {
    await f.open(align);
    await f.store(3, align, '<condition name="Align3"/>');
    await eventually(async () => (await f.objectRows()).length === 2, 'the new object', 20000);
    assert.ok((await f.reads()).length >= 2);
    assert.equal((await f.rows())[align].start, '');
    assert.deepEqual(f.page.errors, []);
  });
});
