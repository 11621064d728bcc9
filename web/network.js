// The page's view of the network: one MQTT 5 connection over WebSockets to a broker of its list
// (the first that answers; when it fails, the next, round the list), the live servers from their
// presence records, the values of the services they list, and the conditions lists by their
// changes (lists.js).
// Everything runs on the page's one thread; listeners are called after each change.
(function (cw) {
  'use strict';

  const loginTimeoutMs = 10000;
  const syncTimeoutMs = 5000;  // a broker whose ACL drops the sync marker: go on without it
  const authCodes = new Set([0x86, 0x87, 0x8a, 0x8c]);  // refusals that retrying does not mend

  const answerTimeoutMs = 30000;  // condctl update waits as long
  const retryMs = 2000;           // between rounds of the list when no broker answered
  const outcomes = new Set(['stored', 'already-stored', 'refused', 'retrying']);
  const chunk = 100;            // filters per SUBSCRIBE or UNSUBSCRIBE packet
  const mostServices = 1000;    // service topics followed at most, whatever the records list

  // Whether a service name makes a topic of its own: anyone may publish a presence record, and a
  // name with '+' or '#' would subscribe to other topics.
  const subscribable = (name) => name !== '' && !/[+#\0]/.test(name);

  function inChunks(list, f) {
    for (let i = 0; i < list.length; i += chunk) f(list.slice(i, i + chunk));
  }

  function hex(bytes) {
    return Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
  }
  // 128 random bits in hex: the unguessable part of client ids, sync tags and correlation data.
  function randomHex() {
    return hex(crypto.getRandomValues(new Uint8Array(16)));
  }

  // A client id begins with the login's user name and '/' ("anonymous/" without a login): the
  // deploy/ broker refuses any other id to a login, so no login can take another's session.
  function clientIdOf(user) {
    return `${user === null ? 'anonymous' : user}/${randomHex()}`;
  }

  // The number of a sync marker "<tag>:<n>" of this page's, or null: anyone who may publish on
  // the sync topic may publish anything there.
  function markerNumber(text, tag) {
    if (!text.startsWith(tag + ':')) return null;
    const digits = text.slice(tag.length + 1);
    return /^[0-9]{1,15}$/.test(digits) ? Number(digits) : null;
  }

  // An answer to a command as the page uses it, or null when it is not one.
  function readAnswer(text) {
    let j;
    try {
      j = JSON.parse(text);
    } catch {
      return null;
    }
    if (j === null || typeof j !== 'object' || !outcomes.has(j.outcome)) return null;
    return {
      outcome: j.outcome,
      folder: typeof j.folder === 'string' ? j.folder : null,
      start: typeof j.start === 'number' ? j.start : null,
      created: j.created === true,
      reason: typeof j.reason === 'string' ? j.reason : '',
    };
  }

  // An answer to a read request (COND_DB_READ) as a JSON object, or null when it is not one.
  // Keys reach 2^63 - 1, past the integers a JavaScript number holds exactly: "since" and
  // "until" are kept as the digits the server sent (a quote inside a JSON string is escaped, so
  // only the fields themselves match).
  function readReadAnswer(text) {
    let j;
    try {
      j = JSON.parse(text.replace(/"(since|until)":(\d+)/g, '"$1":"$2"'));
    } catch {
      return null;
    }
    return j !== null && typeof j === 'object' && !Array.isArray(j) ? j : null;
  }

  // A presence record as the page uses it, or null when it is not one. Every field is checked:
  // anyone allowed to publish on the topic may publish anything there.
  function readPresence(text) {
    let j;
    try {
      j = JSON.parse(text);
    } catch {
      return null;
    }
    if (j === null || typeof j !== 'object' || typeof j.name !== 'string') return null;
    const str = (v) => (typeof v === 'string' || typeof v === 'number' ? String(v) : '');
    const list = (v) => (Array.isArray(v) ? v.filter((e) => e && typeof e.name === 'string') : []);
    return {
      name: j.name,
      host: str(j.host),
      pid: str(j.pid),
      started: str(j.started),
      version: str(j.version),
      byteOrder: str(j.byteOrder),
      services: list(j.services).map((s) => ({name: s.name, format: str(s.format), empty: s.empty === true})),
      commands: list(j.commands).map((c) => ({name: c.name, format: str(c.format)})),
      status: readStatus(j.status),
      requests: list(j.requests).map((r) => ({name: r.name})),
    };
  }

  // The counters a server says of itself (its record's "status"), as [label, text] pairs in a
  // fixed order; only numbers, strings and booleans are taken, anything else is left out.
  function readStatus(status) {
    if (status === null || typeof status !== 'object' || Array.isArray(status)) return [];
    const at = (obj, key) => (obj !== null && typeof obj === 'object' ? obj[key] : undefined);
    const fields = [
      ['commands handled', at(status.commands, 'handled')],
      ['stored', at(status.commands, 'stored')],
      ['already stored', at(status.commands, 'alreadyStored')],
      ['refused', at(status.commands, 'refused')],
      ['retried', at(status.commands, 'retried')],
      ['rebuilds', status.rebuilds],
      ['last rebuild', typeof status.lastRebuildSeconds === 'number' ? `${status.lastRebuildSeconds.toFixed(3)} s` : undefined],
      ['nodes listed', status.nodesListed],
      ['folders listed', status.foldersListed],
      ['database', status.backend],
      ['read-only', status.readOnly],
      ['uptime', typeof status.uptimeSeconds === 'number' ? `${status.uptimeSeconds} s` : undefined],
    ];
    return fields.filter(([, v]) => ['number', 'string', 'boolean'].includes(typeof v)).map(([k, v]) => [k, String(v)]);
  }

  function property(packet, name) {
    const v = packet.properties && packet.properties.userProperties && packet.properties.userProperties[name];
    return Array.isArray(v) ? String(v[0]) : v === undefined ? '' : String(v);
  }

  // The brokers' WebSockets addresses of a comma-separated list (blanks around each ignored):
  // {urls} or {error}. Only ws: and wss: addresses, each once.
  function readBrokers(text) {
    const urls = [];
    for (const entry of text.split(',').map((e) => e.trim())) {
      let u = null;
      try {
        u = new URL(entry);
      } catch {
        // not an address
      }
      if (u === null || !['ws:', 'wss:'].includes(u.protocol) || u.username || u.password || u.hash) {
        return {error: `'${entry}' is not a WebSockets address (ws://HOST:PORT/PATH or wss://...)`};
      }
      if (urls.includes(u.href)) return {error: `'${entry}' is listed twice`};
      urls.push(u.href);
    }
    return {urls};
  }

  class Network {
    // urls: the brokers' WebSockets addresses, in the order to try them; prefix: the topic
    // prefix of the network.
    constructor(urls, prefix) {
      this.urls = urls;
      this.at = 0;           // the broker of the list in use, or to try first
      this.url = urls[0];
      this.lostUrl = null;   // the broker that failed, while the page moves to another
      this.login = null;     // the connection's login, for the next broker; in memory only
      this.prefix = prefix;
      this.listeners = [];
      this.client = null;
      this.user = null;      // the login's user name; the password lives only in the client's options
      this.state = 'connecting';  // connecting | synced | offline | refused
      this.refusal = '';
      this.servers = new Map();  // name -> {info, expiresAt (ms, or null when it never expires)}
      this.values = new Map();   // service -> {bytes, format, server}, of the services followed
      this.serviceNames = new Set();  // the services whose topics this connection subscribed to
      this.tag = randomHex();    // marks this page's sync markers
      this.syncSent = 0;         // the number of the last marker sent
      this.answerTimeoutMs = answerTimeoutMs;
      this.calls = new Map();    // correlation data (hex) -> the call awaiting its final answer
      this.replies = null;       // the subscription to this connection's reply topic, once asked
      this.syncedBy = null;      // how the last connection knew it had every retained message
      this.expiryTimer = setInterval(() => this.expire(), 1000);
      this.objects = new cw.ObjectTopics(this);  // the object topics the page follows
      this.lists = new cw.ListFollower(this);    // the conditions lists, by their changes
    }

    // listener(what): what is 'state', 'servers', 'value' with the service's name as second
    // argument, 'lists' when the conditions lists changed (this.lists.held), or 'object' with an
    // object topic's message (objects.js).
    onChange(listener) {
      this.listeners.push(listener);
    }
    emit(what, name) {
      for (const l of this.listeners) {
        try {
          l(what, name);
        } catch (e) {
          console.error('the page failed to show a change:', e);
        }
      }
    }

    topic(kind) {
      return `${this.prefix}/${kind}/`;
    }

    // Connects with a login (or anonymously when null) to the first broker of the list, from the
    // current one on, that accepts it. Resolves once one did; then it replaces the current
    // connection. Rejects with the broker's reason when one said no (err.refused: the brokers
    // share their users, so the next would say the same), or with every broker's failure, and
    // the current connection stays.
    async open(login, failover = null) {
      const failures = [];
      for (let i = 0; i < this.urls.length; ++i) {
        const at = (this.at + i) % this.urls.length;
        try {
          await this.openAt(at, login, failover);
          return;
        } catch (e) {
          if (e.refused || e.superseded) throw e;
          failures.push(e.message);
        }
      }
      throw new Error(failures.join('; '));
    }

    // The connection to the broker urls[at]. failover: {client, url} of the connection that
    // failed, whose client id is kept (and with it the reply topic); the new connection is
    // dropped (err.superseded) when another replaced the failed one meanwhile (a login).
    openAt(at, login, failover) {
      const url = this.urls[at];
      const options = {
        protocolVersion: 5,
        clientId: failover ? failover.client.options.clientId : clientIdOf(login ? login.user : null),
        clean: true,
        keepalive: 30,
        // The page moves to the next broker itself when this one fails.
        reconnectPeriod: 0,
        connectTimeout: loginTimeoutMs,
        resubscribe: false,
        // mosquitto's own WebSockets listener takes the subprotocol mqtt; websockify, which
        // carries the bytes to the broker's MQTT listener for large networks, takes binary and
        // finds it only first in the list.
        createWebsocket: (url) => new WebSocket(url, ['binary', 'mqtt']),
      };
      if (login) {
        options.username = login.user;
        options.password = login.password;
      }
      const client = mqtt.connect(url, options);
      return new Promise((resolve, reject) => {
        let settled = false;
        // refused: the broker said no (a login or rights matter), rather than not answering.
        const fail = (why, refused = false) => {
          if (settled) return;
          settled = true;
          client.end(true);
          reject(Object.assign(new Error(why), {refused}));
        };
        const timer = setTimeout(() => fail(`the broker at ${url} did not answer within ${loginTimeoutMs / 1000} s`), loginTimeoutMs);
        client.on('error', (err) => {
          if (authCodes.has(err.code)) {
            // mosquitto answers a wrong password with "not authorized" too.
            const why = login
              ? `the broker refused the login '${login.user}': ${cw.wire.reasonName(err.code)}; check the user name and password`
              : `the broker refused the connection without a login: ${cw.wire.reasonName(err.code)}`;
            if (!settled) {
              clearTimeout(timer);
              fail(why, true);
            } else if (client === this.client) {
              this.setState('refused', why);
              client.end(true);
            }
          }
        });
        client.on('connect', () => {
          if (settled) return;
          settled = true;
          clearTimeout(timer);
          if (failover && this.client !== failover.client) {
            client.end(true);
            reject(Object.assign(new Error('another connection was made meanwhile'), {superseded: true}));
            return;
          }
          const old = this.client;
          this.client = client;
          this.at = at;
          this.url = url;
          this.lostUrl = null;
          this.user = login ? login.user : null;
          this.login = login;
          if (old) old.end(true);
          if (!failover) {
            // Answers to the old connection's calls go to its reply topic, which nobody reads now.
            this.dropCalls({why: 'the connection it was sent on was replaced'});
          } else if (url !== failover.url) {
            // The server answers on the broker a command came by, and that one is gone.
            this.dropCalls({why: `the broker at ${failover.url} failed before the answer came`, brokerFailed: failover.url});
          }
          resolve();
          this.started(client);
        });
        client.on('close', () => {
          // Closed before the broker answered: nothing listens there, or it is no broker.
          if (!settled) {
            clearTimeout(timer);
            fail(`the broker at ${url} could not be reached or closed the connection`);
          } else if (client === this.client && this.state !== 'refused') {
            this.lost(client);
          }
        });
        client.on('message', (topic, payload, packet) => {
          if (client === this.client) this.received(topic, payload, packet);
        });
      });
    }

    // The current connection failed (its broker closed it, died, or stopped answering): the page
    // moves to the next broker of the list, round the list, until one takes it or another
    // connection replaces this one. Calls in flight wait for the new connection: back on the
    // same broker their answers may still come; on another one they are reported unanswered.
    async lost(client) {
      const from = this.url;
      this.lostUrl = from;
      this.setState('offline');
      this.at = (this.at + 1) % this.urls.length;
      for (let round = 0; client === this.client; ++round) {
        try {
          await this.open(this.login, {client, url: from});
          return;
        } catch (e) {
          if (e.superseded) return;
          if (e.refused) {
            if (client === this.client) {
              this.dropCalls({why: `the broker at ${from} failed, and the others refused the login`, brokerFailed: from});
              this.setState('refused', e.message);
            }
            return;
          }
          if (round === 0) console.warn(`no broker of the list answered: ${e.message}; trying again every ${retryMs / 1000} s`);
        }
        await new Promise((resolve) => setTimeout(resolve, retryMs));
      }
    }

    // A new connection session: the broker delivers every retained message again after the
    // subscriptions, then the sync marker, which says the set of live servers is complete. The
    // services' topics follow from the presence records (followServices); the lists and their
    // changes are taken at once, also with no live server (the last lists the broker kept).
    // The client's own topics: <prefix>/clients/<user>/<random>/sync for its markers, and
    // <prefix>/replies/<user>/<random> for the answers to its commands.
    started(client) {
      this.servers.clear();
      this.values.clear();
      this.setState('connecting');
      this.emit('servers');
      const id = client.options.clientId;
      const cut = id.lastIndexOf('/');
      this.syncTopic = `${this.prefix}/clients/${id}/sync`;
      this.replyTopic = `${this.prefix}/replies/${id.slice(0, cut)}/${id.slice(cut + 1)}`;
      this.replies = null;
      this.serviceNames.clear();
      // A clean session: calls still awaiting their answer need the reply topic again at once.
      if (this.calls.size) this.subscribeReplies().catch(() => {});
      client.subscribe([`${this.prefix}/servers/#`, ...this.lists.connected(client), this.syncTopic], {qos: 0}, (err) => {
        if (err) {
          this.setState('refused', `the broker refused the subscriptions: ${err.message}`);
          return;
        }
        const marker = ++this.syncSent;
        this.syncExpected = marker;
        client.publish(this.syncTopic, `${this.tag}:${marker}`, {qos: 0});
        this.objects.resubscribe();
        setTimeout(() => {
          if (client !== this.client || this.state !== 'connecting' || this.syncExpected !== marker) return;
          console.warn(`the broker did not echo this page's sync marker on ${this.syncTopic} within ${syncTimeoutMs / 1000} s (may this login use its own sync topic?); going on without it`);
          this.syncedBy = 'timeout';
          this.setState('synced');
        }, syncTimeoutMs);
      });
    }

    received(topic, payload, packet) {
      if (topic === this.syncTopic) {
        // Markers without this page's tag, or of an earlier connection, are not this one's.
        if (markerNumber(new TextDecoder().decode(payload), this.tag) === this.syncExpected && this.state === 'connecting') {
          this.syncedBy = 'marker';
          this.setState('synced');
        }
        return;
      }
      if (topic === this.replyTopic) {
        this.answered(payload, packet);
        return;
      }
      if (this.objects.received(topic, payload, packet)) return;
      if (this.lists.received(topic, payload, packet)) return;
      // A large value is most of the buffer it arrived in: kept as a view, it is not copied
      // again (the list of a big database is megabytes at every update). A small one is copied
      // out, so that it does not hold a larger shared buffer alive.
      const view = new Uint8Array(payload.buffer, payload.byteOffset, payload.byteLength);
      const bytes = view.byteLength * 2 >= view.buffer.byteLength ? view : view.slice();
      if (topic.startsWith(this.topic('servers'))) {
        const name = topic.slice(this.topic('servers').length);
        const info = bytes.length ? readPresence(new TextDecoder().decode(bytes)) : null;
        if (info === null || info.name !== name) {
          if (bytes.length) console.warn(`ignored a message on ${topic} that is not a presence record of '${name}'`);
          if (!this.servers.delete(name)) return;
        } else {
          const expiry = packet.properties && packet.properties.messageExpiryInterval;
          this.servers.set(name, {info, expiresAt: typeof expiry === 'number' ? Date.now() + expiry * 1000 : null});
        }
        this.followServices();
        this.emit('servers');
      } else if (topic.startsWith(this.topic('services'))) {
        const name = topic.slice(this.topic('services').length);
        // One dropped a moment ago may still come.
        if (!this.serviceNames.has(name)) return;
        this.values.set(name, {bytes, format: property(packet, 'format'), server: property(packet, 'server')});
        this.emit('value', name);
      }
    }

    // Drops the servers whose record's expiry passed without a refresh: the broker drops the
    // record then too, but tells nobody.
    expire() {
      const now = Date.now();
      let changed = false;
      for (const [name, s] of this.servers) {
        if (s.expiresAt !== null && s.expiresAt <= now) {
          this.servers.delete(name);
          changed = true;
        }
      }
      if (changed) {
        this.followServices();
        this.emit('servers');
      }
    }

    // Subscribes to the topics of the services that live servers list (but the lists, which
    // lists.js follows by their changes), and drops those that no live server lists any more.
    followServices() {
      const client = this.client;
      if (!client) return;
      const wanted = new Set();
      for (const {info} of this.servers.values()) {
        for (const s of info.services) {
          if (wanted.size < mostServices && subscribable(s.name) && !this.lists.isList(s.name)) wanted.add(s.name);
        }
      }
      const gone = [...this.serviceNames].filter((n) => !wanted.has(n));
      const fresh = [...wanted].filter((n) => !this.serviceNames.has(n));
      for (const n of gone) {
        this.serviceNames.delete(n);
        this.values.delete(n);
      }
      for (const n of fresh) this.serviceNames.add(n);
      const topics = (names) => names.map((n) => this.topic('services') + n);
      inChunks(topics(gone), (part) => client.unsubscribe(part));
      inChunks(topics(fresh), (part) => client.subscribe(part, {qos: 0}));
    }

    // Ends the connection and forgets its login; the page shows why.
    close(why) {
      const client = this.client;
      this.client = null;
      if (client) client.end(true);
      this.dropCalls({why: 'the connection it was sent on was closed'});
      this.user = null;
      this.login = null;
      this.servers.clear();
      this.emit('servers');
      this.setState('refused', why);
    }

    setState(state, refusal = '') {
      this.state = state;
      this.refusal = refusal;
      this.emit('state');
    }

    // The live servers' records, by name.
    liveServers() {
      return [...this.servers.values()].map((s) => s.info).sort((a, b) => (a.name < b.name ? -1 : a.name > b.name ? 1 : 0));
    }

    // The live server offering a service, and its entry in that server's record, or null.
    offer(service) {
      for (const info of this.liveServers()) {
        const s = info.services.find((e) => e.name === service);
        if (s) return {server: info, service: s};
      }
      return null;
    }

    takes(command) {
      return this.liveServers().some((info) => info.commands.some((c) => c.name === command));
    }

    // A service's value as live subscribers see it: an empty value is not retained, so a live
    // server that lists it as empty stands for it. Not for the lists (listEntries).
    value(service) {
      const offer = this.offer(service);
      if (offer && offer.service.empty) return new Uint8Array(0);
      const v = this.values.get(service);
      return v ? v.bytes : null;
    }

    // The entries of one of the lists as the page holds them, or null when it holds none.
    listEntries(service) {
      const held = this.lists.held;
      if (held === null) return null;
      return service === cw.lists.services.folders ? held.folders : held.conditions;
    }

    // Subscribes to this connection's reply topic at QoS 1, once per connection. Resolves once
    // the broker granted it; rejects with its reason (err.code) otherwise.
    subscribeReplies() {
      if (!this.replies) {
        const client = this.client;
        const topic = this.replyTopic;
        this.replies = new Promise((resolve, reject) => {
          client.subscribe(topic, {qos: 1}, (err) => {
            if (!err) {
              resolve();
              return;
            }
            if (client === this.client && this.replyTopic === topic) this.replies = null;
            reject(Object.assign(new Error(`the broker refused the subscription to ${topic}: ${err.message}`), {code: err.code, replies: true}));
          });
        });
      }
      return this.replies;
    }

    // An answer on the reply topic: kept only when its correlation data is that of a call of
    // this page's still awaiting its final answer.
    answered(payload, packet) {
      const correlation = packet.properties && packet.properties.correlationData;
      if (!correlation) return;
      const call = this.calls.get(hex(new Uint8Array(correlation.buffer, correlation.byteOffset, correlation.byteLength)));
      if (!call) return;
      const answer = call.read(new TextDecoder().decode(payload));
      if (answer === null) {
        console.warn(`ignored an answer on ${this.replyTopic} that is not one: ${new TextDecoder().decode(payload).slice(0, 200)}`);
        return;
      }
      if (answer.outcome === 'retrying') {
        call.interim(answer);
      } else {
        this.calls.delete(call.key);
        call.final(answer);
      }
    }

    // Forgets every call awaiting an answer: their answers can no longer come. how: {why} and,
    // when their broker failed, brokerFailed (its address).
    dropCalls(how) {
      const calls = [...this.calls.values()];
      this.calls.clear();
      for (const call of calls) call.dropped(how);
    }

    // Sends a command at QoS 2 and asks for its answer (MQTT 5 response topic and correlation
    // data), as dim::Client::call does. Calls on.sent() once the broker took the command,
    // on.interim(answer) for each "retrying" answer, and resolves with the final answer. Rejects
    // with err.code when the broker refused the command or the reply topic (nothing was sent),
    // with err.timeout when no final answer came within answerTimeoutMs (the command was sent:
    // a later final answer goes to on.late(answer)), with err.unanswered when the broker it went
    // to failed before the final answer came (err.brokerFailed: its address; err.taken: the
    // broker had confirmed it took the command), or with the client's error.
    call(command, bytes, on = {}) {
      return this.ask(this.topic('commands') + command, 2, bytes, readAnswer, on);
    }

    // Sends a read request (a JSON text) at QoS 1 to <prefix>/rpc/<name>, as
    // dim::Client::request does, and resolves with its answer (readReadAnswer); rejects as call.
    request(name, text, on = {}) {
      return this.ask(this.topic('rpc') + name, 1, new TextEncoder().encode(text), readReadAnswer, on);
    }

    // A call on topic: bytes at qos with this connection's reply topic and fresh correlation
    // data; read makes an answer of a reply's text (null: not one, ignored).
    ask(topic, qos, bytes, read, on) {
      return new Promise((resolve, reject) => {
        const client = this.client;
        if (!client || !client.connected) {
          reject(Object.assign(new Error('the page is not connected to a broker just now'), {notSent: true}));
          return;
        }
        const correlation = crypto.getRandomValues(new Uint8Array(16));
        const key = hex(correlation);
        let timer = null;
        let waiting = true;  // the promise is not settled yet
        let taken = false;   // the broker confirmed it took the command
        const settle = (f, v) => {
          clearTimeout(timer);
          if (waiting) {
            waiting = false;
            f(v);
          }
        };
        const call = {
          key,
          read,
          interim: (answer) => waiting && on.interim && on.interim(answer),
          final: (answer) => (waiting ? settle(resolve, answer) : on.late && on.late(answer)),
          dropped: ({why, brokerFailed = null}) => settle(reject, brokerFailed
            ? Object.assign(new Error(`no final answer: ${why}`), {unanswered: true, brokerFailed, taken})
            : Object.assign(new Error(why), {timeout: true, sent: true})),
        };
        const buffer = (b) => (mqtt.Buffer ? mqtt.Buffer.from(b) : b);
        this.subscribeReplies().then(() => {
          if (client !== this.client) throw new Error('the connection was replaced before it was sent');
          this.calls.set(key, call);
          timer = setTimeout(() => settle(reject, Object.assign(new Error(`no answer within ${this.answerTimeoutMs / 1000} s`), {timeout: true, sent: true})), this.answerTimeoutMs);
          client.publish(topic, buffer(bytes),
                         {qos, retain: false, properties: {responseTopic: this.replyTopic, correlationData: buffer(correlation)}}, (err) => {
            if (err) {
              // A publish cut off by a failing broker is for the broker change to report.
              if (!this.calls.has(key) || client !== this.client || !client.connected) return;
              this.calls.delete(key);
              settle(reject, err);
            } else {
              taken = true;
              if (waiting && on.sent) on.sent();
            }
          });
        }).catch((err) => settle(reject, err));
      });
    }
  }

  cw.Network = Network;
  cw.readBrokers = readBrokers;
  cw.readPresence = readPresence;
  cw.readAnswer = readAnswer;
  cw.readReadAnswer = readReadAnswer;
  cw.markerNumber = markerNumber;
})(globalThis.condweb = globalThis.condweb || {});
