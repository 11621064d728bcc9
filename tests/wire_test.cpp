// The wire library's rules beside the database layer's: a client refuses what the store would.
#include <gtest/gtest.h>

#include <string>

#include "conditions/FolderPath.h"
#include "conditions/WireError.h"
#include "cool/Exception.h"
#include "cool/IDatabase.h"

namespace {

// What a rule says of path: "ok", or its message.
template <typename Check>
std::string verdict(Check check, const std::string& path) {
  try {
    check(path);
    return "ok";
  } catch (const std::exception& e) {
    return e.what();
  }
}

// The database layer stands in for a library of its own and keeps its own rule: both must take
// the same paths and refuse the others in the same words.
TEST(FolderPathTest, TheWireAndTheDatabaseTakeAndRefuseTheSamePathsAlike) {
  const std::string paths[] = {
      "/",
      "/a",
      "/a/b",
      "/Conditions/Alignment.xml",
      "/a.b/c-d/e_f/G9",
      "/...",
      "/a/..b",
      "",
      "a",
      "a/b",
      "//",
      "/a/",
      "/a//b",
      "/.",
      "/..",
      "/a/./b",
      "/a/../b",
      "/a/b/..",
      "/a b",
      "/a;drop",
      "/a\nb",
      "/a\\b",
      "/caf\xc3\xa9",
      "/a\x7f",
      std::string("/a\0b", 4),
      "/a/b\x1b[31m",
      "/%2e%2e",
      "\\/a",
      " /a",
      "/a ",
  };
  for (const std::string& path : paths) {
    const std::string wire = verdict([](const std::string& p) { cond::checkFolderPath(p); }, path);
    const std::string database = verdict([](const std::string& p) { cool::validatePath(p); }, path);
    EXPECT_EQ(wire, database) << "path of " << path.size() << " bytes";
    EXPECT_EQ(wire == "ok", !cond::folderPathFault(path).has_value()) << wire;
  }
  EXPECT_THROW(cond::checkFolderPath("/a b"), cond::WireError);
}

}  // namespace
