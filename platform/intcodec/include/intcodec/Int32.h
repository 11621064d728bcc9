// The wire's byte order for integers: little-endian on every platform, written and read byte by
// byte (never copied from memory). The one place that encodes or decodes a fixed-width integer
// of the network: the command's interval start and the integer services.
#pragma once

#include <cstdint>
#include <string>

namespace intcodec {

//! Writes value as 4 little-endian bytes at out (REQUIRES: 4 bytes of room).
inline void putInt32(char* out, std::int32_t value) {
  const auto u = static_cast<std::uint32_t>(value);
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((u >> (8 * i)) & 0xff);
}

//! The 4 little-endian bytes of value.
inline std::string int32Bytes(std::int32_t value) {
  std::string bytes(4, '\0');
  putInt32(bytes.data(), value);
  return bytes;
}

//! Reads 4 little-endian bytes at data (REQUIRES: 4 bytes readable).
inline std::int32_t getInt32(const char* data) {
  const auto* b = reinterpret_cast<const unsigned char*>(data);
  return static_cast<std::int32_t>(std::uint32_t{b[0]} | std::uint32_t{b[1]} << 8 |
                                   std::uint32_t{b[2]} << 16 | std::uint32_t{b[3]} << 24);
}

}  // namespace intcodec
