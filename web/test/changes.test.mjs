// The page follows the lists by their changes: it takes the retained lists once, drops those two
// subscriptions, and applies each change the server publishes; a gap, a change that does not fit,
// another run of the server (a restart) and a reconnection make it take the whole lists again.
// On a broker with the users and roles of deploy/, a real server, and forged changes published
// as the server's login (the only one the ACL lets publish there).
import assert from 'node:assert/strict';
import fs from 'node:fs';
import {after, before, describe, it} from 'node:test';

import {Broker, Database, TempDir, bin, drawnTable, eventually, launchBrowser, openPage, runOk,
        sleep, startServer, tearDown} from './support.mjs';

const logins = {conditions_server: 'srv-Chg-6120', writer: 'wr-Chg-2275', reader: 'rd-Chg-9043'};
const listTopics = ['dim/services/FOLDERS_SERVICE', 'dim/services/CONDITIONS_SERVICE'];
const changesTopic = 'dim/changes/COND_DB_INTERFACE';

// Opens the page on broker and logs in as the reader.
async function readerPage(browser, broker) {
  const page = await openPage(browser, broker.pageUrl);
  await page.type('#login input[name=user]', 'reader');
  await page.type('#login input[name=password]', logins.reader);
  await page.click('#login button');
  return page;
}

// The follower's counters: {takes, applied}.
const counters = (page) => page.evaluate(() => ({takes: condweb.network.lists.takes, applied: condweb.network.lists.applied}));
const condctlList = async (broker) => (await runOk([bin('condctl'), 'list'], {env: broker.env('reader')})).out;
// Waits until the page draws what condctl list says; returns that.
async function showsLists(page, broker, what) {
  let expected = '';
  await eventually(async () => (await drawnTable(page)) === (expected = await condctlList(broker)), what, 30000);
  return expected;
}
const update = (broker, start, folder, name) =>
  runOk([bin('condctl'), 'update', String(start), folder, '--text', `<condition name="${name}"/>`], {env: broker.env('writer')});

describe('the page following the changes of the lists', () => {
  const dir = new TempDir();
  const broker = new Broker(dir, {logins});
  const db = new Database(dir.file('cond.db'));
  let server, browser, page;
  const serverEnv = () => broker.env('conditions_server');
  // The topics of the messages the page received since the last call.
  const received = () => page.evaluate(() => globalThis.seen.splice(0));
  const forge = (payload) =>
    runOk(['mosquitto_pub', ...broker.clientArgs('conditions_server'), '-t', changesTopic, '-q', '1', '-m', payload]);
  const held = () => page.evaluate(() => {
    const h = condweb.network.lists.held;
    return h.revision ? {run: h.revision.run, n: h.revision.n, folders: h.folders.length} : null;
  });

  before(async () => {
    await broker.start();
    await db.create({
      '/Conditions/Tracker/Alignment.xml': '<condition name="TrackerAlignment"/>',
      '/Conditions/Online/Notes': '<note>no condition element</note>',
    });
    server = await startServer(db, serverEnv());
    browser = await launchBrowser(dir);
    page = await readerPage(browser, broker);
    await showsLists(page, broker, 'the first table');
    // Every message the page's connection hands it, by topic (whichever connection that is).
    await page.evaluate(() => {
      const network = condweb.network;
      const received = network.received.bind(network);
      globalThis.seen = [];
      network.received = (topic, payload, packet) => {
        globalThis.seen.push(topic);
        received(topic, payload, packet);
      };
    });
  });

  after(() => tearDown(browser, server, broker, dir));

  it('takes the lists once and shows new folders through their changes alone', async () => {
    assert.deepEqual(await counters(page), {takes: 1, applied: 0});
    await received();
    await update(broker, 1, '/Conditions/Delta/First.xml', 'DeltaFirst');
    const first = await showsLists(page, broker, 'the first new folder');
    assert.match(first, /^\/Conditions\/Delta\t-\n\/Conditions\/Delta\/First\.xml\tDeltaFirst$/m);
    await update(broker, 2, '/Conditions/Tracker/Second.xml', 'TrackerSecond');
    await update(broker, 3, '/Conditions/A/B/C/Third.xml', 'Third');
    await showsLists(page, broker, 'two more new folders');
    assert.deepEqual(await counters(page), {takes: 1, applied: 3});
    const topics = await received();
    assert.ok(topics.filter((t) => t === changesTopic).length >= 3);  // with the revision said again now and then
    assert.deepEqual(topics.filter((t) => listTopics.includes(t)), []);
    // The server's panel describes the lists the page holds.
    const shown = await page.$eval('.server', (s) => s.innerText);
    assert.match(shown, /FOLDERS_SERVICE\s+C\s+13 entries: \/, \/Conditions, \/Conditions\/A, …/);
    assert.match(shown, /CONDITIONS_SERVICE\s+C\s+13 entries, 4 named: /);
    assert.deepEqual(page.errors, []);
  });

  it('takes the lists again on a gap, another run or a change that does not fit, and drops what is not a change', async () => {
    const {run, n, folders} = await held();
    const change = (revision, follows, fields) => JSON.stringify({revision, follows, added: [], changed: [], removed: [], ...fields});
    const forged = {at: 1, folder: '/Forged', condition: 'Forged'};
    const cases = [
      {name: 'a gap', payload: change(`${run}:${n + 2}`, `${run}:${n + 1}`, {added: [forged]}), takes: 1},
      {name: 'another run', payload: change(`0123456789abcdef:${n + 1}`, `0123456789abcdef:${n}`, {added: [forged]}), takes: 1},
      {name: 'a removal of an entry not there', payload: change(`${run}:${n + 1}`, `${run}:${n}`, {removed: [{at: 0, folder: '/Forged'}]}), takes: 1},
      {name: 'an addition past the end', payload: change(`${run}:${n + 1}`, `${run}:${n}`, {added: [{...forged, at: folders + 1}]}), takes: 1},
      {name: 'a change of a name at another folder', payload: change(`${run}:${n + 1}`, `${run}:${n}`, {changed: [{at: 0, folder: '/Forged', condition: 'X'}]}), takes: 1},
      {name: 'entries of the wrong kind', payload: change(`${run}:${n + 1}`, `${run}:${n}`, {added: [{at: '1', folder: '/Forged', condition: 'X'}]}), takes: 1},
      {name: 'a reload', payload: JSON.stringify({revision: `${run}:${n + 1}`, follows: `${run}:${n}`, reload: true}), takes: 1},
      {name: 'a revision held already', payload: change(`${run}:${n}`, `${run}:${n - 1}`, {added: [forged]}), takes: 0},
      {name: 'not JSON', payload: '{"revision": ', takes: 0},
      {name: 'no revision', payload: JSON.stringify({follows: `${run}:${n}`, added: [forged]}), takes: 0},
    ];
    const expected = await condctlList(broker);
    for (const c of cases) {
      const before = await counters(page);
      await forge(c.payload);
      if (c.takes) {
        await eventually(async () => (await counters(page)).takes === before.takes + 1, `the lists taken again after ${c.name}`);
        // And dropped again once they are held.
        await eventually(async () => !(await page.evaluate(() => condweb.network.lists.taking)), `the lists dropped after ${c.name}`);
      } else {
        await sleep(300);
      }
      assert.deepEqual(await counters(page), {takes: before.takes + c.takes, applied: before.applied}, c.name);
      assert.equal(await drawnTable(page), expected, c.name);
    }
    // The next real change follows the lists taken.
    const before = await counters(page);
    await update(broker, 4, '/Conditions/Delta/AfterForged.xml', 'AfterForged');
    await showsLists(page, broker, 'the folder made after the forged changes');
    assert.deepEqual(await counters(page), {takes: before.takes, applied: before.applied + 1});
    assert.deepEqual(page.errors, []);
  });

  it("takes the lists of a new run of the server, with another writer's folder made meanwhile", async () => {
    const before = await counters(page);
    const {run} = await held();
    await server.kill();
    await db.store('/Conditions/Meanwhile/Outside.xml', '<condition name="Outside"/>');
    server = await startServer(db, serverEnv());
    const lists = await showsLists(page, broker, 'the new run\'s lists');
    assert.match(lists, /^\/Conditions\/Meanwhile\/Outside\.xml\tOutside$/m);
    assert.notEqual((await held()).run, run);
    assert.equal((await counters(page)).takes, before.takes + 1);
    await received();
    await update(broker, 5, '/Conditions/Delta/NewRun.xml', 'NewRun');
    await showsLists(page, broker, 'a new folder of the new run');
    assert.deepEqual(await counters(page), {takes: before.takes + 1, applied: before.applied + 1});
    assert.deepEqual((await received()).filter((t) => listTopics.includes(t)), []);
    assert.deepEqual(page.errors, []);
  });

  it('takes the lists again after its broker came back, with the folders made while it was away', async () => {
    const before = await counters(page);
    await broker.process.kill();
    await eventually(async () => /connection to the broker is lost/.test(await page.$eval('#banner', (b) => b.textContent)), 'the page offline');
    await db.store('/Conditions/Meanwhile/WhileAway.xml', '<condition name="WhileAway"/>');
    await broker.start();
    const lists = await showsLists(page, broker, 'the lists after the broker came back');
    assert.match(lists, /^\/Conditions\/Meanwhile\/WhileAway\.xml\tWhileAway$/m);
    assert.ok((await counters(page)).takes > before.takes, 'the lists were not taken again');
    await eventually(async () => !(await page.evaluate(() => condweb.network.lists.taking)), 'the lists dropped');
    const again = await counters(page);
    await update(broker, 6, '/Conditions/Delta/Back.xml', 'Back');
    await showsLists(page, broker, 'a new folder after the broker came back');
    assert.deepEqual(await counters(page), {takes: again.takes, applied: again.applied + 1});
    assert.deepEqual(page.errors, []);
  });
});

describe('the page on a broker that refuses its login the changes', () => {
  const dir = new TempDir();
  const broker = new Broker(dir, {logins});
  const db = new Database(dir.file('cond.db'));
  let server, browser, page;

  before(async () => {
    // The reader's role as it was before the changes were published.
    broker.dynsec = dir.file('dynsec.json');
    await broker.makeUsers();
    const dynsec = JSON.parse(fs.readFileSync(broker.dynsec, 'utf8'));
    const reader = dynsec.roles.find((r) => r.rolename === 'reader');
    const before = reader.acls.length;
    reader.acls = reader.acls.filter((a) => !a.topic.startsWith('dim/changes/'));
    assert.equal(reader.acls.length, before - 1);
    fs.writeFileSync(broker.dynsec, JSON.stringify(dynsec));
    await broker.start();
    await db.create({'/Conditions/Tracker/Alignment.xml': '<condition name="TrackerAlignment"/>'});
    server = await startServer(db, broker.env('conditions_server'));
    browser = await launchBrowser(dir);
    page = await readerPage(browser, broker);
  });

  after(() => tearDown(browser, server, broker, dir));

  it('takes the whole lists at each change instead, and says why once', async () => {
    await showsLists(page, broker, 'the first table');
    const before = await counters(page);
    await update(broker, 1, '/Conditions/Delta/First.xml', 'DeltaFirst');
    await showsLists(page, broker, 'the new folder');
    const now = await counters(page);
    assert.equal(now.applied, 0);
    assert.ok(now.takes > before.takes, `${now.takes} takes`);
    assert.equal(await page.$eval('#banner', (b) => b.hidden), true);
    assert.match(await page.$eval('#connection', (e) => e.textContent), /as reader/);
    assert.equal(page.logs.filter((l) => l.includes('the broker refused dim/changes/+')).length, 1);
    assert.deepEqual(page.errors, []);
  });
});
