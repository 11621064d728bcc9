// The Node.js client of docs/examples/, written from docs/wire-protocol.md alone, against a real
// server: it lists the folders, reads the run number, and stores a condition with a
// little-endian interval start. Its packages come from `npm ci` in docs/examples (scripts/test
// runs it).
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>

#include "support/ServerFixture.h"

using namespace testing_support;

namespace {

class ExampleTest : public ServerTest {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(kExamples + "node_modules/mqtt")) {
      FAIL() << "docs/examples has no node_modules: run 'npm ci' there (scripts/test does)";
    }
  }
  Result client(const std::vector<std::string>& args) {
    std::vector<std::string> argv{NODE_EXECUTABLE, kExamples + "conditions-client.mjs"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv, broker.env());
  }
  const std::string kExamples = std::string(CONDITIONS_SOURCE_DIR) + "/docs/examples/";
};

TEST_F(ExampleTest, TheDocumentedClientReadsAndSends) {
  conddb({"create", connect()});
  store("/A/b", "<condition name=\"B\"/>");
  startServer();
  Result r = client({"list"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "/\t-\n/A\t-\n/A/b\tB\n");
  r = client({"run-number"});
  EXPECT_EQ(r.out, "3\n") << r.err;

  // 0x01020304: every byte of the interval start differs, so a wrong byte order shows.
  r = client({"update", "16909060", "/New/js", "<condition name=\"FromJs\"/>"});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_TRUE(printed("    NODE:/New/js")) << server->out();
  EXPECT_EQ(objects("/New/js"),
            "(0:16909060000000000-9223372036854775807=<condition name=\"FromJs\"/>)");
  EXPECT_TRUE(eventually(
      [&] { return client({"list"}).out.find("/New/js\tFromJs\n") != std::string::npos; }));

  server->signal(SIGTERM);
  server->wait();
  EXPECT_EQ(client({"list"}).status, 3);
}

}  // namespace
