// The PostgreSQL backend on a private cluster (durable, as a production server would be): the
// cold start (a new connection and the first snapshot) at 100,000 folders and the durable store,
// each beside the same work written by hand with libpq on the same server. Prints its rows of the
// benchmark table (markdown) at the end.
#include <benchmark/benchmark.h>
#include <libpq-fe.h>

#include <cstdio>
#include <iostream>
#include <map>
#include <memory>
#include <stdexcept>

#include "BenchData.h"
#include "conditions/Console.h"
#include "conditions/Snapshot.h"
#include "cool/cool.h"
#include "support/PgCluster.h"

namespace {

const int kFolders = 100000;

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

// kFolders folders of one object each, 100 to a folder set, straight into the documented schema.
const std::string& snapshotDatabase() {
  static const std::string cs = [] {
    const std::string cs = connect("snapshot");
    cool::DatabaseSvcFactory::databaseService().createDatabase(cs);
    PGconn* c = raw("snapshot");
    exec(c, "BEGIN");
    exec(c,
         "INSERT INTO cool_nodes(db_id, path, parent_id, is_folder, description, created)"
         " VALUES (1, '/Conditions', 1, false, '', '2026-01-01T00:00:00.000000Z')");
    exec(c,
         "INSERT INTO cool_nodes(db_id, path, parent_id, is_folder, description, created)"
         " SELECT 1, '/Conditions/S' || s, 2, false, '', '2026-01-01T00:00:00.000000Z'"
         " FROM generate_series(0, " +
             std::to_string((kFolders - 1) / 100) + ") s");
    exec(c,
         "INSERT INTO cool_nodes(db_id, path, parent_id, is_folder, description, versioning,"
         " created) SELECT 1, p.path || '/F' || i, p.node_id, true, '', 0,"
         " '2026-01-01T00:00:00.000000Z' FROM generate_series(0, " +
             std::to_string(kFolders - 1) +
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
  }();
  return cs;
}

void coldStart(benchmark::State& state) {
  const std::string& cs = snapshotDatabase();
  bench::QuietStdout quiet;
  for (auto _ : state) {
    getConditions(cool::DatabaseSvcFactory::databaseService().openDatabase(cs, false));
  }
}

// The same by hand: connect, one query for the nodes and their first payloads (binary, all
// rows at once), the same console lines, marker extraction and list layout.
void coldStartBaseline(benchmark::State& state) {
  snapshotDatabase();
  bench::QuietStdout quiet;
  for (auto _ : state) {
    PGconn* c = raw("snapshot");
    printLine("Conditions DB: ");
    PGresult* r =
        PQexecParams(c,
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
    PQfinish(c);
  }
}

// One folder for the stores, made once (a benchmark's function runs several times).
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

void store(benchmark::State& state) {
  storeFolder("store");
  auto folder = cool::DatabaseSvcFactory::databaseService()
                    .openDatabase(connect("store"), false)
                    ->getFolder("/Bench/store");
  cool::Record record(folder->folderSpecification().payloadSpecification());
  record["data"].setValue(bench::payloadText(1));
  static cool::ValidityKey since = 0;
  for (auto _ : state) folder->storeObject(since++, cool::ValidityKeyMax, record, 0, "");
  state.SetItemsProcessed(state.iterations());
}

// The same rows by hand, with the same guarantee: lock the folder, close its latest object,
// insert the object and its value, one durable transaction each.
void storeBaseline(benchmark::State& state) {
  storeFolder("store_raw");
  PGconn* c = raw("store_raw");
  auto prepare = [&](const char* name, const char* sql) {
    PQclear(PQprepare(c, name, sql, 0, nullptr));
  };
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
  const std::string text = bench::payloadText(1);
  static long long since = 0;
  for (auto _ : state) {
    exec(c, "BEGIN");
    PQclear(PQexecPrepared(c, "lock", 0, nullptr, nullptr, nullptr, 0));
    PGresult* latest = PQexecPrepared(c, "latest", 0, nullptr, nullptr, nullptr, 0);
    const std::string s = std::to_string(since++);
    if (PQntuples(latest) == 1) {
      const char* args[] = {s.c_str(), PQgetvalue(latest, 0, 0)};
      PQclear(PQexecPrepared(c, "close", 2, args, nullptr, nullptr, 0));
    }
    PQclear(latest);
    const char* objectArgs[] = {s.c_str()};
    PGresult* object = PQexecPrepared(c, "object", 1, objectArgs, nullptr, nullptr, 0);
    const char* valueArgs[] = {PQgetvalue(object, 0, 0), text.c_str()};
    PQclear(PQexecPrepared(c, "value", 2, valueArgs, nullptr, nullptr, 0));
    PQclear(object);
    exec(c, "COMMIT");
  }
  PQfinish(c);
  state.SetItemsProcessed(state.iterations());
}

class TableReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      if (r.error_occurred || r.run_type != Run::RT_Iteration) continue;
      const std::string name = r.run_name.function_name;
      seconds[name] =
          r.GetAdjustedRealTime() / 1e9 * (r.time_unit == benchmark::kMillisecond ? 1e6 : 1.0);
      if (r.counters.count("items_per_second") != 0) rate[name] = r.counters.at("items_per_second");
    }
  }
  std::map<std::string, double> seconds, rate;
};

std::string num(double v, const char* fmt) {
  char buf[48];
  std::snprintf(buf, sizeof buf, fmt, v);
  return buf;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::RegisterBenchmark("pg_cold_start", coldStart)
      ->MinTime(3)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("pg_cold_start_baseline", coldStartBaseline)
      ->MinTime(3)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("pg_store", store)->MinTime(3);
  benchmark::RegisterBenchmark("pg_store_baseline", storeBaseline)->MinTime(3);
  snapshotDatabase();  // made before any timing

  benchmark::Initialize(&argc, argv);
  TableReporter reporter;
  reporter.SetOutputStream(&std::cerr);
  reporter.SetErrorStream(&std::cerr);
  benchmark::RunSpecifiedBenchmarks(&reporter);

  auto& t = reporter.seconds;
  if (t.count("pg_cold_start") != 0 && t.count("pg_cold_start_baseline") != 0) {
    std::cout << "| PostgreSQL cold start (connect, first snapshot), " << kFolders << " folders | "
              << num(t["pg_cold_start"] * 1e3, "%.1f ms") << " | "
              << num(t["pg_cold_start_baseline"] * 1e3, "%.1f ms") << " | "
              << num(t["pg_cold_start"] / t["pg_cold_start_baseline"], "%.2f") << "x time | |\n";
  }
  auto& r = reporter.rate;
  if (r.count("pg_store") != 0 && r.count("pg_store_baseline") != 0) {
    std::cout << "| PostgreSQL durable store, one folder | " << num(r["pg_store"], "%.0f stores/s")
              << " | " << num(r["pg_store_baseline"], "%.0f stores/s") << " | "
              << num(r["pg_store"] / r["pg_store_baseline"], "%.2f") << "x rate | |\n";
  }
  return 0;
}
