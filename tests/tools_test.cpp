// The command-line tools run in-process: what they refuse before touching a database or a
// broker, with which status and message, and what they never print.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "Tools.h"
#include "support/Support.h"

using namespace testing_support;

namespace {

class ToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Any case that would reach for a broker finds none, at once.
    setenv("DIM_BROKER", ("127.0.0.1:" + std::to_string(freePort())).c_str(), 1);
    writeFile(dir.file("big"), std::string(16777216, 'x'));
    writeFile(dir.file("small"), "<condition name=\"S\"/>");
  }
  std::string connect() const { return "sqlite://;schema=" + dir.file("cond.db") + ";dbname=COND"; }
  TempDir dir;
};

struct Case {
  const char* name;
  ToolMain tool;
  std::vector<std::string> args;
  int status;
  std::string message;  // in what the tool wrote to stderr
};

TEST_F(ToolsTest, BadUsageAndBadInputAreRefusedWithTheirStatusAndMessage) {
  const std::string c = connect();
  const std::string longPath = "/" + std::string(511, 'a');
  const Case cases[] = {
      {"conddb without a subcommand", conddb::run, {}, 2, "A subcommand is required"},
      {"conddb store without text",
       conddb::run,
       {"store", c, "/f", "0"},
       2,
       "give the payload with --text TEXT or --file PATH"},
      {"conddb store with text and file",
       conddb::run,
       {"store", c, "/f", "0", "--text", "t", "--file", dir.file("small")},
       2,
       "--text excludes --file"},
      {"conddb store, since not a number",
       conddb::run,
       {"store", c, "/f", "x", "--text", "t"},
       1,
       "SINCE 'x' is not a 64-bit integer"},
      {"conddb store, negative since",
       conddb::run,
       {"store", c, "/f", "-1", "--text", "t"},
       1,
       "SINCE -1 is outside [0, 9223372036854775807)"},
      {"conddb store, a directory",
       conddb::run,
       {"store", c, "/f", "0", "--file", dir.path()},
       1,
       "is a directory, not a file"},
      {"conddb store, a device",
       conddb::run,
       {"store", c, "/f", "0", "--file", "/dev/zero"},
       1,
       "'/dev/zero' is not a regular file"},
      {"conddb store, a missing file",
       conddb::run,
       {"store", c, "/f", "0", "--file", dir.file("none")},
       1,
       "No such file or directory"},
      {"conddb store, over the limit",
       conddb::run,
       {"store", c, "/f", "0", "--file", dir.file("big")},
       1,
       "holds more than 16777215 bytes"},
      {"conddb ls, no database", conddb::run, {"ls", c}, 1, "does not exist"},
      {"conddb, a host with a password",
       conddb::run,
       {"create", "sqlite://user:secret@dbhost;schema=" + dir.file("x.db") + ";dbname=X"},
       1,
       "sqlite takes no host"},
      {"condctl without a subcommand", condctl::run, {}, 2, "A subcommand is required"},
      {"condctl update without text",
       condctl::run,
       {"update", "1", "/C/a"},
       2,
       "give the text with --text TEXT or --file PATH"},
      {"condctl update, start not a number",
       condctl::run,
       {"update", "x", "/C/a", "--text", "t"},
       1,
       "START 'x' is not a 32-bit signed integer"},
      {"condctl update, start over 32 bits",
       condctl::run,
       {"update", "2147483648", "/C/a", "--text", "t"},
       1,
       "START '2147483648' is not a 32-bit signed integer"},
      {"condctl update, negative start",
       condctl::run,
       {"update", "-1", "/C/a", "--text", "t"},
       1,
       "gives a negative validity key"},
      {"condctl update, dot-dot",
       condctl::run,
       {"update", "1", "/C/../a", "--text", "t"},
       1,
       "invalid node path '/C/../a'"},
      {"condctl update, path over 511 bytes",
       condctl::run,
       {"update", "1", longPath, "--text", "t"},
       1,
       "at most 511 fit"},
      {"condctl update, a directory",
       condctl::run,
       {"update", "1", "/C/a", "--file", dir.path()},
       1,
       "is a directory, not a file"},
      {"condctl update, over the limit",
       condctl::run,
       {"update", "1", "/C/a", "--file", dir.file("big")},
       1,
       "holds more than 16777215 bytes"},
      {"dimctl watch, negative count",
       dimctl::run,
       {"watch", "S", "--count", "-5"},
       2,
       "--count: must be greater than 0"},
      {"dimctl watch, zero count",
       dimctl::run,
       {"watch", "S", "--count", "0"},
       2,
       "--count: must be greater than 0"},
      {"dimctl, negative timeout",
       dimctl::run,
       {"--timeout", "-1", "get", "S"},
       2,
       "--timeout: must be greater than 0"},
      {"dimctl send without payload",
       dimctl::run,
       {"send", "C"},
       2,
       "give the payload with exactly one of --file, --hex, --text"},
      {"dimctl send, odd hex",
       dimctl::run,
       {"send", "C", "--hex", "abc"},
       1,
       "--hex: an odd number of digits"},
      {"dimctl send, a device",
       dimctl::run,
       {"send", "C", "--file", "/dev/zero"},
       1,
       "'/dev/zero' is not a regular file"},
  };
  for (const auto& t : cases) {
    const Result r = runTool(t.tool, "tool", t.args);
    EXPECT_EQ(r.status, t.status) << t.name << ": " << r.err;
    EXPECT_NE(r.err.find(t.message), std::string::npos) << t.name << ": " << r.err;
    EXPECT_EQ(r.err.find("secret"), std::string::npos) << t.name << ": " << r.err;
    EXPECT_EQ(r.out, "") << t.name;
  }
  EXPECT_FALSE(std::ifstream(dir.file("cond.db")).good()) << "a refusal created the database";
}

TEST_F(ToolsTest, ABadSettingIsNamed) {
  setenv("COOL_BUSY_TIMEOUT_MS", "soon", 1);
  const Result r = runTool(conddb::run, "conddb", {"create", connect()});
  unsetenv("COOL_BUSY_TIMEOUT_MS");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("COOL_BUSY_TIMEOUT_MS='soon' is not a number of milliseconds"),
            std::string::npos)
      << r.err;
}

TEST_F(ToolsTest, ConddbStoresShowsAndListsEscaped) {
  ASSERT_EQ(runTool(conddb::run, "conddb", {"create", connect()}).status, 0);
  const std::string tricky = "line1\nline2\tcol\x1b[2J\\";
  ASSERT_EQ(
      runTool(conddb::run, "conddb", {"store", connect(), "/A/f", "5", "--text", tricky}).status,
      0);
  ASSERT_EQ(
      runTool(conddb::run, "conddb", {"store", connect(), "/A/f", "7", "--file", dir.file("small")})
          .status,
      0);
  const Result ls = runTool(conddb::run, "conddb", {"ls", connect()});
  EXPECT_EQ(ls.out, "/\tfolderset\n/A\tfolderset\n/A/f\tfolder\n");
  const Result show = runTool(conddb::run, "conddb", {"show", connect(), "/A/f"});
  ASSERT_EQ(show.status, 0) << show.err;
  // channel, since, until, insertion time, text: one line per object, whatever the text holds.
  std::vector<std::string> lines;
  for (std::size_t at = 0, nl; (nl = show.out.find('\n', at)) != std::string::npos; at = nl + 1)
    lines.push_back(show.out.substr(at, nl - at));
  ASSERT_EQ(lines.size(), 2u) << show.out;
  EXPECT_EQ(lines[0].substr(0, 6), "0\t5\t7\t");
  EXPECT_EQ(lines[0].substr(lines[0].rfind('\t') + 1), "line1\\nline2\\tcol\\x1b[2J\\\\");
  EXPECT_EQ(lines[1].substr(lines[1].rfind('\t') + 1), "<condition name=\"S\"/>");
}

}  // namespace
