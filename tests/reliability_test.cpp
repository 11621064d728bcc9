// conditions_server under faults and load, with real processes: a killed and restarted broker or
// server, a database locked by another process, 10,000 commands, and TLS against a CA made for
// the test. The broker set-up of deploy/ is tested in deploy_test.cpp.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "conditions/Condition.h"
#include "dim/Client.h"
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
  void SetUp() override {
    for (const auto& [k, v] : broker.env()) setenv(k.c_str(), v.c_str(), 1);
  }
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
    dim::Client client;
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
  std::this_thread::sleep_for(300ms);  // nothing more arrives
  const std::string stored = allObjects(), expected = expectedAfter(total, n);
  EXPECT_TRUE(stored == expected) << difference(stored, expected);
  EXPECT_EQ(integrity(dir.file("cond.db")), "ok\n");
}

TEST_F(FaultTest, TheCommandBeingHandledWhenTheServerIsKilledIsDeliveredAgain) {
  folders(1);
  startServer({{"COOL_BUSY_TIMEOUT_MS", "20000"}});
  auto locker =
      std::make_unique<Process>(std::vector<std::string>{"sqlite3", dir.file("cond.db")}, Env{},
                                "BEGIN IMMEDIATE;\nSELECT 'locked';\n.shell sleep 30\n");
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
  Process locker({"sqlite3", dir.file("cond.db")}, {},
                 "BEGIN IMMEDIATE;\nSELECT 'locked';\n.shell sleep 2\nCOMMIT;\n");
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
                 "BEGIN IMMEDIATE;\n" + emptyFolderSql("/S", "raced") +
                     "\nSELECT 'locked';\n.shell sleep 1\nCOMMIT;\n");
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
    dim::Settings s = dim::Settings::fromEnv();
    s.topicPrefix = "other";
    dim::Client client(s);
    for (int i = 0; i < n; ++i) {
      client.send("COND_DB_COMMAND",
                  cond::encodeCommandPayload({2, "/T/f" + std::to_string(i), "second"}));
    }
  });
  {
    dim::Client client;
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
    Process& p = startServer({{"COOL_SNAPSHOT_IDLE_MS", idle}});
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
  dim::Client client;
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
#if !defined(__SANITIZE_ADDRESS__)  // AddressSanitizer keeps freed memory in quarantine
  EXPECT_LT(after - before, 8 * 1024) << "the command's buffers stayed allocated";
#endif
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
  const Result refused = run({binDir() + "/conditions_server", connect}, env);
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("DIM_BROKER_CAFILE"), std::string::npos) << refused.err;
}

}  // namespace
