#include "conditions/Condition.h"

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
  handle->storeObject(since, cool::ValidityKeyMax, record, channel, "");
}

}  // namespace cond
