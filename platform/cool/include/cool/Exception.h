// Errors of the conditions-database layer. Every failure is raised as a cool::Exception
// (or a subclass a caller may want to tell apart); messages say what failed and what to do.
#pragma once

#include <stdexcept>
#include <string>

#include "cool/Types.h"

namespace cool {

//! Base of every error this layer raises.
class Exception : public std::runtime_error {
 public:
  explicit Exception(const std::string& message) : std::runtime_error(message) {}
};

//! A connection string that cannot be understood (unknown backend or key, missing key).
class InvalidConnectionString : public Exception {
  using Exception::Exception;
};

//! A setting (COOL_* environment variable) that cannot be used.
class InvalidSetting : public Exception {
  using Exception::Exception;
};

//! The database file, or the named database in it, does not exist.
class DatabaseNotFound : public Exception {
  using Exception::Exception;
};

//! create-database on a name that already exists.
class DatabaseExists : public Exception {
  using Exception::Exception;
};

//! A failure that may pass: the same call, made again later, can succeed.
class TransientError : public Exception {
  using Exception::Exception;
};

//! Another process holds the database locked for longer than the busy timeout.
class DatabaseBusy : public TransientError {
  using TransientError::TransientError;
};

//! The storage cannot be written now: disk full, an I/O error, a lost connection to the
//! database server, or a database file deleted or replaced since it was opened.
class StorageUnavailable : public TransientError {
  using TransientError::TransientError;
};

//! A write through a handle opened read-only.
class ReadOnlyDatabase : public Exception {
  using Exception::Exception;
};

//! The storage engine failed for good (a corrupt file, an unknown schema version...).
class StorageError : public Exception {
  using Exception::Exception;
};

//! A node path that is not absolute, has an empty, "." or ".." component, or a forbidden character.
class InvalidPath : public Exception {
  using Exception::Exception;
};

//! No folder (or folder set) at the given path.
class NodeNotFound : public Exception {
  using Exception::Exception;
};

//! create-folder on a path that is already a node.
class NodeExists : public Exception {
  using Exception::Exception;
};

//! A folder specification, storage type or field name this layer does not support.
class UnsupportedSpecification : public Exception {
  using Exception::Exception;
};

//! A field name that is not in the record.
class FieldNotFound : public Exception {
  using Exception::Exception;
};

//! A value of the wrong C++ type for a field, or one beyond the field type's limit.
class InvalidValue : public Exception {
  using Exception::Exception;
};

//! A payload whose fields do not match the folder's payload specification.
class InvalidPayload : public Exception {
  using Exception::Exception;
};

//! A validity interval outside [ValidityKeyMin, ValidityKeyMax] or with since >= until.
class InvalidInterval : public Exception {
  using Exception::Exception;
};

//! A store whose since is at or before the since of the channel's latest object; both keys
//! travel with it, so that a caller can say them in its own units.
class InsertionIntoPast : public Exception {
 public:
  InsertionIntoPast(const std::string& message, ValidityKey since, ValidityKey latestSince)
      : Exception(message), since_(since), latestSince_(latestSince) {}
  //! The since of the refused store.
  ValidityKey since() const { return since_; }
  //! The since of the channel's latest object, at or after since().
  ValidityKey latestSince() const { return latestSince_; }

 private:
  ValidityKey since_, latestSince_;
};

//! A tag given to a single-version folder, which has no tags.
class InvalidTag : public Exception {
  using Exception::Exception;
};

}  // namespace cool
