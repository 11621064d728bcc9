// The lease on PostgreSQL: an advisory lock, per database and server name, held by a session
// of its own on the server that takes writes. The server frees it when that session ends: at
// once for a process that ends, within about 30 s (its keep-alives) for a host cut off. The
// holder sees a cut within about 5 s (a bounded round trip, libpq's TCP user timeout), well
// before anyone else can take the lock, and stops storing until it holds it again.
#include <libpq-fe.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "../ConnectionString.h"
#include "../Path.h"
#include "PgLease.h"
#include "PgTarget.h"
#include "cool/Lease.h"

namespace cool::detail {

std::uint64_t leaseHash(const std::string& text);

namespace {
std::mutex fenceMutex;
std::shared_ptr<pg::LeaseFence> fence;  // guarded by fenceMutex
}  // namespace

std::shared_ptr<pg::LeaseFence> pg::processFence() {
  const std::lock_guard lock(fenceMutex);
  return fence;
}

namespace {

// The lease's advisory lock keys: a fixed first key ("Cond") keeps them apart from other
// applications' locks in the same database; both positive, as pg_locks shows them as oids.
constexpr std::int32_t kLeaseClass = 0x436f6e64;
// How long a look at the session may take before it counts as lost.
constexpr std::chrono::seconds kRoundTrip{5};

std::string hostName() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "?";
  return buf;
}

std::string oneLine(const char* text) {
  std::string out;
  for (const char* p = text == nullptr ? "" : text; *p != '\0'; ++p) {
    out += (*p == '\n' || *p == '\t' || *p == '\r') ? ' ' : *p;
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

class PgLease final : public Lease {
 public:
  PgLease(pg::Target target, const std::string& schema, const std::string& dbname,
          const std::string& name)
      : target_(std::move(target)),
        key_(static_cast<std::int32_t>(leaseHash(schema + '\0' + dbname + '\0' + name) &
                                       0x7fffffff)),
        // What the holder's session is called in pg_stat_activity: how a refused server names it.
        self_(("conditions_server pid " + std::to_string(::getpid()) + " on " + hostName())
                  .substr(0, 63)) {
    what_ = "the lease (advisory lock " + std::to_string(kLeaseClass) + "," + std::to_string(key_) +
            " for schema '" + printable(schema) + "', database '" + printable(dbname) +
            "') on the " + target_.describe();
    if (!connect("read-write") && !connect("any")) {
      throw StorageUnavailable("cannot take " + what_ + ": " + failure_);
    }
    if (!lock()) {
      const std::string holder = holderName();
      drop();
      throw LeaseHeld(what_ + " is held by " + (holder.empty() ? "another session" : holder));
    }
    fence_->lockClass = kLeaseClass;
    fence_->key = key_;
    drain();
    const std::lock_guard lock(fenceMutex);
    fence = fence_;
  }
  ~PgLease() override {
    fence_->holderPid = 0;
    drop();
  }

  bool check() override {
    if (conn_ != nullptr && alive()) return writable_ || followPrimary();
    fence_->holderPid = 0;
    drop();
    if (!connect("read-write") && !connect("any")) return false;
    return take();
  }

  std::string describe() const override { return what_; }

 private:
  // Locks on the session just opened; false while the lock is not to be had for now: our own
  // cut-off session may still hold it until the server sees it gone, or its holder left between
  // the two looks.
  bool take() {
    if (lock()) {
      drain();
      return true;
    }
    const std::string holder = holderName();
    drop();
    if (holder.empty() || holder.find("'" + self_ + "'") != std::string::npos) return false;
    throw LeaseHeld(what_ + " was taken by " + holder);
  }

  // Held on a standby (no host of the list took writes when it was taken): commits are fenced on
  // the primary, so the lease must be there once a host takes writes again, or every store would
  // be refused for good. Looked at once a second: a standby promoted under the session keeps it;
  // otherwise the lease moves to a host that takes writes, if one answers. Whether it is held.
  bool followPrimary() {
    const auto now = std::chrono::steady_clock::now();
    if (now < nextLook_) return true;
    nextLook_ = now + std::chrono::seconds(1);
    PGresult* r = PQexec(conn_, "SELECT pg_is_in_recovery()");
    const bool promoted =
        PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) == 1 && PQgetvalue(r, 0, 0)[0] == 'f';
    PQclear(r);
    if (promoted) {
      writable_ = true;
      return true;
    }
    PGconn* standby = conn_;
    conn_ = nullptr;
    if (!connect("read-write")) {
      conn_ = standby;
      return true;
    }
    PQfinish(standby);
    fence_->holderPid = 0;
    return take();
  }

  bool connect(const char* targetSessionAttrs) {
    // Keywords, not a connection string: nothing in a value can add a setting of its own.
    std::vector<const char*> keys, values;
    auto set = [&](const char* key, const std::string& value) {
      if (value.empty()) return;
      keys.push_back(key);
      values.push_back(value.c_str());
    };
    const std::string attrs = targetSessionAttrs, timeout = "5", on = "1", idle = "5",
                      interval = "2", count = "3", userTimeout = "5000", encoding = "UTF8";
    set("host", target_.host);
    set("port", target_.port);
    set("user", target_.user);
    set("target_session_attrs", attrs);
    set("application_name", self_);
    set("client_encoding", encoding);
    set("connect_timeout", timeout);
    set("keepalives", on);
    set("keepalives_idle", idle);
    set("keepalives_interval", interval);
    set("keepalives_count", count);
    set("tcp_user_timeout", userTimeout);
    keys.push_back(nullptr);
    values.push_back(nullptr);
    conn_ = PQconnectdbParams(keys.data(), values.data(), 0);
    if (conn_ == nullptr || PQstatus(conn_) != CONNECTION_OK) {
      failure_ = oneLine(conn_ == nullptr ? "out of memory" : PQerrorMessage(conn_));
      drop();
      return false;
    }
    writable_ = attrs == "read-write";
    // The server's side of the cut: it frees the lock once this session's peer is gone for
    // about 30 s, long after the holder itself has stopped storing.
    PGresult* r = PQexec(conn_,
                         "SELECT set_config('tcp_keepalives_idle', '10', false),"
                         " set_config('tcp_keepalives_interval', '5', false),"
                         " set_config('tcp_keepalives_count', '4', false)");
    PQclear(r);
    return true;
  }

  void drop() {
    PQfinish(conn_);
    conn_ = nullptr;
  }

  // Held now: waits for the commits of a previous holder's that were past their fence (they
  // hold the drain lock shared until they end), then lets this process's commits through. Those
  // still under way after 2 s belong to a server that lost the lease while frozen or cut off:
  // their sessions are ended, which rolls them back.
  void drain() {
    const std::string k1 = std::to_string(kLeaseClass + 1), k2 = std::to_string(key_);
    const char* params[] = {k1.c_str(), k2.c_str()};
    PQclear(PQexec(conn_, "SELECT set_config('lock_timeout', '2s', false)"));
    for (int attempt = 0; attempt < 10; ++attempt) {
      PGresult* r = PQexecParams(conn_, "SELECT pg_advisory_lock($1::int4, $2::int4)", 2, nullptr,
                                 params, nullptr, nullptr, 0);
      const bool locked = PQresultStatus(r) == PGRES_TUPLES_OK;
      PQclear(r);
      if (locked) break;
      PQclear(PQexecParams(conn_,
                           "SELECT pg_terminate_backend(pid) FROM pg_locks WHERE locktype ="
                           " 'advisory' AND granted AND objsubid = 2 AND classid = $1::int4::oid"
                           " AND objid = $2::int4::oid AND pid <> pg_backend_pid()",
                           2, nullptr, params, nullptr, nullptr, 0));
    }
    PQclear(PQexecParams(conn_, "SELECT pg_advisory_unlock($1::int4, $2::int4)", 2, nullptr, params,
                         nullptr, nullptr, 0));
    PQclear(PQexec(conn_, "SELECT set_config('lock_timeout', '0', false)"));
    fence_->holderPid = PQbackendPID(conn_);
  }

  // One statement with the lease's two keys as text parameters.
  PGresult* run(const char* sql) {
    const std::string k1 = std::to_string(kLeaseClass), k2 = std::to_string(key_);
    const char* params[] = {k1.c_str(), k2.c_str()};
    return PQexecParams(conn_, sql, 2, nullptr, params, nullptr, nullptr, 0);
  }

  bool lock() {
    PGresult* r = run("SELECT pg_try_advisory_lock($1::int4, $2::int4)");
    const bool ok =
        PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) == 1 && PQgetvalue(r, 0, 0)[0] == 't';
    if (PQresultStatus(r) != PGRES_TUPLES_OK) failure_ = oneLine(PQerrorMessage(conn_));
    PQclear(r);
    return ok;
  }

  std::string holderName() {
    PGresult* r =
        run("SELECT a.application_name, a.pid FROM pg_locks l JOIN pg_stat_activity a"
            " ON a.pid = l.pid WHERE l.locktype = 'advisory' AND l.granted AND l.objsubid = 2"
            " AND l.classid = $1::int4::oid AND l.objid = $2::int4::oid"
            " AND l.database = (SELECT oid FROM pg_database WHERE datname = current_database())");
    std::string holder;  // none: the lock was freed meanwhile
    if (PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) > 0) {
      holder = "'" + printable(PQgetvalue(r, 0, 0)) + "' (its session's server process " +
               PQgetvalue(r, 0, 1) + ")";
    }
    PQclear(r);
    return holder;
  }

  // A round trip on the lease's session within kRoundTrip; false when it failed or took longer
  // (a server that hangs is no better than one cut off).
  bool alive() {
    if (PQstatus(conn_) != CONNECTION_OK || PQsendQuery(conn_, "SELECT 1") == 0) return false;
    const auto deadline = std::chrono::steady_clock::now() + kRoundTrip;
    bool ok = false;
    for (;;) {
      const int flushed = PQflush(conn_);
      if (flushed < 0) return false;
      if (flushed == 0 && PQconsumeInput(conn_) == 0) return false;
      while (flushed == 0 && PQisBusy(conn_) == 0) {
        PGresult* r = PQgetResult(conn_);
        if (r == nullptr) return ok;
        ok = PQresultStatus(r) == PGRES_TUPLES_OK;
        PQclear(r);
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{PQsocket(conn_), static_cast<short>(POLLIN | (flushed == 1 ? POLLOUT : 0)), 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) < 0) return false;
    }
  }

  pg::Target target_;
  std::int32_t key_;
  std::string self_, what_, failure_;
  PGconn* conn_ = nullptr;
  bool writable_ = false;  // conn_ is on a host that took writes when it connected
  std::chrono::steady_clock::time_point nextLook_;
  std::shared_ptr<pg::LeaseFence> fence_ = std::make_shared<pg::LeaseFence>();
};

}  // namespace

std::unique_ptr<Lease> takePgLease(const ConnectionString& cs, const std::string& name) {
  return std::make_unique<PgLease>(pg::parseTarget(cs), cs.required("schema"),
                                   cs.required("dbname"), name);
}

}  // namespace cool::detail
