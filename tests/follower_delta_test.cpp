// What a follower tells its user of each change: a table of changes applied with what they
// changed (or refused), and a follower on a real server telling each new folder without the
// whole lists.
#include <gtest/gtest.h>

#include <mutex>
#include <algorithm>

#include <nlohmann/json.hpp>

#include <conditions/ListFollower.h>
#include "conditions/CommandPayload.h"
#include "conditions/Names.h"
#include "dim/Client.h"
#include "support/ClientSettings.h"
#include "support/ServerFixture.h"

using namespace testing_support;
using cond::ListFollower;

namespace {

std::string joined(const std::vector<std::string>& entries) {
  std::string out;
  for (const auto& e : entries) out += e + '\0';
  return out;
}

}  // namespace

// A table of changes to the lists "/A -, /B b, /C c" at revision r:1: what the lists become and
// what the delta says, or a refusal (the follower then takes the lists again).
TEST(ListFollowerApplyTest, ChangesApplyInPlaceAndTellWhatTheyChanged) {
  using J = nlohmann::json;
  const auto change = [](J added, J changed, J removed, const std::string& follows = "r:1") {
    return J{{"revision", "r:2"},
             {"follows", follows},
             {"added", added},
             {"changed", changed},
             {"removed", removed}}
        .dump();
  };
  const J none = J::array();
  struct Case {
    const char* name;
    std::string json;
    bool applies;
    std::string folders, conditions;  // after it, "|" for each NUL
    std::string delta;                // "+added ~changed -removed"
  };
  const Case cases[] = {
      {"an added folder in the middle",
       change({{{"at", 1}, {"folder", "/Aa"}, {"condition", "x"}}}, none, none), true,
       "/A|/Aa|/B|/C|", "-|x|b|c|", "+/Aa "},
      {"removed, added and changed at once",
       change({{{"at", 0}, {"folder", "/0"}, {"condition", "z"}}},
              {{{"at", 2}, {"folder", "/C"}, {"condition", "cc"}}},
              {{{"at", 1}, {"folder", "/B"}}}),
       true, "/0|/A|/C|", "z|-|cc|", "+/0 ~/C -/B "},
      {"two removed, given first to last",
       change(none, none, {{{"at", 0}, {"folder", "/A"}}, {{"at", 2}, {"folder", "/C"}}}), true,
       "/B|", "b|", "-/C -/A "},
      {"added at the end", change({{{"at", 3}, {"folder", "/D"}, {"condition", "d"}}}, none, none),
       true, "/A|/B|/C|/D|", "-|b|c|d|", "+/D "},
      {"follows another revision", change(none, none, none, "r:0"), false, "", "", ""},
      {"removes another folder than listed there",
       change(none, none, {{{"at", 1}, {"folder", "/C"}}}), false, "", "", ""},
      {"renames another folder than listed there",
       change(none, {{{"at", 0}, {"folder", "/B"}, {"condition", "q"}}}, none), false, "", "", ""},
      {"adds past the end", change({{{"at", 5}, {"folder", "/E"}, {"condition", "e"}}}, none, none),
       false, "", "", ""},
      {"adds an entry holding a NUL",
       change({{{"at", 0}, {"folder", std::string("/\0X", 3)}, {"condition", "e"}}}, none, none),
       false, "", "", ""},
      {"a place that is no number",
       change({{{"at", "1"}, {"folder", "/E"}, {"condition", "e"}}}, none, none), false, "", "",
       ""},
      {"no list of added entries", J{{"revision", "r:2"}, {"follows", "r:1"}}.dump(), false, "", "",
       ""},
  };
  const auto shown = [](const std::string& bytes) {
    std::string out = bytes;
    std::replace(out.begin(), out.end(), '\0', '|');
    return out;
  };
  for (const Case& c : cases) {
    std::string folders = joined({"/A", "/B", "/C"}), conditions = joined({"-", "b", "c"});
    cond::ListMarks marks;
    marks.build(folders, conditions);
    ListFollower::Delta delta{false, {}, {}, {}};
    const bool applied = ListFollower::apply(c.json, ListFollower::Revision{"r", 1}, folders,
                                             conditions, marks, &delta);
    ASSERT_EQ(applied, c.applies) << c.name;
    if (!applied) continue;
    EXPECT_EQ(shown(folders), c.folders) << c.name;
    EXPECT_EQ(shown(conditions), c.conditions) << c.name;
    std::string told;
    for (const auto& f : delta.added) told += "+" + f + " ";
    for (const auto& f : delta.changed) told += "~" + f + " ";
    for (const auto& f : delta.removed) told += "-" + f + " ";
    EXPECT_EQ(told, c.delta) << c.name;
  }
}

// On a real server: the first call hands the lists whole, each new folder after it comes as its
// entry in the delta, and the lists handed over are the ones the server publishes.
class FollowerDeltaTest : public ServerTest {};

TEST_F(FollowerDeltaTest, EachNewFolderIsToldByItsDelta) {
  conddb({"create", connect()});
  store("/A/x", "<condition name=\"x\"/>");
  startServer();
  dim::Client client(settingsOf(broker));
  std::mutex m;
  std::vector<ListFollower::Delta> deltas;
  std::string folders;
  ListFollower follower(
      client,
      [&](const std::string& f, const std::string&, const ListFollower::Delta& d) {
        std::lock_guard lock(m);
        deltas.push_back(d);
        folders = f;
      },
      cond::kServerName);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(m);
    return !deltas.empty();
  }));
  for (int i = 0; i < 3; ++i) {
    client.call(
        cond::kCommandName,
        cond::encodeCommandPayload({1, "/N/f" + std::to_string(i), "<condition name=\"n\"/>"}),
        std::chrono::seconds(20));
  }
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(m);
    return folders.find(std::string("/N/f2\0", 6)) != std::string::npos;
  }));
  std::lock_guard lock(m);
  EXPECT_TRUE(deltas.front().whole);
  std::vector<std::string> added;
  for (std::size_t i = 1; i < deltas.size(); ++i) {
    EXPECT_FALSE(deltas[i].whole) << i;
    EXPECT_TRUE(deltas[i].changed.empty() && deltas[i].removed.empty()) << i;
    added.insert(added.end(), deltas[i].added.begin(), deltas[i].added.end());
  }
  // A new folder's parent is a folder set the lists name too.
  EXPECT_EQ(added, (std::vector<std::string>{"/N", "/N/f0", "/N/f1", "/N/f2"}));
  EXPECT_EQ(follower.reloads(), 1u);
}
