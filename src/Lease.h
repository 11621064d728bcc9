// The server's lease on its database (cool/Lease.h): taken before the server serves and kept
// for its life, so that two servers of one name never both take commands, even when no broker
// links them. Commands wait while it is lost (a PostgreSQL session cut), and a server whose
// lease another took meanwhile ends.
#pragma once

#include <string>

namespace cond {

//! Takes the lease called name (the server's prefix and name) on the database at connect. A standby
//! waits for it, saying once who holds it; any other server throws std::runtime_error naming the
//! holder. readOnly: a database this server cannot write, whose lease file it may not be able to
//! make; it then serves without one (it stores nothing) and says so.
void takeLease(const std::string& connect, const std::string& name, bool standby, bool readOnly);
//! Called before each command (or batch) is stored: returns at once while the lease is held
//! (a round trip on PostgreSQL), waits while it is lost, ends the process with status 1 when
//! another server took it.
void holdLease();
//! True while the lease is lost and commands wait for it.
bool leaseLost();

}  // namespace cond
