/*
 * Maps storage type ids to names through one fixed table that the support check and the name
 * lookup both search. For an id outside the table the check answers false, while the lookup
 * throws.
 */
#include "cool/Types.h"

#include <array>

#include "cool/Exception.h"

namespace cool::StorageType {

namespace {
struct TypeInfo {
  TypeId id;
  std::string name;
};

const std::array<TypeInfo, 9>& types() {
  static const std::array<TypeInfo, 9> table{{
      {Bool, "Bool"},
      {Int32, "Int32"},
      {UInt32, "UInt32"},
      {Int64, "Int64"},
      {Double, "Double"},
      {String255, "String255"},
      {String4k, "String4k"},
      {String64k, "String64k"},
      {String16M, "String16M"},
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

// The reference points into the static table, so it stays valid after the call.
const std::string& name(TypeId typeId) {
  const TypeInfo* t = find(typeId);
  if (t == nullptr) {
    throw UnsupportedSpecification("storage type " + std::to_string(static_cast<int>(typeId)) +
                                   " is not supported");
  }
  return t->name;
}

}  // namespace cool::StorageType
