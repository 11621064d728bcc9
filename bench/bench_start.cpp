// What a user waits for, with whole processes: conditions_server started on a benchmark
// database, timed from process start until both lists are on the broker, beside the baseline
// process (snapshot_baseline: the same listing, payloads, marker rule, lists and console lines
// flushed per line, with the sqlite3 C API) on the same file; 200 commands that each create a
// folder; and the server's peak memory. Prints its rows of the benchmark table.
//   bench_start [--large]   (--large adds the 1,000,000-folder database)
#include <filesystem>
#include <iostream>
#include <map>
#include <thread>

#include "Baseline.h"
#include "BenchData.h"
#include "Whole.h"
#include "conditions/CommandPayload.h"
#include "dim/Client.h"
#include "support/Support.h"

using namespace bench;

namespace {

const std::string kBin = CONDITIONS_BIN_DIR;

struct Start {
  double seconds;
  double peak;  // MiB, the server's only
};

// One cold start of the server on file, until both lists of the expected sizes are published.
Start serverStart(const testing_support::Broker& broker, const std::string& file,
                  const BaselineLists& expected, const std::string& console, int run) {
  const std::string prefix = "cold" + std::to_string(run);
  ListWatcher lists(broker.port(), prefix);
  const auto t0 = Clock::now();
  Child server({kBin + "/conditions_server", "sqlite://;schema=" + file + ";dbname=BENCH"},
               environment({"DIM_BROKER=" + broker.address(), "DIM_TOPIC_PREFIX=" + prefix}),
               console);
  if (!lists.waitFor([&](const std::string& f, const std::string& c) {
        return f.size() == expected.folders.size() && c.size() == expected.conditions.size();
      })) {
    throw std::runtime_error("the server did not publish its lists");
  }
  const double s = seconds(Clock::now() - t0);
  return {s, peakMiB(server.pid())};
}

double baselineStart(const std::string& file, const std::string& console) {
  const auto t0 = Clock::now();
  Child baseline({kBin + "/snapshot_baseline", file}, environment({}), console);
  if (baseline.wait() != 0) throw std::runtime_error("the baseline failed");
  return seconds(Clock::now() - t0);
}

// The baseline's snapshot in this process, warm, with its console to a file.
double baselineRebuild(const std::string& file, const std::string& console, int runs) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    std::FILE* out = std::fopen(console.c_str(), "w");
    const auto t0 = Clock::now();
    baselineSnapshot(file, out);
    times.push_back(seconds(Clock::now() - t0));
    std::fclose(out);
  }
  return median(times);
}

}  // namespace

int main(int argc, char** argv) {
  const bool large = argc > 1 && std::string(argv[1]) == "--large";
  std::vector<int> sizes{1000, 10000, 100000};
  if (large) sizes.push_back(1000000);
  for (int n : sizes) database(n);  // made before any timing

  testing_support::TempDir dir;
  testing_support::Broker broker;
  const std::string console = dir.file("console");
  int run = 0;

  // Cold start, paired runs: the baseline, then the server.
  std::map<int, double> server, baseline;
  std::map<int, BaselineLists> lists;
  for (int n : sizes) {
    const std::string file = databaseFile(n);
    std::FILE* out = std::fopen(console.c_str(), "w");
    lists[n] = baselineSnapshot(file, out);  // warms the file's pages for both
    std::fclose(out);
    const int runs = n <= 10000 ? 9 : n <= 100000 ? 5 : 3;
    std::vector<double> s, b;
    for (int r = 0; r < runs; ++r) {
      b.push_back(baselineStart(file, console));
      s.push_back(serverStart(broker, file, lists[n], console, ++run).seconds);
    }
    server[n] = median(s);
    baseline[n] = median(b);
    std::cerr << "cold start " << n << ": server " << server[n] << " s, baseline " << baseline[n]
              << " s" << std::endl;
  }
  for (int n : sizes) {
    std::string growth;
    if (server.count(n / 10) != 0) {
      growth = "growth per 10x: " + fmt("%.1f", server[n] / server[n / 10]) + " (baseline " +
               fmt("%.1f", baseline[n] / baseline[n / 10]) + ")";
    }
    std::cout << "| cold start, " << n << " folders, until both lists are on the broker | "
              << fmt("%.1f ms", server[n] * 1e3) << " | " << fmt("%.1f ms", baseline[n] * 1e3)
              << " | " << fmt("%.2f", server[n] / baseline[n]) << "x time | " << growth << " |\n";
  }

  // 200 commands that each create a folder, and the memory around them.
  const double rtt = roundTrip(broker.port(), 200);
  for (int n : sizes) {
    if (n < 10000) continue;
    const std::string file = dir.file("copy.db");
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(file + suffix);
    std::filesystem::copy_file(databaseFile(n), file);
    const double rebuild = baselineRebuild(file, console, n >= 1000000 ? 3 : 5);
    const std::string prefix = "new" + std::to_string(n);
    ListWatcher watcher(broker.port(), prefix);
    Child srv({kBin + "/conditions_server", "sqlite://;schema=" + file + ";dbname=BENCH"},
              environment({"DIM_BROKER=" + broker.address(), "DIM_TOPIC_PREFIX=" + prefix}),
              console);
    watcher.waitFor([&](const std::string& f, const std::string& c) {
      return f.size() == lists[n].folders.size() && c.size() == lists[n].conditions.size();
    });
    const double startPeak = peakMiB(srv.pid());
    dim::Settings settings = dim::Settings::fromEnv();
    settings.host = "127.0.0.1";
    settings.port = broker.port();
    settings.topicPrefix = prefix;
    dim::Client client(settings);
    // At a million folders each rebuild takes seconds: 20 new folders show the memory's course.
    const int commands = n >= 1000000 ? 20 : 200;
    const auto t0 = Clock::now();
    for (int i = 0; i < commands; ++i) {
      client.send("COND_DB_COMMAND",
                  cond::encodeCommandPayload({1, "/New/F" + std::to_string(i), payloadText(i)}));
    }
    const std::string last =
        std::string(1, '\0') + "/New/F" + std::to_string(commands - 1) + std::string(1, '\0');
    watcher.waitFor([&](const std::string& f, const std::string& c) {
      return f.find(last) != std::string::npos && entries(f) == entries(c);
    });
    const double total = seconds(Clock::now() - t0);
    const double target = commands * (rebuild + rtt);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const double endPeak = peakMiB(srv.pid());
    double listMiB = 0;
    watcher.waitFor([&](const std::string& f, const std::string& c) {
      listMiB = static_cast<double>(f.size() + c.size()) / (1024 * 1024);
      return true;
    });
    const double startLists =
        static_cast<double>(lists[n].folders.size() + lists[n].conditions.size()) / (1024 * 1024);
    std::cout << "| " << commands << " new folders, " << n
              << " folders, until the last is listed | " << fmt("%.2f s", total) << " | "
              << commands << " x (rebuild " << fmt("%.1f ms", rebuild * 1e3) << " + round trip "
              << fmt("%.3f ms", rtt * 1e3) << ") = " << fmt("%.2f s", target) << " | "
              << fmt("%.2f", total / target) << "x time | |\n";
    if (n >= 100000) {
      std::cout << "| peak resident memory after start-up, " << n << " folders | "
                << fmt("%.1f MiB", startPeak) << " | lists " << fmt("%.1f MiB", startLists)
                << ": 3 x lists + 16 MiB = " << fmt("%.1f MiB", 3 * startLists + 16) << " | "
                << fmt("%.2f", startPeak / (3 * startLists + 16)) << "x bound | |\n";
      std::cout << "| peak resident memory after " << commands << " new folders, " << n
                << " folders | " << fmt("%.1f MiB", endPeak) << " | lists "
                << fmt("%.1f MiB", listMiB)
                << ": 3 x lists + 16 MiB = " << fmt("%.1f MiB", 3 * listMiB + 16) << " | "
                << fmt("%.2f", endPeak / (3 * listMiB + 16)) << "x bound | growth "
                << fmt("%.1f MiB", endPeak - startPeak) << " |\n";
    }
  }
  return 0;
}
