// The server's settings: the network layer's, the database layer's and the program's own, read
// from the environment once, by main, checked there, and handed to the parts that use them
// (DimServer::start, the database's opening, the follower, the status, the object topics).
// Tests build one by hand, or read one from a table of variables, instead of setting the
// environment. A plain value: copy it freely; nothing here is shared between threads.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "Notify.h"
#include "Objects.h"
#include "Snapshot.h"
#include "cool/Settings.h"
#include "dim/Settings.h"

struct ServerConfig {
  //! A variable's value by name, null when it is not set: the process's environment or a table.
  using Environment = dim::Settings::Environment;

  dim::Settings network;    //!< DIM_*: the brokers, the login, the prefix, the presence, standby
  cool::Settings database;  //!< COOL_*: the lock wait, the listing's idle limit, the follow delay
  //! CONDITIONS_BATCH: the most waiting commands stored by one commit; 1 (one by one) by
  //! default, "auto" for DimCommand::kMostBatched
  std::size_t batchLimit = 1;
  //! CONDITIONS_READ_CONNECTIONS: reads served at once, each over a connection of its own; 4
  std::size_t readConnections = 4;
  //! CONDITIONS_OBJECTS, CONDITIONS_OBJECT_MAX_BYTES: which folders have object topics (all) and
  //! the most bytes of a text each carries (1 MiB)
  ObjectSettings objects;
  //! CONDITIONS_START_WAIT, seconds: how long the start waits for a broker or database not there
  //! yet; 0 (none) by default
  std::chrono::seconds startWait{0};
  //! CONDITIONS_REBUILD_CONSOLE: what a rebuild after the start prints; full by default
  RebuildConsole rebuildConsole = RebuildConsole::full;
  //! CONDITIONS_METRICS_FILE: the file rewritten with the counters; "" (none) by default
  std::string metricsFile;
  //! NOTIFY_SOCKET, WATCHDOG_USEC, WATCHDOG_PID: the service manager's socket and watchdog
  cond::NotifySettings notify;
  //! CONDITIONS_TEST_KILL_AT: where the server kills itself, read only in a build with
  //! CONDITIONS_FAULT_TESTS; "" (nowhere) otherwise
  std::string killAt;
  //! CONDITIONS_TEST_NO_LEASE=1: serves without the lease, so that a benchmark measures its cost;
  //! read only in a build with CONDITIONS_FAULT_TESTS; false (the lease held) otherwise
  bool withoutLease = false;

  //! Reads every setting from the process's environment; throws naming the first bad one
  //! (dim::ConfigError, cool::InvalidSetting or std::invalid_argument, in that order of reading).
  static ServerConfig fromEnv();
  //! As fromEnv(), with the variables read from environment instead of the process's.
  static ServerConfig fromEnv(const Environment& environment);
};
