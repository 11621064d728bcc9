// The object topics with whole processes, each figure beside a baseline measured in the same run
// in pairs taking turns: a command's object to 1,000 subscribers of its folder against the same
// message published by mosquitto_pub and by one libmosquitto client; the start-up pass until a
// subscriber of every object holds them all against one libmosquitto client publishing the same
// retained messages, with the broker's resident memory holding them (and without them); the
// command rate with object topics on against CONDITIONS_OBJECTS=none; and a late subscriber of
// every object on a broker configured as deploy/mosquitto.conf. Prints its rows of the table.
//   bench_objects [--large] [ROW...]   rows: command, start, rate, deploy (all without one);
//                                      --large adds the 1,000,000-folder database
#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <sstream>

#include "BenchData.h"
#include "ObjectClients.h"
#include "Whole.h"
#include "conditions/CommandPayload.h"
#include "dim/Client.h"
#include "support/Support.h"

using namespace testing_support;
using namespace bench;

namespace {

const std::string kBin = CONDITIONS_BIN_DIR;

// libmosquitto's loop uses select(), which takes file descriptors below 1024 only: readers run
// in child processes of this many clients each.
constexpr int kReadersPerProcess = 250;

// The current objects of a benchmark database: one per folder and channel.
std::size_t currentObjects(const std::string& file) {
  sqlite3* db = nullptr;
  sqlite3_stmt* q = nullptr;
  std::size_t n = 0;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
      sqlite3_prepare_v2(
          db, "SELECT count(*) FROM (SELECT DISTINCT node_id, channel FROM cool_objects)", -1, &q,
          nullptr) == SQLITE_OK &&
      sqlite3_step(q) == SQLITE_ROW) {
    n = static_cast<std::size_t>(sqlite3_column_int64(q, 0));
  }
  sqlite3_finalize(q);
  sqlite3_close(db);
  return n;
}

// ---- a command's object to 1,000 subscribers of its folder ----

const std::string kFolder = folderPath(1);
const std::string kTopic = "dim/objects/0" + kFolder;

// The text of round k: the benchmark's payload with the round in it.
std::string roundText(int k) {
  std::string text = payloadText(1);
  text.insert(text.rfind("</"), "<param name=\"round\">" + std::to_string(k) + "</param>");
  return text;
}
std::string roundMark(int k) {
  return "<param name=\"round\">" + std::to_string(k) + "</param>";
}

// A child: count clients subscribed to the object topic of kFolder on the broker at port; prints
// "held K NANOSECONDS" (steady clock) once every one of them holds the text of round K.
int readerProcess(int port, int count) {
  struct Reader {
    std::mutex* m;
    std::vector<int>* holding;
    int next = 1;
    int count;
    bool subscribed = false;
    std::condition_variable* cv;
  };
  std::mutex m;
  std::condition_variable cv;
  std::vector<int> holding(100000, 0);
  std::vector<std::unique_ptr<Reader>> readers;
  std::vector<mosquitto*> clients;
  for (int i = 0; i < count; ++i) {
    readers.push_back(std::make_unique<Reader>(Reader{&m, &holding, 1, count, false, &cv}));
    mosquitto* mosq = connectV5(readers.back().get());
    mosquitto_message_v5_callback_set(
        mosq, [](mosquitto*, void* obj, const mosquitto_message* msg, const mosquitto_property*) {
          auto* r = static_cast<Reader*>(obj);
          const std::string_view text(static_cast<const char*>(msg->payload),
                                      static_cast<std::size_t>(msg->payloadlen));
          std::lock_guard lock(*r->m);
          while (text.find(roundMark(r->next)) != std::string_view::npos) {
            if (++(*r->holding)[static_cast<std::size_t>(r->next)] == r->count) {
              std::cout << "held " << r->next << " "
                        << std::chrono::duration_cast<std::chrono::nanoseconds>(
                               Clock::now().time_since_epoch())
                               .count()
                        << std::endl;
            }
            ++r->next;
          }
        });
    mosquitto_subscribe_v5_callback_set(
        mosq, [](mosquitto*, void* obj, int, int, const int*, const mosquitto_property*) {
          auto* r = static_cast<Reader*>(obj);
          std::lock_guard lock(*r->m);
          r->subscribed = true;
          r->cv->notify_all();
        });
    start(mosq, port);
    mosquitto_subscribe_v5(mosq, nullptr, kTopic.c_str(), 1, 0, nullptr);
    clients.push_back(mosq);
  }
  {
    std::unique_lock lock(m);
    cv.wait(lock, [&] {
      return std::all_of(readers.begin(), readers.end(),
                         [](const auto& r) { return r->subscribed; });
    });
  }
  std::cout << "ready" << std::endl;
  for (;;) pause();
}

class Readers {
 public:
  Readers(int port, int count, const char* self) {
    for (int left = count; left > 0; left -= kReadersPerProcess) {
      children_.push_back(std::make_unique<Process>(
          std::vector<std::string>{self, "--readers", std::to_string(port),
                                   std::to_string(std::min(left, kReadersPerProcess))}));
    }
    for (auto& c : children_) {
      if (!c->waitForOutput("ready\n", std::chrono::seconds(300)))
        throw std::runtime_error("readers did not subscribe: " + c->err());
    }
  }
  //! When the last reader held round k; throws after the timeout.
  Clock::time_point allHold(int k) {
    const std::string line = "held " + std::to_string(k) + " ";
    long long last = 0;
    for (auto& c : children_) {
      if (!c->waitForOutput(line, std::chrono::seconds(60)))
        throw std::runtime_error("readers missed round " + std::to_string(k));
      const std::string out = c->out();
      last = std::max(last, std::stoll(out.substr(out.find(line) + line.size())));
    }
    return Clock::time_point(std::chrono::nanoseconds(last));
  }

 private:
  std::vector<std::unique_ptr<Process>> children_;
};

std::string utcNow() {
  const std::time_t t = std::time(nullptr);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S.000000Z", std::gmtime(&t));
  return buf;
}

// The message the server publishes for round k's object, as the baselines send it.
Message roundMessage(int k) {
  Message m;
  m.topic = kTopic;
  m.payload = roundText(k);
  m.properties = {{"since", std::to_string(k)},
                  {"until", "9223372036854775807"},
                  {"inserted", utcNow()},
                  {"condition", "Cond1"},
                  {"size", std::to_string(m.payload.size())},
                  {"truncated", "false"}};
  m.utf8 = true;
  return m;
}

void commandRow(const char* self) {
  const int subscribers = 1000, rounds = 15;
  database(1000);
  TempDir dir;
  std::filesystem::copy_file(databaseFile(1000), dir.file("cond.db"));
  Broker broker;
  Process server(
      {kBin + "/conditions_server", "sqlite://;schema=" + dir.file("cond.db") + ";dbname=BENCH"},
      broker.env(), "", true);
  if (!server.waitForError("current objects published", std::chrono::seconds(120)))
    throw std::runtime_error("the server did not start: " + server.err());
  Readers readers(broker.port(), subscribers, self);
  dim::Settings s;
  s.host = "127.0.0.1";
  s.port = broker.port();
  dim::Client writer(s);
  mosquitto* client = connectV5(nullptr);
  start(client, broker.port());

  std::vector<double> srv, pub, lib, pubRatio, libRatio;
  int k = 0;
  auto runServer = [&] {
    ++k;
    const auto sent = Clock::now();
    writer.call("COND_DB_COMMAND", cond::encodeCommandPayload({k, kFolder, roundText(k)}),
                std::chrono::seconds(60));
    srv.push_back(seconds(readers.allHold(k) - sent));
  };
  auto runPub = [&] {
    const Message m = roundMessage(++k);
    std::vector<std::string> argv{"/usr/bin/mosquitto_pub",
                                  "-h",
                                  "127.0.0.1",
                                  "-p",
                                  std::to_string(broker.port()),
                                  "-V",
                                  "mqttv5",
                                  "-q",
                                  "1",
                                  "-r",
                                  "-t",
                                  m.topic,
                                  "-m",
                                  m.payload,
                                  "-D",
                                  "publish",
                                  "payload-format-indicator",
                                  "1"};
    for (const auto& [key, value] : m.properties)
      argv.insert(argv.end(), {"-D", "publish", "user-property", key, value});
    const auto sent = Clock::now();
    Child p(argv, environment({}), "/dev/null");
    if (p.wait() != 0) throw std::runtime_error("mosquitto_pub failed");
    pub.push_back(seconds(readers.allHold(k) - sent));
  };
  auto runLib = [&] {
    const Message m = roundMessage(++k);
    mosquitto_property* props = propertiesOf(m);
    const auto sent = Clock::now();
    mosquitto_publish_v5(client, nullptr, m.topic.c_str(), static_cast<int>(m.payload.size()),
                         m.payload.data(), 1, true, props);
    mosquitto_property_free_all(&props);
    lib.push_back(seconds(readers.allHold(k) - sent));
  };
  for (int r = 0; r < rounds; ++r) {
    // Each takes every place in turn: none always follows the same one's fan-out.
    const int turn = r % 3;
    if (turn == 0) {
      runServer(), runPub(), runLib();
    } else if (turn == 1) {
      runPub(), runLib(), runServer();
    } else {
      runLib(), runServer(), runPub();
    }
    pubRatio.push_back(srv.back() / pub.back());
    libRatio.push_back(srv.back() / lib.back());
  }
  finish(client);
  const Spread sv = spread(srv);
  std::cout << "| command into an existing folder to " << subscribers
            << " subscribers of its object topic holding it, " << rounds << " rounds | "
            << show("%.1f ms", sv, 1e3) << " | mosquitto_pub of the same message "
            << show("%.1f ms", spread(pub), 1e3) << " | " << show("%.2f", spread(pubRatio))
            << "x time | |\n";
  std::cout << "| the same, against one connected libmosquitto client | "
            << show("%.1f ms", sv, 1e3) << " | " << show("%.1f ms", spread(lib), 1e3) << " | "
            << show("%.2f", spread(libRatio)) << "x time | |\n";
}

// ---- the start-up pass ----

struct StartRun {
  double seconds;    // from the folders list on the broker to the last object held
  double brokerMiB;  // the broker's resident memory then
  double serverMiB;  // the server's peak resident memory then
  double boundMiB;   // and its bound: 2 x the lists + 16 MiB
};

StartRun serverStart(const std::string& file, std::size_t expected, bool objects,
                     std::vector<Message>* keep) {
  Broker broker;
  ObjectSubscriber sub(broker.port(), keep != nullptr);
  Child server({kBin + "/conditions_server", "sqlite://;schema=" + file + ";dbname=BENCH"},
               environment({"DIM_BROKER=" + broker.address(), "DIM_TOPIC_PREFIX=dim",
                            std::string("CONDITIONS_OBJECTS=") + (objects ? "all" : "none")}),
               Child::kToPipe);
  if (objects) {
    if (!sub.waitFor(expected, std::chrono::seconds(900), std::chrono::seconds(60)))
      throw std::runtime_error("the subscriber holds " + std::to_string(sub.objects()) + " of " +
                               std::to_string(expected) + " objects");
  } else {
    for (const auto deadline = Clock::now() + std::chrono::minutes(15);
         sub.listed() == Clock::time_point();) {
      if (Clock::now() > deadline) throw std::runtime_error("the server did not list");
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  const double took = objects ? seconds(sub.last() - sub.listed()) : 0;
  if (keep != nullptr) *keep = sub.take();
  return {took, static_cast<double>(residentKiB(broker.pid())) / 1024, peakMiB(server.pid()),
          2 * static_cast<double>(sub.listBytes()) / (1024 * 1024) + 16};
}

StartRun baselineStart(const std::vector<Message>& messages) {
  Broker broker;
  ObjectSubscriber sub(broker.port(), false);
  const auto t0 = publishAll(broker.port(), messages);
  if (!sub.waitFor(messages.size(), std::chrono::seconds(900), std::chrono::seconds(60)))
    throw std::runtime_error("the baseline's subscriber missed objects");
  return {seconds(sub.last() - t0), static_cast<double>(residentKiB(broker.pid())) / 1024, 0, 0};
}

void startRows(const std::vector<int>& sizes) {
  for (int n : sizes) {
    database(n);
    const std::string file = databaseFile(n);
    const std::size_t expected = currentObjects(file);
    const int runs = n <= 100000 ? 5 : 3;
    std::vector<Message> messages;
    std::vector<double> srv, base, ratio, srvMiB, baseMiB, noneMiB, peaks;
    double bound = 0;
    // The baseline's messages, as a run of the server's published them: a run of its own, not
    // timed, as keeping every message slows the subscriber that the timed runs wait for.
    serverStart(file, expected, true, &messages);
    for (int r = 0; r < runs; ++r) {
      const bool serverFirst = r % 2 == 0;
      auto one = [&](bool server) {
        if (server) {
          const StartRun s = serverStart(file, expected, true, nullptr);
          srv.push_back(s.seconds);
          srvMiB.push_back(s.brokerMiB);
          peaks.push_back(s.serverMiB);
          bound = s.boundMiB;
        } else {
          const StartRun b = baselineStart(messages);
          base.push_back(b.seconds);
          baseMiB.push_back(b.brokerMiB);
        }
      };
      if (serverFirst) {
        one(true), one(false);
      } else {
        one(false), one(true);
      }
      ratio.push_back(srv.back() / base.back());
      std::cerr << "start " << n << " run " << r << ": server " << srv.back() << " s, baseline "
                << base.back() << " s" << std::endl;
    }
    for (int r = 0; r < 2; ++r)
      noneMiB.push_back(serverStart(file, expected, false, nullptr).brokerMiB);
    std::size_t bytes = 0;
    for (const Message& m : messages) bytes += m.payload.size();
    messages.clear();
    messages.shrink_to_fit();
    std::cout << "| start-up: " << n << " folders, " << expected
              << " current objects, from the folders list on the broker until a subscriber of "
                 "dim/objects/# holds them all, "
              << runs << " pairs | " << show("%.2f s", spread(srv)) << " | one libmosquitto client "
              << "publishing the same retained messages " << show("%.2f s", spread(base)) << " | "
              << show("%.2f", spread(ratio)) << "x time | |" << std::endl;
    std::cout << "| broker resident memory holding the " << expected << " objects of " << n
              << " folders (texts " << fmt("%.0f", static_cast<double>(bytes) / expected)
              << " bytes on average) | " << show("%.1f MiB", spread(srvMiB))
              << " | CONDITIONS_OBJECTS=none " << show("%.1f MiB", spread(noneMiB))
              << "; the baseline's broker " << show("%.1f MiB", spread(baseMiB)) << " | "
              << fmt("+%.1f MiB", median(srvMiB) - median(noneMiB)) << " | |" << std::endl;
    std::cout << "| server peak resident memory once every object is held, " << n << " folders, "
              << runs << " runs | " << show("%.1f MiB", spread(peaks))
              << " | 2 x lists + 16 MiB = " << fmt("%.1f MiB", bound) << " | "
              << fmt("%.2f", median(peaks) / bound) << "x bound | |" << std::endl;
  }
}

// ---- commands per second with object topics on and off ----

void rateRow() {
  const int commands = 2000, folders = 100, rounds = 12;
  database(folders);
  Broker broker;
  struct Side {
    TempDir dir;
    std::unique_ptr<Process> server;
    std::string prefix;
    std::unique_ptr<dim::Client> client;
    std::vector<double> rates;
  };
  Side on, off;
  for (Side* side : {&on, &off}) {
    side->prefix = side == &on ? "on" : "off";
    std::filesystem::copy_file(databaseFile(folders), side->dir.file("cond.db"));
    side->server = std::make_unique<Process>(
        std::vector<std::string>{kBin + "/conditions_server",
                                 "sqlite://;schema=" + side->dir.file("cond.db") + ";dbname=BENCH"},
        Env{{"DIM_BROKER", broker.address()},
            {"DIM_TOPIC_PREFIX", side->prefix},
            {"CONDITIONS_OBJECTS", side == &on ? "all" : "none"}});
    if (!side->server->waitForOutput("DIM SERVER: START", std::chrono::seconds(120)))
      throw std::runtime_error("the server did not start: " + side->server->err());
    dim::Settings s;
    s.host = "127.0.0.1";
    s.port = broker.port();
    s.topicPrefix = side->prefix;
    side->client = std::make_unique<dim::Client>(s);
    // The rounds' last folder exists before them: no round makes a folder.
    side->client->call("COND_DB_COMMAND", cond::encodeCommandPayload({0, "/Rate/end", "x"}),
                       std::chrono::seconds(60));
  }
  if (!on.server->waitForError("current objects published", std::chrono::seconds(120)))
    throw std::runtime_error("the pass did not end: " + on.server->err());
  std::vector<double> ratios;
  for (int round = 0; round < rounds; ++round) {
    const int first = 1 + round * (commands / folders);
    auto run = [&](Side& side) {
      const auto t0 = Clock::now();
      for (int i = 0; i < commands; ++i) {
        side.client->send("COND_DB_COMMAND",
                          cond::encodeCommandPayload(
                              {first + i / folders, folderPath(i % folders), payloadText(i)}));
      }
      // Commands are handled in order: the answer to the next one ends the round.
      side.client->call("COND_DB_COMMAND",
                        cond::encodeCommandPayload({round + 1, "/Rate/end", "x"}),
                        std::chrono::seconds(60));
      side.rates.push_back((commands + 1) / seconds(Clock::now() - t0));
    };
    // A B, then B A: neither always follows the other's writes to the disk.
    if (round % 2 == 0) {
      run(on), run(off);
    } else {
      run(off), run(on);
    }
    ratios.push_back(on.rates.back() / off.rates.back());
  }
  std::cout << "| 2,000 commands into existing folders, object topics on, " << rounds
            << " paired rounds | " << show("%.0f commands/s", spread(on.rates))
            << " | CONDITIONS_OBJECTS=none " << show("%.0f commands/s", spread(off.rates)) << " | "
            << show("%.2f", spread(ratios)) << "x rate | |" << std::endl;
}

// ---- a late subscriber of every object on the deploy broker's limits ----

// deploy/mosquitto.conf as it is but for the parts that need an installation: the listener on a
// loopback port of its own, anonymous, no plugins, its persistence in store.
std::string deployConfig(const TempDir& store, int folders) {
  std::istringstream in(readFile(std::string(CONDITIONS_SOURCE_DIR) + "/deploy/mosquitto.conf"));
  std::string out = "listener %PORT% 127.0.0.1\nallow_anonymous true\n";
  for (std::string line; std::getline(in, line);) {
    for (const char* drop : {"listener", "allow_anonymous", "plugin", "#"}) {
      if (line.rfind(drop, 0) == 0) line.clear();
    }
    if (line.rfind("persistence_location", 0) == 0)
      line = "persistence_location " + store.path() + "/";
    // As the file says for a site of more than some 950,000 folders: both limits above the
    // lists' size (26 MB at a million of the benchmark's folders).
    if (folders > 900000 && line.rfind("max_packet_size", 0) == 0)
      line = "max_packet_size 33558528";
    if (folders > 900000 && line.rfind("message_size_limit", 0) == 0)
      line = "message_size_limit 33554432";
    if (!line.empty()) out += line + "\n";
  }
  return out;
}

void deployRows(const std::vector<int>& sizes) {
  for (int n : sizes) {
    database(n);
    const std::string file = databaseFile(n);
    const std::size_t expected = currentObjects(file);
    TempDir store;
    std::unique_ptr<Broker> broker = Broker::withConfig(deployConfig(store, n) + "user root\n");
    Child server({kBin + "/conditions_server", "sqlite://;schema=" + file + ";dbname=BENCH"},
                 environment({"DIM_BROKER=" + broker->address(), "DIM_TOPIC_PREFIX=dim"}),
                 Child::kToPipe);
    std::size_t live = 0, late = 0;
    double took = 0;
    {
      ObjectSubscriber during(broker->port(), false);
      during.waitFor(expected, std::chrono::seconds(900), std::chrono::seconds(60));
      live = during.objects();
    }
    {
      const auto t0 = Clock::now();
      ObjectSubscriber after(broker->port(), false);
      after.waitFor(expected, std::chrono::seconds(900), std::chrono::seconds(60));
      late = after.objects();
      took = seconds(after.last() - t0);
    }
    std::cout << "| deploy/mosquitto.conf's limits, " << n << " folders: objects a subscriber of "
              << "dim/objects/# holds, live through the start / subscribed after it | " << live
              << " / " << late << " of " << expected << " (the late one in " << fmt("%.2f s", took)
              << ") | | | |\n";
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--readers") {
    return readerProcess(std::stoi(argv[2]), std::stoi(argv[3]));
  }
  std::vector<std::string> rows(argv + 1, argv + argc);
  const bool large = std::find(rows.begin(), rows.end(), "--large") != rows.end();
  rows.erase(std::remove(rows.begin(), rows.end(), "--large"), rows.end());
  const auto wanted = [&](const char* row) {
    return rows.empty() || std::find(rows.begin(), rows.end(), row) != rows.end();
  };
  std::vector<int> sizes{100000};
  if (large) sizes.push_back(1000000);
  for (int n : sizes) database(n);  // made before any timing
  if (wanted("command")) commandRow(argv[0]);
  if (wanted("start")) startRows(sizes);
  if (wanted("rate")) rateRow();
  if (wanted("deploy")) deployRows(sizes);
  return 0;
}
