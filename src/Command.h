// The condition update command "COND_DB_COMMAND": stores a payload text as a new object of a
// folder, creating the folder when needed and then republishing the snapshot. Handled on the
// publish/subscribe layer's command thread, one command at a time.
#pragma once

#include <boost/shared_ptr.hpp>

#include "cool/IDatabase.h"
#include "dim/DimServer.h"

// Set while a command has created a folder and not yet rebuilt the snapshot.
extern int newCond;

class Command : public DimCommand {
 public:
  //! Registers "COND_DB_COMMAND"; keeps a share of db for its whole life.
  explicit Command(boost::shared_ptr<cool::IDatabase> db);
  //! Handles one received command (layer's command thread).
  void commandHandler() override;
  ~Command() override;

 private:
  boost::shared_ptr<cool::IDatabase> db_;
};
