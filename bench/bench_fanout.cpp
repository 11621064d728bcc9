// Fan-out of the lists to many readers, on one broker and on independent brokers that the
// server links to at once: the time from sending a command that makes a folder until every
// reader holds the new folders list (the server's rebuild included). Prints its rows of the
// benchmark table. Beside it, mosquitto alone: a libmosquitto publisher putting the same list,
// with the new folder, on the same brokers, read by as many libmosquitto readers.
//   bench_fanout [FOLDERS [READERS...]]   default 10000 folders; 100 300 1000 readers, each
//                                         count over 1 and over 3 brokers
//   bench_fanout --raw FOLDERS READERS    the update of FOLDERS to READERS on three brokers
//                                         against mosquitto alone, in pairs taking turns
//   bench_fanout --changes [FOLDERS [READERS...]]   default 100000 folders, 1000 readers:
//                                         readers following the changes against readers of
//                                         both lists, time and bytes per reader, and a new
//                                         folder's time for the lists against a walk
//   bench_fanout --burst [FOLDERS [READERS]]   default 100000 folders, 300 readers: 30
//                                         new-folder commands at once with CONDITIONS_BATCH=auto
//                                         against one by one: time and the broker's bytes
#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <string.h>
#include <unistd.h>

#include <cstring>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <iostream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include <conditions/ListFollower.h>
#include "Baseline.h"
#include "BenchData.h"
#include "Whole.h"
#include "conditions/CommandPayload.h"
#include "conditions/Names.h"
#include "dim/Client.h"
#include "dim/Exception.h"
#include "support/Support.h"

using namespace testing_support;
using namespace bench;

namespace {

// libmosquitto's loop uses select(), which takes file descriptors below 1024 only: a process
// holds some 300 clients at most, so readers run in child processes of this many each.
constexpr int kReadersPerProcess = 250;

// A child: count readers on the broker at port, each holding both lists (follow: by their
// changes, else by subscriptions to both); prints "held K NANOSECONDS BYTES" (steady clock; the
// bytes of list and change messages its readers received since "ready") once every one of them
// holds a folders list with /Fan/rK, for K = 0, 1, ...
int readerProcess(int port, int count, bool follow) {
  std::mutex m;
  std::vector<int> next(count, 0);
  std::map<int, int> holding;
  std::atomic<std::uint64_t> bytes{0};
  std::vector<std::unique_ptr<dim::Client>> clients;
  std::vector<std::unique_ptr<dim::Client::Subscription>> subs;
  std::vector<std::unique_ptr<cond::ListFollower>> followers;
  std::uint64_t base = 0;
  const auto received = [&] {
    std::uint64_t n = bytes;
    for (const auto& f : followers) n += f->bytesReceived();
    return n;
  };
  // Looked for outside the lock (next[i] and hint[i] are reader i's own thread's), so that
  // readers do not wait for each other's look through their lists. The parent sends /Fan/rK+1
  // only once every reader holds /Fan/rK, so a call finds one name at most; it sorts just after
  // the one before, so it is looked for there first (a whole list is megabytes: a look through
  // it at every change cost the readers more than following the change).
  std::vector<std::size_t> hint(count, 0);
  // Reader i holds /Fan/r<next[i]>: counted, and said once every reader holds it.
  const auto holds = [&](int i) {
    std::lock_guard<std::mutex> lock(m);
    if (++holding[next[i]] == count) {
      std::cout << "held " << next[i] << " "
                << std::chrono::duration_cast<std::chrono::nanoseconds>(
                       Clock::now().time_since_epoch())
                       .count()
                << " " << received() - base << std::endl;
    }
    ++next[i];
  };
  // A list may hold several new folders at once (a burst's, published together): each one it
  // holds counts, in order.
  const auto sawFolders = [&](int i, const std::string& list) {
    for (;;) {
      const std::string name = std::string(1, '\0') + "/Fan/r" + std::to_string(next[i]) + '\0';
      const void* at = nullptr;
      if (hint[i] > 0 && hint[i] < list.size()) {
        constexpr std::size_t kNear = 1 << 16;
        at = memmem(list.data() + hint[i], std::min(list.size() - hint[i], kNear), name.data(),
                    name.size());
      }
      if (at == nullptr) at = memmem(list.data(), list.size(), name.data(), name.size());
      if (at == nullptr) return;
      hint[i] = static_cast<std::size_t>(static_cast<const char*>(at) - list.data());
      holds(i);
    }
  };
  // A follower's user learns what a change added from its delta, without a look through the
  // lists: only lists taken whole are looked through.
  const auto sawDelta = [&](int i, const std::string& list, const cond::ListFollower::Delta& d) {
    if (d.whole) return sawFolders(i, list);
    while (std::find(d.added.begin(), d.added.end(), "/Fan/r" + std::to_string(next[i])) !=
           d.added.end()) {
      holds(i);
    }
  };
  for (int i = 0; i < count; ++i) {
    dim::Settings s;
    s.host = "127.0.0.1";
    s.port = port;
    s.connectTimeout = std::chrono::seconds(60);
    clients.push_back(std::make_unique<dim::Client>(s));
    if (follow) {
      followers.push_back(std::make_unique<cond::ListFollower>(
          *clients.back(),
          [&, i](const std::string& folders, const std::string&,
                 const cond::ListFollower::Delta& delta) { sawDelta(i, folders, delta); },
          cond::kServerName));
      continue;
    }
    subs.push_back(clients.back()->subscribe("FOLDERS_SERVICE", [&, i](const dim::Value& v) {
      bytes += v.bytes().size();
      sawFolders(i, v.bytes());
    }));
    subs.push_back(clients.back()->subscribe(
        "CONDITIONS_SERVICE", [&](const dim::Value& v) { bytes += v.bytes().size(); }));
  }
  // Every follower holds the lists before the first change.
  for (const auto& f : followers) {
    while (f->reloads() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  {
    std::lock_guard<std::mutex> lock(m);
    base = received();
  }
  std::cout << "ready" << std::endl;
  for (;;) pause();
}

// The same as readerProcess with libmosquitto readers: each looks for the entry in the payload
// as libmosquitto hands it over, without a copy; of the folders list, or (changes) of the
// changes, whose JSON names the new folder.
int rawReaderProcess(int port, int count, bool changes) {
  struct Reader {
    std::mutex* m;
    std::map<int, int>* holding;
    std::atomic<int>* subscribed;
    int count;
    bool changes;
    int next = 0;
  };
  mosquitto_lib_init();
  std::mutex m;
  std::map<int, int> holding;
  std::atomic<int> subscribed{0};
  std::vector<std::unique_ptr<Reader>> readers;
  std::vector<mosquitto*> clients;
  for (int i = 0; i < count; ++i) {
    readers.push_back(std::make_unique<Reader>(Reader{&m, &holding, &subscribed, count, changes}));
    mosquitto* mosq = mosquitto_new(nullptr, true, readers.back().get());
    mosquitto_int_option(mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    mosquitto_int_option(mosq, MOSQ_OPT_TCP_NODELAY, 1);
    mosquitto_subscribe_callback_set(mosq, [](mosquitto*, void* obj, int, int, const int*) {
      ++*static_cast<Reader*>(obj)->subscribed;
    });
    mosquitto_message_callback_set(mosq, [](mosquitto*, void* obj, const mosquitto_message* msg) {
      auto& r = *static_cast<Reader*>(obj);
      const std::string_view payload(static_cast<const char*>(msg->payload),
                                     static_cast<std::size_t>(msg->payloadlen));
      std::lock_guard<std::mutex> lock(*r.m);
      const std::string end = r.changes ? "\"" : std::string(1, '\0');
      while (payload.find(end + "/Fan/r" + std::to_string(r.next) + end) !=
             std::string_view::npos) {
        if (++(*r.holding)[r.next] == r.count) {
          std::cout << "held " << r.next << " "
                    << std::chrono::duration_cast<std::chrono::nanoseconds>(
                           Clock::now().time_since_epoch())
                           .count()
                    << std::endl;
        }
        ++r.next;
      }
    });
    if (mosquitto_connect(mosq, "127.0.0.1", port, 60) != MOSQ_ERR_SUCCESS) {
      std::cerr << "cannot connect to the benchmark broker" << std::endl;
      return 1;
    }
    mosquitto_loop_start(mosq);
    mosquitto_subscribe(mosq, nullptr,
                        changes ? (std::string("dim/changes/") + cond::kServerName).c_str()
                                : "dim/services/FOLDERS_SERVICE",
                        0);
    clients.push_back(mosq);
  }
  while (subscribed < count) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::cout << "ready" << std::endl;
  for (;;) pause();
}

// Readers of the folders list spread over brokers, in child processes.
class Readers {
 public:
  //! mode: "lists" (both lists subscribed), "changes" (following them), "raw" (libmosquitto
  //! readers of the folders list) or "raw-changes" (libmosquitto readers of the changes).
  Readers(const std::vector<std::unique_ptr<Broker>>& brokers, int count, const char* self,
          const std::string& mode = "lists")
      : count_(count) {
    const int perBroker = count / static_cast<int>(brokers.size());
    for (const auto& b : brokers) {
      for (int left = perBroker; left > 0; left -= kReadersPerProcess) {
        const bool raw = mode.rfind("raw", 0) == 0;
        std::vector<std::string> argv{self, raw ? "--raw-readers" : "--readers",
                                      std::to_string(b->port()),
                                      std::to_string(std::min(left, kReadersPerProcess))};
        if (!raw) argv.push_back(mode);
        if (mode == "raw-changes") argv.push_back("changes");
        children_.push_back(std::make_unique<Process>(argv));
      }
    }
    for (auto& c : children_) {
      if (!c->waitForOutput("ready\n", std::chrono::seconds(300))) {
        throw std::runtime_error("readers did not connect: " + c->err());
      }
    }
  }
  //! When the last reader held /Fan/rK; throws after the timeout. bytes: what every reader
  //! received until then, in all.
  Clock::time_point allHold(int k, std::uint64_t* bytes = nullptr) {
    const std::string line = "held " + std::to_string(k) + " ";
    long long last = 0;
    std::uint64_t all = 0;
    for (auto& c : children_) {
      if (!c->waitForOutput(line, std::chrono::seconds(120))) {
        throw std::runtime_error("readers missed list " + std::to_string(k));
      }
      const std::string out = c->out();
      std::istringstream fields(out.substr(out.find(line) + line.size()));
      long long at = 0;
      std::uint64_t n = 0;
      fields >> at >> n;
      last = std::max(last, at);
      all += n;
    }
    if (bytes != nullptr) *bytes = all;
    return Clock::time_point(std::chrono::nanoseconds(last));
  }
  int count() const { return count_; }

 private:
  int count_;
  std::vector<std::unique_ptr<Process>> children_;
};

// Until the server's banner, once the lists are on every broker (a million folders take
// minutes to list): looked for every quarter of a second, its console of a line per node being
// tens of megabytes then.
void awaitBanner(Process& server) {
  const auto until = Clock::now() + std::chrono::minutes(30);
  while (server.out().find("CONDITIONS DB INTERFACE ... DIM SERVER: START") == std::string::npos) {
    if (!server.running() || Clock::now() > until) {
      throw std::runtime_error("the server did not start: " + server.err());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
}

struct FanOut {
  double seconds;         // median, from the send until every reader holds the new list
  double bytesPerReader;  // list and change bytes per reader per change
};

// A few new folders, each sent once every reader holds the one before.
// mode: the readers' (Readers).
FanOut fanOut(int folders, int brokerCount, int readerCount, const char* self,
              const std::string& mode) {
  database(folders);
  TempDir dir;
  std::filesystem::copy_file(databaseFile(folders), dir.file("cond.db"));
  std::vector<std::unique_ptr<Broker>> brokers;
  std::string list;
  for (int b = 0; b < brokerCount; ++b) {
    brokers.push_back(std::make_unique<Broker>());
    list += (list.empty() ? "" : ",") + brokers.back()->address();
  }
  Process server({binDir() + "/conditions_server",
                  "sqlite://;schema=" + dir.file("cond.db") + ";dbname=BENCH"},
                 {{"DIM_BROKER", list}, {"DIM_TOPIC_PREFIX", "dim"}});
  awaitBanner(server);
  Readers readers(brokers, readerCount, self, mode);
  // The object topics' start-up pass keeps up to a thousand messages queued ahead of every
  // publication while it runs: the rounds start once it is over, as on a server that has run a
  // while.
  if (!server.waitForError("current objects published in", std::chrono::minutes(10))) {
    throw std::runtime_error("the server's pass of the object topics did not end: " + server.err());
  }
  dim::Settings s;
  s.host = "127.0.0.1";
  s.port = brokers.front()->port();
  dim::Client writer(s);
  std::vector<double> times;
  constexpr int kRounds = 5;
  std::uint64_t first = 0, last = 0;
  for (int round = 0; round < kRounds; ++round) {
    const std::string path = "/Fan/r" + std::to_string(round);
    const auto sent = Clock::now();
    writer.call("COND_DB_COMMAND", cond::encodeCommandPayload({1, path, "x"}),
                std::chrono::seconds(120));
    times.push_back(seconds(
        std::max(readers.allHold(round, round == 0 ? &first : &last), Clock::now()) - sent));
  }
  return {median(times), static_cast<double>(last - first) / (kRounds - 1) / readers.count()};
}

// The median time from a command that makes a folder until its answer, which comes once the
// lists holding it are published: changed in memory, or (walk) by walking the database, as
// a server that follows no other writer does (COOL_FOLLOW_MS=0).
struct NewFolder {
  double answer;  // from the send to the answer
  double lists;   // the server's time for the lists
};
NewFolder newFolder(int folders, bool walk) {
  database(folders);
  TempDir dir;
  std::filesystem::copy_file(databaseFile(folders), dir.file("cond.db"));
  Broker broker;
  Process server({binDir() + "/conditions_server",
                  "sqlite://;schema=" + dir.file("cond.db") + ";dbname=BENCH"},
                 {{"DIM_BROKER", broker.address()},
                  {"DIM_TOPIC_PREFIX", "dim"},
                  {"COOL_FOLLOW_MS", walk ? "0" : "1000"},
                  {"CONDITIONS_REBUILD_CONSOLE", "summary"}});
  awaitBanner(server);
  dim::Settings s;
  s.host = "127.0.0.1";
  s.port = broker.port();
  dim::Client writer(s);
  std::vector<double> times, lists;
  for (int round = 0; round < 7; ++round) {
    const auto sent = Clock::now();
    writer.call("COND_DB_COMMAND",
                cond::encodeCommandPayload({1, "/New/f" + std::to_string(round), "x"}),
                std::chrono::seconds(600));
    times.push_back(seconds(Clock::now() - sent));
    // The server's own time for the lists (from the command's store to their publication), in
    // its presence record once it counted this command.
    const auto until = Clock::now() + std::chrono::seconds(10);
    for (;;) {
      const auto servers = writer.servers();
      const auto it = std::find_if(servers.begin(), servers.end(),
                                   [](const auto& i) { return i.name == cond::kServerName; });
      if (it != servers.end() && !it->status.empty()) {
        const auto status = nlohmann::json::parse(it->status);
        if (status["commands"]["handled"].get<int>() > round) {
          lists.push_back(status["lastRebuildSeconds"].get<double>());
          break;
        }
      }
      if (Clock::now() > until) throw std::runtime_error("no status after a command");
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  return {median(times), median(lists)};
}

// What the broker has sent since it started, from its $SYS counter (refreshed every second,
// with sys_interval 1).
double brokerBytesSent(const Broker& broker) {
  const auto value = retained(broker, "$SYS/broker/bytes/sent");
  if (!value) throw std::runtime_error("the benchmark broker publishes no $SYS/broker/bytes/sent");
  return std::stod(*value);
}

struct Burst {
  double seconds;      // from the first send until every reader holds the last folder
  double brokerBytes;  // what the broker sent meanwhile, to every reader
};

// commands new-folder commands sent at once (none awaited) to a server with batch as its
// CONDITIONS_BATCH ("" for one by one), read by readers of both lists on one broker.
Burst burst(int folders, int readerCount, int commands, const char* self,
            const std::string& batch) {
  database(folders);
  TempDir dir;
  std::filesystem::copy_file(databaseFile(folders), dir.file("cond.db"));
  std::vector<std::unique_ptr<Broker>> brokers;
  brokers.push_back(std::make_unique<Broker>("allow_anonymous true\nsys_interval 1\n"));
  const Broker& broker = *brokers.front();
  Env env{{"DIM_BROKER", broker.address()}, {"DIM_TOPIC_PREFIX", "dim"}};
  if (!batch.empty()) env["CONDITIONS_BATCH"] = batch;
  Process server({binDir() + "/conditions_server",
                  "sqlite://;schema=" + dir.file("cond.db") + ";dbname=BENCH"},
                 env);
  awaitBanner(server);
  Readers readers(brokers, readerCount, self, "lists");
  dim::Settings s;
  s.host = "127.0.0.1";
  s.port = broker.port();
  dim::Client writer(s);
  // The readers' first lists are counted before the burst once $SYS has caught up with them.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  const double before = brokerBytesSent(broker);
  const auto sent = Clock::now();
  for (int i = 0; i < commands; ++i) {
    writer.send("COND_DB_COMMAND",
                cond::encodeCommandPayload({1, "/Fan/r" + std::to_string(i), "x"}));
  }
  const double secs = seconds(readers.allHold(commands - 1) - sent);
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  return {secs, brokerBytesSent(broker) - before};
}

// A libmosquitto publisher on each broker putting the lists as the server does (retained,
// QoS 0, MQTT 5 with the same properties), all at once.
class RawPublisher {
 public:
  explicit RawPublisher(const std::vector<std::unique_ptr<Broker>>& brokers) {
    mosquitto_lib_init();
    for (const auto& b : brokers) {
      mosquitto* mosq = mosquitto_new(nullptr, true, nullptr);
      mosquitto_int_option(mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
      mosquitto_int_option(mosq, MOSQ_OPT_TCP_NODELAY, 1);
      if (mosquitto_connect(mosq, "127.0.0.1", b->port(), 60) != MOSQ_ERR_SUCCESS) {
        throw std::runtime_error("cannot connect to the benchmark broker");
      }
      mosquitto_loop_start(mosq);
      clients_.push_back(mosq);
    }
    mosquitto_property_add_string_pair(&properties_, MQTT_PROP_USER_PROPERTY, "format", "C");
    mosquitto_property_add_string_pair(&properties_, MQTT_PROP_USER_PROPERTY, "server",
                                       "CONDITIONS_SERVER");
  }
  ~RawPublisher() {
    for (mosquitto* mosq : clients_) {
      mosquitto_disconnect(mosq);
      mosquitto_loop_stop(mosq, false);
      mosquitto_destroy(mosq);
    }
    mosquitto_property_free_all(&properties_);
  }
  void publish(const std::string& service, const std::string& list) {
    for (mosquitto* mosq : clients_) {
      mosquitto_publish_v5(mosq, nullptr, ("dim/services/" + service).c_str(),
                           static_cast<int>(list.size()), list.data(), 0, true, properties_);
    }
  }

 private:
  std::vector<mosquitto*> clients_;
  mosquitto_property* properties_ = nullptr;
};

// fanOut's update with mosquitto alone: the lists of the same database, one more folder at each
// update, published to the brokers as the server publishes them (the folders list, the
// conditions list, the folders list again) and read by libmosquitto readers.
double rawFanOut(int folders, int brokerCount, int readerCount, const char* self) {
  database(folders);
  std::FILE* devNull = std::fopen("/dev/null", "w");
  BaselineLists lists = baselineSnapshot(databaseFile(folders), devNull);
  std::fclose(devNull);
  std::string& list = lists.folders;
  std::vector<std::unique_ptr<Broker>> brokers;
  for (int b = 0; b < brokerCount; ++b) brokers.push_back(std::make_unique<Broker>());
  RawPublisher publisher(brokers);
  const auto publishAll = [&] {
    publisher.publish("FOLDERS_SERVICE", list);
    publisher.publish("CONDITIONS_SERVICE", lists.conditions);
    publisher.publish("FOLDERS_SERVICE", list);
  };
  publishAll();
  Readers readers(brokers, readerCount, self, "raw");
  std::vector<double> times;
  for (int round = 0; round < 5; ++round) {
    list += "/Fan/r" + std::to_string(round) + std::string(1, '\0');
    lists.conditions +=
        "/Fan/r" + std::to_string(round) + std::string(1, '\0') + "x" + std::string(1, '\0');
    const auto sent = Clock::now();
    publishAll();
    times.push_back(seconds(std::max(readers.allHold(round), Clock::now()) - sent));
  }
  return median(times);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--readers") {
    return readerProcess(std::stoi(argv[2]), std::stoi(argv[3]), std::string(argv[4]) == "changes");
  }
  if ((argc == 4 || argc == 5) && std::string(argv[1]) == "--raw-readers") {
    return rawReaderProcess(std::stoi(argv[2]), std::stoi(argv[3]), argc == 5);
  }
  if (argc == 4 && std::string(argv[1]) == "--raw") {
    const int folders = std::stoi(argv[2]), readers = std::stoi(argv[3]);
    std::vector<double> ours, raw, ratios;
    for (int pair = 0; pair < 3; ++pair) {
      ours.push_back(fanOut(folders, 3, readers, argv[0], "lists").seconds);
      raw.push_back(rawFanOut(folders, 3, readers, argv[0]));
      ratios.push_back(ours.back() / raw.back());
    }
    const auto range = [](const char* f, std::vector<double> v) {
      std::sort(v.begin(), v.end());
      return fmt(f, median(v)) + " (" + fmt(f, v.front()) + "-" + fmt(f, v.back()) + ")";
    };
    std::cout << "| fan-out: the update of " << folders << " folders to " << readers
              << " readers on 3 brokers, 3 pairs | " << range("%.3f s", ours)
              << " | mosquitto alone, the same bytes: " << range("%.3f s", raw) << " | "
              << range("%.2f", ratios) << " | |" << std::endl;
    return 0;
  }
  // --burst: 30 new-folder commands at once with the packaged CONDITIONS_BATCH=auto against one by
  // one, readers of both lists.
  if (argc >= 2 && std::string(argv[1]) == "--burst") {
    const int folders = argc > 2 ? std::stoi(argv[2]) : 100000;
    const int readers = argc > 3 ? std::stoi(argv[3]) : 300;
    constexpr int kCommands = 30;
    const Burst one = burst(folders, readers, kCommands, argv[0], "");
    const Burst packaged = burst(folders, readers, kCommands, argv[0], "auto");
    std::cout << "| burst: " << kCommands << " new-folder commands at once, " << folders
              << " folders, " << readers << " readers of both lists, CONDITIONS_BATCH=auto | "
              << fmt("%.2f s", packaged.seconds) << ", "
              << fmt("%.2f GB", packaged.brokerBytes / 1e9)
              << " from the broker | one by one: " << fmt("%.2f s", one.seconds) << ", "
              << fmt("%.2f GB", one.brokerBytes / 1e9) << " | "
              << fmt("%.3f", packaged.seconds / one.seconds) << " (bytes "
              << fmt("%.3f", packaged.brokerBytes / one.brokerBytes) << ") | |" << std::endl;
    return 0;
  }
  // --changes: readers following the changes against readers of both lists, on one broker.
  const bool changes = argc > 1 && std::string(argv[1]) == "--changes";
  const int first = changes ? 2 : 1;
  const int folders = argc > first ? std::stoi(argv[first]) : changes ? 100000 : 10000;
  std::vector<int> counts;
  for (int i = first + 1; i < argc; ++i) counts.push_back(std::stoi(argv[i]));
  if (counts.empty()) counts = changes ? std::vector<int>{1000} : std::vector<int>{100, 300, 1000};
  if (changes) {
    const NewFolder walk = newFolder(folders, true), inMemory = newFolder(folders, false);
    std::cout << "| new folder at " << folders
              << " folders: the server's time for the lists, changed in memory | "
              << fmt("%.4f s", inMemory.lists) << " | walk: " << fmt("%.4f s", walk.lists) << " | "
              << fmt("%.3f", inMemory.lists / walk.lists) << " | |" << std::endl;
    std::cout << "| new folder at " << folders
              << " folders: command to answer (lists published), changed in memory | "
              << fmt("%.4f s", inMemory.answer) << " | walk: " << fmt("%.4f s", walk.answer)
              << " | " << fmt("%.3f", inMemory.answer / walk.answer) << " | |" << std::endl;
  }
  for (int readers : counts) {
    if (readers == 0) continue;  // the command-to-lists row only
    if (changes) {
      const FanOut lists = fanOut(folders, 1, readers, argv[0], "lists");
      const FanOut follow = fanOut(folders, 1, readers, argv[0], "changes");
      std::cout << "| fan-out: " << readers << " readers following changes, " << folders
                << " folders, one new folder, send to all holding it | "
                << fmt("%.3f s", follow.seconds)
                << " | on both lists: " << fmt("%.3f s", lists.seconds) << " | "
                << fmt("%.3f", follow.seconds / lists.seconds) << " | |" << std::endl;
      std::cout << "| fan-out: bytes per reader per new folder, " << readers
                << " readers following changes, " << folders << " folders | "
                << fmt("%.0f B", follow.bytesPerReader)
                << " | on both lists: " << fmt("%.0f B", lists.bytesPerReader) << " | "
                << fmt("%.5f", follow.bytesPerReader / lists.bytesPerReader) << " | |" << std::endl;
      // Where the followers' time goes: the same change to libmosquitto readers of the changes
      // topic (the server and the broker, no follower), to as many and to one.
      const FanOut raw = fanOut(folders, 1, readers, argv[0], "raw-changes");
      const FanOut one = fanOut(folders, 1, 1, argv[0], "raw-changes");
      std::cout << "| fan-out: " << readers << " libmosquitto readers of the changes, " << folders
                << " folders, one new folder, send to all holding it | "
                << fmt("%.3f s", raw.seconds)
                << " | one such reader: " << fmt("%.3f s", one.seconds) << " | "
                << fmt("%.2f", raw.seconds / one.seconds)
                << " | followers: " << fmt("%.2f", follow.seconds / raw.seconds) << "x |"
                << std::endl;
      continue;
    }
    const double one = fanOut(folders, 1, readers, argv[0], "lists").seconds;
    const double three = fanOut(folders, 3, readers, argv[0], "lists").seconds;
    std::cout << "| fan-out: " << readers << " readers on 3 brokers, " << folders
              << " folders, send to all holding the list | " << fmt("%.3f s", three)
              << " | one broker: " << fmt("%.3f s", one) << " | " << fmt("%.2f", three / one)
              << " | |" << std::endl;
  }
}
