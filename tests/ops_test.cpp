// conditions_server as a service manager and an operator see it: the notifications of a
// Type=notify unit on a socket the test binds, SIGHUP, the clean stop's files, the metrics file
// (its hostile targets too), the rebuild console and the wait for a broker not there yet.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "dim/Client.h"
#include "dim/DimServer.h"
#include "support/ServerFixture.h"

using namespace testing_support;

namespace {

// A unix datagram socket standing for systemd's notification socket, at a path or in the
// abstract namespace ("@name").
class NotifySocket {
 public:
  explicit NotifySocket(const std::string& name) : name_(name) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, name.data(), name.size());
    if (name[0] == '@') address.sun_path[0] = '\0';
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0) {
      throw std::runtime_error("cannot bind the notification socket " + name);
    }
  }
  ~NotifySocket() { close(fd_); }
  const std::string& name() const { return name_; }

  //! Every datagram received so far and within wait, in order.
  const std::vector<std::string>& received(std::chrono::milliseconds wait = 0ms) {
    pollfd p{fd_, POLLIN, 0};
    while (poll(&p, 1, static_cast<int>(wait.count())) > 0) {
      char buffer[4096];
      const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
      if (n < 0) break;
      messages_.emplace_back(buffer, static_cast<std::size_t>(n));
      wait = 0ms;
    }
    return messages_;
  }
  //! Waits until a datagram holds text; its index.
  std::optional<std::size_t> waitFor(const std::string& text, std::chrono::seconds timeout = 10s) {
    std::optional<std::size_t> at;
    eventually(
        [&] {
          const auto& all = received(50ms);
          for (std::size_t i = 0; i < all.size(); ++i) {
            if (all[i].find(text) != std::string::npos) at = i;
          }
          return at.has_value();
        },
        timeout);
    return at;
  }
  std::string all() {
    std::string out;
    for (const auto& m : received()) out += "[" + m + "]";
    return out;
  }

 private:
  std::string name_;
  int fd_ = -1;
  std::vector<std::string> messages_;
};

bool exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

class OpsTest : public ServerTest {
 protected:
  OpsTest() { conddb({"create", connect()}); }
  dim::Settings clientSettings() const {
    dim::Settings s;
    s.host = "127.0.0.1";
    s.port = broker.port();
    return s;
  }
  // Sends an update and waits for its answer: the answer's outcome.
  std::string call(std::int32_t start, const std::string& folder, const std::string& text) {
    dim::Client client(clientSettings());
    const std::string answer =
        client.call("COND_DB_COMMAND", cond::encodeCommandPayload({start, folder, text}), 20s);
    return nlohmann::json::parse(answer).value("outcome", answer);
  }
};

// READY comes once the banner is out, WATCHDOG while the network layer turns (about every third
// of WATCHDOG_USEC), STATUS with the counters after a command, STOPPING at SIGTERM; a watchdog
// meant for another process (WATCHDOG_PID) is not pinged.
TEST_F(OpsTest, TellsTheServiceManagerReadyWatchdogStatusAndStopping) {
  const struct {
    const char* name;
    std::string socket;
    bool ownWatchdog;
  } cases[] = {{"a path", dir.file("notify"), true},
               {"the abstract namespace", "@cond-test-notify-" + std::to_string(getpid()), true},
               {"another process's watchdog", dir.file("notify2"), false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NotifySocket notify(c.socket);
    Process& p = startServer({{"NOTIFY_SOCKET", notify.name()},
                              {"WATCHDOG_USEC", "600000"},
                              {"WATCHDOG_PID", c.ownWatchdog ? "" : "1"}});
    const auto ready = notify.waitFor("READY=1");
    ASSERT_TRUE(ready) << notify.all();
    EXPECT_NE(p.out().find("DIM SERVER: START"), std::string::npos);
    EXPECT_NE(notify.received()[*ready].find("\nSTATUS=serving: 0 commands"), std::string::npos)
        << notify.all();
    if (c.ownWatchdog) {
      // Pinged again and again, each after READY.
      ASSERT_TRUE(eventually([&] { return count(notify.all(), "[WATCHDOG=1]") >= 3; }))
          << notify.all();
      EXPECT_LT(*ready, *notify.waitFor("WATCHDOG=1"));
    }
    EXPECT_EQ(call(1, "/ops/f" + std::to_string(&c - cases), "<condition name=\"A\"/>"), "stored");
    EXPECT_TRUE(notify.waitFor("STATUS=serving: 1 commands (1 stored")) << notify.all();
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait(), 0);
    const auto stopping = notify.waitFor("STOPPING=1", 2s);
    ASSERT_TRUE(stopping) << notify.all();
    EXPECT_EQ(*stopping + 1, notify.received().size()) << "sent after STOPPING: " << notify.all();
    if (!c.ownWatchdog) {
      EXPECT_EQ(count(notify.all(), "WATCHDOG"), 0u) << notify.all();
    }
  }
}

// SIGHUP never ends the server, writable or read-only: it says what it read again and goes on;
// the clean stop after it leaves neither -wal nor -shm, and the metrics say down.
TEST_F(OpsTest, SighupIsSurvivedAndEveryCleanStopLeavesNoWalOrShm) {
  store("/ops/kept", "<condition name=\"K\"/>");
  const std::string metrics = dir.file("metrics.prom");
  for (const bool readOnly : {false, true}) {
    SCOPED_TRACE(readOnly ? "read-only" : "writable");
    std::vector<std::string> argv{binDir() + "/conditions_server", connect()};
    if (readOnly) {
      // Root writes any file: the server then runs as nobody, in a folder it may write.
      ASSERT_EQ(chmod(dir.file("cond.db").c_str(), 0444), 0);
      ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
      if (geteuid() == 0) {
        argv.insert(argv.begin(), {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
      }
    }
    Env env = broker.env();
    env["CONDITIONS_METRICS_FILE"] = metrics;
    Process p(argv, env);
    ASSERT_TRUE(p.waitForOutput("DIM SERVER: START\n\n")) << p.out() << p.err();
    ASSERT_EQ(exists(dir.file("cond.db-shm")), true);
    for (int i = 1; i <= 2; ++i) {
      p.signal(SIGHUP);
      ASSERT_TRUE(eventually([&] { return count(p.out(), "... SIGHUP:") == std::size_t(i); }))
          << p.out() << p.err();
    }
    EXPECT_TRUE(p.running());
    EXPECT_EQ(call(2, "/ops/kept", "<condition name=\"K2\"/>"), readOnly ? "refused" : "stored");
    EXPECT_TRUE(eventually(
        [&] { return readFile(metrics).find("conditions_up 1\n") != std::string::npos; }));
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait(), 0) << p.out() << p.err();
    EXPECT_TRUE(p.out().ends_with("DIM SERVER: STOP (SIGTERM)\n")) << p.out();
    for (const char* left : {"cond.db-wal", "cond.db-shm"}) {
      EXPECT_FALSE(exists(dir.file(left))) << left << " is left";
    }
    EXPECT_NE(readFile(metrics).find("conditions_up 0\n"), std::string::npos) << readFile(metrics);
  }
}

// The last outcome of a burst of commands is in the metrics file within a second of its answer,
// and in the presence record (condctl status) soon after, not at the next refresh (20 s).
TEST_F(OpsTest, StatusAndMetricsFollowTheLastCommandOfABurst) {
  const std::string metrics = dir.file("metrics.prom");
  startServer({{"CONDITIONS_METRICS_FILE", metrics}});
  dim::Client client(clientSettings());
  constexpr int kBurst = 40;
  for (int i = 0; i < kBurst; ++i) {
    client.call("COND_DB_COMMAND",
                cond::encodeCommandPayload({i, "/burst/f", "<condition name=\"B\"/>"}), 20s);
  }
  const std::string line =
      "conditions_commands_total{outcome=\"stored\"} " + std::to_string(kBurst) + "\n";
  EXPECT_TRUE(eventually([&] { return readFile(metrics).find(line) != std::string::npos; }, 1s))
      << readFile(metrics);
  const auto status = [&] { return run({binDir() + "/condctl", "status"}, broker.env()).out; };
  EXPECT_TRUE(eventually(
      [&] {
        return status().find("commands.handled: " + std::to_string(kBurst) + "\n") !=
               std::string::npos;
      },
      3s))
      << status();
  const std::string m = readFile(metrics);
  for (const char* want :
       {"conditions_up 1\n",
        "conditions_info{backend=\"sqlite\",version=\"" CONDITIONS_VERSION "\"} 1\n",
        "# TYPE conditions_last_command_timestamp_seconds gauge\n"}) {
    EXPECT_NE(m.find(want), std::string::npos) << want << m;
  }
  const std::string sample = "\nconditions_last_command_timestamp_seconds ";
  const auto at = m.find(sample);
  ASSERT_NE(at, std::string::npos) << m;
  const double last = std::stod(m.substr(at + sample.size()));
  EXPECT_NEAR(last, static_cast<double>(std::time(nullptr)), 30.0) << m;
  server->signal(SIGTERM);
  EXPECT_EQ(server->wait(), 0);
  EXPECT_NE(readFile(metrics).find("conditions_up 0\n"), std::string::npos) << readFile(metrics);
}

// A metrics target that is not a regular file (a link to the database, a FIFO, a directory) is
// refused with one line, never written through; the database, the presence record (refreshed
// every second, expiring after two) and a SIGTERM are unaffected, and no temporary file stays.
TEST_F(OpsTest, AMetricsTargetThatIsNotARegularFileIsRefusedOnce) {
  store("/ops/kept", "<condition name=\"K\"/>");
  const std::string db = dir.file("cond.db");
  const struct {
    const char* name;
    std::function<void(const std::string&)> make;
    const char* said;
  } cases[] = {
      {"a link to the database",
       [&](const std::string& t) { std::filesystem::create_symlink(db, t); }, "a symbolic link"},
      {"a FIFO", [](const std::string& t) { ASSERT_EQ(mkfifo(t.c_str(), 0666), 0); }, "a FIFO"},
      {"a directory", [](const std::string& t) { std::filesystem::create_directory(t); },
       "a directory"}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = dir.file("collector" + std::to_string(n++));
    std::filesystem::create_directory(folder);
    const std::string target = folder + "/conditions.prom";
    c.make(target);
    const std::string before = readFile(db);
    Process& p = startServer({{"CONDITIONS_METRICS_FILE", target},
                              {"DIM_PRESENCE_REFRESH", "1"},
                              {"DIM_PRESENCE_EXPIRY", "2"}});
    ASSERT_TRUE(p.waitForError(std::string("is not written: it is ") + c.said)) << p.err();
    const std::string added = "/ops/new" + std::to_string(n);
    EXPECT_EQ(call(1, added, "<condition name=\"N\"/>"), "stored");
    // Past the expiry: the record was refreshed all along.
    std::this_thread::sleep_for(3s);
    EXPECT_EQ(run({binDir() + "/condctl", "status"}, broker.env()).status, 0);
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait(5s), 0) << p.out() << p.err();
    EXPECT_EQ(count(p.err(), "CONDITIONS_METRICS_FILE"), 1u) << p.err();
    EXPECT_EQ(readFile(db).substr(0, 16), std::string("SQLite format 3\0", 16));
    EXPECT_NE(run({binDir() + "/conddb", "ls", connect()}).out.find(added), std::string::npos);
    EXPECT_GE(readFile(db).size(), before.size());
    std::vector<std::string> left;
    for (const auto& e : std::filesystem::directory_iterator(folder)) {
      left.push_back(e.path().filename().string());
    }
    EXPECT_EQ(left, std::vector<std::string>{"conditions.prom"});
  }
}

// The start-up prints every node; with CONDITIONS_REBUILD_CONSOLE=summary a later rebuild prints
// one line instead of its nodes, and by default the same lines as the start-up.
TEST_F(OpsTest, ASummaryConsolePrintsOneLinePerRebuildAfterTheStart) {
  store("/ops/a", "<condition name=\"A\"/>");
  const struct {
    const char* console;
    std::size_t nodeLinesAfter;  // NODE lines of the rebuild adding /ops/b
    bool summary;
  } cases[] = {{"", 4, false}, {"full", 4, false}, {"summary", 0, true}};
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.console);
    Process& p = startServer({{"CONDITIONS_REBUILD_CONSOLE", c.console}});
    const std::string atStart = p.out();
    EXPECT_EQ(count(atStart, "    NODE:"), 3u + static_cast<std::size_t>(i)) << atStart;
    const std::string folder = "/ops/b" + std::to_string(i++);
    EXPECT_EQ(call(1, folder, "<condition name=\"B\"/>"), "stored");
    const std::size_t nodeLines = c.nodeLinesAfter + (c.summary ? 0 : i - 1);
    ASSERT_TRUE(eventually([&] {
      const std::string after = p.out().substr(atStart.size());
      return c.summary ? after.find(" folders listed in ") != std::string::npos
                       : count(after, "    NODE:") == nodeLines;
    })) << p.out();
    const std::string after = p.out().substr(atStart.size());
    EXPECT_EQ(count(after, "    NODE:"), nodeLines) << after;
    if (c.summary) {
      EXPECT_EQ(count(after, "\nConditions DB: rebuilt, " + std::to_string(3 + i) + " nodes, " +
                                 std::to_string(1 + i) + " folders listed in "),
                1u)
          << after;
    }
  }
  const Result bad = run({binDir() + "/conditions_server", connect()}, [&] {
    Env e = broker.env();
    e["CONDITIONS_REBUILD_CONSOLE"] = "some";
    return e;
  }());
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.err.find("CONDITIONS_REBUILD_CONSOLE='some' is neither full nor summary"),
            std::string::npos)
      << bad.err;
}

// CONDITIONS_START_WAIT: a broker that is not there yet is waited for, said once; past the
// bound the start fails as without it.
TEST_F(OpsTest, TheStartWaitsForABrokerNotThereYetWithinItsBound) {
  broker.stop();
  {
    Env env = broker.env();
    env["CONDITIONS_START_WAIT"] = "2";
    const Result r = run({binDir() + "/conditions_server", connect()}, env);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_EQ(count(r.out, "the broker is not there yet"), 1u) << r.out;
    EXPECT_EQ(count(r.out, "DIM SERVER: START"), 0u) << r.out;
  }
  Env env = broker.env();
  env["CONDITIONS_START_WAIT"] = "60";
  Process p({binDir() + "/conditions_server", connect()}, env);
  ASSERT_TRUE(p.waitForOutput("the broker is not there yet")) << p.out() << p.err();
  std::this_thread::sleep_for(2s);
  broker.start();
  ASSERT_TRUE(p.waitForOutput("DIM SERVER: START\n\n", 20s)) << p.out() << p.err();
  EXPECT_EQ(count(p.out(), "is not there yet"), 1u) << p.out();
  EXPECT_EQ(run({binDir() + "/condctl", "run-number"}, broker.env()).out, "3\n");
  const Result bad = run({binDir() + "/conditions_server", connect()}, [&] {
    Env e = broker.env();
    e["CONDITIONS_START_WAIT"] = "soon";
    return e;
  }());
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.err.find("CONDITIONS_START_WAIT='soon'"), std::string::npos) << bad.err;
}

// SIGHUP has the password file read again: after the broker's password changes and the broker
// restarts, the server logs in with the new one (the old one is refused).
TEST_F(OpsTest, SighupReadsThePasswordFileAgainForTheNextConnection) {
  const std::string users = dir.file("users");
  auto setPassword = [&](const std::string& user, const std::string& password) {
    std::vector<std::string> argv{"mosquitto_passwd", "-b", users, user, password};
    if (!std::filesystem::exists(users)) argv.insert(argv.begin() + 1, "-c");
    ASSERT_EQ(run(argv).status, 0);
  };
  setPassword("conditions_server", "old-secret");
  setPassword("reader", "reader-secret");
  // As root mosquitto reads the password file after it dropped to its own user.
  Broker guarded(std::string(geteuid() == 0 ? "user root\n" : "") +
                 "allow_anonymous false\npassword_file " + users + "\n");
  writeFile(dir.file("server.password"), "old-secret\n");
  writeFile(dir.file("reader.password"), "reader-secret\n");
  Env env = guarded.env();
  env["DIM_BROKER_USERNAME"] = "conditions_server";
  env["DIM_BROKER_PASSWORD_FILE"] = dir.file("server.password");
  Process p({binDir() + "/conditions_server", connect()}, env);
  ASSERT_TRUE(p.waitForOutput("DIM SERVER: START\n\n")) << p.out() << p.err();

  setPassword("conditions_server", "new-secret");
  writeFile(dir.file("server.password"), "new-secret\n");
  p.signal(SIGHUP);
  ASSERT_TRUE(p.waitForOutput("... SIGHUP:")) << p.out();
  guarded.stop();
  guarded.start();
  Env reader = guarded.env();
  reader["DIM_BROKER_USERNAME"] = "reader";
  reader["DIM_BROKER_PASSWORD_FILE"] = dir.file("reader.password");
  EXPECT_TRUE(eventually(
      [&] {
        return run({binDir() + "/condctl", "status"}, reader).status == 0;
      },
      20s))
      << p.err();
  EXPECT_TRUE(p.running());
}

// The same for a database: a file not made yet is waited for and served once made.
TEST_F(OpsTest, TheStartWaitsForADatabaseNotThereYet) {
  const std::string later = "sqlite://;schema=" + dir.file("later.db") + ";dbname=COND";
  Env env = broker.env();
  env["CONDITIONS_START_WAIT"] = "60";
  Process p({binDir() + "/conditions_server", later}, env);
  ASSERT_TRUE(p.waitForOutput("Conditions DB: the database is not there yet ("))
      << p.out() << p.err();
  conddb({"create", later});
  ASSERT_TRUE(p.waitForOutput("DIM SERVER: START\n\n", 20s)) << p.out() << p.err();
  EXPECT_EQ(count(p.out(), "is not there yet"), 1u) << p.out();
}

// The layer's liveness for the watchdog: false before the start and after the stop, true while
// the values link turns, also while it waits for a broker that is gone.
TEST_F(OpsTest, TheNetworkLayerTurnsWhileItServesAndWhileItReconnects) {
  EXPECT_FALSE(DimServer::turning());
  DimServer::start("OPS_TURNING", clientSettings());
  EXPECT_TRUE(DimServer::turning());
  broker.stop(true);
  std::this_thread::sleep_for(3s);  // past a turn or two of waiting to reconnect
  EXPECT_TRUE(DimServer::turning());
  broker.start();
  DimServer::stop();
  EXPECT_FALSE(DimServer::turning());
}

}  // namespace
