// The publish/subscribe layer against a private mosquitto, with in-process servers (each test
// runs in its own process), separate server processes, and the mosquitto command-line clients.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "dim/Client.h"
#include "dim/DimServer.h"
#include "dim/Exception.h"
#include "support/Support.h"

using namespace testing_support;

namespace {

class DimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const auto& [k, v] : broker.env()) setenv(k.c_str(), v.c_str(), 1);
  }
  void TearDown() override { DimServer::stop(); }

  // Polls a service until it holds the expected bytes.
  bool valueBecomes(dim::Client& client, const std::string& service, const std::string& bytes) {
    return eventually([&] {
      try {
        return client.read(service, 1s).bytes == bytes;
      } catch (const dim::Error&) {
        return false;
      }
    });
  }

  std::unique_ptr<Process> serverProcess(const std::vector<std::string>& args) {
    std::vector<std::string> argv{binDir() + "/../tests/dim_test_server"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto p = std::make_unique<Process>(argv, broker.env());
    if (!p->waitForOutput("started")) ADD_FAILURE() << "test server did not start: " << p->err();
    return p;
  }

  std::vector<std::string> sub(const std::string& topic,
                               const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args{"mosquitto_sub"};
    for (const auto& a : broker.clientArgs()) args.push_back(a);
    args.insert(args.end(), {"-t", topic});
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }

  Broker broker;
};

TEST_F(DimTest, ValuesMadeBeforeTheStartAreOnTheWireAtTheStart) {
  const char bytes[] = {'/', 'a', 0, '/', 'b', 0};
  DimService list("LIST", "C", nullptr, 0);
  list.updateService(bytes, sizeof bytes);
  int three = 3;
  DimService runNumber("RUN", three);
  DimServer::start("TEST_SERVER");

  // An outside MQTT client sees the exact bytes, retained, with the format and server properties.
  EXPECT_EQ(retained(broker, "dim/services/LIST"), std::string(bytes, sizeof bytes));
  EXPECT_EQ(retained(broker, "dim/services/RUN"), std::string(reinterpret_cast<char*>(&three), 4));
  const Result props = testing_support::run(
      sub("dim/services/LIST", {"-C", "1", "-W", "3", "-V", "mqttv5", "-F", "%P"}));
  EXPECT_NE(props.out.find("format:C"), std::string::npos) << props.out << props.err;
  EXPECT_NE(props.out.find("server:TEST_SERVER"), std::string::npos) << props.out;

  dim::Client client;
  const dim::Value v = client.read("RUN");
  EXPECT_EQ(v.format, "I");
  EXPECT_EQ(v.server, "TEST_SERVER");
  int n = 0;
  std::memcpy(&n, v.bytes.data(), 4);
  EXPECT_EQ(n, 3);
}

TEST_F(DimTest, UpdatesReachSubscribersAndLateSubscribersGetTheCurrentValue) {
  DimService svc("SVC", "C", "one", 3);
  DimServer::start("TEST_SERVER");
  dim::Client client;
  std::mutex m;
  std::vector<std::string> seen;
  auto subscription = client.subscribe("SVC", [&](const dim::Value& v) {
    std::lock_guard lock(m);
    seen.push_back(v.bytes);
  });
  std::string buffer = "two";
  svc.updateService(buffer.data(), 3);
  buffer = "XXX";  // the layer took a copy at the call
  svc.updateService("three", 5);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(m);
    return seen.size() == 3;
  }));
  EXPECT_EQ(seen, (std::vector<std::string>{"one", "two", "three"}));
  dim::Client late;
  EXPECT_EQ(late.read("SVC").bytes, "three");
}

TEST_F(DimTest, EmptyValuesAreToldApartFromMissingOnes) {
  DimService empty("EMPTY", "C", nullptr, 0);
  DimService full("FULL", "C", "x", 1);
  DimServer::start("TEST_SERVER");
  dim::Client client;
  EXPECT_EQ(client.read("EMPTY").bytes, "");
  EXPECT_THROW(client.read("MISSING"), dim::NotFound);
  full.updateService(nullptr, 0);  // emptied after the start: the retained value goes
  ASSERT_TRUE(valueBecomes(client, "FULL", ""));
  EXPECT_FALSE(retained(broker, "dim/services/FULL", 1s).has_value());
  dim::Client late;
  EXPECT_EQ(late.read("FULL").bytes, "");
  full.updateService("y", 1);
  EXPECT_TRUE(valueBecomes(late, "FULL", "y"));
  // A value left behind by a server that is gone is not served as live.
  DimServer::stop();
  EXPECT_THROW(late.read("FULL"), dim::NotFound);
}

TEST_F(DimTest, CommandsArriveOneAtATimeWithTheirExactBytes) {
  struct Recorder : DimCommand {
    using DimCommand::DimCommand;
    void commandHandler() override {
      const int inside = ++active;
      overlapped = overlapped || inside > 1;
      mainThread = mainThread || std::this_thread::get_id() == main;
      const char* p = static_cast<const char*>(getData());
      std::string bytes(p, static_cast<std::size_t>(getSize()));
      nulAfter = nulAfter && p[getSize()] == '\0';
      std::this_thread::sleep_for(20ms);
      {
        std::lock_guard lock(m);
        received.push_back(bytes);
      }
      --active;
    }
    std::atomic<int> active{0};
    std::atomic<bool> overlapped{false}, mainThread{false}, nulAfter{true};
    std::thread::id main = std::this_thread::get_id();
    std::mutex m;
    std::vector<std::string> received;
  } command("CMD", "C:512;C");
  DimServer::start("TEST_SERVER");

  TempDir dir;
  const std::string binary = std::string("\x01\x00\x00\x00/a\x00", 7) + std::string(10, '\xff');
  writeFile(dir.file("payload"), binary);
  std::vector<std::string> pub{"mosquitto_pub"};
  for (const auto& a : broker.clientArgs()) pub.push_back(a);
  pub.insert(pub.end(), {"-t", "dim/commands/CMD", "-q", "2", "-f", dir.file("payload")});
  ASSERT_EQ(run(pub).status, 0);

  dim::Client client;
  std::vector<std::string> expected{binary};
  for (int i = 0; i < 5; ++i) {
    expected.push_back(std::string(static_cast<std::size_t>(i), 'z'));
    client.send("CMD", expected.back());
  }
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(command.m);
    return command.received.size() == expected.size();
  }));
  EXPECT_EQ(command.received, expected);
  EXPECT_FALSE(command.overlapped);
  EXPECT_FALSE(command.mainThread);
  EXPECT_TRUE(command.nulAfter);
  EXPECT_THROW(client.send("NOBODY", "x"), dim::NotFound);
}

TEST_F(DimTest, AHandlerThatThrowsIsReportedAndTheLayerGoesOn) {
  struct Thrower : DimCommand {
    using DimCommand::DimCommand;
    void commandHandler() override {
      if (getSize() == 0) throw std::runtime_error("boom");
      handled = true;
    }
    std::atomic<bool> handled{false};
  } command("CMD", "C");
  DimServer::start("TEST_SERVER");
  dim::Client client;
  testing::internal::CaptureStderr();
  client.send("CMD", "");
  client.send("CMD", "ok");
  const bool handled = eventually([&] { return command.handled.load(); });
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(handled);
  EXPECT_NE(err.find("command 'CMD' raised: boom"), std::string::npos) << err;
}

TEST_F(DimTest, NamesAreCheckedAndUniqueInTheProcess) {
  for (const char* bad : {"", "a+b", "a#"}) {
    EXPECT_THROW(DimService(bad, "C", nullptr, 0), dim::NameError) << bad;
    EXPECT_THROW(DimCommand(bad, "C"), dim::NameError) << bad;
  }
  DimService one("with/slash", "C", nullptr, 0);
  EXPECT_THROW(DimService("with/slash", "C", nullptr, 0), dim::NameError);
  DimCommand cmd("with/slash", "C");  // commands have names of their own
  EXPECT_THROW(DimServer::start("bad+name"), dim::NameError);
}

TEST_F(DimTest, StartFailsClearlyOnBadSettingsAndAnUnreachableBroker) {
  struct Case {
    const char* var;
    const char* value;
    const char* message;
  };
  const std::string closedPort = "127.0.0.1:" + std::to_string(freePort());
  for (const Case& c : {Case{"DIM_BROKER", "127.0.0.1:99999", "port must be"},
                        Case{"DIM_TOPIC_PREFIX", "a/#", "DIM_TOPIC_PREFIX"},
                        Case{"DIM_BROKER_CAFILE", "/nonexistent/ca.pem", "cannot be read"},
                        Case{"DIM_BROKER", closedPort.c_str(), "cannot reach the broker"}}) {
    const std::string saved = std::getenv(c.var) ? std::getenv(c.var) : "";
    setenv(c.var, c.value, 1);
    try {
      DimServer::start("TEST_SERVER");
      ADD_FAILURE() << c.var << "=" << c.value << " accepted";
    } catch (const dim::Error& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
    saved.empty() ? unsetenv(c.var) : setenv(c.var, saved.c_str(), 1);
  }
}

TEST_F(DimTest, PresenceFollowsTheServerProcessAndItsNameIsItsOwn) {
  auto server = serverProcess({"OTHER", "S=v", "cmd:C"});
  dim::Client client;
  auto servers = client.servers();
  ASSERT_EQ(servers.size(), 1u);
  EXPECT_EQ(servers[0].name, "OTHER");
  EXPECT_EQ(servers[0].pid, server->pid());
  ASSERT_EQ(servers[0].services.size(), 1u);
  EXPECT_EQ(servers[0].services[0].name, "S");
  ASSERT_EQ(servers[0].commands.size(), 1u);

  // A second server under a live name is refused, without disturbing the first.
  try {
    DimServer::start("OTHER");
    ADD_FAILURE() << "a second server took the name";
  } catch (const dim::NameError& e) {
    EXPECT_NE(std::string(e.what()).find("held by a live server"), std::string::npos) << e.what();
  }
  EXPECT_EQ(client.read("S").bytes, "v");

  server->signal(SIGKILL);
  server->wait();
  EXPECT_TRUE(eventually([&] { return client.servers().empty(); }));
  EXPECT_FALSE(retained(broker, "dim/servers/OTHER", 1s).has_value());
  EXPECT_THROW(client.read("S"), dim::NotFound);
}

TEST_F(DimTest, ABrokerRestartIsSurvived) {
  auto server = serverProcess({"OTHER", "S=value", "int:N=7", "cmd:C"});
  broker.stop(true);
  broker.start();  // no persistence: every retained message and session is gone
  ASSERT_TRUE(server->waitForError("is back on", 40s)) << server->err();
  EXPECT_TRUE(eventually([&] { return retained(broker, "dim/services/S", 1s) == "value"; }));
  EXPECT_TRUE(retained(broker, "dim/servers/OTHER").has_value());
  dim::Client client;
  client.send("C", "after");
  EXPECT_TRUE(server->waitForOutput("C 5 6166746572"));
}

}  // namespace
