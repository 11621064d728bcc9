// What a user waits for, with whole processes: conditions_server started on a benchmark
// database, timed from process start until both lists are on the broker, beside the baseline
// process (snapshot_baseline: the same listing, payloads, marker rule, lists and console lines
// flushed per line, with the sqlite3 C API) on the same file, in pairs taking turns, with the
// console to a file and to a pipe; the server's peak memory against its lists; and a storm of
// 100 commands that each create a folder. Prints its rows of the benchmark table.
//   bench_start [--large]   (--large adds the 1,000,000-folder database)
//   bench_start storm       (the storm's row only)
#include <algorithm>
#include <filesystem>
#include <fstream>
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

// The server's peak memory once its start is over (its console says so), on file.
double serverPeak(const testing_support::Broker& broker, const std::string& file,
                  const std::string& console, int run) {
  const std::string prefix = "peak" + std::to_string(run);
  Child server({kBin + "/conditions_server", "sqlite://;schema=" + file + ";dbname=BENCH"},
               environment({"DIM_BROKER=" + broker.address(), "DIM_TOPIC_PREFIX=" + prefix}),
               console);
  const auto deadline = Clock::now() + std::chrono::minutes(10);
  for (;;) {
    std::ifstream in(console);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (text.find("DIM SERVER: START") != std::string::npos) break;
    if (Clock::now() > deadline) throw std::runtime_error("the server did not start");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  return peakMiB(server.pid());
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
  const bool stormOnly = argc > 1 && std::string(argv[1]) == "storm";
  std::vector<int> sizes{1000, 10000, 100000};
  if (large) sizes.push_back(1000000);
  for (int n : sizes) database(n);  // made before any timing

  testing_support::TempDir dir;
  testing_support::Broker broker;
  const std::string console = dir.file("console");
  int run = 0;

  // Cold start, paired runs taking turns (the baseline, then the server), with both consoles to
  // a file, then with both to a pipe.
  std::map<int, BaselineLists> lists;
  for (int n : sizes) {
    const std::string file = databaseFile(n);
    std::FILE* out = std::fopen(console.c_str(), "w");
    lists[n] = baselineSnapshot(file, out);  // warms the file's pages for both
    std::fclose(out);
    if (stormOnly) continue;
    const int runs = n <= 10000 ? 9 : n <= 100000 ? 5 : 3;
    for (const bool toPipe : {false, true}) {
      const std::string where = toPipe ? Child::kToPipe : console;
      std::vector<double> s, b, ratio;
      for (int r = 0; r < runs; ++r) {
        b.push_back(baselineStart(file, where));
        const Start one = serverStart(broker, file, lists[n], where, ++run);
        s.push_back(one.seconds);
        ratio.push_back(s.back() / b.back());
      }
      const Spread sv = spread(s), bv = spread(b), rv = spread(ratio);
      std::cerr << "cold start " << n << (toPipe ? " (pipe)" : " (file)") << ": server "
                << sv.median << " s, baseline " << bv.median << " s" << std::endl;
      std::cout << "| cold start, " << n << " folders, console to "
                << (toPipe ? "a pipe" : "a file") << ", until both lists are on the broker, "
                << runs << " pairs | " << show("%.1f ms", sv, 1e3) << " | "
                << show("%.1f ms", bv, 1e3) << " | " << show("%.2f", rv) << "x time | |\n";
    }
  }

  // Peak memory once the start is over, against the lists it holds.
  for (int n : sizes) {
    if (n < 100000 || stormOnly) continue;
    std::vector<double> peaks;
    for (int r = 0; r < 3; ++r)
      peaks.push_back(serverPeak(broker, databaseFile(n), console, ++run));
    const double listMiB =
        static_cast<double>(lists[n].folders.size() + lists[n].conditions.size()) / (1024 * 1024);
    const Spread p = spread(peaks);
    std::cout << "| peak resident memory after start-up, " << n << " folders, 3 runs | "
              << show("%.1f MiB", p) << " | lists " << fmt("%.1f MiB", listMiB)
              << ": 2 x lists + 16 MiB = " << fmt("%.1f MiB", 2 * listMiB + 16) << " | "
              << fmt("%.2f", p.median / (2 * listMiB + 16)) << "x bound | |\n";
  }

  // A storm of 100 commands that each create a folder, at 10,000 folders: each makes the lists
  // wrong, so each costs a rebuild; against 100 of the baseline's rebuilds and round trips.
  {
    const int n = 10000, commands = 100;
    const double rtt = roundTrip(broker.port(), 200);
    std::vector<double> totals, targets, ratios;
    for (int r = 0; r < 3; ++r) {
      const std::string file = dir.file("copy.db");
      for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(file + suffix);
      std::filesystem::copy_file(databaseFile(n), file);
      const double rebuild = baselineRebuild(file, console, 5);
      const std::string prefix = "new" + std::to_string(++run);
      ListWatcher watcher(broker.port(), prefix);
      Child srv({kBin + "/conditions_server", "sqlite://;schema=" + file + ";dbname=BENCH"},
                environment({"DIM_BROKER=" + broker.address(), "DIM_TOPIC_PREFIX=" + prefix}),
                console);
      watcher.waitFor([&](const std::string& f, const std::string& c) {
        return f.size() == lists[n].folders.size() && c.size() == lists[n].conditions.size();
      });
      dim::Settings settings = dim::Settings::fromEnv();
      settings.host = "127.0.0.1";
      settings.port = broker.port();
      settings.topicPrefix = prefix;
      dim::Client client(settings);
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
      totals.push_back(seconds(Clock::now() - t0));
      targets.push_back(commands * (rebuild + rtt));
      ratios.push_back(totals.back() / targets.back());
    }
    std::cout << "| " << commands << " new folders, " << n
              << " folders, until the last is listed, 3 runs | " << show("%.2f s", spread(totals))
              << " | " << commands << " x (baseline rebuild + round trip "
              << fmt("%.3f ms", rtt * 1e3) << ") = " << show("%.2f s", spread(targets)) << " | "
              << show("%.2f", spread(ratios)) << "x time | |\n";
  }
  return 0;
}
