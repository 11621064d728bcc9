// What a backend keeps of the folders' fields across walks (FieldRuns) and of the node ids it read
// (NodeIds), against a plain map of every id added: ids mostly in order, some late, below ids
// already added, wherever they fall (before every run, inside one, at either end, next to a span).
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <string>

#include "NodeCache.h"

namespace {

using cool::detail::FieldRuns;
using cool::detail::Interner;
using cool::detail::NodeIds;

// The fields of one folder as the model holds them: "name:type,...".
std::string fieldsOf(const cool::FolderSpecification& spec) {
  std::string out;
  const cool::RecordSpecification& fields = spec.payloadSpecification();
  for (std::size_t i = 0; i < fields.size(); ++i) {
    out += fields[i].name + ":" + std::to_string(fields[i].type) + ",";
  }
  return out;
}

TEST(FieldRunsTest, FoldersAddedLateKeepTheirFieldsAndTheirNeighboursTheirs) {
  const std::vector<std::vector<std::pair<std::string, cool::StorageType::TypeId>>> lists = {
      {},
      {{"data", cool::StorageType::String16M}},
      {{"n", cool::StorageType::Int32}},
      {{"a", cool::StorageType::Double}, {"b", cool::StorageType::Bool}}};
  for (unsigned seed = 1; seed <= 40; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 random(seed);
    FieldRuns runs;
    NodeIds ids;
    Interner interner;
    std::map<std::int64_t, std::size_t> model;  // folder id -> its list
    std::set<std::int64_t> added;
    std::vector<std::int64_t> skipped;  // ids passed over, some added late
    auto add = [&](std::int64_t id) {
      const std::size_t list = random() % 3 == 0 ? random() % lists.size() : 1;
      runs.startFolder(id);
      for (const auto& [name, type] : lists[list]) runs.addField(name, type);
      runs.endFolder();
      ids.add(id);
      model[id] = list;
      added.insert(id);
    };
    std::int64_t next = 1 + random() % 5;
    for (int step = 0; step < 300; ++step) {
      if (random() % 4 == 0) skipped.push_back(next++);  // a gap: another writer's id
      if (random() % 5 == 0 && !skipped.empty()) {
        const std::size_t k = random() % skipped.size();
        add(skipped[k]);  // committed late
        skipped.erase(skipped.begin() + static_cast<std::ptrdiff_t>(k));
      } else {
        add(next++);
      }
    }
    for (std::int64_t id = 0; id <= next; ++id) {
      ASSERT_EQ(ids.holds(id), added.count(id) == 1) << id;
    }
    for (const auto& [id, list] : model) {
      std::string expected;
      for (const auto& [name, type] : lists[list]) {
        expected += name + ":" + std::to_string(type) + ",";
      }
      ASSERT_EQ(fieldsOf(*runs.spec(id, cool::FolderVersioning::SINGLE_VERSION, interner)),
                expected)
          << id;
    }
    EXPECT_LE(ids.spans(), skipped.size() + 1);
  }
}

}  // namespace
