#include "conditions/Command.h"

#include <string>

#include "conditions/CommandPayload.h"
#include "conditions/Console.h"
#include "conditions/Snapshot.h"
#include "cool/FolderSpecification.h"
#include "cool/Record.h"

int newCond = 0;

Command::Command(boost::shared_ptr<cool::IDatabase> db)
    : DimCommand("COND_DB_COMMAND", "C:512;C"), db_(std::move(db)) {}

Command::~Command() = default;

void Command::commandHandler() {
  std::string why;
  const auto payload = cond::decodeCommandPayload(static_cast<const char*>(getData()),
                                                  static_cast<std::size_t>(getSize()), why);
  if (!payload) {
    printLine("... refused COND_DB_COMMAND: " + why);
    return;
  }
  const cool::ValidityKey since = payload->startKey();

  printLine("");
  printLine("... updating condition in FOLDER: " + payload->folder);
  printLine("");

  // A database error ends this command only; the server goes on serving.
  try {
    cool::FolderSpecification spec(static_cast<cool::FolderVersioning::Mode>(0));
    spec.payloadSpecification().extend("data", static_cast<cool::StorageType::TypeId>(13));

    cool::Record record(spec.payloadSpecification());
    record["data"].setValue(typeid(std::string), &payload->text);

    cool::IFolderPtr folder;
    if (db_->existsFolder(payload->folder)) {
      folder = db_->getFolder(payload->folder);
    } else {
      newCond = 1;
      folder = db_->createFolder(payload->folder, spec, "Test Folder <storage_type=7>", true);
    }

    folder->storeObject(since, cool::ValidityKeyMax, record, 0, "");

    if (newCond == 1) {
      getConditions(db_);
      newCond = 0;
    }
  } catch (const std::exception& e) {
    printLine(std::string("... update failed: ") + e.what());
  }
}
