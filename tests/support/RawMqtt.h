// MQTT 5 encodings for hand-made packets, written out here so that nothing between a test and
// the broker tidies what a hostile client sends.
#pragma once

#include <cstddef>
#include <string>

namespace testing_support {

//! A UTF-8 string or binary field: its two-byte length, then its bytes.
inline std::string str(const std::string& s) {
  return std::string{static_cast<char>(s.size() >> 8), static_cast<char>(s.size() & 0xff)} + s;
}
//! A variable byte integer (remaining lengths, property lengths).
inline std::string varint(std::size_t v) {
  std::string out;
  do {
    char b = static_cast<char>(v & 0x7f);
    v >>= 7;
    if (v) b |= static_cast<char>(0x80);
    out += b;
  } while (v);
  return out;
}

}  // namespace testing_support
