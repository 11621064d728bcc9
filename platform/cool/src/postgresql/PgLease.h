// The PostgreSQL lease's side in every write of the process (PgLease.cpp): a commit is fenced by
// the lease, so that a server that lost it while a store was under way (frozen, then woken)
// cannot commit after another server took it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

namespace cool::detail::pg {

struct LeaseFence {
  std::int32_t lockClass = 0, key = 0;  // the lease's advisory lock
  //! The server process of the lease's session now (0 while it is lost).
  std::atomic<int> holderPid{0};
  //! The class of the second lock, taken shared by each fenced commit and once exclusive by a
  //! new holder: it waits for the commits of the previous holder's that were under way.
  std::int32_t drainClass() const { return lockClass + 1; }
};

//! The lease this process holds on PostgreSQL, if any.
std::shared_ptr<LeaseFence> processFence();

}  // namespace cool::detail::pg
