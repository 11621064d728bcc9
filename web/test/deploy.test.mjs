// The production form: the broker of deploy/mosquitto.conf with the users of deploy/make-users,
// and deploy/web-view serving the page with TLS on a certificate made here and carrying its MQTT
// to that broker, where the deploy roles apply.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {after, before, describe, it} from 'node:test';

import {Broker, Database, TempDir, WebProxy, bin, drawnTable, eventually, launchBrowser, openPage,
        runOk, sourceDir, startServer, tearDown} from './support.mjs';

const logins = {conditions_server: 'srv-Tls-1147', writer: 'wr-Tls-6020', reader: 'rd-Tls-3881'};

// deploy/mosquitto.conf pointed at the test's port and files.
function deployConfig(dir, {port, dynsec, guard}) {
  let text = fs.readFileSync(path.join(sourceDir, 'deploy/mosquitto.conf'), 'utf8');
  const replace = (from, to) => {
    assert.ok(text.includes(from), `deploy/mosquitto.conf has no '${from}'`);
    text = text.replace(from, to);
  };
  replace('\nlistener 1883\n', `\nlistener ${port} 127.0.0.1\n`);
  replace('/usr/lib/conditions-server/mosquitto_clientid_guard.so', guard);
  replace('/var/lib/mosquitto/dynamic-security.json', dynsec);
  replace('/var/lib/mosquitto/', dir.path + '/');
  return text + 'user root\n';
}

describe('the web view as deploy/ sets it up', () => {
  const dir = new TempDir();
  const broker = new Broker(dir, {logins, config: (ports) => deployConfig(dir, ports)});
  const proxy = new WebProxy(broker, {tls: {cert: dir.file('web.crt'), key: dir.file('web.key')}});
  const db = new Database(dir.file('cond.db'));
  let server, browser, page;

  before(async () => {
    const openssl = (...args) => runOk(['openssl', ...args]);
    await openssl('req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-keyout', dir.file('ca.key'), '-out', dir.file('ca.crt'), '-days', '2', '-subj', '/CN=test ca');
    await openssl('req', '-newkey', 'rsa:2048', '-nodes', '-keyout', dir.file('web.key'), '-out', dir.file('web.csr'), '-subj', '/CN=127.0.0.1');
    fs.writeFileSync(dir.file('ext.cnf'), 'subjectAltName=IP:127.0.0.1\n');
    await openssl('x509', '-req', '-in', dir.file('web.csr'), '-CA', dir.file('ca.crt'), '-CAkey', dir.file('ca.key'), '-CAcreateserial', '-out', dir.file('web.crt'), '-days', '2', '-extfile', dir.file('ext.cnf'));
    // Chromium trusts this one certificate by the hash of its public key; it keeps checking the rest.
    const spki = (await runOk(['sh', '-c', `openssl x509 -in '${dir.file('web.crt')}' -pubkey -noout | openssl pkey -pubin -outform der | openssl dgst -sha256 -binary | base64`])).out.trim();
    await broker.start();
    await proxy.start();
    await db.create({'/Conditions/Tracker/Alignment.xml': '<condition name="TrackerAlignment"/>'});
    server = await startServer(db, broker.env('conditions_server'));
    browser = await launchBrowser(dir, [`--ignore-certificate-errors-spki-list=${spki}`]);
  });

  after(() => tearDown(browser, server, proxy, broker, dir));

  it('serves the page over TLS only, refuses anonymous viewers, and shows the table to a reader', async () => {
    page = await openPage(browser, proxy.pageUrl);
    await eventually(async () => /refused the connection without a login/.test(await page.$eval('#banner', (b) => b.textContent)), 'the login banner');
    await page.type('#login input[name=user]', 'reader');
    await page.type('#login input[name=password]', logins.reader);
    await page.click('#login button');
    const list = await runOk([bin('condctl'), 'list'], {env: broker.env('reader')});
    await eventually(async () => (await drawnTable(page)) === list.out, 'the table');
    assert.match(await page.$eval('#connection', (e) => e.textContent), new RegExp(`^Connected to wss://127\\.0\\.0\\.1:${proxy.port}/mqtt as reader`));
    assert.deepEqual(page.errors, []);
    await assert.rejects(fetch(proxy.pageUrl.replace('https:', 'http:')), 'plain http served');
  });

  it("lets a writer's page send, with a client id the broker's guard takes, and shows the server's answers", async () => {
    await page.click('#logout');
    await eventually(() => page.$eval('#login', (f) => !f.hidden), 'the login form');
    await page.type('#login input[name=user]', 'writer');
    await page.type('#login input[name=password]', logins.writer);
    await page.click('#login button');
    await eventually(async () => (await page.$eval('#connection', (e) => e.textContent)).includes('as writer'), 'the writer login');
    // It knew the broker had caught up by its own sync marker, which the guard let through.
    assert.equal(await page.evaluate(() => condweb.network.syncedBy), 'marker');
    const status = () => page.$eval('#send-status', (e) => e.textContent);
    const send = async (start, folder, text) => {
      await page.$eval('#start', (e, v) => (e.value = v), start);
      await page.$eval('#folder', (e, v) => (e.value = v), folder);
      await page.$eval('#text', (e, v) => (e.value = v), text);
      await page.click('#send');
      await eventually(async () => /^(Stored|Already stored|Refused|No answer yet)/.test(await status()), 'the answer');
      return status();
    };
    assert.equal(await send('3', '/Conditions/Web/Gain.xml', '<condition name="WebGain"/>'), 'Stored: /Conditions/Web/Gain.xml from 3, in a new folder.');
    assert.match(await send('2', '/Conditions/Web/Gain.xml', 'back'),
                 /^Refused: cannot store into '\/Conditions\/Web\/Gain\.xml' channel 0 from start 2 \(key 2000000000\): .*only grows forward\. Nothing was stored\.$/);
    assert.match(await db.show('/Conditions/Web/Gain.xml'), /^0\t3000000000\t3\t9223372036854775807\t\S+\t<condition name="WebGain"\/>\n$/);

    // The broker took both logins' client ids: the user name, '/', 128 random bits.
    const log = broker.process.err;
    assert.match(log, /New client connected from \S+ as reader\/[0-9a-f]{32} \(p5/);
    assert.match(log, /New client connected from \S+ as writer\/[0-9a-f]{32} \(p5/);
    assert.doesNotMatch(log, /clientid_guard: refused/);
    assert.deepEqual(page.errors, []);
  });
});
