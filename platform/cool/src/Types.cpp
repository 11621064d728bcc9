#include "cool/Types.h"

#include <array>

#include "cool/Exception.h"

namespace cool::StorageType {

namespace {
struct TypeInfo {
  TypeId id;
  std::string name;
  std::size_t maxSize;
};

const std::array<TypeInfo, 9>& types() {
  static const std::array<TypeInfo, 9> table{{
      {Bool, "Bool", 0},
      {Int32, "Int32", 0},
      {UInt32, "UInt32", 0},
      {Int64, "Int64", 0},
      {Double, "Double", 0},
      {String255, "String255", 255},
      {String4k, "String4k", 4095},
      {String64k, "String64k", 65535},
      {String16M, "String16M", 16777215},
  }};
  return table;
}

const TypeInfo* find(int typeId) {
  for (const auto& t : types()) {
    if (t.id == typeId) return &t;
  }
  return nullptr;
}
}  // namespace

bool isSupported(int typeId) {
  return find(typeId) != nullptr;
}

const std::string& name(TypeId typeId) {
  const TypeInfo* t = find(typeId);
  if (t == nullptr) {
    throw UnsupportedSpecification("storage type " + std::to_string(static_cast<int>(typeId)) +
                                   " is not supported");
  }
  return t->name;
}

bool isString(TypeId typeId) {
  return maxSize(typeId) > 0;
}

std::size_t maxSize(TypeId typeId) {
  const TypeInfo* t = find(typeId);
  return t == nullptr ? 0 : t->maxSize;
}

}  // namespace cool::StorageType
