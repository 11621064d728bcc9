// The network path with whole processes: a private mosquitto, conditions_server on a copy of a
// benchmark database, and clients. Prints its rows of the benchmark table (markdown).
#include <mosquitto.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <numeric>
#include <vector>

#include "BenchData.h"
#include "conditions/CommandPayload.h"
#include "conditions/Snapshot.h"
#include "cool/DatabaseSvcFactory.h"
#include "dim/Client.h"
#include "dim/Exception.h"
#include "support/Support.h"

using namespace testing_support;
using Clock = std::chrono::steady_clock;

namespace {

double seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

std::string fmt(const char* f, double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, f, v);
  return buf;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// A running server on a private copy of the benchmark database of n folders.
struct Setup {
  explicit Setup(int folders) {
    bench::database(folders);
    file = dir.file("cond.db");
    std::filesystem::copy_file(bench::databaseFile(folders), file);
    connect = "sqlite://;schema=" + file + ";dbname=BENCH";
    // The console goes to /dev/null, as in the in-process figures it is compared with.
    server = std::make_unique<Process>(
        std::vector<std::string>{binDir() + "/conditions_server", connect}, broker.env(), "", true);
    for (const auto& [k, v] : broker.env()) setenv(k.c_str(), v.c_str(), 1);
    dim::Client client;
    const bool up = eventually(
        [&] {
          try {
            return client.read("RUN_NB_SERVICE", std::chrono::milliseconds(500)).bytes.size() == 4;
          } catch (const dim::Error&) {
            return !server->running() ? true : false;
          }
        },
        std::chrono::seconds(120));
    if (!up || !server->running())
      throw std::runtime_error("the server did not start: " + server->err());
  }
  long objects() const {
    sqlite3* db = nullptr;
    sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* q = nullptr;
    sqlite3_prepare_v2(db, "SELECT count(*) FROM cool_objects", -1, &q, nullptr);
    const long n = sqlite3_step(q) == SQLITE_ROW ? sqlite3_column_int64(q, 0) : -1;
    sqlite3_finalize(q);
    sqlite3_close(db);
    return n;
  }
  TempDir dir;
  Broker broker;
  std::string file, connect;
  std::unique_ptr<Process> server;
};

// The round trip of one QoS 1 message through the broker: publish, receive on one's own
// subscription.
std::vector<double> roundTrips(const Broker& broker, int samples) {
  mosquitto_lib_init();
  struct State {
    std::mutex m;
    std::condition_variable cv;
    int received = 0;
  } st;
  mosquitto* mosq = mosquitto_new(nullptr, true, &st);
  mosquitto_int_option(mosq, MOSQ_OPT_TCP_NODELAY, 1);
  mosquitto_message_callback_set(mosq, [](mosquitto*, void* obj, const mosquitto_message*) {
    auto* s = static_cast<State*>(obj);
    std::lock_guard lock(s->m);
    ++s->received;
    s->cv.notify_all();
  });
  mosquitto_connect(mosq, "127.0.0.1", broker.port(), 30);
  mosquitto_loop_start(mosq);
  mosquitto_subscribe(mosq, nullptr, "bench/rtt", 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::vector<double> out;
  for (int i = 0; i < samples; ++i) {
    const auto t0 = Clock::now();
    mosquitto_publish(mosq, nullptr, "bench/rtt", 1, "x", 1, false);
    std::unique_lock lock(st.m);
    st.cv.wait(lock, [&] { return st.received > i; });
    out.push_back(seconds(Clock::now() - t0));
  }
  mosquitto_disconnect(mosq);
  mosquitto_loop_stop(mosq, false);
  mosquitto_destroy(mosq);
  return out;
}

std::size_t entries(const std::string& list) {
  return static_cast<std::size_t>(std::count(list.begin(), list.end(), '\0'));
}

}  // namespace

int main() {
  // Throughput: 2,000 commands into 100 existing folders.
  double rate = 0, rtt = 0;
  {
    Setup s(100);
    rtt = median(roundTrips(s.broker, 200));
    dim::Client client;
    const long before = s.objects();
    const auto t0 = Clock::now();
    for (int i = 0; i < 2000; ++i) {
      const int f = i % 100;
      client.send("COND_DB_COMMAND",
                  cond::encodeCommandPayload({1 + i / 100, "/Conditions/S0/F" + std::to_string(f),
                                              bench::payloadText(i)}));
    }
    while (s.objects() < before + 2000) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    rate = 2000 / seconds(Clock::now() - t0);
  }
  std::cout << "| 2,000 commands into existing folders, whole processes | "
            << fmt("%.0f commands/s", rate) << " | " << fmt("%.0f round trips/s", 1 / rtt) << " | "
            << fmt("%.2f", rate * rtt) << "x rate | |\n";

  // Latency: a command into a new folder on 10,000 folders, until a subscriber holds the new lists.
  {
    bench::database(10000);
    TempDir copy;
    std::filesystem::copy_file(bench::databaseFile(10000), copy.file("c.db"));
    std::vector<double> builds;
    {
      auto db = cool::DatabaseSvcFactory::databaseService().openDatabase(
          "sqlite://;schema=" + copy.file("c.db") + ";dbname=BENCH", false);
      bench::QuietStdout quiet;
      for (int i = 0; i < 10; ++i) {
        const auto t0 = Clock::now();
        getConditions(db);
        builds.push_back(seconds(Clock::now() - t0));
      }
    }
    const double rebuild = median(builds);

    Setup s(10000);
    dim::Client client;
    std::mutex m;
    std::condition_variable cv;
    std::string folders, conditions;
    auto onFolders = client.subscribe("FOLDERS_SERVICE", [&](const dim::Value& v) {
      std::lock_guard lock(m);
      folders = v.bytes;
      cv.notify_all();
    });
    auto onConditions = client.subscribe("CONDITIONS_SERVICE", [&](const dim::Value& v) {
      std::lock_guard lock(m);
      conditions = v.bytes;
      cv.notify_all();
    });
    std::vector<double> latencies;
    for (int r = 0; r < 60; ++r) {
      const std::string path = "/New/F" + std::to_string(r);
      const std::string entry = std::string(1, '\0') + path + std::string(1, '\0');
      const auto t0 = Clock::now();
      client.send("COND_DB_COMMAND", cond::encodeCommandPayload({1, path, bench::payloadText(r)}));
      std::unique_lock lock(m);
      cv.wait(lock, [&] {
        return folders.find(entry) != std::string::npos && entries(folders) == entries(conditions);
      });
      latencies.push_back(seconds(Clock::now() - t0));
    }
    const double target = rebuild + 3 * rtt;
    std::cout << "| new-folder latency, 10,000 folders, 60 runs | median "
              << fmt("%.1f ms", median(latencies) * 1e3) << ", p99 "
              << fmt("%.1f ms", percentile(latencies, 0.99) * 1e3) << " | rebuild "
              << fmt("%.1f ms", rebuild * 1e3) << " + 3 x round trip " << fmt("%.3f ms", rtt * 1e3)
              << " = " << fmt("%.1f ms", target * 1e3) << " | "
              << fmt("%.2f", median(latencies) / target) << "x target (median) | |\n";
  }

  // Memory: the server's peak resident memory after start-up on 100,000 folders.
  {
    Setup s(100000);
    std::ifstream status("/proc/" + std::to_string(s.server->pid()) + "/status");
    double peak = 0;
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("VmHWM:", 0) == 0) peak = std::stod(line.substr(6)) / 1024;  // kB -> MiB
    }
    dim::Client client;
    const double lists = static_cast<double>(client.read("FOLDERS_SERVICE").bytes.size() +
                                             client.read("CONDITIONS_SERVICE").bytes.size()) /
                         (1024 * 1024);
    std::cout << "| peak resident memory after start-up, 100,000 folders | "
              << fmt("%.1f MiB", peak) << " | lists " << fmt("%.1f MiB", lists) << " | "
              << fmt("%.2f", peak / 64) << "x the 64 MiB target | |\n";
  }
  return 0;
}
