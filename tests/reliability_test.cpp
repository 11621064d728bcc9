// conditions_server under faults and load, with real processes: a killed and restarted broker or
// server, a database locked by another process, a broker queue filled past its limit, commits
// whose answers are lost, 10,000 commands, and TLS against a CA made for the test. The broker
// set-up of deploy/ is tested in deploy_test.cpp.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>

#include "conditions/Condition.h"
#include "dim/Client.h"
#include "support/ClientSettings.h"
#include "support/Loopback.h"
#include "support/ServerFixture.h"

using namespace testing_support;

namespace {

// Where two long texts first differ, for a failure message that stays readable.
std::string difference(const std::string& a, const std::string& b) {
  std::size_t i = 0;
  while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
  const std::size_t from = a.rfind('\n', i) == std::string::npos ? 0 : a.rfind('\n', i) + 1;
  return "sizes " + std::to_string(a.size()) + " and " + std::to_string(b.size()) +
         "; first difference at line '" + a.substr(from, 40) + "' vs '" + b.substr(from, 40) + "'";
}

std::string integrity(const std::string& file) {
  return run({"sqlite3", file, "PRAGMA integrity_check"}).out;
}

class FaultTest : public ServerTest {
 protected:
  // Folders /S/f0 ... with one object each, from key 0.
  void folders(int n) {
    conddb({"create", connect()});
    for (int i = 0; i < n; ++i) store("/S/f" + std::to_string(i), "start");
  }
  // Command i of a stream: folder i % n, interval start 1 + i / n.
  static std::string streamed(int i, int n) {
    return cond::encodeCommandPayload(
        {1 + i / n, "/S/f" + std::to_string(i % n), "c" + std::to_string(i)});
  }
  // What the database holds after commands 0 .. count-1 of a stream over n folders.
  static std::string expectedAfter(int count, int n) {
    std::vector<std::string> lines;
    for (int f = 0; f < n; ++f) {
      lines.push_back("/S/f" + std::to_string(f) + " 0");
      for (int i = f; i < count; i += n) {
        lines.push_back("/S/f" + std::to_string(f) + " " +
                        std::to_string((1 + i / n) * 1000000000LL));
      }
    }
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
  }
  long storedObjects() {
    const Result r = run({"sqlite3", dir.file("cond.db"), "SELECT count(*) FROM cool_objects"});
    return r.status == 0 && !r.out.empty() ? std::stol(r.out) : -1;
  }
};

TEST_F(FaultTest, ABrokerRestartBringsTheServicesBackAndCommandsStillWork) {
  conddb({"create", connect()});
  store("/A/one", "<condition name=\"One\"/>");
  Process& p = startServer();
  broker.stop(true);
  broker.start();  // no persistence: every retained value and session is gone
  ASSERT_TRUE(p.waitForError("values link is back on", 40s)) << p.err();
  ASSERT_TRUE(p.waitForError("command link is back on", 40s)) << p.err();
  EXPECT_TRUE(eventually([&] {
    return service("FOLDERS_SERVICE") == list({"/", "/A", "/A/one"});
  }));
  EXPECT_EQ(service("CONDITIONS_SERVICE"), list({"-", "-", "One"}));
  EXPECT_EQ(service("RUN_NB_SERVICE"), bytesOf(3));
  EXPECT_TRUE(retained(broker, "dim/servers/COND_DB_INTERFACE").has_value());
  update(2, "/A/one", "after the restart");
  EXPECT_TRUE(eventually([&] { return count(objects("/A/one"), "(") == 2; })) << p.out();
}

TEST_F(FaultTest, AKilledServerLosesNoAcceptedCommandAndStoresNoneTwice) {
  const int n = 10, total = 1000;
  folders(n);
  startServer();
  std::thread sender([&] {
    dim::Client client(settingsOf(broker));
    for (int i = 0; i < total; ++i) {
      client.send("COND_DB_COMMAND", streamed(i, n), false);  // returns once the broker has it
    }
  });
  ASSERT_TRUE(eventually([&] { return storedObjects() >= n + 100; }, 30s));
  server->signal(SIGKILL);
  server->wait();
  const long storedAtKill = storedObjects();
  std::this_thread::sleep_for(300ms);  // commands queue in the broker meanwhile
  startServer();
  sender.join();
  EXPECT_LT(storedAtKill, n + total) << "every command was handled before the kill";
  EXPECT_TRUE(eventually([&] { return storedObjects() == n + total; }, 60s)) << storedObjects();
  // A command sent after every other: once it is stored, a repeated one would have been too.
  update(1, "/T/sentinel", "after every command");
  EXPECT_TRUE(eventually([&] { return allObjects().find("/T/sentinel ") != std::string::npos; }));
  const std::string stored = allObjects(),
                    expected = expectedAfter(total, n) + "/T/sentinel 1000000000\n";
  EXPECT_TRUE(stored == expected) << difference(stored, expected);
  EXPECT_EQ(integrity(dir.file("cond.db")), "ok\n");
}

TEST_F(FaultTest, TheCommandBeingHandledWhenTheServerIsKilledIsDeliveredAgain) {
  folders(1);
  startServer({{"COOL_BUSY_TIMEOUT_MS", "20000"}});
  auto locker = std::make_unique<Process>(std::vector<std::string>{"sqlite3", dir.file("cond.db")},
                                          Env{}, sqliteLockScript("sleep 30"));
  ASSERT_TRUE(locker->waitForOutput("locked"));
  send(streamed(0, 1));  // its handler now waits for the lock, inside the store
  ASSERT_TRUE(printed("... updating condition in FOLDER: /S/f0"));
  std::this_thread::sleep_for(200ms);
  server->signal(SIGKILL);
  server->wait();
  locker.reset();  // killed: the lock goes with it
  Process& again = startServer();
  EXPECT_TRUE(eventually([&] { return storedObjects() == 2; }, 20s)) << again.out();
  EXPECT_EQ(allObjects(), expectedAfter(1, 1));
  EXPECT_TRUE(printed("... updating condition in FOLDER: /S/f0"));
  EXPECT_EQ(integrity(dir.file("cond.db")), "ok\n");
}

TEST_F(FaultTest, ALockHeldLongerThanTheBusyTimeoutIsWaitedOutAndNothingIsLost) {
  folders(1);
  Process& p = startServer({{"COOL_BUSY_TIMEOUT_MS", "300"}});
  Process locker({"sqlite3", dir.file("cond.db")}, {}, sqliteLockScript("sleep 2"));
  ASSERT_TRUE(locker.waitForOutput("locked"));
  send(streamed(0, 1));
  send(streamed(1, 1));  // waits in the broker behind the first
  ASSERT_TRUE(printed("is locked by another process")) << p.out();
  EXPECT_NE(p.out().find("... update failed: database file"), std::string::npos) << p.out();
  EXPECT_NE(p.out().find("COOL_BUSY_TIMEOUT_MS; retrying\n"), std::string::npos) << p.out();
  ASSERT_EQ(locker.wait(), 0);
  EXPECT_TRUE(eventually([&] { return storedObjects() == 3; })) << p.out();
  EXPECT_EQ(allObjects(), "/S/f0 0\n/S/f0 1000000000\n/S/f0 2000000000\n");
  EXPECT_EQ(count(p.out(), "... updating condition in FOLDER: "), 2u);
  EXPECT_TRUE(p.running());
}

// The database on a small file system of its own, filled up, then grown: every command the
// broker accepted meanwhile is stored once.
TEST_F(FaultTest, AFullDiskIsWaitedOutAndEveryCommandIsStoredOnce) {
  const std::string disk = dir.file("disk");
  std::filesystem::create_directory(disk);
  if (run({"mount", "-t", "tmpfs", "-o", "size=2m", "tmpfs", disk}).status != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs here (needs root): the full-disk case is not tried";
  }
  struct Unmount {
    std::string at;
    ~Unmount() { run({"umount", "-l", at}); }
  } unmount{disk};
  const std::string file = disk + "/cond.db";
  const std::string connect = "sqlite://;schema=" + file + ";dbname=COND";
  ASSERT_EQ(run({binDir() + "/conddb", "create", connect}).status, 0);
  ASSERT_EQ(run({binDir() + "/conddb", "store", connect, "/S/f0", "0", "--text", "start"}).status,
            0);
  Env env = broker.env();
  env["COOL_BUSY_TIMEOUT_MS"] = "200";
  Process p({binDir() + "/conditions_server", connect}, env);
  ASSERT_TRUE(p.waitForOutput("DIM SERVER: START")) << p.err();
  run({"dd", "if=/dev/zero", "of=" + disk + "/filler", "bs=64k", "count=64"});  // fills it

  const int total = 30;
  for (int i = 0; i < total; ++i) {
    const std::string folder = i % 3 == 0 ? "/S/new" + std::to_string(i) : "/S/f0";
    send(cond::encodeCommandPayload({1 + i, folder, std::string(20000, 'a' + i % 26)}));
  }
  ASSERT_TRUE(p.waitForOutput("; retrying\n", 20s)) << p.out();
  EXPECT_NE(p.out().find("database or disk is full"), std::string::npos) << p.out();
  ASSERT_EQ(run({"mount", "-o", "remount,size=64m", disk}).status, 0);
  auto stored = [&] { return run({"sqlite3", file, "SELECT count(*) FROM cool_objects"}).out; };
  EXPECT_TRUE(eventually([&] { return stored() == std::to_string(1 + total) + "\n"; }, 60s))
      << stored() << p.out().substr(p.out().size() > 3000 ? p.out().size() - 3000 : 0);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(stored(), std::to_string(1 + total) + "\n");
  EXPECT_EQ(run({"sqlite3", file, "SELECT count(DISTINCT since) FROM cool_objects"}).out,
            std::to_string(1 + total) + "\n");
  EXPECT_EQ(integrity(file), "ok\n");
  const Result table = run({binDir() + "/condctl", "list"}, broker.env());
  EXPECT_EQ(count(table.out, "/S/new"), 10u) << table.out;
  p.signal(SIGKILL);
  p.wait();
}

// Another writer creates the command's new folder between the server's check and its creation.
TEST_F(FaultTest, AFolderCreatedMeanwhileByAnotherWriterIsTakenAsFound) {
  folders(1);
  Process& p = startServer({{"COOL_BUSY_TIMEOUT_MS", "20000"}});
  Process locker({"sqlite3", dir.file("cond.db")}, {},
                 sqliteLockScript("sleep 1", emptyFolderSql("/S", "raced")));
  ASSERT_TRUE(locker.waitForOutput("locked"));
  update(3, "/S/raced", "<condition name=\"Raced\"/>");  // finds it missing, then waits to create
  ASSERT_EQ(locker.wait(), 0);
  EXPECT_TRUE(eventually([&] { return storedObjects() == 2; })) << p.out();
  EXPECT_EQ(objects("/S/raced"), "(0:3000000000-9223372036854775807=<condition name=\"Raced\"/>)");
  EXPECT_EQ(count(p.out(), "... update failed"), 0u) << p.out();
  EXPECT_TRUE(eventually([&] {
    return service("CONDITIONS_SERVICE") == list({"-", "-", "-", "Raced"});
  })) << p.out();
}

TEST_F(FaultTest, TwoServersOnOneFileLoseNoCommandToTheirCreationRace) {
  conddb({"create", connect()});
  Process& first = startServer();
  Env otherEnv = broker.env();
  otherEnv["DIM_TOPIC_PREFIX"] = "other";  // a second network on the same broker
  Process second({binDir() + "/conditions_server", connect()}, otherEnv);
  ASSERT_TRUE(second.waitForOutput("DIM SERVER: START")) << second.err();
  const int n = 100;
  std::thread other([&] {
    dim::Settings s = settingsOf(broker);
    s.topicPrefix = "other";
    dim::Client client(s);
    for (int i = 0; i < n; ++i) {
      client.send("COND_DB_COMMAND",
                  cond::encodeCommandPayload({2, "/T/f" + std::to_string(i), "second"}));
    }
  });
  {
    dim::Client client(settingsOf(broker));
    for (int i = 0; i < n; ++i) {
      client.send("COND_DB_COMMAND",
                  cond::encodeCommandPayload({1, "/T/f" + std::to_string(i), "first"}));
    }
  }
  other.join();
  // Each command is stored, or refused because the other server's later one came first: none
  // is lost to a creation that found the folder made meanwhile.
  auto handled = [&] {
    const std::string out = first.out() + second.out();
    return storedObjects() + static_cast<long>(count(out, "only grows forward"));
  };
  EXPECT_TRUE(eventually([&] { return handled() == 2 * n; }, 60s)) << handled();
  const std::string out = first.out() + second.out();
  EXPECT_EQ(count(out, "... update failed"), count(out, "only grows forward")) << out;
  EXPECT_GE(storedObjects(), n);
}

TEST_F(FaultTest, ADeletedOrReplacedDatabaseFileIsNeverWrittenInto) {
  folders(1);
  Process& p = startServer();
  const std::string file = dir.file("cond.db");
  std::filesystem::create_hard_link(file, dir.file("kept.db"));
  std::filesystem::remove(file);
  update(1, "/S/f0", "into a deleted file");
  ASSERT_TRUE(printed("was deleted or replaced since it was opened")) << p.out();
  EXPECT_NE(p.out().find("; retrying\n"), std::string::npos) << p.out();
  // Another database put in its place is not written either.
  {
    TempDir other;
    const std::string foreign = "sqlite://;schema=" + other.file("f.db") + ";dbname=COND";
    ASSERT_EQ(run({binDir() + "/conddb", "create", foreign}).status, 0);
    ASSERT_EQ(
        run({binDir() + "/conddb", "store", foreign, "/S/f0", "0", "--text", "theirs"}).status, 0);
    ASSERT_EQ(run({"sqlite3", other.file("f.db"), "PRAGMA wal_checkpoint(TRUNCATE)"}).status, 0);
    std::filesystem::copy_file(other.file("f.db"), file);
  }
  const std::size_t failures = count(p.out(), "was deleted or replaced");
  EXPECT_TRUE(
      eventually([&] { return count(p.out(), "was deleted or replaced") > failures; }, 20s));
  EXPECT_EQ(objects("/S/f0"), "(0:0-9223372036854775807=theirs)");
  // The file put back: the command waiting is stored, once.
  std::filesystem::rename(dir.file("kept.db"), file);
  EXPECT_TRUE(eventually([&] { return storedObjects() == 2; }, 20s)) << p.out();
  EXPECT_EQ(allObjects(), "/S/f0 0\n/S/f0 1000000000\n");
  EXPECT_EQ(integrity(file), "ok\n");
}

// A walk that never reaches its last node (here the last listed node is one the snapshot skips)
// must not keep its read snapshot: another process's checkpoint would stay busy for ever.
TEST_F(FaultTest, AnIdleServerLetsAnotherProcessCheckpointTheLog) {
  conddb({"create", connect()});
  store("/A/f", "a");
  store("/DTD/structure.dtd", "skipped, and last in the listing");
  auto checkpoint = [&] {
    // busy|log frames|checkpointed frames; busy is 0 once no reader holds an older state
    return run({"sqlite3", dir.file("cond.db"), "PRAGMA wal_checkpoint(TRUNCATE)"}).out;
  };
  int since = 0;
  for (const char* idle : {"60000", "300"}) {
    // Not following: each look at the database would end the walk, the watchdog's work here.
    Process& p = startServer({{"COOL_SNAPSHOT_IDLE_MS", idle}, {"COOL_FOLLOW_MS", "0"}});
    store("/A/f", "written after the snapshot", std::to_string(++since));
    if (std::string(idle) == "60000") {
      // The walk is still open: the checkpoint cannot reset the log.
      std::this_thread::sleep_for(1s);
      EXPECT_EQ(checkpoint().substr(0, 2), "1|") << "the walk let go without the watchdog";
    } else {
      EXPECT_TRUE(eventually([&] { return checkpoint() == "0|0|0\n"; }, 10s)) << checkpoint();
      EXPECT_EQ(std::filesystem::file_size(dir.file("cond.db-wal")), 0u);
    }
    p.signal(SIGKILL);
    p.wait();
  }
}

TEST_F(FaultTest, TenThousandCommandsAreAllStoredOnceInBoundedMemory) {
  const int n = 10, total = 10000;
  folders(n);
  Process& p = startServer();
  [[maybe_unused]] const long before = residentKiB(p.pid());
  dim::Client client(settingsOf(broker));
  for (int i = 0; i < total; ++i) client.send("COND_DB_COMMAND", streamed(i, n));
  ASSERT_TRUE(eventually([&] { return storedObjects() == n + total; }, 90s)) << storedObjects();
  [[maybe_unused]] const long after = residentKiB(p.pid());
  const std::string stored = allObjects(), expected = expectedAfter(total, n);
  EXPECT_TRUE(stored == expected) << difference(stored, expected);
#if !defined(__SANITIZE_ADDRESS__)  // AddressSanitizer keeps freed memory in quarantine
  EXPECT_LT(after - before, 16 * 1024)
      << "resident memory grew from " << before << " to " << after << " KiB";
#endif
  EXPECT_EQ(count(p.out(), "... update failed"), 0u);
}

TEST_F(FaultTest, CommandsOverTheLargestValidSizeNeverReachTheServerAndLargeOnesAreGivenBack) {
  folders(1);
  Process& p = startServer();
  const long before = residentKiB(p.pid());
  // The server announced its maximum packet size: the broker takes this one from its sender
  // (no size limit here) but never delivers it.
  send(std::string(cond::kMaxPayload + 8192, 'x'));
  update(5, "/S/f0", std::string(12 << 20, 'y'));  // large, valid, stored
  ASSERT_TRUE(eventually([&] { return storedObjects() == 2; }, 60s)) << p.out();
  std::this_thread::sleep_for(500ms);
  const long after = residentKiB(p.pid());
  EXPECT_EQ(count(p.out(), "... refused"), 0u) << p.out().substr(0, 400);
  EXPECT_EQ(count(p.out(), "... updating condition"), 1u);
  std::cout << "server resident memory: " << before << " KiB before, " << after
            << " KiB after a 12 MiB command" << std::endl;
// AddressSanitizer keeps freed memory in quarantine; ThreadSanitizer keeps the 12 MiB command's
// buffers, and their shadow, mapped after they are freed.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  EXPECT_LT(after - before, 8 * 1024) << "the command's buffers stayed allocated";
#endif
}

// Between the server (on a loopback port) and PostgreSQL (on the cluster's socket, where it
// trusts its users): forwards everything, but after every `every`-th COMMIT it reads the
// database's answer, drops it and closes both connections. The commit was made; the server only
// learns that its connection was lost.
class LoseCommitAnswers {
 public:
  LoseCommitAnswers(std::string socketPath, int every)
      : socketPath_(std::move(socketPath)),
        every_(every),
        proxy_({[this] { return connectDb(); },
                [this](Link& l, std::string_view bytes) {
                  l.state.fromServer.append(bytes);
                  return fromServer(l);
                },
                [this](Link& l, std::string_view bytes) { return fromDb(l, bytes); },
                [](const Link& l) { return !l.state.cutting; }}) {}

  int port() const { return proxy_.port(); }
  //! COMMITs forwarded so far.
  int commits() const { return commits_; }
  //! Those whose answer said "committed" and was dropped with the connection.
  int lost() const { return lost_; }

 private:
  struct Session {                   // what a link has seen
    std::string fromServer, fromDb;  // bytes not yet a whole message
    bool startup = true;             // until the startup message, messages have no type byte
    bool commitSent = false;         // a COMMIT is among the messages before the next Sync
    bool cutting = false;            // the answer to that COMMIT is being read and dropped
    bool committed = false;          // and it said that the commit was made
  };

  // The length of the whole message at the head of bytes, or 0 while it is incomplete.
  static std::size_t messageLength(const std::string& bytes, bool typed) {
    const std::size_t head = typed ? 1 : 0;
    if (bytes.size() < head + 4) return 0;
    std::uint32_t n = 0;
    std::memcpy(&n, bytes.data() + head, 4);
    return bytes.size() >= head + ntohl(n) ? head + ntohl(n) : 0;
  }
  // A simple query "COMMIT", or a statement "COMMIT" parsed for the extended protocol (libpq's
  // PQexecParams: Parse, Bind, Describe, Execute, Sync).
  static bool isCommit(const std::string& m) {
    constexpr std::string_view commit("COMMIT\0", 7);
    if (m[0] == 'Q') return std::string_view(m).substr(5) == commit;
    if (m[0] != 'P') return false;
    const std::size_t name = m.find('\0', 5);  // the statement's name, then its text
    return name != std::string::npos && std::string_view(m).substr(name + 1, 7) == commit;
  }
  using Proxy = LoopbackProxy<Session>;  // client: the server; peer: the database
  using Link = Proxy::Link;
  // The server's whole messages to the database; false when the link is to be closed.
  bool fromServer(Link& l) {
    Session& p = l.state;
    for (std::size_t n; !p.cutting && (n = messageLength(p.fromServer, !p.startup)) != 0;) {
      const std::string m = p.fromServer.substr(0, n);
      p.fromServer.erase(0, n);
      if (p.startup) {
        std::uint32_t code = 0;
        std::memcpy(&code, m.data() + 4, 4);
        p.startup = ntohl(code) != 196608;  // protocol 3.0; SSL and GSS requests come before it
      } else if (isCommit(m)) {
        p.commitSent = true;
      }
      if (!sendAll(l.peer, m)) return false;
      if (p.commitSent && (m[0] == 'S' || m[0] == 'Q')) {
        p.commitSent = false;
        p.cutting = ++commits_ % every_ == 0;
        p.fromDb.clear();  // the database had answered everything before
      }
    }
    return true;
  }
  // The database's bytes: forwarded, or read up to the end of the COMMIT's answer and dropped.
  bool fromDb(Link& l, std::string_view bytes) {
    Session& p = l.state;
    if (!p.cutting) return sendAll(l.client, bytes);
    p.fromDb.append(bytes);
    for (std::size_t n; (n = messageLength(p.fromDb, true)) != 0; p.fromDb.erase(0, n)) {
      if (p.fromDb[0] == 'C' && p.fromDb.compare(5, 7, std::string("COMMIT\0", 7)) == 0) {
        p.committed = true;
      }
      if (p.fromDb[0] == 'Z') {  // ready for the next query: the whole answer is here
        if (p.committed) ++lost_;
        return false;
      }
    }
    return true;
  }
  int connectDb() const {
    const int db = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socketPath_.c_str(), sizeof addr.sun_path - 1);
    if (db >= 0 && connect(db, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return db;
    if (db >= 0) close(db);
    return -1;
  }

  std::string socketPath_;
  int every_;
  std::atomic<int> commits_{0}, lost_{0};
  Proxy proxy_;  // last: its thread stops before the rest goes
};

class LostCommitTest : public ServerTest {
 protected:
  LostCommitTest() : ServerTest(BackendKind::postgresql) {}
};

// The server's database connection goes through a proxy that loses the answer to every third
// COMMIT after the database made it. Every command is answered as a success, each object is
// stored once, and a new folder is in the published lists by the time its answer comes, also
// when the retry found the folder's object already there.
TEST_F(LostCommitTest, ACommitWhoseAnswerIsLostIsAnsweredStoredOnceAndListed) {
  conddb({"create", connect()});
  store("/P/old0", "first");
  store("/P/old1", "first");
  const PgCluster& cluster = PgCluster::shared();
  LoseCommitAnswers proxy(cluster.socketDir() + "/.s.PGSQL." + std::to_string(cluster.port()), 3);
  Process& p =
      startServer({}, "postgresql://127.0.0.1:" + std::to_string(proxy.port()) +
                          ";schema=" + pg->schema() + ";dbname=COND;user=" + PgCluster::user());
  dim::Settings settings;
  settings.host = "127.0.0.1";
  settings.port = broker.port();
  dim::Client client(settings);

  const int total = 30;
  std::multiset<std::string> expected{"/P/old0 0", "/P/old1 0"};
  std::map<std::string, int> outcomes;
  int interim = 0, alreadyCreated = 0;
  for (int i = 0; i < total; ++i) {
    const bool fresh = i % 3 == 2;  // the last command makes a new folder too
    const std::string folder =
        fresh ? "/P/new" + std::to_string(i) : "/P/old" + std::to_string(i % 2);
    const auto answer = nlohmann::json::parse(client.call(
        "COND_DB_COMMAND", cond::encodeCommandPayload({1 + i, folder, "text " + std::to_string(i)}),
        30s, [&](const std::string&) { ++interim; }));
    const std::string outcome = answer.value("outcome", "");
    ++outcomes[outcome];
    EXPECT_TRUE(outcome == "stored" || outcome == "already-stored") << i << ": " << answer.dump();
    EXPECT_EQ(answer["folder"], folder) << answer.dump();
    EXPECT_EQ(answer["created"], fresh) << answer.dump();
    if (fresh && outcome == "already-stored") ++alreadyCreated;
    if (fresh) {
      const auto folders = service("FOLDERS_SERVICE");
      EXPECT_TRUE(folders && folders->find(folder + '\0') != std::string::npos)
          << folder << " is not in the lists its answer (" << outcome << ") promised";
    }
    expected.insert(folder + " " + std::to_string((1 + i) * 1000000000LL));
  }
  std::multiset<std::string> stored;
  std::istringstream lines(allObjects());
  for (std::string line; std::getline(lines, line);) stored.insert(line);
  EXPECT_EQ(stored, expected);
  EXPECT_EQ(query("SELECT count(*) FROM cool_nodes WHERE path LIKE '/P/new%'").out, "10\n");

  const std::string out = p.out();
  std::cout << proxy.commits() << " commits, " << proxy.lost() << " answers lost; "
            << outcomes["stored"] << " stored, " << outcomes["already-stored"]
            << " already stored (" << alreadyCreated << " of them new folders), " << interim
            << " retrying answers" << std::endl;
  EXPECT_GE(proxy.lost(), total / 3);
  // Each lost answer is one transient failure, retried; none ends a command.
  EXPECT_EQ(count(out, "... update failed"), static_cast<std::size_t>(proxy.lost())) << out;
  EXPECT_EQ(count(out, "; retrying\n"), static_cast<std::size_t>(proxy.lost())) << out;
  EXPECT_EQ(interim, proxy.lost());
  EXPECT_EQ(count(out, "only grows forward"), 0u) << out;
  EXPECT_EQ(count(out, "... already stored"), static_cast<std::size_t>(outcomes["already-stored"]));
  EXPECT_GE(alreadyCreated, 1) << "no lost answer was a new folder's object";
  EXPECT_GE(outcomes["already-stored"], alreadyCreated + 1) << "none was an existing folder's";
  // The counters tell what the answers told: a retry is counted apart, never as a command's end.
  const std::vector<std::string> counts{
      "commands.handled: " + std::to_string(total) + "\n",
      "commands.stored: " + std::to_string(outcomes["stored"]) + "\n",
      "commands.alreadyStored: " + std::to_string(outcomes["already-stored"]) + "\n",
      "commands.refused: 0\n", "commands.retried: " + std::to_string(proxy.lost()) + "\n"};
  const auto status = [&] { return run({binDir() + "/condctl", "status"}, broker.env()).out; };
  const auto counted = [&](const std::string& out) {
    return std::all_of(counts.begin(), counts.end(), [&](const std::string& line) {
      return out.find(line) != std::string::npos;
    });
  };
  EXPECT_TRUE(eventually([&] { return counted(status()); }, 10s)) << status();
}

// Group commit through the same proxy, now losing the answer to every COMMIT: a batch of queued
// commands (new folders and existing ones) is committed, but the server only learns that its
// connection was lost. It stores the batch's commands one by one then, and each finds its own
// object there: every one is stored once, none refused, and the lists hold the new folders.
TEST_F(LostCommitTest, ABatchWhoseCommitAnswerIsLostIsStoredOnceEach) {
  conddb({"create", connect()});
  store("/P/old0", "first");
  const PgCluster& cluster = PgCluster::shared();
  LoseCommitAnswers proxy(cluster.socketDir() + "/.s.PGSQL." + std::to_string(cluster.port()), 1);
  const std::string cs = "postgresql://127.0.0.1:" + std::to_string(proxy.port()) +
                         ";schema=" + pg->schema() + ";dbname=COND;user=" + PgCluster::user();
  startServer({{"CONDITIONS_BATCH", "16"}}, cs);  // makes the command session
  server->signal(SIGTERM);
  ASSERT_EQ(server->wait(), 0);
  dim::Settings settings;
  settings.host = "127.0.0.1";
  settings.port = broker.port();
  dim::Client client(settings);
  const int total = 12;
  std::multiset<std::string> expected{"/P/old0 0"};
  for (int i = 0; i < total; ++i) {
    const std::string folder = i % 2 == 0 ? "/P/old0" : "/P/new" + std::to_string(i);
    client.send("COND_DB_COMMAND",
                cond::encodeCommandPayload({1 + i, folder, "text " + std::to_string(i)}), false);
    expected.insert(folder + " " + std::to_string((1 + i) * 1000000000LL));
  }
  Process& p = startServer({{"CONDITIONS_BATCH", "16"}}, cs);
  const auto sentinel = nlohmann::json::parse(
      client.call("COND_DB_COMMAND", cond::encodeCommandPayload({1, "/P/sentinel", "s"}), 30s));
  EXPECT_EQ(sentinel.value("outcome", ""), "already-stored") << sentinel.dump();  // its answer too
  expected.insert("/P/sentinel 1000000000");
  std::multiset<std::string> stored;
  std::istringstream lines(allObjects());
  for (std::string line; std::getline(lines, line);) stored.insert(line);
  EXPECT_EQ(stored, expected);
  const std::string out = p.out();
  EXPECT_GE(count(out, "commands was not committed: storing them one by one"), 1u) << out;
  EXPECT_EQ(count(out, "only grows forward"), 0u) << out;
  EXPECT_GE(count(out, "... already stored"), static_cast<std::size_t>(total)) << out;
  const auto folders = service("FOLDERS_SERVICE");
  ASSERT_TRUE(folders.has_value());
  for (int i = 1; i < total; i += 2) {
    EXPECT_NE(folders->find("/P/new" + std::to_string(i) + '\0'), std::string::npos) << i;
  }
}

// A broker that holds only a few large commands for the server's session: while another process
// locks the database, all of them arrive, more than fit, and the broker drops some. condctl then
// says "no answer" (4) for those, never "stored": each update it reports stored (0) is in the
// database, and none it reports refused (1) is.
TEST_F(FaultTest, AQueueFilledPastItsLimitNeverPassesALostUpdateForAStoredOne) {
  Broker small(
      "allow_anonymous true\nmax_inflight_messages 1\nmax_queued_messages 3\n"
      "max_queued_bytes 8000000\n");
  conddb({"create", connect()});
  store("/Q/old", "latest", "1000000000000");  // from key 1000 s: a start before it is refused
  Env env = small.env();
  env["COOL_BUSY_TIMEOUT_MS"] = "300";
  Process server({binDir() + "/conditions_server", connect()}, env);
  ASSERT_TRUE(server.waitForOutput("DIM SERVER: START")) << server.err();
  // Sees each command the broker takes (QoS 0: nothing queues for it).
  std::vector<std::string> observe{"mosquitto_sub"};
  for (const auto& a : small.clientArgs()) observe.push_back(a);
  observe.insert(observe.end(),
                 {"-t", "dim/commands/COND_DB_COMMAND", "-t", "probe/queue", "-F", "%t"});
  Process observer(observe);
  ASSERT_TRUE(eventually([&] {
    std::vector<std::string> probe{"mosquitto_pub"};
    for (const auto& a : small.clientArgs()) probe.push_back(a);
    probe.insert(probe.end(), {"-t", "probe/queue", "-m", "x"});
    run(probe);
    return observer.out().find("probe/queue") != std::string::npos;
  }));
  // The lock is held until every command is in the broker (at most a minute).
  const std::string release = dir.file("release");
  Process lock({"sqlite3", dir.file("cond.db")}, {},
               sqliteLockScript("for i in $(seq 1200); do [ -e " + release +
                                " ] && break; sleep 0.05; done"));
  ASSERT_TRUE(lock.waitForOutput("locked"));

  const int total = 20;
  const std::size_t size = 2 << 20;
  struct Update {
    std::string folder;
    int start;
    std::unique_ptr<Process> condctl;
    int status = -1;
  };
  std::vector<Update> updates;
  for (int i = 0; i < total; ++i) {
    // One in four goes back before /Q/old's latest object, and is refused once handled.
    Update u{i % 4 == 3 ? "/Q/old" : "/Q/new" + std::to_string(i), i % 4 == 3 ? i : 1, {}};
    const std::string file = dir.file("text" + std::to_string(i));
    writeFile(file, std::string(size, static_cast<char>('a' + i)));
    u.condctl = std::make_unique<Process>(
        std::vector<std::string>{binDir() + "/condctl", "update", std::to_string(u.start), u.folder,
                                 "--file", file, "--timeout", "15"},
        small.env());
    updates.push_back(std::move(u));
  }
  EXPECT_TRUE(eventually(
      [&] { return count(observer.out(), "dim/commands/") == static_cast<std::size_t>(total); },
      30s))
      << observer.out();
  EXPECT_TRUE(server.running());
  writeFile(release, "");
  ASSERT_EQ(lock.wait(), 0);
  for (Update& u : updates) {
    const auto status = u.condctl->wait(40s);
    ASSERT_TRUE(status) << u.folder << " " << u.condctl->out();
    u.status = *status;
  }
  // A sentinel after everything: the server has handled every command it will ever get.
  const Result sentinel =
      run({binDir() + "/condctl", "update", "1", "/Q/sentinel", "--text", "s", "--timeout", "20"},
          small.env());
  ASSERT_EQ(sentinel.status, 0) << sentinel.out << sentinel.err;

  std::set<std::string> stored;
  std::istringstream lines(allObjects());
  for (std::string line; std::getline(lines, line);) stored.insert(line);
  std::map<int, int> byStatus;
  int unansweredButStored = 0;
  for (const Update& u : updates) {
    ++byStatus[u.status];
    const bool there = stored.count(u.folder + " " + std::to_string(u.start * 1000000000LL)) == 1;
    const std::string said = u.condctl->out() + u.condctl->err();
    switch (u.status) {
      case 0:
        EXPECT_TRUE(there) << u.folder << " was reported stored: " << said;
        break;
      case 1:
        EXPECT_FALSE(there) << u.folder << " was reported refused: " << said;
        EXPECT_NE(said.find("refused: "), std::string::npos) << said;
        break;
      case 4:
        unansweredButStored += there ? 1 : 0;
        EXPECT_NE(said.find("may still be stored"), std::string::npos) << said;
        break;
      default:
        ADD_FAILURE() << u.folder << " exited " << u.status << ": " << said;
    }
  }
  std::cout << total << " updates of " << (size >> 20) << " MiB: " << byStatus[0] << " stored, "
            << byStatus[1] << " refused, " << byStatus[4] << " without an answer ("
            << unansweredButStored << " of those stored)" << std::endl;
  EXPECT_NE(small.log().find("Outgoing messages are being dropped"), std::string::npos)
      << "the queue never overflowed: " << small.log();
  EXPECT_GE(byStatus[4], 1);
  EXPECT_GE(byStatus[0], 1);
}

// TLS against a broker whose certificate comes from a CA made here.
TEST(TlsTest, TheServerVerifiesTheBrokerAgainstItsCa) {
  TempDir dir;
  auto openssl = [&](const std::vector<std::string>& args) {
    std::vector<std::string> argv{"openssl"};
    argv.insert(argv.end(), args.begin(), args.end());
    const Result r = run(argv);
    ASSERT_EQ(r.status, 0) << r.err;
  };
  for (const std::string ca : {"ca", "other"}) {
    openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", dir.file(ca + ".key"),
             "-out", dir.file(ca + ".crt"), "-days", "2", "-subj", "/CN=test " + ca});
  }
  openssl({"req", "-newkey", "rsa:2048", "-nodes", "-keyout", dir.file("broker.key"), "-out",
           dir.file("broker.csr"), "-subj", "/CN=localhost"});
  writeFile(dir.file("ext.cnf"), "subjectAltName=IP:127.0.0.1,DNS:localhost\n");
  openssl({"x509", "-req", "-in", dir.file("broker.csr"), "-CA", dir.file("ca.crt"), "-CAkey",
           dir.file("ca.key"), "-CAcreateserial", "-out", dir.file("broker.crt"), "-days", "2",
           "-extfile", dir.file("ext.cnf")});
  Broker broker("allow_anonymous true\nuser root\ncafile " + dir.file("ca.crt") + "\ncertfile " +
                dir.file("broker.crt") + "\nkeyfile " + dir.file("broker.key") + "\n");

  const std::string connect = "sqlite://;schema=" + dir.file("cond.db") + ";dbname=COND";
  ASSERT_EQ(run({binDir() + "/conddb", "create", connect}).status, 0);
  Env env{{"DIM_BROKER", broker.address()}, {"DIM_BROKER_CAFILE", dir.file("ca.crt")}};
  Process server({binDir() + "/conditions_server", connect}, env);
  ASSERT_TRUE(server.waitForOutput("DIM SERVER: START")) << server.err();
  std::vector<std::string> sub{"mosquitto_sub"};
  for (const auto& a : broker.clientArgs()) sub.push_back(a);
  sub.insert(sub.end(), {"--cafile", dir.file("ca.crt"), "-t", "dim/services/FOLDERS_SERVICE", "-C",
                         "1", "-W", "3", "-N"});
  EXPECT_EQ(run(sub).out, list({"/"}));

  env["DIM_BROKER_CAFILE"] = dir.file("other.crt");  // a broker this CA did not sign
  // A database of its own: the first server holds the lease of the first.
  const std::string second = "sqlite://;schema=" + dir.file("second.db") + ";dbname=COND";
  ASSERT_EQ(run({binDir() + "/conddb", "create", second}).status, 0);
  const Result refused = run({binDir() + "/conditions_server", second}, env);
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("DIM_BROKER_CAFILE"), std::string::npos) << refused.err;
}

}  // namespace
