// conditions_server: publishes a conditions database's folders and condition names on the
// network, and stores the conditions that clients send. One argument: the connection string.
#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>

#include "Command.h"
#include "Console.h"
#include "Follower.h"
#include "Snapshot.h"
#include "Status.h"
#include "conditions/Escape.h"
#include "conditions/Names.h"
#include "cool/DatabaseSvcFactory.h"
#include "dim/DimServer.h"

namespace {

// A start-up failure ends the process with the error's own message and status 1, not a core
// dump; nothing in the program catches it.
[[noreturn]] void reportAndExit() {
  std::string message = "unknown error";
  if (std::exception_ptr current = std::current_exception()) {
    try {
      std::rethrow_exception(current);
    } catch (const std::exception& e) {
      message = e.what();
    } catch (...) {
    }
  }
  std::cout.flush();
  std::cerr << message << std::endl;
  std::_Exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  std::set_terminate(reportAndExit);
  // One malloc arena for every thread: the rebuilds on the command thread then reuse the memory
  // the first snapshot (main thread) gave back, instead of growing a second heap of that size.
  // Buffers of a megabyte or more (the lists, the listing) are mapped on their own and given
  // back whole when freed; left to itself, malloc raises that threshold after the first such
  // free, and every rebuild leaves holes of a list's size in the heap.
  mallopt(M_ARENA_MAX, 1);
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  if (argc != 2) {
    printLine(std::string("usage: ") + (argc > 0 ? argv[0] : "") + " <connection string>");
    return 1;
  }
  int runNumber = 3;
  cool::IDatabaseSvc& dbSvc = cool::DatabaseSvcFactory::databaseService();
  boost::shared_ptr<cool::IDatabase> db = dbSvc.openDatabase(argv[1], false);
  const std::string connection = argv[1];
  cond::ServerStatus::instance().setDatabase(connection.substr(0, connection.find("://")),
                                             db->isReadOnly());
  cond::ServerStatus::instance().publishWithPresence();
  if (db->isReadOnly()) {
    printLine("Conditions DB: serving read-only, every command is refused: " +
              cond::escapedMessage(db->readOnlyReason()));
  }
  // A standby (DIM_STANDBY=1) waits here, its database open, and builds its snapshot once the
  // live server is gone, so that the lists hold what that one stored.
  DimServer::waitForName(cond::kServerName);
  getConditions(db);
  DimService runNumberService(cond::kRunNumberServiceName, runNumber);
  Command command(db);
  DimServer::start(cond::kServerName);
  printLine("");
  printLine("CONDITIONS DB INTERFACE ... DIM SERVER: START");
  printLine("");
  // Other writers' commits, followed from now on (the changes since the opening included).
  Follower follower(db, cool::Settings::fromEnv().follow);
  for (;;) pause();
}
