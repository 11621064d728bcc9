#include "conditions/Escape.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace cond {

std::size_t utf8Sequence(std::string_view text, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char c = byte(i);
  if (c < 0x80) return 1;
  std::size_t n;
  char32_t cp;
  if (c >= 0xc2 && c <= 0xdf) {
    n = 2;
    cp = c & 0x1f;
  } else if (c >= 0xe0 && c <= 0xef) {
    n = 3;
    cp = c & 0x0f;
  } else if (c >= 0xf0 && c <= 0xf4) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (i + n > text.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if ((byte(i + k) & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (byte(i + k) & 0x3f);
  }
  const bool overlong = (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000);
  const bool invalid = cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff);
  return overlong || invalid ? 0 : n;
}

namespace {
// The length of the valid UTF-8 sequence of a printable character at text[i], or 0: C1
// controls (U+0080..U+009F, C2 80..C2 9F) are control characters too.
std::size_t printableSequence(std::string_view text, std::size_t i) {
  const std::size_t n = utf8Sequence(text, i);
  const bool c1 = n == 2 && static_cast<unsigned char>(text[i]) == 0xc2 &&
                  static_cast<unsigned char>(text[i + 1]) < 0xa0;
  return c1 ? 0 : n;
}

// Whether a byte is printable ASCII that stands for itself (the backslash aside).
bool plain(unsigned char c) {
  return c >= 0x20 && c < 0x7f && c != '\\';
}

// Whether the 8 bytes of w are all plain. Each test below is exact about whether some byte
// matches (a borrow or carry can only mark a byte after one that does).
bool plainWord(std::uint64_t w) {
  constexpr std::uint64_t ones = 0x0101010101010101u, high = 0x8080808080808080u;
  const std::uint64_t control = (w - ones * 0x20) & ~w & high;  // a byte below 0x20
  const std::uint64_t upper = ((w + ones) | w) & high;          // a byte of 0x7f or above
  const std::uint64_t b = w ^ (ones * static_cast<unsigned char>('\\'));
  const std::uint64_t backslash = (b - ones) & ~b & high;  // a backslash
  return (control | upper | backslash) == 0;
}

// The end of the run of plain bytes of text that starts at i.
std::size_t plainRun(std::string_view text, std::size_t i) {
  const std::size_t n = text.size();
  for (std::uint64_t w; n - i >= 8;) {
    std::memcpy(&w, text.data() + i, 8);
    if (!plainWord(w)) break;
    i += 8;
    if (i < n && n - i < 8) {
      // The last word, overlapping the plain ones before it.
      std::memcpy(&w, text.data() + n - 8, 8);
      if (plainWord(w)) return n;
      break;
    }
  }
  while (i < n && plain(static_cast<unsigned char>(text[i]))) ++i;
  return i;
}

void append(std::string& out, std::string_view text, bool keepBackslash) {
  for (std::size_t i = 0; i < text.size();) {
    // A run of plain bytes goes in at once: a snapshot escapes a path per node, most of them
    // plain from end to end.
    const std::size_t run = plainRun(text, i);
    if (run != i) {
      out.append(text.data() + i, run - i);
      i = run;
      if (i == text.size()) break;
    }
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c < 0x7f && (c != '\\' || keepBackslash)) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    if (c >= 0x80) {
      if (const std::size_t n = printableSequence(text, i)) {
        out.append(text.substr(i, n));
        i += n;
        continue;
      }
    }
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      default: {
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\x%02x", c);
        out += buf;
      }
    }
    ++i;
  }
}
}  // namespace

std::string escaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  appendEscaped(out, text);
  return out;
}

void appendEscaped(std::string& out, std::string_view text) {
  append(out, text, false);
}

std::string escapedMessage(std::string_view message) {
  std::string out;
  out.reserve(message.size());
  append(out, message, true);
  return out;
}

}  // namespace cond
