// The broker set-up of deploy/, with real processes: mosquitto configured from
// deploy/mosquitto.conf, its users made by deploy/make-users from an ACL (deploy/conditions.acl
// unless a test takes a line out), the client id guard plugin, conditions_server and outside
// clients as each role.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include <conditions/ListFollower.h>
#include "conditions/CommandPayload.h"
#include "conditions/Condition.h"
#include "conditions/Names.h"
#include "dim/Client.h"
#include "dim/Exception.h"
#include "support/DeployBroker.h"
#include "support/Loopback.h"
#include "support/RawMqtt.h"
#include "support/ServerFixture.h"

using namespace testing_support;

namespace {

class DeployTest : public ::testing::Test {
 protected:
  std::string connect() const { return "sqlite://;schema=" + dir.file("cond.db") + ";dbname=COND"; }
  void SetUp() override { ASSERT_EQ(run({binDir() + "/conddb", "create", connect()}).status, 0); }

  std::unique_ptr<Process> startServer(const Env& extra = {}) {
    Env env = deploy.env("conditions_server");
    env.insert(extra.begin(), extra.end());
    auto p = std::make_unique<Process>(
        std::vector<std::string>{binDir() + "/conditions_server", connect()}, env);
    EXPECT_TRUE(p->waitForOutput("DIM SERVER: START")) << p->out() << p->err();
    return p;
  }
  std::string folders() const { return run({binDir() + "/conddb", "ls", connect()}).out; }
  Result dimctl(const std::string& user, const std::vector<std::string>& args) const {
    std::vector<std::string> argv{binDir() + "/dimctl"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv, deploy.env(user));
  }

  TempDir dir;
  DeployBroker deploy;
};

TEST_F(DeployTest, OnlyWritersReachTheDatabaseAndPasswordsStayHidden) {
  auto server = startServer();
  writeFile(dir.file("reader.cmd"), cond::encodeCommandPayload({1, "/by/reader", "x"}));
  writeFile(dir.file("writer.cmd"), cond::encodeCommandPayload({2, "/by/writer", "x"}));
  auto pub = [&](const std::string& user, const std::string& file) {
    std::vector<std::string> args = deploy.client("mosquitto_pub", user);
    args.insert(args.end(), {"-q", "2", "-t", "dim/commands/COND_DB_COMMAND", "-f", file});
    return run(args);
  };
  pub("reader", dir.file("reader.cmd"));
  EXPECT_EQ(pub("writer", dir.file("writer.cmd")).status, 0);
  // A writer's command sent after both: once it is handled, the reader's would have been.
  writeFile(dir.file("sentinel.cmd"), cond::encodeCommandPayload({3, "/by/sentinel", "x"}));
  EXPECT_EQ(pub("writer", dir.file("sentinel.cmd")).status, 0);
  ASSERT_TRUE(server->waitForOutput("    NODE:/by/sentinel")) << server->out();
  EXPECT_EQ(folders(), "/\tfolderset\n/by\tfolderset\n/by/sentinel\tfolder\n/by/writer\tfolder\n");
  EXPECT_EQ(count(server->out(), "... updating condition in FOLDER: "), 2u);

  // Readers read; nobody gets in without a password; a reader may not read commands.
  std::vector<std::string> asReader = deploy.client("mosquitto_sub", "reader");
  asReader.insert(asReader.end(),
                  {"-t", "dim/services/FOLDERS_SERVICE", "-C", "1", "-W", "3", "-N"});
  EXPECT_EQ(run(asReader).out, list({"/", "/by", "/by/sentinel", "/by/writer"}));
  std::vector<std::string> anonymous = deploy.client("mosquitto_sub", "");
  anonymous.insert(anonymous.end(), {"-t", "dim/services/FOLDERS_SERVICE", "-C", "1", "-W", "2"});
  EXPECT_NE(run(anonymous).status, 0);
  std::vector<std::string> spy = deploy.client("mosquitto_sub", "reader");
  spy.insert(spy.end(), {"-t", "dim/commands/#", "-C", "1", "-W", "2", "-d"});
  const Result spied = run(spy);
  EXPECT_NE(spied.out.find("Subscribed (mid: 1): 135"), std::string::npos) << spied.out;

  const Result client =
      run({binDir() + "/condctl", "list"},
          {{"DIM_BROKER", deploy.broker->address()},
           {"DIM_BROKER_USERNAME", "reader"},
           {"DIM_BROKER_PASSWORD_FILE", deploy.dir.file("conditions_server.pw")}});
  for (const auto& [user, password] : deploy.passwords) {
    for (const std::string& text : {server->out(), server->err(), client.out, client.err}) {
      EXPECT_EQ(text.find(password), std::string::npos) << user;
    }
  }
}

TEST_F(DeployTest, AWrongPasswordStopsTheServerAtStartWithAClearMessage) {
  writeFile(dir.file("wrong.pw"), "not-the-Password-7731\n");
  Env env = deploy.env("conditions_server");
  env["DIM_BROKER_PASSWORD_FILE"] = dir.file("wrong.pw");
  const Result r = run({binDir() + "/conditions_server", connect()}, env);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Conditions DB: \n    NODE:/\n");
  EXPECT_NE(r.err.find("refused the connection"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("DIM_BROKER_PASSWORD_FILE"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("not-the-Password-7731"), std::string::npos) << r.err;
}

// Every client id begins with its login's user name: nobody takes over a writer's session or
// the server's, and a writer's updates are all answered stored while a reader tries their ids.
TEST_F(DeployTest, NoLoginMayConnectWithAnotherUsersClientIds) {
  auto server = startServer();
  const int n = 30;
  std::atomic<int> storedAnswers{0};
  std::thread writer([&] {
    dim::Client client(deploy.settings("writer"));
    for (int i = 0; i < n; ++i) {
      const std::string answer = client.call(
          "COND_DB_COMMAND", cond::encodeCommandPayload({1, "/Guard/f" + std::to_string(i), "x"}),
          std::chrono::seconds(20));
      if (answer.find("\"outcome\":\"stored\"") != std::string::npos) ++storedAnswers;
    }
  });
  struct Case {
    const char* user;
    const char* id;
  };
  for (const Case c : {Case{"reader", "conditions_server/dim-server/dim/COND_DB_INTERFACE"},
                       Case{"writer", "conditions_server/dim-values/dim/COND_DB_INTERFACE"},
                       Case{"", "conditions_server/probe"}, Case{"reader", "writer/x"},
                       Case{"reader", "dim-server/dim/COND_DB_INTERFACE"}, Case{"reader", "reader"},
                       Case{"writer", "reader/x"}}) {
    std::vector<std::string> args = deploy.client("mosquitto_sub", c.user);
    args.insert(args.end(), {"-i", c.id, "-c", "-x", "60", "-t", "dim/servers/+", "-W", "2"});
    const Result r = run(args);
    EXPECT_NE(r.status, 0) << "user '" << c.user << "' connected as " << c.id;
    EXPECT_NE(r.err.find("Not authorized"), std::string::npos) << r.err;
  }
  writer.join();
  EXPECT_EQ(storedAnswers, n);
  EXPECT_EQ(count(folders(), "/Guard/f"), static_cast<std::size_t>(n)) << folders();
  EXPECT_EQ(count(server->out(), "... updating condition in FOLDER: /Guard/f"),
            static_cast<std::size_t>(n));
  EXPECT_EQ(count(server->out(), "... sent by: writer"), static_cast<std::size_t>(n));
  EXPECT_EQ(server->err().find("lost the broker"), std::string::npos) << server->err();
  EXPECT_NE(deploy.broker->log().find("clientid_guard: refused client id"), std::string::npos);
}

// A reader hammering the server's client ids (and any id it could guess) while the server
// starts changes nothing: the server's ids are its user's, its probe's id is random.
TEST_F(DeployTest, TheServerStartsWhileAReaderTriesItsIds) {
  std::atomic<bool> done{false};
  std::thread attacker([&] {
    for (int i = 0; !done; ++i) {
      std::vector<std::string> args = deploy.client("mosquitto_sub", "reader");
      args.insert(args.end(), {"-i",
                               i % 2 ? "conditions_server/dim-server/dim/COND_DB_INTERFACE"
                                     : "reader/dim-values/dim/COND_DB_INTERFACE",
                               "-t", "dim/servers/+", "-W", "1"});
      run(args);
    }
  });
  for (int start = 0; start < 3; ++start) {
    auto server = startServer();
    EXPECT_TRUE(server->running()) << server->err();
    EXPECT_EQ(server->err().find("ACL"), std::string::npos) << server->err();
  }
  done = true;
  attacker.join();
}

TEST_F(DeployTest, ARefusedPublishOrSubscriptionFailsTheStartNamingItsTopic) {
  struct Case {
    const char* line;   // taken out of deploy/conditions.acl
    const char* topic;  // named in the error
  };
  for (const Case& c :
       {Case{"server  subscribePattern   dim/commands/#", "'dim/commands/COND_DB_COMMAND'"},
        Case{"server  publishClientSend  dim/services/#", "'dim/services/"},
        Case{"server  subscribePattern   dim/services/#", "'dim/services/"},
        Case{"server  publishClientSend  dim/servers/COND_DB_INTERFACE",
             "dim/servers/COND_DB_INTERFACE"}}) {
    const std::string acl = readFile(kDeploy + "conditions.acl");
    ASSERT_NE(acl.find(c.line), std::string::npos) << c.line;
    DeployBroker broker(without(acl, c.line));
    Env env = broker.env("conditions_server");
    const Result r = run({binDir() + "/conditions_server", connect()}, env, "", 60s);
    EXPECT_EQ(r.status, 1) << c.line << "\n" << r.out << r.err;
    EXPECT_NE(r.err.find(c.topic), std::string::npos) << c.line << "\n" << r.err;
    EXPECT_NE(r.err.find("ACL"), std::string::npos) << c.line << "\n" << r.err;
    EXPECT_EQ(r.out.find("DIM SERVER: START"), std::string::npos) << c.line;
  }
}

TEST_F(DeployTest, ARefusalAfterTheStartIsReportedOnceAndNotRetried) {
  auto server = startServer();
  deploy.ctl({"removeRoleACL", "server", "subscribePattern", "dim/commands/#"});
  deploy.broker->stop();
  deploy.broker->start();
  ASSERT_TRUE(
      server->waitForError("refused the subscription to 'dim/commands/COND_DB_COMMAND'", 40s))
      << server->err();
  // Both links are back (each on its own backoff); the refusal is not tried again after.
  ASSERT_TRUE(server->waitForError("values link is back on", 40s)) << server->err();
  std::this_thread::sleep_for(3s);
  const std::string err = server->err();
  EXPECT_EQ(count(err, "refused the subscription"), 1u) << err;
  EXPECT_EQ(count(err, "command link is back on"), 1u) << err;
  EXPECT_EQ(count(err, "values link is back on"), 1u) << err;
  EXPECT_TRUE(server->running());
}

TEST_F(DeployTest, RefusedAndOversizedCommandsAreReportedToTheirSender) {
  auto server = startServer();
  const Result byReader = dimctl("reader", {"send", "COND_DB_COMMAND", "--text", "x"});
  EXPECT_EQ(byReader.status, 1) << byReader.err;
  EXPECT_NE(byReader.err.find("refused the publish on 'dim/commands/COND_DB_COMMAND'"),
            std::string::npos)
      << byReader.err;
  // The broker's own reason code comes with the error.
  dim::Client reader(deploy.settings("reader"));
  try {
    reader.send("COND_DB_COMMAND", cond::encodeCommandPayload({1, "/by/reader", "x"}));
    ADD_FAILURE() << "a reader's command was taken";
  } catch (const dim::BrokerError& e) {
    EXPECT_EQ(e.reasonCode(), 0x87) << e.what();
  }
  writeFile(dir.file("big"), std::string(cond::kMaxPayload + 1, 'x'));
  const Result big = dimctl("writer", {"send", "COND_DB_COMMAND", "--file", dir.file("big")});
  EXPECT_EQ(big.status, 1) << big.err;
  EXPECT_NE(big.err.find("refused the publish"), std::string::npos) << big.err;
  // A writer's command sent after both (the guard refuses the writer's login from this address
  // for a few seconds after the oversized one): once it is handled, either would have been.
  writeFile(dir.file("sentinel"), cond::encodeCommandPayload({1, "/sentinel", "x"}));
  EXPECT_TRUE(eventually(
      [&] {
        return dimctl("writer", {"send", "COND_DB_COMMAND", "--file", dir.file("sentinel")})
                   .status == 0;
      },
      20s));
  ASSERT_TRUE(server->waitForOutput("... updating condition in FOLDER: /sentinel"))
      << server->out();
  EXPECT_EQ(count(server->out(), "... updating condition in FOLDER: "), 1u) << server->out();
  EXPECT_EQ(server->out().find("COND_DB_COMMAND"), std::string::npos) << server->out();
}

// A reader's offline persistent session queues no service: they go out at QoS 0. The server's
// command session still keeps every command sent while it is away, past mosquitto's default of
// 1000 queued messages.
TEST_F(DeployTest, AnOfflineReaderQueuesNothingWhileTheServersSessionKeepsEveryCommand) {
  // Long paths make each list about 200 kB.
  ASSERT_EQ(
      run({binDir() + "/conddb", "store", connect(), "/Bulk/seed", "0", "--text", "x"}).status, 0);
  const Result bulk = run(
      {"sqlite3", dir.file("cond.db"),
       "INSERT INTO cool_nodes(db_id, path, parent_id, is_folder, description, versioning, created)"
       " WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000)"
       " SELECT 1, printf('/Bulk/node-%05d-%s', i, hex(zeroblob(25))),"
       " (SELECT node_id FROM cool_nodes WHERE path = '/Bulk'), 0, '', NULL,"
       " '2026-01-01T00:00:00.000000Z' FROM n"});
  ASSERT_EQ(bulk.status, 0) << bulk.err;
  auto server = startServer();
  dim::Client writer(deploy.settings("writer"));
  int made = 0;
  auto burst = [&](int folders) {
    for (int i = 0; i < folders; ++i, ++made) {
      writer.send("COND_DB_COMMAND",
                  cond::encodeCommandPayload({1, "/New/f" + std::to_string(made), "x"}));
    }
    const std::string last = "    NODE:/New/f" + std::to_string(made - 1) + "\n";
    EXPECT_TRUE(server->waitForOutput(last, 60s));
    std::this_thread::sleep_for(500ms);  // the last lists reach the broker
  };
  const pid_t broker = deploy.broker->pid();
  const long start = residentKiB(broker);
  burst(25);
  const long withoutReader = residentKiB(broker);

  // Two readers subscribe at QoS 1 in persistent sessions, and go away.
  for (const std::string id : {"reader/a", "reader/b"}) {
    std::vector<std::string> args = deploy.client("mosquitto_sub", "reader");
    args.insert(args.end(), {"-i", id, "-c", "-x", "86400", "-q", "1", "-t", "dim/services/#", "-t",
                             "dim/servers/+", "-C", "1", "-W", "5"});
    ASSERT_EQ(run(args).status, 0);
  }
  burst(25);
  const long withReaders = residentKiB(broker);
  std::cout << "broker resident memory: " << start << " KiB at the start, " << withoutReader
            << " KiB after 25 new folders, " << withReaders
            << " KiB after 25 more with two offline readers (3000 nodes, lists of about "
               "200 kB)"
            << std::endl;
  EXPECT_LT(withReaders - withoutReader, 8 * 1024) << "an offline reader grew the broker";

  // Back, a reader is sent nothing that was queued for it: only retained values (%r = 1).
  std::vector<std::string> back = deploy.client("mosquitto_sub", "reader");
  back.insert(back.end(), {"-i", "reader/a", "-c", "-x", "86400", "-q", "1", "-t", "dim/services/#",
                           "-t", "dim/servers/+", "-W", "3", "-F", "%r %t"});
  const Result queued = run(back);
  EXPECT_EQ(count(queued.out, "0 dim/services/"), 0u) << queued.out;

  // Away, the server's session keeps more commands than mosquitto keeps by default.
  server->signal(SIGKILL);
  server->wait();
  const int away = 1200;
  for (int i = 0; i < away; ++i) {
    writer.send("COND_DB_COMMAND", cond::encodeCommandPayload({2 + i, "/New/f0", "x"}), false);
  }
  server = startServer();
  EXPECT_TRUE(eventually(
      [&] {
        return count(server->out(), "... updating condition in FOLDER: /New/f0") ==
               static_cast<std::size_t>(away);
      },
      90s))
      << count(server->out(), "... updating condition in FOLDER: /New/f0");
}

// Two mosquittos bridged one way as deploy/bridge.conf says: the server on the central broker,
// readers on the site broker, a sender on the central broker. Commands sent at the site do not
// cross: the bridge carries nothing a broker restart could lose.
TEST(BridgeTest, LivenessValuesAndObjectsCrossTheBridgeAndADeadServerExpiresBeyondIt) {
  TempDir dir;
  Broker central;
  std::string bridge = readFile(kDeploy + "bridge.conf");
  auto replace = [&](const std::string& from, const std::string& to) {
    const auto at = bridge.find(from);
    ASSERT_NE(at, std::string::npos) << "deploy/bridge.conf has no '" << from << "'";
    bridge.replace(at, from.size(), to);
  };
  replace("central-broker.example:1883", central.address());
  replace("remote_username conditions-bridge\n", "");
  replace("remote_password CHANGE-ME\n", "");
  auto site = Broker::withConfig(
      "per_listener_settings false\npersistence false\nset_tcp_nodelay true\n"
      "listener %PORT% 127.0.0.1\nallow_anonymous true\n" +
      bridge);
  const Env atSite{{"DIM_BROKER", site->address()}};

  const std::string connect = "sqlite://;schema=" + dir.file("cond.db") + ";dbname=COND";
  ASSERT_EQ(run({binDir() + "/conddb", "create", connect}).status, 0);
  Env env = central.env();
  env["DIM_PRESENCE_EXPIRY"] = "3";
  env["DIM_PRESENCE_REFRESH"] = "1";
  Process server({binDir() + "/conditions_server", connect}, env);
  ASSERT_TRUE(server.waitForOutput("DIM SERVER: START")) << server.err();

  // Presence and values reach the site; a command sent to the central broker is stored, and the
  // lists and the object it publishes reach the site.
  ASSERT_TRUE(eventually(
      [&] {
        return run({binDir() + "/condctl", "list"}, atSite).out == "/\t-\n";
      },
      20s));
  const Result sent = run({binDir() + "/condctl", "update", "7", "/Site/Folder", "--text",
                           "<condition name=\"FromSite\"/>"},
                          central.env());
  ASSERT_EQ(sent.status, 0) << sent.err;
  EXPECT_TRUE(eventually([&] {
    return run({binDir() + "/condctl", "list"}, atSite).out ==
           "/\t-\n/Site\t-\n/Site/Folder\tFromSite\n";
  }));
  EXPECT_TRUE(eventually(
      [&] { return retained(*site, "dim/objects/0/Site/Folder", 1s).has_value(); }, 10s));
  const Result atSiteSent =
      run({binDir() + "/condctl", "update", "8", "/Site/Other", "--text", "x", "--timeout", "3"},
          atSite);
  EXPECT_NE(atSiteSent.status, 0) << "a command sent at the site crossed the bridge";
  EXPECT_EQ(run({binDir() + "/conddb", "ls", connect}).out.find("/Site/Other"), std::string::npos);
  std::vector<std::string> props{"mosquitto_sub", "-V", "mqttv5"};
  for (const auto& a : site->clientArgs()) props.push_back(a);
  props.insert(props.end(),
               {"-t", "dim/servers/COND_DB_INTERFACE", "-C", "1", "-W", "3", "-F", "%C %E"});
  const Result record = run(props);
  EXPECT_EQ(record.out.rfind("application/json ", 0), 0u) << record.out << record.err;

  dim::Settings settings;
  settings.host = "127.0.0.1";
  settings.port = site->port();
  dim::Client watcher(settings);
  ASSERT_EQ(watcher.servers().size(), 1u);

  // The central broker and the server die: no last will reaches the site, but the record
  // expires there within its 3 s.
  central.stop(true);
  server.signal(SIGKILL);
  server.wait();
  const auto killed = std::chrono::steady_clock::now();
  EXPECT_TRUE(eventually([&] { return watcher.servers().empty(); }, 10s));
  EXPECT_TRUE(eventually(
      [&] { return !retained(*site, "dim/servers/COND_DB_INTERFACE", 1s).has_value(); }, 10s));
  std::cout << "the site's record went "
            << std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now() - killed)
                   .count()
            << " ms after the kill (expiry 3 s)" << std::endl;
  EXPECT_EQ(run({binDir() + "/condctl", "list"}, atSite).status, 3);
}

}  // namespace

// Answers go to the sender's own reply topics only, and nobody reads another user's: a response
// topic of another user, of a service or of the presence record gets no answer at all, and a
// sender that names itself someone else is named by the broker instead.
TEST_F(DeployTest, AnswersGoOnlyToTheSendersOwnReplyTopics) {
  auto server = startServer();
  // Nobody may subscribe to other users' replies or sync markers.
  for (const std::string filter : {"dim/replies/#", "dim/replies/writer/#", "dim/replies/+/x",
                                   "dim/clients/#", "dim/clients/writer/#"}) {
    std::vector<std::string> spy = deploy.client("mosquitto_sub", "reader");
    spy.insert(spy.end(), {"-t", filter, "-C", "1", "-W", "2", "-d"});
    const Result r = run(spy);
    EXPECT_NE(r.out.find("Subscribed (mid: 1): 135"), std::string::npos) << filter << r.out;
  }
  // The reader listens on its own replies; the writer listens on its own as the server answers.
  // (line-buffered, so that what they print can be waited for)
  std::vector<std::string> readerArgs = deploy.client("mosquitto_sub", "reader");
  readerArgs.insert(readerArgs.begin(), {"stdbuf", "-oL"});
  readerArgs.insert(readerArgs.end(), {"-t", "dim/replies/reader/#", "-v", "-d"});
  Process readerSide(readerArgs);
  std::vector<std::string> writerArgs = deploy.client("mosquitto_sub", "writer");
  writerArgs.insert(writerArgs.begin(), {"stdbuf", "-oL"});
  writerArgs.insert(writerArgs.end(), {"-t", "dim/replies/writer/#", "-v", "-d"});
  Process writerSide(writerArgs);
  ASSERT_TRUE(readerSide.waitForOutput("SUBACK")) << readerSide.out() << readerSide.err();
  ASSERT_TRUE(writerSide.waitForOutput("SUBACK")) << writerSide.out() << writerSide.err();

  struct Case {
    const char* name;
    std::vector<std::string> args;  // more mosquitto_pub arguments
  };
  const auto responseTopic = [](const std::string& topic) {
    return std::vector<std::string>{"-D", "publish", "response-topic", topic};
  };
  std::vector<Case> cases = {
      {"another user's replies", responseTopic("dim/replies/reader/x")},
      {"a service", responseTopic("dim/services/FOLDERS_SERVICE")},
      {"the presence record", responseTopic("dim/servers/COND_DB_INTERFACE")},
      {"a forged sender", responseTopic("dim/replies/reader/y")},
  };
  cases.back().args.insert(cases.back().args.end(),
                           {"-D", "publish", "user-property", "sender", "reader"});
  int i = 0;
  for (const Case& c : cases) {
    writeFile(dir.file("cmd"), cond::encodeCommandPayload({++i, "/Private/f", "x"}));
    std::vector<std::string> args = deploy.client("mosquitto_pub", "writer");
    args.insert(args.end(), {"-q", "2", "-t", "dim/commands/COND_DB_COMMAND", "-f", dir.file("cmd"),
                             "-D", "publish", "correlation-data", "c"});
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Result r = run(args);
    ASSERT_EQ(r.status, 0) << c.name << ": " << r.err;
  }
  // The sentinel: a writer's own call is answered, after every command above was handled.
  dim::Client writer(deploy.settings("writer"));
  const std::string answer =
      writer.call("COND_DB_COMMAND", cond::encodeCommandPayload({++i, "/Private/f", "x"}), 20s);
  EXPECT_NE(answer.find("\"outcome\":\"stored\""), std::string::npos) << answer;
  EXPECT_EQ(count(server->out(), "... updating condition in FOLDER: /Private/f"), cases.size() + 1);
  EXPECT_EQ(count(server->out(), "... sent by: writer"), cases.size() + 1) << server->out();
  std::this_thread::sleep_for(200ms);  // what the broker already sent reaches the listeners
  EXPECT_EQ(count(readerSide.out(), "received PUBLISH"), 0u) << readerSide.out();
  // The writer's one answer is its own call's: none of the redirected ones reached it.
  EXPECT_EQ(count(writerSide.out(), "received PUBLISH"), 1u) << writerSide.out();
  std::vector<std::string> folders = deploy.client("mosquitto_sub", "reader");
  folders.insert(folders.end(), {"-t", "dim/services/FOLDERS_SERVICE", "-C", "1", "-N", "-W", "3"});
  EXPECT_EQ(run(folders).out, list({"/", "/Private", "/Private/f"}));
}

// Read requests: readers and writers may ask, nobody but the server may read the requests, and
// each answer reaches its asker's own reply topics only.
TEST_F(DeployTest, ReadAnswersGoOnlyToTheAsker) {
  ASSERT_EQ(
      run({binDir() + "/conddb", "store", connect(), "/Secret/f", "0", "--text", "hidden"}).status,
      0);
  // The largest answer: a whole text of the longest kind that JSON escaping would triple.
  writeFile(dir.file("worst"), std::string(cond::kTextLimit, '\x01'));
  const Result stored = run(
      {binDir() + "/conddb", "store", connect(), "/Secret/big", "0", "--file", dir.file("worst")});
  ASSERT_EQ(stored.status, 0) << stored.err;
  auto server = startServer();
  for (const std::string user : {"reader", "writer"}) {
    std::vector<std::string> spy = deploy.client("mosquitto_sub", user);
    spy.insert(spy.end(), {"-t", "dim/rpc/COND_DB_READ", "-C", "1", "-W", "2", "-d"});
    EXPECT_NE(run(spy).out.find("Subscribed (mid: 1): 135"), std::string::npos) << user;
  }
  std::vector<std::string> writerArgs = deploy.client("mosquitto_sub", "writer");
  writerArgs.insert(writerArgs.begin(), {"stdbuf", "-oL"});
  writerArgs.insert(writerArgs.end(), {"-t", "dim/replies/writer/#", "-v", "-d"});
  Process writerSide(writerArgs);
  ASSERT_TRUE(writerSide.waitForOutput("SUBACK")) << writerSide.out() << writerSide.err();
  // A reader asking for answers at the writer's replies, a service, or with a forged sender.
  const std::vector<std::vector<std::string>> misdirected{
      {"-D", "publish", "response-topic", "dim/replies/writer/x"},
      {"-D", "publish", "response-topic", "dim/services/FOLDERS_SERVICE"},
      {"-D", "publish", "response-topic", "dim/replies/writer/y", "-D", "publish", "user-property",
       "sender", "writer"},
      {}};
  for (const auto& extra : misdirected) {
    std::vector<std::string> args = deploy.client("mosquitto_pub", "reader");
    args.insert(args.end(),
                {"-q", "1", "-t", "dim/rpc/COND_DB_READ", "-m", R"({"folder":"/Secret/f"})", "-D",
                 "publish", "correlation-data", "c"});
    args.insert(args.end(), extra.begin(), extra.end());
    ASSERT_EQ(run(args).status, 0) << run(args).err;
  }
  // The sentinels: each role's own request is answered, after those above were served.
  for (const std::string user : {"reader", "writer"}) {
    dim::Client client(deploy.settings(user));
    const std::string answer = client.request("COND_DB_READ", R"({"folder":"/Secret/f"})", 20s);
    EXPECT_NE(answer.find("\"text\":\"hidden\""), std::string::npos) << user << answer;
  }
  std::this_thread::sleep_for(200ms);  // what the broker already sent reaches the listener
  EXPECT_EQ(count(writerSide.out(), "received PUBLISH"), 1u) << writerSide.out();
  EXPECT_EQ(count(writerSide.out(), "hidden"), 1u) << writerSide.out();
  // The broker's limits let the server's largest answer through.
  dim::Client reader(deploy.settings("reader"));
  const std::string big =
      reader.request("COND_DB_READ", R"({"folder":"/Secret/big","text":"full","since":0})", 60s);
  EXPECT_GT(big.size(), cond::kTextLimit / 3 * 4);
  EXPECT_NE(big.find("\"textBase64\":\"AQEB"), std::string::npos) << big.substr(0, 300);
  // condctl with a reader's rights.
  const Result history = run({binDir() + "/condctl", "history", "/Secret/f"}, deploy.env("reader"));
  EXPECT_EQ(history.status, 0) << history.err;
  EXPECT_NE(history.out.find("\t6\t-\n"), std::string::npos) << history.out;
  const Result shown = run({binDir() + "/condctl", "show", "/Secret/f"}, deploy.env("reader"));
  EXPECT_EQ(shown.out, "hidden\n") << shown.err;
}

// A publish larger than the largest command is refused as soon as its length is read: four
// 200 MB ones at once leave the broker's memory flat, and the broker goes on.
TEST_F(DeployTest, OversizedPublishesAreRefusedBeforeTheBrokerHoldsThem) {
  auto server = startServer();
  const pid_t broker = deploy.broker->pid();
  const long start = residentKiB(broker);
  // A hand-made MQTT 5 client: libmosquitto itself would refuse to send past the broker's
  // announced maximum packet size, which a hostile client need not do.
  auto bigPublish = [&](int n) {
    const std::string user = "reader", password = deploy.passwords.at(user);
    const std::string id = "reader/big-" + std::to_string(n);
    std::string body = str("MQTT") + std::string{5, static_cast<char>(0xc2), 0, 30, 0} + str(id) +
                       str(user) + str(password);
    const std::string connect = std::string(1, 0x10) + varint(body.size()) + body;
    const std::size_t payload = 200u << 20;
    const std::string topic = str("dim/services/x");
    const std::string head =
        std::string(1, 0x30) + varint(topic.size() + 1 + payload) + topic + std::string(1, 0);
    const int fd = connectToLoopback(deploy.broker->port());
    if (fd < 0) return false;
    ::send(fd, connect.data(), connect.size(), MSG_NOSIGNAL);
    char connack[16];
    if (recv(fd, connack, sizeof connack, 0) < 4 || connack[3] != 0) return close(fd), false;
    const std::string chunk(1 << 20, 'x');
    std::size_t sent = 0;
    ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
    while (sent<payload&& ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL)> 0) {
      sent += chunk.size();
    }
    close(fd);
    return sent < payload;  // cut off before the whole packet went
  };
  std::vector<std::future<bool>> publishes;
  for (int n = 0; n < 4; ++n) publishes.push_back(std::async(std::launch::async, bigPublish, n));
  for (auto& p : publishes) EXPECT_TRUE(p.get()) << "the broker read a 200 MB packet to its end";
  const long peak = peakResidentKiB(broker);
  std::cout << "broker resident memory: " << start << " KiB before, peak " << peak
            << " KiB after four 200 MB publishes" << std::endl;
  EXPECT_LT(peak - start, 64 * 1024);
  // The broker and the server go on.
  dim::Client writer(deploy.settings("writer"));
  EXPECT_NE(writer.call("COND_DB_COMMAND", cond::encodeCommandPayload({1, "/After/big", "x"}), 20s)
                .find("\"outcome\":\"stored\""),
            std::string::npos);
}

// Lists that another writer made larger than the broker takes in a packet are never
// published, with a message naming the limit: at a rebuild (the previous lists stay, and the
// command that made them is still answered stored), and at the start, after which the server
// still serves: a command that leaves the lists as they are is stored, one that would make them
// larger is refused before anything is stored.
TEST_F(DeployTest, ListsTheBrokerCannotCarryAreRefusedNamingTheLimit) {
  ASSERT_EQ(
      run({binDir() + "/conddb", "store", connect(), "/Bulk/seed", "0", "--text", "x"}).status, 0);
  auto server = startServer();
  // 60,000 paths of some 620 bytes: a folders list of about 37 MB, past the 33,554,432 of
  // deploy/mosquitto.conf.
  const Result bulk = run(
      {"sqlite3", dir.file("cond.db"),
       "INSERT INTO cool_nodes(db_id, path, parent_id, is_folder, description, versioning, created)"
       " WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 60000)"
       " SELECT 1, printf('/Bulk/node-%05d-%s', i, hex(zeroblob(300))),"
       " (SELECT node_id FROM cool_nodes WHERE path = '/Bulk'), 0, '', NULL,"
       " '2026-01-01T00:00:00.000000Z' FROM n"});
  ASSERT_EQ(bulk.status, 0) << bulk.err;
  dim::Client writer(deploy.settings("writer"));
  const auto answer =
      writer.call("COND_DB_COMMAND", cond::encodeCommandPayload({1, "/Bulk/new", "x"}), 60s);
  EXPECT_NE(answer.find("\"outcome\":\"stored\""), std::string::npos) << answer;
  EXPECT_NE(answer.find("maximum packet size"), std::string::npos) << answer;
  EXPECT_NE(server->out().find("33550336 a service value may have"), std::string::npos)
      << server->out().substr(server->out().size() - 400);
  std::vector<std::string> folders = deploy.client("mosquitto_sub", "reader");
  folders.insert(folders.end(), {"-t", "dim/services/FOLDERS_SERVICE", "-C", "1", "-N", "-W", "3"});
  EXPECT_EQ(run(folders).out, list({"/", "/Bulk", "/Bulk/seed"}));
  EXPECT_TRUE(server->running());
  server.reset();
  server = startServer();
  EXPECT_NE(server->err().find("maximum packet size is 33554432"), std::string::npos)
      << server->err();
  // The message names the broker settings that would carry these lists. (Read by hand:
  // std::regex trips GCC 12's -Wmaybe-uninitialized in the sanitizer build.)
  const std::string out = server->out();
  const auto numberAfter = [&](const std::string& text) -> unsigned long {
    const auto at = out.find(text);
    if (at == std::string::npos) return 0;
    return std::strtoul(out.c_str() + at + text.size(), nullptr, 10);
  };
  const unsigned long listBytes = numberAfter("folders list takes ");
  ASSERT_GT(listBytes, 33550336u) << out.substr(out.size() - 600);
  EXPECT_NE(out.find(" bytes, more than the 33550336 a service value may have on this network "
                     "(the broker's maximum packet size, or MQTT's) (a broker carries them with "
                     "max_packet_size "),
            std::string::npos)
      << out.substr(out.size() - 600);
  EXPECT_EQ(numberAfter("a broker carries them with max_packet_size "), listBytes + 4096);
  EXPECT_EQ(numberAfter(" and message_size_limit "), listBytes);
  EXPECT_NE(out.find(" or more): the lists stay as last published; commands are still served"),
            std::string::npos)
      << out.substr(out.size() - 600);
  EXPECT_NE(writer.call("COND_DB_COMMAND", cond::encodeCommandPayload({2, "/Bulk/seed", "y"}), 60s)
                .find("\"outcome\":\"stored\""),
            std::string::npos);
  const auto refused =
      writer.call("COND_DB_COMMAND", cond::encodeCommandPayload({1, "/Bulk/newer", "x"}), 60s);
  EXPECT_NE(refused.find("\"outcome\":\"refused\""), std::string::npos) << refused;
  EXPECT_NE(refused.find("more than the 33550336"), std::string::npos) << refused;
  EXPECT_EQ(run({binDir() + "/conddb", "ls", connect()}).out.find("/Bulk/newer"),
            std::string::npos);
  EXPECT_EQ(run(folders).out, list({"/", "/Bulk", "/Bulk/seed"}));
}

// The object topics under the roles: readers and writers read them, only the server publishes
// there, so a reader's retained message cannot stand in for a folder's object.
TEST_F(DeployTest, OnlyTheServerPublishesObjectTopics) {
  ASSERT_EQ(run({binDir() + "/conddb", "store", connect(), "/A/b", "0", "--text", "real"}).status,
            0);
  auto server = startServer();
  ASSERT_TRUE(server->waitForError("current objects published")) << server->err();
  for (const char* user : {"reader", "writer"}) {
    std::vector<std::string> forge = deploy.client("mosquitto_pub", user);
    forge.insert(forge.end(), {"-t", "dim/objects/0/A/b", "-r", "-q", "1", "-m", "forged"});
    const Result r = run(forge);  // mosquitto_pub only warns of a refused publish
    EXPECT_NE(r.err.find("Not authorized"), std::string::npos) << user << ": " << r.out << r.err;
  }
  for (const char* user : {"reader", "writer"}) {
    dim::Client client(deploy.settings(user));
    const auto object = client.readRetained("objects/0/A/b");
    ASSERT_TRUE(object) << user;
    EXPECT_EQ(object->payload, "real") << user;
    EXPECT_EQ(object->properties.at("since"), "0") << user;
  }
}

// condctl show of the latest object reads its topic and asks the server nothing: a reader who
// may not send read requests still gets it, and only it.
TEST(DeployObjectsTest, ShowReadsTheLatestObjectFromItsTopic) {
  DeployBroker deploy(without(readFile(kDeploy + "conditions.acl"),
                              "reader  publishClientSend  dim/rpc/COND_DB_READ"));
  TempDir dir;
  const std::string cs = "sqlite://;schema=" + dir.file("cond.db") + ";dbname=COND";
  ASSERT_EQ(run({binDir() + "/conddb", "create", cs}).status, 0);
  for (const char* since : {"0", "4000000000"}) {
    ASSERT_EQ(run({binDir() + "/conddb", "store", cs, "/A/b", since, "--text",
                   std::string("text from ") + since})
                  .status,
              0);
  }
  Process server({binDir() + "/conditions_server", cs}, deploy.env("conditions_server"));
  ASSERT_TRUE(server.waitForError("current objects published")) << server.err();
  const Result latest = run({binDir() + "/condctl", "show", "/A/b"}, deploy.env("reader"));
  EXPECT_EQ(latest.status, 0) << latest.err;
  EXPECT_EQ(latest.out, "text from 4000000000\n");
  const Result earlier = run({binDir() + "/condctl", "show", "/A/b", "0"}, deploy.env("reader"));
  EXPECT_NE(earlier.status, 0) << earlier.out;  // that one needs the request
}

// docs/wire-protocol.md's command-line recipes, run as written (host, port and password put in)
// against this broker, and the refusals its "Not authorized" table describes, as the tools say
// them.
TEST_F(DeployTest, TheDocumentedRecipesWorkAndItsRefusalsReadAsDocumented) {
  auto server = startServer();
  const std::string doc = readFile(std::string(CONDITIONS_SOURCE_DIR) + "/docs/wire-protocol.md");
  const std::size_t from = doc.find("## From the command line");
  ASSERT_NE(from, std::string::npos);
  const std::size_t to = doc.find("\n### ", from);
  std::string script = "set -euo pipefail\ncd " + dir.path() + "\n";
  for (std::size_t at = doc.find("```sh\n", from); at < to; at = doc.find("```sh\n", at)) {
    const std::size_t end = doc.find("```\n", at + 6);
    script += doc.substr(at + 6, end - at - 6);
    at = end + 4;
  }
  const auto replace = [&](const std::string& what, const std::string& with) {
    const std::size_t at = script.find(what);
    ASSERT_NE(at, std::string::npos) << what << " is not in the recipes";
    script.replace(at, what.size(), with);
  };
  replace("broker.example.org", "127.0.0.1");
  replace("-p 1883", "-p " + std::to_string(deploy.broker->port()));
  replace("'the password'", "'" + deploy.passwords.at("writer") + "'");
  const std::string home = dir.file("home");
  const Result r =
      run({"bash", "-c", script}, {{"HOME", home}, {"XDG_CONFIG_HOME", home + "/.config"}});
  ASSERT_EQ(r.status, 0) << r.err << "\n" << script;
  EXPECT_EQ(r.out.rfind(std::string("/\n\n") + "dim/servers/COND_DB_INTERFACE {", 0), 0u) << r.out;
  EXPECT_NE(r.out.find(R"({"created":true,"folder":"/A/B","outcome":"stored","start":100})"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find(R"("condition":"X","inserted":)"), std::string::npos) << r.out;

  // The table's rows: what the client prints, and its exit status.
  writeFile(dir.file("oversized"), std::string(cond::kMaxPayload + 1, 'x'));
  const std::vector<std::string> noId{"mosquitto_sub",
                                      "-V",
                                      "mqttv5",
                                      "-h",
                                      "127.0.0.1",
                                      "-p",
                                      std::to_string(deploy.broker->port()),
                                      "-u",
                                      "reader",
                                      "-P",
                                      deploy.passwords.at("reader"),
                                      "-t",
                                      "x",
                                      "-W",
                                      "2"};
  const auto as = [&](const std::string& tool, const std::string& user,
                      const std::vector<std::string>& args) {
    std::vector<std::string> argv = deploy.client(tool, user);
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  };
  struct Row {
    const char* name;
    std::vector<std::string> argv;
    int status;
    const char* says;
  };
  const Row rows[] = {
      {"the tool's own client id", noId, 135, "Connection error: Not authorized"},
      {"a subscription the role refuses",
       as("mosquitto_sub", "reader", {"-t", "dim/commands/#", "-W", "2"}), 0,
       "All subscription requests were denied."},
      {"a command from a reader",
       as("mosquitto_pub", "reader", {"-t", "dim/commands/COND_DB_COMMAND", "-q", "2", "-m", "x"}),
       0, "Warning: Publish 1 failed: Not authorized."},
      {"a command one byte too large",
       as("mosquitto_pub", "writer",
          {"-t", "dim/commands/COND_DB_COMMAND", "-q", "2", "-f", dir.file("oversized")}),
       0, "Warning: Publish 1 failed: Not authorized."},
  };
  for (const Row& row : rows) {
    const Result refused = run(row.argv);
    EXPECT_EQ(refused.status, row.status) << row.name << ": " << refused.err;
    EXPECT_NE(refused.err.find(row.says), std::string::npos) << row.name << ": " << refused.err;
  }
  EXPECT_NE(deploy.broker->log().find("clientid_guard: refused client id 'auto-"),
            std::string::npos)
      << deploy.broker->log();
}

// Readers and writers follow the lists by their changes on the deploy broker; only the server
// may publish a change: one forged by a reader or a writer never reaches anyone.
TEST_F(DeployTest, ListChangesReachReadersAndWritersAndComeOnlyFromTheServer) {
  auto server = startServer();
  std::mutex m;
  std::vector<std::string> seen;
  dim::Client watcher(deploy.settings("reader"));
  const auto sub = watcher.subscribeRetained("changes/#", [&](const dim::Retained& r) {
    std::lock_guard lock(m);
    seen.push_back(r.payload);
  });
  struct Held {
    std::mutex m;
    std::string folders;
  };
  std::map<std::string, Held> held;
  std::vector<std::unique_ptr<dim::Client>> clients;
  std::vector<std::unique_ptr<cond::ListFollower>> followers;
  for (const std::string user : {"reader", "writer"}) {
    clients.push_back(std::make_unique<dim::Client>(deploy.settings(user)));
    Held& h = held[user];
    followers.push_back(std::make_unique<cond::ListFollower>(
        *clients.back(),
        [&h](const std::string& f, const std::string&) {
          std::lock_guard lock(h.m);
          h.folders = f;
        },
        cond::kServerName));
  }
  for (const auto& f : followers) ASSERT_TRUE(eventually([&] { return f->reloads() == 1; }));
  writeFile(dir.file("forged"), R"({"revision":"x:2","follows":null,"reload":true})");
  for (const std::string user : {"reader", "writer"}) {
    std::vector<std::string> args = deploy.client("mosquitto_pub", user);
    args.insert(args.end(),
                {"-q", "1", "-t", "dim/changes/COND_DB_INTERFACE", "-f", dir.file("forged")});
    run(args);
  }
  dim::Client writer(deploy.settings("writer"));
  EXPECT_NE(writer.call("COND_DB_COMMAND", cond::encodeCommandPayload({1, "/Deploy/new", "x"}), 20s)
                .find("\"outcome\":\"stored\""),
            std::string::npos);
  for (auto& [user, h] : held) {
    EXPECT_TRUE(eventually([&] {
      std::lock_guard lock(h.m);
      return h.folders.find(std::string("/Deploy/new") + '\0') != std::string::npos;
    })) << user;
  }
  for (const auto& f : followers) {
    EXPECT_EQ(f->reloads(), 1u);
    EXPECT_EQ(f->applied(), 1u);
  }
  // The watcher has a connection of its own: the change may reach it after the followers.
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(m);
    return !seen.empty();
  }));
  std::this_thread::sleep_for(200ms);  // a forged change, had it passed, would be here by now
  std::lock_guard lock(m);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_NE(seen[0].find("\"folder\":\"/Deploy/new\""), std::string::npos) << seen[0];
}
