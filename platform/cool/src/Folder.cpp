// The folder handle and the objects it reads: browses (a folder reached by a walk gives its
// first object from the walk), each channel's latest objects, and the store of one object under
// the single-version rule (a channel only grows forward, and a new object closes the latest one
// where it starts). Intervals, tags and payloads are checked here, before the backend is used.
#include <boost/enable_shared_from_this.hpp>
#include <boost/make_shared.hpp>

#include "Handles.h"
#include "Path.h"
#include "Session.h"
#include "cool/Exception.h"
#include "timestamp/Utc.h"

namespace cool::detail {

// Builds the payload of an object read from its values, moved in rather than set one by one.
struct RecordAccess {
  static Record make(std::shared_ptr<const RecordSpecification> spec,
                     std::vector<Record::Value>&& values) {
    return Record(std::move(spec), std::move(values));
  }
};

namespace {

using locks::MutexLock;

class Folder;

class Object : public IObject {
 public:
  // Takes row's insertion time and values.
  Object(ObjectRow&& row, std::shared_ptr<const RecordSpecification> spec)
      : since_(row.since),
        until_(row.until),
        channel_(row.channel),
        insertionTime_(std::move(row.insertionTime)),
        payload_(RecordAccess::make(std::move(spec), std::move(row.values))) {}
  ValidityKey since() const override { return since_; }
  ValidityKey until() const override { return until_; }
  ChannelId channelId() const override { return channel_; }
  const std::string& insertionTime() const override { return insertionTime_; }
  const IRecord& payload() const override { return payload_; }

 private:
  ValidityKey since_, until_;
  ChannelId channel_;
  std::string insertionTime_;
  Record payload_;
};

// Iterates a browse. A folder reached by a walk gives its first object from the walk; the
// objects after it, if asked for, are read from the database as it is now.
class ObjectIterator : public IObjectIterator {
 public:
  // Iterates a browse of folder, taking first (which is left empty). The iterator of a browse
  // answered from the walk lives in its folder's block (owner null: its handle shares the
  // folder's, see Folder), and so does the walk's object it gives; any other keeps the folder's
  // handle in owner.
  ObjectIterator(Folder& folder, boost::shared_ptr<const IFolder> owner, ValidityKey since,
                 ValidityKey until, ChannelSelection channels, FirstHint& first);

  IObjectPtr next() override;

 private:
  // The folder's payload specification, shared with the folder's row.
  std::shared_ptr<const RecordSpecification> payloadSpec() const {
    return {folder_.spec, &folder_.spec->payloadSpecification()};
  }

  Folder& block_;                           // the folder handle
  boost::shared_ptr<const IFolder> owner_;  // holds block_, unless the iterator lives in it
  Session& session_;
  const NodeRow& folder_;  // block_'s row
  ValidityKey since_, until_;
  ChannelSelection channels_;
  FirstHint first_;                                         // from the walk, until given
  std::optional<std::pair<ChannelId, ValidityKey>> given_;  // the walk's object, once given
  std::vector<ObjectRow> rest_;                             // the objects after it
  bool restRead_ = false;
  std::size_t next_ = 0;
  std::unique_ptr<ObjectCursor> cursor_;  // a browse not reached by a walk
  bool done_ = false;
  std::optional<Object> object_;  // the walk's object, given from the folder's block
};

void checkInterval(ValidityKey since, ValidityKey until, bool allowEqual) {
  const bool inRange =
      since >= ValidityKeyMin && until <= ValidityKeyMax && until >= ValidityKeyMin;
  if (!inRange || since > until || (!allowEqual && since == until)) {
    throw InvalidInterval("invalid validity interval [" + std::to_string(since) + ", " +
                          std::to_string(until) + "): keys must lie in [" +
                          std::to_string(ValidityKeyMin) + ", " + std::to_string(ValidityKeyMax) +
                          "] with since < until");
  }
}

void checkTag(const std::string& tag) {
  if (!tag.empty()) {
    throw InvalidTag("tag '" + printable(tag) +
                     "' given, but single-version folders have no tags: pass \"\"");
  }
}

std::string describe(const RecordSpecification& spec) {
  std::string out;
  for (std::size_t i = 0; i < spec.size(); ++i) {
    if (i > 0) out += ", ";
    out += spec[i].name + ":" + StorageType::name(spec[i].type);
  }
  return out.empty() ? "none" : out;
}

// A folder handle. A walk makes one per folder, browses it once and takes its first object: the
// iterator of that browse and that object live in the folder's own block (one allocation per
// folder), their handles sharing the folder's, so each keeps the others until the last is let go.
class Folder : public IFolder, public boost::enable_shared_from_this<Folder> {
 public:
  Folder(SessionPtr session, const NodeRow& row, std::shared_ptr<const std::string> readOnly)
      : session_(std::move(session)), row_(row), readOnly_(std::move(readOnly)) {}

  // Where the walk that found this folder puts its first object (Session::takeFirst).
  FirstHint& first() { return first_; }
  Session& session() const { return *session_; }
  const NodeRow& row() const { return row_; }

  const std::string& fullPath() const override { return row_.path; }
  const std::string& description() const override { return *row_.description; }
  const FolderSpecification& folderSpecification() const override { return *row_.spec; }

  IObjectIteratorPtr browseObjects(ValidityKey since, ValidityKey until,
                                   const ChannelSelection& channels,
                                   const std::string& tag) override {
    checkTag(tag);
    if (since > until) checkInterval(since, until, true);
    // The walk's first object answers only the browse it was read for, and only once.
    const bool whole = since == ValidityKeyMin && until == ValidityKeyMax &&
                       channels.allChannels() &&
                       channels.order() == ChannelSelection::channelBeforeSince;
    if (whole && first_.walk != 0) {
      // Read whole, with its objects, once the walk's first is given: no cursor stays open.
      browse_.emplace(*this, nullptr, since, until, channels, first_);
      return IObjectIteratorPtr(shared_from_this(), &*browse_);
    }
    FirstHint none;
    return boost::make_shared<ObjectIterator>(*this, shared_from_this(), since, until, channels,
                                              none);
  }

  IObjectIteratorPtr latestObjects(const ChannelSelection& channels) override;

  void storeObject(ValidityKey since, ValidityKey until, const IRecord& payload, ChannelId channel,
                   const std::string& tag) override {
    const NodeRow& row = row_;
    if (readOnly_ != nullptr) {
      throw ReadOnlyDatabase("cannot store into '" + row.path + "': " + *readOnly_);
    }
    checkInterval(since, until, false);
    checkTag(tag);
    const RecordSpecification& expected = row.spec->payloadSpecification();
    if (!(payload.specification() == expected)) {
      throw InvalidPayload("cannot store into '" + row.path + "': the payload's fields (" +
                           describe(payload.specification()) + ") differ from the folder's (" +
                           describe(expected) + ")");
    }
    const auto* record = dynamic_cast<const Record*>(&payload);
    if (record == nullptr) {
      // Only a Record gives its values without a lossy round trip through text.
      throw InvalidPayload("cannot store into '" + row.path +
                           "': the payload must be a cool::Record");
    }
    std::vector<Record::Value> values;
    values.reserve(expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) values.push_back(record->value(i));

    MutexLock lock(session_->mutex);
    session_->write([&](WriteTransaction& tx) {
      // The single-version rule: a channel only grows forward, and a new object closes the
      // latest one where it starts.
      if (const auto latest = tx.latestObject(row.id, channel)) {
        if (since <= latest->since) {
          throw InsertionIntoPast("cannot store into '" + row.path + "' channel " +
                                      std::to_string(channel) + " from key " +
                                      std::to_string(since) + ": its latest object starts at key " +
                                      std::to_string(latest->since) +
                                      ", and a single-version folder only grows forward",
                                  since, latest->since);
        }
        if (latest->until > since) tx.setUntil(latest->objectId, since);
      }
      tx.insertObject(row.id, channel, since, until,
                      timestamp::utcNow(timestamp::Precision::Microseconds), values);
      return true;
    });
  }

 private:
  SessionPtr session_;
  NodeRow row_;      // read by the folder's iterators, which keep the folder
  FirstHint first_;  // from the walk that found this folder, until browsed
  std::shared_ptr<const std::string> readOnly_;  // why it cannot be written, or null
  std::optional<ObjectIterator> browse_;         // the browse answered from the walk
};

ObjectIterator::ObjectIterator(Folder& folder, boost::shared_ptr<const IFolder> owner,
                               ValidityKey since, ValidityKey until, ChannelSelection channels,
                               FirstHint& first)
    : block_(folder),
      owner_(std::move(owner)),
      session_(folder.session()),
      folder_(folder.row()),
      since_(since),
      until_(until),
      channels_(channels),
      first_(std::move(first)) {
  first = FirstHint{};
  done_ = first_.known && !first_.row;  // the walk saw no object
}

IObjectPtr ObjectIterator::next() {
  if (done_) return {};
  if (first_.row) {
    // The walk's object: the iterator's own, given without the session.
    given_ = std::make_pair(first_.row->channel, first_.row->since);
    IObjectPtr object;
    if (owner_) {
      object = boost::make_shared<Object>(std::move(*first_.row), payloadSpec());
    } else {
      object_.emplace(std::move(*first_.row), payloadSpec());
      object = IObjectPtr(block_.shared_from_this(), &*object_);
    }
    first_.row.reset();
    return object;
  }
  MutexLock lock(session_.mutex);
  if (first_.walk != 0) {
    // Past the walk's first object, or a folder whose first object the walk could not tell:
    // the browse in the walk's state while it lasts.
    if (!restRead_) {
      rest_ = session_.browseRest(first_.walk, folder_, since_, until_, channels_, given_);
      restRead_ = true;
    }
    if (next_ < rest_.size()) {
      return boost::make_shared<Object>(std::move(rest_[next_++]), payloadSpec());
    }
    done_ = true;
    return {};
  }
  if (!cursor_) {
    session_.refuseInBatch("browse a folder");
    session_.endWalk();
    cursor_ = session_.backend().browse(folder_, since_, until_, channels_);
  }
  if (ObjectRow row; cursor_->next(row)) {
    return boost::make_shared<Object>(std::move(row), payloadSpec());
  }
  cursor_.reset();
  done_ = true;
  return {};
}

// Each channel's latest object of a folder, read when first asked for; keeps the folder.
class LatestIterator : public IObjectIterator {
 public:
  LatestIterator(boost::shared_ptr<Folder> folder, ChannelSelection channels)
      : folder_(std::move(folder)), channels_(channels) {}

  IObjectPtr next() override {
    Session& session = folder_->session();
    MutexLock lock(session.mutex);
    if (!cursor_) {
      session.refuseInBatch("browse a folder");
      session.endWalk();
      cursor_ = session.backend().latest(folder_->row(), channels_);
    }
    if (ObjectRow row; cursor_->next(row)) {
      const NodeRow& folder = folder_->row();
      return boost::make_shared<Object>(std::move(row),
                                        std::shared_ptr<const RecordSpecification>(
                                            folder.spec, &folder.spec->payloadSpecification()));
    }
    return {};
  }

 private:
  boost::shared_ptr<Folder> folder_;
  ChannelSelection channels_;
  std::unique_ptr<ObjectCursor> cursor_;
};

IObjectIteratorPtr Folder::latestObjects(const ChannelSelection& channels) {
  return boost::make_shared<LatestIterator>(shared_from_this(), channels);
}

}  // namespace

IFolderPtr folderHandle(SessionPtr session, const NodeRow& row,
                        std::shared_ptr<const std::string> writeRefusal, FirstHint first) {
  auto folder = boost::make_shared<Folder>(std::move(session), row, std::move(writeRefusal));
  folder->first() = std::move(first);
  return folder;
}

}  // namespace cool::detail
