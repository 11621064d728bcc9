// The publish/subscribe layer against a private mosquitto, with in-process servers (each test
// runs in its own process), separate server processes, and the mosquitto command-line clients.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>

#include "dim/Client.h"
#include "dim/Coding.h"
#include "dim/DimServer.h"
#include "dim/Exception.h"
#include "support/Loopback.h"
#include "support/Support.h"

using namespace testing_support;

namespace {

class DimTest : public ::testing::Test {
 protected:
  void TearDown() override { DimServer::stop(); }

  // The settings that point the layer at this test's broker (or another port of loopback's),
  // given to servers and clients in this process instead of the environment.
  dim::Settings settings(int port = 0, const std::string& host = "127.0.0.1") const {
    dim::Settings s;
    s.host = host;
    s.port = port == 0 ? broker.port() : port;
    return s;
  }

  // Polls a service until it holds the expected bytes.
  bool valueBecomes(dim::Client& client, const std::string& service, const std::string& bytes) {
    return eventually([&] {
      try {
        return client.read(service, 1s).bytes() == bytes;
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
  DimServer::start("TEST_SERVER", settings());

  // An outside MQTT client sees the exact bytes, retained, with the format and server properties;
  // integers little-endian.
  EXPECT_EQ(retained(broker, "dim/services/LIST"), std::string(bytes, sizeof bytes));
  EXPECT_EQ(retained(broker, "dim/services/RUN"), std::string("\x03\x00\x00\x00", 4));
  const Result props = testing_support::run(
      sub("dim/services/LIST", {"-C", "1", "-W", "3", "-V", "mqttv5", "-F", "%P"}));
  EXPECT_NE(props.out.find("format:C"), std::string::npos) << props.out << props.err;
  EXPECT_NE(props.out.find("server:TEST_SERVER"), std::string::npos) << props.out;

  dim::Client client(settings());
  const dim::Value v = client.read("RUN");
  EXPECT_EQ(v.format, "I");
  EXPECT_EQ(v.server, "TEST_SERVER");
  EXPECT_EQ(dim::intValue(v), 3);
  three = -2;
  runNumber.updateService();
  EXPECT_TRUE(eventually(
      [&] { return retained(broker, "dim/services/RUN") == std::string("\xfe\xff\xff\xff", 4); }));
  EXPECT_EQ(dim::intValue(dim::Value{std::string("\x04\x03\x02\x01", 4), "I", ""}), 0x01020304);
  EXPECT_THROW(dim::intValue(dim::Value{"abc", "I", ""}), dim::Error);
}

TEST_F(DimTest, UpdatesReachSubscribersAndLateSubscribersGetTheCurrentValue) {
  DimService svc("SVC", "C", "one", 3);
  DimServer::start("TEST_SERVER", settings());
  dim::Client client(settings());
  std::mutex m;
  std::vector<std::string> seen;
  auto subscription = client.subscribe("SVC", [&](const dim::Value& v) {
    std::lock_guard lock(m);
    seen.push_back(v.bytes());
  });
  const std::string two = "two";
  svc.updateService(two.data(), 3);  // published at the call
  svc.updateService("three", 5);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(m);
    return seen.size() == 3;
  }));
  EXPECT_EQ(seen, (std::vector<std::string>{"one", "two", "three"}));
  dim::Client late(settings());
  EXPECT_EQ(late.read("SVC").bytes(), "three");
}

// A large value reaches every callback of a client and its reads as one buffer, received once:
// a copy per callback or per read would cost each reader of a big list megabytes per update.
TEST_F(DimTest, ACallbackAndAReadShareOneCopyOfAValue) {
  const std::string big(1 << 20, 'b');
  DimService svc("BIG", "C", big.data(), static_cast<int>(big.size()));
  DimServer::start("TEST_SERVER", settings());
  dim::Client client(settings());
  std::mutex m;
  std::vector<dim::Value> kept;
  const auto keep = [&](const dim::Value& v) {
    std::lock_guard lock(m);
    kept.push_back(v);
  };
  auto first = client.subscribe("BIG", keep);
  auto second = client.subscribe("BIG", keep);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(m);
    return kept.size() == 2;
  }));
  const dim::Value read = client.read("BIG");
  std::lock_guard lock(m);
  EXPECT_EQ(kept[0].bytes(), big);
  EXPECT_EQ(kept[0].bytes().data(), kept[1].bytes().data());
  EXPECT_EQ(read.bytes().data(), kept[0].bytes().data());
  EXPECT_EQ(read.format, "C");
  EXPECT_EQ(read.server, "TEST_SERVER");
}

TEST_F(DimTest, EmptyValuesAreToldApartFromMissingOnes) {
  DimService empty("EMPTY", "C", nullptr, 0);
  DimService full("FULL", "C", "x", 1);
  DimServer::start("TEST_SERVER", settings());
  dim::Client client(settings());
  EXPECT_EQ(client.read("EMPTY").bytes(), "");
  EXPECT_THROW(client.read("MISSING"), dim::NotFound);
  full.updateService(nullptr, 0);  // emptied after the start: the retained value goes
  ASSERT_TRUE(valueBecomes(client, "FULL", ""));
  EXPECT_FALSE(retained(broker, "dim/services/FULL", 1s).has_value());
  dim::Client late(settings());
  EXPECT_EQ(late.read("FULL").bytes(), "");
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
  DimServer::start("TEST_SERVER", settings());

  TempDir dir;
  const std::string binary = std::string("\x01\x00\x00\x00/a\x00", 7) + std::string(10, '\xff');
  writeFile(dir.file("payload"), binary);
  std::vector<std::string> pub{"mosquitto_pub"};
  for (const auto& a : broker.clientArgs()) pub.push_back(a);
  pub.insert(pub.end(), {"-t", "dim/commands/CMD", "-q", "2", "-f", dir.file("payload")});
  ASSERT_EQ(run(pub).status, 0);

  dim::Client client(settings());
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

// With a batch limit, the deliveries already waiting come to batchHandler together (never more
// than the limit), each with its exact bytes, and each answer goes to its own sender.
TEST_F(DimTest, ABatchHandlerGetsTheWaitingDeliveriesEachAnsweredToItsSender) {
  struct Batcher : DimCommand {
    using DimCommand::DimCommand;
    void batchHandler() override {
      {
        std::unique_lock lock(m);
        sizes.push_back(batchSize());
        cv.wait(lock, [&] { return go; });
      }
      for (std::size_t i = 0; i < batchSize(); ++i) {
        selectCommand(i);
        const std::string bytes(static_cast<const char*>(getData()),
                                static_cast<std::size_t>(getSize()));
        {
          std::lock_guard lock(m);
          received.push_back(bytes);
        }
        answer("{\"echo\":\"" + bytes + "\"}");
      }
    }
    std::mutex m;
    std::condition_variable cv;
    bool go = false;
    std::vector<std::size_t> sizes;
    std::vector<std::string> received;
  } command("CMD", "C");
  EXPECT_THROW(command.setBatchLimit(0), dim::ConfigError);
  EXPECT_THROW(command.setBatchLimit(DimCommand::kMostBatched + 1), dim::ConfigError);
  command.setBatchLimit(8);
  DimServer::start("TEST_SERVER", settings());
  // Sees every command the broker takes, once it has seen a probe.
  Process observer(sub("dim/commands/CMD", {"-t", "probe/batch", "-F", "%t"}));
  ASSERT_TRUE(eventually([&] {
    std::vector<std::string> probe{"mosquitto_pub"};
    for (const auto& a : broker.clientArgs()) probe.push_back(a);
    probe.insert(probe.end(), {"-t", "probe/batch", "-m", "x"});
    run(probe);
    return observer.out().find("probe/batch") != std::string::npos;
  }));
  dim::Client client(settings());
  client.send("CMD", "first");  // held in the handler while the others queue
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(command.m);
    return command.sizes.size() == 1;
  }));
  std::vector<std::future<std::string>> answers;
  for (int i = 0; i < 12; ++i) {
    answers.push_back(std::async(std::launch::async, [&, i] {
      dim::Client own(settings());
      return own.call("CMD", "c" + std::to_string(i), 20s);
    }));
  }
  // Every call is in the broker (and on its way to the server) before the handler lets go.
  EXPECT_TRUE(eventually([&] { return count(observer.out(), "dim/commands/CMD") == 13u; }))
      << observer.out();
  {
    std::lock_guard lock(command.m);
    command.go = true;
  }
  command.cv.notify_all();
  std::multiset<std::string> echoed, expected;
  for (int i = 0; i < 12; ++i) {
    expected.insert("{\"echo\":\"c" + std::to_string(i) + "\"}");
    echoed.insert(answers[static_cast<std::size_t>(i)].get());
  }
  EXPECT_EQ(echoed, expected);
  std::lock_guard lock(command.m);
  EXPECT_EQ(command.received.size(), 13u);
  EXPECT_EQ(command.received.front(), "first");
  std::size_t total = 0, largest = 0;
  for (const std::size_t n : command.sizes) {
    total += n;
    largest = std::max(largest, n);
  }
  EXPECT_EQ(total, 13u);
  EXPECT_LE(largest, 8u);
  EXPECT_GT(largest, 1u) << "no batch: the deliveries came one at a time";
}

// Requests are served on their own worker, also while a command handler holds the command
// thread; past the queue's limit a request is answered busy at once, and every request gets one
// answer.
TEST_F(DimTest, RequestsAreServedBesideABusyCommandAndBoundedByTheirQueue) {
  std::mutex m;
  std::condition_variable cv;
  bool commandGo = false, requestGo = true;
  std::atomic<int> inRequest{0};
  std::atomic<bool> commandRunning{false};
  std::thread::id commandThread, requestThread;
  struct Blocker : DimCommand {
    using DimCommand::DimCommand;
    std::function<void()> body;
    void commandHandler() override { body(); }
  } command("CMD", "C");
  command.body = [&] {
    std::unique_lock lock(m);
    commandThread = std::this_thread::get_id();
    commandRunning = true;
    cv.wait(lock, [&] { return commandGo; });
  };
  DimRpc rpc(
      "RPC",
      [&](const std::string& request, const std::string& sender) {
        std::unique_lock lock(m);
        requestThread = std::this_thread::get_id();
        ++inRequest;
        cv.notify_all();
        cv.wait(lock, [&] { return requestGo; });
        return "{\"echo\":\"" + request + "\",\"sender\":\"" + sender + "\"}";
      },
      2, "{\"error\":\"busy\"}", 64);
  DimServer::start("TEST_SERVER", settings());
  dim::Client client(settings());
  const auto servers = client.servers();
  ASSERT_EQ(servers.size(), 1u);
  ASSERT_EQ(servers[0].requests.size(), 1u);
  EXPECT_EQ(servers[0].requests[0].name, "RPC");
  EXPECT_THROW(client.request("NOBODY", "{}", 2s), dim::NotFound);

  // The command thread is held; a request is answered all the same, on another thread.
  client.send("CMD", "x");
  ASSERT_TRUE(eventually([&] { return commandRunning.load(); }));
  EXPECT_EQ(client.request("RPC", "one", 10s), "{\"echo\":\"one\",\"sender\":\"\"}");
  {
    std::lock_guard lock(m);
    EXPECT_NE(requestThread, commandThread);
    requestGo = false;
    inRequest = 0;
  }
  // One request held in the handler, two queued, three told busy at once.
  auto first = std::async(std::launch::async, [&] { return client.request("RPC", "held", 20s); });
  ASSERT_TRUE(eventually([&] { return inRequest.load() == 1; }));
  std::vector<std::future<std::string>> more;
  for (int i = 0; i < 5; ++i) {
    more.push_back(
        std::async(std::launch::async, [&] { return client.request("RPC", "more", 20s); }));
  }
  const auto ready = [&] {
    int n = 0;
    for (auto& f : more) n += f.wait_for(0s) == std::future_status::ready;
    return n;
  };
  ASSERT_TRUE(eventually([&] { return ready() == 3; }));
  int busy = 0;
  for (auto& f : more) {
    if (f.wait_for(0s) == std::future_status::ready) busy += f.get() == "{\"error\":\"busy\"}";
  }
  EXPECT_EQ(busy, 3);
  {
    std::lock_guard lock(m);
    requestGo = commandGo = true;
  }
  cv.notify_all();
  EXPECT_EQ(first.get(), "{\"echo\":\"held\",\"sender\":\"\"}");
  int echoed = 0;
  for (auto& f : more) {
    if (f.valid()) echoed += f.get() == "{\"echo\":\"more\",\"sender\":\"\"}";
  }
  EXPECT_EQ(echoed, 2);
  // A request longer than its limit reaches the handler cut just past it.
  EXPECT_EQ(client.request("RPC", std::string(100, 'l'), 10s).size(),
            std::string("{\"echo\":\"\",\"sender\":\"\"}").size() + 65);
}

// Two workers: alice's first request is held in the handler; her second, handled meanwhile,
// waits for it, while bob's is answered at once. Once the first is let go, alice's answers come
// in the order she asked.
TEST_F(DimTest, RequestsServedAtOnceAnswerEachSenderInTheOrderAsked) {
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> handled{0};
  DimRpc rpc(
      "RPC",
      [&](const std::string& request, const std::string&) {
        if (request == "a1") {
          std::unique_lock lock(m);
          cv.wait_for(lock, 20s, [&] { return release; });
        }
        ++handled;
        return "{\"echo\":\"" + request + "\"}";
      },
      8, "{\"error\":\"busy\"}", 64, 2);
  DimServer::start("TEST_SERVER", settings());
  dim::Client client(settings());  // waits for the server's presence
  ASSERT_EQ(client.servers().size(), 1u);
  Process answers(sub("dim/replies/#", {"-V", "mqttv5", "-F", "%t %p"}));
  ASSERT_TRUE(eventually([&] { return answers.running(); }));
  const auto ask = [&](const std::string& sender, const std::string& request) {
    std::vector<std::string> pub{"mosquitto_pub"};
    for (const auto& a : broker.clientArgs()) pub.push_back(a);
    pub.insert(pub.end(), {"-V", "mqttv5", "-q", "1", "-t", "dim/rpc/RPC", "-m", request, "-D",
                           "publish", "user-property", "sender", sender, "-D", "publish",
                           "response-topic", "dim/replies/" + sender + "/x"});
    ASSERT_EQ(run(pub).status, 0);
  };
  // The observer is subscribed once an answer reaches it.
  ASSERT_TRUE(eventually([&] {
    ask("probe", "p");
    return answers.out().find("\"p\"") != std::string::npos;
  }));
  handled = 0;
  ask("alice", "a1");
  ask("alice", "a2");
  ASSERT_TRUE(eventually([&] { return handled.load() == 1; }));  // a2, beside the held a1
  ask("bob", "b1");
  const bool bobFirst = eventually([&] { return count(answers.out(), "\"b1\"") == 1; });
  {
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
  ASSERT_TRUE(eventually([&] { return count(answers.out(), "\"a2\"") == 1; })) << answers.out();
  EXPECT_TRUE(bobFirst) << "bob's request waited behind alice's: " << answers.out();
  std::string theirs;  // the probes' answers left out
  std::istringstream lines(answers.out());
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("dim/replies/probe/", 0) != 0) theirs += line + "\n";
  }
  EXPECT_EQ(theirs,
            "dim/replies/bob/x {\"echo\":\"b1\"}\n"
            "dim/replies/alice/x {\"echo\":\"a1\"}\n"
            "dim/replies/alice/x {\"echo\":\"a2\"}\n");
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
  DimServer::start("TEST_SERVER", settings());
  dim::Client client(settings());
  testing::internal::CaptureStderr();
  client.send("CMD", "");
  client.send("CMD", "ok");
  const bool handled = eventually([&] { return command.handled.load(); });
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(handled);
  EXPECT_NE(err.find("command 'CMD' raised: boom"), std::string::npos) << err;
}

// Throws of a type that is no std::exception, on every thread the layer runs the program's code
// on: the status provider's on the refresh thread used to end the process (std::terminate).
TEST_F(DimTest, NothingAHandlerOrTheStatusProviderThrowsEndsTheProcess) {
  std::atomic<int> asked{0};
  DimServer::setStatusProvider([&]() -> std::string {
    const int n = ++asked;
    if (n == 2) throw 42;  // the first refresh after the start
    return n == 1 ? "{\"before\":true}" : "{\"after\":true}";
  });
  struct Thrower : DimCommand {
    using DimCommand::DimCommand;
    void commandHandler() override {
      if (getSize() == 0) throw 7;
      handled = true;
    }
    std::atomic<bool> handled{false};
  } command("CMD", "C");
  DimRpc rpc(
      "RPC",
      [](const std::string& request, const std::string&) -> std::string {
        if (request.empty()) throw 3;
        return "{\"ok\":true}";
      },
      4, "{\"busy\":true}", 100);
  DimServer::start("TEST_SERVER", settings());
  dim::Client client(settings());
  testing::internal::CaptureStderr();
  DimServer::statusChanged();
  client.send("CMD", "");
  EXPECT_THROW(client.request("RPC", "", 2s), dim::Timeout);
  // Each goes on: the next command is handled, the next request answered, the record refreshed
  // with the provider's next answer.
  client.send("CMD", "ok");
  EXPECT_EQ(client.request("RPC", "x", 10s), "{\"ok\":true}");
  const bool refreshed = eventually([&] {
    DimServer::statusChanged();
    for (const auto& s : client.servers()) {
      if (s.name == "TEST_SERVER" && s.status.find("after") != std::string::npos) return true;
    }
    return false;
  });
  const bool handled = eventually([&] { return command.handled.load(); });
  const std::string err = testing::internal::GetCapturedStderr();
  DimServer::setStatusProvider({});
  EXPECT_TRUE(refreshed);
  EXPECT_TRUE(handled);
  EXPECT_GE(asked.load(), 3);
  for (const char* said : {"the status provider raised an unknown exception",
                           "the handler of command 'CMD' raised an unknown exception",
                           "the handler of request 'RPC' raised an unknown exception"}) {
    EXPECT_NE(err.find(said), std::string::npos) << said << "\n" << err;
  }
}

TEST_F(DimTest, NamesAreCheckedAndUniqueInTheProcess) {
  for (const char* bad : {"", "a+b", "a#"}) {
    EXPECT_THROW(DimService(bad, "C", nullptr, 0), dim::NameError) << bad;
    EXPECT_THROW(DimCommand(bad, "C"), dim::NameError) << bad;
  }
  DimService one("with/slash", "C", nullptr, 0);
  EXPECT_THROW(DimService("with/slash", "C", nullptr, 0), dim::NameError);
  DimCommand cmd("with/slash", "C");  // commands have names of their own
  EXPECT_THROW(DimServer::start("bad+name", settings()), dim::NameError);
}

TEST_F(DimTest, StartFailsClearlyOnBadSettingsAndAnUnreachableBroker) {
  struct Case {
    const char* var;
    const char* value;
    const char* message;
  };
  const std::string closedPort = "127.0.0.1:" + std::to_string(freePort());
  for (const Case& c :
       {Case{"DIM_BROKER", "127.0.0.1:99999", "port after the host must be a number"},
        Case{"DIM_TOPIC_PREFIX", "a/#", "DIM_TOPIC_PREFIX"},
        Case{"DIM_BROKER_CAFILE", "/nonexistent/ca.pem", "cannot be read: No such file"},
        Case{"DIM_BROKER", closedPort.c_str(), "cannot reach the broker"}}) {
    Env vars = broker.env();
    vars[c.var] = c.value;
    try {
      DimServer::start("TEST_SERVER", dim::Settings::fromEnv(environmentOf(vars)));
      ADD_FAILURE() << c.var << "=" << c.value << " accepted";
    } catch (const dim::Error& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
  // Settings made by hand are checked by the start itself.
  dim::Settings unusable = settings();
  unusable.port = 99999;
  try {
    DimServer::start("TEST_SERVER", unusable);
    ADD_FAILURE() << "port 99999 accepted";
  } catch (const dim::ConfigError& e) {
    EXPECT_NE(std::string(e.what()).find("broker port 99999 is not in 1..65535"), std::string::npos)
        << e.what();
  }
}

// A password file that cannot be used: a folder is refused with the settings; an empty file
// fails only after libmosquitto's client was made: the error says so, and LeakSanitizer (the ASan
// stage) sees that the client was freed.
TEST_F(DimTest, ASettingThatFailsLateLeavesNothingBehind) {
  TempDir dir;
  writeFile(dir.file("empty"), "");
  dim::Settings s = settings();
  s.username = "user";
  for (const auto& [file, message] :
       {std::pair{dir.path(), "cannot be read: it is a directory"},
        std::pair{dir.file("empty"), "is empty: its first line is the password"}}) {
    s.passwordFile = file;
    try {
      DimServer::start("TEST_SERVER", s);
      ADD_FAILURE() << file << " was taken for a password file";
    } catch (const dim::ConfigError& e) {
      EXPECT_NE(std::string(e.what()).find(message), std::string::npos) << e.what();
    }
  }
  s.passwordFile = dir.path();
  EXPECT_THROW(dim::Client client(s), dim::ConfigError);
}

TEST_F(DimTest, PresenceFollowsTheServerProcessAndItsNameIsItsOwn) {
  auto server = serverProcess({"OTHER", "S=v", "cmd:C"});
  dim::Client client(settings());
  auto servers = client.servers();
  ASSERT_EQ(servers.size(), 1u);
  EXPECT_EQ(servers[0].name, "OTHER");
  EXPECT_EQ(servers[0].pid, server->pid());
  ASSERT_EQ(servers[0].services.size(), 1u);
  EXPECT_EQ(servers[0].services[0].name, "S");
  ASSERT_EQ(servers[0].commands.size(), 1u);

  // A second server under a live name is refused, naming the broker, without disturbing the
  // first; a standby is not told to set the setting it has.
  for (const bool standby : {false, true}) {
    dim::Settings s = settings();
    s.standby = standby;
    try {
      DimServer::start("OTHER", s);
      ADD_FAILURE() << "a second server took the name";
    } catch (const dim::NameHeld& e) {
      const std::string why = e.what();
      EXPECT_NE(why.find("held by a live server"), std::string::npos) << why;
      EXPECT_NE(why.find("on the broker at " + broker.address()), std::string::npos) << why;
      EXPECT_EQ(why.find("set DIM_STANDBY=1") == std::string::npos, standby) << why;
      EXPECT_EQ(why.find("this standby waits for it again") != std::string::npos, standby) << why;
    }
  }
  EXPECT_EQ(client.read("S").bytes(), "v");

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
  dim::Client client(settings());
  client.send("C", "after");
  EXPECT_TRUE(server->waitForOutput("C 5 6166746572"));
}

TEST_F(DimTest, ThePresenceRecordSaysItsTypeVersionByteOrderAndExpiry) {
  DimService svc("S", "C", "v", 1);
  dim::Settings expiring = settings();
  expiring.presenceExpiry = 40s;
  DimServer::start("TEST_SERVER", expiring);
  const Result r =
      run(sub("dim/servers/TEST_SERVER", {"-C", "1", "-W", "3", "-V", "mqttv5", "-F", "%C|%E|%p"}));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.rfind("application/json|", 0), 0u) << r.out;
  const int expiry = std::stoi(r.out.substr(r.out.find('|') + 1));
  EXPECT_GT(expiry, 30) << r.out;
  EXPECT_LE(expiry, 40) << r.out;
  EXPECT_NE(r.out.find("\"byteOrder\":\"little-endian\""), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"version\":\"" DIM_SOFTWARE_VERSION "\""), std::string::npos) << r.out;
  dim::Client client(settings());
  ASSERT_EQ(client.servers().size(), 1u);
  EXPECT_EQ(client.servers()[0].version, DIM_SOFTWARE_VERSION);
}

TEST_F(DimTest, ARecordNoServerRefreshesStopsBeingLive) {
  const Env shortLived{{"DIM_PRESENCE_EXPIRY", "2"}, {"DIM_PRESENCE_REFRESH", "1"}};
  Env env = broker.env();
  env.insert(shortLived.begin(), shortLived.end());
  Process server({binDir() + "/../tests/dim_test_server", "OTHER", "S=v"}, env);
  ASSERT_TRUE(server.waitForOutput("started")) << server.err();
  dim::Client client(settings());
  ASSERT_EQ(client.servers().size(), 1u);
  std::this_thread::sleep_for(3s);  // refreshed: still there
  EXPECT_EQ(client.servers().size(), 1u);
  server.signal(SIGSTOP);  // alive to the broker (no will), but it refreshes nothing
  EXPECT_TRUE(eventually([&] { return client.servers().empty(); }, 10s));
  EXPECT_THROW(client.read("S"), dim::NotFound);
  EXPECT_FALSE(retained(broker, "dim/servers/OTHER", 1s).has_value());
  server.signal(SIGCONT);
  EXPECT_TRUE(eventually([&] { return client.servers().size() == 1; }, 10s));
}

TEST_F(DimTest, RetainedMessagesOnACommandTopicAreNeverHandled) {
  TempDir dir;
  auto publish = [&](const std::string& text, bool retain) {
    std::vector<std::string> pub{"mosquitto_pub"};
    for (const auto& a : broker.clientArgs()) pub.push_back(a);
    pub.insert(pub.end(), {"-t", "dim/commands/CMD", "-q", "1", "-m", text});
    if (retain) pub.push_back("-r");
    ASSERT_EQ(run(pub).status, 0);
  };
  publish("kept-before", true);  // waits on the broker for every server that starts
  auto server = serverProcess({"OTHER", "cmd:CMD"});
  publish("kept-while-running", true);
  publish("plain", false);
  // Sent after the others: once it is handled, a retained one would have been.
  publish("sentinel", false);
  ASSERT_TRUE(server->waitForOutput("CMD 8 73656e74696e656c")) << server->out();
  EXPECT_EQ(count(server->out(), "CMD "), 2u) << server->out();
  EXPECT_NE(server->out().find("CMD 5 706c61696e\n"), std::string::npos) << server->out();
  EXPECT_NE(server->err().find("ignores retained messages on 'dim/commands/CMD'"),
            std::string::npos)
      << server->err();
}

TEST_F(DimTest, GarbageOnAClientsSyncTopicAndAThrowingCallbackLeaveItWorking) {
  DimService svc("SVC", "C", "one", 3);
  DimServer::start("TEST_SERVER", settings());
  dim::Client client(settings());
  std::atomic<int> thrown{0};
  std::mutex m;
  std::vector<std::string> seen;
  testing::internal::CaptureStderr();
  auto throwing = client.subscribe("SVC", [&](const dim::Value&) {
    ++thrown;
    throw std::runtime_error("from a value callback");
  });
  auto watching = client.subscribe("SVC", [&](const dim::Value& v) {
    std::lock_guard lock(m);
    seen.push_back(v.bytes());
  });
  // Client ids are predictable: this process's first few.
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  for (int n = 1; n <= 5; ++n) {
    const std::string topic = "dim/clients/dimclient-" + std::string(host) + "-" +
                              std::to_string(getpid()) + "-" + std::to_string(n) + "/sync";
    for (const std::string garbage : {"not a number", "", "99999999999999999999999", "1:1"}) {
      std::vector<std::string> pub{"mosquitto_pub"};
      for (const auto& a : broker.clientArgs()) pub.push_back(a);
      pub.insert(pub.end(), {"-t", topic, "-m", garbage});
      ASSERT_EQ(run(pub).status, 0);
    }
  }
  svc.updateService("two", 3);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(m);
    return seen.size() == 2;
  }));
  EXPECT_EQ(client.read("SVC").bytes(), "two");
  EXPECT_EQ(client.servers().size(), 1u);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(thrown, 2);
  EXPECT_NE(err.find("the value callback of 'dim/services/SVC' raised: from a value callback"),
            std::string::npos)
      << err;
}

TEST_F(DimTest, DimctlWatchSurvivesGarbageOnItsSyncTopic) {
  DimService svc("S", "C", "first", 5);
  DimServer::start("TEST_SERVER", settings());
  Process watch({binDir() + "/dimctl", "watch", "S"}, broker.env());
  ASSERT_TRUE(watch.waitForOutput("first\n")) << watch.err();
  std::vector<std::string> pub{"mosquitto_pub"};
  for (const auto& a : broker.clientArgs()) pub.push_back(a);
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  pub.insert(pub.end(), {"-t",
                         "dim/clients/dimclient-" + std::string(host) + "-" +
                             std::to_string(watch.pid()) + "-1/sync",
                         "-m", "garbage"});
  ASSERT_EQ(run(pub).status, 0);
  // A value published after the garbage: once it is printed, the garbage was read and survived.
  svc.updateService("second", 6);
  EXPECT_TRUE(watch.waitForOutput("second\n")) << watch.out() << watch.err();
  EXPECT_TRUE(watch.running()) << watch.err();
}

// Under ThreadSanitizer too: watchers come and go while values flow.
TEST_F(DimTest, SubscriptionsComeAndGoWhileValuesFlow) {
  std::list<std::string> kept;  // a service publishes from its caller's buffer: kept past it
  DimService svc("SVC", "C", "0", 1);
  DimService empty("EMPTY", "C", nullptr, 0);
  DimServer::start("TEST_SERVER", settings());
  std::atomic<bool> done{false};
  std::thread updater([&] {
    for (int i = 0; !done; ++i) {
      const std::string& v = kept.emplace_back(std::to_string(i));
      svc.updateService(v.data(), static_cast<int>(v.size()));
      std::this_thread::sleep_for(1ms);
    }
  });
  dim::Client client(settings());
  const auto caller = std::this_thread::get_id();
  for (int round = 0; round < 100; ++round) {
    std::atomic<bool> gone{false}, late{false}, onCaller{false};
    std::atomic<int> calls{0};
    auto cb = [&](const dim::Value&) {
      late = late || gone;
      onCaller = onCaller || std::this_thread::get_id() == caller;
      ++calls;
    };
    auto a = client.subscribe("SVC", cb);
    auto b = client.subscribe("EMPTY", cb);  // its empty value comes on the network thread too
    EXPECT_GE(calls, 1) << round;            // the current values arrived before subscribe returned
    a.reset();
    b.reset();
    gone = true;
    EXPECT_FALSE(late) << round;
    EXPECT_FALSE(onCaller) << round;
  }
  done = true;
  updater.join();
}

// Values of 1 MiB and more (a snapshot's lists) published in quick turns, each buffer freed at
// its next update (as the snapshot does): a subscriber gets every value in the order published,
// with its bytes, and a small value published last comes after them all.
TEST_F(DimTest, LargeValuesArriveInTheirOrderWithTheirBytes) {
  constexpr std::size_t kSize = 3 << 20;
  auto list = [&](char c) { return std::make_unique<std::string>(kSize, c); };
  std::unique_ptr<std::string> f = list('a'), c = list('A');
  DimService folders("F", "C", f->data(), static_cast<int>(kSize));
  DimService conditions("C", "C", c->data(), static_cast<int>(kSize));
  DimService end("END", "C", nullptr, 0);
  DimServer::start("TEST_SERVER", settings());
  dim::Client client(settings());
  std::mutex m;
  std::vector<std::string> seen;  // "<service> <first byte> <size>", whole values only
  auto record = [&](const char* name) {
    return [&, name](const dim::Value& v) {
      const bool whole =
          v.bytes().find_first_not_of(v.bytes().empty() ? '\0' : v.bytes()[0]) == std::string::npos;
      std::lock_guard<std::mutex> lock(m);
      seen.push_back(std::string(name) + " " + (v.bytes().empty() ? '-' : v.bytes()[0]) + " " +
                     std::to_string(v.bytes().size()) + (whole ? "" : " mixed"));
    };
  };
  auto subF = client.subscribe("F", record("F"));
  auto subC = client.subscribe("C", record("C"));
  auto subEnd = client.subscribe("END", record("END"));
  std::vector<std::string> expected;
  for (int round = 1; round <= 4; ++round) {
    auto nf = list(static_cast<char>('a' + round)), nc = list(static_cast<char>('A' + round));
    folders.updateService(nf->data(), static_cast<int>(kSize));
    conditions.updateService(nc->data(), static_cast<int>(kSize));
    folders.updateService(nf->data(), static_cast<int>(kSize));
    f = std::move(nf);  // the previous buffers go at once
    c = std::move(nc);
    for (const auto& [name, ch] : {std::pair{"F", 'a'}, {"C", 'A'}, {"F", 'a'}}) {
      expected.push_back(std::string(name) + " " + static_cast<char>(ch + round) + " " +
                         std::to_string(kSize));
    }
  }
  end.updateService("x", 1);
  expected.push_back("END x 1");
  ASSERT_TRUE(eventually([&] {
    std::lock_guard<std::mutex> lock(m);
    return !seen.empty() && seen.back() == "END x 1";
  }));
  std::lock_guard<std::mutex> lock(m);
  // The current values came first, at the subscriptions.
  ASSERT_GE(seen.size(), 3 + expected.size());
  EXPECT_EQ(std::vector<std::string>(seen.begin(), seen.begin() + 3),
            (std::vector<std::string>{"F a " + std::to_string(kSize),
                                      "C A " + std::to_string(kSize), "END - 0"}));
  EXPECT_EQ(std::vector<std::string>(seen.begin() + 3, seen.end()), expected);
}

TEST_F(DimTest, TwoServersStartedAtOnceUnderOneNameEndWithOneThatHandlesEveryCommand) {
  const std::vector<std::string> argv{binDir() + "/../tests/dim_test_server", "TWIN", "cmd:C"};
  Process first(argv, broker.env()), second(argv, broker.env());
  // Exactly one ends, with status 1 (or is refused at the start), and says why.
  ASSERT_TRUE(eventually([&] { return !first.running() || !second.running(); }, 30s))
      << first.err() << second.err();
  std::this_thread::sleep_for(3s);  // the survivor keeps its name
  ASSERT_NE(first.running(), second.running()) << first.err() << "\n" << second.err();
  Process& survivor = first.running() ? first : second;
  Process& loser = first.running() ? second : first;
  EXPECT_EQ(loser.wait(), 1);
  const std::string why = loser.err();
  EXPECT_TRUE(why.find("another server took the name") != std::string::npos ||
              why.find("held by a live server") != std::string::npos)
      << why;
  ASSERT_TRUE(survivor.waitForOutput("started")) << survivor.err();
  dim::Client client(settings());
  for (int i = 0; i < 20; ++i) client.send("C", "n" + std::to_string(i));
  EXPECT_TRUE(eventually([&] {
    return count(survivor.out(), "C 2 6e") + count(survivor.out(), "C 3 6e") == 20;
  })) << survivor.out();
}

// Between the server and the broker: forwards everything, but closes the connection of the first
// packet that cutHere picks before the broker has seen it, as a lost link or a takeover by the
// same client id would.
class CutFirstPacket {
 public:
  using Pick = std::function<bool(const std::string& packet)>;
  CutFirstPacket(int brokerPort, Pick cutHere)
      : cutHere_(std::move(cutHere)),
        proxy_({[brokerPort] { return connectToLoopback(brokerPort); },
                [this](Link& l, std::string_view bytes) { return forward(l, bytes); },
                [](Link& l, std::string_view bytes) { return sendAll(l.client, bytes); }}) {}
  int port() const { return proxy_.port(); }
  bool cut() const { return cut_; }

 private:
  using Proxy = LoopbackProxy<std::string>;  // a link's client bytes not yet a whole packet
  using Link = Proxy::Link;
  // The length of the whole packet at the head of bytes, or 0 while it is incomplete.
  static std::size_t packetLength(const std::string& bytes) {
    std::size_t remaining = 0;
    for (std::size_t i = 1; i < bytes.size() && i <= 4; ++i) {
      remaining |= static_cast<std::size_t>(bytes[i] & 0x7f) << (7 * (i - 1));
      if ((bytes[i] & 0x80) == 0) {
        return bytes.size() >= i + 1 + remaining ? i + 1 + remaining : 0;
      }
    }
    return 0;
  }
  // Forwards the client's whole packets; false when this connection is to be cut.
  bool forward(Link& l, std::string_view bytes) {
    std::string& pending = l.state;
    pending.append(bytes);
    for (std::size_t n; (n = packetLength(pending)) != 0; pending.erase(0, n)) {
      const std::string packet = pending.substr(0, n);
      if (!cut_ && cutHere_(packet)) {
        cut_ = true;
        return false;
      }
      sendAll(l.peer, packet);
    }
    return true;
  }

  Pick cutHere_;
  std::atomic<bool> cut_{false};
  Proxy proxy_;  // last: its thread stops before the rest goes
};

// What a start sent on a connection lost before the broker answered is never answered there:
// the start waits for the answers on the next connection instead, and commands then arrive.
TEST_F(DimTest, AStartWhoseLinksAreLostBeforeTheBrokerAnswersCompletes) {
  const struct {
    const char* what;
    CutFirstPacket::Pick cutHere;
  } cases[] = {
      {"the command link's SUBSCRIBE",
       [](const std::string& p) {
         return static_cast<unsigned char>(p[0]) == 0x82 && p.find("/commands/") != p.npos;
       }},
      {"the values link's presence record (QoS 1)",
       [](const std::string& p) {
         return (static_cast<unsigned char>(p[0]) & 0xf6) == 0x32 && p.find("/servers/") != p.npos;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CutFirstPacket proxy(broker.port(), c.cutHere);
    struct Counter : DimCommand {
      using DimCommand::DimCommand;
      void commandHandler() override { ++received; }
      std::atomic<int> received{0};
    } command("C", "C");
    ASSERT_NO_THROW(DimServer::start("TEST_SERVER", settings(proxy.port())));
    EXPECT_TRUE(proxy.cut());
    dim::Client client(settings());
    client.send("C", "after");
    EXPECT_TRUE(eventually([&] { return command.received == 1; }));
    DimServer::stop();  // before the proxy closes its links
  }
}

TEST_F(DimTest, AServerThatResumesAfterItsReplacementStartedStops) {
  Env env = broker.env();
  env["DIM_PRESENCE_EXPIRY"] = "2";
  env["DIM_PRESENCE_REFRESH"] = "1";
  const std::vector<std::string> argv{binDir() + "/../tests/dim_test_server", "TWIN", "cmd:C"};
  Process old(argv, env);
  ASSERT_TRUE(old.waitForOutput("started")) << old.err();
  old.signal(SIGSTOP);
  dim::Client client(settings());
  ASSERT_TRUE(eventually([&] { return client.servers().empty(); }, 10s));  // its record lapsed
  Process replacement(argv, env);
  ASSERT_TRUE(replacement.waitForOutput("started")) << replacement.err();
  old.signal(SIGCONT);
  EXPECT_EQ(old.wait(30s), 1) << old.err();
  EXPECT_NE(old.err().find("another server took the name"), std::string::npos) << old.err();
  EXPECT_TRUE(replacement.running());
  ASSERT_TRUE(eventually([&] { return client.servers().size() == 1; }));
  EXPECT_EQ(client.servers()[0].pid, replacement.pid());
  client.send("C", "after");
  EXPECT_TRUE(replacement.waitForOutput("C 5 6166746572")) << replacement.out();
}

TEST_F(DimTest, TheBrokerSettingIsParsedAndNeverEchoesALogin) {
  struct Case {
    const char* value;
    const char* host;  // expected, or nullptr for a refusal
    int port;
    const char* message;  // in the refusal
  };
  for (const Case& c :
       {Case{"broker", "broker", 1883, ""}, Case{"broker:1884", "broker", 1884, ""},
        Case{"[::1]:1885", "::1", 1885, ""}, Case{"[fe80::1]", "fe80::1", 1883, ""},
        Case{"user:s3cr3t@broker:1883", nullptr, 0, "DIM_BROKER_USERNAME"},
        Case{"s3cr3t@broker", nullptr, 0, "DIM_BROKER_PASSWORD_FILE"},
        Case{"::1:1883", nullptr, 0, "brackets"}, Case{"[::1", nullptr, 0, "closing"},
        Case{"[::1]x", nullptr, 0, "':port'"}, Case{"broker:", nullptr, 0, "port"},
        Case{"broker:0", nullptr, 0, "port"}, Case{":1883", nullptr, 0, "host is empty"}}) {
    try {
      const dim::Settings s = dim::Settings::fromEnv(environmentOf({{"DIM_BROKER", c.value}}));
      EXPECT_NE(c.host, nullptr) << c.value << " accepted";
      if (c.host != nullptr) {
        EXPECT_EQ(s.host, c.host) << c.value;
        EXPECT_EQ(s.port, c.port) << c.value;
      }
    } catch (const dim::ConfigError& e) {
      EXPECT_EQ(c.host, nullptr) << c.value << ": " << e.what();
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
      EXPECT_EQ(std::string(e.what()).find("s3cr3t"), std::string::npos) << e.what();
    }
  }
}

TEST_F(DimTest, AnIpv6BrokerIsReachedInBrackets) {
  auto v6 = Broker::withConfig(
      "per_listener_settings false\nallow_anonymous true\n"
      "persistence false\nlistener %PORT% ::1\n");
  DimService svc("S", "C", "v6", 2);
  DimServer::start("TEST_SERVER", settings(v6->port(), "::1"));
  dim::Client client(settings(v6->port(), "::1"));
  EXPECT_EQ(client.read("S").bytes(), "v6");
}

// A broker of MQTT 3.1.1 answers an MQTT 5 CONNECT with "unacceptable protocol version" in
// its own CONNACK and closes the connection (MQTT 3.1.1, 3.1.2.2); this peer does just that.
TEST_F(DimTest, ABrokerWithoutMqtt5IsNamedAsSuch) {
  int port = 0;
  const int listener = listenOnLoopback(port);
  std::atomic<bool> stop{false};
  std::atomic<int> level{-1};
  std::thread peer([&] {
    while (!stop) {
      pollfd p{listener, POLLIN, 0};
      if (poll(&p, 1, 100) != 1) continue;
      const int fd = accept(listener, nullptr, nullptr);
      unsigned char connect[256];
      const ssize_t n = recv(fd, connect, sizeof connect, 0);
      if (n > 8) level = connect[8];  // fixed header (2), protocol name (6), then the level
      const unsigned char connack[] = {0x20, 0x02, 0x00, 0x01};
      send(fd, connack, sizeof connack, MSG_NOSIGNAL);
      close(fd);
    }
  });
  const dim::Settings peerSettings = settings(port);
  for (int target = 0; target < 2; ++target) {
    try {
      if (target == 0) {
        DimServer::start("TEST_SERVER", peerSettings);
      } else {
        dim::Client client(peerSettings);
      }
      ADD_FAILURE() << "connected to a broker without MQTT 5";
    } catch (const dim::BrokerError& e) {
      EXPECT_NE(std::string(e.what()).find("MQTT 5 (protocol version 5)"), std::string::npos)
          << e.what();
    }
  }
  stop = true;
  peer.join();
  close(listener);
  EXPECT_EQ(level, 5);
}

}  // namespace

// The wire's integers, byte by byte, whatever this machine's order.
TEST(CodingTest, Int32IsLittleEndianByteByByte) {
  struct Case {
    std::int32_t value;
    const char* bytes;
  };
  for (const Case& c : {Case{0, "\x00\x00\x00\x00"}, Case{3, "\x03\x00\x00\x00"},
                        Case{0x01020304, "\x04\x03\x02\x01"}, Case{-1, "\xff\xff\xff\xff"},
                        Case{-2, "\xfe\xff\xff\xff"}, Case{INT32_MIN, "\x00\x00\x00\x80"},
                        Case{INT32_MAX, "\xff\xff\xff\x7f"}}) {
    const std::string bytes(c.bytes, 4);
    EXPECT_EQ(dim::int32Bytes(c.value), bytes) << c.value;
    EXPECT_EQ(dim::getInt32(bytes.data()), c.value) << c.value;
  }
}
