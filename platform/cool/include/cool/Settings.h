// How the layer uses its databases, beyond the connection string. Read once from the
// environment by fromEnv(); tests and tools may build one by hand.
#pragma once

#include <chrono>
#include <functional>

namespace cool {

struct Settings {
  //! A variable's value by name, null when it is not set: the process's environment or a table.
  using Environment = std::function<const char*(const char* name)>;

  //! COOL_BUSY_TIMEOUT_MS: how long a writer waits for another writer's lock before failing
  //! with DatabaseBusy; default 5000 ms, at most one hour.
  std::chrono::milliseconds busyTimeout{5000};
  //! COOL_SNAPSHOT_IDLE_MS: how long the read snapshot of a listing stays open while nobody
  //! walks it, so an abandoned walk cannot hold the database's history; default 1000 ms.
  std::chrono::milliseconds snapshotIdle{1000};
  //! COOL_FOLLOW_MS: how often a follower asks the database what other writers changed
  //! (IDatabase::changes); 0 turns following off; default 1000 ms. Above 0, a PostgreSQL handle
  //! listens to the change notices, which wait in memory until changes() reads them.
  std::chrono::milliseconds follow{1000};

  //! Reads the COOL_* environment variables; throws InvalidSetting naming a bad one.
  static Settings fromEnv();
  //! As fromEnv(), with the variables read from environment instead of the process's.
  static Settings fromEnv(const Environment& environment);
};

}  // namespace cool
