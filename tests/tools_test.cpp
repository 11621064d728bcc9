// The command-line tools run in-process: what they refuse before touching a database or a
// broker, with which status and message, and what they never print.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

#include "ToolSupport.h"
#include "Tools.h"
#include "conditions/Escape.h"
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
      {"conddb, a mistyped subcommand",
       conddb::run,
       {"lst", c},
       2,
       "unknown subcommand 'lst'; one of: create, upgrade, ls, store, show, copy"},
      {"condctl, a mistyped subcommand",
       condctl::run,
       {"lst"},
       2,
       "unknown subcommand 'lst'; one of: list, watch, run-number, status, update, history, show"},
      {"dimctl, a mistyped subcommand after an option",
       dimctl::run,
       {"--timeout", "1", "servrs"},
       2,
       "unknown subcommand 'servrs'; one of: servers, get, watch, send"},
      {"conddb store with KEY and --start",
       conddb::run,
       {"store", c, "/f", "0", "--start", "1", "--text", "t"},
       2,
       "excludes"},
      {"conddb store without a start",
       conddb::run,
       {"store", c, "/f", "--text", "t"},
       2,
       "give where the object starts with KEY or --key KEY (a key), or --start START"},
      {"conddb store, a negative --start",
       conddb::run,
       {"store", c, "/f", "--start", "-1", "--text", "t"},
       1,
       "--start '-1' is not a whole number from 0 to 9223372036"},
      {"conddb store, --start past the last key",
       conddb::run,
       {"store", c, "/f", "--start", "9223372037", "--text", "t"},
       1,
       "--start '9223372037' is not a whole number from 0 to 9223372036"},
      {"conddb store, --start not a number",
       conddb::run,
       {"store", c, "/f", "--start", "5s", "--text", "t"},
       1,
       "--start '5s' is not a whole number"},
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
       "KEY 'x' is not a 64-bit integer"},
      {"conddb store, negative since",
       conddb::run,
       {"store", c, "/f", "-1", "--text", "t"},
       1,
       "KEY -1 is outside [0, 9223372036854775807)"},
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
      {"conddb store with KEY and --key",
       conddb::run,
       {"store", c, "/f", "0", "--key", "1", "--text", "t"},
       2,
       "excludes"},
      {"conddb store, KEY FOLDER",
       conddb::run,
       {"store", c, "5", "/f", "--text", "t"},
       2,
       "FOLDER '5' is not a folder path and KEY '/f' is one: did you mean CONNECT FOLDER KEY "
       "(conddb store CONNECT /f 5)?"},
      {"conddb store, --key not a number",
       conddb::run,
       {"store", c, "/f", "--key", "5s", "--text", "t"},
       1,
       "--key '5s' is not a 64-bit integer"},
      {"condctl update, a path where the start belongs",
       condctl::run,
       {"update", "/C/a", "/C/b", "--text", "t"},
       2,
       "START '/C/b' is a folder path where a number was expected"},
      {"condctl update, two numbers",
       condctl::run,
       {"update", "5", "6", "--text", "t"},
       2,
       "FOLDER '5' is a number where a folder path was expected"},
      {"condctl update, no start",
       condctl::run,
       {"update", "/C/a", "--text", "t"},
       2,
       "give the start after the folder: condctl update /C/a START, or --start START"},
      {"condctl update, nothing",
       condctl::run,
       {"update", "--text", "t"},
       2,
       "give the folder and the start"},
      {"condctl update, the start twice",
       condctl::run,
       {"update", "/C/a", "5", "--start", "6", "--text", "t"},
       2,
       "the start is given twice, as '5' and as --start 6"},
      {"condctl update, --start not a number",
       condctl::run,
       {"update", "/C/a", "--start", "x", "--text", "t"},
       1,
       "START 'x' is not a 32-bit signed integer"},
      {"condctl show, START FOLDER",
       condctl::run,
       {"show", "100", "/A/B"},
       2,
       "FOLDER '100' is a number where a folder path was expected: did you mean FOLDER START "
       "(condctl show /A/B 100)?"},
      {"condctl show, a number alone",
       condctl::run,
       {"show", "100"},
       2,
       "FOLDER '100' is a number where a folder path was expected: did you mean FOLDER START?"},
      {"condctl show, two paths",
       condctl::run,
       {"show", "/A/B", "/C"},
       2,
       "START '/C' is a folder path where a number was expected: condctl show takes one folder"},
      {"condctl show, START and --start",
       condctl::run,
       {"show", "/A/B", "1", "--start", "2"},
       2,
       "excludes"},
      {"condctl show, a start not a number",
       condctl::run,
       {"show", "/A/B", "x"},
       1,
       "START 'x' is not a 32-bit integer of at least 0"},
      {"condctl show, --key past the last",
       condctl::run,
       {"show", "/A/B", "--key", "9223372036854775807"},
       1,
       "--key '9223372036854775807' is not a key from 0 to 9223372036854775806"},
      {"condctl history, a number for the folder",
       condctl::run,
       {"history", "5"},
       2,
       "FOLDER '5' is a number where a folder path was expected: did you mean FOLDER --from "
       "START?"},
      {"condctl, a hostile folder is escaped",
       condctl::run,
       {"show", "7", "/A\x1b[2J"},
       2,
       "(condctl show /A\\x1b[2J 7)"},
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

TEST_F(ToolsTest, EveryToolPrintsItsVersion) {
  for (const auto& [tool, name] : {std::pair<ToolMain, const char*>{conddb::run, "conddb"},
                                   {condctl::run, "condctl"},
                                   {dimctl::run, "dimctl"}}) {
    const Result r = runTool(tool, name, {"--version"});
    EXPECT_EQ(r.status, 0) << name;
    EXPECT_EQ(r.out, std::string(name) + " " + CONDITIONS_VERSION + "\n");
    EXPECT_EQ(runTool(tool, name, {"--help"}).status, 0) << name;
  }
}

TEST_F(ToolsTest, ConddbStoresShowsAndListsEscaped) {
  const Result created = runTool(conddb::run, "conddb", {"create", connect()});
  ASSERT_EQ(created.status, 0) << created.err;
  EXPECT_EQ(created.out, "created the conditions database 'COND', holding its root folder set /\n");
  const std::string tricky = "line1\nline2\tcol\x1b[2J\\";
  struct Store {
    std::vector<std::string> start;  // KEY, --key K or --start N
    std::string printed;
  };
  const Store stores[] = {
      {{"5"}, "stored in /A/f, channel 0, from start 0.000000005 (key 5)\n"},
      {{"--key", "6500000000"}, "stored in /A/f, channel 0, from start 6.5 (key 6500000000)\n"},
      {{"--start", "7"}, "stored in /A/f, channel 0, from start 7 (key 7000000000)\n"},
  };
  for (const auto& st : stores) {
    std::vector<std::string> args{"store", connect(), "/A/f"};
    args.insert(args.end(), st.start.begin(), st.start.end());
    args.insert(args.end(), {"--text", &st == stores ? tricky : "<condition name=\"S\"/>"});
    const Result r = runTool(conddb::run, "conddb", args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, st.printed);
  }
  const Result ls = runTool(conddb::run, "conddb", {"ls", connect()});
  EXPECT_EQ(ls.out, "/\tfolderset\n/A\tfolderset\n/A/f\tfolder\n");
  const Result show = runTool(conddb::run, "conddb", {"show", connect(), "/A/f"});
  ASSERT_EQ(show.status, 0) << show.err;
  // channel, since, interval start, until, insertion time, text: one line per object, whatever
  // the text holds.
  std::vector<std::string> lines;
  for (std::size_t at = 0, nl; (nl = show.out.find('\n', at)) != std::string::npos; at = nl + 1)
    lines.push_back(show.out.substr(at, nl - at));
  ASSERT_EQ(lines.size(), 3u) << show.out;
  EXPECT_EQ(lines[0].substr(0, 27), "0\t5\t0.000000005\t6500000000\t");
  EXPECT_EQ(lines[0].substr(lines[0].rfind('\t') + 1), "line1\\nline2\\tcol\\x1b[2J\\\\");
  EXPECT_EQ(lines[1].substr(0, 28), "0\t6500000000\t6.5\t7000000000\t");
  EXPECT_EQ(lines[2].substr(0, 35), "0\t7000000000\t7\t9223372036854775807\t");
  EXPECT_EQ(lines[2].substr(lines[2].rfind('\t') + 1), "<condition name=\"S\"/>");
}

// The final count of a copy is what conddb ls lists of the copy, the root included.
TEST_F(ToolsTest, ConddbCopyCountsWhatLsLists) {
  ASSERT_EQ(runTool(conddb::run, "conddb", {"create", connect()}).status, 0);
  for (const char* folder : {"/A/one", "/A/two", "/B/C/three"}) {
    for (const char* start : {"1", "2"}) {
      ASSERT_EQ(runTool(conddb::run, "conddb",
                        {"store", connect(), folder, "--start", start, "--text", "t"})
                    .status,
                0);
    }
  }
  const std::string copy = "sqlite://;schema=" + dir.file("copy.db") + ";dbname=COPY";
  const Result r = runTool(conddb::run, "conddb", {"copy", connect(), copy});
  ASSERT_EQ(r.status, 0) << r.err;
  const Result ls = runTool(conddb::run, "conddb", {"ls", copy});
  const auto listed = std::count(ls.out.begin(), ls.out.end(), '\n');
  EXPECT_EQ(listed, 7);
  EXPECT_EQ(r.out, "copied " + std::to_string(listed) +
                       " nodes (the root / included, as 'conddb ls' lists them) and 6 objects\n");
}

// The copy's progress line, as conddb copy prints it once a second.
TEST_F(ToolsTest, CopyProgressSaysTheTotalThePercentageAndWhatIsLeft) {
  struct {
    std::uint64_t done, total, objects;
    double elapsed;
    const char* line;
  } const cases[] = {
      {1, 4, 0, 2, "1 of 4 nodes (25%), 0 objects, 2.0 s so far, about 6.0 s left"},
      {500000, 1000001, 1200000, 30,
       "500000 of 1000001 nodes (49%), 1200000 objects, 30 s so "
       "far, about 30 s left"},
      {7, 7, 9, 1.25, "7 of 7 nodes (100%), 9 objects, 1.2 s so far, about 0.0 s left"},
      // A writer grew the source after the total was read: the line stays within it.
      {9, 7, 9, 2, "7 of 7 nodes (100%), 9 objects, 2.0 s so far, about 0.0 s left"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tools::copyProgress(c.done, c.total, c.objects, c.elapsed), c.line);
  }
}

// Every form of update and show says the same folder and start, and the answers and refusals
// say a start in both units; run against a real server, in order.
TEST_F(ToolsTest, UpdateAndShowTakeEachFormOfFolderAndStart) {
  Broker broker;
  ASSERT_EQ(runTool(conddb::run, "conddb", {"create", connect()}).status, 0);
  Process server({binDir() + "/conditions_server", connect()}, broker.env());
  ASSERT_TRUE(server.waitForOutput("DIM SERVER: START")) << server.out() << server.err();
  setenv("DIM_BROKER", broker.address().c_str(), 1);
  struct Form {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string out, err;  // err: in what it wrote there
  };
  const Form forms[] = {
      {"update FOLDER START",
       {"update", "/F/a", "1", "--text", "one"},
       0,
       "stored: /F/a from 1 (new folder)\n",
       ""},
      {"update START FOLDER, the older order",
       {"update", "2", "/F/a", "--text", "two"},
       0,
       "stored: /F/a from 2\n",
       ""},
      {"update FOLDER --start",
       {"update", "/F/a", "--start", "3", "--text", "three"},
       0,
       "stored: /F/a from 3\n",
       ""},
      {"update --start FOLDER",
       {"update", "--start", "4", "/F/b", "--text", "four"},
       0,
       "stored: /F/b from 4 (new folder)\n",
       ""},
      {"a refusal says the start and the key",
       {"update", "/F/a", "3", "--text", "other"},
       1,
       "refused: /F/a from 3: cannot store into '/F/a' channel 0 from start 3 (key 3000000000): "
       "its latest object is from start 3 (key 3000000000), and a single-version folder only "
       "grows forward\n",
       ""},
      {"show FOLDER: the latest", {"show", "/F/a"}, 0, "three\n", ""},
      {"show FOLDER START", {"show", "/F/a", "1"}, 0, "one\n", ""},
      {"show FOLDER --start", {"show", "/F/a", "--start", "2"}, 0, "two\n", ""},
      {"show FOLDER --key, inside an interval",
       {"show", "/F/a", "--key", "2999999999"},
       0,
       "two\n",
       ""},
      {"show --start FOLDER", {"show", "--start", "4", "/F/b"}, 0, "four\n", ""},
      {"show before the first object",
       {"show", "/F/b", "--key", "5"},
       1,
       "",
       "no object of channel 0 of /F/b is valid at start 0.000000005 (key 5)"},
      {"history FOLDER --from", {"history", "/F/a", "--from", "2"}, 0, "", ""},
  };
  for (const Form& f : forms) {
    const Result r = runTool(condctl::run, "condctl", f.args);
    EXPECT_EQ(r.status, f.status) << f.name << ": " << r.err;
    EXPECT_NE(r.err.find(f.err), std::string::npos) << f.name << ": " << r.err;
    if (f.args[0] == "history") {
      // From the object valid at start 2 on: starts 2 and 3, each with its key.
      EXPECT_EQ(r.out.substr(0, 13), "2\t2000000000\t") << r.out;
      EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 2) << r.out;
    } else {
      EXPECT_EQ(r.out, f.out) << f.name;
    }
  }
}

// A monitor tells "no server" by the status: 3, as condctl's.
TEST_F(ToolsTest, DimctlServersWithNoLiveServerExits3) {
  Broker broker;
  setenv("DIM_BROKER", broker.address().c_str(), 1);
  const Result r = runTool(dimctl::run, "dimctl", {"servers"});
  EXPECT_EQ(r.status, 3) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("no live server"), std::string::npos) << r.err;
}

}  // namespace

// Text made safe for a terminal, byte by byte: controls (C0, DEL, C1) and bytes that are not
// valid UTF-8 as \xNN, printable UTF-8 as it is.
TEST(EscapeTest, ControlsAndInvalidUtf8AreEscapedPrintableTextIsNot) {
  struct Case {
    const char* name;
    std::string text, escaped;
  };
  const Case cases[] = {
      {"plain", "abc /x.y", "abc /x.y"},
      {"tab newline return", "a\tb\nc\r", "a\\tb\\nc\\r"},
      {"escape and DEL", "\x1b[2J\x7f", "\\x1b[2J\\x7f"},
      {"backslash", "a\\b", "a\\\\b"},
      {"two-byte letter", "\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9"},
      {"C1 control (NEL)", "\xc2\x85", "\\xc2\\x85"},
      {"no-break space", "\xc2\xa0", "\xc2\xa0"},
      {"overlong slash", "\xc0\xaf", "\\xc0\\xaf"},
      {"surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
      {"cut short", "\xe2\x82", "\\xe2\\x82"},
      {"four-byte emoji", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
      {"past U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cond::escaped(c.text), c.escaped) << c.name;
  }
  // Plain text is taken several bytes at a time: each case, and each byte alone, at every place
  // among plain bytes is escaped as it is alone.
  const std::string plain = "ABCDEFGHIJKLMNOPQRSTUVWX";
  for (std::size_t at = 0; at <= 9; ++at) {
    const std::string before = plain.substr(0, at), after = plain.substr(at);
    for (const Case& c : cases) {
      EXPECT_EQ(cond::escaped(before + c.text + after), before + c.escaped + after)
          << c.name << " at " << at;
    }
    for (int b = 0; b < 256; ++b) {
      const std::string alone(1, static_cast<char>(b));
      EXPECT_EQ(cond::escaped(before + alone + after), before + cond::escaped(alone) + after)
          << "byte " << b << " at " << at;
    }
  }
  EXPECT_EQ(cond::escapedMessage("path '/a\\x1b': \x1b"), "path '/a\\x1b': \\x1b");
}
