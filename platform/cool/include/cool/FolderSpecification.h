// What a folder is made of: its versioning mode and its payload specification.
#pragma once

#include "cool/Record.h"
#include "cool/Types.h"

namespace cool {

class FolderSpecification {
 public:
  explicit FolderSpecification(FolderVersioning::Mode mode = FolderVersioning::SINGLE_VERSION)
      : mode_(mode) {}
  //! The versioning mode.
  FolderVersioning::Mode versioningMode() const { return mode_; }
  //! The payload specification, to be extended with fields.
  RecordSpecification& payloadSpecification() { return payload_; }
  const RecordSpecification& payloadSpecification() const { return payload_; }

 private:
  FolderVersioning::Mode mode_;
  RecordSpecification payload_;
};

}  // namespace cool
