// Entry point of the layer: the process-wide database service, which opens and creates
// databases from connection strings "<backend>://<host>;key=value;...". The backends:
//   sqlite://;schema=<path of the file>;dbname=<NAME>
//   postgresql://<host>[:<port>];schema=<SCHEMA>;dbname=<NAME>[;user=<USER>]
// (keys in any order). The service is thread-safe.
#pragma once

#include <string>
#include <vector>

#include "cool/IDatabase.h"
#include "cool/Settings.h"

namespace cool {

class IDatabaseSvc {
 public:
  virtual ~IDatabaseSvc() = default;
  //! Opens an existing database; never creates anything. Throws InvalidConnectionString or
  //! DatabaseNotFound. A read-only handle refuses every write with ReadOnlyDatabase.
  virtual IDatabasePtr openDatabase(const std::string& connectString, bool readOnly) = 0;
  //! As above, with the settings given instead of read from the environment.
  virtual IDatabasePtr openDatabase(const std::string& connectString, bool readOnly,
                                    const Settings& settings) = 0;
  //! Creates the file when needed and the named database in it, with its root folder set "/".
  //! Throws DatabaseExists when the name is taken.
  virtual IDatabasePtr createDatabase(const std::string& connectString) = 0;
  //! Brings an existing database's schema up to what this build makes (on PostgreSQL, the
  //! change notices that let other servers follow it); what was done, one line each, nothing
  //! when there was nothing to do. Throws as openDatabase does.
  virtual std::vector<std::string> upgradeDatabase(const std::string& connectString) = 0;
};

class DatabaseSvcFactory {
 public:
  //! The process-wide database service.
  static IDatabaseSvc& databaseService();
};

}  // namespace cool
