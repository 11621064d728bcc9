// Payload records: a record specification lists named, typed fields; a record holds one value
// per field. Records are plain values: not thread-safe, copy them to share between threads.
#pragma once

#include <boost/container/small_vector.hpp>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <typeinfo>
#include <variant>
#include <vector>

#include "cool/Types.h"

namespace cool {

namespace detail {
struct RecordAccess;  // the layer's reads build records from the values they read
}  // namespace detail

//! One named, typed field of a record specification.
struct FieldSpecification {
  std::string name;
  StorageType::TypeId type;
  bool operator==(const FieldSpecification&) const = default;
};

//! An ordered list of field specifications with unique names.
class RecordSpecification {
 public:
  //! Appends a field; throws UnsupportedSpecification for a duplicate or empty name or an unknown
  //! type.
  void extend(const std::string& name, StorageType::TypeId type);
  //! Number of fields.
  std::size_t size() const { return fields_.size(); }
  //! The field at position i (REQUIRES: i < size()).
  const FieldSpecification& operator[](std::size_t i) const { return fields_[i]; }
  //! Position of the named field, or size() when there is none.
  std::size_t index(const std::string& name) const;
  bool operator==(const RecordSpecification&) const = default;

 private:
  std::vector<FieldSpecification> fields_;
};

//! The value of one field. Text types take and give std::string; Bool bool; Int32 std::int32_t;
//! UInt32 std::uint32_t; Int64 std::int64_t; Double double.
class IField {
 public:
  virtual ~IField() = default;
  //! The field's name.
  virtual const std::string& name() const = 0;
  //! The field's storage type.
  virtual StorageType::TypeId storageType() const = 0;
  //! Writes the value alone: a text byte for byte, a number in decimal, a bool as true/false.
  virtual void printValue(std::ostream& os) const = 0;
  //! Sets the value from a C++ object of the given type; throws InvalidValue for another type or
  //! a text longer than the type allows.
  virtual void setValue(const std::type_info& type, const void* value) = 0;
  //! Writes the name, " (", the type's name, ") : ", then the value.
  void print(std::ostream& os) const;
  //! Typed form of setValue.
  template <typename T>
  void setValue(const T& value) {
    setValue(typeid(T), &value);
  }
};

//! A read-only view of a record.
class IRecord {
 public:
  virtual ~IRecord() = default;
  //! The record's specification.
  virtual const RecordSpecification& specification() const = 0;
  //! The named field; throws FieldNotFound for a name that is not in the record.
  virtual const IField& operator[](const std::string& name) const = 0;
};

//! A record over a specification, every field at its type's default ("" / 0 / false).
class Record : public IRecord {
 public:
  explicit Record(const RecordSpecification& spec);
  //! Shares an immutable specification instead of copying it.
  explicit Record(std::shared_ptr<const RecordSpecification> spec);
  Record(const Record& other);
  Record& operator=(const Record& other);
  ~Record() override;

  const RecordSpecification& specification() const override { return *spec_; }
  const IField& operator[](const std::string& name) const override;
  //! The named field, writable; throws FieldNotFound for a name that is not in the record.
  IField& operator[](const std::string& name);
  //! The field at position i (REQUIRES: i < specification().size()).
  IField& field(std::size_t i);
  const IField& field(std::size_t i) const;

  using Value = std::variant<bool, std::int64_t, double, std::string>;
  //! The value a field of the given type holds until it is set ("" / 0 / false).
  static Value defaultValue(StorageType::TypeId type);
  //! Raw value at position i, as the storage layer reads and writes it.
  const Value& value(std::size_t i) const;
  //! Sets the raw value at position i; throws InvalidValue when it does not fit the field's type.
  void setRawValue(std::size_t i, Value value);

 private:
  friend struct detail::RecordAccess;
  // The values read for the fields in order, taken as they are (each checked as setRawValue
  // does); the fields past them keep their defaults, values past the fields are left out.
  Record(std::shared_ptr<const RecordSpecification> spec, std::vector<Value>&& values);

  class Field : public IField {
   public:
    explicit Field(const FieldSpecification* spec);
    Field(const FieldSpecification* spec, Value&& value);
    const std::string& name() const override { return spec_->name; }
    StorageType::TypeId storageType() const override { return spec_->type; }
    void printValue(std::ostream& os) const override;
    void setValue(const std::type_info& type, const void* value) override;
    void set(Value v);
    const Value& value() const { return value_; }

   private:
    const FieldSpecification* spec_;  // points into the record's shared specification
    Value value_;
  };
  std::shared_ptr<const RecordSpecification> spec_;  // shared by copies; fields point into it
  // A payload has one field more often than not: that one needs no allocation of its own.
  boost::container::small_vector<Field, 1> fields_;
};

}  // namespace cool
