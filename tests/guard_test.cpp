// The client id guard plugin against hostile clients of the deploy/ set-up: wills on commands
// and requests, requests and offline sessions that would take the broker's memory, and the
// trusted users of a bridge. Real processes: mosquitto as deploy/ configures it, the server,
// outside clients and hand-made MQTT 5 packets where a library would refuse to send them.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <iostream>
#include <thread>

#include "conditions/CommandPayload.h"
#include "conditions/Condition.h"
#include "dim/Client.h"
#include "dim/Exception.h"
#include "support/DeployBroker.h"
#include "support/RawMqtt.h"
#include "support/ServerFixture.h"

using namespace testing_support;

namespace {

// The properties of a PUBLISH or a will.
struct Properties {
  std::vector<std::pair<std::string, std::string>> user;
  std::string responseTopic, correlation;

  std::string bytes() const {
    std::string p;
    if (!responseTopic.empty()) p += '\x08' + str(responseTopic);
    if (!correlation.empty()) p += '\x09' + str(correlation);
    for (const auto& [k, v] : user) p += '\x26' + str(k) + str(v);
    return varint(p.size()) + p;
  }
};

struct Will {
  std::string topic, payload;
  Properties properties;
};

// A hand-made MQTT 5 connection: a socket, closed at destruction without a DISCONNECT (which
// sends the will).
class RawClient {
 public:
  //! Connects from a loopback address and reads the CONNACK; connected() says whether the
  //! broker took it.
  RawClient(int port, const std::string& user, const std::string& password, const std::string& id,
            const Will* will = nullptr, const char* from = "127.0.0.1") {
    std::string flags(1, static_cast<char>(0xc2));  // user name, password, clean start
    std::string willPart;
    if (will != nullptr) {
      flags[0] = static_cast<char>(flags[0] | 0x04 | 0x08);  // a will, at QoS 1
      willPart = will->properties.bytes() + str(will->topic) + str(will->payload);
    }
    const std::string body = str("MQTT") + std::string(1, 5) + flags + std::string{0, 30} +
                             std::string(1, 0) + str(id) + willPart + str(user) + str(password);
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in own{};
    own.sin_family = AF_INET;
    inet_pton(AF_INET, from, &own.sin_addr);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&own), sizeof own) != 0) return;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    if (!send(std::string(1, 0x10) + varint(body.size()) + body)) return;
    char connack[64];
    connected_ = recv(fd_, connack, sizeof connack, 0) >= 4 && connack[3] == 0;
  }
  ~RawClient() { close(fd_); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return connected_; }
  //! Whether the broker closes the connection within the time.
  bool closedWithin(std::chrono::milliseconds wait) {
    const auto end = std::chrono::steady_clock::now() + wait;
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char b[4096];
      if (recv(fd_, b, sizeof b, 0) <= 0) return true;  // what came before the close is skipped
    }
  }
  //! A QoS 0 PUBLISH, sent in pieces; false once the broker closed the connection.
  bool publish(const std::string& topic, const std::string& payload,
               const Properties& properties = {}) {
    const std::string props = properties.bytes();
    const std::string head = std::string(1, 0x30) +
                             varint(topic.size() + 2 + props.size() + payload.size()) + str(topic) +
                             props;
    if (!send(head)) return false;
    for (std::size_t sent = 0; sent < payload.size(); sent += 1 << 20) {
      if (!send(payload.substr(sent, 1 << 20))) return false;
    }
    return true;
  }

 private:
  bool send(const std::string& bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  }
  int fd_ = -1;
  bool connected_ = false;
};

class GuardTest : public ::testing::Test {
 protected:
  std::string connect() const { return "sqlite://;schema=" + dir.file("cond.db") + ";dbname=COND"; }
  void SetUp() override { ASSERT_EQ(run({binDir() + "/conddb", "create", connect()}).status, 0); }

  std::unique_ptr<Process> startServer(const DeployBroker& broker) {
    auto p = std::make_unique<Process>(
        std::vector<std::string>{binDir() + "/conditions_server", connect()},
        broker.env("conditions_server"));
    EXPECT_TRUE(p->waitForOutput("DIM SERVER: START")) << p->out() << p->err();
    return p;
  }
  //! A listener of a user's own reply topics, once subscribed; it prints each message's topic.
  std::unique_ptr<Process> listen(const DeployBroker& broker, const std::string& user) {
    std::vector<std::string> args = broker.client("mosquitto_sub", user);
    args.insert(args.begin(), {"stdbuf", "-oL"});
    args.insert(args.end(), {"-t", "dim/replies/" + user + "/#", "-v", "-d"});
    auto p = std::make_unique<Process>(args);
    EXPECT_TRUE(p->waitForOutput("SUBACK")) << p->out() << p->err();
    return p;
  }
  //! How many objects a folder holds, as the database says.
  int objects(const std::string& folder) const {
    const Result r = run({"sqlite3", dir.file("cond.db"),
                          "SELECT COUNT(*) FROM cool_objects JOIN cool_nodes USING (node_id) "
                          "WHERE path = '" +
                              folder + "'"});
    return r.status == 0 ? std::stoi(r.out) : -1;
  }

  TempDir dir;
};

// A will on a command or request topic cannot have its sender set by the guard: it is refused
// when it would go out, whatever sender, response topic and correlation it carries.
TEST_F(GuardTest, WillsOnCommandsAndRequestsAreRefused) {
  DeployBroker deploy;
  ASSERT_EQ(
      run({binDir() + "/conddb", "store", connect(), "/Secret/f", "0", "--text", "hidden"}).status,
      0);
  auto server = startServer(deploy);
  auto writerSide = listen(deploy, "writer");
  auto readerSide = listen(deploy, "reader");
  struct Case {
    const char* name;
    const char* user;
    Will will;
  };
  const std::string read = R"({"folder":"/Secret/f"})";
  const std::string rpc = "dim/rpc/COND_DB_READ", command = "dim/commands/COND_DB_COMMAND";
  const Case cases[] = {
      {"a reader's request naming the writer",
       "reader",
       {rpc, read, {{{"sender", "writer"}}, "dim/replies/writer/x", "c1"}}},
      {"a reader's request naming nobody",
       "reader",
       {rpc, read, {{}, "dim/replies/reader/x", "c2"}}},
      {"a writer's command naming the reader",
       "writer",
       {command,
        cond::encodeCommandPayload({1, "/forged/by_will", "x"}),
        {{{"sender", "reader"}}, "dim/replies/reader/y", "c3"}}},
      {"a writer's command naming nobody",
       "writer",
       {command,
        cond::encodeCommandPayload({1, "/forged/unnamed", "x"}),
        {{}, "dim/replies/writer/y", "c4"}}},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Connected, then gone without a DISCONNECT: the broker publishes the will.
    RawClient client(deploy.broker->port(), c.user, deploy.passwords.at(c.user),
                     std::string(c.user) + "/will-" + std::to_string(++n), &c.will);
    ASSERT_TRUE(client.connected()) << c.name;
  }
  {
    // A session taken over by a new connection with its id: the broker sends the old one's will.
    const Will will{rpc, read, {{{"sender", "writer"}}, "dim/replies/writer/t", "c5"}};
    RawClient first(deploy.broker->port(), "reader", deploy.passwords.at("reader"), "reader/take",
                    &will);
    ASSERT_TRUE(first.connected());
    RawClient second(deploy.broker->port(), "reader", deploy.passwords.at("reader"), "reader/take");
    ASSERT_TRUE(second.connected());
  }
  // A connection with a wrong password and a connected writer's id takes nothing over: that
  // writer's requests are still its own, and answered.
  RawClient legit(deploy.broker->port(), "writer", deploy.passwords.at("writer"), "writer/legit");
  ASSERT_TRUE(legit.connected());
  EXPECT_FALSE(RawClient(deploy.broker->port(), "writer", "wrong", "writer/legit").connected());
  ASSERT_TRUE(legit.publish(rpc, read, {{}, "dim/replies/writer/legit", "c6"}));
  ASSERT_TRUE(writerSide->waitForOutput("dim/replies/writer/legit")) << writerSide->out();
  ASSERT_TRUE(eventually([&] {
    return count(deploy.broker->log(), "clientid_guard: refused the will of") == 5;
  })) << deploy.broker->log();
  // The sentinels: once they are answered, a will would have been.
  dim::Client writer(deploy.settings("writer"));
  EXPECT_NE(writer.call("COND_DB_COMMAND", cond::encodeCommandPayload({1, "/sentinel", "x"}), 20s)
                .find("\"outcome\":\"stored\""),
            std::string::npos);
  dim::Client reader(deploy.settings("reader"));
  EXPECT_NE(reader.request("COND_DB_READ", read, 20s).find("hidden"), std::string::npos);
  std::this_thread::sleep_for(200ms);  // what the broker already sent reaches the listeners
  EXPECT_EQ(count(writerSide->out(), "received PUBLISH"), 2u) << writerSide->out();
  EXPECT_EQ(count(readerSide->out(), "received PUBLISH"), 1u) << readerSide->out();
  EXPECT_EQ(run({binDir() + "/conddb", "ls", connect()}).out,
            "/\tfolderset\n/Secret\tfolderset\n/Secret/f\tfolder\n/sentinel\tfolder\n");
  EXPECT_EQ(count(server->out(), "... sent by: "), 1u) << server->out();
}

// On a broker with logins but without the guard, nothing names a command's or a request's
// sender: the server stores such a command and answers neither, saying so once per kind.
TEST_F(GuardTest, WithLoginsAnUnnamedSenderIsNotAnswered) {
  TempDir users;
  ASSERT_EQ(run({"mosquitto_passwd", "-c", "-b", users.file("pw"), "conditions_server", "srv-S-1"})
                .status,
            0);
  ASSERT_EQ(run({"mosquitto_passwd", "-b", users.file("pw"), "writer", "wr-S-2"}).status, 0);
  writeFile(users.file("server.pw"), "srv-S-1\n");
  Broker broker("allow_anonymous false\nuser root\npassword_file " + users.file("pw") + "\n");
  Env env = broker.env();
  env["DIM_BROKER_USERNAME"] = "conditions_server";
  env["DIM_BROKER_PASSWORD_FILE"] = users.file("server.pw");
  Process server({binDir() + "/conditions_server", connect()}, env);
  ASSERT_TRUE(server.waitForOutput("DIM SERVER: START")) << server.err();
  auto pub = [&](const std::string& topic, const std::string& file, const std::string& corr,
                 bool named) {
    std::vector<std::string> args{"mosquitto_pub", "-V", "mqttv5"};
    for (const auto& a : broker.clientArgs()) args.push_back(a);
    args.insert(args.end(), {"-u",
                             "writer",
                             "-P",
                             "wr-S-2",
                             "-i",
                             "writer/pub-" + corr,
                             "-q",
                             "1",
                             "-t",
                             topic,
                             "-f",
                             file,
                             "-D",
                             "publish",
                             "response-topic",
                             "dim/replies/writer/" + corr,
                             "-D",
                             "publish",
                             "correlation-data",
                             corr});
    if (named) args.insert(args.end(), {"-D", "publish", "user-property", "sender", "writer"});
    ASSERT_EQ(run(args).status, 0) << corr;
  };
  std::vector<std::string> sub{"stdbuf", "-oL", "mosquitto_sub", "-V", "mqttv5"};
  for (const auto& a : broker.clientArgs()) sub.push_back(a);
  sub.insert(sub.end(), {"-u", "writer", "-P", "wr-S-2", "-i", "writer/listen", "-t",
                         "dim/replies/#", "-F", "%t", "-d"});
  Process listener(sub);
  ASSERT_TRUE(listener.waitForOutput("SUBACK")) << listener.out() << listener.err();
  writeFile(dir.file("read"), R"({"folder":"/Unnamed/f"})");
  // Twice each kind without a sender, then a named one of each as the sentinel.
  for (int i = 1; i <= 3; ++i) {
    writeFile(dir.file("cmd"), cond::encodeCommandPayload({i, "/Unnamed/f", "x"}));
    pub("dim/commands/COND_DB_COMMAND", dir.file("cmd"), "cmd" + std::to_string(i), i == 3);
    pub("dim/rpc/COND_DB_READ", dir.file("read"), "read" + std::to_string(i), i == 3);
  }
  ASSERT_TRUE(listener.waitForOutput("dim/replies/writer/cmd3\n")) << listener.out();
  ASSERT_TRUE(listener.waitForOutput("dim/replies/writer/read3\n")) << listener.out();
  std::this_thread::sleep_for(200ms);  // what the broker already sent reaches the listener
  EXPECT_EQ(count(listener.out(), "received PUBLISH"), 2u) << listener.out();
  EXPECT_EQ(objects("/Unnamed/f"), 3);
  EXPECT_EQ(count(server.err(), "got a command whose sender the broker did not name"), 1u)
      << server.err();
  EXPECT_EQ(count(server.err(), "got a request whose sender the broker did not name"), 1u)
      << server.err();
}

// Requests past the largest valid one, in their payload or their headers, are refused to their
// sender; the largest valid one is served.
TEST_F(GuardTest, RequestsLargerThanTheLargestValidOneAreRefused) {
  // Each case from the same address: no refused login between them.
  DeployBroker deploy(readFile(kDeploy + "conditions.acl"),
                      {{"plugin_opt_ban_seconds 4", "plugin_opt_ban_seconds 0"}});
  auto server = startServer(deploy);
  struct Case {
    const char* name;
    std::size_t payload, property;  // bytes of the payload, and of one user property's value
    bool refused;
  };
  const Case cases[] = {
      {"the largest valid request", 8192, 0, false},
      {"a payload past the limit", 12289, 0, true},
      {"headers past the limit", 100, 13000, true},
  };
  for (const Case& c : cases) {
    writeFile(dir.file("req"), std::string(c.payload, ' '));
    std::vector<std::string> args = deploy.client("mosquitto_pub", "reader");
    args.insert(args.end(), {"-q", "1", "-t", "dim/rpc/COND_DB_READ", "-f", dir.file("req"), "-D",
                             "publish", "response-topic", "dim/replies/reader/x"});
    if (c.property != 0) {
      args.insert(args.end(),
                  {"-D", "publish", "user-property", "pad", std::string(c.property, 'p')});
    }
    const Result r = run(args);
    EXPECT_EQ(r.err.find("Not authorized") != std::string::npos, c.refused) << c.name << r.err;
  }
}

// A publish over its limit costs its sender's login at that address: its connections from there
// are closed and it is refused there for a while, twice as long when it goes on. The same user
// elsewhere, other users at that address, and requests within the limit however many, are not.
TEST_F(GuardTest, APublishOverItsLimitShutsItsLoginOutOfThatAddressForAWhile) {
  DeployBroker deploy(readFile(kDeploy + "conditions.acl"),
                      {{"plugin_opt_ban_seconds 4", "plugin_opt_ban_seconds 1"}});
  const int port = deploy.broker->port();
  struct Case {
    const char* name;
    const char* user;
    const char* other;  // another user, at the same address
    std::string topic;
    std::size_t payload, property;
    const char* length;  // of the refusal, as the log says it
  };
  const Case cases[] = {
      {"a request past the limit", "reader", "writer", "dim/rpc/COND_DB_READ", 12289, 0, "1 s"},
      {"headers past the limit, again", "reader", "writer", "dim/rpc/COND_DB_READ", 100, 13000,
       "2 s"},
      {"a command past the limit", "writer", "admin", "dim/commands/COND_DB_COMMAND", 16777733, 0,
       "1 s"},
  };
  int n = 0;
  for (const Case& c : cases) {
    auto login = [&](const char* user, const char* from) {
      return std::make_unique<RawClient>(port, user, deploy.passwords.at(user),
                                         std::string(user) + "/c" + std::to_string(++n), nullptr,
                                         from);
    };
    // The previous refusal is over.
    ASSERT_TRUE(eventually([&] { return login(c.user, "127.0.0.1")->connected(); })) << c.name;
    auto offender = login(c.user, "127.0.0.1");
    auto sameAddress = login(c.user, "127.0.0.1");
    auto elsewhere = login(c.user, "127.0.0.2");
    auto otherUser = login(c.other, "127.0.0.1");
    ASSERT_TRUE(offender->connected() && sameAddress->connected() && elsewhere->connected() &&
                otherUser->connected())
        << c.name;
    Properties props;
    if (c.property != 0) props.user = {{"pad", std::string(c.property, 'p')}};
    offender->publish(c.topic, std::string(c.payload, 'x'), props);
    EXPECT_TRUE(offender->closedWithin(5s)) << c.name;
    EXPECT_TRUE(sameAddress->closedWithin(5s)) << c.name;
    EXPECT_FALSE(login(c.user, "127.0.0.1")->connected()) << c.name;
    EXPECT_TRUE(login(c.user, "127.0.0.3")->connected()) << c.name;
    EXPECT_TRUE(login(c.other, "127.0.0.1")->connected()) << c.name;
    EXPECT_FALSE(elsewhere->closedWithin(200ms)) << c.name;
    EXPECT_FALSE(otherUser->closedWithin(0ms)) << c.name;
    EXPECT_NE(deploy.broker->log().find(std::string("user '") + c.user + "' is refused there for " +
                                        c.length),
              std::string::npos)
        << c.name << deploy.broker->log();
  }
  // Requests within the limit: up to plugin_opt_request_burst (500) at once are no reason, more
  // are a flood. Each from an address of its own.
  const std::pair<int, bool> bursts[] = {{450, false}, {2000, true}};
  for (const auto& [requests, closed] : bursts) {
    auto fast = std::make_unique<RawClient>(port, "reader", deploy.passwords.at("reader"),
                                            "reader/fast" + std::to_string(requests), nullptr,
                                            closed ? "127.0.0.5" : "127.0.0.4");
    ASSERT_TRUE(fast->connected());
    for (int i = 0; i < requests && fast->publish("dim/rpc/COND_DB_READ", std::string(8192, ' '));
         ++i) {
    }
    EXPECT_EQ(fast->closedWithin(closed ? 5s : 500ms), closed) << requests;
  }
  EXPECT_NE(deploy.broker->log().find("at 127.0.0.5 sent more than 500 requests at once or 100 a "
                                      "second: its connections from 127.0.0.5 are closed"),
            std::string::npos)
      << deploy.broker->log();
  EXPECT_EQ(count(deploy.broker->log(), "refused user '"), 3u) << deploy.broker->log();
}

// A reader's sessions away hold little: each at most plugin_opt_offline_bytes of messages, and
// only plugin_opt_offline_sessions of them hold any. A connected one gets everything.
TEST_F(GuardTest, SessionsAwayHoldABoundedAmount) {
  DeployBroker deploy;
  const int sessions = 6;
  auto session = [&](int i, const std::vector<std::string>& more) {
    std::vector<std::string> args = deploy.client("mosquitto_sub", "reader");
    args.insert(args.end(), {"-i", "reader/away-" + std::to_string(i), "-c", "-x", "86400", "-q",
                             "1", "-t", "dim/clients/reader/#"});
    args.insert(args.end(), more.begin(), more.end());
    return args;
  };
  for (int i = 0; i < sessions; ++i) ASSERT_EQ(run(session(i, {"-E"})).status, 0) << i;
  std::vector<std::string> online = deploy.client("mosquitto_sub", "reader");
  online.insert(online.begin(), {"stdbuf", "-oL"});
  online.insert(online.end(), {"-q", "1", "-t", "dim/clients/reader/#", "-F", "%t", "-d"});
  Process connected(online);
  ASSERT_TRUE(connected.waitForOutput("SUBACK")) << connected.err();

  // 30 messages of 100 KiB at QoS 0, which no session away queues (nor counts), then 30 at
  // QoS 1: 20 of them fit in 2 MiB with their bookkeeping.
  const int sent = 30;
  writeFile(dir.file("m"), std::string(100 << 10, 'm'));
  for (const std::string qos : {"0", "1"}) {
    std::vector<std::string> pub = deploy.client("mosquitto_pub", "reader");
    pub.insert(pub.end(), {"-q", qos, "-t", "dim/clients/reader/" + qos, "-f", dir.file("m"),
                           "--repeat", std::to_string(sent)});
    ASSERT_EQ(run(pub).status, 0);
  }
  EXPECT_TRUE(eventually([&] {
    return count(connected.out(), "dim/clients/reader/1\n") == static_cast<std::size_t>(sent);
  })) << count(connected.out(), "dim/clients/reader/1\n");

  std::vector<std::future<Result>> back;
  for (int i = 0; i < sessions; ++i) {
    back.push_back(std::async(std::launch::async, [&, i] {
      return run(session(i, {"-W", "2", "-F", "%t"}));
    }));
  }
  std::vector<std::size_t> held;
  for (auto& b : back) held.push_back(count(b.get().out, "dim/clients/reader/"));
  std::string shown;
  for (const auto h : held) shown += std::to_string(h) + " ";
  EXPECT_EQ(std::count(held.begin(), held.end(), 20u), 4) << shown;
  EXPECT_EQ(std::count(held.begin(), held.end(), 0u), 2) << shown;
  const std::string log = deploy.broker->log();
  EXPECT_EQ(count(log, "sessions of user 'reader' already hold messages"), 1u) << log;
  EXPECT_EQ(count(log, "is away and holds"), 4u) << log;
}

// The two attacks on the broker's memory: 20 sessions of a reader away, subscribed to its
// answers, while it asks for whole 16 MiB texts; then 4 connections sending requests of 22 MB,
// reconnecting with new ids as soon as they are closed or refused. The broker's memory stays
// flat, and a writer's commands are stored all along at about the rate they had before.
TEST_F(GuardTest, RequestFloodsAndSessionsAwayLeaveTheBrokersMemoryFlat) {
  DeployBroker deploy;
  writeFile(dir.file("big"), std::string(cond::kTextLimit, '\x01'));
  ASSERT_EQ(
      run({binDir() + "/conddb", "store", connect(), "/Big/f", "0", "--file", dir.file("big")})
          .status,
      0);
  auto server = startServer(deploy);
  const pid_t broker = deploy.broker->pid();

  std::atomic<bool> done{false};
  std::atomic<int> stored{0};
  std::thread writer([&] {
    dim::Client client(deploy.settings("writer"));
    for (int i = 0; !done; ++i) {
      try {
        if (client.call("COND_DB_COMMAND", cond::encodeCommandPayload({i, "/Rate/f", "x"}), 30s)
                .find("\"outcome\":\"stored\"") != std::string::npos) {
          ++stored;
        }
      } catch (const dim::Error& e) {
        ADD_FAILURE() << "command " << i << ": " << e.what();
      }
    }
  });
  ASSERT_TRUE(eventually([&] { return stored > 0; }, 20s));
  const long start = residentKiB(broker);
  auto seconds = [](std::chrono::steady_clock::duration d) {
    return std::chrono::duration<double>(d).count();
  };
  // The writer's rate alone, the yardstick of the flood's.
  const int alone = stored;
  const auto aloneFrom = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(3s);
  const double aloneRate = (stored - alone) / seconds(std::chrono::steady_clock::now() - aloneFrom);

  // 20 sessions away, each subscribed to every answer of the reader, and whole texts asked for.
  std::vector<std::future<Result>> made;
  for (int i = 0; i < 20; ++i) {
    std::vector<std::string> args = deploy.client("mosquitto_sub", "reader");
    args.insert(args.end(), {"-i", "reader/away-" + std::to_string(i), "-c", "-x", "86400", "-q",
                             "1", "-t", "dim/replies/reader/#", "-E"});
    made.push_back(std::async(std::launch::async, [args] { return run(args); }));
  }
  for (auto& m : made) ASSERT_EQ(m.get().status, 0);
  const int beforeAnswers = stored;
  const auto asked = std::chrono::steady_clock::now();
  dim::Client reader(deploy.settings("reader"));
  const int answers = 8;
  for (int i = 0; i < answers; ++i) {
    const std::string big =
        reader.request("COND_DB_READ", R"({"folder":"/Big/f","text":"full","since":0})", 60s);
    ASSERT_GT(big.size(), cond::kTextLimit) << big.substr(0, 200);
  }
  const int duringAnswers = stored - beforeAnswers;
  const double answerSeconds = seconds(std::chrono::steady_clock::now() - asked);
  const long afterAnswers = peakResidentKiB(broker);

  // Requests of 22 MB (within the broker's packet size) from 4 connections, each reconnecting
  // with a new id at once when closed, 100 times a second when refused; then for 3 s as fast as
  // the broker refuses them. Each costs the broker one packet before its address is refused; the
  // reader logs in from another address meanwhile.
  std::atomic<long long> pushed{0};
  std::atomic<int> attempts{0}, accepted{0};
  const std::string request(22'000'000, 'x');
  auto flood = [&](std::chrono::seconds length, std::chrono::milliseconds pause) {
    std::vector<std::thread> floods;
    for (int n = 0; n < 4; ++n) {
      floods.emplace_back([&, n, length, pause] {
        const auto end = std::chrono::steady_clock::now() + length;
        for (int k = 0; std::chrono::steady_clock::now() < end; ++k) {
          RawClient c(deploy.broker->port(), "reader", deploy.passwords.at("reader"),
                      "reader/flood-" + std::to_string(n) + "-" + std::to_string(k));
          ++attempts;
          if (!c.connected()) std::this_thread::sleep_for(pause);
          if (c.connected()) ++accepted;
          while (c.connected() && std::chrono::steady_clock::now() < end &&
                 c.publish("dim/rpc/COND_DB_READ", request)) {
            pushed += 22'000'000;
          }
        }
      });
    }
    return floods;
  };
  const int before = stored;
  const auto began = std::chrono::steady_clock::now();
  auto floods = flood(5s, 10ms);
  std::this_thread::sleep_for(1s);
  const bool elsewhere = RawClient(deploy.broker->port(), "reader", deploy.passwords.at("reader"),
                                   "reader/other", nullptr, "127.0.0.2")
                             .connected();
  for (auto& f : floods) f.join();
  const int duringFlood = stored - before;
  const double floodSeconds = seconds(std::chrono::steady_clock::now() - began);
  const int floodAttempts = attempts;
  const int beforeStorm = stored;
  const auto stormFrom = std::chrono::steady_clock::now();
  for (auto& f : flood(3s, 0ms)) f.join();
  const double stormRate =
      (stored - beforeStorm) / seconds(std::chrono::steady_clock::now() - stormFrom);
  // Then requests of a valid size, as fast as 4 connections can send them, reconnecting.
  std::this_thread::sleep_for(9s);  // the last refusal (8 s) is over
  std::atomic<int> small{0};
  const int beforeSmall = stored;
  const auto smallFrom = std::chrono::steady_clock::now();
  std::vector<std::thread> smalls;
  for (int n = 0; n < 4; ++n) {
    smalls.emplace_back([&, n] {
      const auto end = std::chrono::steady_clock::now() + 5s;
      const std::string valid = R"({"folder":"/Rate/f"})" + std::string(8000, ' ');
      for (int k = 0; std::chrono::steady_clock::now() < end; ++k) {
        RawClient c(deploy.broker->port(), "reader", deploy.passwords.at("reader"),
                    "reader/small-" + std::to_string(n) + "-" + std::to_string(k));
        if (!c.connected()) std::this_thread::sleep_for(10ms);
        while (c.connected() && std::chrono::steady_clock::now() < end &&
               c.publish("dim/rpc/COND_DB_READ", valid, {{}, "dim/replies/reader/s", "c"})) {
          ++small;
        }
      }
    });
  }
  for (auto& t : smalls) t.join();
  const double smallRate =
      (stored - beforeSmall) / seconds(std::chrono::steady_clock::now() - smallFrom);

  done = true;
  writer.join();

  const long peak = peakResidentKiB(broker);
  std::cout << "broker resident memory: " << start << " KiB at the start, peak " << afterAnswers
            << " KiB after " << answers << " whole-text answers (22 MB each) to 20 sessions away, "
            << "peak " << peak << " KiB after " << attempts << " connections (" << accepted
            << " accepted) sent " << pushed / 1'000'000
            << " MB of requests; commands stored: " << aloneRate << "/s alone, " << duringAnswers
            << " during the answers (" << duringAnswers / answerSeconds << "/s), " << duringFlood
            << " during the flood (" << duringFlood / floodSeconds << "/s, " << floodAttempts
            << " connections in " << floodSeconds << " s), " << stormRate
            << "/s during the storm of " << attempts - floodAttempts << " connections in 3 s, "
            << smallRate << "/s while " << small << " requests of 8 KB were sent in 5 s"
            << std::endl;
  EXPECT_GT(attempts, accepted) << "the flood was never refused";
  EXPECT_LE(accepted, 24) << "more than one packet per connection and ban";
  EXPECT_TRUE(elsewhere) << "the reader was refused at another address";
  EXPECT_LT(afterAnswers - start, 128 * 1024);
  EXPECT_LT(peak - start, 256 * 1024);
  EXPECT_GT(duringAnswers, 0);
  // Without the guard's refusals the floods brought commands to 4 to 6% (large requests) and
  // 0.04% (valid ones) of their rate; on a quiet machine they keep 95% and more. Other work on
  // the machine moves the rates a lot between the windows (37% to 46% was seen with some twenty
  // suites at once), hence a quarter: still four times what the floods leave without the guard.
  EXPECT_GE(duringFlood / floodSeconds, 0.25 * aloneRate);
  // A storm of refused logins costs the broker what one of wrong passwords does.
  EXPECT_GE(stormRate, 0.2 * aloneRate);
  // What the guard lets through (500 at once, 100 a second) the server answers, and its reads
  // share the database with the commands.
  EXPECT_GE(smallRate, 0.25 * aloneRate);
  EXPECT_EQ(objects("/Rate/f"), stored.load());
  const std::string log = deploy.broker->log();
  EXPECT_NE(log.find("is away and holds"), std::string::npos);
  EXPECT_NE(log.find("its connections from 127.0.0.1 are closed and user 'reader' is refused "
                     "there for 4 s"),
            std::string::npos)
      << log.substr(0, 4000);
}

// deploy/bridge.conf between two brokers set up by deploy/, each with its guard: the bridge logs
// in to the central broker as a trusted user, so a site user's update and read keep their
// sender and are answered through the bridge, to that user alone.
TEST_F(GuardTest, ATrustedBridgeCarriesEachSiteUsersAnswers) {
  const std::string acl = readFile(kDeploy + "conditions.acl");
  DeployBroker central(acl, {{"#plugin_opt_trusted_users conditions-bridge",
                              "plugin_opt_trusted_users conditions-bridge"}});
  const std::string bridgePassword = "br-Secret-6620";
  central.ctl({"createClient", "conditions-bridge", "-p", bridgePassword});
  central.ctl({"addClientRole", "conditions-bridge", "writer"});
  // The trusted user may read every user's answers and sync topics there; a writer may not.
  struct Case {
    const char* user;
    const char* password;
    const char* filter;
    const char* granted;
  };
  for (const Case& c : {Case{"conditions-bridge", bridgePassword.c_str(), "dim/replies/#",
                             "Subscribed (mid: 1): 0"},
                        Case{"conditions-bridge", bridgePassword.c_str(), "dim/clients/#",
                             "Subscribed (mid: 1): 0"},
                        Case{"writer", central.passwords.at("writer").c_str(), "dim/replies/#",
                             "Subscribed (mid: 1): 135"}}) {
    std::vector<std::string> args{"mosquitto_sub", "-V", "mqttv5"};
    for (const auto& a : central.broker->clientArgs()) args.push_back(a);
    args.insert(args.end(), {"-u", c.user, "-P", c.password, "-i", std::string(c.user) + "/probe",
                             "-t", c.filter, "-E", "-d"});
    const Result r = run(args);
    EXPECT_NE(r.out.find(c.granted), std::string::npos) << c.user << " " << c.filter << r.out;
  }

  // The shipped bridge carries no commands (a central restart loses bridged ones); one that
  // does, at the site's own risk, keeps its senders through the trusted bridge all the same.
  std::string bridge = readFile(kDeploy + "bridge.conf") + "topic dim/commands/# out 2\n";
  for (const auto& [from, to] :
       {std::pair<std::string, std::string>{"central-broker.example:1883",
                                            central.broker->address()},
        {"remote_password CHANGE-ME", "remote_password " + bridgePassword}}) {
    const auto at = bridge.find(from);
    ASSERT_NE(at, std::string::npos) << "deploy/bridge.conf has no '" << from << "'";
    bridge.replace(at, from.size(), to);
  }
  DeployBroker site(acl, {}, bridge);
  ASSERT_EQ(run({binDir() + "/conddb", "store", connect(), "/Site/seen", "0", "--text", "central"})
                .status,
            0);
  auto server = startServer(central);
  const Env writer = site.env("writer"), reader = site.env("reader");
  ASSERT_TRUE(eventually(
      [&] {
        return run({binDir() + "/condctl", "list"}, reader).out.find("/Site/seen") !=
               std::string::npos;
      },
      20s));
  auto readerSide = listen(site, "reader");
  const Result sent = run({binDir() + "/condctl", "update", "7", "/Site/Folder", "--text",
                           "<condition name=\"FromSite\"/>"},
                          writer);
  EXPECT_EQ(sent.status, 0) << sent.out << sent.err;
  EXPECT_NE(server->out().find("... sent by: writer"), std::string::npos) << server->out();
  const Result history = run({binDir() + "/condctl", "history", "/Site/seen"}, reader);
  EXPECT_EQ(history.status, 0) << history.err;
  EXPECT_NE(history.out.find("\t7\t-\n"), std::string::npos) << history.out;
  // The reader's own answer reached it; the writer's did not.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(count(readerSide->out(), "received PUBLISH"), 1u) << readerSide->out();
}

}  // namespace
