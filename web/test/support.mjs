// Fixtures for the browser tests and the web benchmark, on real parts: temporary folders, a
// private mosquitto on free loopback ports (MQTT and WebSockets with the page), the built
// programs, and Debian's chromium driven by puppeteer-core (which never downloads a browser).
//   CONDITIONS_BIN_DIR  the built programs (default build/bin)
//   CONDITIONS_WEB_DIR  the laid-out web view, from web/build (default build/web)
//   CHROMIUM            the browser to drive (default: chromium on PATH)
import {spawn} from 'node:child_process';
import fs from 'node:fs';
import {createRequire} from 'node:module';
import net from 'node:net';
import crypto from 'node:crypto';
import os from 'node:os';
import path from 'node:path';
import {fileURLToPath} from 'node:url';

export const sourceDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
export const binDir = path.resolve(process.env.CONDITIONS_BIN_DIR || path.join(sourceDir, 'build/bin'));
export const webDir = path.resolve(process.env.CONDITIONS_WEB_DIR || path.join(sourceDir, 'build/web'));

// puppeteer-core from the web view's own npm install.
const puppeteer = createRequire(path.join(webDir, 'package.json'))('puppeteer-core');

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Polls pred (which may be async) every 50 ms until it returns a truthy value; throws with
// what after the timeout.
export async function eventually(pred, what, timeoutMs = 15000) {
  const end = Date.now() + timeoutMs;
  let last;
  for (;;) {
    try {
      last = await pred();
      if (last) return last;
    } catch (e) {
      last = e;
    }
    if (Date.now() > end) throw new Error(`timed out waiting for ${what} (last: ${last instanceof Error ? last.message : JSON.stringify(last)})`);
    await sleep(50);
  }
}

export class TempDir {
  constructor() {
    this.path = fs.mkdtempSync(path.join(os.tmpdir(), 'condweb-'));
  }
  file(name) {
    return path.join(this.path, name);
  }
  remove() {
    fs.rmSync(this.path, {recursive: true, force: true});
  }
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.unref();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const {port} = server.address();
      server.close(() => resolve(port));
    });
  });
}

function accepts(port) {
  return new Promise((resolve) => {
    const socket = net.connect(port, '127.0.0.1');
    socket.on('connect', () => {
      socket.destroy();
      resolve(true);
    });
    socket.on('error', () => resolve(false));
  });
}

// A child process whose output is collected; killed (SIGKILL) by kill() or at the end.
export class Process {
  constructor(argv, env = {}) {
    this.argv = argv;
    this.out = '';
    this.err = '';
    this.child = spawn(argv[0], argv.slice(1), {env: {...process.env, ...env}, stdio: ['ignore', 'pipe', 'pipe']});
    this.child.stdout.on('data', (d) => (this.out += d));
    this.child.stderr.on('data', (d) => (this.err += d));
    this.exited = new Promise((resolve) => this.child.on('close', (code, signal) => resolve(signal ? 128 + os.constants.signals[signal] : code)));
    this.running = true;
    this.exited.then(() => (this.running = false));
  }
  async waitForOutput(text, timeoutMs = 15000) {
    await eventually(() => this.out.includes(text) || !this.running, `'${text}' from ${path.basename(this.argv[0])}`, timeoutMs);
    if (!this.out.includes(text)) throw new Error(`${this.argv[0]} ended: ${this.err}`);
  }
  async kill(signal = 'SIGKILL') {
    if (this.running) this.child.kill(signal);
    return this.exited;
  }
}

// Runs a command to its end: {status, out, err}. input: bytes for its standard input.
export function run(argv, {env = {}, input} = {}) {
  return new Promise((resolve, reject) => {
    const child = spawn(argv[0], argv.slice(1), {env: {...process.env, ...env}, stdio: ['pipe', 'pipe', 'pipe']});
    let out = '';
    let err = '';
    child.stdout.on('data', (d) => (out += d));
    child.stderr.on('data', (d) => (err += d));
    child.on('error', reject);
    child.on('close', (status) => resolve({status, out, err}));
    child.stdin.end(input);
  });
}

export async function runOk(argv, options) {
  const r = await run(argv, options);
  if (r.status !== 0) throw new Error(`${argv.join(' ')} exited ${r.status}: ${r.err}`);
  return r;
}

// A private mosquitto with an MQTT listener (for the server and the command-line clients) and a
// WebSockets listener that serves the page from webDir/www. logins: {user: password} makes the
// users with deploy/make-users, with the roles of deploy/conditions.acl, in a dynamic-security
// file (dir/dynsec.json), adds deploy's client id guard, and refuses anonymous clients;
// config({port, dynsec, guard}): a whole configuration of its own instead, with the MQTT
// listener only (the users are made all the same). www: the folder the page is served from
// instead of webDir/www.
export class Broker {
  constructor(dir, {logins = null, config = null, www = null} = {}) {
    this.dir = dir;
    this.logins = logins;
    this.config = config;
    this.www = www || path.join(webDir, 'www');
  }

  // The users of deploy/make-users, with an admin of the test's own.
  async makeUsers() {
    const password = (user) => this.logins[user] || `unused-${user}-${process.pid}`;
    await runOk([path.join(sourceDir, 'deploy/make-users'), this.dynsec], {
      env: {CONDITIONS_SERVER_PASSWORD: password('conditions_server'), WRITER_PASSWORD: password('writer'),
            READER_PASSWORD: password('reader'), ADMIN_PASSWORD: `admin-${process.pid}-${Date.now()}`},
    });
  }

  async start() {
    for (let attempt = 0; ; ++attempt) {
      this.port = this.port || await freePort();
      this.webPort = this.webPort || await freePort();
      const lines = [
        'per_listener_settings false',
        `listener ${this.port} 127.0.0.1`,
        `listener ${this.webPort} 127.0.0.1`,
        'protocol websockets',
        `http_dir ${this.www}`,
        'persistence false',
        // Not 0: mosquitto 2.0.11 then drops a client whose QoS 1 publish it refuses.
        'max_queued_messages 100000000',
        'set_tcp_nodelay true',
        'user root',  // as root, mosquitto would otherwise become the user mosquitto and not reach dir
      ];
      this.dynsec = this.dir.file('dynsec.json');
      const guard = path.join(binDir, '../lib/mosquitto_clientid_guard.so');
      if (this.logins && !fs.existsSync(this.dynsec)) await this.makeUsers();
      if (this.logins) {
        lines.push('allow_anonymous false', `plugin ${guard}`, 'plugin_opt_topic_prefixes dim',
                   `plugin ${dynsecPlugin()}`, `plugin_opt_config_file ${this.dynsec}`);
      } else {
        lines.push('allow_anonymous true');
      }
      const text = this.config ? this.config({port: this.port, dynsec: this.dynsec, guard}) : lines.join('\n') + '\n';
      fs.writeFileSync(this.dir.file('mosquitto.conf'), text);
      this.process = new Process(['mosquitto', '-c', this.dir.file('mosquitto.conf')]);
      const up = await eventually(async () => !this.process.running || (await accepts(this.port) && (this.config || await accepts(this.webPort))), 'the broker', 10000);
      if (up && this.process.running) return;
      if (attempt === 3) throw new Error(`mosquitto did not start: ${this.process.err}`);
      this.port = this.webPort = 0;  // a port was taken meanwhile: pick others
    }
  }

  async stop() {
    if (this.process) await this.process.kill('SIGTERM');
  }

  get address() {
    return `127.0.0.1:${this.port}`;
  }
  get pageUrl() {
    return `http://127.0.0.1:${this.webPort}/`;
  }
  // The settings that point our programs at this broker, as user when given.
  env(user) {
    const env = {DIM_BROKER: this.address};
    if (user) {
      const file = this.dir.file(`${user}.password`);
      fs.writeFileSync(file, this.logins[user] + '\n', {mode: 0o600});
      Object.assign(env, {DIM_BROKER_USERNAME: user, DIM_BROKER_PASSWORD_FILE: file});
    }
    return env;
  }
  // mosquitto_pub/sub arguments for this broker, as user when given, with a client id of that
  // user's (the guard refuses any other to a login).
  clientArgs(user) {
    const args = ['-h', '127.0.0.1', '-p', String(this.port), '-V', '5', '-i', clientId(user)];
    if (user) args.push('-u', user, '-P', this.logins[user]);
    return args;
  }
}

// websockify serving the page and carrying WebSockets to the broker's MQTT listener: the form
// for large networks, whose lists mosquitto's own WebSockets listener sends too slowly.
// tls: {cert, key} runs deploy/web-view, the production form, on them.
export class WebProxy {
  constructor(broker, {tls = null} = {}) {
    this.broker = broker;
    this.tls = tls;
  }
  async start() {
    for (let attempt = 0; ; ++attempt) {
      this.port = await freePort();
      this.process = this.tls
        ? new Process([path.join(sourceDir, 'deploy/web-view')], {
            CONDITIONS_WEB_LISTEN: `127.0.0.1:${this.port}`, CONDITIONS_WEB_ROOT: path.join(webDir, 'www'),
            CONDITIONS_WEB_CERT: this.tls.cert, CONDITIONS_WEB_KEY: this.tls.key, DIM_BROKER: this.broker.address})
        : new Process(['websockify', '--web', path.join(webDir, 'www'), `127.0.0.1:${this.port}`, this.broker.address]);
      await eventually(async () => !this.process.running || await accepts(this.port), 'websockify', 10000);
      if (this.process.running) return;
      if (attempt === 3) throw new Error(`websockify did not start: ${this.process.err}`);
    }
  }
  async stop() {
    if (this.process) await this.process.kill('SIGTERM');
  }
  get pageUrl() {
    return `${this.tls ? 'https' : 'http'}://127.0.0.1:${this.port}/`;
  }
}

// Ends what a suite started, in the order given (the browser first, the folders last): a
// folder is removed, a process killed, a broker or proxy stopped, a browser closed. A part never
// started (undefined) is passed over, arrays are walked, and every part is ended even when one
// before it failed; the first failure is thrown after.
export async function tearDown(...parts) {
  let failure;
  for (const part of parts.flat()) {
    try {
      if (!part) continue;
      if (part instanceof TempDir) part.remove();
      else if (part instanceof Process) await part.kill();
      else if (part instanceof Broker || part instanceof WebProxy) await part.stop();
      else await part.close();  // a browser
    } catch (e) {
      failure ??= e;
    }
  }
  if (failure) throw failure;
}

export const bin = (name) => path.join(binDir, name);

// A client id as our clients make them: the user name ("anonymous" without a login), '/', and
// 128 random bits in hex.
export const clientId = (user) => `${user || 'anonymous'}/${crypto.randomBytes(16).toString('hex')}`;

// mosquitto's dynamic-security plugin, where Debian puts it.
export function dynsecPlugin() {
  for (const dir of ['/usr/lib/x86_64-linux-gnu', '/usr/lib/aarch64-linux-gnu', '/usr/lib']) {
    const file = path.join(dir, 'mosquitto_dynamic_security.so');
    if (fs.existsSync(file)) return file;
  }
  throw new Error('mosquitto_dynamic_security.so not found (Debian package mosquitto)');
}

// A conditions database in a file: conddb creates it and stores one object per folder.
export class Database {
  constructor(file) {
    this.file = file;
    this.connect = `sqlite://;schema=${file};dbname=COND`;
  }
  async create(folders = {}) {
    await runOk([bin('conddb'), 'create', this.connect]);
    for (const [folder, text] of Object.entries(folders)) await this.store(folder, text);
    return this;
  }
  store(folder, text, since = '0') {
    return runOk([bin('conddb'), 'store', this.connect, folder, since, '--text', text]);
  }
  // The folder's objects as conddb prints them ("" when the folder does not exist).
  async show(folder) {
    return (await run([bin('conddb'), 'show', this.connect, folder])).out;
  }
  async nodes() {
    return (await runOk([bin('conddb'), 'ls', this.connect])).out;
  }
  // Holds the database's write lock (an sqlite3 in an open BEGIN IMMEDIATE) until the returned
  // function is called: a server's store meanwhile fails as locked and is retried.
  async lock() {
    const locker = spawn('sqlite3', [this.file], {stdio: ['pipe', 'pipe', 'inherit']});
    let said = '';
    locker.stdout.on('data', (d) => (said += d));
    locker.stdin.write("BEGIN IMMEDIATE;\nSELECT 'locked';\n");
    await eventually(() => said.includes('locked'), 'the lock');
    return () => locker.stdin.end('COMMIT;\n');
  }
  // Fills a new database with n folders of one object each, 100 to a folder set, straight into
  // the documented schema (docs/database-schema.md) in one transaction: conddb store would
  // take minutes for 100,000. The new file holds one database, whose db_id is 1.
  async createLarge(n) {
    await runOk([bin('conddb'), 'create', this.connect]);
    const now = "'2026-01-01T00:00:00.000000Z'";
    const sql = `
      BEGIN;
      CREATE TEMP TABLE f(i INTEGER PRIMARY KEY, path TEXT, node_id INTEGER);
      WITH RECURSIVE k(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM k WHERE i + 1 < ${n})
        INSERT INTO f(i, path) SELECT i, '/Conditions/S' || (i / 100) || '/F' || i FROM k;
      INSERT INTO cool_nodes(db_id, path, parent_id, is_folder, description, versioning, created)
        SELECT 1, '/Conditions', node_id, 0, '', NULL, ${now} FROM cool_nodes WHERE db_id = 1 AND path = '/';
      INSERT INTO cool_nodes(db_id, path, parent_id, is_folder, description, versioning, created)
        SELECT DISTINCT 1, '/Conditions/S' || (i / 100),
               (SELECT node_id FROM cool_nodes WHERE db_id = 1 AND path = '/Conditions'), 0, '', NULL, ${now}
        FROM f ORDER BY i;
      INSERT INTO cool_nodes(db_id, path, parent_id, is_folder, description, versioning, created)
        SELECT 1, path, (SELECT node_id FROM cool_nodes WHERE db_id = 1 AND path = '/Conditions/S' || (i / 100)),
               1, '', 0, ${now} FROM f ORDER BY i;
      UPDATE f SET node_id = (SELECT node_id FROM cool_nodes n WHERE n.db_id = 1 AND n.path = f.path);
      INSERT INTO cool_fields SELECT node_id, 0, 'data', 13 FROM f;
      INSERT INTO cool_objects(node_id, channel, since, until, inserted)
        SELECT node_id, 0, 0, 9223372036854775807, ${now} FROM f ORDER BY i;
      INSERT INTO cool_values SELECT o.object_id, 0, '<condition name="Cond' || f.i || '"/>'
        FROM f JOIN cool_objects o USING (node_id);
      COMMIT;
      PRAGMA wal_checkpoint(TRUNCATE);`;
    await runOk(['sqlite3', this.file], {input: sql});
    return this;
  }
}

// conditions_server on a database, started and waited for.
export async function startServer(db, env) {
  const server = new Process([bin('conditions_server'), db.connect], env);
  await server.waitForOutput('DIM SERVER: START', 60000);
  return server;
}

// The browser: chromium from CHROMIUM or PATH, headless, with a fresh profile and nothing that
// reaches off this machine.
function findChromium() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  for (const dir of (process.env.PATH || '').split(':')) {
    for (const name of ['chromium', 'chromium-browser']) {
      const file = path.join(dir, name);
      try {
        fs.accessSync(file, fs.constants.X_OK);
        return file;
      } catch {
        // not here
      }
    }
  }
  throw new Error("chromium not found: install Debian's chromium package, or set CHROMIUM to the browser");
}

// extraArgs: more chromium switches.
export async function launchBrowser(dir, extraArgs = []) {
  const profile = fs.mkdtempSync(dir.file('chromium-profile-'));
  const args = ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run',
                '--disable-background-networking', '--disable-component-update', '--disable-sync',
                `--user-data-dir=${profile}`, ...extraArgs];
  // Chromium's sandbox cannot start as root; an unprivileged user keeps it.
  if (process.getuid?.() === 0) args.push('--no-sandbox');
  return puppeteer.launch({executablePath: findChromium(), headless: true, args, protocolTimeout: 120000});
}

// A page of the browser that fails the test on a script error, with the console kept.
export async function openPage(browser, url, {width = 1600, height = 1000} = {}) {
  const page = await browser.newPage();
  page.errors = [];
  page.logs = [];
  page.on('pageerror', (e) => page.errors.push(e.message));
  page.on('console', (m) => {
    page.logs.push(`${m.type()}: ${m.text()}`);
    if (m.text().includes('Content Security Policy')) page.errors.push(m.text());
  });
  await page.setViewport({width, height});
  await page.goto(url, {waitUntil: 'load'});
  return page;
}

// The rows the page draws (only those in view), each "path\tcondition" (without the current
// object's cells).
export const drawnRows = (page, selector = '#rows .row') =>
  page.$$eval(selector, (rows) => rows.map((r) => [...r.querySelectorAll('.path, .condition')].map((c) => c.textContent).join('\t')));

// The table as the page draws it, in the form of condctl list: "path\tcondition\n" per row.
export const drawnTable = async (page) => (await drawnRows(page)).map((row) => row + '\n').join('');
