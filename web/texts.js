// The texts of the folder panel (folder.js): an object's bytes as the page shows them (XML
// indented when it is well-formed, else escaped as the console does, line breaks and tabs kept)
// and a line diff between two. Pure functions of bytes and lines, nothing of the page.
(function (cw) {
  'use strict';

  const shownBytes = 1 << 20;     // the most of a text drawn in the page; the rest is saved
  const diffCells = 4000000;      // lines × lines beyond which the diff is coarse

  // --- texts

  // The bytes of an object's text: pushed, or from "text" or "textBase64" of an answer.
  function textBytes(o) {
    if (o.bytes instanceof Uint8Array) return o.bytes;
    if (typeof o.text === 'string') return new TextEncoder().encode(o.text);
    if (typeof o.textBase64 !== 'string') return new Uint8Array(0);
    const raw = atob(o.textBase64);
    const bytes = new Uint8Array(raw.length);
    for (let i = 0; i < raw.length; ++i) bytes[i] = raw.charCodeAt(i);
    return bytes;
  }

  // The length of the valid UTF-8 sequence at b[i], or 0.
  function sequence(b, i) {
    const c = b[i];
    if (c < 0x80) return 1;
    let n, cp;
    if (c >= 0xc2 && c <= 0xdf) [n, cp] = [2, c & 0x1f];
    else if (c >= 0xe0 && c <= 0xef) [n, cp] = [3, c & 0x0f];
    else if (c >= 0xf0 && c <= 0xf4) [n, cp] = [4, c & 0x07];
    else return 0;
    if (i + n > b.length) return 0;
    for (let k = 1; k < n; ++k) {
      if ((b[i + k] & 0xc0) !== 0x80) return 0;
      cp = (cp << 6) | (b[i + k] & 0x3f);
    }
    if ((n === 3 && cp < 0x800) || (n === 4 && cp < 0x10000) || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
    return n;
  }

  const hex = (c) => '\\x' + c.toString(16).padStart(2, '0');

  // A text as the console escapes it, but keeping its line breaks and tabs for reading: other
  // control characters (C0, DEL, C1) and bytes that are not UTF-8 as \xNN, a backslash as \\.
  function escapedText(bytes) {
    const out = [];
    let run = 0;  // start of the plain bytes not yet decoded
    const decoder = new TextDecoder();
    const flush = (i) => {
      if (i > run) out.push(decoder.decode(bytes.subarray(run, i)));
    };
    for (let i = 0; i < bytes.length;) {
      const c = bytes[i];
      if ((c >= 0x20 && c < 0x7f && c !== 0x5c) || c === 0x0a || c === 0x09) {
        ++i;
        continue;
      }
      if (c >= 0x80) {
        const n = sequence(bytes, i);
        // U+0080..U+009F, C1 controls, are two bytes: C2 80..C2 9F.
        if (n > 0 && !(n === 2 && c === 0xc2 && bytes[i + 1] < 0xa0)) {
          i += n;
          continue;
        }
        flush(i);
        if (n === 2) out.push(hex(c), hex(bytes[i + 1]));
        else out.push(hex(c));
        i += n === 2 ? 2 : 1;
        run = i;
        continue;
      }
      flush(i);
      out.push(c === 0x5c ? '\\\\' : c === 0x0d ? '\\r' : hex(c));
      run = ++i;
    }
    flush(bytes.length);
    return out.join('');
  }

  function validUtf8(bytes) {
    for (let i = 0; i < bytes.length;) {
      const n = sequence(bytes, i);
      if (n === 0) return false;
      i += n;
    }
    return true;
  }

  // The text indented as XML when it is well-formed XML (tags balanced, one root), or null.
  // A tokenizer of its own rather than DOMParser: the browser's parser error element breaks
  // the page's style policy, and nothing parsed ever reaches the page but text. Each tag keeps
  // the bytes it came with.
  const xmlToken = /<!--[\s\S]*?-->|<!\[CDATA\[[\s\S]*?\]\]>|<\?[\s\S]*?\?>|<!DOCTYPE[^>]*>|<\/?([A-Za-z_][\w.:-]*)(?:\s+[^\s=<>/"']+\s*=\s*(?:"[^"]*"|'[^']*'))*\s*\/?>|[^<]+/gy;
  function indentedXml(bytes) {
    if (bytes.length > shownBytes || !validUtf8(bytes)) return null;
    const text = new TextDecoder().decode(bytes);
    if (!/^\s*</.test(text)) return null;
    const tokens = [];
    xmlToken.lastIndex = 0;
    for (let m; xmlToken.lastIndex < text.length;) {
      if ((m = xmlToken.exec(text)) === null) return null;  // a '<' that starts nothing
      tokens.push({text: m[0], name: m[1]});
    }
    const stack = [], lines = [];
    let roots = 0;
    for (let i = 0; i < tokens.length; ++i) {
      const t = tokens[i];
      const pad = '  '.repeat(stack.length);
      if (t.name === undefined) {
        const body = t.text.trim();
        if (body === '') continue;
        if (stack.length === 0 && !t.text.startsWith('<')) return null;  // text outside the root
        lines.push(pad + body);
        continue;
      }
      if (t.text.startsWith('</')) {
        if (stack.pop() !== t.name) return null;
        lines.push('  '.repeat(stack.length) + t.text);
        continue;
      }
      if (stack.length === 0 && ++roots > 1) return null;
      if (t.text.endsWith('/>')) {
        lines.push(pad + t.text);
        continue;
      }
      // An element holding one text only stays on one line.
      const body = tokens[i + 1], close = tokens[i + 2];
      if (body && close && body.name === undefined && !body.text.startsWith('<') && close.text === `</${t.name}>`) {
        lines.push(pad + t.text + body.text.trim() + close.text);
        i += 2;
        continue;
      }
      stack.push(t.name);
      lines.push(pad + t.text);
    }
    return stack.length === 0 && roots === 1 ? lines.join('\n') : null;
  }

  // How a text is shown: XML indented, or the escaped text.
  function displayText(bytes) {
    const xml = indentedXml(bytes);
    return xml === null ? escapedText(bytes) : xml;
  }

  // --- diff

  // The lines of a and b, each marked ' ' (both), '-' (a only) or '+' (b only): the longest
  // common subsequence of lines, or, past diffCells, the common head and tail around the rest.
  function diffLines(a, b) {
    let head = 0;
    while (head < a.length && head < b.length && a[head] === b[head]) ++head;
    let tail = 0;
    while (tail < a.length - head && tail < b.length - head && a[a.length - 1 - tail] === b[b.length - 1 - tail]) ++tail;
    const x = a.slice(head, a.length - tail), y = b.slice(head, b.length - tail);
    const out = a.slice(0, head).map((l) => [' ', l]);
    if (x.length * y.length > diffCells) {
      for (const l of x) out.push(['-', l]);
      for (const l of y) out.push(['+', l]);
    } else {
      const n = x.length, m = y.length;
      const len = new Uint32Array((n + 1) * (m + 1));
      for (let i = n - 1; i >= 0; --i) {
        for (let j = m - 1; j >= 0; --j) {
          len[i * (m + 1) + j] = x[i] === y[j] ? len[(i + 1) * (m + 1) + j + 1] + 1
            : Math.max(len[(i + 1) * (m + 1) + j], len[i * (m + 1) + j + 1]);
        }
      }
      let i = 0, j = 0;
      while (i < n || j < m) {
        if (i < n && j < m && x[i] === y[j]) {
          out.push([' ', x[i++]]);
          ++j;
        } else if (i < n && (j === m || len[(i + 1) * (m + 1) + j] >= len[i * (m + 1) + j + 1])) {
          out.push(['-', x[i++]]);
        } else {
          out.push(['+', y[j++]]);
        }
      }
    }
    for (const l of a.slice(a.length - tail)) out.push([' ', l]);
    return out;
  }
  cw.texts = {textBytes, escapedText, indentedXml, displayText, diffLines, shownBytes};
})(globalThis.condweb = globalThis.condweb || {});
