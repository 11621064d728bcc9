// Past one broker: a server on several independent brokers with readers on each, a broker killed
// and restarted under load, clients moving to the next broker of their list, an active/standby
// pair on one PostgreSQL schema, and (as root) a broker in a network namespace of its own whose
// link to the server is cut and restored mid-burst.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "conditions/CommandPayload.h"
#include "dim/Client.h"
#include "dim/DimServer.h"
#include "dim/Exception.h"
#include "support/ClientSettings.h"
#include "support/ServerFixture.h"

#include <nlohmann/json.hpp>

using namespace testing_support;

namespace {

// The settings of a client of these brokers, in this order.
dim::Settings on(const std::vector<const Broker*>& brokers) {
  dim::Settings s = settingsOf(brokers);
  s.connectTimeout = std::chrono::seconds(5);
  return s;
}

std::string list(const std::vector<const Broker*>& brokers) {
  std::string out;
  for (const Broker* b : brokers) out += (out.empty() ? "" : ",") + b->address();
  return out;
}

// The outcome of an update sent with call().
std::string outcome(dim::Client& client, std::int32_t start, const std::string& folder,
                    const std::string& text, std::chrono::seconds timeout = 20s) {
  const auto answer = nlohmann::json::parse(
      client.call("COND_DB_COMMAND", cond::encodeCommandPayload({start, folder, text}), timeout));
  return answer.value("outcome", "") + (answer.contains("reason") && answer["reason"].is_string()
                                            ? ": " + answer["reason"].get<std::string>()
                                            : "");
}

// A reader of the folder list on one broker: the last list it holds.
class Reader {
 public:
  explicit Reader(const dim::Settings& settings) : client_(settings) {
    sub_ = client_.subscribe("FOLDERS_SERVICE", [this](const dim::Value& v) {
      std::lock_guard<std::mutex> lock(mutex_);
      last_ = v.bytes();
    });
  }
  std::string last() {
    std::lock_guard<std::mutex> lock(mutex_);
    return last_;
  }
  //! Waits until the list holds every one of these paths.
  bool holds(const std::vector<std::string>& paths, std::chrono::milliseconds timeout = 30s) {
    return eventually(
        [&] {
          const std::string now = last();
          for (const auto& p : paths) {
            if (now.find(std::string(1, '\0') + p + std::string(1, '\0')) == std::string::npos &&
                now.rfind(p + std::string(1, '\0'), 0) != 0) {
              return false;
            }
          }
          return true;
        },
        timeout);
  }

 private:
  dim::Client client_;
  std::mutex mutex_;
  std::string last_;
  std::unique_ptr<dim::Client::Subscription> sub_;
};

class BrokersTest : public ServerTest {
 protected:
  explicit BrokersTest(BackendKind kind = BackendKind::sqlite) : ServerTest(kind) {}
  void SetUp() override { conddb({"create", connect()}); }
  std::vector<const Broker*> all() const { return {&broker, &b2, &b3}; }
  //! The server on these brokers.
  Process& serve(const std::vector<const Broker*>& brokers, const Env& extra = {}) {
    started(list(brokers), extra);
    return *server;
  }
  //! The server on a broker list (DIM_BROKER's form); whether it came up (a failure if not).
  bool started(const std::string& brokers, const Env& extra = {}) {
    Env env{{"DIM_BROKER", brokers}, {"DIM_TOPIC_PREFIX", "dim"}};
    env.insert(extra.begin(), extra.end());
    server.reset();
    server = std::make_unique<Process>(
        std::vector<std::string>{binDir() + "/conditions_server", connect()}, env);
    const bool up = server->waitForOutput("CONDITIONS DB INTERFACE ... DIM SERVER: START\n\n", 30s);
    EXPECT_TRUE(up) << server->out() << server->err();
    return up;
  }
  //! Object count under a folder set.
  long objectsUnder(const std::string& prefix) {
    const Result r = query(
        "SELECT count(*) FROM cool_objects o JOIN cool_nodes n USING (node_id) "
        "WHERE n.path LIKE '" +
        prefix + "%'");
    return r.status == 0 && !r.out.empty() ? std::stol(r.out) : -1;
  }
  Broker b2, b3;
};

TEST(BrokerListTest, AListIsParsedByTheOneParserAndNeverEchoesALogin) {
  struct Case {
    const char* value;
    std::vector<std::pair<std::string, int>> brokers;  // expected; empty for a refusal
    const char* message;
  };
  for (const Case& c : {
           Case{"a:1,[::1]:2,b", {{"a", 1}, {"::1", 2}, {"b", 1883}}, ""},
           Case{"a,b:1884", {{"a", 1883}, {"b", 1884}}, ""},
           Case{"a:1,", {}, "empty"},
           Case{",a:1", {}, "empty"},
           Case{"a,,b", {}, "empty"},
           Case{"a:1,b:x", {}, "port"},
           Case{"a:1,::1:5", {}, "brackets"},
           Case{"a:1,[::1", {}, "closing"},
           Case{"a:1,user:s3cr3t@b:2", {}, "DIM_BROKER_USERNAME"},
       }) {
    try {
      const dim::Settings s = dim::Settings::fromEnv(environmentOf({{"DIM_BROKER", c.value}}));
      ASSERT_FALSE(c.brokers.empty()) << c.value << " accepted";
      const auto each = s.perBroker();
      ASSERT_EQ(each.size(), c.brokers.size()) << c.value;
      for (std::size_t i = 0; i < each.size(); ++i) {
        EXPECT_EQ(each[i].host, c.brokers[i].first) << c.value;
        EXPECT_EQ(each[i].port, c.brokers[i].second) << c.value;
      }
      EXPECT_EQ(s.host, c.brokers[0].first) << "the first is also host:port";
    } catch (const dim::ConfigError& e) {
      EXPECT_TRUE(c.brokers.empty()) << c.value << ": " << e.what();
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
      EXPECT_EQ(std::string(e.what()).find("s3cr3t"), std::string::npos) << e.what();
    }
  }
  for (const char* bad : {"yes", "2", "true"}) {
    EXPECT_THROW(dim::Settings::fromEnv(environmentOf({{"DIM_BROKER", "a"}, {"DIM_STANDBY", bad}})),
                 dim::ConfigError)
        << bad;
  }
}

// Three independent brokers, a reader on each, and three writers sending at once, each through
// its own broker: every update is answered stored, and every reader ends with every folder.
TEST_F(BrokersTest, AServerOnThreeBrokersServesReadersOnEachThroughABurstSentThroughAll) {
  Process& server = serve(all());
  EXPECT_EQ(count(server.err(), "connected to the broker"), 6u) << server.err();
  std::vector<std::unique_ptr<Reader>> readers;
  for (const Broker* b : all()) readers.push_back(std::make_unique<Reader>(on({b})));

  constexpr int kPerWriter = 20;
  std::vector<std::string> folders;
  std::vector<std::vector<std::string>> outcomes(3);
  for (int w = 0; w < 3; ++w) {
    for (int i = 0; i < kPerWriter; ++i) {
      folders.push_back("/B/w" + std::to_string(w) + "/f" + std::to_string(i));
    }
  }
  // All the names before any writer starts: a writer reads them while the list would still grow.
  std::vector<std::thread> writers;
  for (int w = 0; w < 3; ++w) {
    writers.emplace_back([&, w] {
      dim::Client client(on({all()[w]}));
      for (int i = 0; i < kPerWriter; ++i) {
        outcomes[w].push_back(outcome(client, 1, folders[w * kPerWriter + i], "t"));
      }
    });
  }
  for (auto& t : writers) t.join();
  for (int w = 0; w < 3; ++w) {
    for (const auto& o : outcomes[w]) EXPECT_EQ(o, "stored") << "writer " << w;
  }
  EXPECT_EQ(objectsUnder("/B/"), 3 * kPerWriter);
  for (std::size_t r = 0; r < readers.size(); ++r) {
    EXPECT_TRUE(readers[r]->holds(folders)) << "reader on broker " << r;
  }
  // The lists are the same bytes everywhere.
  EXPECT_EQ(readers[0]->last(), readers[1]->last());
  EXPECT_EQ(readers[0]->last(), readers[2]->last());
}

// One of three brokers dies and comes back: the others keep serving and the server keeps
// handling their commands; once back, that broker has the lists again and takes commands.
TEST_F(BrokersTest, ABrokerKilledAndRestartedLeavesTheOthersServing) {
  Process& server = serve(all());
  Reader reader1(on({&broker})), reader3(on({&b3}));
  b2.stop(true);
  std::vector<std::string> during;
  {
    dim::Client via1(on({&broker})), via3(on({&b3}));
    for (int i = 0; i < 10; ++i) {
      const std::string folder = "/K/during" + std::to_string(i);
      EXPECT_EQ(outcome(i % 2 == 0 ? via1 : via3, 1, folder, "t"), "stored") << folder;
      during.push_back(folder);
    }
  }
  EXPECT_TRUE(reader1.holds(during));
  EXPECT_TRUE(reader3.holds(during));
  ASSERT_TRUE(server.waitForError("lost the broker at " + b2.address())) << server.err();

  b2.start();
  ASSERT_TRUE(server.waitForError("command link is back on the broker at " + b2.address(), 40s))
      << server.err();
  ASSERT_TRUE(server.waitForError("values link is back on the broker at " + b2.address(), 40s))
      << server.err();
  Reader reader2(on({&b2}));
  EXPECT_TRUE(reader2.holds(during)) << "the restarted broker has the lists again";
  dim::Client via2(on({&b2}));
  EXPECT_EQ(outcome(via2, 1, "/K/after", "t"), "stored");
  EXPECT_TRUE(reader1.holds({"/K/after"}));
  EXPECT_TRUE(reader2.holds({"/K/after"}));
  EXPECT_EQ(objectsUnder("/K/"), 11);
  EXPECT_TRUE(server.running());
}

// The server starts while one broker of its list is down, names it, and links to it once it
// is up; with no broker of the list up, it fails naming each one.
TEST_F(BrokersTest, AStartWithABrokerDownServesTheOthersAndOneWithNoneNamesEach) {
  b3.stop(true);
  Process& server = serve(all());
  EXPECT_NE(server.err().find("cannot use the broker at " + b3.address()), std::string::npos)
      << server.err();
  dim::Client via1(on({&broker}));
  EXPECT_EQ(outcome(via1, 1, "/D/a", "t"), "stored");
  b3.start();
  ASSERT_TRUE(server.waitForError("command link connected to the broker at " + b3.address(), 40s))
      << server.err();
  ASSERT_TRUE(server.waitForError("values link connected to the broker at " + b3.address(), 40s))
      << server.err();
  Reader reader3(on({&b3}));
  EXPECT_TRUE(reader3.holds({"/D/a"}));
  dim::Client via3(on({&b3}));
  EXPECT_EQ(outcome(via3, 2, "/D/a", "t"), "stored");
  server.signal(SIGKILL);
  server.wait();

  const std::string closed = "127.0.0.1:" + std::to_string(freePort());
  Broker* down[] = {&broker, &b2};
  for (Broker* b : down) b->stop(true);
  b3.stop(true);
  Process none({binDir() + "/conditions_server", connect()},
               {{"DIM_BROKER", list({&broker, &b2}) + "," + closed}});
  ASSERT_EQ(none.wait(20s), 1);
  const std::string err = none.err();
  EXPECT_NE(err.find("no broker of DIM_BROKER could be reached"), std::string::npos) << err;
  for (const std::string& a : {broker.address(), b2.address(), closed}) {
    EXPECT_NE(err.find(a + ": cannot reach"), std::string::npos) << a << ": " << err;
  }
}

// A client takes the first broker of its list that answers, and moves to the next when its
// broker dies: condctl and dim::Client alike, with the update answered, not merely sent.
TEST_F(BrokersTest, ClientsMoveToTheNextBrokerOfTheirList) {
  serve({&broker, &b2});
  const std::string closed = "127.0.0.1:" + std::to_string(freePort());
  // The first address closed: condctl goes to the second.
  const Result first = run({binDir() + "/condctl", "update", "1", "/F/condctl", "--text", "t"},
                           {{"DIM_BROKER", closed + "," + b2.address()}});
  EXPECT_EQ(first.status, 0) << first.out << first.err;
  EXPECT_NE(first.out.find("stored"), std::string::npos) << first.out;

  dim::Client client(on({&broker, &b2}));
  EXPECT_EQ(outcome(client, 1, "/F/a", "t"), "stored");
  broker.stop(true);
  // The next call goes out on the second broker once the client has moved there.
  std::string second;
  EXPECT_TRUE(eventually(
      [&] {
        try {
          second = outcome(client, 2, "/F/a", "t", 5s);
          return true;
        } catch (const dim::Error&) {
          return false;  // still moving, or the update was not answered: tried again
        }
      },
      30s));
  EXPECT_TRUE(second == "stored" || second == "already-stored") << second;
  EXPECT_EQ(objectsUnder("/F/"), 3);
  // A reader on the list moves as well and holds the lists.
  Reader reader(on({&broker, &b2}));
  EXPECT_TRUE(reader.holds({"/F/a", "/F/condctl"}));
}

// An update in flight when its broker dies: the server has it (held up by a lock on the
// database) and answers on the broker it came on, which is gone; condctl, moved to the next
// broker, says it got no answer (exit 4, "may still be stored"), and the update is stored.
TEST_F(BrokersTest, AnUpdateWhoseBrokerDiesInFlightIsReportedUnansweredNeverSent) {
  Process& server = serve({&broker, &b2});
  auto lock = locker(6);
  ASSERT_TRUE(lock->waitForOutput("locked")) << lock->err();
  Process update({binDir() + "/condctl", "update", "1", "/I/x", "--text", "t", "--timeout", "12"},
                 {{"DIM_BROKER", list({&broker, &b2})}});
  ASSERT_TRUE(server.waitForOutput("updating condition in FOLDER: /I/x")) << server.out();
  broker.stop(true);
  ASSERT_EQ(update.wait(30s), 4) << update.out() << update.err();
  EXPECT_NE(update.err().find("may still be stored"), std::string::npos) << update.err();
  EXPECT_EQ(update.out().find("stored"), std::string::npos) << update.out();
  EXPECT_TRUE(eventually([&] { return objectsUnder("/I/") == 1; }, 20s));
}

class StandbyTest : public BrokersTest {
 protected:
  StandbyTest() : BrokersTest(BackendKind::postgresql) {}
};

// Two servers on one PostgreSQL schema and the same two brokers: the second stands by, with
// nothing published, until the live one is killed (kill -9) during a burst of calls; it then
// takes over, and every update is answered stored (or already stored, for the one being
// handled at the kill) and is in the database once.
TEST_F(StandbyTest, AStandbyTakesOverAfterAKillAndNoAnsweredUpdateIsLost) {
  const Env standby{{"DIM_STANDBY", "1"}};
  Process& live = serve({&broker, &b2}, standby);
  const Env env{
      {"DIM_BROKER", list({&broker, &b2})}, {"DIM_STANDBY", "1"}, {"DIM_TOPIC_PREFIX", "dim"}};
  Process second({binDir() + "/conditions_server", connect()}, env);
  ASSERT_TRUE(second.waitForOutput("stands by for the live one (pid " + std::to_string(live.pid())))
      << second.out() << second.err();
  // Standing by, it published nothing: the presence record is the live one's.
  dim::Client look(on({&b2}));
  for (const auto& s : look.servers()) EXPECT_EQ(s.pid, live.pid());

  constexpr int kWriters = 4, kEach = 15;
  std::atomic<int> answered{0}, timedOut{0};
  std::vector<std::vector<std::string>> outcomes(kWriters);
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      dim::Client client(on({w % 2 == 0 ? &broker : &b2}));
      for (int i = 0; i < kEach; ++i) {
        const std::string folder = "/T/w" + std::to_string(w) + "f" + std::to_string(i);
        // What a client does around a takeover: while no live server holds the name
        // (NotFound) nothing was sent, so it waits and sends; a call that times out was sent
        // and may be stored, so it sends the same update again, and a copy already stored is
        // answered already-stored.
        std::string o;
        const auto deadline = std::chrono::steady_clock::now() + 90s;
        while (o.empty() && std::chrono::steady_clock::now() < deadline) {
          try {
            o = outcome(client, 1, folder, "t", 30s);
          } catch (const dim::NotFound&) {
            std::this_thread::sleep_for(50ms);
          } catch (const dim::Timeout&) {
            timedOut++;
          }
        }
        outcomes[w].push_back(o);
        ++answered;
      }
    });
  }
  ASSERT_TRUE(eventually([&] { return answered >= kWriters * kEach / 3; }, 60s));
  const auto killed = std::chrono::steady_clock::now();
  live.signal(SIGKILL);
  ASSERT_TRUE(second.waitForOutput("CONDITIONS DB INTERFACE ... DIM SERVER: START\n", 60s))
      << second.out() << second.err();
  const auto took = std::chrono::steady_clock::now() - killed;
  for (auto& t : writers) t.join();
  const double ms = std::chrono::duration<double, std::milli>(took).count();
  RecordProperty("takeover_ms", std::to_string(ms));
  std::cout << "takeover after kill -9: " << ms << " ms (until the standby's banner)" << std::endl;
  std::cout << "calls that timed out and were sent again: " << timedOut << std::endl;
  EXPECT_GT(count(second.out(), "updating condition in FOLDER: /T/"), 0u)
      << "the standby handled the rest of the burst";
  EXPECT_NE(second.out().find("is free: this one takes over"), std::string::npos) << second.out();

  for (int w = 0; w < kWriters; ++w) {
    for (const auto& o : outcomes[w]) {
      EXPECT_TRUE(o == "stored" || o == "already-stored") << "writer " << w << ": '" << o << "'";
    }
  }
  EXPECT_EQ(objectsUnder("/T/"), kWriters * kEach) << "each update stored once";
  Reader reader(on({&b2}));
  std::vector<std::string> folders;
  for (int w = 0; w < kWriters; ++w) {
    for (int i = 0; i < kEach; ++i) {
      folders.push_back("/T/w" + std::to_string(w) + "f" + std::to_string(i));
    }
  }
  EXPECT_TRUE(reader.holds(folders));
  for (const auto& s : look.servers()) EXPECT_EQ(s.pid, second.pid());
  // The standby, live now, gave every broker every folder's object.
  EXPECT_TRUE(second.waitForError("current objects published")) << second.err();
  for (const Broker* b : {&broker, &b2}) {
    dim::Client objects(on({b}));
    std::set<std::string> topics;
    std::mutex m;
    auto sub = objects.subscribeRetained("objects/0/T/#", [&](const dim::Retained& r) {
      std::lock_guard lock(m);
      topics.insert(r.topic);
    });
    std::lock_guard lock(m);
    EXPECT_EQ(topics.size(), folders.size()) << b->address();
  }
}

// A broker in a network namespace of its own, joined to this one by a veth pair; its link can
// be cut (nftables drops every packet in the namespace) and restored. Root only.
class NamespacedBroker {
 public:
  //! Sets up the namespace; why() says what failed when it could not (not root, no nft).
  NamespacedBroker() {
    const std::string id = std::to_string(getpid() % 100000);
    ns_ = "cbrk" + id;
    const std::string outside = "cvo" + id, inside = "cvi" + id;
    const std::string net = "10.231." + std::to_string(getpid() % 250) + ".";
    host_ = net + "2";
    if (geteuid() != 0) {
      why_ = "needs root (ip netns, nft)";
      return;
    }
    for (const auto& argv : std::vector<std::vector<std::string>>{
             {"ip", "netns", "add", ns_},
             {"ip", "link", "add", outside, "type", "veth", "peer", "name", inside},
             {"ip", "link", "set", inside, "netns", ns_},
             {"ip", "addr", "add", net + "1/30", "dev", outside},
             {"ip", "link", "set", outside, "up"},
             {"ip", "netns", "exec", ns_, "ip", "addr", "add", host_ + "/30", "dev", inside},
             {"ip", "netns", "exec", ns_, "ip", "link", "set", inside, "up"},
             {"ip", "netns", "exec", ns_, "ip", "link", "set", "lo", "up"},
             {"ip", "netns", "exec", ns_, "nft", "list", "ruleset"}}) {
      const Result r = run(argv);
      if (r.status != 0) {
        why_ = "cannot set up a network namespace ('" + argv[0] + " " + argv[1] + " " + argv[2] +
               "...'): " + r.err;
        return;
      }
    }
    port_ = freePort();
    writeFile(dir_.file("mosquitto.conf"),
              "per_listener_settings false\npersistence false\nallow_anonymous true\n"
              "listener " +
                  std::to_string(port_) + " " + host_ + "\n");
    broker_ = std::make_unique<Process>(std::vector<std::string>{
        "ip", "netns", "exec", ns_, "mosquitto", "-c", dir_.file("mosquitto.conf")});
    if (!eventually([&] { return reachable(); }, 10s))
      why_ = "mosquitto did not start: " + broker_->err();
  }
  ~NamespacedBroker() {
    broker_.reset();
    if (!ns_.empty() && geteuid() == 0) run({"ip", "netns", "del", ns_});
  }
  const std::string& why() const { return why_; }
  std::string address() const { return host_ + ":" + std::to_string(port_); }
  dim::Settings settings() const {
    dim::Settings s;
    s.host = host_;
    s.port = port_;
    s.connectTimeout = std::chrono::seconds(5);
    return s;
  }
  //! Drops every packet in and out of the namespace, as a cut cable or a dead switch would.
  void cut() {
    nft("add table inet cut; "
        "add chain inet cut in { type filter hook input priority 0; policy drop; }; "
        "add chain inet cut out { type filter hook output priority 0; policy drop; }");
  }
  //! As cut(), but for the namespace's own loopback: what runs beside the broker still reaches it.
  void cutOutside() {
    nft("add table inet cut; "
        "add chain inet cut in { type filter hook input priority 0; iifname != lo drop; }; "
        "add chain inet cut out { type filter hook output priority 0; oifname != lo drop; }");
  }
  //! The command line that runs argv inside the namespace.
  std::vector<std::string> inside(const std::vector<std::string>& argv) const {
    std::vector<std::string> out{"ip", "netns", "exec", ns_};
    out.insert(out.end(), argv.begin(), argv.end());
    return out;
  }
  void restore() { nft("delete table inet cut"); }

 private:
  void nft(const std::string& rules) {
    const Result r = run(inside({"nft", rules}));
    ASSERT_EQ(r.status, 0) << r.err;
  }
  bool reachable() const {
    return run({"mosquitto_pub", "-h", host_, "-p", std::to_string(port_), "-t", "probe", "-m",
                "x"})
               .status == 0;
  }
  TempDir dir_;
  std::string ns_, host_, why_;
  int port_ = 0;
  std::unique_ptr<Process> broker_;
};

// The server on a broker of this host and one in a namespace of its own; the link to that one is
// cut mid-burst and restored. Commands through the local broker are answered all along; once the
// link is back, the far broker's reader holds every folder and that broker takes commands again.
TEST_F(BrokersTest, ALinkToOneBrokerCutAndRestoredMidBurstLosesNothing) {
  NamespacedBroker far;
  if (!far.why().empty()) GTEST_SKIP() << far.why();
  ASSERT_TRUE(started(broker.address() + "," + far.address()));
  EXPECT_EQ(count(server->err(), "connected to the broker at " + far.address()), 2u)
      << server->err();
  Reader nearReader(on({&broker})), farReader(far.settings());
  dim::Client writer(on({&broker}));
  std::vector<std::string> folders;
  for (int i = 0; i < 30; ++i) {
    if (i == 10) far.cut();
    if (i == 20) {
      EXPECT_FALSE(farReader.holds({"/N/f10"}, 0ms)) << "the cut held";
      far.restore();
    }
    folders.push_back("/N/f" + std::to_string(i));
    EXPECT_EQ(outcome(writer, 1, folders.back(), "t"), "stored") << folders.back();
    // The cut lasts seconds, long enough for TCP to back off its retransmissions.
    if (i >= 10 && i < 20) std::this_thread::sleep_for(300ms);
  }

  EXPECT_TRUE(nearReader.holds(folders));
  EXPECT_TRUE(farReader.holds(folders, 90s)) << server->err();
  // The far broker takes commands again (after a reconnection when the cut was noticed).
  std::string o;
  EXPECT_TRUE(eventually(
      [&] {
        try {
          dim::Client viaFar(far.settings());
          o = outcome(viaFar, 1, "/N/far", "t", 10s);
          return true;
        } catch (const dim::Error&) {
          return false;
        }
      },
      90s));
  EXPECT_EQ(o, "stored");
  EXPECT_TRUE(nearReader.holds({"/N/far"}));
  EXPECT_EQ(objectsUnder("/N/"), 31);
}

// Live server A on this host's broker and on a far one; standby B beside the far broker, on it
// alone. A's link to the far broker is cut for longer than its keep-alive: there A's record goes
// (its will), and B would take the name over while A goes on serving the near broker. The lease
// keeps B waiting all along; A serves throughout, takes the far broker's commands again after
// the heal, and every update answered stored is in the database once.
TEST_F(BrokersTest, AOneLinkCutLongerThanTheKeepAliveLeavesOneLiveServer) {
  NamespacedBroker far;
  if (!far.why().empty()) GTEST_SKIP() << far.why();
  ASSERT_TRUE(started(broker.address() + "," + far.address()));
  Process standby(far.inside({binDir() + "/conditions_server", connect()}),
                  {{"DIM_BROKER", far.address()}, {"DIM_STANDBY", "1"}});
  ASSERT_TRUE(
      standby.waitForOutput("stands by for the live one (pid " + std::to_string(server->pid())))
      << standby.out() << standby.err();

  std::atomic<bool> done{false};
  std::vector<std::string> stored;  // the writer's until it is joined
  std::atomic<std::size_t> storedCount{0};
  std::thread writer([&] {
    dim::Client client(on({&broker}));
    for (int i = 0; !done; ++i) {
      const std::string folder = "/C/f" + std::to_string(i);
      try {
        if (outcome(client, 1, folder, "t", 10s) == "stored") {
          stored.push_back(folder);
          ++storedCount;
        }
      } catch (const dim::Error&) {
      }
      std::this_thread::sleep_for(100ms);
    }
  });
  far.cutOutside();
  // A's record is gone from the far broker once its keep-alive ran out: B finds the name free
  // there, and the lease held.
  const bool reached = standby.waitForOutput("standing by: ", 90s);
  const std::size_t duringCut = storedCount;
  far.restore();
  EXPECT_TRUE(reached) << standby.out() << standby.err();
  EXPECT_NE(standby.out().find("is held by process " + std::to_string(server->pid())),
            std::string::npos)
      << standby.out();
  // A takes the far broker's commands again once linked there again; B has taken none.
  Result viaFar;
  EXPECT_TRUE(eventually(
      [&] {
        viaFar = run(far.inside({binDir() + "/condctl", "update", "1", "/C/far", "--text", "t",
                                 "--timeout", "20"}),
                     {{"DIM_BROKER", far.address()}});
        return viaFar.status != 3;  // 3: no live server there yet, nothing sent
      },
      90s));
  EXPECT_EQ(viaFar.status, 0) << viaFar.out << viaFar.err;
  done = true;
  writer.join();
  EXPECT_GT(duringCut, 10u) << "the near broker's commands were answered during the cut";
  EXPECT_NE(server->out().find("updating condition in FOLDER: /C/far"), std::string::npos);
  EXPECT_EQ(standby.out().find("DIM SERVER: START"), std::string::npos) << standby.out();
  EXPECT_EQ(standby.out().find("updating condition"), std::string::npos) << standby.out();
  EXPECT_TRUE(standby.running());
  std::set<std::string> each(stored.begin(), stored.end());
  each.insert("/C/far");
  std::set<std::string> rows;
  std::istringstream lines(query("SELECT n.path FROM cool_objects o JOIN cool_nodes n USING "
                                 "(node_id) WHERE n.path LIKE '/C/%'")
                               .out);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_TRUE(rows.insert(line).second) << line << " stored twice";
  }
  EXPECT_EQ(rows, each);
}

}  // namespace
