// The folder panel: a row of the conditions table opens its folder, read from the server with
// the read request COND_DB_READ (docs/wire-protocol.md, "Reading a folder"): its intervals on a
// timeline (a lane per channel, the current object marked), the table of its objects, the
// payload of the selected one, and a line diff between two. The panel follows the folder while
// it is open by its object topics (objects.js): each new current object the broker pushes is
// put in place without asking the server; only what a push cannot tell (a retained object after
// a reconnection, one that is not the next of its channel) reads the last page again. A folder
// with no object topic (none came by the first answer) is read again every few seconds, as when
// the server publishes none. Every text from the network is put in the page as text, never as
// markup.
(function (cw) {
  'use strict';

  const readRequest = 'COND_DB_READ';
  const pageLimit = 200;          // objects per answer
  const followMs = 5000;          // how often an open folder without object topics is read again
  const mostPending = 100;        // pushes kept while a page is read; past that, read again
  const endKey = 9223372036854775807n;

  // The texts' helpers (texts.js, loaded before this).
  const {textBytes, escapedText, indentedXml, displayText, diffLines, shownBytes} = cw.texts;

  // The page's element helpers (app.js, loaded before this).
  const {$, el} = cw;
  const svg = (tag, attrs = {}) => {
    const e = document.createElementNS('http://www.w3.org/2000/svg', tag);
    for (const [k, v] of Object.entries(attrs)) e.setAttribute(k, String(v));
    return e;
  };

  // --- the request

  // Asks the server through the page's connection (Network.request: its reply topic, answers
  // matched by their correlation data).
  class Reader {
    constructor(network) {
      this.network = network;
    }

    answered() {
      return this.network.liveServers().some((s) => (s.requests || []).some((r) => r.name === readRequest));
    }

    // The server's answer to request (an object, or its JSON text to send keys as exact
    // digits); rejects when none can come.
    async ask(request) {
      if (!this.answered()) throw new Error(`no live server answers ${readRequest}`);
      return this.network.request(readRequest, typeof request === 'string' ? request : JSON.stringify(request));
    }
  }

  // --- the panel

  const startOf = cw.startText;
  const untilText = (key) => (BigInt(key) === endKey ? 'end' : startOf(key));
  // Keys as numbers for drawing only (exact keys stay strings or BigInts everywhere else).
  const num = (key) => Number(key);

  const tickChar = 8;  // the width of a character of the ticks' labels, at least, in px

  // A tick's start with its thousands grouped and no trailing zeros: round numbers of many
  // digits read at a glance.
  const tickLabel = (key) => startOf(BigInt(key)).replace(/(\.\d*?)0+$/, '$1').replace(/\.$/, '')
    .replace(/^\d+/, (whole) => BigInt(whole).toLocaleString('en'));

  // Round keys between lo and hi for the axis: steps of 1, 2 or 5 times a power of ten (in keys,
  // so that a start's fraction gets ticks too), as many as fit in px with their labels apart.
  function axisTicks(lo, hi, px) {
    const first = Math.max(0, Math.ceil(lo));
    for (let power = 1; power <= 1e19; power *= 10) {
      for (const step of [power, 2 * power, 5 * power]) {
        if ((hi - lo) / step > px / 80) continue;  // never closer than 80 px
        const ticks = [];
        for (let t = Math.ceil(first / step) * step; t <= hi; t += step) ticks.push(t);
        const room = (step / (hi - lo)) * px;
        const widest = Math.max(0, ...ticks.map((t) => tickLabel(t).length));
        if (room >= (widest + 3) * tickChar) return ticks;
      }
    }
    return [];
  }

  class FolderPanel {
    constructor(network) {
      this.network = network;
      this.reader = new Reader(network);
      this.folder = null;
      this.objects = [];       // in the server's order: channel, then since
      this.pages = [];         // the "after" of each page read (null for the first)
      this.next = null;        // the cursor past the last page, or null at the end
      this.selected = null;    // index of the object shown
      this.compared = new Set();  // indices of the objects to compare (two at most)
      this.full = new Map();   // index -> the whole text's bytes, once loaded
      this.generation = 0;     // a folder opened again ends the answers of the one before
      this.followTimer = null;  // reads again while no object topic is seen for the folder
      this.pushed = false;      // a message of the folder's object topics came since it opened
      this.loading = 0;         // reads in flight: pushes wait for them in pending
      this.pending = [];        // pushes that came during a read, in order
      this.readers = '';        // the live servers that answer reads, when last looked at
      this.refreshing = false;
      this.refreshAgain = false;

      $('folder-close').addEventListener('click', () => this.close());
      $('folder-more').addEventListener('click', () => this.more());
      $('rows').addEventListener('click', (event) => {
        const row = event.target.closest('.row');
        const path = row && row.querySelector('.path');
        if (path) this.open(path.textContent);
      });
      $('rows').addEventListener('keydown', (event) => {
        const row = event.target.closest('.row');
        if (row && (event.key === 'Enter' || event.key === ' ')) {
          event.preventDefault();
          this.open(row.querySelector('.path').textContent);
        }
      });
      // Rows are drawn as they scroll into view: each becomes a button as it comes.
      new MutationObserver(() => {
        for (const r of $('rows').children) {
          if (r.tabIndex !== 0) r.tabIndex = 0;
          r.classList.toggle('open', this.folder !== null && r.querySelector('.path')?.textContent === this.folder);
        }
      }).observe($('rows'), {childList: true});
      network.onChange((what, name) => {
        if (what === 'object') {
          if (name.folder === this.folder) this.pushedObject(name.object, name.live);
        } else if (what === 'servers') {
          // A server that comes (back) may have stored anything meanwhile; its refreshes every
          // few seconds change nothing.
          const readers = network.liveServers().filter((s) => (s.requests || []).some((r) => r.name === readRequest))
            .map((s) => `${s.name} ${s.started}`).join('\n');
          if (readers !== this.readers) {
            this.readers = readers;
            if (readers !== '') this.follow();
          }
        } else if (what === 'lists' && !this.pushed) {
          this.follow();
        }
      });
      // The timeline is drawn at its box's width, and the objects fitted to it: again when that
      // changes. (Observed there: the timeline's height stays as it is at any width.)
      new ResizeObserver(() => {
        if (this.folder === null || $('folder-timeline').clientWidth === this.drawnWidth) return;
        this.drawTimeline();
        this.fitTable();
      }).observe($('folder-timeline'));
      document.addEventListener('visibilitychange', () => {
        if (!document.hidden && !this.pushed) this.follow();
      });
    }

    status(text, kind = '') {
      $('folder-status').textContent = text;
      $('folder-status').className = `status ${kind}`;
    }

    // Opens a folder: its first page, then the panel follows it.
    async open(folder) {
      if (this.folder !== null) this.network.objects.unwatch([this.folder]);
      this.folder = folder;
      this.generation++;
      this.objects = [];
      this.pages = [];
      this.next = null;
      this.selected = null;
      this.compared.clear();
      this.full.clear();
      this.pushed = false;
      this.pending = [];
      clearInterval(this.followTimer);
      this.followTimer = null;
      // Subscribed before the first read is asked: the broker sends the retained objects before
      // it takes the request, so they are here by its answer.
      this.network.objects.watch([folder], {again: true});
      $('folder-panel').hidden = false;
      document.body.classList.add('folder-open');
      $('folder-path').textContent = folder;
      for (const r of $('rows').children) r.classList.toggle('open', r.querySelector('.path')?.textContent === folder);
      this.draw();
      this.status('Reading…');
      const generation = this.generation;
      await this.load(null, true);
      if (generation === this.generation && !this.pushed) this.followTimer = setInterval(() => this.follow(), followMs);
      $('folder-panel').scrollIntoView({block: 'nearest'});
    }

    close() {
      if (this.folder !== null) this.network.objects.unwatch([this.folder]);
      this.folder = null;
      this.pending = [];
      this.generation++;
      clearInterval(this.followTimer);
      this.followTimer = null;
      $('folder-panel').hidden = true;
      document.body.classList.remove('folder-open');
      for (const r of $('rows').children) r.classList.remove('open');
    }

    // Reads the page after the cursor `after` and puts it in place of what came from there on.
    // Returns false when the answer is an error (shown) or the folder changed meanwhile.
    async load(after, first = false) {
      const generation = this.generation;
      const request = {folder: this.folder, limit: pageLimit};
      if (after !== null) request.after = after;
      let answer;
      ++this.loading;
      try {
        answer = await this.reader.ask(request);
      } catch (e) {
        if (generation === this.generation) this.status(`Could not read the folder: ${e.message}.`, 'error');
        return false;
      } finally {
        --this.loading;
      }
      if (generation !== this.generation) return false;
      const ok = this.took(answer, after, first);
      // What came meanwhile: each push newer than the answer is put in place; one the answer
      // already holds, or older, changes nothing.
      const pending = this.loading ? [] : this.pending.splice(0);
      if (pending.length > mostPending) this.follow();
      else for (const p of pending) this.applyPush(p.object, p.live);
      return ok;
    }

    took(answer, after, first) {
      if (typeof answer.error === 'string') {
        const reason = typeof answer.reason === 'string' ? answer.reason : answer.error;
        this.status(answer.error === 'folder-set' ? `${this.folder} is a folder set: it holds folders, not objects.`
          : `The server could not read the folder: ${reason}.`, answer.error === 'folder-set' ? '' : 'error');
        if (first) {
          this.objects = [];
          this.draw();
        }
        return false;
      }
      // Anything else on this topic is no object of the server's: left out.
      const key = (v) => typeof v === 'string' && /^\d{1,19}$/.test(v);
      const objects = Array.isArray(answer.objects)
        ? answer.objects.filter((o) => o && typeof o === 'object' && key(o.since) && key(o.until) && Number.isInteger(o.channel))
        : [];
      // The page read: one already held (read again when following) or the next one.
      let k = this.pages.findIndex((p) => p.after === after);
      if (k < 0) k = this.pages.length;
      const from = this.pages.slice(0, k).reduce((n, p) => n + p.count, 0);
      // Objects already shown keep their place (and their selection) when they are the same.
      const same = (a, b) => a && b && a.channel === b.channel && a.since === b.since;
      const before = this.objects.slice(from);
      const changed = objects.length !== before.length || objects.some((o, i) => !same(o, before[i]) ||
        String(o.until) !== String(before[i].until) || o.size !== before[i].size);
      this.pages = this.pages.slice(0, k).concat([{after, count: objects.length}]);
      this.objects = this.objects.slice(0, from).concat(objects);
      this.next = typeof answer.next === 'string' ? answer.next : null;
      for (const i of [...this.full.keys()]) if (i >= from && !same(this.objects[i], before[i - from])) this.full.delete(i);
      for (const i of [...this.compared]) if (i >= this.objects.length) this.compared.delete(i);
      if (this.selected !== null && this.selected >= this.objects.length) this.selected = null;
      if (this.selected === null && this.objects.length) this.selected = this.current() ?? this.objects.length - 1;
      this.status(this.summary());
      if (changed || first) this.draw();
      else $('folder-more').hidden = this.next === null;
      return true;
    }

    summary() {
      const n = this.objects.length;
      return `${n.toLocaleString('en')} object${n === 1 ? '' : 's'}${this.next ? ' so far; more to read' : ''}.`;
    }

    async more() {
      if (this.next === null) return;
      $('folder-more').disabled = true;
      this.status('Reading more…');
      await this.load(this.next);
      $('folder-more').disabled = false;
    }

    // The update form's answer: an object was stored into folder (its push shows it).
    storedInto(folder) {
      if (folder === this.folder && !this.pushed) this.follow();
    }

    // A message of the open folder's object topics.
    pushedObject(object, live) {
      if (!this.pushed) {
        this.pushed = true;
        clearInterval(this.followTimer);
        this.followTimer = null;
      }
      if (!this.loading) this.applyPush(object, live);
      else if (this.pending.length <= mostPending) this.pending.push({object, live});
    }

    // Puts a pushed current object in place: a live one that starts after its channel's open
    // object closes that one there and follows it, as a store does; one the panel holds changes
    // nothing. Anything else (a retained object after a reconnection, which may have skipped
    // some, or one that fits nothing held) reads the last page again: once per push, so a
    // publisher of false objects costs one read per message at most.
    applyPush(o, live) {
      const objects = this.objects;
      const ask = () => this.follow();
      const held = objects.findIndex((x) => x.channel === o.channel && x.since === o.since);
      if (held >= 0) {
        const x = objects[held];
        if (x.inserted !== o.inserted || x.size !== o.size) ask();
        return;
      }
      let last = -1;  // the last object held of its channel
      for (let i = 0; i < objects.length; ++i) if (objects[i].channel === o.channel) last = i;
      const open = (x) => BigInt(x.until) === endKey;
      let at;
      if (last >= 0) {
        const cur = objects[last];
        if (!open(cur) && this.next !== null && last === objects.length - 1) return;  // on a page not read yet
        if (!live || !open(cur) || BigInt(o.since) <= BigInt(cur.since) || !open(o)) {
          ask();
          return;
        }
        cur.until = o.since;
        at = last + 1;
      } else {
        // A channel of its own: in its place by channel, unless that is past the pages read.
        at = objects.findIndex((x) => x.channel > o.channel);
        if (at < 0) at = objects.length;
        if (at === objects.length && this.next !== null) return;
        if (!live) {
          ask();
          return;
        }
      }
      this.insertAt(at, o, last >= 0 && this.selected === last);
    }

    // Puts object at index at, in the page that holds the place before it; indices after it
    // move up by one.
    insertAt(at, object, selectIt) {
      this.objects.splice(at, 0, object);
      let from = 0, page = this.pages.length - 1;
      for (let k = 0; k < this.pages.length; ++k) {
        if (at <= from + this.pages[k].count) {
          page = k;
          break;
        }
        from += this.pages[k].count;
      }
      if (page >= 0) this.pages[page].count++;
      else this.pages.push({after: null, count: 1});
      const shift = (i) => (i >= at ? i + 1 : i);
      this.full = new Map([...this.full].map(([i, b]) => [shift(i), b]));
      this.compared = new Set([...this.compared].map(shift));
      if (this.selected !== null) this.selected = shift(this.selected);
      if (selectIt || this.selected === null) this.selected = at;
      this.status(this.summary());
      this.draw();
    }

    // Reads the last page again: new objects, and the end of the one they closed.
    async follow() {
      if (this.folder === null || document.hidden) return;
      if (this.refreshing) {
        this.refreshAgain = true;
        return;
      }
      this.refreshing = true;
      try {
        do {
          this.refreshAgain = false;
          await this.load(this.pages.length ? this.pages[this.pages.length - 1].after : null);
        } while (this.refreshAgain && this.folder !== null);
      } finally {
        this.refreshing = false;
      }
    }

    // The current object: the latest of channel 0 (else of the first channel) still valid at
    // the end of the key range.
    current() {
      let best = null;
      for (let i = 0; i < this.objects.length; ++i) {
        const o = this.objects[i];
        if (BigInt(o.until) !== endKey) continue;
        if (best === null || (o.channel === 0 && this.objects[best].channel !== 0)) best = i;
      }
      return best;
    }

    draw() {
      this.drawTimeline();
      this.drawTable();
      this.drawPayload();
      this.drawDiff();
      $('folder-more').hidden = this.next === null;
    }

    select(i) {
      this.selected = i;
      this.drawTimeline();
      this.drawTable();
      this.drawPayload();
    }

    toggleCompare(i) {
      if (this.compared.has(i)) this.compared.delete(i);
      else {
        if (this.compared.size === 2) this.compared.delete([...this.compared][0]);
        this.compared.add(i);
      }
      this.drawTable();
      this.drawDiff();
    }

    drawTimeline() {
      const box = $('folder-timeline');
      const objects = this.objects;
      if (objects.length === 0) {
        box.replaceChildren();
        return;
      }
      const channels = [...new Set(objects.map((o) => o.channel))].sort((a, b) => a - b);
      let lo = Infinity, hi = -Infinity;
      for (const o of objects) {
        lo = Math.min(lo, num(o.since));
        hi = Math.max(hi, num(o.since));
        if (BigInt(o.until) !== endKey) hi = Math.max(hi, num(o.until));
      }
      const span = Math.max(hi - lo, 1);
      const right = hi + span * 0.1;  // where open intervals are drawn to
      // Drawn at the box's own width, so that its text is the size the style says.
      const width = Math.max(box.clientWidth, 320), lane = 26, label = 90, margin = 10;
      const x = (k) => label + ((Math.min(k, right) - lo) / (right - lo)) * (width - label - margin);
      const axisY = channels.length * lane;
      const image = svg('svg', {viewBox: `0 0 ${width} ${axisY + 44}`, role: 'img',
                                'aria-label': `intervals of ${objects.length} objects in ${channels.length} channel${channels.length === 1 ? '' : 's'}`});
      this.drawnWidth = box.clientWidth;
      channels.forEach((c, row) => {
        const t = svg('text', {x: 4, y: row * lane + 18, class: 'lane'});
        t.textContent = `channel ${c}`;
        image.append(t);
      });
      const current = this.current();
      objects.forEach((o, i) => {
        const row = channels.indexOf(o.channel);
        const open = BigInt(o.until) === endKey;
        const x0 = x(num(o.since)), x1 = open ? x(right) : x(num(o.until));
        const r = svg('rect', {x: x0, y: row * lane + 4, width: Math.max(x1 - x0, 1.5), height: lane - 8,
                               class: `interval${i === current ? ' current' : ''}${i === this.selected ? ' selected' : ''}${open ? ' open' : ''}`});
        const title = svg('title');
        title.textContent = `${startOf(o.since)} – ${untilText(o.until)}, channel ${o.channel}`;
        r.append(title);
        r.addEventListener('click', () => this.select(i));
        image.append(r);
      });
      for (const t of axisTicks(lo, right, width - label - margin)) {
        const at = x(t);
        const text = tickLabel(t);
        if (at + (text.length * tickChar) / 2 > width) continue;  // its label would be cut
        image.append(svg('line', {x1: at, x2: at, y1: 2, y2: axisY + 4, class: 'tick-line'}));
        const tick = svg('text', {x: at, y: axisY + 18, class: 'tick', 'text-anchor': 'middle'});
        tick.textContent = text;
        image.append(tick);
      }
      const axis = svg('text', {x: label, y: axisY + 38, class: 'axis'});
      axis.textContent = 'start (key / 10⁹); open intervals run on to the end';
      image.append(axis);
      box.replaceChildren(image);
    }

    drawTable() {
      const body = $('folder-objects');
      const current = this.current();
      const labels = [...document.querySelectorAll('#folder-panel .objects-table thead th')].map((th) => th.textContent);
      body.replaceChildren(...this.objects.map((o, i) => {
        const tr = el('tr');
        if (i === this.selected) tr.classList.add('selected');
        if (i === current) tr.classList.add('current');
        const check = el('input');
        check.type = 'checkbox';
        check.checked = this.compared.has(i);
        check.setAttribute('aria-label', `compare the object from ${startOf(o.since)} in channel ${o.channel}`);
        check.addEventListener('change', () => this.toggleCompare(i));
        const pick = el('button', 'link', startOf(o.since));
        pick.type = 'button';
        pick.addEventListener('click', () => this.select(i));
        // Stored at: to the second in the table, whole in its title.
        const stored = el('td', 'inserted', String(o.inserted).replace('T', ' ').replace(/\.\d+Z$/, 'Z'));
        stored.title = String(o.inserted);
        const cells = [el('td', 'compare'), el('td', 'start'), el('td', 'key', String(o.since)), el('td', 'until', untilText(o.until)),
                       el('td', 'channel', String(o.channel)), stored,
                       el('td', 'size', Number(o.size).toLocaleString('en')), el('td', 'condition', String(o.condition))];
        cells[0].append(check);
        cells[1].append(pick);
        // Each cell's header, shown beside it when the rows are stacked.
        cells.forEach((c, k) => k > 0 && (c.dataset.label = labels[k]));
        tr.append(...cells);
        return tr;
      }));
      this.fitTable();
    }

    // Rows of cells side by side when the table has no room for its columns, rather than
    // columns cut at the box's edge.
    fitTable() {
      const box = document.querySelector('#folder-panel .objects');
      box.classList.remove('stacked');
      box.classList.toggle('stacked', box.scrollWidth > box.clientWidth);
    }

    // The bytes shown for object i: its whole text once loaded, else its head.
    bytesOf(i) {
      return this.full.get(i) || textBytes(this.objects[i]);
    }

    drawPayload() {
      const pre = $('folder-payload');
      const note = $('folder-payload-note');
      const actions = $('folder-payload-actions');
      actions.replaceChildren();
      if (this.selected === null || !this.objects[this.selected]) {
        pre.textContent = '';
        note.textContent = this.objects.length ? 'Select an object.' : '';
        return;
      }
      const i = this.selected;
      const o = this.objects[i];
      const bytes = this.bytesOf(i);
      const whole = this.full.has(i) || o.truncated !== true;
      const shown = bytes.length > shownBytes ? bytes.subarray(0, shownBytes) : bytes;
      pre.textContent = displayText(shown);
      let text = `From ${startOf(o.since)} to ${untilText(o.until)}, channel ${o.channel}, ${Number(o.size).toLocaleString('en')} bytes`;
      if (!whole) text += `; the first ${bytes.length.toLocaleString('en')} bytes are shown`;
      else if (bytes.length > shownBytes) text += `; the first ${shownBytes.toLocaleString('en')} bytes are shown, save the text for the rest`;
      note.textContent = text + '.';
      if (!whole) {
        const load = el('button', '', 'Read the whole text');
        load.type = 'button';
        load.id = 'folder-load-full';
        load.addEventListener('click', () => this.loadFull(i));
        actions.append(load);
      }
      if (whole) {
        const save = el('a', 'save', 'Save the text');
        save.download = `${this.folder.split('/').pop() || 'payload'}-${startOf(o.since)}.txt`;
        if (this.savedUrl) URL.revokeObjectURL(this.savedUrl);
        this.savedUrl = URL.createObjectURL(new Blob([bytes], {type: 'application/octet-stream'}));
        save.href = this.savedUrl;
        actions.append(save);
      }
    }

    async loadFull(i) {
      const o = this.objects[i];
      const generation = this.generation;
      this.status('Reading the whole text…');
      try {
        const request = `{"folder":${JSON.stringify(this.folder)},"text":"full","since":${BigInt(o.since)},"channel":${Number(o.channel)}}`;
        const answer = await this.reader.ask(request);
        if (generation !== this.generation) return;
        if (typeof answer.error === 'string') {
          this.status(`The server could not read the text: ${answer.reason || answer.error}.`, 'error');
          return;
        }
        this.full.set(i, textBytes(answer.objects[0]));
        this.status(this.summary());
        this.drawPayload();
        this.drawDiff();
      } catch (e) {
        this.status(`Could not read the text: ${e.message}.`, 'error');
      }
    }

    drawDiff() {
      const box = $('folder-diff');
      const note = $('folder-diff-note');
      const picked = [...this.compared].filter((i) => this.objects[i]).sort((a, b) => a - b);
      if (picked.length < 2) {
        box.replaceChildren();
        note.textContent = 'Tick two objects to compare their texts.';
        return;
      }
      const [a, b] = picked.map((i) => this.objects[i]);
      const lines = (i) => displayText(this.bytesOf(i).subarray(0, shownBytes)).split('\n');
      const diff = diffLines(lines(picked[0]), lines(picked[1]));
      const cut = picked.some((i) => !this.full.has(i) && this.objects[i].truncated === true);
      const added = diff.filter(([m]) => m === '+').length, removed = diff.filter(([m]) => m === '-').length;
      note.textContent = `From ${startOf(a.since)} (channel ${a.channel}) to ${startOf(b.since)} (channel ${b.channel}): ` +
        `${removed} line${removed === 1 ? '' : 's'} removed, ${added} added` + (cut ? '; only the heads read so far are compared' : '') + '.';
      box.replaceChildren(...diff.map(([mark, line]) => el('span', mark === '+' ? 'added' : mark === '-' ? 'removed' : 'same', `${mark} ${line}\n`)));
    }
  }

  cw.folderText = {escapedText, indentedXml, diffLines, textBytes};
  cw.FolderPanel = FolderPanel;
  if (cw.network) cw.folderPanel = new FolderPanel(cw.network);
})(globalThis.condweb = globalThis.condweb || {});
