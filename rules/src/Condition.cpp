#include "conditions/Condition.h"

#include <sstream>

#include "cool/ChannelSelection.h"
#include "cool/Exception.h"
#include "cool/Record.h"

namespace cond {

void storeCondition(cool::IDatabase& db, const std::string& folder, cool::ValidityKey since,
                    const std::string& text, const CreationHook& onCreate,
                    cool::ChannelId channel) {
  cool::FolderSpecification spec(cool::FolderVersioning::SINGLE_VERSION);
  spec.payloadSpecification().extend(kDataField, kDataType);

  cool::Record record(spec.payloadSpecification());
  record[kDataField].setValue(text);  // checks the size before anything is written

  cool::IFolderPtr handle;
  if (db.existsFolder(folder)) {
    handle = db.getFolder(folder);
  } else {
    if (onCreate) onCreate(true);
    try {
      handle = db.createFolder(folder, spec, kFolderDescription, true);
    } catch (const cool::NodeExists&) {
      // Another writer made it between the check and the creation: store into theirs.
      if (!db.existsFolder(folder)) throw;
      if (onCreate) onCreate(false);
      handle = db.getFolder(folder);
    }
  }
  try {
    handle->storeObject(since, cool::ValidityKeyMax, record, channel, "");
  } catch (const cool::InsertionIntoPast& e) {
    // The layer speaks keys only; a writer of starts reads both.
    throw cool::InsertionIntoPast(
        "cannot store into '" + folder + "' channel " + std::to_string(channel) + " from " +
            describeKey(since) + ": its latest object is from " + describeKey(e.latestSince()) +
            ", and a single-version folder only grows forward",
        e.since(), e.latestSince());
  } catch (const cool::InvalidInterval& e) {
    if (since >= cool::ValidityKeyMin) throw;
    throw cool::InvalidInterval(std::string(e.what()) + ": " + describeKey(since) +
                                " lies before the first key, 0");
  }
}

bool holdsLatest(cool::IDatabase& db, const std::string& folder, cool::ValidityKey since,
                 const std::string& text, bool latestOnly, cool::ChannelId channel) {
  if (!db.existsFolder(folder)) return false;
  const cool::IObjectIteratorPtr objects = db.getFolder(folder)->browseObjects(
      since, cool::ValidityKeyMax, cool::ChannelSelection(channel), "");
  cool::IObjectPtr found;
  // Objects come by since: one ending where since begins may come first; any after it means
  // that the object at since is not the latest.
  while (const cool::IObjectPtr object = objects->next()) {
    if (object->since() < since) continue;
    if (object->since() > since || found) {
      if (latestOnly || !found) return false;
      break;
    }
    found = object;
  }
  if (!found) return false;
  const cool::IRecord& payload = found->payload();
  const auto& spec = payload.specification();
  const std::size_t field = spec.index(kDataField);
  if (field == spec.size() || !cool::StorageType::isString(spec[field].type)) return false;
  std::ostringstream stored;
  payload[kDataField].printValue(stored);
  return stored.view() == text;
}

}  // namespace cond
