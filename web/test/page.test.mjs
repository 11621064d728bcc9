// The page in a real browser against a broker set up as in production (the users and roles of
// deploy/, anonymous clients refused) and a real conditions_server on a test database.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {after, before, describe, it} from 'node:test';

import {Broker, Database, Process, TempDir, bin, drawnRows, drawnTable, eventually, launchBrowser,
        openPage, runOk, sleep, sourceDir, startServer, tearDown} from './support.mjs';

const logins = {conditions_server: 'srv-Web-5821', writer: 'wr-Web-3390', reader: 'rd-Web-7714'};
const screenshotDir = process.env.CONDITIONS_WEB_TEST_OUT || path.join(sourceDir, 'build/web-test');

const banner = (page) => page.$eval('#banner', (b) => (b.hidden ? '' : b.textContent));
const text = (page, selector) => page.$eval(selector, (e) => e.textContent);

// Waits until the element's text matches re; the error names the last text seen.
async function waitText(page, selector, re, timeoutMs) {
  let last = '';
  try {
    await eventually(async () => re.test(last = await text(page, selector)), `${selector} to match ${re}`, timeoutMs);
  } catch (e) {
    throw new Error(`${e.message}; it reads: ${last}`, {cause: e});
  }
}

async function setField(page, selector, value) {
  await page.$eval(selector, (e) => (e.value = ''));
  await page.type(selector, value);
}

async function logIn(page, user, password = logins[user]) {
  await setField(page, '#login input[name=user]', user);
  await setField(page, '#login input[name=password]', password);
  await page.click('#login button');
}

async function logOut(page) {
  await page.click('#logout');
  await eventually(() => page.$eval('#login', (f) => !f.hidden), 'the login form after logging out');
}

// Fills the update form; file: a path to upload instead of typed text.
async function fillUpdate(page, {start, folder, text = '', file = null}) {
  await page.$eval('#start', (e, v) => (e.value = v), start);
  await page.$eval('#folder', (e, v) => (e.value = v), folder);
  if (file) {
    await page.click('input[name=source][value=file]');
    await (await page.$('#file')).uploadFile(file);
  } else {
    await page.click('input[name=source][value=typed]');
    await page.$eval('#text', (e, t) => (e.value = t), text);
  }
}

describe('the page on a broker with logins and the deploy ACL', () => {
  const dir = new TempDir();
  const broker = new Broker(dir, {logins});
  const db = new Database(dir.file('cond.db'));
  let server, browser, page, spy;
  // A short busy timeout: a locked database makes the server retry, and say so, at once.
  const serverEnv = () => ({...broker.env('conditions_server'), COOL_BUSY_TIMEOUT_MS: '300'});
  const replyTopic = /^dim\/replies\/writer\/[0-9a-f]{32}$/;

  // Every command that reaches the broker's subscribers: {topic, qos, responseTopic, bytes}.
  const commands = () => spy.out.split('\n').filter((l) => l && !l.startsWith('dim/commands/probe|'))
    .map((l) => l.split('|')).map(([topic, qos, responseTopic, hex]) => ({topic, qos, responseTopic, bytes: Buffer.from(hex || '', 'hex')}));
  const commandsSeen = () => commands().length;

  before(async () => {
    await broker.start();
    await db.create({
      '/Conditions/Tracker/Alignment.xml': '<condition name="TrackerAlignment"/>',
      '/Conditions/Chambers/HighVoltage.xml': '<condition name="ChamberHighVoltage"/>',
      '/Conditions/Online/Notes': '<note>no condition element</note>',
      '/DTD/structure.dtd': '<!ELEMENT condition (param*)>',
    });
    server = await startServer(db, serverEnv());
    spy = new Process(['mosquitto_sub', ...broker.clientArgs('conditions_server'), '-t', 'dim/commands/#', '-q', '2', '-F', '%t|%q|%R|%x']);
    await eventually(async () => {
      await runOk(['mosquitto_pub', ...broker.clientArgs('writer'), '-t', 'dim/commands/probe', '-m', 'x']);
      return spy.out.includes('dim/commands/probe|');
    }, 'the command spy');
    browser = await launchBrowser(dir);
    page = await openPage(browser, broker.pageUrl);
  });

  after(() => tearDown(browser, spy, server, broker, dir));

  it('asks for a login, refuses a wrong one, and keeps the password out of every store', async () => {
    await eventually(async () => /refused the connection without a login: not authorized/.test(await banner(page)), 'the login banner');
    assert.match(await banner(page), /Log in above to see the network/);

    await logIn(page, 'reader', 'not-the-password');
    await waitText(page, '#login-error', /refused the login 'reader': not authorized \(MQTT reason code 135\); check the user name and password/);

    await logIn(page, 'reader');
    await eventually(async () => (await text(page, '#connection')).includes('as reader'), 'the reader login');
    const kept = await page.evaluate(() => ({
      field: document.querySelector('#login input[name=password]').value,
      local: JSON.stringify(localStorage), session: JSON.stringify(sessionStorage),
      cookie: document.cookie, url: location.href,
    }));
    assert.deepEqual(kept, {field: '', local: '{}', session: '{}', cookie: '', url: broker.pageUrl});
    assert.deepEqual(page.errors, []);
  });

  it('shows the same table as condctl list, and the server with its services and command', async () => {
    const list = await runOk([bin('condctl'), 'list'], {env: broker.env('reader')});
    await eventually(async () => (await drawnTable(page)) === list.out, 'the table of condctl list');
    assert.equal(await text(page, '#counts'), '9 folders, 2 with a condition');
    assert.equal(await banner(page), '');

    const shown = await page.$eval('.server', (s) => s.innerText);
    assert.match(shown, /COND_DB_INTERFACE/);
    assert.match(shown, new RegExp(`pid\\s+${server.child.pid}`));
    assert.match(shown, /FOLDERS_SERVICE\s+C\s+9 entries: \/, \/Conditions, \/Conditions\/Chambers, …/);
    assert.match(shown, /RUN_NB_SERVICE\s+I\s+3\b/);
    assert.match(shown, /COND_DB_COMMAND C:512;C/);
    // The server's counters, from its presence record.
    const status = await page.$eval('.server dl.status', (d) => d.innerText);
    assert.match(status, /commands handled\s+\d+/);
    assert.match(status, /database\s+sqlite/);
    assert.match(status, /read-only\s+false/);
  });

  it('adds a row that another client creates, highlighted for a few seconds', async () => {
    await runOk([bin('condctl'), 'update', '7', '/Conditions/Optics/Mirrors', '--text', '<condition name="OpticsMirrors"/>'], {env: broker.env('writer')});
    const row = '/Conditions/Optics/Mirrors\tOpticsMirrors';
    const added = () => drawnRows(page, '#rows .row.added');
    await eventually(async () => (await added()).includes(row), 'the new row, highlighted');
    assert.deepEqual((await added()).sort(), ['/Conditions/Optics\t-', row].sort());
    assert.equal(await drawnTable(page), (await runOk([bin('condctl'), 'list'], {env: broker.env('reader')})).out);
    await eventually(async () => (await added()).length === 0, 'the highlight to fade', 20000);
  });

  it("gives a reader's login a clear refusal and stores nothing", async () => {
    await fillUpdate(page, {start: '5', folder: '/Conditions/By/Reader', text: '<condition name="No"/>'});
    await page.click('#send');
    await waitText(page, '#send-status', /Not allowed to send/);
    assert.match(await text(page, '#send-status'), /do not let reader send COND_DB_COMMAND\. Nothing was sent \(not authorized \(MQTT reason code 135\)\)/);
    await sleep(500);
    assert.equal(await db.show('/Conditions/By/Reader'), '');
    assert.doesNotMatch(await db.nodes(), /By/);
    assert.equal(commandsSeen(), 1);  // the condctl update above
  });

  it('refuses a bad start, folder path or text in the page, before anything is sent', async () => {
    const big = dir.file('big.txt');
    fs.writeFileSync(big, Buffer.alloc(16777216, 'x'));
    const cases = [
      {name: 'negative start', start: '-1', field: 'start', error: 'START -1 gives a negative validity key, which the database refuses'},
      {name: 'start past 32 bits', start: '2147483648', field: 'start', error: "START '2147483648' is not a 32-bit signed integer"},
      {name: 'start not a number', start: '1e3', field: 'start', error: "START '1e3' is not a 32-bit signed integer"},
      {name: 'relative path', folder: 'Conditions/A', field: 'folder', error: "invalid node path 'Conditions/A': it does not start with '/'"},
      {name: 'empty component', folder: '/Conditions//A', field: 'folder', error: "invalid node path '/Conditions//A': it has an empty component ('//')"},
      {name: 'trailing slash', folder: '/Conditions/A/', field: 'folder', error: "invalid node path '/Conditions/A/': it ends with '/'"},
      {name: 'dot dot', folder: '/Conditions/../A', field: 'folder', error: "invalid node path '/Conditions/../A': it has a '..' component"},
      {name: 'space', folder: '/Conditions/A B', field: 'folder', error: "invalid node path '/Conditions/A B': component 'A B' has the character ' ' (allowed: letters, digits, '_', '-', '.')"},
      {name: 'path of 512 bytes', folder: '/' + 'a'.repeat(511), field: 'folder', error: 'it has 512 bytes; at most 511 fit'},
      {name: 'text with NUL', text: 'a\0b', field: 'text', error: 'the text holds a NUL byte; the server would cut it there'},
      {name: 'file over 16 MiB', file: big, field: 'text', error: 'the text has 16,777,216 bytes; a condition holds at most 16,777,215'},
    ];
    for (const c of cases) {
      await fillUpdate(page, {start: c.start ?? '1', folder: c.folder ?? '/Conditions/Refused', text: c.text ?? 'x', file: c.file});
      await page.click('#send');
      await waitText(page, '#send-status', /Nothing was sent/);
      assert.ok((await text(page, `#${c.field}-error`)).includes(c.error), `${c.name}: ${await text(page, `#${c.field}-error`)}`);
      const invalid = await page.$$eval('[aria-invalid=true]', (es) => es.map((e) => e.id));
      assert.deepEqual(invalid, [c.field === 'text' ? (c.file ? 'file' : 'text') : c.field], c.name);
      assert.equal(await page.evaluate(() => document.activeElement.id), invalid[0], `${c.name}: focus`);
    }
    await sleep(300);
    assert.equal(commandsSeen(), 1);
    assert.doesNotMatch(await db.nodes(), /Refused/);
  });

  it('stores an update sent from the form by a writer, typed with the keyboard, and shows the new folder', async () => {
    await logOut(page);
    assert.match(await banner(page), /refused the connection without a login/);
    await logIn(page, 'writer');
    await eventually(async () => (await text(page, '#connection')).includes('as writer'), 'the writer login');

    await page.click('input[name=source][value=typed]');
    for (const selector of ['#start', '#folder', '#text']) {
      await page.$eval(selector, (e) => (e.value = ''));
    }
    await page.focus('#start');
    await page.keyboard.type('42');
    await page.keyboard.press('Tab');
    await page.keyboard.type('/Conditions/Calorimeter/Gain.xml');
    await page.keyboard.press('Tab');  // the text source: typed
    await page.keyboard.press('Tab');
    await page.keyboard.type('<condition name="CalorimeterGain"/>');
    await page.keyboard.press('Tab');
    await page.keyboard.press('Enter');  // the send button

    await waitText(page, '#send-status', /^Stored: \/Conditions\/Calorimeter\/Gain\.xml from 42, in a new folder\.$/);
    const stored = await db.show('/Conditions/Calorimeter/Gain.xml');
    assert.match(stored, /^0\t42000000000\t42\t9223372036854775807\t\S+\t<condition name="CalorimeterGain"\/>\n$/);
    await eventually(async () => (await drawnTable(page)).includes('/Conditions/Calorimeter/Gain.xml\tCalorimeterGain\n'), 'the new row');
    // The command's bytes: start (32-bit little-endian), the path in a 512-byte field, the text.
    const folderField = Buffer.alloc(512);
    folderField.write('/Conditions/Calorimeter/Gain.xml');
    const start = Buffer.alloc(4);
    start.writeInt32LE(42);
    const {responseTopic, ...command} = commands()[1];
    assert.deepEqual(command, {topic: 'dim/commands/COND_DB_COMMAND', qos: '2',
                               bytes: Buffer.concat([start, folderField, Buffer.from('<condition name="CalorimeterGain"/>\0')])});
    // The answer goes to the page's own reply topic: the user's, with the client id's random part.
    assert.match(responseTopic, replyTopic);
    const id = await page.evaluate(() => condweb.network.client.options.clientId);
    assert.match(id, /^writer\/[0-9a-f]{32}$/);
    assert.equal(responseTopic, `dim/replies/${id}`);

    fs.mkdirSync(screenshotDir, {recursive: true});
    await page.evaluate(() => window.scrollTo(0, 0));
    await page.screenshot({path: path.join(screenshotDir, 'conditions.png'), fullPage: true});
    assert.deepEqual(page.errors, []);
  });

  it('sends a file byte for byte', async () => {
    const file = dir.file('condition.xml');
    const bytes = Buffer.from('<condition name="OpticsGas">\n  <param name="mix">CF₄ 80 %</param>\n</condition>\n');
    fs.writeFileSync(file, bytes);
    await fillUpdate(page, {start: '2147483647', folder: '/Conditions/Optics/Gas', file});
    await page.click('#send');
    await waitText(page, '#send-status', /^Stored: \/Conditions\/Optics\/Gas from 2147483647, in a new folder\.$/);
    assert.deepEqual(commands().at(-1).bytes.subarray(516), Buffer.concat([bytes, Buffer.from('\0')]));
    assert.equal(commands().at(-1).bytes.readInt32LE(0), 2147483647);
    assert.ok((await db.show('/Conditions/Optics/Gas')).endsWith(`\t${bytes.toString().replaceAll('\n', '\\n')}\n`));  // conddb shows \n
    assert.equal(commandsSeen(), 3);
  });

  it("shows the server's answer to every update: stored, already stored, refused with its reason", async () => {
    const gain = '/Conditions/Calorimeter/Gain.xml';
    const cases = [
      {name: 'existing folder', start: '43', folder: gain, text: 'two', status: /^Stored: \/Conditions\/Calorimeter\/Gain\.xml from 43\.$/},
      {name: 'identical resend', start: '43', folder: gain, text: 'two',
       status: /^Already stored: the folder's latest condition is \/Conditions\/Calorimeter\/Gain\.xml from 43 with this text; nothing was written\.$/},
      {name: 'same start, other text', start: '43', folder: gain, text: 'other',
       status: /^Refused: cannot store into '\/Conditions\/Calorimeter\/Gain\.xml' channel 0 from start 43 \(key 43000000000\): its latest object is from start 43 \(key 43000000000\), and a single-version folder only grows forward\. Nothing was stored\.$/},
      {name: 'start going back', start: '7', folder: gain, text: 'one', status: /^Refused: .*from start 7 \(key 7000000000\): .*only grows forward\. Nothing was stored\.$/},
      {name: 'folder set', start: '50', folder: '/Conditions/Calorimeter', text: 'x', status: /^Refused: cannot create folder '\/Conditions\/Calorimeter': a folder set already exists there\. Nothing was stored\.$/},
    ];
    for (const c of cases) {
      const before = commandsSeen();
      await fillUpdate(page, c);
      await page.click('#send');
      await waitText(page, '#send-status', c.status);
      assert.equal(await page.$eval('#send-status', (e) => e.className), `status ${c.status.source.startsWith('^Refused') ? 'error' : 'ok'}`, c.name);
      assert.equal(commandsSeen(), before + 1, c.name);
      assert.match(commands().at(-1).responseTopic, replyTopic, c.name);
    }
    assert.equal((await db.show(gain)).split('\n').filter((l) => l).map((l) => l.split('\t')[1] + ' ' + l.split('\t').at(-1)).join(', '),
                 '42000000000 <condition name="CalorimeterGain"/>, 43000000000 two');
    assert.deepEqual(page.errors, []);
  });

  it('shows each retry while the database is locked, then the stored outcome', async () => {
    const release = await db.lock();
    try {
      await fillUpdate(page, {start: '44', folder: '/Conditions/Calorimeter/Gain.xml', text: 'three'});
      await page.click('#send');
      await waitText(page, '#send-status', /Not stored yet, the server retries: .*locked[^\n]*\nNot stored yet, the server retries: /);
      assert.match(await text(page, '#send-status'), /\nWaiting for the server's answer…$/);
    } finally {
      release();
    }
    await waitText(page, '#send-status', /\nStored: \/Conditions\/Calorimeter\/Gain\.xml from 44\.$/);
    assert.match(await text(page, '#send-status'), /^(Not stored yet, the server retries: [^\n]+\n){2,}Stored: /);
    assert.match(await db.show('/Conditions/Calorimeter/Gain.xml'), /\t44000000000\t44\t9223372036854775807\t\S+\tthree\n$/);
    assert.deepEqual(page.errors, []);
  });

  it('says that an update was sent and may still be stored when no answer comes in time, and shows the late answer', async () => {
    await page.evaluate(() => (condweb.network.answerTimeoutMs = 1000));
    server.child.kill('SIGSTOP');  // its presence record stays live meanwhile
    try {
      await fillUpdate(page, {start: '45', folder: '/Conditions/Calorimeter/Gain.xml', text: 'four'});
      await page.click('#send');
      await waitText(page, '#send-status', /^Sent: /);
      // An answer with other correlation data on the page's reply topic is not this update's.
      const replies = `dim/replies/${await page.evaluate(() => condweb.network.client.options.clientId)}`;
      await runOk(['mosquitto_pub', ...broker.clientArgs('conditions_server'), '-t', replies, '-q', '1', '-D', 'publish', 'correlation-data', 'not-the-page-s',
                   '-m', '{"outcome":"refused","folder":"/Conditions/Calorimeter/Gain.xml","start":45,"created":false,"reason":"forged"}']);
      await waitText(page, '#send-status', /^No answer yet: \/Conditions\/Calorimeter\/Gain\.xml from 45 was sent and the broker holds it; the server may still store it\./);
      assert.equal(await page.$eval('#send', (b) => b.disabled), false);
    } finally {
      server.child.kill('SIGCONT');
      await page.evaluate(() => (condweb.network.answerTimeoutMs = 30000));
    }
    await waitText(page, '#send-status', /^The answer came late: Stored: \/Conditions\/Calorimeter\/Gain\.xml from 45\.$/);
    assert.match(await db.show('/Conditions/Calorimeter/Gain.xml'), /\t45000000000\t45\t9223372036854775807\t\S+\tfour\n$/);
    assert.deepEqual(page.errors, []);
  });

  it('shows a banner and greys the table when the server dies, and comes back with it', async () => {
    const before = await drawnTable(page);
    await server.kill('SIGKILL');
    await eventually(async () => /No live server offers the conditions lists/.test(await banner(page)), 'the banner');
    assert.match(await banner(page), /The table below is the last one seen, until \d\d:\d\d:\d\d\./);
    assert.equal(await page.$eval('#scroller', (e) => e.classList.contains('stale')), true);
    assert.equal(await drawnTable(page), before);
    assert.equal(await text(page, '#servers'), 'no live server');

    // A page opened now shows what the broker kept of the lists, greyed; its login may come
    // before the broker has refused its first, anonymous connection.
    const late = await openPage(browser, broker.pageUrl);
    await logIn(late, 'reader');
    await eventually(async () => /No live server offers the conditions lists/.test(await banner(late)), 'the banner of a late page');
    assert.match(await banner(late), /The table below is the last one the broker kept\.$/);
    assert.equal(await drawnTable(late), before);
    assert.equal(await late.$eval('#scroller', (e) => e.classList.contains('stale')), true);
    await late.close();

    server = await startServer(db, serverEnv());
    await eventually(async () => (await banner(page)) === '', 'the banner to go');
    assert.equal(await page.$eval('#scroller', (e) => e.classList.contains('stale')), false);
    assert.equal(await drawnTable(page), before);
    assert.match(await page.$eval('.server', (s) => s.innerText), new RegExp(`pid\\s+${server.child.pid}`));
    assert.deepEqual(page.errors, []);
  });
});
