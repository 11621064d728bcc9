// The Node.js client of docs/examples/, written from docs/wire-protocol.md alone, against a real
// server: it lists the folders, reads the run number, and stores a condition with a
// little-endian interval start, telling by the server's answer and its exit status what became
// of each update. Its packages come from `npm ci` in docs/examples (scripts/test runs it).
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
  // A list of brokers whose first is dead: the first that answers is used.
  Env twoBrokers = broker.env();
  twoBrokers["DIM_BROKER"] =
      "127.0.0.1:" + std::to_string(freePort()) + ",mqtt://" + broker.address() + "/";
  r = run({NODE_EXECUTABLE, kExamples + "conditions-client.mjs", "run-number"}, twoBrokers);
  EXPECT_EQ(r.out, "3\n") << r.err;

  // 0x01020304: every byte of the interval start differs, so a wrong byte order shows.
  struct Case {
    const char* name;
    const char* start;
    const char* text;
    int status;
    std::string out;  // the beginning of what it prints
  };
  const Case cases[] = {
      {"new folder", "16909060", "<condition name=\"FromJs\"/>", 0,
       "stored: /New/js from 16909060 (new folder)\n"},
      {"identical resend", "16909060", "<condition name=\"FromJs\"/>", 0,
       "already stored: /New/js from 16909060\n"},
      {"start going back", "5", "back", 1,
       "refused: /New/js from 5: cannot store into '/New/js' channel 0 from start 5 (key "
       "5000000000): its latest object is from start 16909060 (key 16909060000000000)"},
  };
  for (const Case& c : cases) {
    r = client({"update", c.start, "/New/js", c.text});
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.out << r.err;
    EXPECT_EQ(r.out.substr(0, c.out.size()), c.out) << c.name << ": " << r.err;
  }
  EXPECT_EQ(objects("/New/js"),
            "(0:16909060000000000-9223372036854775807=<condition name=\"FromJs\"/>)");
  // Answered after the lists that hold the new folder went out.
  EXPECT_NE(client({"list"}).out.find("/New/js\tFromJs\n"), std::string::npos);

  // A server that does not answer in time: sent, perhaps stored later, exit status 4.
  server->signal(SIGSTOP);
  r = client({"update", "16909061", "/New/js", "late", "--timeout", "1"});
  server->signal(SIGCONT);
  EXPECT_EQ(r.status, 4) << r.out << r.err;
  EXPECT_NE(r.err.find("was sent and may still be stored"), std::string::npos) << r.err;
  EXPECT_TRUE(eventually([&] { return objects("/New/js").find("=late)") != std::string::npos; }))
      << objects("/New/js");

  server->signal(SIGTERM);
  server->wait();
  EXPECT_EQ(client({"list"}).status, 3);
}

}  // namespace
