// The server's settings read from a table of variables as main reads them from the
// environment: each variable's values taken, each bad one refused with its message, and the
// first bad setting in the order of reading named when there are several.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "ServerConfig.h"
#include "cool/Exception.h"
#include "dim/Exception.h"
#include "support/Support.h"

using namespace testing_support;

namespace {

// The refusal's message for vars, "" when they are taken.
std::string refusal(const Env& vars) {
  // Dropping the exception's type lets one comparison serve refusals from every layer; the message
  // alone is compared. Something thrown that is not a std::exception would pass through and fail
  // the calling test.
  try {
    (void)ServerConfig::fromEnv(environmentOf(vars));
    // Reached only when fromEnv returned, so a caller expecting a message sees an accepted value
    // as a mismatch with "".
    return "";
  } catch (const std::exception& e) {
    return e.what();
  }
}

// Both tables must give the same result: no variable at all, and the program's own variables
// present but empty. The COOL_ variables are not in the second table because they differ: an empty
// COOL_FOLLOW_MS is refused in ABadValueIsRefusedWithItsMessage.
TEST(ServerConfigTest, NothingSetGivesTheDefaults) {
  // Set but empty is unset for the program's own variables.
  for (const Env& vars : {Env{}, Env{{"CONDITIONS_BATCH", ""},
                                     {"CONDITIONS_READ_CONNECTIONS", ""},
                                     {"CONDITIONS_OBJECTS", ""},
                                     {"CONDITIONS_OBJECT_MAX_BYTES", ""},
                                     {"CONDITIONS_START_WAIT", ""},
                                     {"CONDITIONS_REBUILD_CONSOLE", ""},
                                     {"CONDITIONS_METRICS_FILE", ""}}}) {
    const ServerConfig c = ServerConfig::fromEnv(environmentOf(vars));
    EXPECT_EQ(c.network.addresses(), "localhost:1883");
    EXPECT_EQ(c.network.topicPrefix, "dim");
    EXPECT_FALSE(c.network.standby);
    EXPECT_EQ(c.database.busyTimeout.count(), 5000);
    EXPECT_EQ(c.database.follow.count(), 1000);
    EXPECT_EQ(c.batchLimit, 1u);
    EXPECT_EQ(c.readConnections, 4u);
    // Enabled with an empty list means every folder, the same state that "all" gives below; an
    // empty list does not mean that nothing is covered.
    EXPECT_TRUE(c.objects.enabled);
    EXPECT_TRUE(c.objects.subtrees.empty());
    EXPECT_EQ(c.objects.maxBytes, 1048576u);
    EXPECT_EQ(c.startWait.count(), 0);
    EXPECT_EQ(c.rebuildConsole, RebuildConsole::full);
    EXPECT_EQ(c.metricsFile, "");
    EXPECT_EQ(c.notify.socket, "");
    EXPECT_EQ(c.notify.watchdog.count(), 0);
    EXPECT_EQ(c.killAt, "");
  }
}

TEST(ServerConfigTest, EachSettingIsTakenWhereItGoes) {
  // The watchdog interval is taken only when WATCHDOG_PID names this process, so the value has to
  // be built at run time.
  const std::string self = std::to_string(getpid());
  const ServerConfig c =
      ServerConfig::fromEnv(environmentOf({{"DIM_BROKER", "b1:1884,b2"},
                                           {"DIM_STANDBY", "1"},
                                           {"DIM_TOPIC_PREFIX", "net"},
                                           {"COOL_BUSY_TIMEOUT_MS", "250"},
                                           {"COOL_FOLLOW_MS", "0"},
                                           {"CONDITIONS_BATCH", "064"},
                                           {"CONDITIONS_READ_CONNECTIONS", "64"},
                                           {"CONDITIONS_OBJECTS", " /A/ , /B/C//"},
                                           {"CONDITIONS_OBJECT_MAX_BYTES", "10"},
                                           {"CONDITIONS_START_WAIT", "86400"},
                                           {"CONDITIONS_REBUILD_CONSOLE", "summary"},
                                           {"CONDITIONS_METRICS_FILE", "/run/m.prom"},
                                           {"NOTIFY_SOCKET", "@notify"},
                                           {"WATCHDOG_USEC", "3000000"},
                                           {"WATCHDOG_PID", self}}));
  // A broker given without a port gets 1883, and the list is joined again with a comma and a space
  // whatever the spacing of the input.
  EXPECT_EQ(c.network.addresses(), "b1:1884, b2:1883");
  EXPECT_TRUE(c.network.standby);
  EXPECT_EQ(c.network.topicPrefix, "net");
  EXPECT_EQ(c.database.busyTimeout.count(), 250);
  EXPECT_EQ(c.database.follow.count(), 0);
  // The leading zero does not switch to octal: "064" is 64, where an octal reading would give 52.
  EXPECT_EQ(c.batchLimit, 64u);
  EXPECT_EQ(c.readConnections, 64u);
  // The list is split at commas, then each piece loses its surrounding blanks and all its trailing
  // slashes: " /A/ " becomes "/A" and " /B/C//" becomes "/B/C".
  EXPECT_EQ(c.objects.subtrees, (std::vector<std::string>{"/A", "/B/C"}));
  EXPECT_TRUE(c.objects.covers("/B/C/d"));
  // A folder covers whole path segments, not a bare text prefix: "/B/CD" begins with "/B/C" but is
  // a sibling of it.
  EXPECT_FALSE(c.objects.covers("/B/CD"));
  EXPECT_EQ(c.objects.maxBytes, 10u);
  EXPECT_EQ(c.startWait.count(), 86400);
  EXPECT_EQ(c.rebuildConsole, RebuildConsole::summary);
  EXPECT_EQ(c.metricsFile, "/run/m.prom");
  EXPECT_EQ(c.notify.socket, "@notify");
  EXPECT_EQ(c.notify.watchdog.count(), 3000000);

  // One row of a table of variables and the settings expected from it. Settings a row does not
  // mention are expected at their defaults, such as batch 1 and watchdog 0.
  struct Case {
    Env vars;
    std::size_t batch;
    bool objects;
    long long watchdog;  // microseconds
  };
  for (const Case& k :
       {Case{{{"CONDITIONS_BATCH", "auto"}}, 1024, true, 0},
        Case{{{"CONDITIONS_BATCH", "1024"}, {"CONDITIONS_OBJECTS", "none"}}, 1024, false, 0},
        Case{{{"CONDITIONS_OBJECTS", " all "}, {"WATCHDOG_USEC", "5"}}, 1, true, 5},
        // Another process's watchdog, and a number that is none.
        Case{{{"WATCHDOG_USEC", "5"}, {"WATCHDOG_PID", "1"}}, 1, true, 0},
        Case{{{"WATCHDOG_USEC", "soon"}}, 1, true, 0}}) {
    const ServerConfig one = ServerConfig::fromEnv(environmentOf(k.vars));
    // The label shows only the first variable of the table, so each row needs at least one.
    const std::string name = k.vars.begin()->first + "=" + k.vars.begin()->second;
    EXPECT_EQ(one.batchLimit, k.batch) << name;
    EXPECT_EQ(one.objects.enabled, k.objects) << name;
    // The list is empty for "all" and for "none" alike; only the enabled flag tells the two apart.
    EXPECT_TRUE(one.objects.subtrees.empty()) << name;
    EXPECT_EQ(one.notify.watchdog.count(), k.watchdog) << name;
  }
}

TEST(ServerConfigTest, ABadValueIsRefusedWithItsMessage) {
  struct Case {
    const char* var;
    const char* value;
    const char* message;  // the whole message, or its start when it ends in "..."
  };
  // The numbers sit just outside their ranges, such as 0 and 1025 for 1 to 1024, or are too long
  // for any integer type. Blanks around a number and "Auto" for "auto" are refused too, so
  // matching is exact there, and a control character comes back escaped as visible text. For the
  // folders, " , " yields an empty piece and is a bad path, while "  " has no comma and counts as
  // naming no folder.
  const Case cases[] = {
      {"CONDITIONS_BATCH", "0",
       "CONDITIONS_BATCH='0' is not a whole number from 1 to 1024 or auto (the most commands "
       "stored in one commit; auto: whatever is waiting, up to 1024; 1, the default, stores them "
       "one by one)"},
      {"CONDITIONS_BATCH", "1025", "CONDITIONS_BATCH='1025' is not a whole number from 1 to..."},
      {"CONDITIONS_BATCH", " 8", "CONDITIONS_BATCH=' 8' is not..."},
      {"CONDITIONS_BATCH", "Auto", "CONDITIONS_BATCH='Auto' is not..."},
      {"CONDITIONS_BATCH", "99999999999999999999999", "CONDITIONS_BATCH='999..."},
      {"CONDITIONS_BATCH", "\x1b[2J", "CONDITIONS_BATCH='\\x1b[2J' is not..."},
      {"CONDITIONS_READ_CONNECTIONS", "65",
       "CONDITIONS_READ_CONNECTIONS='65' is not a whole number from 1 to 64 (the reads served at "
       "once, each over a connection of its own)"},
      {"CONDITIONS_READ_CONNECTIONS", "-1", "CONDITIONS_READ_CONNECTIONS='-1' is not..."},
      {"CONDITIONS_READ_CONNECTIONS", "4 ", "CONDITIONS_READ_CONNECTIONS='4 ' is not..."},
      {"CONDITIONS_OBJECTS", "/A,B", "CONDITIONS_OBJECTS='/A,B': 'B' is not a folder path (..."},
      {"CONDITIONS_OBJECTS", " , ", "CONDITIONS_OBJECTS=' , ': '' is not a folder path (..."},
      {"CONDITIONS_OBJECTS", "  ",
       "CONDITIONS_OBJECTS='  ' names no folder; give all, none, or folder paths separated by "
       "commas"},
      {"CONDITIONS_OBJECT_MAX_BYTES", "0",
       "CONDITIONS_OBJECT_MAX_BYTES='0' is not a whole number from 1 to 268431359 (the most bytes "
       "of a text an object topic carries; 1048576 by default)"},
      {"CONDITIONS_OBJECT_MAX_BYTES", "268431360", "CONDITIONS_OBJECT_MAX_BYTES='268431360'..."},
      {"CONDITIONS_START_WAIT", "soon",
       "CONDITIONS_START_WAIT='soon' is not a number of seconds from 0 to 86400"},
      {"CONDITIONS_START_WAIT", "86401", "CONDITIONS_START_WAIT='86401' is not..."},
      {"CONDITIONS_START_WAIT", "-1", "CONDITIONS_START_WAIT='-1' is not..."},
      {"CONDITIONS_REBUILD_CONSOLE", "some",
       "CONDITIONS_REBUILD_CONSOLE='some' is neither full nor summary"},
      {"COOL_BUSY_TIMEOUT_MS", "soon",
       "COOL_BUSY_TIMEOUT_MS='soon' is not a number of milliseconds from 0 to 3600000"},
      {"COOL_FOLLOW_MS", "", "COOL_FOLLOW_MS='' is not a number of milliseconds..."},
      {"DIM_STANDBY", "yes", "DIM_STANDBY='yes' must be 1 (on) or 0 (off)"},
      {"DIM_PRESENCE_EXPIRY", "0",
       "DIM_PRESENCE_EXPIRY='0' must be a whole number of seconds from 1 to 86400"},
      {"DIM_BROKER", "user:s3cr3t@b", "DIM_BROKER holds '@': it takes host[:port] only..."},
  };
  for (const Case& c : cases) {
    const std::string said = refusal({{c.var, c.value}});
    const std::string expected = c.message;
    const std::string name = std::string(c.var) + "=" + c.value;
    // The size test comes first because size() is unsigned: for a text under three characters
    // size() - 3 would wrap and substr would throw. It also keeps a bare "..." from becoming an
    // empty start that matches everything.
    if (expected.size() > 3 && expected.substr(expected.size() - 3) == "...") {
      const std::string start = expected.substr(0, expected.size() - 3);
      // substr shortens to what is there, so a value wrongly accepted, giving "", fails the
      // comparison instead of throwing.
      EXPECT_EQ(said.substr(0, start.size()), start) << name << ": " << said;
    } else {
      EXPECT_EQ(said, expected) << name;
    }
  }
  // Typed as each layer's own, for a caller that acts on the type.
  EXPECT_THROW(ServerConfig::fromEnv(environmentOf({{"DIM_TOPIC_PREFIX", "a/#"}})),
               dim::ConfigError);
  // The type has to be checked on fromEnv itself, since refusal() keeps only the text.
  EXPECT_THROW(ServerConfig::fromEnv(environmentOf({{"COOL_SNAPSHOT_IDLE_MS", "-1"}})),
               cool::InvalidSetting);
}

// Several bad settings: the one read first is named, in the order main has always checked them
// (the broker's before anything that would open the database).
TEST(ServerConfigTest, TheFirstBadSettingReadIsTheOneNamed) {
  // The rows stand in the order of reading, so a setting added to fromEnv belongs here at the same
  // place. The broker's bad value is a port of 0 because a plain word such as "x" would pass as a
  // host name.
  const std::vector<std::pair<std::string, std::string>> order = {
      {"DIM_BROKER", "a:0"},
      {"CONDITIONS_BATCH", "x"},
      {"CONDITIONS_READ_CONNECTIONS", "x"},
      {"CONDITIONS_OBJECTS", "x"},
      {"CONDITIONS_OBJECT_MAX_BYTES", "x"},
      {"COOL_BUSY_TIMEOUT_MS", "x"},
      {"CONDITIONS_START_WAIT", "x"},
      {"CONDITIONS_REBUILD_CONSOLE", "x"},
  };
  // Each pass drops one more setting from the front and leaves all later ones bad. The first pass
  // has all eight bad and must name DIM_BROKER; the last has only CONDITIONS_REBUILD_CONSOLE.
  // Together they pin the whole order, not just its first member.
  for (std::size_t first = 0; first < order.size(); ++first) {
    const Env bad(order.begin() + static_cast<std::ptrdiff_t>(first), order.end());
    const std::string said = refusal(bad);
    // rfind with position 0 can match only at the very start, so 0 means the message begins with
    // the name. The "=" makes the whole name count, and an empty message gives npos and fails.
    EXPECT_EQ(said.rfind(order[first].first + "=", 0), 0u) << order[first].first << ": " << said;
  }
}

}  // namespace
