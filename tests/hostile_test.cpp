// What other writers, readers and a cut link can do to a running server, with real processes:
// rows another tool wrote that this build cannot read, condition names too long for the lists,
// a reader flooding the read queue, and a standby whose view of one broker is cut off or whose
// start is refused on a broker where the name became live meanwhile.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "conditions/CommandPayload.h"
#include "dim/Client.h"
#include "dim/Exception.h"
#include "support/ClientSettings.h"
#include "support/ServerFixture.h"

using namespace testing_support;

namespace {

INSTANTIATE_TEST_SUITE_P(Backends, ServerOnBackendsTest,
                         ::testing::Values(BackendKind::sqlite, BackendKind::postgresql),
                         [](const auto& info) { return backendName(info.param); });

// The outcome of an update sent with call(), and its reason when it has one.
std::string outcome(dim::Client& client, std::int32_t start, const std::string& folder,
                    const std::string& text) {
  const auto answer = nlohmann::json::parse(
      client.call("COND_DB_COMMAND", cond::encodeCommandPayload({start, folder, text}), 30s));
  return answer.value("outcome", "") + (answer.contains("reason") && answer["reason"].is_string()
                                            ? ": " + answer["reason"].get<std::string>()
                                            : "");
}

// A text too long for a command-line argument, stored from a file.
void storeLong(const TempDir& dir, const std::string& connect, const std::string& folder,
               const std::string& text) {
  const std::string file = dir.file("text-" + std::to_string(text.size()));
  writeFile(file, text);
  const Result r = run({binDir() + "/conddb", "store", connect, folder, "0", "--file", file});
  EXPECT_EQ(r.status, 0) << r.err;
}

// A field type this build does not know, written by another tool into one folder: the folder is
// listed with "-" and a line naming it, every other folder as before, the server's own new
// folders are listed, a read of it says why without the database's message, the server starts
// again on that database, and conddb ls lists it.
TEST_P(ServerOnBackendsTest, AFolderOfAnUnknownFieldTypeIsListedWithADashAndStopsNothing) {
  conddb({"create", connect()});
  for (const char* name : {"a", "b", "c"}) {
    store(std::string("/O/") + name, std::string("<condition name=\"") + name + "\"/>");
  }
  sql("UPDATE cool_fields SET type_id = 99 WHERE node_id IN"
      " (SELECT node_id FROM cool_nodes WHERE path = '/O/b')");
  const std::string line =
      "    ... listed with \"-\": folder /O/b cannot be read by this build: field 'data': "
      "storage type 99 is not supported\n";
  std::map<std::string, std::string> listed{
      {"/", "-"}, {"/O", "-"}, {"/O/a", "a"}, {"/O/b", "-"}, {"/O/c", "c"}};  // in byte order
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run == 0 ? "first start" : "start again");
    Process& p = startServer();
    EXPECT_EQ(count(p.out(), line), 1u) << p.out();
    const std::string folder = "/O/new" + std::to_string(run);
    dim::Client client(settingsOf(broker));
    EXPECT_EQ(outcome(client, 1, folder, "<condition name=\"N\"/>"), "stored");
    listed[folder] = "N";
    const auto lists = [&] {
      std::vector<std::string> folders, names;
      for (const auto& [path, name] : listed) {
        folders.push_back(path);
        names.push_back(name);
      }
      return service("FOLDERS_SERVICE") == list(folders) &&
             service("CONDITIONS_SERVICE") == list(names);
    };
    EXPECT_TRUE(eventually(lists)) << p.out();
    EXPECT_EQ(count(p.out(), line), 2u) << "the rebuild says it again";
    EXPECT_EQ(count(p.out(), "update failed"), 0u) << p.out();

    for (int again = 0; again < 3; ++again) {
      const std::string read =
          client.request("COND_DB_READ", R"({"folder":"/O/b","text":"full","since":0})", 20s);
      EXPECT_NE(read.find("\"error\":\"failed\""), std::string::npos) << read;
      EXPECT_NE(read.find("cannot read the folder's fields"), std::string::npos) << read;
      EXPECT_EQ(read.find("99"), std::string::npos) << read;
    }
    EXPECT_EQ(
        count(p.out(), "... read of /O/b failed: field 'data': storage type 99 is not supported"),
        1u)
        << "said once for a run of the same failure";
    if (run == 0 && !pg) {
      // Written while the server runs: followed, listed with "-", and no stop to following the
      // folders after it (their lists entries and object topics).
      sql(emptyFolderSql("/O", "late", "data", 99) + objectSql("/O/late", "'x'"));
      store("/O/z", "<condition name=\"z\"/>");
      listed["/O/late"] = "-";
      listed["/O/z"] = "z";
      EXPECT_TRUE(eventually(lists)) << p.out();
      EXPECT_TRUE(eventually([&] { return retained(broker, "dim/objects/0/O/z", 1s).has_value(); }))
          << p.out() << p.err();
      EXPECT_EQ(count(p.out(), "following the database failed"), 0u) << p.out();
    }
    server->signal(SIGTERM);
    EXPECT_EQ(server->wait(), 0) << server->err();
  }
  const Result ls = run({binDir() + "/conddb", "ls", connect()});
  EXPECT_EQ(ls.status, 0) << ls.err;
  EXPECT_NE(ls.out.find("/O/b\tfolder\n/O/c\tfolder\n"), std::string::npos) << ls.out;
  EXPECT_NE(ls.err.find("/O/b is a folder this build cannot read"), std::string::npos) << ls.err;
}

// A broker that takes packets of 256 KiB (lists of 258,048 bytes), a condition name of 150 KB
// listed, and another writer's 515 folders of 500-byte paths that leave the folders list 21
// bytes short of the limit. A command that would make either list too large is refused with the
// limit before anything is stored, one by one or in batches; the others are stored and listed.
class ListLimitTest : public ServerTest, public ::testing::WithParamInterface<const char*> {
 protected:
  Broker small{"allow_anonymous true\nmax_packet_size 262144\n"};
};

INSTANTIATE_TEST_SUITE_P(Batches, ListLimitTest, ::testing::Values("1", "16"),
                         [](const auto& info) { return std::string("batch") + info.param; });

TEST_P(ListLimitTest, ACommandThatWouldMakeAListTooLargeIsRefusedBeforeItIsStored) {
  const std::string huge = "<condition name=\"" + std::string(150000, 'h');
  conddb({"create", connect()});
  storeLong(dir, connect(), "/H/one", huge);
  sql("INSERT INTO cool_nodes(db_id, path, parent_id, is_folder, description, versioning, created)"
      " WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 515)"
      " SELECT 1, printf('/%05d%s', i, substr(hex(zeroblob(247)), 1, 494)), 1, 0, '', NULL,"
      " '2026-01-01T00:00:00.000000Z' FROM n");
  Env env = small.env();
  env["CONDITIONS_BATCH"] = GetParam();
  server = std::make_unique<Process>(
      std::vector<std::string>{binDir() + "/conditions_server", connect()}, env);
  ASSERT_TRUE(server->waitForOutput("DIM SERVER: START")) << server->out() << server->err();
  ASSERT_EQ(retained(small, "dim/services/FOLDERS_SERVICE")->size(), 258048u - 21);
  // Sent one after the other without waiting for answers: with a batch limit, several may be
  // stored by one commit.
  dim::Client client(settingsOf(small));
  client.send("COND_DB_COMMAND", cond::encodeCommandPayload({1, "/H/two", huge}), false);
  client.send("COND_DB_COMMAND", cond::encodeCommandPayload({1, "/H/s", "<condition name=\"S\"/>"}),
              false);
  client.send("COND_DB_COMMAND", cond::encodeCommandPayload({1, "/H/" + std::string(30, 'n'), "x"}),
              false);
  client.send("COND_DB_COMMAND",
              cond::encodeCommandPayload({2, "/H/one", "<condition name=\"T\"/>"}), false);
  ASSERT_TRUE(printed("updating condition in FOLDER", 4)) << server->out();
  EXPECT_TRUE(eventually([&] {
    return count(server->out(), "... refused: the lists cannot carry it: with it the ") == 2;
  })) << server->out();
  EXPECT_EQ(count(server->out(), "with it the conditions list takes 301036 bytes"), 1u)
      << server->out();
  EXPECT_EQ(count(server->out(),
                  "with it the folders list takes 258066 bytes, more than the "
                  "258048 a service value may have"),
            1u)
      << server->out();
  EXPECT_TRUE(eventually([&] {
    return allObjects() == "/H/one 0\n/H/one 2000000000\n/H/s 1000000000\n";
  })) << allObjects();
  EXPECT_TRUE(eventually([&] {
    const auto names = retained(small, "dim/services/CONDITIONS_SERVICE");
    return names && names->ends_with(std::string("\0S\0", 3));
  })) << "the stored ones are listed";
  EXPECT_EQ(retained(small, "dim/services/FOLDERS_SERVICE")->size(), 258048u - 21 + 5);
}

// conddb has no broker: it warns by the deploy set-up's limit, or CONDITIONS_LIST_LIMIT's, and
// stores.
TEST_F(ServerTest, ConddbStoreWarnsOfAnEntryPastTheListLimit) {
  conddb({"create", connect()});
  const Result warned = run({binDir() + "/conddb", "store", connect(), "/W/f", "0", "--text",
                             "<condition name=\"" + std::string(2000, 'w')},
                            {{"CONDITIONS_LIST_LIMIT", "1000"}});
  EXPECT_EQ(warned.status, 0) << warned.err;
  EXPECT_NE(warned.err.find("the condition name alone takes 2001 bytes of a list, more than the "
                            "1000 a broker set up as deploy/mosquitto.conf carries "
                            "(CONDITIONS_LIST_LIMIT)"),
            std::string::npos)
      << warned.err;
  EXPECT_EQ(allObjects(), "/W/f 0\n");
}

// One reader floods the read queue from a client that names itself "reader" (anyone may, on a
// broker without logins; with the deploy set-up's guard it is the login's name): while its
// requests are turned away busy, every read of another sender is answered.
TEST_F(ServerTest, AReadersFloodLeavesOtherSendersTheirReads) {
  conddb({"create", connect()});
  storeLong(dir, connect(), "/F/big", std::string(4 << 20, 'b'));
  store("/F/x", "<condition name=\"X\"/>");
  startServer();
  std::vector<std::string> busy{"mosquitto_sub", "-V", "mqttv5", "-t", "dim/replies/reader/#"};
  const std::vector<std::string> at = broker.clientArgs();
  busy.insert(busy.begin() + 1, at.begin(), at.end());
  auto answers = std::make_unique<Process>(busy);
  ASSERT_TRUE(eventually([&] { return answers->running(); }));
  std::string flood;
  for (int i = 0; i < 400; ++i)
    flood += R"({"folder":"/F/big","text":"full","since":0})"
             "\n";
  std::atomic<bool> done{false};
  std::thread reader([&] {
    for (int round = 0; !done && round < 200; ++round) {
      std::vector<std::string> pub{"mosquitto_pub",
                                   "-V",
                                   "mqttv5",
                                   "-t",
                                   "dim/rpc/COND_DB_READ",
                                   "-D",
                                   "publish",
                                   "user-property",
                                   "sender",
                                   "reader",
                                   "-D",
                                   "publish",
                                   "response-topic",
                                   "dim/replies/reader/flood",
                                   "-l"};
      pub.insert(pub.begin() + 1, at.begin(), at.end());
      run(pub, {}, flood);
    }
  });
  ASSERT_TRUE(eventually([&] { return answers->out().find("\"busy\"") != std::string::npos; }))
      << "the flood never filled the queue";
  answers.reset();  // its answers of 4 MiB each would slow the flood down
  int served = 0;
  const int calls = 10;
  for (int i = 0; i < calls; ++i) {
    const Result r = run({binDir() + "/condctl", "history", "/F/x", "--timeout", "10"},
                         {{"DIM_BROKER", broker.address()}});
    served += r.status == 0 && r.out.find("\tX\n") != std::string::npos ? 1 : 0;
    EXPECT_EQ(r.err, "") << i;
  }
  done = true;
  reader.join();
  EXPECT_EQ(served, calls);
}

// The live server's link to the standby's first broker is cut: there the name is free, on the
// other broker it is live. The standby goes on waiting, never asking for the setting it has,
// and takes over once the live server is gone.
TEST_F(ServerTest, AStandbyWhoseViewOfOneBrokerIsCutGoesOnWaiting) {
  conddb({"create", connect()});
  Broker other;
  Process first({binDir() + "/conditions_server", connect()}, other.env());
  ASSERT_TRUE(first.waitForOutput("DIM SERVER: START")) << first.out() << first.err();
  Env env = broker.env();
  env["DIM_BROKER"] = broker.address() + "," + other.address();
  env["DIM_STANDBY"] = "1";
  Process standby({binDir() + "/conditions_server", connect()}, env);
  ASSERT_TRUE(
      standby.waitForOutput("stands by for the live one (pid " + std::to_string(first.pid())))
      << standby.out() << standby.err();
  EXPECT_NE(standby.out().find("on the broker at " + other.address()), std::string::npos)
      << standby.out();
  // Served meanwhile by the live one, and still waited for.
  dim::Client client(settingsOf(other));
  EXPECT_EQ(outcome(client, 1, "/S/during", "<condition name=\"D\"/>"), "stored");
  EXPECT_TRUE(standby.running());
  EXPECT_EQ(standby.out().find("DIM SERVER: START"), std::string::npos) << standby.out();
  first.signal(SIGTERM);
  ASSERT_EQ(first.wait(), 0);
  ASSERT_TRUE(standby.waitForOutput("CONDITIONS DB INTERFACE ... DIM SERVER: START\n", 30s))
      << standby.out() << standby.err();
  EXPECT_NE(standby.out().find("is free: this one takes over"), std::string::npos);
  EXPECT_EQ(standby.out().find("set DIM_STANDBY=1"), std::string::npos) << standby.out();
  EXPECT_EQ(standby.err().find("set DIM_STANDBY=1"), std::string::npos) << standby.err();
  EXPECT_NE(retained(broker, "dim/services/FOLDERS_SERVICE")->find("/S/during"), std::string::npos);
}

class StandbyRaceTest : public ServerTest {
 protected:
  StandbyRaceTest() : ServerTest(BackendKind::postgresql) {}
};

// A standby found the name free on every broker and builds its lists (held up here by a lock on
// the nodes); meanwhile a live server takes the name on one broker. The standby's start is
// refused there: it says why, waits again without asking for the setting it has, and takes
// over, with lists built anew, once that server is gone.
TEST_F(StandbyRaceTest, AStandbyRefusedAtItsStartWaitsAgain) {
  conddb({"create", connect()});
  store("/R/before", "<condition name=\"B\"/>");
  Process lock(pg->clientArgs(), {},
               "SET application_name = 'hostile_lock';\nBEGIN;\n"
               "LOCK TABLE cool_nodes IN ACCESS EXCLUSIVE MODE;\nSELECT 'locked';\n"
               "SELECT pg_sleep(60);\nCOMMIT;\n");
  ASSERT_TRUE(lock.waitForOutput("locked")) << lock.err();
  Broker other;
  Env env = broker.env();
  env["DIM_BROKER"] = broker.address() + "," + other.address();
  env["DIM_STANDBY"] = "1";
  Process standby({binDir() + "/conditions_server", connect()}, env);
  ASSERT_TRUE(standby.waitForOutput("Conditions DB: \n")) << standby.out() << standby.err();

  // Another server of the name, on a database of its own, on the second broker only.
  const std::string otherDb = "sqlite://;schema=" + dir.file("other.db") + ";dbname=COND";
  conddb({"create", otherDb});
  Process live({binDir() + "/conditions_server", otherDb}, other.env());
  ASSERT_TRUE(live.waitForOutput("DIM SERVER: START")) << live.out() << live.err();
  ASSERT_EQ(pg->sql("SELECT pg_terminate_backend(pid) FROM pg_stat_activity"
                    " WHERE application_name = 'hostile_lock'")
                .status,
            0);
  ASSERT_TRUE(
      standby.waitForOutput("Conditions DB: not started: server name "
                            "'COND_DB_INTERFACE' is held by a live server (pid " +
                            std::to_string(live.pid())))
      << standby.out() << standby.err();
  EXPECT_NE(standby.out().find("on the broker at " + other.address() +
                               "; this standby waits for it again"),
            std::string::npos)
      << standby.out();
  ASSERT_TRUE(
      standby.waitForOutput("stands by for the live one (pid " + std::to_string(live.pid())))
      << standby.out() << standby.err();
  EXPECT_TRUE(standby.running());
  store("/R/meanwhile", "<condition name=\"M\"/>");
  live.signal(SIGTERM);
  ASSERT_EQ(live.wait(), 0);
  ASSERT_TRUE(standby.waitForOutput("CONDITIONS DB INTERFACE ... DIM SERVER: START\n", 30s))
      << standby.out() << standby.err();
  EXPECT_EQ((standby.out() + standby.err()).find("set DIM_STANDBY=1"), std::string::npos);
  EXPECT_NE(retained(other, "dim/services/FOLDERS_SERVICE")->find("/R/meanwhile"),
            std::string::npos)
      << "the lists were built again after the wait";
}

}  // namespace
