// Basic types of the conditions database: validity keys, channels, versioning modes and
// the storage types a payload field may have.
#pragma once

#include <cstdint>
#include <limits>
#include <string>

namespace cool {

//! A point on the validity axis; objects are valid over [since, until).
using ValidityKey = std::int64_t;
inline constexpr ValidityKey ValidityKeyMin = 0;
inline constexpr ValidityKey ValidityKeyMax = std::numeric_limits<std::int64_t>::max();

//! Identifier of a channel inside a folder.
using ChannelId = std::uint32_t;

namespace FolderVersioning {
//! How a folder keeps its objects; only SINGLE_VERSION (0) is supported.
enum Mode { SINGLE_VERSION = 0, MULTI_VERSION = 1 };
}  // namespace FolderVersioning

namespace StorageType {
//! Storage type of a payload field. The identifiers are stored in databases: never renumber.
enum TypeId {
  Bool = 0,
  Int32 = 4,
  UInt32 = 5,
  Int64 = 7,
  Double = 9,
  String255 = 10,
  String4k = 11,
  String64k = 12,
  String16M = 13,
};

//! True for the identifiers listed above.
bool isSupported(int typeId);
//! The printable name of a supported type ("String16M"); throws UnsupportedSpecification otherwise.
const std::string& name(TypeId typeId);
//! Largest text a text type holds, in bytes (0 for the other types).
constexpr std::size_t maxSize(TypeId typeId) {
  switch (typeId) {
    case String255:
      return 255;
    case String4k:
      return 4095;
    case String64k:
      return 65535;
    case String16M:
      return 16777215;
    default:
      return 0;
  }
}
//! True for the text types.
constexpr bool isString(TypeId typeId) {
  return maxSize(typeId) > 0;
}
}  // namespace StorageType

}  // namespace cool
