/*
 * Decides whether a text can go into JSON as it is or is better sent as base64, and converts to
 * and from base64. travelsAsText relies on validUtf8, which steps through the text by
 * utf8Sequence. utf8Cut finds where to shorten a text without splitting a character.
 */
#include "conditions/ReadProtocol.h"

#include "conditions/Escape.h"

#include <array>
#include <cstdint>
#include <cstring>

namespace cond {

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

bool validUtf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    // ASCII, most of a condition's text, 8 bytes at a time: each byte is a sequence of its own.
    if (std::uint64_t w = 0; i + sizeof w <= text.size()) {
      std::memcpy(&w, text.data() + i, sizeof w);
      // A clear top bit in all 8 bytes means ASCII, whatever the byte order. Otherwise one
      // sequence is checked and the word test resumes after it.
      if ((w & 0x8080808080808080u) == 0) {
        i += sizeof w;
        continue;
      }
    }
    const std::size_t n = utf8Sequence(text, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::size_t utf8Cut(std::string_view text, std::size_t bytes) {
  if (bytes >= text.size()) return text.size();
  // For the bytes 61 e2 82 ac and a limit of 3, the cut moves back over ac and 82 to 1, leaving
  // out the whole three-byte character.
  std::size_t cut = bytes;
  // A continuation byte at the cut: the sequence it belongs to starts before it.
  while (cut > 0 && bytes - cut < 3 && (static_cast<unsigned char>(text[cut]) & 0xc0) == 0x80) {
    --cut;
  }
  // Still on a continuation byte, the text is not valid UTF-8 here, so the cut stays at the limit.
  return (static_cast<unsigned char>(text[cut]) & 0xc0) == 0x80 ? bytes : cut;
}

bool travelsAsText(std::string_view text) {
  if (!validUtf8(text)) return false;
  // nlohmann::json writes '"' and '\\' as two bytes, other control characters as two or six.
  std::size_t escaped = 0;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t') {
      escaped += 2;
    } else if (c < 0x20) {
      escaped += 6;
    } else {
      escaped += 1;
    }
  }
  // The right side is the base64 length with padding. Four quotes escape to 8 bytes against 8 and
  // go as text; five take 10 against 8 and do not.
  return escaped <= (text.size() + 2) / 3 * 4;
}

std::string base64(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  const auto b = [&](std::size_t k) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k]));
  };
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = b(i) << 16 | b(i + 1) << 8 | b(i + 2);
    for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(v >> s) & 63];
  }
  if (const std::size_t rest = bytes.size() - i; rest > 0) {
    // The missing bytes count as zero bits: a lone "A" (0x41) gives the indices 16 and 16, so
    // "QQ==".
    const std::uint32_t v = b(i) << 16 | (rest == 2 ? b(i + 1) << 8 : 0);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string fromBase64(std::string_view text) {
  const WireError notBase64("the text is not standard base64 (RFC 4648, with padding)");
  if (text.size() % 4 != 0) throw notBase64;
  std::array<int, 256> value{};
  // -1 marks bytes outside the alphabet, '=' among them, so padding anywhere but in the last two
  // places of the text is refused.
  value.fill(-1);
  for (int k = 0; k < 64; ++k) value[static_cast<unsigned char>(kAlphabet[k])] = k;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    std::uint32_t v = 0;
    int pad = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const auto c = static_cast<unsigned char>(text[i + k]);
      if (c == '=' && i + 4 == text.size() && k >= 2) {
        ++pad;
        v <<= 6;
        continue;
      }
      // Once padding has begun, only more padding may follow: "QQ=A" is refused.
      if (pad > 0 || value[c] < 0) throw notBase64;
      v = v << 6 | static_cast<std::uint32_t>(value[c]);
    }
    out += static_cast<char>((v >> 16) & 0xff);
    if (pad < 2) out += static_cast<char>((v >> 8) & 0xff);
    if (pad < 1) out += static_cast<char>(v & 0xff);
  }
  return out;
}

}  // namespace cond
