// The lists' changes: lists changed in memory byte-equal to a walk's after random commands and
// other writers on both backends, readers following the changes holding the lists the server
// publishes, a gap, forged changes and a new run of the server recovered by taking the lists.
#include <gtest/gtest.h>

#include <mutex>
#include <random>
#include <set>

#include <nlohmann/json.hpp>

#include <conditions/ListFollower.h>
#include "Snapshot.h"
#include "conditions/CommandPayload.h"
#include "conditions/Names.h"
#include "cool/DatabaseSvcFactory.h"
#include "dim/Client.h"
#include "support/ClientSettings.h"
#include "support/ServerFixture.h"

using namespace testing_support;

namespace {

struct Lists {
  std::string folders, conditions;
  bool operator==(const Lists&) const = default;
};

std::string shown(const Lists& l) {
  std::string out;
  for (char c : l.folders + "|" + l.conditions)
    out += c == '\0' ? std::string("\\0") : std::string(1, c);
  return out;
}

// A reader of the lists as the wire's first readers are: both services subscribed for good.
class PlainReader {
 public:
  explicit PlainReader(dim::Client& client) {
    folders_ = client.subscribe(cond::kFoldersServiceName, [this](const dim::Value& v) {
      std::lock_guard lock(m_);
      lists_.folders = v.bytes();
      latest_ = v.properties.count("revision") ? v.properties.at("revision") : "";
      revisions_.insert(latest_);
    });
    conditions_ = client.subscribe(cond::kConditionsServiceName, [this](const dim::Value& v) {
      std::lock_guard lock(m_);
      lists_.conditions = v.bytes();
    });
  }
  Lists lists() const {
    std::lock_guard lock(m_);
    return lists_;
  }
  std::string latest() const {
    std::lock_guard lock(m_);
    return latest_;
  }
  std::set<std::string> revisions() const {
    std::lock_guard lock(m_);
    return revisions_;
  }

 private:
  mutable std::mutex m_;
  Lists lists_;
  std::set<std::string> revisions_;
  std::string latest_;
  std::unique_ptr<dim::Client::Subscription> folders_, conditions_;
};

// The lists a reader following the changes holds.
class Follower {
 public:
  explicit Follower(dim::Client& client)
      : follower_(
            client,
            [this](const std::string& f, const std::string& c) {
              std::lock_guard lock(m_);
              lists_ = {f, c};
            },
            cond::kServerName) {}
  Lists lists() const {
    std::lock_guard lock(m_);
    return lists_;
  }
  cond::ListFollower& follower() { return follower_; }

 private:
  mutable std::mutex m_;
  Lists lists_;
  cond::ListFollower follower_;
};

std::string command(std::int32_t start, const std::string& folder, const std::string& text) {
  return cond::encodeCommandPayload({start, folder, text});
}

std::string named(const std::string& name) {
  return "<condition name=\"" + name + "\"/>";
}

class DeltasTest : public ServerOnBackendsTest {
 protected:
  Lists walk() {
    auto db = cool::DatabaseSvcFactory::databaseService().openDatabase(connect(), true);
    const auto [f, c] = walkLists(*db);
    return {f, c};
  }
  // Waits until the published lists are a walk's and every follower holds them.
  void converged(PlainReader& plain, const std::vector<Follower*>& followers,
                 const std::string& step) {
    Lists want;
    const bool same = eventually([&] {
      want = walk();
      if (plain.lists() != want) return false;
      for (Follower* f : followers) {
        if (f->lists() != want) return false;
      }
      return true;
    });
    ASSERT_TRUE(same) << step << "\nwalk:      " << shown(want)
                      << "\npublished: " << shown(plain.lists())
                      << "\nfollower:  " << shown(followers[0]->lists()) << "\n"
                      << server->out();
  }
};

INSTANTIATE_TEST_SUITE_P(Backends, DeltasTest,
                         ::testing::Values(BackendKind::sqlite, BackendKind::postgresql),
                         [](const auto& info) { return backendName(info.param); });

// Random commands and other writers: new folders at every depth, first objects in other
// channels then in channel 0, nodes left out of the lists, folders made under folders (refused).
TEST_P(DeltasTest, ListsChangedInMemoryAreAWalksAndFollowersHoldThem) {
  conddb({"create", connect()});
  store("/Start/x", named("start"));
  startServer({{"COOL_FOLLOW_MS", "100"}});
  dim::Client client(settingsOf(broker));
  PlainReader plain(client);
  Follower follower(client);
  converged(plain, {&follower}, "start");
  const std::uint64_t reloadsAtStart = follower.follower().reloads();

  std::mt19937 random(GetParam() == BackendKind::sqlite ? 37 : 73);
  const std::vector<std::string> parts{
      "A", "B", "a", "Z9", "A b", "_", "DTD", "structure.dtd", "DTD/structure.dtd"};
  const auto pick = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
  const auto path = [&] {
    std::string p;
    for (std::size_t depth = 1 + pick(4); depth > 0; --depth) p += "/" + parts[pick(parts.size())];
    return p;
  };
  std::vector<std::string> made;  // folders the steps wrote into
  for (int step = 0; step < 60; ++step) {
    const std::size_t kind = pick(5);
    std::string what;
    if (kind <= 1 || made.empty()) {
      const std::string p = path();
      what = "command into " + p;
      client.call(cond::kCommandName, command(step, p, named("n" + std::to_string(step))),
                  std::chrono::seconds(20));
      made.push_back(p);
    } else if (kind == 2) {
      const std::string p = made[pick(made.size())];
      what = "command into existing " + p;
      client.call(cond::kCommandName, command(1000 + step, p, named("later")),
                  std::chrono::seconds(20));
    } else if (kind == 3) {
      const std::string p = path() + "/w";
      what = "other writer's channel 1 then a command into " + p;
      const Result r = run({binDir() + "/conddb", "store", connect(), p, "5", "--channel", "1",
                            "--text", named("one")});
      if (r.status == 0) {
        converged(plain, {&follower}, what + " (channel 1)");
        client.call(cond::kCommandName, command(9, p, named("zero")), std::chrono::seconds(20));
      }
      made.push_back(p);
    } else {
      const std::string p = path() + "/o";
      what = "other writer into " + p;
      run({binDir() + "/conddb", "store", connect(), p, "0", "--text", named("other")});
    }
    converged(plain, {&follower}, "step " + std::to_string(step) + ": " + what);
    if (HasFatalFailure()) return;
  }
  // Another writer's folder without objects, made by SQL.
  std::string empty = emptyFolderSql("/Start", "empty");
  empty.replace(empty.find("node_id, 1, "), 12, "node_id, (1 = 1), ");  // a boolean on both
  sql(empty);
  converged(plain, {&follower}, "an empty folder made by SQL");
  // Followed by changes, not by taking the lists again.
  EXPECT_EQ(follower.follower().reloads(), reloadsAtStart);
  EXPECT_GT(follower.follower().applied(), 20u);
  EXPECT_FALSE(plain.revisions().count(""));  // every publication carried its revision

  // The console's last rebuild prints the lines of a walk: those of a new start.
  const std::string before = server->out();
  const std::size_t last = before.rfind("Conditions DB: \n");
  ASSERT_NE(last, std::string::npos);
  std::string rebuilt = before.substr(last, before.find("\n\n", last) - last);
  if (rebuilt.back() == '\n') rebuilt.pop_back();
  server->signal(SIGTERM);
  ASSERT_TRUE(server->wait());
  startServer({{"COOL_FOLLOW_MS", "100"}});
  const std::string started = server->out();
  const std::size_t first = started.find("Conditions DB: \n");
  const std::string walked = started.substr(first, started.find("\n\n", first) - first);
  EXPECT_EQ(rebuilt, walked);
  // A new run: the follower takes its lists. They hold what the old run's did, so the lists
  // alone may match before the follower has seen the new run: wait for its reload first.
  EXPECT_TRUE(eventually([&] { return follower.follower().reloads() > reloadsAtStart; }, 20s));
  converged(plain, {&follower}, "after a new start");
}

// A change whose revision does not follow the one held, one that names another entry than the
// lists hold, one that is no change at all: the follower takes the lists again and goes on.
TEST_P(DeltasTest, GapsAndForgedChangesAreRecoveredFromTheLists) {
  conddb({"create", connect()});
  store("/A/x", named("x"));
  startServer();
  dim::Client client(settingsOf(broker));
  PlainReader plain(client);
  Follower follower(client);
  converged(plain, {&follower}, "start");
  const std::string revision = plain.latest();
  const auto held = cond::ListFollower::parseRevision(revision);
  ASSERT_TRUE(held) << revision;
  const std::string runOf = held->run;
  const auto rev = [&](std::uint64_t n) { return runOf + ":" + std::to_string(n); };
  const std::vector<std::string> forged{
      // a gap: follows a revision never held
      nlohmann::json{{"revision", rev(held->n + 3)},
                     {"follows", rev(held->n + 2)},
                     {"added", nlohmann::json::array()},
                     {"changed", nlohmann::json::array()},
                     {"removed", nlohmann::json::array()}}
          .dump(),
      // follows but removes what is not there
      nlohmann::json{{"revision", rev(held->n + 1)},
                     {"follows", rev(held->n)},
                     {"added", nlohmann::json::array()},
                     {"changed", nlohmann::json::array()},
                     {"removed", {{{"at", 7}, {"folder", "/nothing"}}}}}
          .dump(),
      // another run
      nlohmann::json{{"revision", "0:1"}, {"follows", nullptr}, {"reload", true}}.dump(),
      "not json", "{\"revision\": 5}", std::string("\0\xff", 2)};
  for (const std::string& bytes : forged) {
    const std::uint64_t reloads = follower.follower().reloads();
    std::vector<std::string> argv{"mosquitto_pub"};
    for (const auto& a : broker.clientArgs()) argv.push_back(a);
    const std::string file = dir.file("forged");
    writeFile(file, bytes);
    argv.insert(argv.end(), {"-V", "mqttv5", "-t", std::string("dim/changes/") + cond::kServerName,
                             "-q", "1", "-f", file});
    ASSERT_EQ(run(argv).status, 0);
    // A real change after it is held, whatever the forged one did.
    const std::string folder = "/F" + std::to_string(reloads) + std::to_string(bytes.size());
    client.call(cond::kCommandName, command(1, folder, named("real")), std::chrono::seconds(20));
    converged(plain, {&follower}, "after " + bytes);
    if (HasFatalFailure()) return;
  }
  EXPECT_GE(follower.follower().reloads(), 3u);
}

}  // namespace
