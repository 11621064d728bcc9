// conditions_server end to end: a database made with conddb, a private broker, the server
// process, and outside MQTT clients reading the exact bytes it publishes.
#include <gtest/gtest.h>

#include <signal.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cctype>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "dim/Client.h"
#include "support/ServerFixture.h"

using namespace testing_support;

namespace {

// Runs each TEST_P below once on SQLite and once on PostgreSQL, with the backend's name as the
// suffix. A TEST_F runs once, so a rule that both backends must keep belongs in a TEST_P.
INSTANTIATE_TEST_SUITE_P(Backends, ServerOnBackendsTest,
                         ::testing::Values(BackendKind::sqlite, BackendKind::postgresql),
                         [](const auto& info) { return backendName(info.param); });

TEST_F(ServerTest, UsageErrorEchoesTheInvocationNameAndOpensNothing) {
  // The detour through "/../bin/" makes the path differ from its shortest form, so the usage line
  // matches only if the program prints its name exactly as it was given.
  const std::string argv0 = binDir() + "/../bin/conditions_server";
  // One argument too few, then one too many: both end in the same usage line, on standard output
  // and not on standard error.
  for (const auto& args :
       std::vector<std::vector<std::string>>{{argv0}, {argv0, connect(), "extra"}}) {
    const Result r = run(args, broker.env());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "usage: " + argv0 + " <connection string>\n");
    EXPECT_EQ(r.err, "");
  }
  // The presence record is a retained message; finding none within a second shows that neither run
  // left itself announced at the broker.
  EXPECT_FALSE(retained(broker, "dim/servers/COND_DB_INTERFACE", 1s).has_value());
}

// --help and --version on the server and every tool: status 0, the project version.
TEST_F(ServerTest, EveryProgramHasHelpAndVersion) {
  for (const std::string program : {"conditions_server", "conddb", "condctl", "dimctl"}) {
    // Neither a connection string nor broker settings are handed over, so both options have to be
    // answered without them.
    const Result version = run({binDir() + "/" + program, "--version"});
    EXPECT_EQ(version.status, 0) << program;
    EXPECT_EQ(version.out, program + " " + CONDITIONS_VERSION + "\n");
    const Result help = run({binDir() + "/" + program, "--help"});
    EXPECT_EQ(help.status, 0) << program;
    EXPECT_NE(help.out.find("--version"), std::string::npos) << program << ": " << help.out;
    EXPECT_EQ(help.err, "") << program;
  }
  EXPECT_NE(run({binDir() + "/conditions_server", "--help"}).out.find("DIM_BROKER_PASSWORD_FILE"),
            std::string::npos);
}

// The broker settings are refused, with the reason, before the database is listed (a large one
// takes minutes).
TEST_F(ServerTest, AnUnusablePasswordFileIsRefusedWithWhyBeforeTheListing) {
  // The database exists, so a server that listed first would have something to print; the empty
  // output below therefore proves the order of the two steps.
  conddb({"create", connect()});
  // A missing file, and a path that exists but is a directory: the second shows that existence
  // alone is not enough, and each gets its own reason.
  const struct {
    std::string file;
    const char* why;
  } cases[] = {{dir.file("none"), "cannot be read: No such file or directory"},
               {dir.path(), "cannot be read: it is a directory, not a file"}};
  for (const auto& c : cases) {
    Env env = broker.env();
    env["DIM_BROKER_USERNAME"] = "conditions_server";
    env["DIM_BROKER_PASSWORD_FILE"] = c.file;
    const Result r = run({binDir() + "/conditions_server", connect()}, env);
    EXPECT_EQ(r.status, 1) << c.file;
    EXPECT_EQ(r.out, "") << c.file;  // no "Conditions DB:" listing
    EXPECT_EQ(r.err, "DIM_BROKER_PASSWORD_FILE='" + c.file + "' " + c.why + "\n");
  }
}

// SIGTERM in the middle of a stream of commands: the server ends the one in hand, clears its
// presence record, closes the database (no -wal, no -shm left) and exits 0 with one line; every
// command the broker acknowledged to its sender is stored, by this run or by the next one, which
// finds the rest queued. A sentinel sent last says when the next run has handled them all.
TEST_F(ServerTest, SigtermDuringABurstLosesNoAcknowledgedCommandAndLeavesNoWal) {
  conddb({"create", connect()});
  Process& p = startServer();
  dim::Settings settings;
  settings.host = "127.0.0.1";
  settings.port = broker.port();
  // The sender thread writes the count while the test reads it, hence the atomics. The loop looks
  // at done only between two sends, so after join() the count covers each send that returned.
  std::atomic<int> acknowledged = 0;
  std::atomic<bool> done = false;
  std::string failure;
  std::thread sender([&] {
    try {
      dim::Client client(settings);
      // The number i is the interval start and also picks the folder, so starts in one folder rise
      // in steps of ten: command 23 goes to /burst/f3, after 3 and 13. A single-version folder
      // would refuse a start that went back.
      for (int i = 0; !done; ++i) {
        client.send("COND_DB_COMMAND",
                    cond::encodeCommandPayload(
                        {i, "/burst/f" + std::to_string(i % 10), "<condition name=\"B\"/>"}),
                    false);
        ++acknowledged;  // the broker holds it: it must not be lost
      }
    } catch (const std::exception& e) {
      failure = e.what();
    }
  });
  // Thirty updates under way put the signal in the middle of the stream and not into the start-up,
  // whose stop line reads differently.
  const bool busy = printed("... updating condition", 30);
  p.signal(SIGTERM);
  const auto status = p.wait(30s);
  // Read after the process has ended, so whatever is acknowledged beyond this number was accepted
  // by the broker with no server running.
  const int atStop = acknowledged;
  ASSERT_TRUE(busy) << p.out();
  ASSERT_EQ(status, 0) << p.out() << p.err();
  // Still sent while no server runs: the broker queues them in the server's session.
  EXPECT_TRUE(eventually([&] { return acknowledged > atStop + 20; })) << failure;
  done = true;
  sender.join();
  ASSERT_EQ(failure, "");
  const std::string out = p.out();
  EXPECT_EQ(count(out, "DIM SERVER: STOP"), 1u) << out;
  // Nothing may follow the STOP line; any later output would make ends_with fail.
  EXPECT_TRUE(out.ends_with("\nCONDITIONS DB INTERFACE ... DIM SERVER: STOP (SIGTERM)\n")) << out;
  EXPECT_EQ(p.err().find("raised"), std::string::npos) << p.err();
  for (const char* left : {"cond.db-wal", "cond.db-shm"}) {
    EXPECT_FALSE(std::ifstream(dir.file(left)).good()) << left << " is left";
  }
  EXPECT_FALSE(retained(broker, "dim/servers/COND_DB_INTERFACE", 1s).has_value());

  startServer();
  update(0, "/sentinel", "<condition name=\"S\"/>");
  ASSERT_TRUE(eventually([&] { return objects("/sentinel") != ""; }, 60s)) << server->out();
  std::set<std::string> stored;
  std::istringstream rows(allObjects());
  for (std::string row; std::getline(rows, row);) stored.insert(row);
  for (int i = 0; i < acknowledged; ++i) {
    // A row is the path and the start as a key, which is the start times 1000000000: command 12
    // must appear as "/burst/f2 12000000000".
    const std::string row =
        "/burst/f" + std::to_string(i % 10) + " " + std::to_string(i * 1000000000LL);
    ASSERT_EQ(stored.count(row), 1u) << "command " << i << " of " << acknowledged << " is lost";
  }
  // The equal size shows that nothing else was stored, such as a command sent but never counted.
  EXPECT_EQ(stored.size(), static_cast<std::size_t>(acknowledged) + 1);  // and the sentinel
}

// A stop before the server serves (here a standby waiting for the live one) ends it at once:
// it has handled and published nothing, and the live server is untouched.
TEST_F(ServerTest, SigtermBeforeTheStartEndsAStandbyAtOnce) {
  conddb({"create", connect()});
  startServer();
  Env env = broker.env();
  // With this set, the second server waits for the live one instead of serving.
  env["DIM_STANDBY"] = "1";
  Process standby({binDir() + "/conditions_server", connect()}, env);
  // The signal has to wait for this line; sent earlier, it could reach the process before it
  // stands by.
  ASSERT_TRUE(standby.waitForOutput("stands by for the live one"))
      << standby.out() << standby.err();
  standby.signal(SIGTERM);
  EXPECT_EQ(standby.wait(10s), 0);
  EXPECT_TRUE(standby.out().ends_with(
      "\nCONDITIONS DB INTERFACE ... DIM SERVER: STOP (SIGTERM, during the start-up)\n"))
      << standby.out();
  // The run number still comes back, so the live server goes on serving after the standby has
  // gone.
  EXPECT_EQ(run({binDir() + "/condctl", "run-number"}, broker.env()).out, "3\n");
}

TEST_F(ServerTest, ADatabaseThatCannotBeOpenedEndsStartUpWithItsMessage) {
  // No "conddb create" has run, so connect() names a database that is not there; the second string
  // lacks the schema= part.
  for (const std::string& cs : {connect(), std::string("sqlite://;dbname=COND"), std::string("")}) {
    const Result r = run({binDir() + "/conditions_server", cs}, broker.env());
    EXPECT_EQ(r.status, 1) << cs;
    EXPECT_EQ(r.out, "") << cs;
    // One newline means a message of one line. The word "terminate", which the C++ runtime prints
    // for an uncaught exception, would show that the error had escaped.
    EXPECT_EQ(count(r.err, "\n"), 1u) << r.err;
    EXPECT_EQ(r.err.find("terminate"), std::string::npos) << r.err;
  }
  // With no broker settings passed, the complaint is still about the missing database.
  EXPECT_NE(run({binDir() + "/conditions_server", connect()}).err.find("does not exist"),
            std::string::npos);
  EXPECT_FALSE(retained(broker, "dim/servers/COND_DB_INTERFACE", 1s).has_value());
  EXPECT_FALSE(retained(broker, "dim/services/RUN_NB_SERVICE", 1s).has_value());
}

TEST_F(ServerTest, ABrokerThatCannotBeReachedEndsStartUpAfterTheFirstSnapshot) {
  conddb({"create", connect()});
  const Result r = run({binDir() + "/conditions_server", connect()},
                       {{"DIM_BROKER", "127.0.0.1:" + std::to_string(freePort())}});
  EXPECT_EQ(r.status, 1);
  // The root has been listed but no START line follows: the broker is first contacted after the
  // snapshot. A setting that cannot be used, such as the password file above, is refused before
  // it.
  EXPECT_EQ(r.out, "Conditions DB: \n    NODE:/\n");
  EXPECT_NE(r.err.find("cannot reach the broker"), std::string::npos) << r.err;
}

// Stores texts that probe the name rule, then checks one snapshot on the console, in the services
// and in condctl's table. Position carries the meaning: entry i of the names belongs to entry i of
// the folders.
TEST_P(ServerOnBackendsTest, SnapshotListsEveryNodeWithItsConditionName) {
  conddb({"create", connect()});
  struct Case {
    const char* path;
    const char* text;  // nullptr: an empty folder
  };
  // The first exact marker counts, and a name without a closing quote runs to the end of the text.
  // Another case, a second blank or single quotes make no marker. The last three paths test which
  // nodes the lists leave out.
  const Case cases[] = {
      {"/A/plain", "<condition name=\"Plain\" />"},
      {"/A/two", "x<condition name=\"First\"/><condition name=\"Second\"/>"},
      {"/A/open", "<condition name=\"runs to the end"},
      {"/A/empty", "<condition name=\"\"/>"},
      {"/A/dash", "<condition name=\"-\"/>"},
      {"/A/none", "no marker here"},
      {"/A/case", "<Condition name=\"No\"/>"},
      {"/A/blanks", "<condition  name=\"No\"/>"},
      {"/A/single", "<condition name='No'/>"},
      {"/A/nothing", nullptr},
      {"/DTD/structure.dtd/x", "<condition name=\"Hidden\"/>"},
      {"/DTD/structure.dtdx", "<condition name=\"Hidden\"/>"},
      {"/dtd/structure.dtd", "<condition name=\"Shown\"/>"},
  };
  for (const auto& c : cases) {
    if (c.text != nullptr) store(c.path, c.text);
  }
  conddb({"store", connect(), "/A/nothing", "0", "--text", "made, then emptied below"});
  store("/A/plain", "<condition name=\"Later\"/>", "10");  // only the first object counts
  // An empty folder: made by hand, since conddb always stores an object.
  sql("DELETE FROM cool_values WHERE object_id IN (SELECT object_id FROM cool_objects"
      " JOIN cool_nodes USING (node_id) WHERE path = '/A/nothing');"
      "DELETE FROM cool_objects WHERE node_id = (SELECT node_id FROM cool_nodes"
      " WHERE path = '/A/nothing');");
  Process& p = startServer();

  // The console shows all eighteen nodes in byte order, so capitals come first and /DTD stands
  // before /dtd.
  const std::vector<std::string> nodes{"/",
                                       "/A",
                                       "/A/blanks",
                                       "/A/case",
                                       "/A/dash",
                                       "/A/empty",
                                       "/A/none",
                                       "/A/nothing",
                                       "/A/open",
                                       "/A/plain",
                                       "/A/single",
                                       "/A/two",
                                       "/DTD",
                                       "/DTD/structure.dtd",
                                       "/DTD/structure.dtd/x",
                                       "/DTD/structure.dtdx",
                                       "/dtd",
                                       "/dtd/structure.dtd"};
  std::string console = "Conditions DB: \n";
  for (const auto& n : nodes) console += "    NODE:" + n + "\n";
  console += "\nCONDITIONS DB INTERFACE ... DIM SERVER: START\n\n";
  EXPECT_EQ(p.out(), console);

  // Fifteen of the eighteen nodes: a path that begins with /DTD/structure.dtd is left out, which
  // takes in /DTD/structure.dtdx as well. Case matters, so /dtd/structure.dtd stays.
  const std::vector<std::string> listed{"/",       "/A",       "/A/blanks",         "/A/case",
                                        "/A/dash", "/A/empty", "/A/none",           "/A/nothing",
                                        "/A/open", "/A/plain", "/A/single",         "/A/two",
                                        "/DTD",    "/dtd",     "/dtd/structure.dtd"};
  // "-" stands for no name, while an empty name stays an empty entry: /A/none gives "-" and
  // /A/empty gives "". /A/dash, whose name really is "-", cannot be told from a folder without
  // one.
  const std::vector<std::string> names{
      "-",     "-", "-",     "-", "-", "",     "-", "-", "runs to the end",
      "Plain", "-", "First", "-", "-", "Shown"};
  EXPECT_EQ(service("FOLDERS_SERVICE"), list(listed));
  EXPECT_EQ(service("CONDITIONS_SERVICE"), list(names));
  EXPECT_EQ(service("RUN_NB_SERVICE"), bytesOf(3));

  // condctl pairs the two lists.
  const Result table = run({binDir() + "/condctl", "list"}, broker.env());
  ASSERT_EQ(table.status, 0) << table.err;
  std::string expected;
  for (std::size_t i = 0; i < listed.size(); ++i) expected += listed[i] + "\t" + names[i] + "\n";
  EXPECT_EQ(table.out, expected);
  EXPECT_EQ(run({binDir() + "/condctl", "run-number"}, broker.env()).out, "3\n");
}

TEST_F(ServerTest, AnEmptyDatabaseListsItsRootAndPublishesPresence) {
  conddb({"create", connect()});
  startServer();
  // Even with nothing stored there is a root node, so each list has one entry and is not empty.
  EXPECT_EQ(service("FOLDERS_SERVICE"), list({"/"}));
  EXPECT_EQ(service("CONDITIONS_SERVICE"), list({"-"}));
  const auto presence = retained(broker, "dim/servers/COND_DB_INTERFACE");
  ASSERT_TRUE(presence.has_value());
  // Parts are looked for instead of comparing the whole record, so its other fields may change
  // without breaking this test.
  for (const char* part : {"\"FOLDERS_SERVICE\"", "\"CONDITIONS_SERVICE\"", "\"RUN_NB_SERVICE\"",
                           "\"COND_DB_COMMAND\"", "\"C:512;C\""}) {
    EXPECT_NE(presence->find(part), std::string::npos) << *presence;
  }
}

// The table once, then a line per change with its time; the rebuild's repeated lists print
// nothing (the second update is the sentinel that shows it).
TEST_F(ServerTest, CondctlWatchPrintsTheTableThenOnlyWhatChanged) {
  conddb({"create", connect()});
  store("/A/one", "<condition name=\"One\"/>");
  startServer();
  Process watch({binDir() + "/condctl", "watch"}, broker.env());
  // The first update must come after the table; sent earlier, /A/two might stand in the table
  // itself and no "added" line would follow.
  ASSERT_TRUE(watch.waitForOutput("/A/one\tOne\n")) << watch.err();
  update(1, "/A/two", "<condition name=\"Two\"/>");
  ASSERT_TRUE(watch.waitForOutput("\tadded\t/A/two\tTwo\n")) << watch.out() << watch.err();
  update(2, "/B", "<condition name=\"Three\"/>");
  ASSERT_TRUE(watch.waitForOutput("\tadded\t/B\tThree\n")) << watch.out() << watch.err();
  const std::string out = watch.out();
  const std::string table = "/\t-\n/A\t-\n/A/one\tOne\n";
  ASSERT_EQ(out.substr(0, table.size()), table);
  // Each change: a UTC time (2026-12-22T12:00:00Z, digits where the 'd's are), then the change.
  // (std::regex trips GCC 12's -Wmaybe-uninitialized in the sanitizer build.)
  const auto timed = [](const std::string& line, const std::string& change) {
    const std::string shape = "dddd-dd-ddTdd:dd:ddZ\t";
    // The length is compared first, so substr() never starts beyond the end of a short or empty
    // line, where it would throw.
    if (line.size() != shape.size() + change.size() || line.substr(shape.size()) != change) {
      return false;
    }
    for (std::size_t i = 0; i < shape.size(); ++i) {
      // The cast is needed because isdigit() is undefined for negative values, which a plain char
      // may hold.
      const bool digit = std::isdigit(static_cast<unsigned char>(line[i])) != 0;
      if (shape[i] == 'd' ? !digit : line[i] != shape[i]) return false;
    }
    return true;
  };
  std::istringstream rest(out.substr(table.size()));
  std::string first, second, more;
  std::getline(rest, first);
  std::getline(rest, second);
  EXPECT_TRUE(timed(first, "added\t/A/two\tTwo")) << out;
  EXPECT_TRUE(timed(second, "added\t/B\tThree")) << out;
  // A third line would mean that a list published again with the same content was reported as a
  // change.
  EXPECT_FALSE(std::getline(rest, more)) << out;
}

TEST_F(ServerTest, CondctlSaysWhenThereIsNoServerOrNoBroker) {
  // Here the broker answers but no server is live, which gives status 3; a broker out of reach
  // gives status 1 below. A script can tell the two apart.
  Result r = run({binDir() + "/condctl", "list"}, broker.env());
  EXPECT_EQ(r.status, 3);
  EXPECT_NE(r.err.find("no live server offers service 'FOLDERS_SERVICE'"), std::string::npos)
      << r.err;
  r = run({binDir() + "/condctl", "run-number"},
          {{"DIM_BROKER", "127.0.0.1:" + std::to_string(freePort())}});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("cannot reach the broker"), std::string::npos) << r.err;
  EXPECT_EQ(count(r.err, "\n"), 1u);
}

TEST_P(ServerOnBackendsTest, ACommandIntoANewFolderStoresAndRepublishes) {
  conddb({"create", connect()});
  store("/A/old", "<condition name=\"Old\"/>");
  Process& p = startServer();
  update(100, "/A/B/new", "<condition name=\"X\"/>");
  // The heading is printed once per snapshot. The first came from the start-up, so the second
  // shows that the new folder led to a rebuild.
  ASSERT_TRUE(printed("Conditions DB: ", 2)) << p.out();
  // The heading does not say that the lists are out, hence the wait. A rebuild publishes the
  // folders before the names, so once the names are right the folders can be read without waiting.
  EXPECT_TRUE(eventually([&] {
    return service("CONDITIONS_SERVICE") == list({"-", "-", "-", "X", "Old"});
  }));
  EXPECT_EQ(service("FOLDERS_SERVICE"), list({"/", "/A", "/A/B", "/A/B/new", "/A/old"}));
  EXPECT_EQ(service("CONDITIONS_SERVICE"), list({"-", "-", "-", "X", "Old"}));
  // Start 100 becomes key 100000000000; the end, still open, is the largest signed 64-bit integer.
  EXPECT_EQ(objects("/A/B/new"), "(0:100000000000-9223372036854775807=<condition name=\"X\"/>)");
  const std::string out = p.out();
  EXPECT_NE(
      out.find("\n... updating condition in FOLDER: /A/B/new\n\nConditions DB: \n    NODE:/\n"),
      std::string::npos)
      << out;
  // No command named /A/B by itself: it was made as a folder set on the way to /A/B/new.
  const Result ls = run({binDir() + "/conddb", "ls", connect()});
  EXPECT_NE(ls.out.find("/A/B\tfolderset\n/A/B/new\tfolder\n"), std::string::npos) << ls.out;
}

// The pairing rule of docs/wire-protocol.md, checked on what an outside client receives while
// the server rebuilds: each rebuild publishes folders, conditions, folders; a reader that keeps
// the latest of each and pairs them only when their counts are equal never pairs a folder with
// another's condition. condctl list, run meanwhile, never shows a mixed table either.
TEST_F(ServerTest, TheListsPairOnlyWhenTheirCountsAreEqual) {
  conddb({"create", connect()});
  Process& p = startServer();
  // "%t %x" prints the topic and the payload in hex, so the NULs inside a list cannot upset the
  // reading by lines: one message is one line.
  std::vector<std::string> args{"mosquitto_sub", "-V", "mqttv5"};
  for (const auto& a : broker.clientArgs()) args.push_back(a);
  args.insert(args.end(), {"-t", "dim/services/FOLDERS_SERVICE", "-t",
                           "dim/services/CONDITIONS_SERVICE", "-F", "%t %x"});
  Process reader(args);
  ASSERT_TRUE(eventually([&] { return count(reader.out(), "\n") == 2; }));  // the retained pair
  const int n = 20;
  std::vector<std::string> tables;
  // Only this thread touches tables until join(), so the vector needs no lock.
  std::thread lister([&] {
    for (int i = 0; i < 15; ++i)
      tables.push_back(run({binDir() + "/condctl", "list"}, broker.env()).out);
  });
  for (int i = 0; i < n; ++i) {
    update(1, "/P/f" + std::to_string(i), "<condition name=\"C" + std::to_string(i) + "\"/>");
  }
  lister.join();
  // Two retained messages and three per rebuild: 2 + 3 * 20 = 62 lines. Each update names a new
  // folder, so each one must rebuild.
  ASSERT_TRUE(eventually([&] { return count(reader.out(), "\n") == 2 + 3 * n; }, 30s))
      << count(reader.out(), "\n") << " messages";
  EXPECT_EQ(count(p.out(), "... updating condition"), static_cast<std::size_t>(n));

  // Two hex digits give one byte: "2f" becomes '/'.
  auto unhex = [](const std::string& hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
      out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    }
    return out;
  };
  // Splits a list at the NULs that close its entries, the last one included: "/" NUL "/P" NUL
  // gives two. An empty entry between two NULs is kept, since dropping it would shift the
  // positions by which the lists are paired.
  auto entries = [](const std::string& list) {
    std::vector<std::string> out;
    for (std::size_t start = 0; start < list.size();) {
      const std::size_t end = list.find('\0', start);
      out.push_back(list.substr(start, end - start));
      start = end + 1;
    }
    return out;
  };
  // The condition a folder of this test must be paired with.
  auto expected = [](const std::string& folder) {
    // Cuts off "/P/f", so /P/f7 must be paired with C7; the root and /P hold no text of their own
    // and must show "-".
    return folder.rfind("/P/f", 0) == 0 ? "C" + folder.substr(4) : std::string("-");
  };
  std::istringstream lines(reader.out());
  std::string order, folders, conditions;
  // Until both lists have arrived once, two empty strings would look like lists of equal length;
  // the flags keep them from counting as a pair.
  bool haveFolders = false, haveConditions = false;
  int pairs = 0;
  for (std::string line; std::getline(lines, line);) {
    const std::string topic = line.substr(0, line.find(' '));
    const std::string bytes = unhex(line.substr(line.find(' ') + 1));
    if (topic == "dim/services/FOLDERS_SERVICE") {
      folders = bytes;
      haveFolders = true;
      order += 'F';
    } else {
      conditions = bytes;
      haveConditions = true;
      order += 'C';
    }
    const auto f = entries(folders), c = entries(conditions);
    // The first folders message of a rebuild is longer than the old names and is skipped; the new
    // names make the counts equal, and the repeated folders keep them so. The first update goes
    // from 1 folder and 1 name through 3 and 1 to 3 and 3, since it adds both /P and /P/f0.
    if (!haveFolders || !haveConditions || f.size() != c.size()) continue;
    ++pairs;
    for (std::size_t i = 0; i < f.size(); ++i) {
      EXPECT_EQ(c[i], expected(f[i])) << "paired at message " << order.size();
    }
  }
  std::string rebuilds;
  for (int i = 0; i < n; ++i) rebuilds += "FCF";
  // The first two messages are the retained pair, which no rebuild sent and whose order does not
  // matter, so the comparison starts at the third.
  EXPECT_EQ(order.substr(2), rebuilds);
  // Guards against a loop that skipped everything and so compared nothing.
  EXPECT_GE(pairs, n);
  for (const std::string& table : tables) {
    std::istringstream rows(table);
    // The tables were taken at arbitrary moments and differ in length, so each row is checked by
    // itself.
    for (std::string row; std::getline(rows, row);) {
      const std::string folder = row.substr(0, row.find('\t'));
      EXPECT_EQ(row.substr(row.find('\t') + 1), expected(folder)) << table;
    }
  }
}

TEST_P(ServerOnBackendsTest, CommandsIntoExistingFoldersOnlyStore) {
  conddb({"create", connect()});
  store("/A/old", "<condition name=\"Old\"/>");
  Process& p = startServer();
  update(1, "/A/old", "<condition name=\"Newer\"/>");  // existing: no rebuild
  update(5, "/N/twice", "first");                      // new: one rebuild
  update(6, "/N/twice", "second");                     // now existing: no rebuild
  update(7, "/A/old", "<condition name=\"Newest\"/>");
  // The last command goes into /A/old; its object, the third there, is the sign that all four have
  // been handled and the checks below can be made.
  ASSERT_TRUE(eventually([&] { return count(objects("/A/old"), "(") == 3; })) << p.out();
  // Storing from 6 closed the earlier object: its end moved from the open end to 6000000000.
  EXPECT_EQ(objects("/N/twice"),
            "(0:5000000000-6000000000=first)(0:6000000000-9223372036854775807=second)");
  // One heading from the start-up and one from /N/twice, although four commands were taken up.
  EXPECT_EQ(count(p.out(), "Conditions DB: "), 2u) << p.out();
  EXPECT_EQ(count(p.out(), "... updating condition in FOLDER: "), 4u);
  // The published name is still the first object's.
  EXPECT_EQ(service("CONDITIONS_SERVICE"), list({"-", "-", "Old", "-", "-"}));
}

TEST_F(ServerTest, IntervalStartsScaleToKeysAndNegativeOnesFailAlone) {
  conddb({"create", connect()});
  store("/F/zero", "z", "0");
  Process& p = startServer();
  // A second database is made in the same file while the server has it open; the commands that
  // follow must be handled as before.
  conddb({"create", "sqlite://;schema=" + dir.file("cond.db") + ";dbname=SPARE"});
  update(-1, "/F/neg", "n");
  // The lowest 32-bit start. Its key appears whole in the message, -2147483648000000000, only if
  // the product with 1000000000 is formed in 64 bits.
  update(-2147483648, "/F/zero", "m");
  ASSERT_TRUE(printed("... update failed: ", 2)) << p.out();
  EXPECT_NE(p.out().find("... update failed: invalid validity interval [-1000000000, "),
            std::string::npos);
  EXPECT_NE(p.out().find("... update failed: invalid validity interval [-2147483648000000000, "),
            std::string::npos);
  update(0, "/F/max", "lowest");
  // The highest 32-bit start gives 2147483647000000000, still below the open end
  // 9223372036854775807, so no start a command can carry overflows the key.
  update(2147483647, "/F/max", "highest");
  ASSERT_TRUE(eventually([&] { return count(objects("/F/max"), "(") == 2; })) << p.out();
  EXPECT_EQ(objects("/F/max"),
            "(0:0-2147483647000000000=lowest)(0:2147483647000000000-9223372036854775807=highest)");
  // The refused command left the object in this folder as it was, its interval included.
  EXPECT_EQ(objects("/F/zero"), "(0:0-9223372036854775807=z)");
  EXPECT_TRUE(p.running());
}

TEST_F(ServerTest, AFailureAfterTheFolderWasMadeIsRebuiltByTheNextGoodCommand) {
  conddb({"create", connect()});
  store("/F/old", "o");
  Process& p = startServer();
  update(-5, "/F/made", "never stored");  // creates the folder, then the store fails
  ASSERT_TRUE(printed("... update failed: ")) << p.out();
  // The folder has been made but holds no object. The next two checks show that the failed store
  // did not rebuild by itself, so the lists lag behind the database for now.
  EXPECT_EQ(objects("/F/made"), "");
  EXPECT_EQ(count(p.out(), "Conditions DB: "), 1u);
  EXPECT_EQ(service("FOLDERS_SERVICE"), list({"/", "/F", "/F/old"}));
  // A store into a folder already listed would rebuild nothing if the earlier failure had not left
  // a rebuild owing.
  update(3, "/F/old", "existing folder, but the pending rebuild runs");
  ASSERT_TRUE(printed("Conditions DB: ", 2)) << p.out();
  EXPECT_TRUE(eventually([&] {
    return service("FOLDERS_SERVICE") == list({"/", "/F", "/F/made", "/F/old"});
  }));
  update(4, "/F/old", "no rebuild any more");
  ASSERT_TRUE(eventually([&] { return count(objects("/F/old"), "(") == 3; }));
  // Still two headings after one more store: the pending rebuild was done once and then forgotten.
  EXPECT_EQ(count(p.out(), "Conditions DB: "), 2u);
}

TEST_F(ServerTest, PayloadEdgesAreReadWithinTheReceivedBytes) {
  conddb({"create", connect()});
  Process& p = startServer();
  // 1 + 254 + 1 + 255 = 511 characters, which with the closing NUL fill the 512-byte folder field
  // exactly; a longer path would leave no room for the NUL.
  const std::string longPath = "/" + std::string(254, 'a') + "/" + std::string(255, 'b');
  ASSERT_EQ(longPath.size(), 511u);
  update(1, longPath, "<condition name=\"Long\"/>");
  // A short path with garbage after its NUL, and a text without NUL: it ends with the bytes.
  std::string garbage = cond::encodeCommandPayload({2, "/short", ""});
  // A payload is 4 bytes of start, 512 of folder, then the text from byte 516. "/short" and its
  // NUL take 7 bytes, so the fill runs from byte 11 to the end of the field and leaves the NUL
  // standing; a reader that went past it would find the letters in the path.
  std::memset(garbage.data() + 4 + 7, 'G', 512 - 7);
  // Drops whatever the encoder put behind the folder field, so the text appended next is all that
  // follows and has no NUL.
  garbage.resize(516);
  garbage += "<condition name=\"NoNul\"/>";
  send(garbage);
  update(3, "/empty", "");
  // One listing from the start-up and one for each of the three new folders.
  ASSERT_TRUE(printed("Conditions DB: ", 4)) << p.out();
  EXPECT_EQ(objects(longPath), "(0:1000000000-9223372036854775807=<condition name=\"Long\"/>)");
  EXPECT_EQ(objects("/short"), "(0:2000000000-9223372036854775807=<condition name=\"NoNul\"/>)");
  EXPECT_EQ(objects("/empty"), "(0:3000000000-9223372036854775807=)");
  EXPECT_NE(p.out().find("... updating condition in FOLDER: " + longPath + "\n"),
            std::string::npos);
  // The empty text is stored as an object like the others but holds no marker, so /empty is listed
  // with "-" between Long and NoNul.
  EXPECT_EQ(service("CONDITIONS_SERVICE"), list({"-", "-", "Long", "-", "NoNul"}));
}

TEST_P(ServerOnBackendsTest, BadInputIsRefusedStoresNothingAndTheServerGoesOn) {
  conddb({"create", connect()});
  // conddb takes the start as a key, where a command would say 10. The last case below relies on
  // it: its start 5 lies before this object.
  store("/E/existing", "e", "10000000000");
  Process& p = startServer();
  // 516 is the shortest length that is accepted, so this payload gets past the length check. Byte
  // 4 is where the folder field begins; no NUL follows in it, and that is what must be refused.
  std::string noNul(516, 'p');
  noNul[4] = '/';
  auto payload = [](std::int32_t start, const std::string& folder, const std::string& text) {
    return cond::encodeCommandPayload({start, folder, text});
  };
  // The first four are refused on the shape of the payload; the others can be read as commands and
  // fail when carried out, hence the two kinds of line. The negative start goes into an existing
  // folder, because in a new one it would leave the folder behind and change the node list checked
  // below.
  const struct {
    const char* name;
    std::string bytes;
    std::string line;
  } cases[] = {
      {"0 bytes", "", "... refused COND_DB_COMMAND: the payload has 0 bytes"},
      {"4 bytes", std::string(4, '\0'), "... refused COND_DB_COMMAND: the payload has 4 bytes"},
      {"515 bytes", payload(1, "/x", "").substr(0, 515),
       "... refused COND_DB_COMMAND: the payload has 515 bytes"},
      {"folder without NUL", noNul, "... refused COND_DB_COMMAND: the folder field holds no NUL"},
      {"forbidden character", payload(1, "/E/a b", "t"),
       "... update failed: invalid node path '/E/a b'"},
      {"dot-dot", payload(1, "/E/../x", "t"), "... update failed: invalid node path '/E/../x'"},
      // The layer's message shows the escape byte as \x1b; the console must not escape it again.
      {"escape byte", payload(1, "/E/a\x1b", "t"),
       "... update failed: invalid node path '/E/a\\x1b'"},
      {"trailing slash", payload(1, "/E/x/", "t"), "... update failed: invalid node path '/E/x/'"},
      {"text over 16 MiB", payload(1, "/E/big", std::string(16777216, 'x')),
       "... update failed: field 'data' (String16M): a text of 16777216 bytes"},
      {"interval start -1", payload(-1, "/E/existing", "t"),
       "... update failed: invalid validity interval"},
      {"insertion into the past", payload(5, "/E/existing", "t"),
       "... update failed: cannot store into '/E/existing' channel 0 from start 5 (key "
       "5000000000): its latest object is from start 10 (key 10000000000), and a single-version "
       "folder only grows forward"},
  };
  for (const auto& c : cases) {
    send(c.bytes);
    EXPECT_TRUE(printed(c.line)) << c.name << "\n" << p.out().substr(0, 2000);
  }
  update(20, "/after/good", "ok");
  // The start-up and /after/good make two listings, so none of the bad payloads led to a rebuild.
  ASSERT_TRUE(printed("Conditions DB: ", 2)) << p.out().substr(0, 2000);
  EXPECT_EQ(allObjects(), "/E/existing 10000000000\n/after/good 20000000000\n");
  // There is no /E/big and no /E/x: those commands failed before a folder was made.
  EXPECT_EQ(
      run({binDir() + "/conddb", "ls", connect()}).out,
      "/\tfolderset\n/E\tfolderset\n/E/existing\tfolder\n/after\tfolderset\n/after/good\tfolder\n");
  EXPECT_TRUE(p.running());
}

TEST_F(ServerTest, CondctlUpdateBuildsThePayload) {
  conddb({"create", connect()});
  Process& p = startServer();
  writeFile(dir.file("text"), "<condition name=\"F\"/>");
  const Result sent =
      run({binDir() + "/condctl", "update", "7", "/C/tool", "--text", "<condition name=\"T\"/>"},
          broker.env());
  ASSERT_EQ(sent.status, 0) << sent.err;
  EXPECT_EQ(sent.out, "stored: /C/tool from 7 (new folder)\n");
  // With --no-wait, status 0 says only that the command was sent, so its object has to be waited
  // for below.
  const Result noWait = run(
      {binDir() + "/condctl", "update", "8", "/C/tool", "--file", dir.file("text"), "--no-wait"},
      broker.env());
  EXPECT_EQ(noWait.status, 0) << noWait.err;
  EXPECT_NE(noWait.out.find("not waiting for the server's answer"), std::string::npos);
  ASSERT_TRUE(eventually([&] { return count(objects("/C/tool"), "(") == 2; })) << p.out();
  // The exit status tells a refused update from a stored one.
  const Result back =
      run({binDir() + "/condctl", "update", "8", "/C/tool", "--text", "again"}, broker.env());
  // Start 8 already holds the text from the file, and another text from the same start counts as
  // not growing forward. The same text would have been answered as already stored.
  EXPECT_EQ(back.status, 1) << back.out << back.err;
  EXPECT_EQ(back.out.rfind("refused: /C/tool from 8: cannot store into '/C/tool'", 0), 0u)
      << back.out;
  EXPECT_EQ(objects("/C/tool"),
            "(0:7000000000-8000000000=<condition name=\"T\"/>)"
            "(0:8000000000-9223372036854775807=<condition name=\"F\"/>)");
}

// Every command that asks for an answer gets exactly one final answer, which tells what became of
// it; the lists are true by the time a stored answer arrives.
TEST_P(ServerOnBackendsTest, EveryCommandThatAsksIsAnsweredWithItsOutcome) {
  conddb({"create", connect()});
  store("/Set/existing", "<condition name=\"Old\"/>", "1000000000");
  startServer();
  dim::Settings settings;
  settings.host = "127.0.0.1";
  settings.port = broker.port();
  dim::Client client(settings);
  struct Case {
    const char* name;
    std::string bytes;
    const char* outcome;
    bool created;
    const char* reason;  // a part of the reason, "" for none
  };
  // The order matters. /Set/existing begins with an object from start 1; the second case stores
  // from 2, the third repeats it byte for byte, and the next two are judged against the object
  // from 2.
  const Case cases[] = {
      {"new folder", cond::encodeCommandPayload({5, "/Set/new", "<condition name=\"N\"/>"}),
       "stored", true, ""},
      {"existing folder", cond::encodeCommandPayload({2, "/Set/existing", "two"}), "stored", false,
       ""},
      {"identical resend", cond::encodeCommandPayload({2, "/Set/existing", "two"}),
       "already-stored", false, ""},
      {"same start, other text", cond::encodeCommandPayload({2, "/Set/existing", "other"}),
       "refused", false, "only grows forward"},
      {"start going back", cond::encodeCommandPayload({1, "/Set/existing", "one"}), "refused",
       false, "only grows forward"},
      {"malformed", "short", "refused", false, "fewer than the 516"},
      {"folder set", cond::encodeCommandPayload({1, "/Set", "x"}), "refused", false, "folder set"},
      {"bad path", cond::encodeCommandPayload({1, "/Set/a b", "x"}), "refused", false,
       "invalid node path"},
  };
  for (const Case& c : cases) {
    // The next command goes out only after this answer, so an answer cannot be taken for that of
    // another case.
    const auto answer =
        nlohmann::json::parse(client.call("COND_DB_COMMAND", c.bytes, std::chrono::seconds(20)));
    EXPECT_EQ(answer["outcome"], c.outcome) << c.name << ": " << answer.dump();
    EXPECT_EQ(answer["created"], c.created) << c.name << ": " << answer.dump();
    // A command that was stored, now or before, must carry no reason at all, not even an empty
    // one.
    if (std::string(c.reason).empty()) {
      EXPECT_FALSE(answer.contains("reason")) << c.name << ": " << answer.dump();
    } else {
      EXPECT_NE(answer.value("reason", "").find(c.reason), std::string::npos)
          << c.name << ": " << answer.dump();
    }
    // The answer repeats the start; only the payload too short to be read as a command has null
    // there.
    EXPECT_EQ(answer["start"].is_null(), std::string(c.name) == "malformed") << c.name;
    if (std::string(c.name) == "new folder") {
      // Answered after the lists that hold the new folder went out.
      const auto folders = service("FOLDERS_SERVICE");
      // Read without eventually(): an answer sent ahead of the lists could fail here.
      ASSERT_TRUE(folders);
      EXPECT_NE(folders->find("/Set/new"), std::string::npos) << c.name;
    }
  }
  // Eight commands add only two rows; the identical resend succeeds without adding an object.
  EXPECT_EQ(allObjects(),
            "/Set/existing 1000000000\n/Set/existing 2000000000\n/Set/new 5000000000\n");
  EXPECT_EQ(count(server->out(), "... already stored:"), 1u) << server->out();
}

// The counters an operator reads (condctl status, the metrics file) move with the commands.
TEST_F(ServerTest, StatusCountersMoveWithCommands) {
  conddb({"create", connect()});
  const std::string metrics = dir.file("metrics.prom");
  startServer({{"DIM_PRESENCE_REFRESH", "1"},
               {"DIM_PRESENCE_EXPIRY", "2"},
               {"CONDITIONS_METRICS_FILE", metrics}});
  dim::Settings settings;
  settings.host = "127.0.0.1";
  settings.port = broker.port();
  dim::Client client(settings);
  // In turn: stored, the same again (already stored), a start going back from 1 to 0 (refused),
  // and a payload too short to read (refused). Handled is thus 4 = 1 + 1 + 2.
  for (const auto& bytes :
       {cond::encodeCommandPayload({1, "/S/a", "x"}), cond::encodeCommandPayload({1, "/S/a", "x"}),
        cond::encodeCommandPayload({0, "/S/a", "x"}), std::string("short")}) {
    client.call("COND_DB_COMMAND", bytes, std::chrono::seconds(20));
  }
  auto status = [&] { return run({binDir() + "/condctl", "status"}, broker.env()); };
  // The status may lag behind the answers, so it is polled until all four commands are in; the
  // other counters are read only then.
  EXPECT_TRUE(eventually(
      [&] { return status().out.find("commands.handled: 4\n") != std::string::npos; }, 10s))
      << status().out << status().err;
  const std::string out = status().out;
  // The two rebuilds are the start-up and the new folder /S/a. The three nodes are /, /S and /S/a,
  // of which only the last is a folder.
  for (const std::string line :
       {"commands.stored: 1\n", "commands.alreadyStored: 1\n", "commands.refused: 2\n",
        "commands.retried: 0\n", "rebuilds: 2\n", "nodesListed: 3\n", "foldersListed: 1\n",
        "backend: sqlite\n", "readOnly: false\n"}) {
    EXPECT_NE(out.find(line), std::string::npos) << line << out;
  }
  // The file gets a wait of its own, since a status that is up to date says nothing about when the
  // file is written.
  EXPECT_TRUE(eventually(
      [&] {
        return readFile(metrics).find("conditions_commands_total{outcome=\"refused\"} 2\n") !=
               std::string::npos;
      },
      10s))
      << readFile(metrics);
  EXPECT_NE(readFile(metrics).find(
                "conditions_info{backend=\"sqlite\",version=\"" CONDITIONS_VERSION "\"} 1\n"),
            std::string::npos);
  // Once the server is gone, condctl has to report that none is live, and not repeat the last
  // counters.
  server.reset();
  EXPECT_EQ(run({binDir() + "/condctl", "status"}, broker.env()).status, 3);
}

TEST_F(ServerTest, StoresThatMakeTheListsWrongRebuildThem) {
  conddb({"create", connect()});
  store("/L/named", "<condition name=\"Named\"/>");
  store("/L/plain", "no marker");
  // An empty folder, as a server killed between creating a folder and storing into it leaves.
  sql(emptyFolderSql("/L", "empty"));
  // A pointer and not a reference, because the restart further down makes a new process and p has
  // to move on to it.
  Process* p = &startServer();
  const std::string conditions = "CONDITIONS_SERVICE";
  EXPECT_EQ(service(conditions), list({"-", "-", "-", "Named", "-"}));

  update(1, "/L/empty", "<condition name=\"Filled\"/>");  // now its first object
  EXPECT_TRUE(eventually([&] {
    return service(conditions) == list({"-", "-", "Filled", "Named", "-"});
  })) << p->out();
  // A folder another writer makes while the server runs is listed once the server stores there.
  store("/L/theirs", "<condition name=\"Theirs\"/>");
  // The name listed is Theirs and not Second: the other writer's object is the first in the
  // folder, and this command only makes the server notice it.
  update(2, "/L/theirs", "<condition name=\"Second\"/>");
  EXPECT_TRUE(eventually([&] {
    return service("FOLDERS_SERVICE") ==
           list({"/", "/L", "/L/empty", "/L/named", "/L/plain", "/L/theirs"});
  })) << p->out();
  EXPECT_EQ(service(conditions), list({"-", "-", "Filled", "Named", "-", "Theirs"}));
  // A store that leaves the lists true rebuilds nothing: not a first object, or the same name.
  update(3, "/L/plain", "<condition name=\"Later\"/>");
  update(4, "/L/named", "<condition name=\"Newer\"/>");
  update(5, "/L/empty", "<condition name=\"Filled\"/>");
  // The last of the three stores goes into /L/empty. Its second object shows that they have been
  // handled; only then does a missing rebuild mean anything.
  ASSERT_TRUE(eventually([&] { return count(objects("/L/empty"), "(") == 2; }));
  // Three headings: the start-up, the first object in /L/empty, and /L/theirs.
  EXPECT_EQ(count(p->out(), "Conditions DB: "), 3u) << p->out();

  // A command whose store failed in a new folder, then a restart: the folder is listed with "-",
  // and the next command stored there names its condition.
  update(-1, "/L/failed", "never");
  ASSERT_TRUE(printed("... update failed: invalid validity interval")) << p->out();
  // SIGKILL gives the server no chance to do the pending rebuild, and the new process knows
  // nothing of it; what it lists comes from the database alone.
  server->signal(SIGKILL);
  server->wait();
  p = &startServer();
  // The folder is no longer new, but this is its first object, which makes the listed "-" wrong;
  // that alone has to bring the rebuild.
  update(6, "/L/failed", "<condition name=\"Retried\"/>");
  EXPECT_TRUE(eventually([&] {
    return service(conditions) == list({"-", "-", "Filled", "Retried", "Named", "-", "Theirs"});
  })) << p->out();
}

TEST_F(ServerTest, AFolderWithoutATextFieldDataIsListedWithADash) {
  conddb({"create", connect()});
  store("/B/good", "<condition name=\"Good\"/>");
  // /B/int has no field called "data"; /B/num has one, but it is not a text. Name and type both
  // have to fit, or the folder is listed with "-".
  sql(emptyFolderSql("/B", "int", "value", 4) + objectSql("/B/int", "42") +
      emptyFolderSql("/B", "num", "data", 4) + objectSql("/B/num", "7"));
  Process& p = startServer();
  EXPECT_EQ(service("FOLDERS_SERVICE"), list({"/", "/B", "/B/good", "/B/int", "/B/num"}));
  EXPECT_EQ(service("CONDITIONS_SERVICE"), list({"-", "-", "Good", "-", "-"}));
  EXPECT_EQ(
      count(p.out(), "    ... listed with \"-\": its first object has no text field \"data\"\n"),
      2u)
      << p.out();
  // One appearing while the server runs does not stop later rebuilds.
  sql(emptyFolderSql("/B", "late", "other", 10) +
      objectSql("/B/late", "'<condition name=\"No\"/>'"));
  update(1, "/B/new", "<condition name=\"New\"/>");
  // The folders come as good, int, late, new, num. /B/late shows "-" although its value holds a
  // marker, because its field is called "other".
  EXPECT_TRUE(eventually([&] {
    return service("CONDITIONS_SERVICE") == list({"-", "-", "Good", "-", "-", "New", "-"});
  })) << p.out();
  EXPECT_EQ(count(p.out(), "... update failed"), 0u) << p.out();
}

TEST_F(ServerTest, ReceivedTextCannotForgeConsoleOrTableLines) {
  conddb({"create", connect()});
  Process& p = startServer();
  // The path carries line breaks, a complete false command line, a terminal escape sequence and a
  // copy of the START line. It is refused as a path but still echoed on the console, and that echo
  // must not pass for real lines.
  const std::string forged =
      "/x\n\n... updating condition in FOLDER: /fake\n\x1b[2J\nCONDITIONS DB INTERFACE ... DIM "
      "SERVER: START\n";
  update(1, forged, "t");
  ASSERT_TRUE(printed("... update failed: invalid node path")) << p.out();
  update(2, "/n/x", "<condition name=\"a\nb\tc\x1b[2J\"/>");
  ASSERT_TRUE(printed("Conditions DB: ", 2)) << p.out();
  const std::string out = p.out();
  EXPECT_EQ(out.find('\x1b'), std::string::npos) << out;
  // The leading "\n" makes only line starts count: the two real commands match, the one inside the
  // forged path does not. The START line below is counted in the same way.
  EXPECT_EQ(count(out, "\n... updating condition in FOLDER: "), 2u) << out;
  EXPECT_EQ(count(out, "\nCONDITIONS DB INTERFACE ... DIM SERVER: START\n"), 1u) << out;
  EXPECT_NE(out.find("\n... updating condition in FOLDER: /x\\n\\n... updating condition in "
                     "FOLDER: /fake\\n\\x1b[2J\\nCONDITIONS"),
            std::string::npos)
      << out;
  // The lists stay byte-exact; condctl escapes what it prints.
  EXPECT_TRUE(eventually([&] {
    return service("CONDITIONS_SERVICE") == list({"-", "-", "a\nb\tc\x1b[2J"});
  }));
  const Result table = run({binDir() + "/condctl", "list"}, broker.env());
  // The line break, the tab and the escape byte are printed as \n, \t and \x1b, so the table keeps
  // one line per folder and one tab per line.
  EXPECT_EQ(table.out, "/\t-\n/n\t-\n/n/x\ta\\nb\\tc\\x1b[2J\n");
}

TEST_F(ServerTest, ACopyToPostgresqlAndBackShowsTheSameAndServesTheSameLists) {
  conddb({"create", connect()});
  store("/A/one", "<condition name=\"One\"/>");
  store("/A/one", "later", "10");
  // The text holds a tab, a line break and the byte 0xff, which is not valid UTF-8, so a copy that
  // changed the bytes on the way would be noticed.
  conddb({"store", connect(), "/A/chan", "5", "--channel", "7", "--text", "tab\there\nand \xff"});
  // This object is in channel 0 from key 9. The lists show Chan0, although channel 7 holds an
  // object with an earlier start.
  store("/A/chan", "<condition name=\"Chan0\"/>", "9");
  store("/DTD/structure.dtd", "<!ELEMENT condition (param*)>");
  store("/B/deep/er/x", "<condition name=\"X\"/>");
  const TestStore onServer(BackendKind::postgresql), back(BackendKind::sqlite);
  const std::string conddbTool = binDir() + "/conddb";
  Result r = run({conddbTool, "copy", connect(), onServer.connect()});
  ASSERT_EQ(r.status, 0) << r.err;
  // Ten nodes: the root, three from /A, two from /DTD and four along /B/deep/er/x. Six objects:
  // two each in /A/one and /A/chan, one each in the other two folders.
  EXPECT_EQ(r.out,
            "copied 10 nodes (the root / included, as 'conddb ls' lists them) and 6 objects\n");
  // The target now holds COND, so the same copy again is refused instead of being merged into it.
  r = run({conddbTool, "copy", connect(), onServer.connect()});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("already holds a database named 'COND'"), std::string::npos) << r.err;
  r = run({conddbTool, "copy", onServer.connect(), back.connect()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "copied 10 nodes (the root / included, as 'conddb ls' lists them) and 6 objects\n");

  // What conddb shows (insertion times included) and what the server publishes, per copy.
  auto seen = [&](const std::string& cs) {
    std::string out = run({conddbTool, "ls", cs}).out;
    for (const char* f : {"/A/one", "/A/chan", "/DTD/structure.dtd", "/B/deep/er/x"}) {
      out += run({conddbTool, "show", cs, f}).out;
    }
    startServer({}, cs);
    EXPECT_TRUE(eventually([&] { return service("CONDITIONS_SERVICE").has_value(); }));
    out += service("FOLDERS_SERVICE").value_or("none") + "|" +
           service("CONDITIONS_SERVICE").value_or("none");
    // The server is stopped before the lists are cleared, since a live one could publish them
    // again. Lists left behind would end the wait for the next copy at once, with the content of
    // this one.
    server.reset();
    for (const char* name : {"FOLDERS_SERVICE", "CONDITIONS_SERVICE"}) {  // none is left over
      std::vector<std::string> clear{"mosquitto_pub"};
      for (const auto& a : broker.clientArgs()) clear.push_back(a);
      // With -r and -n an empty retained message is sent, by which MQTT drops the retained one.
      clear.insert(clear.end(), {"-r", "-n", "-t", std::string("dim/services/") + name});
      EXPECT_EQ(run(clear).status, 0);
    }
    return out;
  };
  const std::string original = seen(connect());
  // This check and the next make sure that the reference holds real content; otherwise outputs
  // that were all equally empty would pass as equal.
  EXPECT_NE(original.find("tab\\there\\nand \\xff"), std::string::npos) << original;
  EXPECT_NE(original.find(list({"-", "-", "Chan0", "One"})), std::string::npos);
  EXPECT_EQ(seen(onServer.connect()), original);
  EXPECT_EQ(seen(back.connect()), original);
}

TEST_F(ServerTest, ACopyCutShortLeavesNoDatabaseOnTheServer) {
  conddb({"create", connect()});
  store("/A/one", "<condition name=\"One\"/>");
  // Written by another tool: a node whose folder set is missing stops the copy part way.
  const Result orphan = query(
      "INSERT INTO cool_nodes(db_id, path, parent_id, is_folder, description, versioning, created)"
      " SELECT db_id, '/Z/orphan', node_id, 1, '', 0, 'x' FROM cool_nodes WHERE path = '/'");
  // The node hangs on the root by its parent_id, but its path needs a node /Z, and there is none.
  ASSERT_EQ(orphan.status, 0) << orphan.err;
  const TestStore onServer(BackendKind::postgresql);
  const std::string conddbTool = binDir() + "/conddb";
  Result r = run({conddbTool, "copy", connect(), onServer.connect()});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("the source holds no folder set above it"), std::string::npos) << r.err;
  // Even the listing fails, so not so much as an empty database was left behind.
  EXPECT_EQ(run({conddbTool, "ls", onServer.connect()}).status, 1);
  // The same target is used again on purpose: any rest of the first copy would get the second one
  // refused as already holding COND.
  ASSERT_EQ(query("DELETE FROM cool_nodes WHERE path = '/Z/orphan'").status, 0);
  r = run({conddbTool, "copy", connect(), onServer.connect()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "copied 3 nodes (the root / included, as 'conddb ls' lists them) and 1 objects\n");
}

TEST_P(ServerOnBackendsTest, AStoreRacingASecondWriterOnAnotherConnectionKeepsTheChannelWhole) {
  conddb({"create", connect()});
  store("/A/old", "<condition name=\"Old\"/>");
  Process& p = startServer();
  const auto lock = locker(2);
  // Neither writer may begin before the lock is held, or one could be done before the other
  // starts.
  ASSERT_TRUE(lock->waitForOutput("locked")) << lock->err();
  // Both wait for the lock, then race for it: the channel stays whole whoever wins.
  update(5, "/A/old", "from the server");
  // This line comes before the store, so it tells that the server has taken up the command, not
  // that it has finished.
  ASSERT_TRUE(printed("... updating condition in FOLDER: /A/old")) << p.out();
  const Result other = run({binDir() + "/conddb", "store", connect(), "/A/old", "3000000000",
                            "--text", "from another writer"});
  ASSERT_EQ(lock->wait(), 0);
  // If the server wins, start 5 is stored and the other writer's 3 would go back, so it is
  // refused. If the other wins, 3 is stored first and then closed at 5 by the server's object, so
  // both are kept.
  const std::string serverFirst =
      "(0:0-5000000000=<condition name=\"Old\"/>)(0:5000000000-9223372036854775807=from the "
      "server)";
  const std::string otherFirst =
      "(0:0-3000000000=<condition name=\"Old\"/>)(0:3000000000-5000000000=from another "
      "writer)(0:5000000000-9223372036854775807=from the server)";
  EXPECT_TRUE(eventually([&] {
    const std::string now = objects("/A/old");
    return now == serverFirst || now == otherFirst;
  })) << objects("/A/old");
  // The exit status must fit the content: success needs the other writer's object in the channel,
  // and failure must give the reason.
  if (other.status == 0) {
    EXPECT_EQ(objects("/A/old"), otherFirst);
  } else {
    EXPECT_NE(other.err.find("only grows forward"), std::string::npos) << other.err;
  }
  // Start 5 is later than 0 and 3, so the server's command fits in either order and the wait for
  // the lock must not make it fail.
  EXPECT_EQ(count(p.out(), "... update failed"), 0u) << p.out();
}

}  // namespace
