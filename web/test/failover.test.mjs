// The page on a site of several brokers: three brokers with the users and roles of deploy/, a
// real conditions_server linked to all of them, and the page laid out by deploy/web-view with a
// list whose first address is dead. It takes the first broker that answers, moves on round the
// list when its broker is killed, holds the lists the server publishes after commands sent
// through another broker, and reports an update in flight at a kill as not answered.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {after, before, describe, it} from 'node:test';

import {Broker, Database, TempDir, bin, drawnTable, eventually, freePort, launchBrowser, openPage,
        run, runOk, sourceDir, startServer, webDir, tearDown} from './support.mjs';

const logins = {conditions_server: 'srv-Fail-4410', writer: 'wr-Fail-8127', reader: 'rd-Fail-2296'};
const webView = path.join(sourceDir, 'deploy/web-view');

describe('the page on three brokers', () => {
  const dir = new TempDir();
  const www = dir.file('www');
  const dirs = [0, 1, 2].map(() => new TempDir());
  const brokers = dirs.map((d) => new Broker(d, {logins, www}));
  const db = new Database(dir.file('cond.db'));
  let server, browser, page, dead, list;
  const wsUrl = (port) => `ws://127.0.0.1:${port}/mqtt`;

  const text = (selector) => page.$eval(selector, (e) => e.textContent);
  const connection = () => text('#connection');
  const onBroker = (b, n) => eventually(async () => (await connection()).startsWith(`Connected to ${wsUrl(b.webPort)} (broker ${n} of 4) as writer`),
                                        `the page on broker ${n} of its list`, 30000);
  // The table the page draws against condctl list through broker b.
  // (condctl list fails until the server's lists are on that broker, as after its restart.)
  const holdsListsOf = async (b) => {
    let expected = null;
    await eventually(async () => {
      const r = await run([bin('condctl'), 'list'], {env: b.env('reader')});
      expected = r.status === 0 ? r.out : null;
      return expected !== null && (await drawnTable(page)) === expected;
    }, `the lists of condctl list on ${b.address}`, 60000);
    return expected;
  };
  const send = async (start, folder, body) => {
    await page.$eval('#start', (e, v) => (e.value = v), start);
    await page.$eval('#folder', (e, v) => (e.value = v), folder);
    await page.$eval('#text', (e, v) => (e.value = v), body);
    await page.click('#send');
  };
  const status = () => text('#send-status');
  const finalStatus = async () => {
    await eventually(async () => /^(Stored|Already stored|Refused|No answer yet|Not answered|Nothing was sent|Sending failed)/m.test(await status()), 'the outcome');
    return status();
  };
  const objects = async (folder) => (await db.show(folder)).split('\n').filter(Boolean).length;

  before(async () => {
    fs.mkdirSync(www);
    for (const b of brokers) await b.start();
    dead = await freePort();  // nothing listens there
    list = [wsUrl(dead), ...brokers.map((b) => wsUrl(b.webPort))].join(',');
    await runOk([webView, '--layout', www], {env: {CONDITIONS_WEB_ROOT: path.join(webDir, 'www'), CONDITIONS_WEB_BROKERS: list}});
    await db.create({'/Conditions/Tracker/Alignment.xml': '<condition name="TrackerAlignment"/>'});
    // A short busy timeout: a locked database makes the server retry, and say so, at once.
    server = await startServer(db, {...brokers[0].env('conditions_server'), DIM_BROKER: brokers.map((b) => b.address).join(','),
                                    COOL_BUSY_TIMEOUT_MS: '300'});
    browser = await launchBrowser(dir);
    // Served by the last broker, whose page stays loaded when the others die.
    page = await openPage(browser, brokers[2].pageUrl);
  });

  after(() => tearDown(browser, server, brokers, dir, dirs));

  it('passes the dead first address, takes the second, and sends through it', async () => {
    // Anonymous viewers are refused by the broker that answered, which no other broker mends.
    await eventually(async () => /refused the connection without a login/.test(await text('#banner')), 'the login banner');
    await page.type('#login input[name=user]', 'writer');
    await page.type('#login input[name=password]', logins.writer);
    await page.click('#login button');
    await onBroker(brokers[0], 2);
    await holdsListsOf(brokers[0]);
    await send('1', '/Conditions/Fail/First.xml', '<condition name="First"/>');
    assert.equal(await finalStatus(), 'Stored: /Conditions/Fail/First.xml from 1, in a new folder.');
    assert.equal(await objects('/Conditions/Fail/First.xml'), 1);
    assert.deepEqual(page.errors, []);
  });

  it('moves to the next broker when its broker is killed, and holds the lists of a command sent through another', async () => {
    await brokers[0].process.kill();
    await onBroker(brokers[1], 3);
    // condctl through the third broker; the page, on the second, shows the new folder.
    await runOk([bin('condctl'), 'update', '2', '/Conditions/Fail/Elsewhere.xml', '--text', '<condition name="Elsewhere"/>'],
                {env: brokers[2].env('writer')});
    const lists = await holdsListsOf(brokers[2]);
    assert.match(lists, /^\/Conditions\/Fail\/Elsewhere\.xml\tElsewhere$/m);
    assert.equal(await drawnTable(page), (await runOk([bin('condctl'), 'list'], {env: brokers[1].env('reader')})).out);
    assert.equal(await text('#banner'), '');
    await brokers[0].start();  // back for the round of the list below
    assert.deepEqual(page.errors, []);
  });

  it('reports an update in flight at the kill of its broker as not answered; the server stores it once', async () => {
    // While the database is locked the server has the update and retries it.
    const release = await db.lock();
    try {
      await send('3', '/Conditions/Fail/InFlight.xml', '<condition name="InFlight"/>');
      await eventually(async () => /Not stored yet, the server retries/.test(await status()), 'the server retrying');
      await brokers[1].process.kill();
      await onBroker(brokers[2], 4);
      const said = await finalStatus();
      assert.match(said, new RegExp(`Not answered: the broker at ${wsUrl(brokers[1].webPort).replace(/[./]/g, '\\$&')} failed after it took ` +
                                    '/Conditions/Fail/InFlight\\.xml from 3, before the server\'s answer came; the server may still store it\\.'));
      assert.doesNotMatch(said, /^Stored/m);
    } finally {
      release();
    }
    await eventually(async () => (await objects('/Conditions/Fail/InFlight.xml')) === 1, 'the update stored', 30000);
    const lists = await holdsListsOf(brokers[2]);
    assert.match(lists, /^\/Conditions\/Fail\/InFlight\.xml\tInFlight$/m);
    assert.equal(await objects('/Conditions/Fail/InFlight.xml'), 1);
    assert.deepEqual(page.errors, []);
  });

  it('goes round the list past the dead address to the broker that came back, and sends through it', async () => {
    await brokers[2].process.kill();
    await onBroker(brokers[0], 2);
    await holdsListsOf(brokers[0]);
    // The server is linked to the restarted broker again once its record is there.
    await eventually(async () => (await page.$$eval('#servers .server h3', (hs) => hs.map((h) => h.textContent))).includes('COND_DB_INTERFACE'), 'the server');
    await send('4', '/Conditions/Fail/First.xml', '<condition name="Again"/>');
    assert.equal(await finalStatus(), 'Stored: /Conditions/Fail/First.xml from 4.');
    // Each update answered stored, and the one reported unanswered, is in the database once.
    assert.equal(await objects('/Conditions/Fail/First.xml'), 2);
    assert.equal(await objects('/Conditions/Fail/Elsewhere.xml'), 1);
    assert.equal(await objects('/Conditions/Fail/InFlight.xml'), 1);
    assert.deepEqual(page.errors, []);
  });

  it('takes only a list of WebSockets addresses, in the page and in deploy/web-view', async () => {
    const cases = [
      ['ws://a:1/mqtt, wss://b.example/x', {urls: ['ws://a:1/mqtt', 'wss://b.example/x']}],
      ['http://a/', {error: "'http://a/' is not a WebSockets address (ws://HOST:PORT/PATH or wss://...)"}],
      ['ws://u:p@a/', {error: "'ws://u:p@a/' is not a WebSockets address (ws://HOST:PORT/PATH or wss://...)"}],
      ['ws://a/,', {error: "'' is not a WebSockets address (ws://HOST:PORT/PATH or wss://...)"}],
      ['ws://a/,ws://a/', {error: "'ws://a/' is listed twice"}],
    ];
    assert.deepEqual(await page.evaluate((cs) => cs.map(([t]) => condweb.readBrokers(t)), cases), cases.map(([, r]) => r));
    // deploy/web-view refuses anything but an address of a strict form, so nothing else reaches
    // the page or its security policy; nor does it serve plain ws:// from its TLS page.
    const out = dir.file('refused');
    for (const [brokersSetting, why] of [
      ['ws://127.0.0.1:1/mqtt,ws://a"><script>x</script>', /'ws:\/\/a"><script>x<\/script>' is not a WebSockets address/],
      ["ws://a/ 'unsafe-inline'", /is not a WebSockets address/],
      ['ws://[::1]:8080/mqtt', /cannot name an IPv6 address/],
      ['ws://a/,ws://a/', /'ws:\/\/a\/' is listed twice/],
      [',', /'' is not a WebSockets address/],
    ]) {
      const r = await run([webView, '--layout', out], {env: {CONDITIONS_WEB_ROOT: path.join(webDir, 'www'), CONDITIONS_WEB_BROKERS: brokersSetting}});
      assert.equal(r.status, 1, brokersSetting);
      assert.match(r.err, why);
      assert.ok(!fs.existsSync(path.join(out, 'index.html')), `a page was laid out for ${brokersSetting}`);
    }
    const r = await run([webView], {env: {CONDITIONS_WEB_ROOT: path.join(webDir, 'www'), CONDITIONS_WEB_BROKERS: 'ws://a:1/mqtt',
                                          CONDITIONS_WEB_CERT: '/dev/null', CONDITIONS_WEB_KEY: '/dev/null'}});
    assert.equal(r.status, 1);
    assert.match(r.err, /'ws:\/\/a:1\/mqtt' is not a WebSockets address \(wss:\/\/HOST/);
  });
});
