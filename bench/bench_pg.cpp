// The PostgreSQL backend on a private cluster (durable, as a production server would be): the
// cold start (a new connection and the first snapshot) and the warm rebuild (a new snapshot on a
// handle open since its first) at 100,000 folders (and at 1,000,000 with --large), and the
// durable store, each beside the same work written by hand with libpq on the same server, in
// paired runs. Prints its rows of the benchmark table (markdown).
//   bench_pg [--large]
#include <benchmark/benchmark.h>
#include <libpq-fe.h>

#include <iostream>
#include <memory>
#include <stdexcept>
#include <vector>

#include <conditions/ConditionScanner.h>
#include "BenchData.h"
#include "Console.h"
#include "Snapshot.h"
#include "Whole.h"
#include "cool/cool.h"
#include "support/PgCluster.h"

namespace {

testing_support::PgCluster& cluster() {
  static testing_support::PgCluster c(true);
  return c;
}

std::string connect(const std::string& schema) {
  return "postgresql://" + cluster().socketDir() + ":" + std::to_string(cluster().port()) +
         ";schema=" + schema + ";dbname=BENCH;user=postgres";
}

// A raw libpq connection on the schema, for the baselines and the bulk load.
PGconn* raw(const std::string& schema) {
  const std::string port = std::to_string(cluster().port());
  const char* keys[] = {"host", "port", "user", "dbname", nullptr};
  const char* values[] = {cluster().socketDir().c_str(), port.c_str(), "postgres", "postgres",
                          nullptr};
  PGconn* c = PQconnectdbParams(keys, values, 0);
  if (PQstatus(c) != CONNECTION_OK) throw std::runtime_error(PQerrorMessage(c));
  PQclear(PQexec(c, ("SET search_path TO " + schema).c_str()));
  return c;
}

void exec(PGconn* c, const std::string& sql) {
  PGresult* r = PQexec(c, sql.c_str());
  const ExecStatusType st = PQresultStatus(r);
  PQclear(r);
  if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) {
    throw std::runtime_error(sql.substr(0, 60) + ": " + PQerrorMessage(c));
  }
}

// The schema of the snapshot database of that many folders.
std::string snapshotSchema(int folders) {
  return "snapshot_" + std::to_string(folders);
}

// Folders of one object each, 100 to a folder set, straight into the documented schema.
std::string snapshotDatabase(int folders) {
  {
    const std::string schema = snapshotSchema(folders);
    const std::string cs = connect(schema);
    cool::DatabaseSvcFactory::databaseService().createDatabase(cs);
    PGconn* c = raw(schema);
    exec(c, "BEGIN");
    exec(c,
         "INSERT INTO cool_nodes(db_id, path, parent_id, is_folder, description, created)"
         " VALUES (1, '/Conditions', 1, false, '', '2026-01-01T00:00:00.000000Z')");
    exec(c,
         "INSERT INTO cool_nodes(db_id, path, parent_id, is_folder, description, created)"
         " SELECT 1, '/Conditions/S' || s, 2, false, '', '2026-01-01T00:00:00.000000Z'"
         " FROM generate_series(0, " +
             std::to_string((folders - 1) / 100) + ") s");
    exec(c,
         "INSERT INTO cool_nodes(db_id, path, parent_id, is_folder, description, versioning,"
         " created) SELECT 1, p.path || '/F' || i, p.node_id, true, '', 0,"
         " '2026-01-01T00:00:00.000000Z' FROM generate_series(0, " +
             std::to_string(folders - 1) +
             ") i JOIN cool_nodes p ON p.path = '/Conditions/S' || (i / 100)");
    exec(c,
         "INSERT INTO cool_fields SELECT node_id, 0, 'data', 13 FROM cool_nodes WHERE is_folder");
    exec(c,
         "INSERT INTO cool_objects(node_id, channel, since, until, inserted) SELECT node_id, 0,"
         " 0, 9223372036854775807, '2026-01-01T00:00:00.000000Z' FROM cool_nodes WHERE is_folder");
    exec(c,
         "INSERT INTO cool_values(object_id, position, text_value) SELECT o.object_id, 0,"
         " convert_to('<condition name=\"Cond' || substr(n.path, strpos(n.path, '/F') + 2) ||"
         " '\"><param name=\"offset\" type=\"double\">0.1 0.2 0.3</param></condition>', 'UTF8')"
         " FROM cool_objects o JOIN cool_nodes n USING (node_id)");
    exec(c, "COMMIT");
    exec(c, "VACUUM ANALYZE");
    PQfinish(c);
    return cs;
  }
}

// One cold start: a new connection and the first snapshot.
void coldStart(const std::string& cs) {
  getConditions(cool::DatabaseSvcFactory::databaseService().openDatabase(cs, false));
}

// The same walk by hand on an open connection: one query for the nodes and their first
// payloads (binary, all rows at once), the same console lines, marker extraction and list layout.
void baselineWalk(PGconn* c) {
  printLine("Conditions DB: ");
  PGresult* r = PQexecParams(c,
                             "SELECT n.path, n.is_folder, (SELECT v.text_value FROM cool_objects o"
                             " JOIN cool_values v ON v.object_id = o.object_id AND v.position = 0"
                             " WHERE o.node_id = n.node_id ORDER BY o.channel, o.since LIMIT 1)"
                             " FROM cool_nodes n WHERE n.db_id = 1 ORDER BY n.path",
                             0, nullptr, nullptr, nullptr, nullptr, 1);
  std::string folderList, conditionList;
  for (int i = 0; i < PQntuples(r); ++i) {
    const std::string path(PQgetvalue(r, i, 0), static_cast<std::size_t>(PQgetlength(r, i, 0)));
    printLine("    NODE:" + path);
    if (path.compare(0, 18, "/DTD/structure.dtd") == 0) continue;
    folderList.append(path.c_str(), path.size() + 1);
    std::string name = "-";
    if (PQgetvalue(r, i, 1)[0] == 1 && !PQgetisnull(r, i, 2)) {
      name = conditionName(
          std::string_view(PQgetvalue(r, i, 2), static_cast<std::size_t>(PQgetlength(r, i, 2))));
    }
    conditionList.append(name.c_str(), name.size() + 1);
  }
  PQclear(r);
  auto folders = std::make_unique<char[]>(folderList.size());
  auto conditions = std::make_unique<char[]>(conditionList.size());
  folderList.copy(folders.get(), folderList.size());
  conditionList.copy(conditions.get(), conditionList.size());
  benchmark::DoNotOptimize(folders.get());
  benchmark::DoNotOptimize(conditions.get());
}

// The cold start by hand: connect, then the walk.
void coldStartBaseline(const std::string& schema) {
  PGconn* c = raw(schema);
  baselineWalk(c);
  PQfinish(c);
}

// One folder for the stores, made once.
void storeFolder(const std::string& schema) {
  cool::FolderSpecification spec;
  spec.payloadSpecification().extend("data", cool::StorageType::String16M);
  try {
    cool::DatabaseSvcFactory::databaseService()
        .createDatabase(connect(schema))
        ->createFolder("/Bench/store", spec, "", true);
  } catch (const cool::DatabaseExists&) {
  }
}

// Durable stores through the layer, one after the other.
class Stores {
 public:
  Stores() : folder_(open()), record_(folder_->folderSpecification().payloadSpecification()) {
    record_["data"].setValue(bench::payloadText(1));
  }
  void run(int n) {
    for (int i = 0; i < n; ++i)
      folder_->storeObject(since_++, cool::ValidityKeyMax, record_, 0, "");
  }

 private:
  static cool::IFolderPtr open() {
    storeFolder("store");
    return cool::DatabaseSvcFactory::databaseService()
        .openDatabase(connect("store"), false)
        ->getFolder("/Bench/store");
  }
  cool::IFolderPtr folder_;
  cool::Record record_;
  cool::ValidityKey since_ = 0;
};

// The same rows by hand, with the same guarantee: lock the folder, close its latest object,
// insert the object and its value, one durable transaction each.
class StoresBaseline {
 public:
  StoresBaseline() : c_(open()), text_(bench::payloadText(1)) {
    prepare("lock", "SELECT 1 FROM cool_nodes WHERE node_id = 3 FOR NO KEY UPDATE");
    prepare("latest",
            "SELECT object_id FROM cool_objects WHERE node_id = 3 AND channel = 0"
            " ORDER BY since DESC LIMIT 1");
    prepare("close", "UPDATE cool_objects SET until = $1::bigint WHERE object_id = $2::bigint");
    prepare("object",
            "INSERT INTO cool_objects(node_id, channel, since, until, inserted)"
            " VALUES (3, 0, $1::bigint, 9223372036854775807, '2026-01-01T00:00:00.000000Z')"
            " RETURNING object_id");
    prepare("value",
            "INSERT INTO cool_values(object_id, position, text_value)"
            " VALUES ($1::bigint, 0, convert_to($2, 'UTF8'))");
  }
  ~StoresBaseline() { PQfinish(c_); }
  void run(int n) {
    for (int i = 0; i < n; ++i) {
      exec(c_, "BEGIN");
      PQclear(PQexecPrepared(c_, "lock", 0, nullptr, nullptr, nullptr, 0));
      PGresult* latest = PQexecPrepared(c_, "latest", 0, nullptr, nullptr, nullptr, 0);
      const std::string s = std::to_string(since_++);
      if (PQntuples(latest) == 1) {
        const char* args[] = {s.c_str(), PQgetvalue(latest, 0, 0)};
        PQclear(PQexecPrepared(c_, "close", 2, args, nullptr, nullptr, 0));
      }
      PQclear(latest);
      const char* objectArgs[] = {s.c_str()};
      PGresult* object = PQexecPrepared(c_, "object", 1, objectArgs, nullptr, nullptr, 0);
      const char* valueArgs[] = {PQgetvalue(object, 0, 0), text_.c_str()};
      PQclear(PQexecPrepared(c_, "value", 2, valueArgs, nullptr, nullptr, 0));
      PQclear(object);
      exec(c_, "COMMIT");
    }
  }

 private:
  static PGconn* open() {
    storeFolder("store_raw");
    return raw("store_raw");
  }
  void prepare(const char* name, const char* sql) { PQclear(PQprepare(c_, name, sql, 0, nullptr)); }
  PGconn* c_;
  std::string text_;
  long long since_ = 0;
};

// Times f.
template <typename F>
double timed(F&& f) {
  const auto t0 = bench::Clock::now();
  f();
  return bench::seconds(bench::Clock::now() - t0);
}

// Paired runs on a shared machine: each round times both sides back to back, the side that
// goes first alternating, so that load which comes and goes falls on both. The figures are the
// medians of each side; the ratio is theirs.
struct Paired {
  std::vector<double> ours, baseline;
  template <typename A, typename B>
  void round(int i, A&& a, B&& b) {
    if (i % 2 == 0) {
      ours.push_back(timed(a));
      baseline.push_back(timed(b));
    } else {
      baseline.push_back(timed(b));
      ours.push_back(timed(a));
    }
  }
  //! The median of the per-round ratios ours / baseline, for the log.
  double pairRatio() const {
    std::vector<double> r;
    for (std::size_t i = 0; i < ours.size(); ++i) r.push_back(ours[i] / baseline[i]);
    return bench::median(r);
  }
  //! Logs the figures and prints the row of the case what at that many folders.
  void print(const std::string& what, int folders) const {
    const double a = bench::median(ours), b = bench::median(baseline);
    std::cerr << what << ", " << folders << " folders: " << a * 1e3 << " ms, baseline " << b * 1e3
              << " ms; median of the paired ratios " << pairRatio() << std::endl;
    std::cout << "| " << what << ", " << folders << " folders, " << ours.size() << " pairs | "
              << bench::fmt("%.1f ms", a * 1e3) << " | " << bench::fmt("%.1f ms", b * 1e3) << " | "
              << bench::fmt("%.2f", a / b) << "x time (pairs " << bench::fmt("%.2f", pairRatio())
              << ") | |" << std::endl;
  }
};

}  // namespace

int main(int argc, char** argv) {
  const bool large = argc > 1 && std::string(argv[1]) == "--large";
  std::vector<int> sizes{100000};
  if (large) sizes.push_back(1000000);
  const int storeRounds = 15, storesPerRound = 400;

  for (int folders : sizes) {
    const std::string cs = snapshotDatabase(folders);  // made before any timing
    const std::string schema = snapshotSchema(folders);
    const int rounds = folders >= 1000000 ? 5 : 15;
    Paired cold, warm;
    {
      bench::QuietStdout quiet;
      coldStart(cs);  // warms the server's caches for both
      coldStartBaseline(schema);
      for (int i = 0; i < rounds; ++i) {
        cold.round(
            i, [&] { coldStart(cs); }, [&] { coldStartBaseline(schema); });
      }
      // A rebuild on a handle (a connection) open since its first walk, as the server makes on
      // a change it cannot apply in memory.
      const auto db = cool::DatabaseSvcFactory::databaseService().openDatabase(cs, false);
      getConditions(db);
      PGconn* c = raw(schema);
      baselineWalk(c);
      for (int i = 0; i < rounds; ++i) {
        warm.round(
            i, [&] { getConditions(db); }, [&] { baselineWalk(c); });
      }
      PQfinish(c);
    }
    cold.print("PostgreSQL cold start (connect, first snapshot)", folders);
    warm.print("PostgreSQL warm rebuild (open handle, new snapshot)", folders);
  }

  Paired stores;
  {
    Stores ours;
    StoresBaseline baseline;
    ours.run(storesPerRound / 4);  // the statements prepared, the pages in memory
    baseline.run(storesPerRound / 4);
    for (int i = 0; i < storeRounds; ++i) {
      stores.round(
          i, [&] { ours.run(storesPerRound); }, [&] { baseline.run(storesPerRound); });
    }
  }
  const double rateOurs = storesPerRound / bench::median(stores.ours),
               rateBase = storesPerRound / bench::median(stores.baseline);
  std::cerr << "stores: " << rateOurs << "/s, baseline " << rateBase
            << "/s; median of the paired rate ratios " << 1 / stores.pairRatio() << std::endl;
  std::cout << "| PostgreSQL durable store, one folder | " << bench::fmt("%.0f stores/s", rateOurs)
            << " | " << bench::fmt("%.0f stores/s", rateBase) << " | "
            << bench::fmt("%.2f", rateOurs / rateBase) << "x rate | |" << std::endl;
  return 0;
}
