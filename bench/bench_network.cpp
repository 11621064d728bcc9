// The network path with whole processes: a private mosquitto, conditions_server on a copy of a
// benchmark database, and clients. Prints its rows of the benchmark table (markdown).
#include <signal.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <thread>

#include "Baseline.h"
#include "BenchData.h"
#include "Snapshot.h"
#include "Whole.h"
#include "conditions/CommandPayload.h"
#include "cool/DatabaseSvcFactory.h"
#include "dim/Client.h"
#include "dim/Exception.h"
#include "support/Support.h"

using namespace testing_support;
using namespace bench;

namespace {

// A running server on a private copy of the benchmark database of n folders.
struct Setup {
  //! extra: more environment for the server (CONDITIONS_BATCH).
  explicit Setup(int folders, const Env& extra = {}) {
    database(folders);
    file = dir.file("cond.db");
    std::filesystem::copy_file(databaseFile(folders), file);
    connect = "sqlite://;schema=" + file + ";dbname=BENCH";
    for (const auto& [k, v] : broker.env()) setenv(k.c_str(), v.c_str(), 1);
    start(extra);
    if (!server->waitForOutput("DIM SERVER: START", std::chrono::seconds(120))) {
      throw std::runtime_error("the server did not start: " + server->err());
    }
  }
  // The console goes to a file, as the baselines' does.
  void start(const Env& extra) {
    Env env = broker.env();
    env.insert(extra.begin(), extra.end());
    server = std::make_unique<Process>(
        std::vector<std::string>{binDir() + "/conditions_server", connect}, env);
  }
  // Counted in this process (a sqlite3 process would add its start, some milliseconds, to the
  // server's figures and not to the baselines').
  long objects() const {
    sqlite3* db = nullptr;
    long n = -1;
    sqlite3_stmt* q = nullptr;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
        sqlite3_prepare_v2(db, "SELECT count(*) FROM cool_objects", -1, &q, nullptr) == SQLITE_OK &&
        sqlite3_step(q) == SQLITE_ROW) {
      n = sqlite3_column_int64(q, 0);
    }
    sqlite3_finalize(q);
    sqlite3_close(db);
    return n;
  }
  // Waits until the console has shown lines commands being stored, then until the file holds
  // objects of them (the console says when the last is being stored; counting only then keeps
  // the reads from competing with the server while it works).
  void waitStored(std::size_t lines, long objects, std::chrono::milliseconds pause) const;
  TempDir dir;
  Broker broker;
  std::string file, connect;
  std::unique_ptr<Process> server;
};

// The server's console line for each command it stores.
const std::string kUpdating = "... updating condition in FOLDER: ";

std::size_t occurrences(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

void Setup::waitStored(std::size_t lines, long objects, std::chrono::milliseconds pause) const {
  while (occurrences(server->out(), kUpdating) < lines) std::this_thread::sleep_for(pause);
  while (this->objects() < objects) std::this_thread::sleep_for(pause);
}

// "median (min-max)" of v.
std::string spread(const char* unit, const std::vector<double>& v) {
  return fmt(unit, median(v)) + " (" + fmt("%.0f", *std::min_element(v.begin(), v.end())) + "-" +
         fmt("%.0f", *std::max_element(v.begin(), v.end())) + ")";
}
std::string pairRatios(const std::vector<double>& v) {
  return fmt("%.2f", median(v)) + "x rate (pairs " +
         fmt("%.2f", *std::min_element(v.begin(), v.end())) + "-" +
         fmt("%.2f", *std::max_element(v.begin(), v.end())) + ")";
}

// Sends commands first .. first+count-1 of the stream over folders from senders clients at once,
// each taking whole folders, so that each folder's commands keep their order.
void sendStream(std::vector<std::unique_ptr<dim::Client>>& clients, int folders, int count,
                int first) {
  std::vector<std::thread> threads;
  const int senders = static_cast<int>(clients.size());
  for (int c = 0; c < senders; ++c) {
    threads.emplace_back([&, c] {
      for (int i = 0; i < count; ++i) {
        if (i % folders % senders != c) continue;
        clients[static_cast<std::size_t>(c)]->send(
            "COND_DB_COMMAND", cond::encodeCommandPayload(
                                   {first + i / folders, folderPath(i % folders), payloadText(i)}));
      }
    });
  }
  for (auto& t : threads) t.join();
}

// senders clients of the server s, each on its broker alone.
std::vector<std::unique_ptr<dim::Client>> clientsOf(const Setup& s, int senders) {
  std::vector<std::unique_ptr<dim::Client>> clients;
  dim::Settings settings = dim::Settings::fromEnv();
  settings.host = "127.0.0.1";
  settings.port = s.broker.port();
  settings.brokers.clear();
  for (int c = 0; c < senders; ++c) clients.push_back(std::make_unique<dim::Client>(settings));
  return clients;
}

// Sends commands first .. first+count-1 of the stream over folders from one client, in order.
void sendCommands(dim::Client& client, int folders, int count, int first,
                  bool requireServer = true) {
  for (int i = 0; i < count; ++i) {
    client.send(
        "COND_DB_COMMAND",
        cond::encodeCommandPayload({first + i / folders, folderPath(i % folders), payloadText(i)}),
        requireServer);
  }
}

// The server and the network-and-store baseline on one broker, each on its own copy of the
// database of n folders, with a client to each (the baseline's under the prefix nsbase).
struct AgainstBaseline {
  explicit AgainstBaseline(int folders)
      : s(folders),
        subscriber(s.broker.port(), "nsbase", copied(folders)),
        baseClient(baseSettings()) {}
  std::string copied(int folders) {
    std::filesystem::copy_file(databaseFile(folders), copy.file("base.db"));
    return copy.file("base.db");
  }
  static dim::Settings baseSettings() {
    dim::Settings toBase = dim::Settings::fromEnv();
    toBase.topicPrefix = "nsbase";
    return toBase;
  }
  TempDir copy;
  Setup s;  // sets the broker's environment: the clients are made after it
  StoreSubscriber subscriber;
  dim::Client client, baseClient;
};

// Awaited commands from senders clients at once, sender c into the folders c, c + senders, ... in
// turn, each folder's interval starts from first on; commands per second.
double awaitedRate(std::vector<std::unique_ptr<dim::Client>>& clients, int count, int first) {
  const int senders = static_cast<int>(clients.size());
  return bench::awaitedRate(clients, count, [&](int c, int i) {
    return cond::CommandPayload{first + i, folderPath(c + senders * (i % 2)), payloadText(i)};
  });
}

}  // namespace

int main(int argc, char** argv) {
  // bench_network [ROW...]: only the rows named (raw, network, senders, awaited, backlog64,
  // backlog, latency); every row without one.
  const std::vector<std::string> only(argv + 1, argv + argc);
  const auto wanted = [&](const char* row) {
    return only.empty() || std::find(only.begin(), only.end(), row) != only.end();
  };
  // Throughput: commands into existing folders, against the same rows written by hand in one
  // durable transaction each, on a copy of the same database. The disk's flush time varies from
  // one second to the next, so the two take turns, and the medians are reported.
  const int commands = 2000, folders = 100, rounds = 6;
  database(folders);
  if (wanted("raw")) {
    std::vector<double> rates, raws, ratios;
    TempDir copy;
    std::filesystem::copy_file(databaseFile(folders), copy.file("raw.db"));
    Setup s(folders);
    dim::Client client;
    for (int round = 0; round < rounds; ++round) {
      const int first = 1 + round * (commands / folders);  // later intervals in each round
      raws.push_back(rawStores(copy.file("raw.db"), folders, commands, first));
      const long before = s.objects();
      const auto t0 = Clock::now();
      sendCommands(client, folders, commands, first);
      s.waitStored(static_cast<std::size_t>(commands) * (round + 1), before + commands,
                   std::chrono::milliseconds(2));
      rates.push_back(commands / seconds(Clock::now() - t0));
      ratios.push_back(rates.back() / raws.back());
    }
    std::cout << "| 2,000 commands into existing folders, whole processes, median of " << rounds
              << " paired rounds | " << fmt("%.0f commands/s", median(rates)) << " | "
              << fmt("%.0f raw durable stores/s", median(raws)) << " | "
              << fmt("%.2f", median(ratios)) << "x rate | |\n";
  }

  // The same commands against the network-and-store baseline: a libmosquitto subscriber that
  // stores each command in one durable transaction and acknowledges it after its callback, on
  // its own copy of the database, fed by the same client. Paired rounds, taking turns.
  if (wanted("network")) {
    // More rounds than the others: the disk's flush time moves the pairs by ±30%.
    const int rounds = 12;
    std::vector<double> server, base, pairs;
    AgainstBaseline both(folders);
    Setup& s = both.s;
    long baseStored = 0;
    for (int round = 0; round < rounds; ++round) {
      const int first = 1 + round * (commands / folders);
      auto runBase = [&] {
        const auto t0 = Clock::now();
        sendCommands(both.baseClient, folders, commands, first, false);
        baseStored += commands;
        both.subscriber.waitStored(baseStored);
        base.push_back(commands / seconds(Clock::now() - t0));
      };
      auto runServer = [&] {
        const long before = s.objects();
        const auto t0 = Clock::now();
        sendCommands(both.client, folders, commands, first, false);
        s.waitStored(static_cast<std::size_t>(commands) * (round + 1), before + commands,
                     std::chrono::milliseconds(2));
        server.push_back(commands / seconds(Clock::now() - t0));
      };
      // A B, then B A: neither always follows the other's writes to the disk.
      if (round % 2 == 0) {
        runBase();
        runServer();
      } else {
        runServer();
        runBase();
      }
      pairs.push_back(server.back() / base.back());
    }
    std::cout << "| 2,000 commands one by one against the network-and-store baseline, median of "
              << rounds << " paired rounds | " << spread("%.0f commands/s", server) << " | "
              << spread("%.0f stored/s", base) << " | " << pairRatios(pairs) << " | |\n";
  }

  // Group commit under load: the same 2,000 commands from 4 senders at once, into a server
  // storing one by one and into one with CONDITIONS_BATCH=64, taking turns with raw durable
  // transactions (one per command) on a copy of the same database.
  if (wanted("senders")) {
    const int senders = 4;
    std::vector<double> raw, one, batched, oneRatio, batchedRatio;
    TempDir copy;
    std::filesystem::copy_file(databaseFile(folders), copy.file("raw.db"));
    Setup s1(folders), s64(folders, {{"CONDITIONS_BATCH", "64"}});
    auto to1 = clientsOf(s1, senders), to64 = clientsOf(s64, senders);
    auto measure = [&](Setup& s, std::vector<std::unique_ptr<dim::Client>>& clients, int first,
                       int round) {
      const long before = s.objects();
      const auto t0 = Clock::now();
      sendStream(clients, folders, commands, first);
      s.waitStored(static_cast<std::size_t>(commands) * (round + 1), before + commands,
                   std::chrono::milliseconds(2));
      return commands / seconds(Clock::now() - t0);
    };
    for (int round = 0; round < rounds; ++round) {
      const int first = 1 + round * (commands / folders);
      // Each of the three goes first, second and third in turn.
      for (int k = 0; k < 3; ++k) {
        switch ((round + k) % 3) {
          case 0:
            raw.push_back(rawStores(copy.file("raw.db"), folders, commands, first));
            break;
          case 1:
            one.push_back(measure(s1, to1, first, round));
            break;
          default:
            batched.push_back(measure(s64, to64, first, round));
        }
      }
      oneRatio.push_back(one.back() / raw.back());
      batchedRatio.push_back(batched.back() / raw.back());
    }
    std::cout << "| 2,000 commands from " << senders << " senders, one by one, median of " << rounds
              << " rounds | " << spread("%.0f commands/s", one) << " | "
              << spread("%.0f raw durable stores/s", raw) << " | " << pairRatios(oneRatio)
              << " | |\n";
    std::cout << "| the same with CONDITIONS_BATCH=64 | " << spread("%.0f commands/s", batched)
              << " (" << occurrences(s64.server->out(), " commands stored by one commit")
              << " batched commits) | " << spread("%.0f raw durable stores/s", raw) << " | "
              << pairRatios(batchedRatio) << " (target 1.5) | |\n";
  }

  // Awaited commands with CONDITIONS_BATCH=auto against one by one, from 16 senders at once and
  // from one, the two servers taking turns.
  if (wanted("awaited")) {
    Setup s1(folders), sAuto(folders, {{"CONDITIONS_BATCH", "auto"}});
    int first = 1;
    for (const int senders : {16, 1}) {
      const int count = senders == 1 ? 500 : 1600;
      auto to1 = clientsOf(s1, senders), toAuto = clientsOf(sAuto, senders);
      std::vector<double> one, automatic, gains;
      for (int round = 0; round < rounds; ++round) {
        // Both servers' folders get the same starts; each round's are past the last round's.
        if (round % 2 == 0) {
          one.push_back(awaitedRate(to1, count, first));
          automatic.push_back(awaitedRate(toAuto, count, first));
        } else {
          automatic.push_back(awaitedRate(toAuto, count, first));
          one.push_back(awaitedRate(to1, count, first));
        }
        first += count;
        gains.push_back(automatic.back() / one.back());
      }
      std::cout << "| " << count << " awaited commands from " << senders
                << (senders == 1 ? " sender" : " senders at once")
                << " with CONDITIONS_BATCH=auto, median of " << rounds << " paired rounds | "
                << spread("%.0f commands/s", automatic)
                << " | one by one: " << spread("%.0f commands/s", one) << " | " << pairRatios(gains)
                << (senders == 1 ? " (target: no slower)" : " (target 1.5)") << " | |\n";
    }
  }

  // A backlog drained one by one and with CONDITIONS_BATCH=64: 10,000 commands queued while the
  // server is away, from its start (including its cold start on 100 folders) until the last is
  // stored. The two take turns on one database and broker.
  if (wanted("backlog64")) {
    const int backlog = 10000, backlogRounds = 3;
    std::vector<double> one, batched, pairs;
    Setup s(folders);
    dim::Client client;
    int first = 1;
    auto drain = [&](const Env& extra) {
      const long before = s.objects();
      s.server->signal(SIGTERM);
      s.server->wait();
      sendCommands(client, folders, backlog, first, false);
      first += backlog / folders;
      const auto t0 = Clock::now();
      s.start(extra);
      s.waitStored(static_cast<std::size_t>(backlog), before + backlog,
                   std::chrono::milliseconds(5));
      return backlog / seconds(Clock::now() - t0);
    };
    for (int round = 0; round < backlogRounds; ++round) {
      if (round % 2 == 0) {
        one.push_back(drain({}));
        batched.push_back(drain({{"CONDITIONS_BATCH", "64"}}));
      } else {
        batched.push_back(drain({{"CONDITIONS_BATCH", "64"}}));
        one.push_back(drain({}));
      }
      pairs.push_back(batched.back() / one.back());
    }
    std::cout
        << "| a backlog of 10,000 queued commands drained with CONDITIONS_BATCH=64, median of "
        << backlogRounds << " paired rounds | " << spread("%.0f commands/s", batched) << " | "
        << spread("%.0f commands/s one by one", one) << " | " << pairRatios(pairs)
        << " (target 5) | |\n";
  }

  // A backlog: 10,000 commands queued at the broker while the taker is away, then drained,
  // from the taker's start (the server's includes its cold start on 100 folders) until the last
  // is stored; against the network-and-store baseline draining the same backlog.
  if (wanted("backlog")) {
    const int backlog = 10000, backlogRounds = 3;
    std::vector<double> server, base, pairs;
    for (int round = 0; round < backlogRounds; ++round) {
      AgainstBaseline both(folders);
      Setup& s = both.s;
      both.subscriber.disconnect();
      sendCommands(both.baseClient, folders, backlog, 1, false);
      auto t0 = Clock::now();
      both.subscriber.connect();
      both.subscriber.waitStored(backlog);
      base.push_back(backlog / seconds(Clock::now() - t0));

      const long before = s.objects();
      s.server->signal(SIGTERM);
      s.server->wait();
      sendCommands(both.client, folders, backlog, 1, false);
      t0 = Clock::now();
      s.start({});
      s.waitStored(static_cast<std::size_t>(backlog), before + backlog,
                   std::chrono::milliseconds(5));
      server.push_back(backlog / seconds(Clock::now() - t0));
      pairs.push_back(server.back() / base.back());
    }
    std::cout << "| a backlog of 10,000 queued commands drained, median of " << backlogRounds
              << " paired rounds | " << spread("%.0f commands/s", server) << " | "
              << fmt("%.0f stored/s", median(base)) << " (network-and-store baseline) | "
              << fmt("%.2f", median(pairs)) << "x rate | |\n";
  }

  // Latency: a command into a new folder on 10,000 folders, until a subscriber holds the new lists.
  if (wanted("latency")) {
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
    const double rtt = roundTrip(s.broker.port(), 200);
    dim::Client client;
    std::mutex m;
    std::condition_variable cv;
    std::string folders, conditions;
    auto onFolders = client.subscribe("FOLDERS_SERVICE", [&](const dim::Value& v) {
      std::lock_guard lock(m);
      folders = v.bytes();
      cv.notify_all();
    });
    auto onConditions = client.subscribe("CONDITIONS_SERVICE", [&](const dim::Value& v) {
      std::lock_guard lock(m);
      conditions = v.bytes();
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

  return 0;
}
