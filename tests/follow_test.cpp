// The lists true to the database whoever writes it: another process's commits followed within
// the delay (COOL_FOLLOW_MS), two servers on one database, an idle server that says nothing, a
// PostgreSQL server crashing during a burst, a hot standby and a failover to it.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "dim/Client.h"
#include "support/ClientSettings.h"
#include "support/ServerFixture.h"

using namespace testing_support;

namespace {

INSTANTIATE_TEST_SUITE_P(Backends, ServerOnBackendsTest,
                         ::testing::Values(BackendKind::sqlite, BackendKind::postgresql),
                         [](const auto& info) { return backendName(info.param); });

// A subscriber of the folders list that counts the values it receives.
std::unique_ptr<Process> folderCounter(const Broker& broker, const std::string& prefix = "dim") {
  std::vector<std::string> args{"mosquitto_sub"};
  for (const auto& a : broker.clientArgs()) args.push_back(a);
  args.insert(args.end(), {"-t", prefix + "/services/FOLDERS_SERVICE", "-F", "%t"});
  return std::make_unique<Process>(args);
}

TEST_P(ServerOnBackendsTest, AnotherWritersFoldersAndFirstObjectsAreFollowedAndIdleIsSilent) {
  conddb({"create", connect()});
  store("/A/one", "<condition name=\"One\"/>");
  Process& p = startServer();
  auto counter = folderCounter(broker);
  ASSERT_TRUE(eventually([&] { return count(counter->out(), "\n") == 1; }));  // the retained one

  // A folder made by another process is listed, without a command of ours.
  store("/B/two", "<condition name=\"Two\"/>");
  EXPECT_TRUE(eventually([&] {
    return service("FOLDERS_SERVICE") == list({"/", "/A", "/A/one", "/B", "/B/two"});
  })) << p.out();
  EXPECT_EQ(service("CONDITIONS_SERVICE"), list({"-", "-", "One", "-", "Two"}));
  EXPECT_TRUE(printed("... the database was changed by another writer\n")) << p.out();

  // A folder whose first object changes (channel 0 comes before channel 1) is renamed.
  conddb(
      {"store", connect(), "/C/e", "0", "--channel", "1", "--text", "<condition name=\"Ch1\"/>"});
  EXPECT_TRUE(eventually([&] {
    return service("CONDITIONS_SERVICE") == list({"-", "-", "One", "-", "Two", "-", "Ch1"});
  })) << p.out();
  store("/C/e", "<condition name=\"Ch0\"/>", "5");
  EXPECT_TRUE(eventually([&] {
    return service("CONDITIONS_SERVICE") == list({"-", "-", "One", "-", "Two", "-", "Ch0"});
  })) << p.out();

  // Idle for several delays, and a store that changes nothing listed: nothing printed or
  // published. The sentinel afterwards shows the server was following all along.
  auto rebuilds = [&] { return count(p.out(), "Conditions DB: "); };
  // Each rebuild publishes the folders list twice; the first build's value is the retained one.
  auto allPublishedWereRebuilds = [&] {
    return count(counter->out(), "\n") == 1 + 2 * (rebuilds() - 1);
  };
  ASSERT_TRUE(eventually(allPublishedWereRebuilds)) << counter->out();
  const std::string before = p.out();
  const std::size_t published = count(counter->out(), "\n");
  store("/A/one", "<condition name=\"Later\"/>", "9");
  std::this_thread::sleep_for(3500ms);
  EXPECT_EQ(p.out(), before);
  EXPECT_EQ(count(counter->out(), "\n"), published);
  store("/D/sentinel", "<condition name=\"S\"/>");
  ASSERT_TRUE(eventually([&] {
    return service("CONDITIONS_SERVICE") ==
           list({"-", "-", "One", "-", "Two", "-", "Ch0", "-", "S"});
  })) << p.out();
  EXPECT_GT(rebuilds(), count(before, "Conditions DB: "));
  EXPECT_TRUE(eventually(allPublishedWereRebuilds)) << counter->out();
  EXPECT_EQ(count(p.out(), "... update failed"), 0u);
}

TEST_P(ServerOnBackendsTest, TwoServersOnOneDatabaseAgreeAfterCommandsSentToEach) {
  conddb({"create", connect()});
  Process& a = startServer();
  Env envB = broker.env();
  envB["DIM_TOPIC_PREFIX"] = "dimB";
  Process b({binDir() + "/conditions_server", connect()}, envB);
  ASSERT_TRUE(b.waitForOutput("DIM SERVER: START")) << b.err();
  const int n = 5;
  {
    dim::Client toA(settingsOf(broker));
    dim::Settings sb = settingsOf(broker);
    sb.topicPrefix = "dimB";
    dim::Client toB(sb);
    for (int i = 0; i < n; ++i) {
      toA.send("COND_DB_COMMAND", cond::encodeCommandPayload(
                                      {1, "/T/a" + std::to_string(i), "<condition name=\"A\"/>"}));
      toB.send("COND_DB_COMMAND", cond::encodeCommandPayload(
                                      {1, "/T/b" + std::to_string(i), "<condition name=\"B\"/>"}));
    }
  }
  std::vector<std::string> folders{"/", "/T"}, names{"-", "-"};
  for (const char* who : {"a", "b"}) {
    for (int i = 0; i < n; ++i) {
      folders.push_back(std::string("/T/") + who + std::to_string(i));
      names.push_back(who[0] == 'a' ? "A" : "B");
    }
  }
  auto lists = [&](const std::string& prefix) {
    return std::make_pair(retained(broker, prefix + "/services/FOLDERS_SERVICE"),
                          retained(broker, prefix + "/services/CONDITIONS_SERVICE"));
  };
  const auto expected = std::make_pair(std::optional(list(folders)), std::optional(list(names)));
  EXPECT_TRUE(eventually([&] { return lists("dim") == expected; }, 20s)) << a.out();
  EXPECT_TRUE(eventually([&] { return lists("dimB") == expected; }, 20s)) << b.out();
  EXPECT_EQ(count(a.out() + b.out(), "... update failed"), 0u);
}

// With following off, only the check after a store can see that another writer gave a listed
// empty folder its first object: it reads the database, not the lists.
TEST_F(ServerTest, TheCheckAfterAStoreReadsTheFolderFromTheDatabase) {
  conddb({"create", connect()});
  store("/S/f", "x");
  sql(emptyFolderSql("/S", "empty"));
  Process& p = startServer({{"COOL_FOLLOW_MS", "0"}});
  ASSERT_EQ(service("CONDITIONS_SERVICE"), list({"-", "-", "-", "-"}));
  sql(objectSql("/S/empty", "'<condition name=\"Outside\"/>'"));
  update(3, "/S/empty", "no name of its own");
  EXPECT_TRUE(eventually([&] {
    return service("CONDITIONS_SERVICE") == list({"-", "-", "Outside", "-"});
  })) << p.out();
  EXPECT_EQ(count(p.out(), "changed by another writer"), 0u);
}

// A cluster of the test's own, which the test may crash, copy and promote.
class OwnClusterTest : public ::testing::Test {
 protected:
  Result conddb(const std::vector<std::string>& args) {
    std::vector<std::string> argv{binDir() + "/conddb"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv);
  }
  std::unique_ptr<Process> server(const std::string& cs, const std::string& prefix = "dim") {
    Env env = broker.env();
    env["DIM_TOPIC_PREFIX"] = prefix;
    auto p = std::make_unique<Process>(
        std::vector<std::string>{binDir() + "/conditions_server", cs}, env);
    EXPECT_TRUE(p->waitForOutput("DIM SERVER: START\n\n", 20s)) << p->out() << p->err();
    return p;
  }
  long objects(const PgCluster& pg) {
    const Result r = pg.psql("SELECT count(*) FROM cool_objects", schema);
    return r.status == 0 && !r.out.empty() ? std::stol(r.out) : -1;
  }
  std::string stored(const PgCluster& pg) {
    return pg
        .psql(
            "SELECT n.path || ' ' || o.since FROM cool_objects o JOIN cool_nodes n USING (node_id)"
            " ORDER BY n.path, o.since",
            schema)
        .out;
  }

  PgCluster primary;
  Broker broker;
  std::string schema = PgCluster::uniqueSchema();
};

TEST_F(OwnClusterTest, AnImmediateStopDuringABurstLosesNoCommandAndStoresNoneTwice) {
  const std::string cs = primary.connect(schema);
  ASSERT_EQ(conddb({"create", cs}).status, 0);
  ASSERT_EQ(conddb({"store", cs, "/S/f0", "0", "--text", "start"}).status, 0);
  auto p = server(cs);
  const int total = 40;
  // Joined on every way out: a failed assertion below reports, instead of ending the run.
  std::jthread sender([&] {
    dim::Client client(settingsOf(broker));
    for (int i = 0; i < total; ++i) {
      // Every fourth command creates a folder: the look-up that finds it missing is cut too.
      const std::string folder = i % 4 == 0 ? "/S/new" + std::to_string(i) : "/S/f0";
      client.send("COND_DB_COMMAND", cond::encodeCommandPayload({1 + i, folder, "c"}));
      std::this_thread::sleep_for(50ms);
    }
  });
  ASSERT_TRUE(eventually([&] { return objects(primary) >= 5; }, 30s)) << p->out();
  primary.stop("immediate");
  std::this_thread::sleep_for(2s);  // commands arrive while the database is down
  primary.restart();
  sender.join();
  EXPECT_TRUE(eventually([&] { return objects(primary) == 1 + total; }, 60s))
      << objects(primary) << p->out();
  // In the database's order: by path (bytes), then since.
  std::string expected = "/S/f0 0\n";
  for (int i = 0; i < total; ++i) {
    if (i % 4 != 0) expected += "/S/f0 " + std::to_string((1 + i) * 1000000000LL) + "\n";
  }
  std::vector<std::string> lines;
  for (int i = 0; i < total; i += 4) {
    lines.push_back("/S/new" + std::to_string(i) + " " + std::to_string((1 + i) * 1000000000LL));
  }
  std::sort(lines.begin(), lines.end());
  std::string news;
  for (const auto& l : lines) news += l + "\n";
  EXPECT_EQ(stored(primary), expected + news);
  EXPECT_NE(p->out().find("; retrying\n"), std::string::npos) << p->out();
  // Every command was answered one way or another: stored, or found stored by its retry.
  EXPECT_EQ(count(p->out(), "... updating condition in FOLDER: "), static_cast<std::size_t>(total));
  EXPECT_TRUE(p->running());
}

TEST_F(OwnClusterTest, AStandbyIsFollowedServedReadOnlyAndTakesOverAfterAFailover) {
  const std::string cs = primary.connect(schema);
  ASSERT_EQ(conddb({"create", cs}).status, 0);
  ASSERT_EQ(conddb({"store", cs, "/A/one", "0", "--text", "<condition name=\"One\"/>"}).status, 0);
  const std::unique_ptr<PgCluster> standby = primary.standby();

  // A server on the standby: read-only, said at its start, and following what the primary
  // commits.
  auto onStandby = server(standby->connect(schema), "replica");
  EXPECT_NE(onStandby->out().find("Conditions DB: serving read-only, every command is refused: "),
            std::string::npos)
      << onStandby->out();
  ASSERT_EQ(conddb({"store", cs, "/B/two", "0", "--text", "<condition name=\"Two\"/>"}).status, 0);
  EXPECT_TRUE(eventually(
      [&] {
        return retained(broker, "replica/services/CONDITIONS_SERVICE") ==
               list({"-", "-", "One", "-", "Two"});
      },
      20s))
      << onStandby->out();
  // Each command is answered refused, read-only, and nothing is retried.
  Env toReplica = broker.env();
  toReplica["DIM_TOPIC_PREFIX"] = "replica";
  for (const char* folder : {"/A/one", "/N/new"}) {
    const Result r =
        run({binDir() + "/condctl", "update", "5", folder, "--text", "refused"}, toReplica);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE((r.out + r.err).find("refused: "), std::string::npos) << r.out << r.err;
    EXPECT_NE((r.out + r.err).find("read-only"), std::string::npos) << r.out << r.err;
  }
  EXPECT_TRUE(eventually([&] { return count(onStandby->out(), "read-only") >= 3; }))
      << onStandby->out();
  EXPECT_EQ(count(onStandby->out(), "... update failed: "), 2u) << onStandby->out();
  EXPECT_EQ(count(onStandby->out(), "; retrying"), 0u) << onStandby->out();

  // A writing server on the host list primary, standby (whose first host, once down, is
  // passed over): the promoted standby takes its commands.
  const std::string list2 = "postgresql://" + primary.socketDir() + ":" +
                            std::to_string(primary.port()) + "," + standby->socketDir() + ":" +
                            std::to_string(standby->port()) + ";schema=" + schema +
                            ";dbname=COND;user=" + PgCluster::user();
  auto writer = server(list2);
  EXPECT_EQ(writer->out().find("read-only"), std::string::npos) << writer->out();
  primary.stop("immediate");
  {
    dim::Client client(settingsOf(broker));
    client.send("COND_DB_COMMAND", cond::encodeCommandPayload({7, "/A/one", "after"}));
  }
  ASSERT_TRUE(writer->waitForOutput("; retrying\n", 20s)) << writer->out();
  standby->promote();
  EXPECT_TRUE(eventually(
      [&] { return stored(*standby).find("/A/one 7000000000") != std::string::npos; }, 30s))
      << writer->out();
  EXPECT_EQ(stored(*standby), "/A/one 0\n/A/one 7000000000\n/B/two 0\n");
}

}  // namespace
