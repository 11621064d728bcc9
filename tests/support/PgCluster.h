// A private PostgreSQL cluster for the tests: initdb into a temporary folder, the server on a
// socket in that folder and on a free loopback port, run as the user postgres when the tests run
// as root. Local sockets trust the cluster's own users; the loopback port asks for the password
// kept in the cluster's pgpass file. Not thread-safe; use from the test's thread.
#pragma once

#include <memory>
#include <string>

#include "support/Support.h"

namespace testing_support {

class PgCluster {
 public:
  //! Makes and starts a new cluster; throws std::runtime_error with the server's log on failure.
  //! Unless durable, the server skips its disk flushes (nothing of a test run must survive it).
  explicit PgCluster(bool durable = false);
  //! Stops the cluster (when it is its own) and removes its folder.
  ~PgCluster();
  PgCluster(const PgCluster&) = delete;
  PgCluster& operator=(const PgCluster&) = delete;

  //! The cluster of this test run: the one the suite's CTest fixture started (see pg_cluster),
  //! or else one started for this process.
  static PgCluster& shared();
  //! Starts a cluster and writes where it is to stateFile, for other processes to attach.
  static void startShared(const std::string& stateFile);
  //! Stops the cluster of stateFile (not an error if there is none) and removes it.
  static void stopShared(const std::string& stateFile);

  const std::string& socketDir() const { return dir_; }
  int port() const { return port_; }
  //! The folder of the newest PostgreSQL's programs (Debian keeps them under
  //! /usr/lib/postgresql/<version>/bin); "" elsewhere, where they are on the PATH.
  static std::string binDir();
  //! The cluster's superuser.
  static const char* user() { return "postgres"; }
  //! A file in libpq's password-file format holding the superuser's password for the port.
  std::string passFile() const { return dir_ + "/pgpass"; }
  //! Runs SQL with psql over the socket, as the superuser, in the database postgres: rows as
  //! unaligned lines, fields separated by '|'. With schema, SQL runs on that search path.
  Result psql(const std::string& sql, const std::string& schema = "") const;
  //! The psql command line for this cluster (extra arguments may follow).
  std::vector<std::string> psqlArgs() const;
  //! A schema name not used before in this run.
  static std::string uniqueSchema();

  // A cluster of the test's own (not the shared one) may be stopped, started and copied.

  //! Stops the server with pg_ctl's mode ("immediate": as a crash).
  void stop(const std::string& mode);
  //! Starts the stopped server again on its port.
  void restart();
  //! A streaming replica of this running cluster (pg_basebackup -R), started as a hot standby
  //! on a port of its own.
  std::unique_ptr<PgCluster> standby() const;
  //! Promotes a standby to a primary (pg_ctl promote), waiting until it takes writes.
  void promote();
  //! A connection string of a conditions database on this cluster's socket.
  std::string connect(const std::string& schema, const std::string& dbname = "COND") const;

 private:
  struct Attach {};
  PgCluster(Attach, std::string dir, int port);
  struct Empty {};
  explicit PgCluster(Empty);
  void start(bool durable);
  void launch();  // pg_ctl start on port_, a few attempts

  std::string dir_;  // owned by the server's user; holds data/, the socket, the log
  int port_ = 0;
  bool own_ = true;  // stopped and removed at destruction
};

}  // namespace testing_support
