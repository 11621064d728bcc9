// The object topics as the page follows them: each folder's current object of each channel,
// retained by the broker on "<prefix>/objects/<channel>/<path without its leading '/'>"
// (docs/wire-protocol.md, "Object topics"). The page subscribes only to the folders it shows
// (the rows in view and the open folder), each with "<prefix>/objects/+/<path>", counted so
// that the table and the panel share one subscription, and again on every new connection.
// Every property is checked: on an open broker anyone may publish anything there.
(function (cw) {
  'use strict';

  const maxKey = 9223372036854775807n;
  const keyText = /^(0|[1-9][0-9]{0,18})$/;
  const channelText = /^(0|[1-9][0-9]{0,9})$/;
  const insertedText = /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?Z$/;
  const sizeText = /^(0|[1-9][0-9]{0,9})$/;
  const chunk = 100;  // filters per SUBSCRIBE or UNSUBSCRIBE packet

  function userProperty(packet, name) {
    const v = packet.properties && packet.properties.userProperties && packet.properties.userProperties[name];
    if (Array.isArray(v)) return v.length ? String(v[0]) : null;
    return v === undefined ? null : String(v);
  }

  const isKey = (t) => t !== null && keyText.test(t) && BigInt(t) <= maxKey;

  // An object message as the page uses it, or null when it is not one: {channel, since, until
  // (keys as decimal strings, never numbers), inserted, condition, size, truncated, bytes}.
  function readObject(channelPart, payload, packet) {
    if (!channelText.test(channelPart) || Number(channelPart) > 4294967295) return null;
    const since = userProperty(packet, 'since');
    const until = userProperty(packet, 'until');
    const inserted = userProperty(packet, 'inserted');
    const condition = userProperty(packet, 'condition');
    const size = userProperty(packet, 'size');
    const truncated = userProperty(packet, 'truncated');
    if (!isKey(since) || !isKey(until) || BigInt(since) > BigInt(until)) return null;
    if (inserted === null || !insertedText.test(inserted) || condition === null) return null;
    if (size === null || !sizeText.test(size) || (truncated !== 'true' && truncated !== 'false')) return null;
    const bytes = new Uint8Array(payload.buffer, payload.byteOffset, payload.byteLength);
    // A whole text is as long as its size, a cut one shorter.
    if (truncated === 'true' ? bytes.length >= Number(size) : bytes.length !== Number(size)) return null;
    return {channel: Number(channelPart), since, until, inserted, condition, size: Number(size),
            truncated: truncated === 'true', bytes};
  }

  // A key as the page shows a start: key / 10^9, exactly.
  function startText(key) {
    const k = BigInt(key);
    const whole = k / 1000000000n, rest = k % 1000000000n;
    return rest === 0n ? whole.toString() : `${whole}.${rest.toString().padStart(9, '0')}`;
  }

  class ObjectTopics {
    constructor(network) {
      this.network = network;
      this.count = new Map();    // folder -> watchers
      this.current = new Map();  // folder -> Map(channel -> object without its bytes)
      this.warned = false;
    }

    filter(folder) {
      return `${this.network.prefix}/objects/+/${folder.slice(1)}`;
    }

    // Whether a folder can have a topic: a valid path, so that it holds no '+' or '#' and
    // subscribes to its own topics only, and not the root (a folder set).
    static followable(folder) {
      return typeof folder === 'string' && folder !== '/' && !cw.wire.checkFolder(folder).error;
    }

    get size() {
      return this.count.size;
    }

    // Starts following folders. again: subscribe even those followed already, for the broker
    // to send their retained objects once more (the open folder's texts). Returns those taken.
    watch(folders, {again = false} = {}) {
      const fresh = [];
      const taken = [];
      for (const f of folders) {
        if (!ObjectTopics.followable(f)) continue;
        const n = this.count.get(f) || 0;
        this.count.set(f, n + 1);
        taken.push(f);
        if (n === 0 || again) fresh.push(f);
      }
      this.send('subscribe', fresh);
      return taken;
    }

    // Stops following folders (each once per watch that took it).
    unwatch(folders) {
      const gone = [];
      for (const f of folders) {
        const n = this.count.get(f);
        if (!n) continue;
        if (n > 1) {
          this.count.set(f, n - 1);
        } else {
          this.count.delete(f);
          this.current.delete(f);
          gone.push(f);
        }
      }
      this.send('unsubscribe', gone);
    }

    send(what, folders) {
      const client = this.network.client;
      if (!client || !client.connected || folders.length === 0) return;
      for (let i = 0; i < folders.length; i += chunk) {
        const filters = folders.slice(i, i + chunk).map((f) => this.filter(f));
        if (what === 'subscribe') {
          client.subscribe(filters, {qos: 1}, (err, granted) => {
            const refused = err ? filters.length : (granted || []).filter((g) => g.qos >= 0x80).length;
            if (refused && !this.warned) {
              this.warned = true;
              console.warn(`the broker refused ${refused} subscription${refused === 1 ? '' : 's'} to object topics (${filters[0]}...): the page reads those folders from the server instead`);
            }
          });
        } else {
          client.unsubscribe(filters);
        }
      }
    }

    // A new connection session has no subscriptions: every followed folder again.
    resubscribe() {
      this.send('subscribe', [...this.count.keys()]);
    }

    // The current object of a followed folder as the table shows it: channel 0's, else the
    // lowest channel's; null when none came.
    currentOf(folder) {
      const channels = this.current.get(folder);
      if (!channels || channels.size === 0) return null;
      if (channels.has(0)) return channels.get(0);
      return channels.get(Math.min(...channels.keys()));
    }

    // Takes a message when its topic is an object topic: true then. Emits 'object' with
    // {folder, object, live, changed}: live when the broker forwards it as it is published
    // (not a retained one sent on subscribing); changed when it differs from the one before.
    received(topic, payload, packet) {
      const base = `${this.network.prefix}/objects/`;
      if (!topic.startsWith(base)) return false;
      const rest = topic.slice(base.length);
      const cut = rest.indexOf('/');
      const folder = '/' + rest.slice(cut + 1);
      if (cut < 0 || !this.count.has(folder)) return true;  // not asked for (or no longer)
      const object = readObject(rest.slice(0, cut), payload, packet);
      if (object === null) {
        console.warn(`ignored a message on ${topic} that is not an object of the server's`);
        return true;
      }
      let channels = this.current.get(folder);
      if (!channels) this.current.set(folder, (channels = new Map()));
      const before = channels.get(object.channel);
      // The table needs no text: only the facts are kept.
      const meta = {channel: object.channel, since: object.since, until: object.until, inserted: object.inserted,
                    condition: object.condition, size: object.size, truncated: object.truncated};
      channels.set(object.channel, meta);
      const changed = !before || before.since !== meta.since || before.inserted !== meta.inserted ||
        before.size !== meta.size || before.until !== meta.until;
      this.network.emit('object', {folder, object, live: !packet.retain, changed});
      return true;
    }
  }

  cw.ObjectTopics = ObjectTopics;
  cw.readObject = readObject;
  cw.startText = startText;
})(globalThis.condweb = globalThis.condweb || {});
