// The PostgreSQL backend's following of other writers: the change notices its triggers send
// (which node, which folder's objects), listened to where the server can; otherwise the
// server's log position, polled. They answer IDatabase::changes, and conddb upgrade adds the
// triggers to a schema made before them.
#include "PgHandle.h"

namespace cool::detail {

namespace {

using pg::Params;
using pg::Result;
using pg::Transaction;

// Change notices: each node or object inserted tells the sessions that LISTEN on the schema's
// channel ("cool_" and the md5 of the schema's name, as a channel name is at most 63 bytes)
// which node it was: "n<node id>" for a node, "o<node id>" for an object of that folder. A
// transaction's notices reach the listeners when it commits, once per distinct text.
const char* const kNotices[] = {
    "CREATE OR REPLACE FUNCTION cool_notify_change() RETURNS trigger LANGUAGE plpgsql AS $$"
    " BEGIN PERFORM pg_notify('cool_' || md5(TG_TABLE_SCHEMA), TG_ARGV[0] || NEW.node_id);"
    " RETURN NULL; END $$",
    "CREATE OR REPLACE TRIGGER cool_nodes_notify AFTER INSERT ON cool_nodes FOR EACH ROW"
    " EXECUTE FUNCTION cool_notify_change('n')",
    "CREATE OR REPLACE TRIGGER cool_objects_notify AFTER INSERT ON cool_objects FOR EACH ROW"
    " EXECUTE FUNCTION cool_notify_change('o')",
};

// Whether the schema has both notice triggers, whether the server is a standby, the channel
// name, and where the server's log is now (on a standby: how far it has replayed).
const char* const kFollowState =
    "SELECT pg_is_in_recovery(), (SELECT count(*) FROM pg_catalog.pg_trigger t"
    "   JOIN pg_catalog.pg_class c ON c.oid = t.tgrelid"
    "   JOIN pg_catalog.pg_namespace s ON s.oid = c.relnamespace"
    "   WHERE s.nspname = $1 AND t.tgname IN ('cool_nodes_notify', 'cool_objects_notify')) = 2,"
    " 'cool_' || md5($1), "
    "(CASE WHEN pg_is_in_recovery() THEN pg_last_wal_replay_lsn() ELSE pg_current_wal_lsn() END)"
    "::text";
const char* const kLogPosition =
    "SELECT (CASE WHEN pg_is_in_recovery() THEN pg_last_wal_replay_lsn()"
    " ELSE pg_current_wal_lsn() END)::text";
const char* const kPathsOf =
    "SELECT path FROM cool_nodes WHERE db_id = $1 AND node_id = ANY($2::int8[]) ORDER BY node_id";

// Whether a notice is one of this layer's ("n" or "o", then a node id).
bool isLayerNotice(const std::string& payload) {
  return payload.size() >= 2 && (payload[0] == 'n' || payload[0] == 'o') &&
         payload.find_first_not_of("0123456789", 1) == std::string::npos;
}

}  // namespace

void PgBackend::makeNotices() {
  for (const char* sql : kNotices) conn_.exec(sql, "creating the change notices");
}

ChangeSet PgBackend::changes() {
  return reading([&] { return changesNow(); });
}

std::vector<std::string> PgBackend::upgrade() {
  settle();
  if (follow_.listening || follow_.hasNotices) return {};
  Transaction t(conn_, "BEGIN");
  Params key;
  key.text("cool_create:" + schema_);
  conn_.run("SELECT pg_advisory_xact_lock(hashtext($1))", key, "waiting for another maker");
  makeNotices();
  t.commit();
  return {"added the change notices (triggers cool_nodes_notify and cool_objects_notify) to " +
          conn_.describeSchema()};
}

// On a new session: listens to the schema's change notices where the schema sends them and
// the server can listen (a standby cannot), else notes where the server's log is, to poll it.
void PgBackend::startFollowing() {
  Params p;
  p.text(schema_);
  const Result r = conn_.run(kFollowState, p, "looking up the change notices");
  follow_.generation = conn_.generation();
  follow_.hasNotices = r.integer(0, 1) != 0;
  follow_.listening = listen_ && r.integer(0, 0) == 0 && follow_.hasNotices;
  follow_.logPosition.assign(r.bytes(0, 3));
  if (follow_.listening) {
    conn_.exec("LISTEN " + conn_.quoteIdentifier(std::string(r.bytes(0, 2))),
               "listening to the change notices");
  }
}

ChangeSet PgBackend::changesNow() {
  ChangeSet out;
  if (conn_.generation() != follow_.generation) {
    // A new session: what was sent while none listened is lost, and the server may be
    // another (a promoted standby).
    out.unknown = follow_.generation != 0;
    startFollowing();
    return out;
  }
  if (!follow_.listening) {
    // Anything written to the server's log (or replayed by a standby) may be a change.
    const Result r = conn_.run(kLogPosition, Params(), "reading the log position");
    if (r.bytes(0, 0) != follow_.logPosition) {
      follow_.logPosition.assign(r.bytes(0, 0));
      out.unknown = true;
    }
    return out;
  }
  std::string nodes, folders;
  const int own = conn_.backendPid();
  for (const pg::Notification& n : conn_.notifications()) {
    // This session's own writes, and notices of others, are passed over.
    if (n.senderPid == own || !isLayerNotice(n.payload)) continue;
    std::string& ids = n.payload[0] == 'n' ? nodes : folders;
    ids += (ids.empty() ? "" : ",") + n.payload.substr(1);
  }
  auto paths = [&](const std::string& ids, std::vector<std::string>& into) {
    if (ids.empty()) return;
    Params q;
    q.int8(dbId_).text("{" + ids + "}");
    const Result r = conn_.run(kPathsOf, q, "reading what other writers changed");
    for (int i = 0; i < r.rows(); ++i) into.emplace_back(r.bytes(i, 0));
  };
  paths(nodes, out.nodes);
  paths(folders, out.folders);
  return out;
}

}  // namespace cool::detail
