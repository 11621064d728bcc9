// The conditions table: folder path and condition name, filtered, with only the rows in view
// in the document so that a hundred thousand folders scroll and filter at once. The rows in
// view also show their folder's current object (its start and when it was stored), from the
// object topics of those rows alone (watch), and are marked when their folder gets a new one.
(function (cw) {
  'use strict';

  const overscan = 10;          // rows drawn beyond each edge of the view
  const highlightMs = 8000;     // how long rows added by an update stay highlighted
  const mostWatched = 200;      // the most rows whose objects are followed, however tall the view

  // The folders of after that before lacks. Both come in the server's order, so one walk finds
  // them when after only inserts; otherwise a set does.
  function addedFolders(before, after) {
    const added = [];
    let i = 0;
    for (const f of after) {
      if (i < before.length && before[i] === f) ++i;
      else added.push(f);
    }
    if (i === before.length) return added;
    const known = new Set(before);
    return after.filter((f) => !known.has(f));
  }

  class ConditionsTable {
    // scroller: the focusable scrolling element; body: the element sized to all rows;
    // counts: where the counts are written.
    constructor(scroller, body, counts) {
      this.scroller = scroller;
      this.body = body;
      this.counts = counts;
      this.folders = [];
      this.conditions = [];
      this.lower = null;        // lower-case "path\tcondition" of each row, made at the first filter
      this.shown = new Int32Array(0);  // indices of the rows that pass the filter
      this.filter = '';
      this.added = new Map();   // path -> time until which its row is highlighted
      this.known = false;       // a table has been set
      this.rowHeight = 0;
      this.charWidth = 10;      // of the rows' monospace font, measured with the row height
      this.drawn = '';
      this.frame = 0;
      this.updated = new Map(); // path -> time until which its row is marked: a new object came
      this.watch = null;        // watch(folders): the folders whose rows are in view now
      this.currentOf = () => null;  // folder -> its current object {since, inserted}, or null
      this.objectsHidden = 0;   // the width at which the objects' columns did not fit, or 0
      this.mended = new Set();  // folders whose rows' objects changed since the last frame
      this.mendFrame = 0;
      scroller.addEventListener('scroll', () => this.schedule());
      new ResizeObserver(() => {
        this.rowHeight = 0;
        this.schedule();
      }).observe(scroller);
    }

    // A new table. Rows whose path the previous table lacked are highlighted for a while.
    set(folders, conditions) {
      if (this.known) {
        const until = Date.now() + highlightMs;
        for (const f of addedFolders(this.folders, folders)) this.added.set(f, until);
        if (this.added.size) setTimeout(() => this.expireHighlights(), highlightMs + 50);
      }
      this.folders = folders;
      this.conditions = conditions;
      this.lower = null;
      this.known = true;
      this.sizeColumns();
      this.applyFilter();
    }

    // Shares the width between the two columns as their longest entries do (in characters, of a
    // monospace font), so that both show whole whenever the row has room for both; a rare very
    // long entry takes no more than widest.
    sizeColumns() {
      const widest = 80;
      const longest = (list, least) => {
        let n = least;
        for (const e of list) if (e.length > n && (n = e.length) >= widest) return widest;
        return n;
      };
      // At least as wide as the headers, "Folder" and "Condition".
      const columns = `minmax(0, ${longest(this.folders, 8)}fr) minmax(0, ${longest(this.conditions, 10)}fr)`;
      this.scroller.style.setProperty('--columns', columns);
    }

    has(folder) {
      return this.folders.includes(folder);
    }

    setFilter(text) {
      this.filter = text.trim().toLowerCase();
      this.applyFilter();
    }

    applyFilter() {
      const n = this.folders.length;
      if (this.filter === '') {
        this.shown = new Int32Array(n);
        for (let i = 0; i < n; ++i) this.shown[i] = i;
      } else {
        if (this.lower === null) {
          this.lower = this.folders.map((f, i) => (f + '\t' + this.conditions[i]).toLowerCase());
        }
        const hits = new Int32Array(n);
        let k = 0;
        for (let i = 0; i < n; ++i) if (this.lower[i].includes(this.filter)) hits[k++] = i;
        this.shown = hits.slice(0, k);
      }
      this.writeCounts();
      this.drawn = '';
      this.schedule();
    }

    writeCounts() {
      const n = this.folders.length;
      const named = this.conditions.reduce((k, c) => k + (c !== '-' ? 1 : 0), 0);
      let text = `${n.toLocaleString('en')} folders, ${named.toLocaleString('en')} with a condition`;
      if (this.filter !== '') text += `; ${this.shown.length.toLocaleString('en')} match the filter`;
      this.counts.textContent = text;
      this.scroller.setAttribute('aria-rowcount', String(this.shown.length + 1));
    }

    // A folder's current object came or changed: its row shows it, marked when it is new. The
    // row is mended in place, not drawn again, so that a click or the focus on it stays.
    objectChanged(folder, isNew) {
      if (isNew) {
        this.updated.set(folder, Date.now() + highlightMs);
        setTimeout(() => this.expireHighlights(), highlightMs + 50);
      }
      // Many come at once (a row's retained objects as it scrolls in): mended at the next frame,
      // with one layout for all of them.
      this.mended.add(folder);
      if (!this.mendFrame) this.mendFrame = requestAnimationFrame(() => this.mend());
    }

    mend() {
      this.mendFrame = 0;
      const now = Date.now();
      for (const r of this.body.children) {
        const folder = r.children[0].textContent;
        if (!this.mended.has(folder)) continue;
        this.showObject(r, this.currentOf(folder));
        r.classList.toggle('updated', (this.updated.get(folder) || 0) > now);
      }
      this.mended.clear();
      this.sizeStart();
      this.fitObjects();
    }

    // The start column as wide as the longest start drawn (at least its header, "Start"), the
    // stored one as its time; in pixels of the rows' font, which the header shares.
    sizeStart() {
      let widest = 5;
      for (const r of this.body.children) widest = Math.max(widest, r.children[2].textContent.length);
      this.scroller.style.setProperty('--start-column', `${Math.ceil(Math.min(widest, 21) * this.charWidth)}px`);
      this.scroller.style.setProperty('--stored-column', `${Math.ceil(20 * this.charWidth)}px`);
    }

    showObject(r, object) {
      const [start, stored] = [r.children[2], r.children[3]];
      start.textContent = object ? cw.startText(object.since) : '';
      stored.textContent = object ? object.inserted.replace('T', ' ').replace(/\.\d+Z$/, 'Z') : '';
      if (object) r.title = `current object from ${start.textContent}, stored ${object.inserted}`;
      else r.removeAttribute('title');
    }

    expireHighlights() {
      const now = Date.now();
      for (const [f, until] of this.added) if (until <= now) this.added.delete(f);
      for (const [f, until] of this.updated) if (until <= now) this.updated.delete(f);
      // In place, as objectChanged does.
      for (const r of this.body.children) {
        const f = r.children[0].textContent;
        r.classList.toggle('added', (this.added.get(f) || 0) > now);
        r.classList.toggle('updated', (this.updated.get(f) || 0) > now);
      }
    }

    schedule() {
      if (!this.frame) this.frame = requestAnimationFrame(() => {
        this.frame = 0;
        this.draw();
      });
    }

    // Draws the rows in view, and a few around them.
    draw() {
      if (this.rowHeight === 0) {
        const probe = this.row(0, 'M', 'M');
        this.body.append(probe);
        this.rowHeight = probe.getBoundingClientRect().height || 32;
        const range = document.createRange();
        range.selectNodeContents(probe.children[0]);
        this.charWidth = range.getBoundingClientRect().width || 10;
        probe.remove();
        this.drawn = '';
      }
      const total = this.shown.length;
      this.body.style.height = `${total * this.rowHeight}px`;
      const first = Math.max(0, Math.floor(this.scroller.scrollTop / this.rowHeight) - overscan);
      const last = Math.min(total, Math.ceil((this.scroller.scrollTop + this.scroller.clientHeight) / this.rowHeight) + overscan);
      const key = `${first}:${last}:${total}`;
      if (key === this.drawn) return;
      this.drawn = key;
      const now = Date.now();
      const rows = [];
      const inView = [];
      for (let k = first; k < last; ++k) {
        const i = this.shown[k];
        const folder = this.folders[i];
        const r = this.row(k, folder, this.conditions[i], this.currentOf(folder));
        if ((this.added.get(folder) || 0) > now) r.classList.add('added');
        if ((this.updated.get(folder) || 0) > now) r.classList.add('updated');
        rows.push(r);
        if (inView.length < mostWatched) inView.push(folder);
      }
      this.body.replaceChildren(...rows);
      this.sizeStart();
      this.fitObjects();
      if (this.watch) this.watch(inView);
    }

    // The objects' columns only when the path and the name still show whole beside them; the
    // row's title carries them otherwise.
    fitObjects() {
      const width = this.scroller.clientWidth;
      if (this.objectsHidden && width <= this.objectsHidden) return;
      const cut = () => [...this.body.querySelectorAll('.row > .path, .row > .condition')].some((c) => c.scrollWidth > c.clientWidth);
      this.scroller.classList.remove('no-objects');
      this.objectsHidden = 0;
      if (cut()) {
        this.scroller.classList.add('no-objects');
        if (!cut()) this.objectsHidden = width;
        else this.scroller.classList.remove('no-objects');  // cut all the same: no use hiding them
      }
    }

    row(k, folder, condition, object = null) {
      const r = document.createElement('div');
      r.className = 'row';
      r.setAttribute('role', 'row');
      r.setAttribute('aria-rowindex', String(k + 2));  // the header is row 1
      r.style.top = `${k * this.rowHeight}px`;
      const a = document.createElement('span');
      a.setAttribute('role', 'cell');
      a.className = 'path';
      a.textContent = folder;
      const b = document.createElement('span');
      b.setAttribute('role', 'cell');
      b.className = condition === '-' ? 'condition none' : 'condition';
      b.textContent = condition;
      const start = document.createElement('span');
      start.setAttribute('role', 'cell');
      start.className = 'start';
      const stored = document.createElement('span');
      stored.setAttribute('role', 'cell');
      stored.className = 'stored';
      r.append(a, b, start, stored);
      this.showObject(r, object);
      return r;
    }
  }

  cw.ConditionsTable = ConditionsTable;
})(globalThis.condweb = globalThis.condweb || {});
