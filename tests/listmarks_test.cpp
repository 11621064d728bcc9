// The list follower's marks (where every thousandth entry starts) kept through changes: random
// changes of several entries each, at every place of lists of thousands of entries, applied with
// the marks kept from one change to the next, give the lists a model of them gives.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "conditions/ListFollower.h"

namespace {

using Entries = std::vector<std::pair<std::string, std::string>>;

std::pair<std::string, std::string> lists(const Entries& entries) {
  std::pair<std::string, std::string> out;
  for (const auto& [folder, condition] : entries) {
    out.first += folder + '\0';
    out.second += condition + '\0';
  }
  return out;
}

TEST(ListMarksTest, RandomChangesKeepTheMarksTrue) {
  std::mt19937 random(20270104);
  const auto below = [&](std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(random);
  };
  int made = 0;
  const auto name = [&](const char* what) { return std::string(what) + std::to_string(made++); };
  Entries model;
  for (int i = 0; i < 5000; ++i) model.emplace_back("/F" + name(""), below(3) ? name("C") : "-");
  auto [folders, conditions] = lists(model);
  cond::ListMarks marks;
  marks.build(folders, conditions);
  for (int step = 1; step <= 400; ++step) {
    nlohmann::json removed = nlohmann::json::array(), added = nlohmann::json::array(),
                   changed = nlohmann::json::array();
    // Removed by their places before the change, a few at random (the last ones too).
    std::vector<bool> gone(model.size(), false);
    for (std::size_t k = below(6); k > 0 && model.size() > 10; --k) {
      const std::size_t at = step % 7 == 0 ? model.size() - 1 - below(3) : below(model.size());
      if (gone[at]) continue;
      gone[at] = true;
      removed.push_back({{"at", at}, {"folder", model[at].first}});
    }
    Entries next;
    for (std::size_t i = 0; i < model.size(); ++i) {
      if (!gone[i]) next.push_back(model[i]);
    }
    // Added by their places after it, ascending; some change runs add many at one place.
    std::vector<bool> fresh(next.size(), false);
    const std::size_t adds = step % 50 == 0 ? 600 : below(8);
    const std::size_t place = below(next.size() + 1);
    for (std::size_t k = 0; k < adds; ++k) {
      const std::size_t at = step % 50 == 0 ? place : below(next.size() + 1);
      next.insert(next.begin() + static_cast<long>(at), {"/N" + name(""), name("A")});
      fresh.insert(fresh.begin() + static_cast<long>(at), true);
    }
    for (std::size_t i = 0; i < next.size(); ++i) {
      if (fresh[i])
        added.push_back({{"at", i}, {"folder", next[i].first}, {"condition", next[i].second}});
    }
    // New names, longer and shorter, of entries that were there.
    for (std::size_t k = below(5); k > 0; --k) {
      const std::size_t at = below(next.size());
      if (fresh[at]) continue;
      next[at].second = below(2) ? name("Renamed-and-longer-") : "-";
      changed.push_back({{"at", at}, {"folder", next[at].first}, {"condition", next[at].second}});
    }
    const nlohmann::json change{{"revision", "r:" + std::to_string(step + 1)},
                                {"follows", "r:" + std::to_string(step)},
                                {"added", added},
                                {"changed", changed},
                                {"removed", removed}};
    ASSERT_TRUE(cond::ListFollower::apply(change.dump(), {"r", static_cast<std::uint64_t>(step)},
                                          folders, conditions, marks))
        << "step " << step;
    model = next;
    const auto expected = lists(model);
    ASSERT_EQ(folders, expected.first) << "step " << step;
    ASSERT_EQ(conditions, expected.second) << "step " << step;
  }
  // A change that names an entry past the end, or another than the one there, does not fit.
  const std::vector<std::string> bad{
      R"({"revision":"r:402","follows":"r:401","added":[{"at":)" +
          std::to_string(model.size() + 1) +
          R"(,"folder":"/x","condition":"-"}],"changed":[],"removed":[]})",
      R"({"revision":"r:402","follows":"r:401","added":[],"changed":[],)"
      R"("removed":[{"at":3,"folder":"/not-there"}]})"};
  for (const std::string& json : bad) {
    std::string f = folders, c = conditions;
    cond::ListMarks m = marks;
    EXPECT_FALSE(cond::ListFollower::apply(json, {"r", 401}, f, c, m)) << json;
  }
}

}  // namespace
