// The snapshot build and the durable store, each beside the same work done by hand with the
// sqlite3 C API on the same file. Prints its rows of the benchmark table (markdown) at the end.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <vector>

#include "BenchData.h"
#include "conditions/Console.h"
#include "conditions/Snapshot.h"
#include "cool/cool.h"

namespace {

const int kSizes[] = {1000, 10000, 100000};

void snapshot(benchmark::State& state) {
  auto db = cool::DatabaseSvcFactory::databaseService().openDatabase(
      bench::database(static_cast<int>(state.range(0))), false);
  bench::QuietStdout quiet;
  for (auto _ : state) getConditions(db);
}

// The same two lists by hand: one query for the nodes and their first payloads, the same
// console lines, the same marker extraction, the same list layout.
void snapshotBaseline(benchmark::State& state) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(bench::databaseFile(static_cast<int>(state.range(0))).c_str(), &db,
                  SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* q = nullptr;
  sqlite3_prepare_v2(db,
                     "SELECT n.path, n.is_folder, (SELECT v.value FROM cool_objects o"
                     " JOIN cool_values v ON v.object_id = o.object_id AND v.position = 0"
                     " WHERE o.node_id = n.node_id ORDER BY o.channel, o.since LIMIT 1)"
                     " FROM cool_nodes n WHERE n.db_id = 1 ORDER BY n.path",
                     -1, &q, nullptr);
  bench::QuietStdout quiet;
  for (auto _ : state) {
    printLine("Conditions DB: ");
    std::string folderList, conditionList;
    while (sqlite3_step(q) == SQLITE_ROW) {
      const std::string path(reinterpret_cast<const char*>(sqlite3_column_text(q, 0)),
                             static_cast<std::size_t>(sqlite3_column_bytes(q, 0)));
      printLine("    NODE:" + path);
      if (path.compare(0, 18, "/DTD/structure.dtd") == 0) continue;
      folderList.append(path.c_str(), path.size() + 1);
      std::string name = "-";
      if (sqlite3_column_int(q, 1) == 1 && sqlite3_column_type(q, 2) != SQLITE_NULL) {
        name =
            conditionName(std::string_view(reinterpret_cast<const char*>(sqlite3_column_text(q, 2)),
                                           static_cast<std::size_t>(sqlite3_column_bytes(q, 2))));
      }
      conditionList.append(name.c_str(), name.size() + 1);
    }
    sqlite3_reset(q);
    auto folders = std::make_unique<char[]>(folderList.size());
    auto conditions = std::make_unique<char[]>(conditionList.size());
    folderList.copy(folders.get(), folderList.size());
    conditionList.copy(conditions.get(), conditionList.size());
    benchmark::DoNotOptimize(folders.get());
    benchmark::DoNotOptimize(conditions.get());
  }
  sqlite3_finalize(q);
  sqlite3_close(db);
}

std::string freshFile(const std::string& name) {
  const std::string file = std::filesystem::path(BENCH_DATA_DIR) / name;
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(file + suffix);
  return file;
}

void store(benchmark::State& state) {
  const std::string connect = "sqlite://;schema=" + freshFile("store.db") + ";dbname=BENCH";
  cool::FolderSpecification spec;
  spec.payloadSpecification().extend("data", cool::StorageType::String16M);
  auto folder = cool::DatabaseSvcFactory::databaseService().createDatabase(connect)->createFolder(
      "/Bench/store", spec, "", true);
  cool::Record record(spec.payloadSpecification());
  record["data"].setValue(bench::payloadText(1));
  cool::ValidityKey since = 0;
  for (auto _ : state) folder->storeObject(since++, cool::ValidityKeyMax, record, 0, "");
  state.SetItemsProcessed(state.iterations());
}

// The same rows by hand: close the latest object, insert the object and its value, one
// transaction each, with the journal and synchronous settings the layer uses.
void storeBaseline(benchmark::State& state) {
  const std::string file = freshFile("store-raw.db");
  const std::string connect = "sqlite://;schema=" + file + ";dbname=BENCH";
  cool::FolderSpecification spec;
  spec.payloadSpecification().extend("data", cool::StorageType::String16M);
  cool::DatabaseSvcFactory::databaseService().createDatabase(connect)->createFolder("/Bench/store",
                                                                                    spec, "", true);
  sqlite3* db = nullptr;
  sqlite3_open(file.c_str(), &db);
  sqlite3_exec(db, "PRAGMA synchronous = FULL", nullptr, nullptr, nullptr);
  sqlite3_stmt *latest, *close, *object, *value;
  sqlite3_prepare_v2(
      db,
      "SELECT object_id, since, until FROM cool_objects WHERE node_id = 3 AND channel = 0"
      " ORDER BY since DESC LIMIT 1",
      -1, &latest, nullptr);
  sqlite3_prepare_v2(db, "UPDATE cool_objects SET until = ?1 WHERE object_id = ?2", -1, &close,
                     nullptr);
  sqlite3_prepare_v2(db,
                     "INSERT INTO cool_objects(node_id, channel, since, until, inserted)"
                     " VALUES (3, 0, ?1, 9223372036854775807, '2026-01-01T00:00:00.000000Z')",
                     -1, &object, nullptr);
  sqlite3_prepare_v2(db, "INSERT INTO cool_values VALUES (?1, 0, ?2)", -1, &value, nullptr);
  const std::string text = bench::payloadText(1);
  sqlite3_int64 since = 0;
  for (auto _ : state) {
    sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    if (sqlite3_step(latest) == SQLITE_ROW) {
      const sqlite3_int64 id = sqlite3_column_int64(latest, 0);
      sqlite3_reset(latest);
      sqlite3_bind_int64(close, 1, since);
      sqlite3_bind_int64(close, 2, id);
      sqlite3_step(close);
      sqlite3_reset(close);
    }
    sqlite3_reset(latest);
    sqlite3_bind_int64(object, 1, since++);
    sqlite3_step(object);
    sqlite3_reset(object);
    sqlite3_bind_int64(value, 1, sqlite3_last_insert_rowid(db));
    sqlite3_bind_text(value, 2, text.c_str(), -1, SQLITE_STATIC);
    sqlite3_step(value);
    sqlite3_reset(value);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  }
  for (auto* s : {latest, close, object, value}) sqlite3_finalize(s);
  sqlite3_close(db);
  state.SetItemsProcessed(state.iterations());
}

// Keeps the figures of each run for the table, and shows the usual console report on stderr.
class TableReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      if (r.error_occurred || r.run_type != Run::RT_Iteration) continue;
      // Keyed by name and arguments, without run options such as min_time.
      const std::string name =
          r.run_name.function_name + (r.run_name.args.empty() ? "" : "/" + r.run_name.args);
      seconds[name] =
          r.GetAdjustedRealTime() / 1e9 * (r.time_unit == benchmark::kMillisecond ? 1e6 : 1.0);
      if (r.counters.count("items_per_second") != 0) rate[name] = r.counters.at("items_per_second");
    }
  }
  std::map<std::string, double> seconds, rate;
};

std::string ms(double s) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f ms", s * 1e3);
  return buf;
}

std::string num(double v, const char* fmt) {
  char buf[48];
  std::snprintf(buf, sizeof buf, fmt, v);
  return buf;
}

}  // namespace

int main(int argc, char** argv) {
  // At least 2 s a case, so that even the 100,000-folder builds are averaged over a few runs.
  for (int n : kSizes) {
    benchmark::RegisterBenchmark(("snapshot/" + std::to_string(n)).c_str(), snapshot)
        ->Arg(n)
        ->MinTime(2)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("snapshot_baseline/" + std::to_string(n)).c_str(),
                                 snapshotBaseline)
        ->Arg(n)
        ->MinTime(2)
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::RegisterBenchmark("store", store)->MinTime(2);
  benchmark::RegisterBenchmark("store_baseline", storeBaseline)->MinTime(2);
  for (int n : kSizes) bench::database(n);  // made before any timing

  benchmark::Initialize(&argc, argv);
  TableReporter reporter;
  reporter.SetOutputStream(&std::cerr);
  reporter.SetErrorStream(&std::cerr);
  benchmark::RunSpecifiedBenchmarks(&reporter);

  auto& t = reporter.seconds;
  for (int n : kSizes) {
    const std::string a = "snapshot/" + std::to_string(n) + "/" + std::to_string(n);
    const std::string b = "snapshot_baseline/" + std::to_string(n) + "/" + std::to_string(n);
    if (t.count(a) == 0 || t.count(b) == 0) continue;
    std::string scaling;
    const std::string prev = "snapshot/" + std::to_string(n / 10) + "/" + std::to_string(n / 10);
    if (n == 100000 && t.count(prev) != 0)
      scaling = "time(100k)/time(10k) = " + num(t[a] / t[prev], "%.1f");
    std::cout << "| snapshot build, " << n << " folders | " << ms(t[a]) << " | " << ms(t[b])
              << " | " << num(t[a] / t[b], "%.2f") << "x time | " << scaling << " |\n";
  }
  auto& r = reporter.rate;
  if (r.count("store") != 0 && r.count("store_baseline") != 0) {
    std::cout << "| durable store, one folder | " << num(r["store"], "%.0f stores/s") << " | "
              << num(r["store_baseline"], "%.0f stores/s") << " | "
              << num(r["store"] / r["store_baseline"], "%.2f") << "x rate | |\n";
  }
  return 0;
}
