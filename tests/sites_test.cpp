// A site as deploy/ sets one up: a central broker (deploy/mosquitto.conf, persistence on) that the
// server uses, and a site broker bridged to it with deploy/bridge.conf (both with their ports and
// paths moved into temporary folders). The central broker is restarted, cleanly and with
// kill -9, while the server publishes new folders and objects; what the bridge carries must come
// through whole: the site's lists, its followers' lists and every folder's current object equal
// the central broker's and the database's, and a read asked again at the site is answered.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "conditions/CommandPayload.h"
#include "conditions/ListFollower.h"
#include "conditions/Names.h"
#include "dim/Client.h"
#include "dim/Exception.h"
#include "support/DeployBroker.h"

using namespace testing_support;
using namespace std::chrono_literals;

namespace {

const std::string kBridgePassword = "br-Secret-4471";

// The central broker of deploy/mosquitto.conf, with the bridge's user trusted by its guard.
std::unique_ptr<DeployBroker> centralBroker() {
  auto central = std::make_unique<DeployBroker>(
      readFile(kDeploy + "conditions.acl"),
      std::vector<ConfigEdit>{{"#plugin_opt_trusted_users conditions-bridge",
                               "plugin_opt_trusted_users conditions-bridge"}});
  central->ctl({"createClient", "conditions-bridge", "-p", kBridgePassword});
  central->ctl({"addClientRole", "conditions-bridge", "writer"});
  return central;
}

// deploy/bridge.conf pointed at the central broker, with the bridge user's password.
std::string bridgeTo(const DeployBroker& central) {
  std::string bridge = readFile(kDeploy + "bridge.conf");
  for (const auto& [from, to] :
       {std::pair<std::string, std::string>{"central-broker.example:1883",
                                            central.broker->address()},
        {"remote_password CHANGE-ME", "remote_password " + kBridgePassword}}) {
    const auto at = bridge.find(from);
    EXPECT_NE(at, std::string::npos) << "deploy/bridge.conf has no '" << from << "'";
    if (at != std::string::npos) bridge.replace(at, from.size(), to);
  }
  return bridge;
}

// Every retained object message on a broker: topic -> its since property and payload.
std::map<std::string, std::string> objectsOn(const DeployBroker& broker) {
  std::map<std::string, std::string> objects;
  std::mutex m;
  dim::Client client(broker.settings("reader"));
  const auto sub = client.subscribeRetained("objects/#", [&](const dim::Retained& r) {
    if (r.payload.empty()) return;
    const auto since = r.properties.find("since");
    std::lock_guard lock(m);
    objects[r.topic] = (since == r.properties.end() ? "?" : since->second) + " " + r.payload;
  });
  std::lock_guard lock(m);
  return objects;
}

// Each folder's current channel-0 object as the database holds it, in the form of objectsOn.
std::map<std::string, std::string> objectsIn(const std::string& file) {
  const Result r = run({"sqlite3", "-separator", "\t", file,
                        "SELECT n.path, o.since, v.value FROM cool_nodes n JOIN cool_objects o "
                        "USING (node_id) JOIN cool_values v USING (object_id) WHERE o.channel = 0 "
                        "AND o.since = (SELECT MAX(since) FROM cool_objects p WHERE p.node_id = "
                        "n.node_id AND p.channel = 0)"});
  EXPECT_EQ(r.status, 0) << r.err;
  std::map<std::string, std::string> objects;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) {
    const auto a = line.find('\t'), b = line.find('\t', a + 1);
    objects["objects/0" + line.substr(0, a)] =
        line.substr(a + 1, b - a - 1) + " " + line.substr(b + 1);
  }
  return objects;
}

TEST(SitesTest, ACentralRestartLosesNothingTheBridgeCarries) {
  TempDir dir;
  auto central = centralBroker();
  DeployBroker site(readFile(kDeploy + "conditions.acl"), {}, bridgeTo(*central));
  const std::string db = dir.file("cond.db");
  const std::string connect = "sqlite://;schema=" + db + ";dbname=COND";
  ASSERT_EQ(run({binDir() + "/conddb", "create", connect}).status, 0);
  ASSERT_EQ(run({binDir() + "/conddb", "store", connect, "/Load/read", "0", "--text", "r0"}).status,
            0);
  // The presence refreshed every 3 s, not 20: the lists' revision is said again as often.
  Env env = central->env("conditions_server");
  env["DIM_PRESENCE_REFRESH"] = "3";
  Process server({binDir() + "/conditions_server", connect}, env);
  ASSERT_TRUE(server.waitForOutput("DIM SERVER: START")) << server.err();
  const auto listOn = [&](const DeployBroker& b) {
    const Result r = run({binDir() + "/condctl", "list"}, b.env("reader"));
    return r.status == 0 ? r.out : std::string();
  };
  ASSERT_TRUE(
      eventually([&] { return listOn(site).find("/Load/read") != std::string::npos; }, 30s));

  // A follower of the lists at the site, as the site's readers (condctl watch, the web view).
  dim::Client siteReader(site.settings("reader"));
  std::mutex m;
  std::string followed;
  cond::ListFollower follower(
      siteReader,
      [&](const std::string& f, const std::string& c) {
        std::string table;
        for (std::size_t i = 0, j = 0; i < f.size() && j < c.size();) {
          const std::size_t fe = f.find('\0', i), ce = c.find('\0', j);
          table += f.substr(i, fe - i) + "\t" + c.substr(j, ce - j) + "\n";
          i = fe + 1;
          j = ce + 1;
        }
        std::lock_guard lock(m);
        followed = table;
      },
      cond::kServerName);

  // While the central broker restarts: another writer makes folders and objects in the database
  // (the server publishes them within its follow delay), and a writer at the central broker
  // sends commands, each sent again until it is answered.
  std::atomic<bool> stop{false};
  std::atomic<int> written{0}, answered{0}, resent{0};
  std::thread outside([&] {
    for (int i = 0; !stop; ++i) {
      const std::string folder = "/Load/outside/f" + std::to_string(i);
      const Result a = run({binDir() + "/conddb", "store", connect, folder, "0", "--text",
                            "<condition name=\"O" + std::to_string(i) + "\"/>"});
      const Result b = run({binDir() + "/conddb", "store", connect, "/Load/read",
                            std::to_string(1 + i), "--text", "r" + std::to_string(1 + i)});
      EXPECT_EQ(a.status + b.status, 0) << a.err << b.err;
      ++written;
      std::this_thread::sleep_for(50ms);
    }
  });
  std::thread commands([&] {
    std::unique_ptr<dim::Client> writer;
    for (int i = 0; !stop; ++i) {
      const std::string payload = cond::encodeCommandPayload(
          {1, "/Load/command/f" + std::to_string(i), "<condition name=\"C\"/>"});
      bool done = false;
      while (!done && !stop) {
        try {
          if (!writer) {
            // A call while the broker is away fails within this (its sync marker unechoed).
            dim::Settings settings = central->settings("writer");
            settings.connectTimeout = 2s;
            writer = std::make_unique<dim::Client>(settings);
          }
          const std::string answer = writer->call("COND_DB_COMMAND", payload, 5s);
          done = answer.find("\"outcome\":\"stored\"") != std::string::npos ||
                 answer.find("\"outcome\":\"already-stored\"") != std::string::npos;
        } catch (const dim::Error&) {
          writer.reset();  // a new connection, as a new condctl would make
          ++resent;
          std::this_thread::sleep_for(200ms);
        }
      }
      if (done) ++answered;
      std::this_thread::sleep_for(60ms);  // some 15 commands a second
    }
  });
  const auto writtenAtLeast = [&](int n) { return eventually([&] { return written >= n; }, 60s); };
  EXPECT_TRUE(writtenAtLeast(10));
  for (const bool hard : {false, true}) {
    central->broker->stop(hard);
    const int before = written;
    // A read asked at the site while the central broker is away goes unanswered.
    const Result lost =
        run({binDir() + "/condctl", "history", "/Load/read", "--timeout", "2"}, site.env("reader"));
    EXPECT_NE(lost.status, 0) << lost.out;
    // Some 3 s away, and as long back before the next restart (or the end).
    EXPECT_TRUE(writtenAtLeast(before + 30));
    central->broker->start();
    EXPECT_TRUE(writtenAtLeast(written + 30));
  }
  stop = true;
  outside.join();
  commands.join();

  // Everything comes through: the lists at the site, its follower's, and every object, equal to
  // the central broker's and to the database.
  std::string lists;
  EXPECT_TRUE(eventually(
      [&] {
        lists = listOn(*central);
        if (lists.empty() || lists != listOn(site)) return false;
        std::lock_guard lock(m);
        return followed == lists;
      },
      60s))
      << "central " << count(lists, "\n") << " rows, site " << count(listOn(site), "\n")
      << ", follower " << count(followed, "\n") << " after " << follower.reloads() << " takes";
  EXPECT_EQ(count(lists, "/Load/outside/f"), static_cast<std::size_t>(written.load()));
  // Every command answered is listed (one more may be stored, its answer cut by the end).
  for (int i = 0; i < answered; ++i) {
    EXPECT_NE(lists.find("/Load/command/f" + std::to_string(i) + "\tC\n"), std::string::npos) << i;
  }
  const auto truth = objectsIn(db);
  EXPECT_TRUE(eventually([&] { return objectsOn(*central) == truth; }, 60s));
  EXPECT_TRUE(eventually([&] { return objectsOn(site) == truth; }, 60s));
  EXPECT_EQ(objectsOn(site).size(), truth.size());

  // A read asked again at the site is answered, whole.
  Result history;
  EXPECT_TRUE(eventually(
      [&] {
        history = run({binDir() + "/condctl", "history", "/Load/read", "--timeout", "5"},
                      site.env("reader"));
        return history.status == 0;
      },
      30s))
      << history.err;
  EXPECT_EQ(count(history.out, "\n"), static_cast<std::size_t>(written.load() + 1)) << history.out;

  std::cout << written << " outside writes (a folder and an object each), " << answered
            << " commands answered (" << resent << " sent again); the follower took the lists "
            << follower.reloads() << " times and applied " << follower.applied() << " changes; "
            << truth.size() << " objects" << std::endl;
}

}  // namespace
