// The wire contract of the conditions network as the page speaks it: reading lists and values,
// and checking and encoding the update command as condctl does.
// Plain functions, no DOM: the browser tests call them too.
(function (cw) {
  'use strict';

  const folderField = 512;  // bytes 4..515 of the command: the NUL-ended folder path
  const textOffset = 4 + folderField;
  const maxText = 16777215;  // the largest condition text the database holds
  const decoder = new TextDecoder('utf-8');

  // The entries of a list of NUL-ended entries; a last entry without its NUL counts too.
  function entries(bytes) {
    if (bytes.length === 0) return [];
    const parts = decoder.decode(bytes).split('\0');
    if (bytes[bytes.length - 1] === 0) parts.pop();
    return parts;
  }

  // The number of entries of such a list and its first few, without decoding all of it. none:
  // an entry that stands for "nothing here" (the conditions list's "-"): such entries are
  // counted apart ({named}) and left out of the head.
  function listPreview(bytes, first, none = null) {
    let count = 0;
    let named = 0;
    let end = 0;
    const head = [];
    const mark = none === null ? null : new TextEncoder().encode(none);
    const take = (entry) => {
      ++count;
      if (mark !== null && entry.length === mark.length && entry.every((b, k) => b === mark[k])) return;
      ++named;
      if (head.length < first) head.push(decoder.decode(entry));
    };
    for (let i = 0; i < bytes.length; ++i) {
      if (bytes[i] !== 0) continue;
      take(bytes.subarray(end, i));
      end = i + 1;
    }
    if (end < bytes.length) take(bytes.subarray(end));
    return {count, named, head};
  }

  const hexLimit = 64;
  const described = new WeakMap();  // bytes -> {format, value}: a list is scanned once, not at each redraw

  // A service's value decoded by its format: text or a NUL-separated list for C, little-endian
  // 32-bit integers for I, hex otherwise. Returns {kind, text} for display. none: the entry of a
  // list that names nothing (the conditions list's "-"): the text then says how many entries
  // name something, and names the first few of those.
  function describeValue(format, bytes, none = null) {
    const known = described.get(bytes);
    if (known && known.format === format && known.none === none) return known.value;
    const value = describe(format, bytes, none);
    described.set(bytes, {format, none, value});
    return value;
  }

  function describe(format, bytes, none) {
    if (bytes.length === 0) return {kind: 'empty', text: '(empty)'};
    if (format === 'C') {
      const nul = bytes.indexOf(0);
      if (nul === -1 || nul === bytes.length - 1) {
        return {kind: 'text', text: decoder.decode(nul === -1 ? bytes : bytes.subarray(0, nul))};
      }
      const {count, named, head} = listPreview(bytes, 3, none);
      return listText(count, named, head, none);
    }
    if (format === 'I' && bytes.length % 4 === 0) {
      const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
      const ints = [];
      for (let i = 0; i < bytes.length && ints.length < 16; i += 4) ints.push(view.getInt32(i, true));
      return {kind: 'int', text: ints.join(' ') + (bytes.length > 64 ? ' …' : '')};
    }
    const hex = Array.from(bytes.subarray(0, hexLimit), (b) => b.toString(16).padStart(2, '0')).join(' ');
    return {kind: 'hex', text: hex + (bytes.length > hexLimit ? ` … (${bytes.length} bytes)` : '')};
  }

  function listText(count, named, head, none) {
    const shown = head.map((e) => e === '' ? '""' : e).join(', ');
    const more = named > head.length ? ', …' : '';
    const entries = `${count.toLocaleString('en')} entries`;
    if (none === null) return {kind: 'list', text: `${entries}: ${shown}${more}`};
    return {kind: 'list', text: named === 0 ? `${entries}, none named` : `${entries}, ${named.toLocaleString('en')} named: ${shown}${more}`};
  }

  // A list's entries (a list the page holds as strings) described as describeValue describes
  // its bytes with format C.
  function describeEntries(list, none = null) {
    const known = described.get(list);
    if (known && known.none === none) return known.value;
    let value;
    if (list.length === 0) {
      value = {kind: 'empty', text: '(empty)'};
    } else if (list.length === 1) {
      value = {kind: 'text', text: list[0]};
    } else {
      const head = [];
      let named = 0;
      for (const e of list) {
        if (e === none) continue;
        ++named;
        if (head.length < 3) head.push(e);
      }
      value = listText(list.length, named, head, none);
    }
    described.set(list, {none, value});
    return value;
  }

  // The interval start as condctl takes it: a 32-bit signed integer, not negative.
  // Returns {value} or {error}.
  function checkStart(text) {
    const t = text.trim();
    if (!/^-?[0-9]+$/.test(t)) return {error: `START '${t}' is not a 32-bit signed integer`};
    const n = BigInt(t);
    if (n < -2147483648n || n > 2147483647n) {
      return {error: `START '${t}' is not a 32-bit signed integer`};
    }
    if (n < 0n) return {error: `START ${t} gives a negative validity key, which the database refuses`};
    return {value: Number(n)};
  }

  function allowedChar(c) {
    return /^[A-Za-z0-9_.-]$/.test(c);
  }

  // Why a folder path is not a valid node path (the database's rules), or null when it is:
  // absolute, components of letters, digits, '_', '-', '.', no empty, '.' or '..' component,
  // no trailing '/', and at most 511 bytes so that it fits the command's field with its NUL.
  function pathFault(path) {
    if (path === '') return 'it is empty';
    if (path[0] !== '/') return "it does not start with '/'";
    const size = new TextEncoder().encode(path).length;
    if (size >= folderField) return `it has ${size} bytes; at most ${folderField - 1} fit`;
    if (path === '/') return null;
    if (path.endsWith('/')) return "it ends with '/'";
    for (const component of path.slice(1).split('/')) {
      if (component === '') return "it has an empty component ('//')";
      if (component === '.' || component === '..') return `it has a '${component}' component`;
      for (const c of component) {
        if (!allowedChar(c)) {
          return `component '${component}' has the character '${c}' (allowed: letters, digits, '_', '-', '.')`;
        }
      }
    }
    return null;
  }

  function checkFolder(path) {
    const why = pathFault(path);
    return why === null ? {value: path} : {error: `invalid node path '${path}': ${why}`};
  }

  // The text's bytes: at most 16,777,215 and no NUL (the server would cut the text there).
  function checkText(bytes) {
    if (bytes.length > maxText) {
      return {error: `the text has ${bytes.length.toLocaleString('en')} bytes; a condition holds at most ${maxText.toLocaleString('en')}`};
    }
    if (bytes.indexOf(0) !== -1) return {error: 'the text holds a NUL byte; the server would cut it there'};
    return {value: bytes};
  }

  // The command's bytes: the start as a little-endian 32-bit integer, the folder path NUL-ended
  // in a 512-byte field, then the text and its NUL. REQUIRES: the three checks above passed.
  function encodeCommand(start, folder, text) {
    const out = new Uint8Array(textOffset + text.length + 1);
    new DataView(out.buffer).setInt32(0, start, true);
    out.set(new TextEncoder().encode(folder), 4);
    out.set(text, textOffset);
    return out;
  }

  // The names of the MQTT 5 reason codes a broker may answer with.
  const reasons = {
    0x80: 'unspecified error', 0x81: 'malformed packet', 0x82: 'protocol error',
    0x83: 'implementation specific error', 0x84: 'unsupported protocol version',
    0x85: 'client identifier not valid', 0x86: 'bad user name or password', 0x87: 'not authorized',
    0x88: 'server unavailable', 0x89: 'server busy', 0x8a: 'banned', 0x8c: 'bad authentication method',
    0x90: 'topic name invalid', 0x91: 'packet identifier in use', 0x95: 'packet too large',
    0x97: 'quota exceeded', 0x99: 'payload format invalid', 0x9f: 'connection rate exceeded',
  };
  function reasonName(code) {
    return `${reasons[code] || 'reason'} (MQTT reason code ${code})`;
  }

  // Whether a topic prefix is usable: not empty, no '+', '#' or NUL, no leading or trailing '/'.
  function validPrefix(prefix) {
    return prefix !== '' && !/[+#\0]/.test(prefix) && !prefix.startsWith('/') && !prefix.endsWith('/');
  }

  cw.wire = {
    entries, listPreview, describeValue, describeEntries, checkStart, checkFolder, checkText,
    encodeCommand, reasonName, validPrefix, maxText,
  };
})(globalThis.condweb = globalThis.condweb || {});
