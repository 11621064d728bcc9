// The page: connects to a broker of its list, shows the live servers and the conditions table,
// and sends updates for a logged-in user. The brokers come from the page's own
// <meta name="conditions-brokers"> (a comma-separated list of WebSockets addresses, which
// deploy/web-view writes; empty: the address that served the page), never from its address, so
// no link can point a viewer's login at another broker. The topic prefix comes from ?prefix=
// (default dim). Every text from the network is put in the page as text, never as markup.
(function (cw) {
  'use strict';

  const foldersService = 'FOLDERS_SERVICE';
  const conditionsService = 'CONDITIONS_SERVICE';
  const updateCommand = 'COND_DB_COMMAND';
  const retryMs = 2000;

  const $ = (id) => document.getElementById(id);
  const el = (tag, className, text) => {
    const e = document.createElement(tag);
    if (className) e.className = className;
    if (text !== undefined) e.textContent = text;
    return e;
  };
  cw.$ = $;
  cw.el = el;
  const clock = (d) => d.toLocaleTimeString('en-GB');

  const params = new URLSearchParams(location.search);
  const prefix = params.get('prefix') || 'dim';
  const own = `${location.protocol === 'https:' ? 'wss' : 'ws'}://${location.host}/mqtt`;
  const listed = (document.querySelector('meta[name=conditions-brokers]')?.content || '').trim();
  const brokers = listed ? cw.readBrokers(listed) : {urls: [own]};

  cw.metrics = {firstTableMs: null};  // read by the benchmark
  const table = new cw.ConditionsTable($('scroller'), $('rows'), $('counts'));
  const network = new cw.Network(brokers.urls || [own], prefix);
  cw.network = network;
  cw.table = table;
  let confirmed = false;    // a live server offers the lists the table shows
  let confirmedUntil = null;  // when that stopped
  let updates = 0;          // updates sent; only the latest one's answers are shown
  let sending = false;      // an update of the form's awaits its answer
  let serversFrame = 0;

  // --- connection and banner

  function listsLive() {
    const f = network.offer(foldersService);
    const c = network.offer(conditionsService);
    return f !== null && c !== null;
  }

  function showState() {
    const who = network.user ? `as ${network.user}` : 'without a login';
    const url = network.url;
    const count = network.urls.length;
    // Which broker of the list the page is on, when it has several.
    const which = count > 1 ? ` (broker ${network.at + 1} of ${count})` : '';
    const text = {
      connecting: `Connecting to ${url}${which}…`,
      synced: `Connected to ${url}${which} ${who}; topics under ${prefix}/`,
      offline: count > 1 ? `Lost the broker at ${network.lostUrl}; moving to the next of the list`
        : `Lost the broker at ${url}; retrying`,
      refused: `Not connected to ${url}${which}`,
    }[network.state];
    $('connection').textContent = text;
    $('logged-in').hidden = network.user === null;
    $('user').textContent = network.user || '';
    $('login').hidden = network.user !== null;

    const live = network.state === 'synced' && listsLive();
    if (live) {
      confirmed = table.known;
    } else if (confirmed && network.state !== 'connecting') {
      confirmed = false;
      confirmedUntil = new Date();
    }
    let banner = '';
    const last = !table.known ? ''
      : confirmedUntil ? ` The table below is the last one seen, until ${clock(confirmedUntil)}.`
      : ' The table below is the last one the broker kept.';
    if (network.state === 'refused') {
      banner = `${network.refusal}. Log in above to see the network.`;
    } else if (network.state === 'offline') {
      banner = network.urls.length > 1
        ? `The connection to the broker is lost; the page tries the other brokers of its list.${last}`
        : `The connection to the broker is lost; the page keeps retrying.${last}`;
    } else if (network.state === 'synced' && !listsLive()) {
      banner = `No live server offers the conditions lists (${foldersService}, ${conditionsService}).${last}`;
    }
    const stale = banner !== '';
    // A login just refused says so itself, beside the form: the anonymous refusal would only
    // repeat "log in" beside it.
    if (network.state === 'refused' && $('login-error').textContent !== '') banner = '';
    $('banner').textContent = banner;
    $('banner').hidden = banner === '';
    $('scroller').classList.toggle('stale', stale);
    $('scroller').setAttribute('aria-description', stale && table.known ? 'the last known table: no live server offers it' : '');
    showSendable();
  }

  // The send button only while an update can go out: connected, with a login.
  function showSendable() {
    const why = network.state !== 'synced' ? 'Sending needs a connection to a broker; the page is not connected just now.'
      : network.user === null ? 'Sending needs a broker login: log in above.' : '';
    $('send').disabled = sending || why !== '';
    $('send-hint').textContent = why;
    $('send-hint').hidden = why === '';
  }

  // Connects with login, or anonymously when null. An anonymous connection the broker refuses
  // leaves a login made meanwhile in place, unless it is the log-out (dropLogin).
  async function connect(login, {dropLogin = false} = {}) {
    try {
      await network.open(login);
      return true;
    } catch (e) {
      if (login) {
        $('login-error').textContent = e.message.replace(/^./, (c) => c.toUpperCase()) + '.';
        showState();
        return false;
      }
      if (e.refused) {
        if (network.user === null || dropLogin) network.close(e.message);
        // To the login, unless the viewer is typing somewhere already.
        if (document.activeElement === document.body) $('login').querySelector('input').focus();
      } else {
        setTimeout(() => connect(null), retryMs);
      }
      return false;
    }
  }

  // --- the rows' objects: the object topics of the rows in view only, taken a moment after the
  // table settles, so that scrolling through a large table subscribes to little on its way.

  const watchDelayMs = 150;
  let rowsWatched = [];
  let rowsToWatch = null;
  let watchTimer = 0;
  table.currentOf = (folder) => network.objects.currentOf(folder);
  table.watch = (folders) => {
    rowsToWatch = folders;
    if (!watchTimer) watchTimer = setTimeout(watchRows, watchDelayMs);
  };
  function watchRows() {
    watchTimer = 0;
    const next = new Set(rowsToWatch);
    const now = new Set(rowsWatched);
    network.objects.unwatch(rowsWatched.filter((f) => !next.has(f)));
    rowsWatched = rowsWatched.filter((f) => next.has(f))
      .concat(network.objects.watch([...next].filter((f) => !now.has(f))));
  }
  cw.rowsWatched = () => rowsWatched.length;

  network.onChange((what, name) => {
    if (what === 'object') {
      // A live message that differs from the one before is a new object of that folder. (The
      // open folder's may come first, for a row drawn already.)
      table.objectChanged(name.folder, name.live && name.changed);
      return;
    }
    if (what === 'state') {
      showState();
      scheduleServers();
    } else if (what === 'servers') {
      showState();
      scheduleServers();
    } else if (what === 'value') {
      scheduleServers();
    } else if (what === 'lists') {
      takeLists(network.lists.held);
      scheduleServers();
    }
  });

  function takeLists(paired) {
    if (sameTable(paired)) return;
    table.set(paired.folders, paired.conditions);
    if (cw.metrics.firstTableMs === null) {
      requestAnimationFrame(() => {
        cw.metrics.firstTableMs = performance.now();
      });
    }
    showState();
  }

  function sameTable(t) {
    if (!table.known || t.folders.length !== table.folders.length) return false;
    for (let i = 0; i < t.folders.length; ++i) {
      if (t.folders[i] !== table.folders[i] || t.conditions[i] !== table.conditions[i]) return false;
    }
    return true;
  }

  // --- servers

  function scheduleServers() {
    if (!serversFrame) serversFrame = requestAnimationFrame(() => {
      serversFrame = 0;
      drawServers();
    });
  }

  // A value's text with line breaks allowed before each '/' (paths break between their
  // components, not inside a name); a long text stays one node.
  function breakable(text) {
    if (text.length > 2000) return [text];
    const nodes = [];
    for (const part of text.split(/(?=\/)/)) nodes.push(part, el('wbr'));
    nodes.pop();
    return nodes;
  }

  function drawServers() {
    const box = $('servers');
    const servers = network.liveServers();
    if (servers.length === 0) {
      box.replaceChildren(el('p', 'hint', network.state === 'synced' ? 'no live server' : 'none seen yet'));
      return;
    }
    box.replaceChildren(...servers.map((info) => {
      const s = el('section', 'server');
      s.setAttribute('aria-label', `server ${info.name}`);
      s.append(el('h3', '', info.name));
      const facts = el('dl', 'facts');
      for (const [k, v] of [['host', info.host], ['pid', info.pid], ['started', info.started],
                            ['version', info.version || '—']]) {
        facts.append(el('dt', '', k), el('dd', '', v));
      }
      s.append(facts);
      if (info.status.length) {
        const status = el('dl', 'facts status');
        status.setAttribute('aria-label', 'status');
        for (const [k, v] of info.status) status.append(el('dt', '', k), el('dd', '', v));
        s.append(el('h4', '', 'Status'), status);
      }
      const services = el('table', 'services');
      services.append(el('caption', '', 'Services'));
      // The names' column as wide as the longest (style.css), so that none breaks.
      const longest = info.services.reduce((n, svc) => Math.max(n, svc.name.length), 4);
      services.style.setProperty('--service-name', `${Math.min(longest, 40) + 1}ch`);
      const head = el('tr');
      for (const h of ['name', 'format', 'value']) {
        const th = el('th', h, h);
        th.scope = 'col';
        head.append(th);
      }
      services.append(head);
      for (const svc of info.services) {
        // In the conditions list "-" names no condition.
        const none = svc.name === conditionsService ? '-' : null;
        const list = svc.name === foldersService || svc.name === conditionsService;
        const entries = list && !svc.empty ? network.listEntries(svc.name) : null;
        const bytes = entries === null ? network.value(svc.name) : null;
        const v = entries !== null ? cw.wire.describeEntries(entries, none)
          : bytes === null ? {kind: 'none', text: 'no value yet'} : cw.wire.describeValue(svc.format, bytes, none);
        const tr = el('tr');
        tr.dataset.service = svc.name;
        const value = el('td', `value ${v.kind}`);
        value.append(...breakable(v.text));
        tr.append(el('td', 'name', svc.name), el('td', 'format', svc.format), value);
        services.append(tr);
      }
      s.append(services);
      if (info.commands.length) {
        const commands = el('ul', 'commands');
        for (const c of info.commands) {
          const li = el('li');
          li.append(el('span', 'name', c.name), ' ', el('span', 'format', c.format));
          commands.append(li);
        }
        s.append(el('h4', '', 'Commands'), commands);
      }
      return s;
    }));
  }

  // --- login

  $('login').addEventListener('submit', async (event) => {
    event.preventDefault();
    const form = event.target;
    const login = {user: form.user.value, password: form.password.value};
    form.password.value = '';
    $('login-error').textContent = '';
    if (await connect(login)) {
      form.user.value = '';
      status('', '');
    } else {
      form.password.focus();
    }
  });

  $('logout').addEventListener('click', async () => {
    await connect(null, {dropLogin: true});
    if (network.user !== null) network.close('You logged out; the broker did not answer without a login');
    showState();
  });

  // --- update

  function status(text, kind) {
    const p = $('send-status');
    p.textContent = text;
    p.className = `status ${kind}`;
  }

  function fieldError(id, text) {
    $(`${id}-error`).textContent = text;
    const inputs = id === 'text' ? [$('text'), $('file')] : [$(id)];
    for (const input of inputs) input.removeAttribute('aria-invalid');
    if (!text) return null;
    const input = id === 'text' ? (source() === 'file' ? $('file') : $('text')) : $(id);
    input.setAttribute('aria-invalid', 'true');
    return input;
  }

  function source() {
    return document.querySelector('input[name=source]:checked').value;
  }

  for (const radio of document.querySelectorAll('input[name=source]')) {
    radio.addEventListener('change', () => {
      $('text').hidden = source() !== 'typed';
      $('file').hidden = source() !== 'file';
      fieldError('text', '');
    });
  }

  // The text's bytes, refused before reading a file larger than a condition holds.
  async function textBytes() {
    if (source() === 'typed') return cw.wire.checkText(new TextEncoder().encode($('text').value));
    const file = $('file').files[0];
    if (!file) return {error: 'choose a file, or type the text'};
    if (file.size > cw.wire.maxText) return cw.wire.checkText({length: file.size});
    return cw.wire.checkText(new Uint8Array(await file.arrayBuffer()));
  }

  $('update').addEventListener('submit', async (event) => {
    event.preventDefault();
    status('', '');
    const start = cw.wire.checkStart($('start').value);
    const folder = cw.wire.checkFolder($('folder').value);
    const text = await textBytes();
    const bad = [fieldError('start', start.error || ''), fieldError('folder', folder.error || ''),
                 fieldError('text', text.error || '')].find((e) => e !== null);
    if (bad) {
      status('Nothing was sent: mend the fields marked above.', 'error');
      bad.focus();
      return;
    }
    if (network.user === null) {
      status('Nothing was sent: sending needs a broker login; log in above.', 'error');
      $('login').querySelector('input').focus();
      return;
    }
    if (!network.takes(updateCommand)) {
      status(`Nothing was sent: no live server takes ${updateCommand}.`, 'error');
      return;
    }
    const update = ++updates;
    const what = `${folder.value} from ${start.value}`;
    const lines = [];  // what the server said so far of this update
    const show = (text, kind) => {
      if (update === updates) status([...lines, text].join('\n'), kind);
    };
    sending = true;
    showSendable();
    status('Sending…', '');
    try {
      const answer = await network.call(updateCommand, cw.wire.encodeCommand(start.value, folder.value, text.value), {
        sent: () => show(`Sent: ${what}. Waiting for the server's answer…`, ''),
        interim: (a) => {
          lines.push(`Not stored yet, the server retries: ${a.reason || 'no reason given'}.`);
          show(`Waiting for the server's answer…`, '');
        },
        late: (a) => show(`The answer came late: ${outcomeText(a, what)}`, outcomeKind(a)),
      });
      show(outcomeText(answer, what), outcomeKind(answer));
      // An open folder panel shows the new object at once.
      if (cw.folderPanel && answer.outcome === 'stored') cw.folderPanel.storedInto(folder.value);
    } catch (e) {
      if (e.unanswered) {
        show(e.taken
          ? `Not answered: the broker at ${e.brokerFailed} failed after it took ${what}, before the server's answer came; ` +
            'the server may still store it. Look for it in the table before sending it again (a resent update that is stored already is answered "already stored").'
          : `Not answered: the broker at ${e.brokerFailed} failed before it confirmed taking ${what}; most likely it was not delivered, ` +
            'but look for it in the table, then send it again.', 'error');
      } else if (e.timeout) {
        show(`No answer yet: ${what} was sent and the broker holds it; the server may still store it. ` +
             'Look for it in the table before sending it again (a resent update that is stored already is answered "already stored").', 'error');
      } else if (e.replies) {
        show(`Nothing was sent: the broker does not let ${network.user} read its own reply topic, so no answer could come ` +
             `(${cw.wire.reasonName(e.code)}).`, 'error');
      } else if (e.code === 0x87) {
        show(`Not allowed to send: the broker's access rules do not let ${network.user} send ${updateCommand}. ` +
             `Nothing was sent (${cw.wire.reasonName(e.code)}).`, 'error');
      } else if (e.notSent) {
        show(`Nothing was sent: ${e.message}; send it again once the page says it is connected.`, 'error');
      } else if (typeof e.code === 'number') {
        show(`The broker refused the update: ${cw.wire.reasonName(e.code)}. Nothing was stored.`, 'error');
      } else {
        show(`Sending failed: ${e.message}.`, 'error');
      }
    } finally {
      if (update === updates) {
        sending = false;
        showSendable();
      }
    }
  });

  // What the server's final answer to an update says (docs/wire-protocol.md).
  function outcomeText(a, what) {
    const note = a.reason ? ` (${a.reason})` : '';
    switch (a.outcome) {
      case 'stored':
        return a.created ? `Stored: ${what}, in a new folder.${note}` : `Stored: ${what}.${note}`;
      case 'already-stored':
        return `Already stored: the folder's latest condition is ${what} with this text; nothing was written.${note}`;
      default:
        return `Refused: ${a.reason || 'no reason given'}. Nothing was stored.`;
    }
  }
  function outcomeKind(a) {
    return a.outcome === 'refused' ? 'error' : 'ok';
  }

  // --- start

  if (brokers.error) {
    $('banner').textContent = `The page's broker list is not valid: ${brokers.error}.`;
    $('banner').hidden = false;
    return;
  }
  if (!cw.wire.validPrefix(prefix)) {
    $('banner').textContent = `The topic prefix '${prefix}' is not valid: no '+', '#', leading or trailing '/'.`;
    $('banner').hidden = false;
    return;
  }
  $('filter').addEventListener('input', (event) => table.setFilter(event.target.value));
  for (const f of document.querySelectorAll('form > fieldset')) f.disabled = false;
  showState();
  connect(null);
})(globalThis.condweb = globalThis.condweb || {});
