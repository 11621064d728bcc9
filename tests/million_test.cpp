// A million folders on the broker set-up of deploy/ as shipped (deploy/mosquitto.conf with its
// port and paths moved into a temporary folder): the server starts, readers get both lists whole
// (a folders list of about 26 MB), and a new folder reaches a follower as a change and a plain
// reader as whole lists again. Labelled long: scripts/test runs it as a step of its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "conditions/CommandPayload.h"
#include "conditions/ListFollower.h"
#include "conditions/Names.h"
#include "dim/Client.h"
#include "support/DeployBroker.h"

using namespace testing_support;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kFolders = 1000000;
constexpr int kPerSet = 100;  // folders in each folder set /Conditions/S<k>
constexpr int kSets = kFolders / kPerSet;

double secondsSince(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// Fills a new database straight into its tables in one transaction (conddb store would take
// hours): /Conditions, its folder sets S0..S9999, and in S<i/100> the folder F<i>, whose one
// object is <condition name="Cond<i>"/>. The root folder set is node 1.
std::string bulkSql() {
  const std::string created = "'2026-01-01T00:00:00.000000Z'";
  const std::string sets = std::to_string(kSets), folders = std::to_string(kFolders);
  const std::string first = std::to_string(3 + kSets);  // the node id of F0
  return "BEGIN;\n"
         "INSERT INTO cool_nodes(node_id, db_id, path, parent_id, is_folder, description, "
         "versioning, created) VALUES (2, 1, '/Conditions', 1, 0, '', NULL, " +
         created +
         ");\n"
         "WITH RECURSIVE s(j) AS (SELECT 0 UNION ALL SELECT j + 1 FROM s WHERE j + 1 < " +
         sets +
         ")\n"
         "INSERT INTO cool_nodes(node_id, db_id, path, parent_id, is_folder, description, "
         "versioning, created) SELECT 3 + j, 1, '/Conditions/S' || j, 2, 0, '', NULL, " +
         created +
         " FROM s;\n"
         "WITH RECURSIVE f(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM f WHERE i + 1 < " +
         folders +
         ")\n"
         "INSERT INTO cool_nodes(node_id, db_id, path, parent_id, is_folder, description, "
         "versioning, created) SELECT " +
         first + " + i, 1, '/Conditions/S' || (i / " + std::to_string(kPerSet) +
         ") || '/F' || i, 3 + i / " + std::to_string(kPerSet) + ", 1, '', 0, " + created +
         " FROM f;\n"
         "INSERT INTO cool_fields SELECT node_id, 0, 'data', 13 FROM cool_nodes WHERE node_id >= " +
         first +
         ";\n"
         "INSERT INTO cool_objects(object_id, node_id, channel, since, until, inserted) SELECT "
         "node_id - " +
         first + " + 1, node_id, 0, 0, 9223372036854775807, " + created +
         " FROM cool_nodes WHERE node_id >= " + first +
         ";\n"
         "INSERT INTO cool_values SELECT object_id, 0, '<condition name=\"Cond' || (object_id - "
         "1) || '\"/>' FROM cool_objects;\n"
         "COMMIT;\n";
}

// The lists that database gives, in the lists' order (every name sorts after '/', so the
// tree's order is the paths' byte order).
struct Lists {
  std::string folders, conditions;
};
Lists expectedLists(const std::vector<std::string>& extraFolders = {}) {
  std::vector<std::pair<std::string, std::string>> rows{{"/", "-"}, {"/Conditions", "-"}};
  rows.reserve(2 + kSets + kFolders + extraFolders.size());
  for (int j = 0; j < kSets; ++j) rows.emplace_back("/Conditions/S" + std::to_string(j), "-");
  for (int i = 0; i < kFolders; ++i) {
    rows.emplace_back("/Conditions/S" + std::to_string(i / kPerSet) + "/F" + std::to_string(i),
                      "Cond" + std::to_string(i));
  }
  for (const auto& f : extraFolders) rows.emplace_back(f, "New");
  std::sort(rows.begin(), rows.end());
  Lists lists;
  for (const auto& [folder, condition] : rows) {
    lists.folders += folder + '\0';
    lists.conditions += condition + '\0';
  }
  return lists;
}

// The server's console holds a NODE line per node (some 40 MB): read every half second, not
// at the usual 20 ms.
bool waitForBanner(Process& server, std::chrono::seconds timeout) {
  const auto end = Clock::now() + timeout;
  while (Clock::now() < end) {
    if (server.out().find("DIM SERVER: START") != std::string::npos) return true;
    if (!server.running()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  return false;
}

TEST(MillionTest, AMillionFoldersStartOnTheShippedBrokerAndReadersGetWholeLists) {
  TempDir dir;
  const std::string connect = "sqlite://;schema=" + dir.file("cond.db") + ";dbname=COND";
  auto t = Clock::now();
  ASSERT_EQ(run({binDir() + "/conddb", "create", connect}).status, 0);
  const Result bulk = run({"sqlite3", dir.file("cond.db")}, {}, bulkSql(), std::chrono::minutes(5));
  ASSERT_EQ(bulk.status, 0) << bulk.err;
  const double made = secondsSince(t);
  const Lists expected = expectedLists();
  // Past the 22,384,640 bytes the configuration carried before.
  ASSERT_GT(expected.folders.size(), 25000000u);

  DeployBroker deploy;
  t = Clock::now();
  Process server({binDir() + "/conditions_server", connect}, deploy.env("conditions_server"));
  ASSERT_TRUE(waitForBanner(server, std::chrono::minutes(10))) << server.err();
  const double started = secondsSince(t);

  // An outside client reads both lists, byte for byte, as a reader.
  const auto plainRead = [&](const std::string& service) {
    std::vector<std::string> args = deploy.client("mosquitto_sub", "reader");
    args.insert(args.end(), {"-t", "dim/services/" + service, "-C", "1", "-N", "-W", "60"});
    return run(args, {}, "", std::chrono::seconds(90));
  };
  t = Clock::now();
  const Result folders = plainRead(cond::kFoldersServiceName);
  const double read = secondsSince(t);
  ASSERT_EQ(folders.status, 0) << folders.err;
  EXPECT_TRUE(folders.out == expected.folders) << folders.out.size() << " bytes";
  const Result conditions = plainRead(cond::kConditionsServiceName);
  ASSERT_EQ(conditions.status, 0) << conditions.err;
  EXPECT_TRUE(conditions.out == expected.conditions) << conditions.out.size() << " bytes";

  // A follower takes both of one revision, then gets a new folder as a change.
  dim::Client readerClient(deploy.settings("reader"));
  std::mutex m;
  Lists held;
  cond::ListFollower follower(
      readerClient,
      [&](const std::string& f, const std::string& c) {
        std::lock_guard lock(m);
        held = {f, c};
      },
      cond::kServerName);
  const auto holds = [&](const Lists& lists) {
    std::lock_guard lock(m);
    return held.folders == lists.folders && held.conditions == lists.conditions;
  };
  ASSERT_TRUE(eventually([&] { return holds(expected); }, std::chrono::seconds(60)));

  dim::Client writer(deploy.settings("writer"));
  t = Clock::now();
  const std::string answer = writer.call(
      "COND_DB_COMMAND",
      cond::encodeCommandPayload({1, "/Conditions/S5/New", "<condition name=\"New\"/>"}),
      std::chrono::seconds(60));
  const double stored = secondsSince(t);
  EXPECT_NE(answer.find("\"outcome\":\"stored\""), std::string::npos) << answer;
  const Lists after = expectedLists({"/Conditions/S5/New"});
  EXPECT_TRUE(eventually([&] { return holds(after); }, std::chrono::seconds(30)));
  EXPECT_EQ(follower.reloads(), 1u);
  EXPECT_EQ(follower.applied(), 1u);
  EXPECT_TRUE(plainRead(cond::kFoldersServiceName).out == after.folders);
  EXPECT_TRUE(server.running()) << server.err();

  std::cout << kFolders << " folders: database made in " << made
            << " s; server start to its banner " << started << " s; a reader's folders list ("
            << folders.out.size() << " bytes) in " << read
            << " s; a new folder's command answered in " << stored << " s; broker "
            << "resident " << residentKiB(deploy.broker->pid()) << " KiB" << std::endl;
}

}  // namespace
