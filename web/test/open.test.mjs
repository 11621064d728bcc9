// The page on an open broker, as scripts/demo runs it: read without a login, and robust to
// what any client may publish there (records that are not records, markup in names, lists that
// disagree, records that expire).
import assert from 'node:assert/strict';
import fs from 'node:fs';
import {after, before, describe, it} from 'node:test';

import {Broker, Database, TempDir, bin, drawnTable, eventually, launchBrowser, openPage, runOk,
        sleep, startServer, tearDown} from './support.mjs';

describe('the page on an open broker', () => {
  const dir = new TempDir();
  const broker = new Broker(dir);
  const db = new Database(dir.file('cond.db'));
  let server, browser, page;

  // Publishes as an outside client: bytes retained, with MQTT 5 properties.
  let published = 0;
  async function publish(topic, bytes, {format = null, expiry = null} = {}) {
    const file = dir.file(`payload-${published++}`);
    fs.writeFileSync(file, bytes);
    const args = ['mosquitto_pub', ...broker.clientArgs(), '-t', topic, '-r', '-q', '1', '-f', file];
    if (format !== null) args.push('-D', 'publish', 'user-property', 'format', format);
    if (expiry !== null) args.push('-D', 'publish', 'message-expiry-interval', String(expiry));
    await runOk(args);
  }
  const servers = () => page.$$eval('#servers .server h3', (hs) => hs.map((h) => h.textContent));
  const serviceValue = (name) => page.$eval(`#servers tr[data-service="${name}"] td.value`, (td) => td.textContent);

  before(async () => {
    await broker.start();
    await db.create({'/Conditions/Tracker/Alignment.xml': '<condition name="TrackerAlignment"/>'});
    server = await startServer(db, broker.env());
    browser = await launchBrowser(dir);
    page = await openPage(browser, broker.pageUrl);
  });

  after(() => tearDown(browser, server, broker, dir));

  it('shows the network without a login', async () => {
    const list = await runOk([bin('condctl'), 'list'], {env: broker.env()});
    await eventually(async () => (await page.$eval('#counts', (e) => e.textContent)) === '4 folders, 1 with a condition', 'the table');
    const drawn = await drawnTable(page);
    assert.equal(drawn, list.out);
    assert.match(await page.$eval('#connection', (e) => e.textContent), /without a login; topics under dim\//);
    assert.match(await page.evaluate(() => condweb.network.client.options.clientId), /^anonymous\/[0-9a-f]{32}$/);
    assert.equal(await page.evaluate(() => condweb.network.syncedBy), 'marker');
    assert.equal(await page.$eval('#banner', (b) => b.hidden), true);
  });

  it('shows a record with markup as text, decodes values by format, and drops it when it expires', async () => {
    const name = '<img src=x onerror="window.injected=1">';
    const record = {
      name, host: '<b>host</b>', pid: 4242, started: '2026-12-21T23:00:00Z', version: '9.9<script>window.injected=2</script>',
      byteOrder: 'little-endian',
      services: [{name: 'FAKE_INT', format: 'I', empty: false}, {name: 'FAKE_HEX', format: 'F', empty: false},
                 {name: 'FAKE_TEXT', format: 'C', empty: false}, {name: 'FAKE_EMPTY', format: 'C', empty: true}],
      commands: [{name: 'FAKE_COMMAND', format: 'I'}],
    };
    await publish('dim/services/FAKE_INT', Buffer.from([0x2a, 0x00, 0x00, 0x01, 0xff, 0xff, 0xff, 0xff]), {format: 'I'});
    await publish('dim/services/FAKE_HEX', Buffer.from([0x00, 0x01, 0xab]), {format: 'F'});
    await publish('dim/services/FAKE_TEXT', Buffer.from('<i>hello</i>'), {format: 'C'});
    const first = Date.now();
    await publish(`dim/servers/${name}`, JSON.stringify(record), {expiry: 5});
    await eventually(async () => (await servers()).includes(name), 'the record');

    assert.deepEqual(await servers(), ['COND_DB_INTERFACE', name].sort());
    assert.equal(await serviceValue('FAKE_INT'), '16777258 -1');  // little-endian, signed
    assert.equal(await serviceValue('FAKE_HEX'), '00 01 ab');
    assert.equal(await serviceValue('FAKE_TEXT'), '<i>hello</i>');
    assert.equal(await serviceValue('FAKE_EMPTY'), '(empty)');
    const fake = await page.$$eval('#servers .server', (ss) => ss.map((s) => s.innerText).find((t) => t.includes('FAKE_INT')));
    assert.match(fake, /host\s+<b>host<\/b>/);
    assert.match(fake, /version\s+9\.9<script>/);
    assert.match(fake, /FAKE_COMMAND I/);
    assert.equal(await page.evaluate(() => window.injected), undefined);
    assert.equal(await page.$$eval('#servers img, #servers script, #servers b, #servers i', (es) => es.length), 0);

    // Refreshed within its expiry, it stays past the first expiry; then, unrefreshed, it goes.
    await sleep(2500);
    await publish(`dim/servers/${name}`, JSON.stringify(record), {expiry: 5});
    await sleep(Math.max(0, first + 6000 - Date.now()));
    assert.ok((await servers()).includes(name), 'gone although refreshed');
    await eventually(async () => !(await servers()).includes(name), 'the expired record to go', 10000);
    assert.deepEqual(await servers(), ['COND_DB_INTERFACE']);
  });

  it('ignores what is not a presence record, and drops a record cleared by an empty message', async () => {
    await publish('dim/servers/NOT_JSON', '{"name": "NOT_JSON", "services": [');
    await publish('dim/servers/OTHER_NAME', JSON.stringify({name: 'SOMEONE_ELSE', services: [], commands: []}));
    await publish('dim/servers/ARRAY', '[1, 2, 3]');
    await publish('dim/servers/GONE', JSON.stringify({name: 'GONE', services: 'none', commands: [{name: 7}]}));
    await eventually(async () => (await servers()).includes('GONE'), 'the odd but valid record');
    assert.deepEqual(await servers(), ['COND_DB_INTERFACE', 'GONE']);
    await publish('dim/servers/GONE', '');
    await eventually(async () => !(await servers()).includes('GONE'), 'the cleared record to go');
    assert.deepEqual(page.errors, []);
  });

  it('takes only sync markers with its own tag, and only answers that are answers', async () => {
    const markers = [['T0:7', 7], ['T0:0', 0], ['T1:7', null], ['T0:', null], ['T0:7x', null], ['T0:-1', null],
                     ['xT0:7', null], ['T07', null], ['', null], ['T0:1234567890123456', null]];
    assert.deepEqual(await page.evaluate((ms) => ms.map(([m]) => condweb.markerNumber(m, 'T0')), markers), markers.map(([, n]) => n));
    const answers = [
      ['{"outcome":"stored","folder":"/A","start":5,"created":true}', {outcome: 'stored', folder: '/A', start: 5, created: true, reason: ''}],
      ['{"outcome":"refused","folder":null,"start":null,"created":false,"reason":"short"}', {outcome: 'refused', folder: null, start: null, created: false, reason: 'short'}],
      ['{"outcome":"retrying","created":"yes","reason":7}', {outcome: 'retrying', folder: null, start: null, created: false, reason: ''}],
      ['{"outcome":"lost"}', null], ['{"outcome":["stored"]}', null], ['["stored"]', null], ['null', null], ['stored', null],
    ];
    assert.deepEqual(await page.evaluate((as) => as.map(([a]) => condweb.readAnswer(a)), answers), answers.map(([, a]) => a));
  });

  it('says of a list how many entries it holds and, for the conditions list, how many are named', async () => {
    const cases = [
      ['/\0/A\0/B\0/C\0', null, '4 entries: /, /A, /B, …'],
      ['-\0X\0-\0Y\0', '-', '4 entries, 2 named: X, Y'],
      ['-\0-\0', '-', '2 entries, none named'],
      ['-\0A\0B\0C\0D\0', '-', '5 entries, 4 named: A, B, C, …'],
      ['\0-\0A\0', '-', '3 entries, 2 named: "", A'],
      ['A\0-', '-', '2 entries, 1 named: A'],  // the last entry without its NUL
      ['-x\0-\0x-\0', '-', '3 entries, 2 named: -x, x-'],
      ['é\0-\0', '-', '2 entries, 1 named: é'],
    ];
    const described = await page.evaluate((cs) => cs.map(([bytes, none]) => condweb.wire.describeValue('C', new TextEncoder().encode(bytes), none).text), cases);
    assert.deepEqual(described, cases.map(([, , text]) => text));
  });

  it('pairs two lists without revisions, as an older server publishes them, only when their counts agree', async () => {
    const counts = (p) => p.$eval('#counts', (e) => e.textContent);
    const list = (entries) => Buffer.from(entries.map((e) => e + '\0').join(''));
    await publish('dim/services/FOLDERS_SERVICE', list(['/', '/A', '/B']), {format: 'C'});
    // A page opened now finds a folders list without a revision beside the server's conditions
    // list: no pair.
    const late = await openPage(browser, broker.pageUrl);
    await eventually(() => late.evaluate(() => condweb.network.state === 'synced'), 'the late page');
    await sleep(500);
    assert.equal(await counts(late), 'no table yet');
    await publish('dim/services/CONDITIONS_SERVICE', list(['-', 'CondA', '-']), {format: 'C'});
    await eventually(async () => (await counts(late)) === '3 folders, 1 with a condition', 'the paired lists');
    // The page that holds the server's lists follows their changes, not their topics.
    assert.equal(await counts(page), '4 folders, 1 with a condition');
    assert.deepEqual(late.errors, []);
    await late.close();
    assert.deepEqual(page.errors, []);
  });

  it('refuses a topic prefix that no topic can carry', async () => {
    const other = await openPage(browser, `${broker.pageUrl}?prefix=${encodeURIComponent('dim/#')}`);
    assert.equal(await other.$eval('#banner', (b) => b.textContent), "The topic prefix 'dim/#' is not valid: no '+', '#', leading or trailing '/'.");
    await other.close();
  });
});
