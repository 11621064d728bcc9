// The page's view of the network: one MQTT 5 connection over WebSockets to the broker that
// served the page, the live servers from their presence records, and the services' values.
// Everything runs on the page's one thread; listeners are called after each change.
(function (cw) {
  'use strict';

  const loginTimeoutMs = 10000;
  const syncTimeoutMs = 5000;  // a broker whose ACL drops the sync marker: go on without it
  const authCodes = new Set([0x86, 0x87, 0x8a, 0x8c]);  // refusals that retrying does not mend

  function randomId() {
    const bytes = crypto.getRandomValues(new Uint8Array(8));
    return 'condweb-' + Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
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
    };
  }

  function property(packet, name) {
    const v = packet.properties && packet.properties.userProperties && packet.properties.userProperties[name];
    return Array.isArray(v) ? String(v[0]) : v === undefined ? '' : String(v);
  }

  class Network {
    // url: the broker's WebSockets address; prefix: the topic prefix of the network.
    constructor(url, prefix) {
      this.url = url;
      this.prefix = prefix;
      this.listeners = [];
      this.client = null;
      this.user = null;      // the login's user name; the password lives only in the client's options
      this.state = 'connecting';  // connecting | synced | offline | refused
      this.refusal = '';
      this.servers = new Map();  // name -> {info, expiresAt (ms, or null when it never expires)}
      this.values = new Map();   // service -> {bytes, format, server}
      this.expiryTimer = setInterval(() => this.expire(), 1000);
    }

    // listener(what): what is 'state', 'servers' or 'value' with the service's name as second argument.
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

    // Connects with a login (or anonymously when null). Resolves once the broker accepted the
    // connection; then it replaces the current one. Rejects with the broker's reason otherwise
    // (err.refused when the broker said no), and the current connection stays.
    open(login) {
      const options = {
        protocolVersion: 5,
        clientId: randomId(),
        clean: true,
        keepalive: 30,
        reconnectPeriod: 2000,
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
      const client = mqtt.connect(this.url, options);
      return new Promise((resolve, reject) => {
        let settled = false;
        // refused: the broker said no (a login or rights matter), rather than not answering.
        const fail = (why, refused = false) => {
          if (settled) return;
          settled = true;
          client.end(true);
          reject(Object.assign(new Error(why), {refused}));
        };
        const timer = setTimeout(() => fail(`the broker at ${this.url} did not answer within ${loginTimeoutMs / 1000} s`), loginTimeoutMs);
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
              client.end(true);
              this.setState('refused', why);
            }
          }
        });
        client.on('connect', () => {
          if (!settled) {
            settled = true;
            clearTimeout(timer);
            const old = this.client;
            this.client = client;
            this.user = login ? login.user : null;
            if (old) old.end(true);
            resolve();
          }
          if (client === this.client) this.started(client);
        });
        client.on('close', () => {
          if (client === this.client && this.state !== 'refused') this.setState('offline');
        });
        client.on('message', (topic, payload, packet) => {
          if (client === this.client) this.received(topic, payload, packet);
        });
      });
    }

    // A new connection session: the broker delivers every retained message again after the
    // subscriptions, then the sync marker, which says the set of live servers is complete.
    started(client) {
      this.servers.clear();
      this.values.clear();
      this.setState('connecting');
      this.emit('servers');
      this.syncTopic = `${this.prefix}/clients/${client.options.clientId}/sync`;
      client.subscribe([`${this.prefix}/servers/#`, `${this.prefix}/services/#`, this.syncTopic], {qos: 0}, (err) => {
        if (err) {
          this.setState('refused', `the broker refused the subscriptions: ${err.message}`);
          return;
        }
        client.publish(this.syncTopic, '', {qos: 0});
        setTimeout(() => {
          if (client === this.client && this.state === 'connecting') this.setState('synced');
        }, syncTimeoutMs);
      });
    }

    received(topic, payload, packet) {
      if (topic === this.syncTopic) {
        this.setState('synced');
        return;
      }
      const bytes = new Uint8Array(payload.buffer, payload.byteOffset, payload.byteLength).slice();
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
        this.emit('servers');
      } else if (topic.startsWith(this.topic('services'))) {
        const name = topic.slice(this.topic('services').length);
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
      if (changed) this.emit('servers');
    }

    // Ends the connection and forgets its login; the page shows why.
    close(why) {
      if (this.client) this.client.end(true);
      this.client = null;
      this.user = null;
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
    // server that lists it as empty stands for it.
    value(service) {
      const offer = this.offer(service);
      if (offer && offer.service.empty) return new Uint8Array(0);
      const v = this.values.get(service);
      return v ? v.bytes : null;
    }

    // Publishes a command at QoS 2. Resolves once the broker took it; rejects with the broker's
    // reason code when it refused it (err.code), or with the client's error.
    send(command, bytes) {
      return new Promise((resolve, reject) => {
        if (!this.client || !this.client.connected) {
          reject(new Error('not connected to the broker'));
          return;
        }
        this.client.publish(this.topic('commands') + command, mqtt.Buffer ? mqtt.Buffer.from(bytes) : bytes, {qos: 2, retain: false}, (err) => {
          if (err) reject(err);
          else resolve();
        });
      });
    }
  }

  cw.Network = Network;
  cw.readPresence = readPresence;
})(globalThis.condweb = globalThis.condweb || {});
