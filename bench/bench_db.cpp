// The snapshot build and the durable store, each beside the same work done by hand with the
// sqlite3 C API on the same file. Prints its rows of the benchmark table (markdown) at the end.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <vector>

#include "Baseline.h"
#include "BenchData.h"
#include "Snapshot.h"
#include "cool/cool.h"

namespace {

const int kSizes[] = {1000, 10000, 100000};

void snapshot(benchmark::State& state) {
  auto db = cool::DatabaseSvcFactory::databaseService().openDatabase(
      bench::database(static_cast<int>(state.range(0))), false);
  bench::QuietStdout quiet;
  for (auto _ : state) getConditions(db);
}

// The same two lists by hand (Baseline.h), with the same console lines.
void snapshotBaseline(benchmark::State& state) {
  const std::string file = bench::databaseFile(static_cast<int>(state.range(0)));
  bench::QuietStdout quiet;
  for (auto _ : state) benchmark::DoNotOptimize(bench::baselineSnapshot(file, stdout));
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

// The same rows by hand (Baseline.h): close the latest object, insert the object and its
// value, one durable transaction each.
void storeBaseline(benchmark::State& state) {
  const std::string file = freshFile("store-raw.db");
  const std::string connect = "sqlite://;schema=" + file + ";dbname=BENCH";
  cool::FolderSpecification spec;
  spec.payloadSpecification().extend("data", cool::StorageType::String16M);
  cool::DatabaseSvcFactory::databaseService().createDatabase(connect)->createFolder("/Bench/store",
                                                                                    spec, "", true);
  bench::RawStore raw(file);
  const long long folder = raw.folder("/Bench/store");
  const std::string text = bench::payloadText(1);
  long long since = 0;
  for (auto _ : state) raw.store(folder, since++, text);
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
