// A lease on a database: held by one process at a time, for as long as it lives, so that two
// servers of one name never both store what clients send, whatever the network between them
// does. PostgreSQL: an advisory lock on a session of the lease's own, on the server that takes
// writes. SQLite: a lock (fcntl) on a byte of the file "<database file>.lease" beside it.
#pragma once

#include <memory>
#include <string>

#include "cool/Exception.h"

namespace cool {

//! Another process holds the lease; the message names it.
class LeaseHeld : public Exception {
  using Exception::Exception;
};

class Lease {
 public:
  //! Takes the lease called name (a server name) on the database of connectString, without
  //! waiting. Throws LeaseHeld naming the holder, StorageUnavailable when the database server
  //! cannot be reached or the lease file cannot be made, InvalidConnectionString.
  static std::unique_ptr<Lease> take(const std::string& connectString, const std::string& name);
  virtual ~Lease() = default;

  //! True when the lease is still held, found with a round trip bounded to a few seconds on
  //! PostgreSQL. Once lost (the session dropped or cut), tries to take it again and says
  //! whether it did; throws LeaseHeld when another process took it meanwhile.
  virtual bool check() = 0;
  //! What the lease is, for messages ("advisory lock ... on the PostgreSQL server at ...").
  virtual std::string describe() const = 0;
};

}  // namespace cool
