// The byte layout of a "COND_DB_COMMAND": a little-endian signed 32-bit interval start at offset
// 0, a NUL-ended folder path in the 512 bytes from offset 4, and a NUL-ended text from offset 516.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "conditions/WireError.h"

namespace cond {

inline constexpr std::size_t kFolderOffset = 4;
inline constexpr std::size_t kFolderField = 512;
inline constexpr std::size_t kTextOffset = kFolderOffset + kFolderField;  // 516
//! The longest text a condition holds, in bytes (the database's String16M field).
inline constexpr std::size_t kTextLimit = 16777215;
//! The largest command payload worth delivering: its head, the longest text and its NUL.
inline constexpr std::size_t kMaxPayload = kTextOffset + kTextLimit + 1;

struct CommandPayload {
  std::int32_t intervalStart = 0;
  std::string folder;
  std::string text;
  //! The interval start scaled to a validity key: start × 10^9, in 64 bits.
  std::int64_t startKey() const { return std::int64_t{intervalStart} * 1000000000; }
};

//! Reads a received payload without reading past size bytes. Throws WireError for fewer than
//! 516 bytes or a folder field without NUL; a text without NUL ends at the end.
CommandPayload decodeCommandPayload(const char* data, std::size_t size);

//! Lays out a payload; throws WireError for a folder of over 511 bytes or one holding a NUL, or
//! a text holding a NUL.
std::string encodeCommandPayload(const CommandPayload& payload);

}  // namespace cond
