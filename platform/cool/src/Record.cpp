/*
 * Describes payload fields and holds their values. A RecordSpecification lists uniquely named,
 * typed fields; a Record shares one specification and builds a Field per entry, in the same order,
 * each with a variant value and a pointer back into that specification. Values given to a
 * constructor, to setRawValue() or to the type-erased setValue() pass through checkFits(), so a
 * field's value matches its storage type in kind, range and length.
 */
#include "cool/Record.h"

#include <ostream>

#include "cool/Exception.h"

namespace cool {

void RecordSpecification::extend(const std::string& name, StorageType::TypeId type) {
  if (name.empty()) throw UnsupportedSpecification("a payload field needs a non-empty name");
  if (!StorageType::isSupported(type)) {
    throw UnsupportedSpecification("field '" + name + "': storage type " +
                                   std::to_string(static_cast<int>(type)) + " is not supported");
  }
  // index() gives size() for an unknown name, so another result means a duplicate.
  if (index(name) != size()) {
    throw UnsupportedSpecification("field '" + name + "' is already in the record specification");
  }
  fields_.push_back({name, type});
}

std::size_t RecordSpecification::index(const std::string& name) const {
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    if (fields_[i].name == name) return i;
  }
  return fields_.size();
}

void IField::print(std::ostream& os) const {
  os << name() << " (" << StorageType::name(storageType()) << ") : ";
  printValue(os);
}

Record::Value Record::defaultValue(StorageType::TypeId type) {
  switch (type) {
    case StorageType::Bool:
      return false;
    case StorageType::Double:
      return 0.0;
    // The integer types share the 64-bit alternative; checkFits() applies the narrower ranges.
    case StorageType::Int32:
    case StorageType::UInt32:
    case StorageType::Int64:
      return std::int64_t{0};
    default:
      return std::string();
  }
}

namespace {
[[noreturn]] void refuse(const FieldSpecification& spec, const std::string& why) {
  throw InvalidValue("field '" + spec.name + "' (" + StorageType::name(spec.type) + "): " + why);
}

// Checks that a raw value has the variant alternative and range of the field's type.
void checkFits(const FieldSpecification& spec, const Record::Value& value) {
  // The variant's alternative must match exactly: an integer given to a Double field is refused,
  // not converted.
  switch (spec.type) {
    case StorageType::Bool:
      if (!std::holds_alternative<bool>(value)) refuse(spec, "expects a bool");
      return;
    case StorageType::Double:
      if (!std::holds_alternative<double>(value)) refuse(spec, "expects a double");
      return;
    case StorageType::Int32:
    case StorageType::UInt32:
    case StorageType::Int64: {
      if (!std::holds_alternative<std::int64_t>(value)) refuse(spec, "expects an integer");
      const std::int64_t v = std::get<std::int64_t>(value);
      if (spec.type == StorageType::Int32 && (v < INT32_MIN || v > INT32_MAX)) {
        refuse(spec, "value " + std::to_string(v) + " is out of range");
      }
      // For UInt32, 4294967295 passes while -1 and 4294967296 are refused.
      if (spec.type == StorageType::UInt32 &&
          (v < 0 || v > static_cast<std::int64_t>(UINT32_MAX))) {
        refuse(spec, "value " + std::to_string(v) + " is out of range");
      }
      return;
    }
    default: {
      const std::string* text = std::get_if<std::string>(&value);
      if (text == nullptr) refuse(spec, "expects a std::string");
      // The limit counts bytes, not characters.
      if (text->size() > StorageType::maxSize(spec.type)) {
        refuse(spec, "a text of " + std::to_string(text->size()) + " bytes is longer than the " +
                         std::to_string(StorageType::maxSize(spec.type)) + " bytes the type holds");
      }
      return;
    }
  }
}
}  // namespace

// The pointer is not owned: the specification must outlive the field and keep its entries in
// place.
Record::Field::Field(const FieldSpecification* spec)
    : spec_(spec), value_(Record::defaultValue(spec->type)) {}

Record::Field::Field(const FieldSpecification* spec, Value&& value)
    : spec_(spec), value_(std::move(value)) {
  // The member is checked, as the parameter has been moved from by now.
  checkFits(*spec_, value_);
}

void Record::Field::printValue(std::ostream& os) const {
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, bool>) {
          os << (v ? "true" : "false");
        } else if constexpr (std::is_same_v<T, std::string>) {
          // Written as raw bytes, so the stream's width and fill do not apply.
          os.write(v.data(), static_cast<std::streamsize>(v.size()));
        } else {
          os << v;
        }
      },
      value_);
}

void Record::Field::setValue(const std::type_info& type, const void* value) {
  // REQUIRES: value points to an object of exactly the given type. It is first brought to a type
  // the variant holds, widening 32-bit integers to 64 bits; the field's own type is looked at
  // later, so an int32 of -1 sent to a UInt32 field stays -1 here and is refused by set().
  Value v;
  if (type == typeid(std::string)) {
    v = *static_cast<const std::string*>(value);
  } else if (type == typeid(bool)) {
    v = *static_cast<const bool*>(value);
  } else if (type == typeid(std::int32_t)) {
    v = std::int64_t{*static_cast<const std::int32_t*>(value)};
  } else if (type == typeid(std::uint32_t)) {
    v = std::int64_t{*static_cast<const std::uint32_t*>(value)};
  } else if (type == typeid(std::int64_t)) {
    v = *static_cast<const std::int64_t*>(value);
  } else if (type == typeid(double)) {
    v = *static_cast<const double*>(value);
  } else {
    throw InvalidValue("field '" + spec_->name + "' (" + StorageType::name(spec_->type) +
                       "): values of C++ type '" + type.name() + "' are not accepted");
  }
  set(std::move(v));
}

void Record::Field::set(Value v) {
  // Checked before the assignment, so a refused value leaves the old one in place.
  checkFits(*spec_, v);
  value_ = std::move(v);
}

// Copies the specification, so later changes to the caller's one cannot move the entries the
// fields point to.
Record::Record(const RecordSpecification& spec)
    : Record(std::make_shared<const RecordSpecification>(spec)) {}

Record::Record(std::shared_ptr<const RecordSpecification> spec) : spec_(std::move(spec)) {
  fields_.reserve(spec_->size());
  for (std::size_t i = 0; i < spec_->size(); ++i) fields_.emplace_back(&(*spec_)[i]);
}

Record::Record(std::shared_ptr<const RecordSpecification> spec, std::vector<Value>&& values)
    : spec_(std::move(spec)) {
  const std::size_t n = spec_->size();
  fields_.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    // Missing values get defaults and surplus ones are ignored: with three fields and two values,
    // the third field starts at its type's default.
    if (i < values.size()) {
      fields_.emplace_back(&(*spec_)[i], std::move(values[i]));
    } else {
      fields_.emplace_back(&(*spec_)[i]);
    }
  }
}

Record::Record(const Record& other) = default;
Record& Record::operator=(const Record& other) = default;
Record::~Record() = default;

const IField& Record::operator[](const std::string& name) const {
  // The other overload changes nothing, so const can be cast away to share its lookup.
  return const_cast<Record&>(*this)[name];
}

IField& Record::operator[](const std::string& name) {
  const std::size_t i = spec_->index(name);
  if (i == spec_->size()) throw FieldNotFound("the record has no field named '" + name + "'");
  return fields_[i];
}

IField& Record::field(std::size_t i) {
  // Unlike the lookup by name, a position past the end throws std::out_of_range.
  return fields_.at(i);
}
const IField& Record::field(std::size_t i) const {
  return fields_.at(i);
}
const Record::Value& Record::value(std::size_t i) const {
  return fields_.at(i).value();
}
void Record::setRawValue(std::size_t i, Value value) {
  fields_.at(i).set(std::move(value));
}

}  // namespace cool
