// The lease on the database: two servers of one name never both take commands, even when no
// broker links them, on both backends; a server whose lease another took while it was frozen
// stores nothing more and ends.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>

#include "conditions/CommandPayload.h"
#include "dim/Client.h"
#include "dim/Exception.h"
#include "support/ClientSettings.h"
#include "support/ServerFixture.h"

using namespace testing_support;

namespace {

std::string outcome(dim::Client& client, const std::string& folder) {
  const auto answer = nlohmann::json::parse(
      client.call("COND_DB_COMMAND", cond::encodeCommandPayload({1, folder, "t"}), 5s));
  return answer.value("outcome", "");
}

// Sends updates to new folders under prefix on one broker until stopped, one at a time, and
// keeps the folders answered "stored"; no server there yet is waited for.
class Writer {
 public:
  Writer(const Broker& broker, std::string prefix)
      : prefix_(std::move(prefix)), thread_([this, s = settingsOf(broker)] { run(s); }) {}
  ~Writer() { stop(); }
  void stop() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::set<std::string> stored() {
    std::lock_guard lock(mutex_);
    return stored_;
  }
  int count() const { return answered_; }

 private:
  void run(const dim::Settings& settings) {
    dim::Client client(settings);
    for (int i = 0; !done_; ++i) {
      const std::string folder = prefix_ + std::to_string(i);
      try {
        if (outcome(client, folder) == "stored") {
          std::lock_guard lock(mutex_);
          stored_.insert(folder);
          ++answered_;
        }
      } catch (const dim::NotFound&) {
        std::this_thread::sleep_for(20ms);  // nothing sent: no server on this broker
      } catch (const dim::Error&) {
        // sent, never answered: may be stored by the next server, or not at all
      }
    }
  }
  std::string prefix_;
  std::atomic<bool> done_{false};
  std::atomic<int> answered_{0};
  std::mutex mutex_;
  std::set<std::string> stored_;
  std::thread thread_;
};

class LeaseTest : public ServerOnBackendsTest {
 protected:
  // Each folder under prefix once, with its insertion times (UTC, ISO 8601: they sort as text).
  std::map<std::string, std::vector<std::string>> rowsUnder(const std::string& prefix) {
    std::map<std::string, std::vector<std::string>> rows;
    std::istringstream lines(
        query("SELECT n.path || '|' || o.inserted FROM cool_objects o JOIN cool_nodes n USING "
              "(node_id) WHERE n.path LIKE '" +
              prefix + "%'")
            .out);
    for (std::string line; std::getline(lines, line);) {
      const auto bar = line.find('|');
      rows[line.substr(0, bar)].push_back(line.substr(bar + 1));
    }
    return rows;
  }
  void expectEachStoredOnce(const std::set<std::string>& answered,
                            const std::map<std::string, std::vector<std::string>>& rows) {
    for (const auto& folder : answered) {
      const auto it = rows.find(folder);
      ASSERT_NE(it, rows.end()) << folder << " was answered stored and is not in the database";
      EXPECT_EQ(it->second.size(), 1u) << folder;
    }
  }
};

INSTANTIATE_TEST_SUITE_P(Backends, LeaseTest,
                         ::testing::Values(BackendKind::sqlite, BackendKind::postgresql),
                         [](const auto& info) { return backendName(info.param); });

// A live server on one broker, and on a broker it does not use: a plain server is refused with
// the holder named, and a standby waits, publishing nothing, until the live one is killed; then
// it serves, and every update answered stored by either is in the database once.
TEST_P(LeaseTest, ASecondServerWhereTheFirstIsNotSeenIsRefusedOrStandsBy) {
  conddb({"create", connect()});
  Process& live = startServer();
  Broker other;
  const std::string pid = std::to_string(live.pid());
  const Result refused = run({binDir() + "/conditions_server", connect()}, other.env());
  EXPECT_EQ(refused.status, 1);
  const std::string holder = pg ? "'conditions_server pid " + pid + " on " : "process " + pid;
  EXPECT_NE(refused.err.find("is held by " + holder), std::string::npos) << refused.err;
  EXPECT_NE(refused.err.find("DIM_STANDBY=1"), std::string::npos) << refused.err;
  EXPECT_EQ(refused.out.find("NODE:"), std::string::npos) << "refused before listing";

  Env env = other.env();
  env["DIM_STANDBY"] = "1";
  Process standby({binDir() + "/conditions_server", connect()}, env);
  ASSERT_TRUE(standby.waitForOutput("standing by: ")) << standby.out() << standby.err();
  EXPECT_NE(standby.out().find("is held by " + holder), std::string::npos) << standby.out();
  EXPECT_FALSE(retained(other, "dim/servers/COND_DB_INTERFACE", 1s).has_value());

  Writer first(broker, "/L/first"), second(other, "/L/second");
  ASSERT_TRUE(eventually([&] { return first.count() >= 5; }, 30s)) << live.out();
  EXPECT_EQ(second.count(), 0);
  live.signal(SIGKILL);
  ASSERT_TRUE(standby.waitForOutput("DIM SERVER: START", 30s)) << standby.out() << standby.err();
  ASSERT_TRUE(eventually([&] { return second.count() >= 5; }, 30s)) << standby.out();
  first.stop();
  second.stop();
  expectEachStoredOnce(first.stored(), rowsUnder("/L/first"));
  expectEachStoredOnce(second.stored(), rowsUnder("/L/second"));
}

// The live server frozen (SIGSTOP: a paused machine, a stalled process) and its lease session
// ended meanwhile, as a cut the database server saw would end it: the standby on a broker the
// frozen one does not use takes the lease and serves. Woken, the old server finds its lease
// taken and ends before it stores anything more: every row it stored is older than every row of
// the new one, and every update answered stored is in the database once.
TEST_P(LeaseTest, AServerWokenAfterItsLeaseWasTakenStoresNothingMore) {
  if (!pg) GTEST_SKIP() << "a SQLite lease is a lock of the process: it ends only with it";
  conddb({"create", connect()});
  Process& live = startServer();
  Broker other;
  Env env = other.env();
  env["DIM_STANDBY"] = "1";
  Process standby({binDir() + "/conditions_server", connect()}, env);
  ASSERT_TRUE(standby.waitForOutput("standing by: ")) << standby.out() << standby.err();
  Writer first(broker, "/W/first"), second(other, "/W/second");
  ASSERT_TRUE(eventually([&] { return first.count() >= 5; }, 30s)) << live.out();

  live.signal(SIGSTOP);
  const Result ended = query(
      "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE application_name LIKE "
      "'conditions_server pid " +
      std::to_string(live.pid()) + " on %'");
  EXPECT_EQ(ended.out, "t\n") << ended.err;
  ASSERT_TRUE(standby.waitForOutput("DIM SERVER: START", 30s)) << standby.out() << standby.err();
  ASSERT_TRUE(eventually([&] { return second.count() >= 5; }, 30s)) << standby.out();
  live.signal(SIGCONT);
  EXPECT_EQ(live.wait(20s), 1) << live.out() << live.err();
  EXPECT_NE(live.err().find("was taken by 'conditions_server pid " + std::to_string(standby.pid())),
            std::string::npos)
      << live.err();
  const int before = second.count();
  ASSERT_TRUE(eventually([&] { return second.count() >= before + 5; }, 30s)) << standby.out();
  first.stop();
  second.stop();

  const auto oldRows = rowsUnder("/W/first"), newRows = rowsUnder("/W/second");
  expectEachStoredOnce(first.stored(), oldRows);
  expectEachStoredOnce(second.stored(), newRows);
  std::string lastOld, firstNew = "~";
  for (const auto& [folder, times] : oldRows) {
    for (const auto& t : times) lastOld = std::max(lastOld, t);
  }
  for (const auto& [folder, times] : newRows) {
    for (const auto& t : times) firstNew = std::min(firstNew, t);
  }
  EXPECT_LT(lastOld, firstNew) << "both servers stored at once";
}

}  // namespace
