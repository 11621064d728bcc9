// The conditions lists as the page follows them: taken whole (the retained FOLDERS_SERVICE and
// CONDITIONS_SERVICE of one revision) at each connection, then kept by the changes the server
// publishes on "<prefix>/changes/<server>" (docs/wire-protocol.md, "List changes") with those two
// subscriptions dropped, so that a new folder costs the page its change, not the whole lists.
// A change that does not follow the revision held (a gap, another run or another server), one
// that says "reload", or one that does not fit the lists held makes the page take them again.
// Lists without revisions (an older server), or a broker that refuses this login the changes,
// leave the lists subscribed: they are then taken at each publication, as they come.
(function (cw) {
  'use strict';

  const services = {folders: 'FOLDERS_SERVICE', conditions: 'CONDITIONS_SERVICE'};
  const maxQueued = 1000;  // changes kept while the lists are taken; older ones are in them anyway

  function userProperty(packet, name) {
    const v = packet.properties && packet.properties.userProperties && packet.properties.userProperties[name];
    if (Array.isArray(v)) return v.length ? String(v[0]) : '';
    return v === undefined ? '' : String(v);
  }

  // A revision "<run>:<n>" as {run, n}, or null when text is not one.
  function parseRevision(text) {
    if (typeof text !== 'string') return null;
    const colon = text.lastIndexOf(':');
    if (colon <= 0 || !/^[0-9]{1,15}$/.test(text.slice(colon + 1))) return null;
    return {run: text.slice(0, colon), n: Number(text.slice(colon + 1))};
  }

  const sameRevision = (a, b) => a !== null && b !== null && a.run === b.run && a.n === b.n;
  const isIndex = (v) => Number.isSafeInteger(v) && v >= 0;
  const isEntries = (v) => Array.isArray(v) && v.every((e) => e !== null && typeof e === 'object' && isIndex(e.at) && typeof e.folder === 'string');

  // A change as the page uses it, or null when it is not one: anyone who may publish on the
  // changes topic may publish anything there.
  function readChange(text) {
    let j;
    try {
      j = JSON.parse(text);
    } catch {
      return null;
    }
    if (j === null || typeof j !== 'object' || Array.isArray(j)) return null;
    const revision = parseRevision(j.revision);
    if (revision === null) return null;
    if (j.reload === true) return {revision, reload: true};
    const follows = parseRevision(j.follows);
    const added = j.added, changed = j.changed, removed = j.removed;
    if (follows === null || !isEntries(added) || !isEntries(changed) || !isEntries(removed)) return {revision, reload: true};
    if (![...added, ...changed].every((e) => typeof e.condition === 'string')) return {revision, reload: true};
    return {revision, follows, added, changed, removed, reload: false};
  }

  // The lists after change, as new arrays (those given are left as they are), or null when it
  // does not fit them: removed first by their places before it (from the last), then added by
  // their places after it (in the order given), then the new condition names.
  function applyChange(change, folders, conditions) {
    const f = folders.slice();
    const c = conditions.slice();
    for (const r of [...change.removed].sort((a, b) => b.at - a.at)) {
      if (r.at >= f.length || f[r.at] !== r.folder) return null;
      f.splice(r.at, 1);
      c.splice(r.at, 1);
    }
    for (const a of change.added) {
      if (a.at > f.length) return null;
      f.splice(a.at, 0, a.folder);
      c.splice(a.at, 0, a.condition);
    }
    for (const e of change.changed) {
      if (e.at >= f.length || f[e.at] !== e.folder) return null;
      c[e.at] = e.condition;
    }
    return {folders: f, conditions: c};
  }

  class ListFollower {
    // network: the page's Network, for its connection, prefix and listeners ('lists').
    constructor(network) {
      this.network = network;
      this.held = null;     // {folders, conditions, revision ({run, n}, or null without), server}
      this.taking = false;  // subscribed to the lists, taking them whole
      this.taken = {};      // while taking: the latest message of each list {entries, revision, server}
      this.queue = [];      // while taking: the changes come meanwhile, {server, change}
      this.followable = true;  // the broker let this connection subscribe to the changes
      this.takes = 0;       // how many times the whole lists were taken
      this.applied = 0;     // how many changes were applied
      this.warned = false;
    }

    isList(service) {
      return service === services.folders || service === services.conditions;
    }

    topics() {
      return [this.network.topic('services') + services.folders, this.network.topic('services') + services.conditions];
    }
    changesFilter() {
      return `${this.network.prefix}/changes/+`;
    }

    // A new connection: subscribes to the changes, then (in a SUBSCRIBE of its own, so that a
    // refusal of the changes refuses nothing else) returns the lists' filters for the caller's
    // next SUBSCRIBE: none of the changes after the lists the broker then sends is missed. Every
    // connection takes the lists again: the changes published while it was down are not kept.
    connected(client) {
      this.taking = true;
      this.taken = {};
      this.queue = [];
      this.followable = true;
      client.subscribe(this.changesFilter(), {qos: 1}, (err) => {
        if (!err || client !== this.network.client) return;
        console.warn(`the broker refused ${this.changesFilter()} (${err.message}): the page takes the whole lists at each change`);
        this.followable = false;
        this.takeAgain();
      });
      return this.topics();
    }

    // Takes the whole lists again on the current connection (the changes stay subscribed).
    takeAgain() {
      if (this.taking) return;
      this.taking = true;
      this.taken = {};
      this.queue = [];
      const client = this.network.client;
      if (client) client.subscribe(this.topics(), {qos: 0});
    }

    // Handles a message of the lists or their changes; false when it is neither.
    received(topic, payload, packet) {
      const servicesAt = this.network.topic('services');
      if (topic === servicesAt + services.folders || topic === servicesAt + services.conditions) {
        if (this.taking) this.tookList(topic === servicesAt + services.folders ? 'folders' : 'conditions', payload, packet);
        return true;
      }
      const changesAt = `${this.network.prefix}/changes/`;
      if (!topic.startsWith(changesAt)) return false;
      const change = readChange(new TextDecoder().decode(payload));
      if (change === null) {
        if (!this.warned) console.warn(`ignored a message on ${topic} that is not a change of the lists`);
        this.warned = true;
        return true;
      }
      const server = topic.slice(changesAt.length);
      if (this.taking) {
        if (this.queue.length === maxQueued) this.queue.shift();
        this.queue.push({server, change});
      } else {
        this.follow(server, change);
      }
      return true;
    }

    tookList(which, payload, packet) {
      const bytes = new Uint8Array(payload.buffer, payload.byteOffset, payload.byteLength);
      this.taken[which] = {entries: cw.wire.entries(bytes), revision: userProperty(packet, 'revision'), server: userProperty(packet, 'server')};
      const f = this.taken.folders, c = this.taken.conditions;
      if (!f || !c) return;
      const revision = parseRevision(f.revision);
      if (revision !== null && f.revision === c.revision && this.followable) {
        // Of one revision: held, and followed by their changes from here on.
        this.taking = false;
        this.taken = {};
        const client = this.network.client;
        if (client) client.unsubscribe(this.topics());
        this.hold(f.entries, c.entries, revision, f.server);
        const queued = this.queue;
        this.queue = [];
        for (const {server, change} of queued) {
          if (this.taking) break;
          this.follow(server, change);
        }
      } else if (f.revision === c.revision && f.entries.length === c.entries.length) {
        // Without revisions (or without the changes) the lists stay subscribed. A server
        // without revisions publishes folders, conditions, folders again: unequal counts mean
        // that its next message completes the pair.
        this.hold(f.entries, c.entries, revision, f.server);
      }
    }

    hold(folders, conditions, revision, server) {
      this.held = {folders, conditions, revision, server};
      ++this.takes;
      this.network.emit('lists');
    }

    // One change, while the lists held are followed.
    follow(server, change) {
      const held = this.held;
      if (held === null || held.revision === null || server !== held.server) {
        // Another server published lists on the same topics.
        this.takeAgain();
        return;
      }
      if (change.revision.run === held.revision.run && change.revision.n <= held.revision.n) return;  // in them already
      if (change.reload || !sameRevision(change.follows, held.revision)) {
        this.takeAgain();
        return;
      }
      const next = applyChange(change, held.folders, held.conditions);
      if (next === null) {
        this.takeAgain();
        return;
      }
      this.held = {...next, revision: change.revision, server};
      ++this.applied;
      this.network.emit('lists');
    }
  }

  cw.ListFollower = ListFollower;
  cw.lists = {services, parseRevision, readChange, applyChange};
})(globalThis.condweb = globalThis.condweb || {});
