// The object topics: every folder's current object retained on objects/<channel>/<path> after the
// start, a command's object there before its answer, other writers' objects followed, long texts
// cut, the folders CONDITIONS_OBJECTS chooses, every broker of the list, and a broker that lost
// them given them again.
#include <gtest/gtest.h>

#include <future>
#include <map>
#include <mutex>
#include <sstream>

#include "conditions/CommandPayload.h"
#include "conditions/Names.h"
#include "conditions/ReadProtocol.h"
#include "cool/cool.h"
#include "dim/Client.h"
#include "support/ClientSettings.h"
#include "support/ServerFixture.h"

using namespace testing_support;

namespace {

INSTANTIATE_TEST_SUITE_P(Backends, ServerOnBackendsTest,
                         ::testing::Values(BackendKind::sqlite, BackendKind::postgresql),
                         [](const auto& info) { return backendName(info.param); });

// What a subscriber of object topics holds: the latest message of each topic, and every message
// in the order it came.
class Objects {
 public:
  Objects(const dim::Settings& settings, const std::string& filter = "objects/#")
      : client_(settings) {
    sub_ = client_.subscribeRetained(filter, [this](const dim::Retained& r) {
      std::lock_guard lock(mutex_);
      latest_[r.topic] = r;
      if (r.payload.empty()) latest_.erase(r.topic);  // cleared
      ++received_;
    });
  }
  std::map<std::string, dim::Retained> latest() const {
    std::lock_guard lock(mutex_);
    return latest_;
  }
  std::optional<dim::Retained> at(const std::string& topic) const {
    std::lock_guard lock(mutex_);
    const auto it = latest_.find(topic);
    if (it == latest_.end()) return std::nullopt;
    return it->second;
  }
  std::string since(const std::string& topic) const {
    const auto r = at(topic);
    return r ? r->properties.at("since") : "";
  }
  std::size_t received() const {
    std::lock_guard lock(mutex_);
    return received_;
  }
  dim::Client& client() { return client_; }

 private:
  dim::Client client_;
  mutable std::mutex mutex_;
  std::map<std::string, dim::Retained> latest_;
  std::size_t received_ = 0;
  std::unique_ptr<dim::Client::Subscription> sub_;
};

// The topics a subscriber holds, as "topic=since" in topic order.
std::string topics(const Objects& o) {
  std::string out;
  for (const auto& [topic, r] : o.latest()) out += topic + "=" + r.properties.at("since") + " ";
  return out;
}

std::string command(std::int32_t start, const std::string& folder, const std::string& text) {
  return cond::encodeCommandPayload({start, folder, text});
}

// The insertion time conddb show prints for the object of folder starting at key since.
std::string insertedAt(const std::string& show, const std::string& since) {
  std::istringstream lines(show);
  for (std::string line; std::getline(lines, line);) {
    std::vector<std::string> cols;
    std::istringstream fields(line);
    for (std::string col; std::getline(fields, col, '\t');) cols.push_back(col);
    if (cols.size() > 4 && cols[1] == since) return cols[4];
  }
  return "?";
}

TEST_P(ServerOnBackendsTest, EveryFoldersCurrentObjectIsRetainedAfterTheStart) {
  conddb({"create", connect()});
  store("/A/b", "<condition name=\"First\"/>", "0");
  store("/A/b", "<condition name=\"Now\"/>", "5");  // the current one: the greatest start
  conddb({"store", connect(), "/A/b", "3", "--channel", "1", "--text", "channel one"});
  const char bytes[] = "\xff\x00\x01z<condition name=\"\xfe\x01\">";
  const std::string binary(bytes, sizeof bytes - 1);
  writeFile(dir.file("binary"), binary);
  conddb({"store", connect(), "/C/bin", "7", "--file", dir.file("binary")});
  store("/E/empty", "", "0");  // an empty text: no retained message can hold it
  Process& p = startServer();
  ASSERT_TRUE(p.waitForError("... 4 current objects published in ")) << p.err();

  Objects objects(settingsOf({&broker}));
  EXPECT_EQ(topics(objects), "objects/0/A/b=5 objects/0/C/bin=7 objects/1/A/b=3 ");
  const dim::Retained now = *objects.at("objects/0/A/b");
  EXPECT_EQ(now.payload, "<condition name=\"Now\"/>");
  EXPECT_TRUE(now.retained);
  EXPECT_TRUE(now.utf8);
  EXPECT_EQ(now.properties.at("until"), "9223372036854775807");
  EXPECT_EQ(now.properties.at("condition"), "Now");
  EXPECT_EQ(now.properties.at("size"), "23");
  EXPECT_EQ(now.properties.at("truncated"), "false");
  EXPECT_EQ(now.properties.at("inserted"), insertedAt(show("/A/b"), "5"));
  EXPECT_EQ(objects.at("objects/1/A/b")->payload, "channel one");
  // Bytes that are not UTF-8 travel exactly, flagged as such; the name is escaped.
  const dim::Retained bin = *objects.at("objects/0/C/bin");
  EXPECT_EQ(bin.payload, binary);
  EXPECT_FALSE(bin.utf8);
  EXPECT_EQ(bin.properties.at("condition"), "\\xfe\\x01");
  EXPECT_EQ(bin.properties.at("size"), std::to_string(binary.size()));
  // An outside reader sees the same bytes.
  std::vector<std::string> sub{"mosquitto_sub"};
  for (const auto& a : broker.clientArgs()) sub.push_back(a);
  sub.insert(sub.end(),
             {"-V", "mqttv5", "-t", "dim/objects/0/A/b", "-C", "1", "-W", "5", "-F", "%r %P %p"});
  const Result seen = run(sub);
  EXPECT_EQ(seen.out.substr(0, 10), "1 since:5 ") << seen.out << seen.err;
  EXPECT_NE(seen.out.find(" condition:Now size:23 truncated:false <condition name=\"Now\"/>"),
            std::string::npos)
      << seen.out;
}

TEST_P(ServerOnBackendsTest, ACommandsObjectIsOnItsTopicBeforeItsAnswer) {
  conddb({"create", connect()});
  store("/A/f0", "<condition name=\"Old\"/>");
  startServer({{"CONDITIONS_BATCH", "16"}});
  // Callers at once, each on its own connection: the broker sends a connection's messages in
  // the order the server published them, so the object arrives before the answer.
  constexpr int kCallers = 4, kEach = 10;
  std::vector<std::future<std::string>> done;
  for (int c = 0; c < kCallers; ++c) {
    done.push_back(std::async(std::launch::async, [&, c]() -> std::string {
      const std::string folder = "/A/f" + std::to_string(c);
      Objects mine(settingsOf({&broker}), "objects/0" + folder);
      for (int i = 1; i <= kEach; ++i) {
        const std::string answer = mine.client().call(
            cond::kCommandName,
            command(i, folder, "<condition name=\"N" + std::to_string(i) + "\"/>"),
            std::chrono::seconds(20));
        if (answer.find("\"outcome\":\"stored\"") == std::string::npos) return answer;
        const std::string key = std::to_string(i) + "000000000";
        if (mine.since("objects/0" + folder) != key) {
          return folder + ": answered before its object (" + mine.since("objects/0" + folder) +
                 " for " + key + ")";
        }
      }
      return "";
    }));
  }
  for (auto& d : done) EXPECT_EQ(d.get(), "");
  // Published once each: a late subscriber finds the last of every folder.
  Objects late(settingsOf({&broker}));
  EXPECT_EQ(topics(late),
            "objects/0/A/f0=10000000000 objects/0/A/f1=10000000000 "
            "objects/0/A/f2=10000000000 objects/0/A/f3=10000000000 ");
}

TEST_P(ServerOnBackendsTest, AnotherWritersObjectsAreFollowedAndAnIdleServerPublishesNothing) {
  conddb({"create", connect()});
  store("/A/b", "<condition name=\"One\"/>");
  Process& p = startServer();
  ASSERT_TRUE(p.waitForError("current objects published")) << p.err();
  Objects objects(settingsOf({&broker}));
  ASSERT_EQ(topics(objects), "objects/0/A/b=0 ");
  store("/A/b", "<condition name=\"Two\"/>", "8");
  conddb({"store", connect(), "/B/new", "4", "--channel", "2", "--text", "elsewhere"});
  EXPECT_TRUE(eventually([&] { return topics(objects) == "objects/0/A/b=8 objects/2/B/new=4 "; }))
      << topics(objects) << p.err();
  EXPECT_EQ(objects.at("objects/0/A/b")->properties.at("condition"), "Two");
  // Nothing stored: nothing published, however long.
  const std::size_t before = objects.received();
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(objects.received(), before);
}

// The current object is the latest, also when its writer gave it an end: the topic does not
// keep the object that store closed, and a folder's long history costs its reads nothing.
TEST_P(ServerOnBackendsTest, AnotherWritersObjectWithAnEndTakesTheTopicOfTheOneItClosed) {
  conddb({"create", connect()});
  store("/A/b", "open");
  Process& p = startServer();
  ASSERT_TRUE(p.waitForError("current objects published")) << p.err();
  Objects objects(settingsOf({&broker}));
  ASSERT_EQ(topics(objects), "objects/0/A/b=0 ");
  {
    auto db = cool::DatabaseSvcFactory::databaseService().openDatabase(connect(), false);
    auto folder = db->getFolder("/A/b");
    cool::Record r(folder->folderSpecification().payloadSpecification());
    r["data"].setValue(std::string("ends"));
    folder->storeObject(10, 20, r, 0);
  }
  EXPECT_TRUE(eventually([&] { return topics(objects) == "objects/0/A/b=10 "; }))
      << topics(objects) << p.err();
  const auto now = objects.at("objects/0/A/b");
  ASSERT_TRUE(now);
  EXPECT_EQ(now->payload, "ends");
  EXPECT_EQ(now->properties.at("until"), "20");
}

TEST_F(ServerTest, LongTextsAreCutBeforeASequenceAndSayTheirWholeSize) {
  conddb({"create", connect()});
  store("/A/utf8", "abcdefghi\xe2\x82\xacxyz");  // the euro sign's 3 bytes at 9 to 11
  writeFile(dir.file("raw"), std::string("abcdefghi\xe2\x82\xff\xffxyz"));
  conddb({"store", connect(), "/A/raw", "0", "--file", dir.file("raw")});
  store("/A/short", "0123456789");  // exactly the limit: whole
  startServer({{"CONDITIONS_OBJECT_MAX_BYTES", "10"}});
  Objects objects(settingsOf({&broker}));
  ASSERT_TRUE(eventually([&] { return objects.latest().size() == 3; })) << topics(objects);
  struct Case {
    const char* topic;
    std::string payload;
    const char* size;
    const char* truncated;
  };
  for (const Case& c : {Case{"objects/0/A/utf8", "abcdefghi", "15", "true"},
                        Case{"objects/0/A/raw", "abcdefghi\xe2", "16", "true"},
                        Case{"objects/0/A/short", "0123456789", "10", "false"}}) {
    const dim::Retained r = *objects.at(c.topic);
    EXPECT_EQ(r.payload, c.payload) << c.topic;
    EXPECT_EQ(r.properties.at("size"), c.size) << c.topic;
    EXPECT_EQ(r.properties.at("truncated"), c.truncated) << c.topic;
  }
  // The rest is the server's to give: the read answer with the whole text.
  const std::string full = objects.client().request(
      cond::kReadRequestName, R"({"folder":"/A/utf8","text":"full","since":0})",
      std::chrono::seconds(10));
  EXPECT_NE(full.find("abcdefghi\xe2\x82\xacxyz"), std::string::npos) << full;
}

TEST_F(ServerTest, ObjectTopicsCoverTheFoldersTheSettingNames) {
  conddb({"create", connect()});
  for (const char* folder : {"/Conditions/Calorimeter/Gain", "/Conditions/Calorimeter/Deep/Ped",
                             "/Conditions/CalorimeterOld/Gain", "/Other/X"}) {
    store(folder, "x");
  }
  struct Case {
    const char* setting;
    const char* atStart;
    const char* afterCommands;  // one into each of /Conditions/Calorimeter/New and /Other/Y
  };
  for (const Case& c :
       {Case{"/Conditions/Calorimeter",
             "objects/0/Conditions/Calorimeter/Deep/Ped=0 objects/0/Conditions/Calorimeter/Gain=0 ",
             "objects/0/Conditions/Calorimeter/Deep/Ped=0 objects/0/Conditions/Calorimeter/Gain=0 "
             "objects/0/Conditions/Calorimeter/New=1000000000 "},
        Case{" /Other/ , /Conditions/Calorimeter/Gain",
             "objects/0/Conditions/Calorimeter/Gain=0 objects/0/Other/X=0 ",
             "objects/0/Conditions/Calorimeter/Gain=0 objects/0/Other/X=0 "
             "objects/0/Other/Y=1000000000 "},
        Case{"none", "", ""}}) {
    Broker own;  // a broker of the case's own: no retained message of another case
    Env env = own.env();
    env["CONDITIONS_OBJECTS"] = c.setting;
    TempDir copy;
    const std::string db = "sqlite://;schema=" + copy.file("c.db") + ";dbname=COND";
    conddb({"copy", connect(), db});
    Process server({binDir() + "/conditions_server", db}, env);
    ASSERT_TRUE(server.waitForOutput("DIM SERVER: START")) << server.err();
    if (std::string(c.setting) != "none") {
      ASSERT_TRUE(server.waitForError("current objects published")) << c.setting << server.err();
    }
    Objects objects(settingsOf({&own}));
    EXPECT_EQ(topics(objects), c.atStart) << c.setting;
    for (const char* folder : {"/Conditions/Calorimeter/New", "/Other/Y"}) {
      const std::string answer = objects.client().call(cond::kCommandName, command(1, folder, "y"),
                                                       std::chrono::seconds(10));
      EXPECT_NE(answer.find("\"stored\""), std::string::npos) << answer;
    }
    EXPECT_EQ(topics(objects), c.afterCommands) << c.setting;
  }
  // A setting that names no folder is refused before anything starts.
  for (const char* bad : {"/Conditions/../x", ",", "all,none"}) {
    Process server({binDir() + "/conditions_server", connect()},
                   {{"CONDITIONS_OBJECTS", bad}, {"DIM_BROKER", broker.address()}});
    EXPECT_EQ(server.wait(), 1) << bad;
    EXPECT_NE(server.err().find("CONDITIONS_OBJECTS="), std::string::npos) << server.err();
  }
}

TEST_F(ServerTest, EveryBrokerHoldsTheObjectsAndOneRestartedEmptyGetsThemAgain) {
  conddb({"create", connect()});
  store("/A/b", "one");
  store("/A/c", "two");
  Broker second;
  Env env = broker.env();
  env["DIM_BROKER"] = broker.address() + "," + second.address();
  Process p({binDir() + "/conditions_server", connect()}, env);
  ASSERT_TRUE(p.waitForOutput("DIM SERVER: START")) << p.err();
  ASSERT_TRUE(p.waitForError("current objects published")) << p.err();
  dim::Client sender(settingsOf({&broker}));
  const std::string answer =
      sender.call(cond::kCommandName, command(2, "/A/b", "three"), std::chrono::seconds(10));
  ASSERT_NE(answer.find("\"stored\""), std::string::npos) << answer;
  for (const Broker* b : {&broker, &second}) {
    Objects objects(settingsOf({b}));
    EXPECT_TRUE(eventually([&] {
      return topics(objects) == "objects/0/A/b=2000000000 objects/0/A/c=0 ";
    })) << b->address()
        << " " << topics(objects);
  }
  // The second broker keeps nothing over a restart (no persistence): the server, linked again,
  // publishes every object to it.
  second.stop();
  second.start();
  Objects again(settingsOf({&second}));
  EXPECT_TRUE(
      eventually([&] { return topics(again) == "objects/0/A/b=2000000000 objects/0/A/c=0 "; }, 20s))
      << topics(again) << p.err();
}

TEST_F(ServerTest, AFolderWhosePathTheLayerRefusesGetsNoTopicAndIsNamedOnce) {
  conddb({"create", connect()});
  store("/A/good", "fine");
  sql(emptyFolderSql("/A", "b+d") + objectSql("/A/b+d", "'odd'"));
  Process& p = startServer();
  ASSERT_TRUE(p.waitForError("current objects published")) << p.err();
  Objects objects(settingsOf({&broker}));
  EXPECT_EQ(topics(objects), "objects/0/A/good=0 ");
  EXPECT_EQ(count(p.err(), "no object topic for '/A/b+d'"), 1u) << p.err();
}

}  // namespace

namespace {

// condctl watch --objects: the current objects of the subtrees asked for, then each new one, a
// line each (time, folder, channel, start, size, name); show reads the latest from its topic.
TEST_F(ServerTest, CondctlWatchesObjectsAndShowsTheLatestFromItsTopic) {
  conddb({"create", connect()});
  store("/A/b", "<condition name=\"B\"/>", "5000000000");
  store("/A/bc/d", "deep");
  store("/Ab/x", "beside, not under /A");
  Process& server = startServer();
  ASSERT_TRUE(server.waitForError("current objects published")) << server.err();
  Process watch({binDir() + "/condctl", "watch", "--objects", "/A/", "/A/bc"}, broker.env());
  ASSERT_TRUE(watch.waitForOutput("\t/A/bc/d\t0\t0\t4\t-\n")) << watch.out() << watch.err();
  ASSERT_TRUE(watch.waitForOutput("\t/A/b\t0\t5\t21\tB\n")) << watch.out();
  const Result update =
      run({binDir() + "/condctl", "update", "7", "/A/b", "--text", "<condition name=\"Seven\"/>"},
          broker.env());
  ASSERT_EQ(update.status, 0) << update.err;
  ASSERT_TRUE(
      run({binDir() + "/condctl", "update", "1", "/Ab/x", "--text", "no"}, broker.env()).status ==
      0);
  EXPECT_TRUE(watch.waitForOutput("\t/A/b\t0\t7\t25\tSeven\n")) << watch.out();
  EXPECT_EQ(count(watch.out(), "\n"), 3u) << watch.out();  // nothing of /Ab
  const std::string first = watch.out().substr(0, watch.out().find('\t'));
  EXPECT_EQ(first.substr(0, 2), "20") << first;  // a UTC time stamp
  EXPECT_EQ(first.back(), 'Z') << first;
  EXPECT_EQ(run({binDir() + "/condctl", "show", "/A/b"}, broker.env()).out,
            "<condition name=\"Seven\"/>\n");
  // Usage: a subtree goes with --objects; a bad path is named.
  const Result lone = run({binDir() + "/condctl", "watch", "/A"}, broker.env());
  EXPECT_EQ(lone.status, 2) << lone.err;
  const Result bad = run({binDir() + "/condctl", "watch", "--objects", "A/b"}, broker.env());
  EXPECT_EQ(bad.status, 1) << bad.err;
  EXPECT_NE(bad.err.find("A/b"), std::string::npos) << bad.err;
}

}  // namespace
