// Folders and their objects. A folder holds objects, each valid over [since, until) in one
// channel, with a payload record. Handles share the database connection; a handle may be used
// from different threads one at a time.
#pragma once

#include <boost/shared_ptr.hpp>
#include <string>

#include "cool/ChannelSelection.h"
#include "cool/FolderSpecification.h"
#include "cool/Record.h"
#include "cool/Types.h"

namespace cool {

//! One stored object.
class IObject {
 public:
  virtual ~IObject() = default;
  virtual ValidityKey since() const = 0;
  virtual ValidityKey until() const = 0;
  virtual ChannelId channelId() const = 0;
  //! When the object was stored: UTC, ISO 8601 with microseconds ("2026-01-31T12:00:00.000000Z").
  virtual const std::string& insertionTime() const = 0;
  //! The payload record.
  virtual const IRecord& payload() const = 0;
};
using IObjectPtr = boost::shared_ptr<IObject>;

//! Walks the result of a browse, reading objects from the database as they are asked for.
class IObjectIterator {
 public:
  virtual ~IObjectIterator() = default;
  //! The next object, or an empty handle once every object was given (never an exception for that).
  virtual IObjectPtr next() = 0;
};
using IObjectIteratorPtr = boost::shared_ptr<IObjectIterator>;

class IFolder {
 public:
  virtual ~IFolder() = default;
  //! The folder's absolute path.
  virtual const std::string& fullPath() const = 0;
  //! The description given at creation.
  virtual const std::string& description() const = 0;
  //! The folder specification given at creation.
  virtual const FolderSpecification& folderSpecification() const = 0;
  //! The objects whose interval overlaps [since, until] in the selected channels, in the
  //! selection's order. Throws InvalidInterval for since > until, InvalidTag for a non-empty tag.
  virtual IObjectIteratorPtr browseObjects(ValidityKey since, ValidityKey until,
                                           const ChannelSelection& channels,
                                           const std::string& tag = "") = 0;
  //! Each selected channel's latest object (the one with the greatest since: in a single-version
  //! folder, the one valid from then on), in the selection's order; as cheap for a folder with a
  //! long history as for a new one.
  virtual IObjectIteratorPtr latestObjects(const ChannelSelection& channels) = 0;
  //! Stores one object durably, closing the channel's latest object at since when it reached
  //! further. Throws InvalidInterval, InvalidPayload, InvalidTag, InsertionIntoPast (since at or
  //! before the latest since of the channel), ReadOnlyDatabase, DatabaseBusy; stores nothing then.
  virtual void storeObject(ValidityKey since, ValidityKey until, const IRecord& payload,
                           ChannelId channel, const std::string& tag = "") = 0;
};
using IFolderPtr = boost::shared_ptr<IFolder>;

}  // namespace cool
