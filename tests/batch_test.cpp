// Group commit (CONDITIONS_BATCH above 1) end to end, on both backends: the commands waiting in
// the broker stored by one commit, a step each, so that a refused one refuses only itself; and a
// kill of the server at each point of a batch, after which every command answered stored or
// already stored is in the database exactly once. The batches are made as a site makes them:
// the server is held up by another writer's lock while commands queue in the broker.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>

#include "dim/Client.h"
#include "support/ClientSettings.h"
#include "support/ServerFixture.h"

using namespace testing_support;

namespace {

constexpr long long kSecond = 1000000000LL;  // an interval start's key

class BatchTest : public ServerOnBackendsTest {
 protected:
  void SetUp() override { conddb({"create", connect()}); }

  //! A client of the backend holding the write lock until the file release exists (a minute at
  //! most); "locked" on its output once it holds it.
  std::unique_ptr<Process> lockUntil(const std::string& release) const {
    const std::string wait =
        "for i in $(seq 1200); do [ -e " + release + " ] && break; sleep 0.05; done";
    if (pg) {
      return std::make_unique<Process>(
          pg->clientArgs(), Env{},
          "BEGIN;\nLOCK TABLE cool_nodes IN EXCLUSIVE MODE;\nSELECT 'locked';\n\\! " + wait +
              "\nCOMMIT;\n");
    }
    return std::make_unique<Process>(std::vector<std::string>{"sqlite3", dir.file("cond.db")},
                                     Env{}, sqliteLockScript(wait));
  }

  //! Sees every command the broker takes (QoS 0: nothing queues for it), once it has seen a probe.
  std::unique_ptr<Process> observer() {
    std::vector<std::string> argv{"mosquitto_sub"};
    for (const auto& a : broker.clientArgs()) argv.push_back(a);
    argv.insert(argv.end(),
                {"-t", "dim/commands/COND_DB_COMMAND", "-t", "probe/batch", "-F", "%t"});
    auto p = std::make_unique<Process>(argv);
    EXPECT_TRUE(eventually([&] {
      std::vector<std::string> probe{"mosquitto_pub"};
      for (const auto& a : broker.clientArgs()) probe.push_back(a);
      probe.insert(probe.end(), {"-t", "probe/batch", "-m", "x"});
      run(probe);
      return p->out().find("probe/batch") != std::string::npos;
    }));
    return p;
  }

  //! The lines of allObjects() under prefix.
  std::multiset<std::string> objectsUnder(const std::string& prefix) {
    std::multiset<std::string> out;
    std::istringstream lines(allObjects());
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind(prefix, 0) == 0) out.insert(line);
    }
    return out;
  }
};

// One command stalls on the lock; behind it, commands good and bad queue in the broker and come
// as one batch once the lock is gone. Each refusal (a folder under a folder, a start before the
// folder's latest, a malformed payload) refuses only itself, the others are stored, the lists
// show the new folders, and the counters count each command once.
TEST_P(BatchTest, ARefusedCommandInTheMiddleOfABatchRefusesOnlyItself) {
  store("/A/f", "<condition name=\"Old\"/>", std::to_string(10 * kSecond));
  const std::string metrics = dir.file("metrics.prom");
  Process& p = startServer({{"CONDITIONS_BATCH", "64"},
                            {"COOL_BUSY_TIMEOUT_MS", "200"},
                            {"CONDITIONS_METRICS_FILE", metrics}});
  const std::string release = dir.file("release");
  auto lock = lockUntil(release);
  ASSERT_TRUE(lock->waitForOutput("locked"));
  update(1, "/Z/first", "stalls on the lock");
  ASSERT_TRUE(printed("; retrying")) << p.out();
  update(1, "/B/n1", "<condition name=\"N1\"/>");
  update(20, "/A/f", "a20");
  update(1, "/A/f/x", "under a folder");  // refused: folders hold no nodes
  update(5, "/A/f", "into the past");     // refused: /A/f's latest starts at 10
  update(1, "/C/n2", "<condition name=\"N2\"/>");
  send("short");  // refused: malformed
  update(30, "/A/f", "a30");
  writeFile(release, "");
  ASSERT_EQ(lock->wait(), 0);
  update(1, "/S/sentinel", "after everything");
  ASSERT_TRUE(eventually([&] { return objectsUnder("/S/").size() == 1; }, 30s)) << p.out();

  const std::multiset<std::string> expected{
      "/A/f " + std::to_string(10 * kSecond), "/A/f " + std::to_string(20 * kSecond),
      "/A/f " + std::to_string(30 * kSecond), "/B/n1 " + std::to_string(kSecond),
      "/C/n2 " + std::to_string(kSecond),     "/S/sentinel " + std::to_string(kSecond),
      "/Z/first " + std::to_string(kSecond)};
  EXPECT_EQ(objectsUnder("/"), expected) << p.out();
  EXPECT_EQ(query("SELECT count(*) FROM cool_nodes WHERE path LIKE '/A/f/%'").out, "0\n");
  const std::string out = p.out();
  EXPECT_EQ(count(out, "folders hold no nodes"), 1u) << out;
  EXPECT_EQ(count(out, "only grows forward"), 1u) << out;
  EXPECT_EQ(count(out, "... refused COND_DB_COMMAND"), 1u) << out;
  // Stored in batches: the one behind the lock alone, the others by fewer commits than commands.
  EXPECT_GE(count(out, " commands stored by one commit"), 1u) << out;
  EXPECT_TRUE(eventually([&] {
    const auto folders = service("FOLDERS_SERVICE");
    return folders && folders->find(std::string("/B/n1\0", 6)) != std::string::npos &&
           folders->find(std::string("/C/n2\0", 6)) != std::string::npos;
  }));
  EXPECT_EQ(service("CONDITIONS_SERVICE")->find(std::string("\0N1\0", 4)) != std::string::npos,
            true);
  EXPECT_TRUE(eventually([&] {
    const std::string m = readFile(metrics);
    return m.find("conditions_commands_total{outcome=\"stored\"} 6\n") != std::string::npos &&
           m.find("conditions_commands_total{outcome=\"refused\"} 3\n") != std::string::npos &&
           m.find("conditions_commands_total{outcome=\"already-stored\"} 0\n") != std::string::npos;
  })) << readFile(metrics);
}

// With "auto", a backlog is taken as it waits, past the batch sizes one would set by hand: the
// 200 commands queued behind a lock are stored by commits of more than 64 each, all of them.
TEST_P(BatchTest, AutoTakesTheWholeBacklogIntoFewCommits) {
  Process& p = startServer({{"CONDITIONS_BATCH", "auto"}, {"COOL_BUSY_TIMEOUT_MS", "200"}});
  const std::string release = dir.file("release");
  auto lock = lockUntil(release);
  ASSERT_TRUE(lock->waitForOutput("locked"));
  update(1, "/Z/first", "stalls on the lock");
  ASSERT_TRUE(printed("; retrying")) << p.out();
  const int backlog = 200;
  {
    dim::Client client(settingsOf(broker));
    for (int i = 1; i <= backlog; ++i) {
      client.send("COND_DB_COMMAND", cond::encodeCommandPayload({i, "/Q/f", std::to_string(i)}));
    }
  }
  writeFile(release, "");
  ASSERT_EQ(lock->wait(), 0);
  ASSERT_TRUE(eventually([&] { return objectsUnder("/Q/").size() == backlog; }, 60s)) << p.out();
  std::size_t largest = 0;
  std::istringstream lines(p.out());
  for (std::string line; std::getline(lines, line);) {
    const auto at = line.find(" commands stored by one commit");
    if (at == std::string::npos) continue;
    const auto from = line.find_last_of(' ', at - 1) + 1;
    largest = std::max<std::size_t>(largest, std::stoul(line.substr(from, at - from)));
  }
  EXPECT_GT(largest, 64u) << p.out();
}

// The server is killed (SIGKILL) at a point of a batch: before its commit, after its commit but
// before the broker's copies are acknowledged, or after the acknowledgements. A new server then
// gets what the broker still holds. Every sender waits for its final answer: each is stored or
// already stored, and each such command is in the database once, never twice, never missing.
TEST_P(BatchTest, AKillAtAnyPointOfABatchLosesNothingAndDoublesNothing) {
#ifndef CONDITIONS_FAULT_TESTS
  GTEST_SKIP() << "this build has no kill points: configure with -DCONDITIONS_FAULT_TESTS=ON "
                  "(scripts/test does)";
#endif
  const int k = 10;
  const std::pair<std::string, std::string> points[] = {
      {"before-commit", "/Kb/"}, {"after-commit", "/Kc/"}, {"after-acks", "/Ka/"}};
  for (const auto& [point, prefix] : points) {
    SCOPED_TRACE(point);
    for (int i = 0; i < k; i += 2) store(prefix + "old" + std::to_string(i), "start");
    Process& first = startServer({{"CONDITIONS_BATCH", "16"},
                                  {"COOL_BUSY_TIMEOUT_MS", "200"},
                                  {"CONDITIONS_TEST_KILL_AT", point}});
    auto seen = observer();
    const std::string release = dir.file("release-" + point);
    auto lock = lockUntil(release);
    ASSERT_TRUE(lock->waitForOutput("locked"));

    // Each command from a client of its own, waiting for its final answer across the kill.
    struct Sent {
      std::string folder;
      std::string answer;
    };
    std::vector<Sent> sent;
    for (int i = 0; i < k; ++i) {
      // Even: into a folder with an object; odd: a new folder.
      sent.push_back({prefix + (i % 2 == 0 ? "old" : "new") + std::to_string(i), {}});
    }
    if (point == "after-acks") sent.push_back({prefix + "trigger", {}});
    std::vector<std::thread> senders;
    struct Joined {  // before sent goes, whatever fails
      std::vector<std::thread>& threads;
      ~Joined() {
        for (auto& t : threads) {
          if (t.joinable()) t.join();
        }
      }
    } joined{senders};
    auto sendOne = [&](std::size_t n) {
      senders.emplace_back([&, n] {
        try {
          dim::Client client(settingsOf(broker));
          sent[n].answer = client.call(
              "COND_DB_COMMAND",
              cond::encodeCommandPayload({1, sent[n].folder, "text " + sent[n].folder}), 60s);
        } catch (const std::exception& e) {
          sent[n].answer = std::string("failed: ") + e.what();
        }
      });
    };
    // The one that stalls on the lock asks no answer: it is stored alone before the batch, and
    // its answer could be lost with the kill that follows at once (as without batches).
    update(1, prefix + "first", "stalls on the lock");
    ASSERT_TRUE(printed("; retrying")) << first.out();
    for (int i = 0; i < k; ++i) sendOne(static_cast<std::size_t>(i));
    ASSERT_TRUE(eventually([&] { return count(seen->out(), "dim/commands/") == k + 1u; }))
        << seen->out();
    writeFile(release, "");
    ASSERT_EQ(lock->wait(), 0);
    if (point == "after-acks") {
      // The batch is answered and acknowledged; the next delivery finds the server's point.
      for (auto& t : senders) t.join();
      EXPECT_TRUE(printed("commands stored by one commit")) << first.out();
      sendOne(sent.size() - 1);
    }
    const auto status = first.wait(30s);
    ASSERT_EQ(status, 128 + SIGKILL) << first.out() << first.err();
    const std::string before = first.out();

    Process& second = startServer({{"CONDITIONS_BATCH", "16"}});
    for (auto& t : senders) {
      if (t.joinable()) t.join();
    }
    int already = 0;
    std::multiset<std::string> expected{prefix + "first " + std::to_string(kSecond)};
    for (const Sent& s : sent) {
      const auto a = nlohmann::json::parse(s.answer, nullptr, false);
      ASSERT_FALSE(a.is_discarded()) << s.folder << ": " << s.answer;
      const std::string outcome = a.value("outcome", "");
      EXPECT_TRUE(outcome == "stored" || outcome == "already-stored")
          << s.folder << ": " << s.answer;
      already += outcome == "already-stored" ? 1 : 0;
      expected.insert(s.folder + " " + std::to_string(kSecond));
      if (s.folder.find("/old") != std::string::npos) expected.insert(s.folder + " 0");
    }
    // A sentinel after everything: the second server has handled all it will ever get.
    dim::Client client(settingsOf(broker));
    const auto sentinel = nlohmann::json::parse(client.call(
        "COND_DB_COMMAND", cond::encodeCommandPayload({1, prefix + "sentinel", "s"}), 30s));
    EXPECT_EQ(sentinel.value("outcome", ""), "stored");
    expected.insert(prefix + "sentinel " + std::to_string(kSecond));
    EXPECT_EQ(objectsUnder(prefix), expected) << before << "\n---\n" << second.out();
    if (point == "before-commit") {
      EXPECT_EQ(already, 0) << "nothing of the batch was committed before the kill";
    } else if (point == "after-commit") {
      // The batch was committed but not acknowledged: the broker delivered it again.
      EXPECT_GE(already, 2) << second.out();
    }
    server.reset();
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, BatchTest,
                         ::testing::Values(BackendKind::sqlite, BackendKind::postgresql),
                         [](const auto& info) { return backendName(info.param); });

// CONDITIONS_BATCH is checked before anything else is done, and a bad value named.
TEST(BatchSettingTest, BadValuesAreRefusedAtTheStart) {
  for (const char* bad :
       {"0", "-1", "1025", "ten", "8x", " 8", "99999999999999999999999", "Auto", "auto "}) {
    const Result r =
        run({binDir() + "/conditions_server", "sqlite://;schema=/nonexistent.db;dbname=X"},
            {{"CONDITIONS_BATCH", bad}, {"DIM_BROKER", "127.0.0.1:1"}});
    EXPECT_EQ(r.status, 1) << bad;
    EXPECT_NE(r.err.find("CONDITIONS_BATCH='"), std::string::npos) << bad << ": " << r.err;
    EXPECT_NE(r.err.find("from 1 to 1024 or auto"), std::string::npos) << r.err;
  }
}

}  // namespace
