// The conditions-database layer on both backends: real SQLite files in a temporary folder, and
// schemas of their own in the run's private PostgreSQL cluster.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "cool/cool.h"
#include "support/Support.h"
#include "support/TestStore.h"

using namespace testing_support;

namespace {

cool::IDatabaseSvc& svc() {
  return cool::DatabaseSvcFactory::databaseService();
}

cool::FolderSpecification textSpec() {
  cool::FolderSpecification spec;
  spec.payloadSpecification().extend("data", cool::StorageType::String16M);
  return spec;
}

cool::Record textRecord(const std::string& text) {
  cool::Record r(textSpec().payloadSpecification());
  r["data"].setValue(text);
  return r;
}

std::string value(const cool::IObject& obj, const std::string& field = "data") {
  std::ostringstream os;
  obj.payload()[field].printValue(os);
  return os.str();
}

// "(channel:since-until=value)..." for every object of the folder, in browse order.
std::string contents(cool::IFolder& folder,
                     cool::ChannelSelection sel = cool::ChannelSelection::all()) {
  std::string out;
  auto it = folder.browseObjects(cool::ValidityKeyMin, cool::ValidityKeyMax, sel);
  while (auto obj = it->next()) {
    out +=
        "(" + std::to_string(obj->channelId()) + ":" + std::to_string(obj->since()) + "-" +
        (obj->until() == cool::ValidityKeyMax ? std::string("max") : std::to_string(obj->until())) +
        "=" + value(*obj) + ")";
  }
  return out;
}

class CoolTest : public ::testing::TestWithParam<BackendKind> {
 protected:
  void SetUp() override { db = svc().createDatabase(connect()); }
  std::string connect(const std::string& name = "COND") const { return store.connect(name); }
  TestStore store{GetParam()};
  cool::IDatabasePtr db;
};

INSTANTIATE_TEST_SUITE_P(Backends, CoolTest,
                         ::testing::Values(BackendKind::sqlite, BackendKind::postgresql),
                         [](const auto& info) { return backendName(info.param); });

TEST(ConnectionStringTest, MalformedConnectionStringsAreRefusedWithTheirFault) {
  struct Case {
    const char* name;
    std::string text;
    const char* fault;
  };
  TempDir dir;
  const std::string file = dir.file("cond.db");
  const std::string pg = "postgresql://127.0.0.1:5432;schema=s;dbname=COND";
  const Case cases[] = {
      {"empty", "", "no '<backend>://'"},
      {"no scheme", "schema=" + file + ";dbname=COND", "no '<backend>://'"},
      {"unknown backend", "oracle://;schema=" + file + ";dbname=COND", "unknown backend 'oracle'"},
      {"unknown key", "sqlite://;schema=" + file + ";dbname=COND;user=x", "unknown key 'user'"},
      {"missing schema", "sqlite://;dbname=COND", "'schema' is missing"},
      {"missing dbname", "sqlite://;schema=" + file, "'dbname' is missing"},
      {"empty dbname", "sqlite://;schema=" + file + ";dbname=", "'dbname' is missing"},
      {"not key=value", "sqlite://;schema", "not of the form key=value"},
      {"duplicate key", "sqlite://;dbname=A;schema=" + file + ";dbname=B", "given twice"},
      {"host given", "sqlite://host;schema=" + file + ";dbname=COND", "takes no host"},
      {"password never shown", "oracle://;password=hunter2;dbname=X", "unknown backend"},
      {"mangled, password first", "user=u;password=hunter2;pgsql://h;dbname=X",
       "not a backend name"},
      {"postgresql: unknown key", pg + ";port=5", "unknown key 'port'"},
      {"postgresql: password key", pg + ";password=hunter2", "passwords never go"},
      {"postgresql: user:password@host", "postgresql://u:hunter2@h;schema=s;dbname=COND",
       "holds '@'"},
      {"postgresql: port not a number", "postgresql://h:hunter2;schema=s;dbname=COND",
       "port after the host"},
      {"postgresql: port 0", "postgresql://h:0;schema=s;dbname=COND", "port after the host"},
      {"postgresql: port too big", "postgresql://h:65536;schema=s;dbname=COND",
       "port after the host"},
      {"postgresql: empty port", "postgresql://h:;schema=s;dbname=COND", "port after the host"},
      {"postgresql: host of odd characters", "postgresql://h$hunter2;schema=s;dbname=COND",
       "neither a host name"},
      {"postgresql: unclosed [", "postgresql://[::1;schema=s;dbname=COND", "no ']'"},
      {"postgresql: IPv6 without brackets", "postgresql://::1:5432;schema=s;dbname=COND",
       "brackets"},
      {"postgresql: missing schema", "postgresql://h;dbname=COND", "'schema' is missing"},
      {"postgresql: missing dbname", "postgresql://h;schema=s", "'dbname' is missing"},
      {"postgresql: schema too long", "postgresql://h;dbname=COND;schema=" + std::string(64, 's'),
       "63 bytes"},
  };
  for (const auto& c : cases) {
    try {
      svc().openDatabase(c.text, false);
      ADD_FAILURE() << c.name << ": accepted";
    } catch (const cool::InvalidConnectionString& e) {
      EXPECT_NE(std::string(e.what()).find(c.fault), std::string::npos)
          << c.name << ": " << e.what();
      EXPECT_EQ(std::string(e.what()).find("hunter2"), std::string::npos) << c.name;
    }
  }
}

TEST_P(CoolTest, OpeningNeverCreatesAndNamesWhatIsMissing) {
  const TestStore missing(GetParam());
  EXPECT_THROW(svc().openDatabase(missing.connect(), false), cool::DatabaseNotFound);
  EXPECT_FALSE(missing.exists());
  EXPECT_THROW(svc().openDatabase(connect("OTHER"), false), cool::DatabaseNotFound);
  const TestStore junk(GetParam());
  junk.makeJunk();
  EXPECT_THROW(svc().openDatabase(junk.connect(), false), cool::Exception);
  EXPECT_THROW(svc().createDatabase(connect()), cool::DatabaseExists);
  // Keys in any order; a second database in the same store is independent.
  std::vector<std::string> parts;
  std::istringstream items(connect("OTHER"));
  for (std::string item; std::getline(items, item, ';');) parts.push_back(item);
  std::string reversed = parts[0];
  for (auto it = parts.rbegin(); it + 1 != parts.rend(); ++it) reversed += ";" + *it;
  auto other = svc().createDatabase(reversed);
  other->createFolder("/only/here", textSpec(), "", true);
  EXPECT_EQ(db->listAllNodes(), (std::vector<std::string>{"/"}));
  EXPECT_EQ(other->listAllNodes(), (std::vector<std::string>{"/", "/only", "/only/here"}));
}

TEST_P(CoolTest, MalformedPathsAreRefusedAndNamed) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "empty"},
      {"a/b", "does not start"},
      {"/a/", "ends with '/'"},
      {"/a//b", "empty component"},
      {"/a/../b", "'..'"},
      {"/./a", "'.'"},
      {"/a b", "character ' '"},
      {"/a;drop", "character ';'"},
      {"/a\nb", "\\x0a"},
      {"/caf\xc3\xa9", "\\xc3"},
  };
  for (const auto& [path, fault] : cases) {
    try {
      db->createFolder(path, textSpec(), "", true);
      ADD_FAILURE() << "accepted '" << path << "'";
    } catch (const cool::InvalidPath& e) {
      EXPECT_NE(std::string(e.what()).find(fault), std::string::npos) << path << ": " << e.what();
    }
    EXPECT_FALSE(db->existsFolder(path)) << path;
    EXPECT_THROW(db->getFolder(path), cool::InvalidPath) << path;
  }
  EXPECT_EQ(db->listAllNodes(), (std::vector<std::string>{"/"}));
  // Each right after a well-formed path it shares its start with (a walk asks in byte order).
  const std::pair<const char*, const char*> after[] = {
      {"/Conditions/Sub/F1", "/Conditions/Sub/F 1"},
      {"/Conditions/Sub/F1", "/Conditions/Sub/"},
      {"/Conditions/Sub/F1", "/Conditions/Sub//F1"},
      {"/Conditions/Sub/F1", "/Conditions/Sub/.."},
      {"/Conditions/Sub/F1", "/Conditions/Sub/."},
      {"/Conditions/Sub/F1", "/Conditions/Sub/F1/"},
      {"/Conditions/Sub/F1", "/Conditions/Sub/F1\n"},
      {"/Conditions/Sub/F1", "/Conditions/Sub\xc3/F"},
      {"/Conditions/Sub/F1", "/Conditions/Sub/F1/."},
      {"/Conditions/Sub/F1", "/Conditions/Sub/F1/../a"},
      {"/a/b", "/a/"},
      {"/a/b", "/a//"},
  };
  for (const auto& [good, bad] : after) {
    if (!db->existsFolder(good)) db->createFolder(good, textSpec(), "", true);
    EXPECT_TRUE(db->existsFolder(good)) << good;
    EXPECT_FALSE(db->existsFolder(bad)) << bad;
    EXPECT_TRUE(db->existsFolder(good)) << good;
    EXPECT_THROW(db->getFolder(bad), cool::InvalidPath) << bad;
    EXPECT_THROW(db->getFolder(std::string(good) + "x/y"), cool::NodeNotFound) << good;
  }
  // Dots inside names are fine.
  db->createFolder("/DTD/structure.dtd", textSpec(), "", true);
  db->createFolder("/Conditions/Alignment.xml", textSpec(), "", true);
  EXPECT_TRUE(db->existsFolder("/DTD/structure.dtd"));
}

TEST_P(CoolTest, NodeTreeListingAndLookups) {
  db->createFolder("/b/y", textSpec(), "desc", true);
  db->createFolder("/a", textSpec(), "", false);
  db->createFolderSet("/b/x", "", false);
  db->createFolder("/B", textSpec(), "", false);
  const std::vector<std::string> ascending{"/", "/B", "/a", "/b", "/b/x", "/b/y"};
  EXPECT_EQ(db->listAllNodes(true), ascending);
  EXPECT_EQ(db->listAllNodes(false),
            std::vector<std::string>(ascending.rbegin(), ascending.rend()));

  EXPECT_TRUE(db->existsFolder("/b/y"));
  EXPECT_FALSE(db->existsFolder("/b"));  // a folder set
  EXPECT_FALSE(db->existsFolder("/nope"));
  EXPECT_FALSE(db->existsFolder("/"));
  EXPECT_TRUE(db->existsFolderSet("/b/x"));
  EXPECT_EQ(db->getFolder("/b/y")->description(), "desc");
  EXPECT_THROW(db->getFolder("/nope"), cool::NodeNotFound);
  EXPECT_THROW(db->getFolder("/b"), cool::NodeNotFound);
}

TEST_P(CoolTest, CreateFolderRefusalsLeaveNothingBehind) {
  db->createFolder("/f", textSpec(), "", false);
  EXPECT_THROW(db->createFolder("/f", textSpec(), "", true), cool::NodeExists);
  EXPECT_THROW(db->createFolder("/", textSpec(), "", true), cool::NodeExists);
  EXPECT_THROW(db->createFolder("/f/x/y", textSpec(), "", true), cool::InvalidPath);
  EXPECT_THROW(db->createFolder("/m/n", textSpec(), "", false), cool::NodeNotFound);
  EXPECT_THROW(
      db->createFolder("/m/n", cool::FolderSpecification(cool::FolderVersioning::MULTI_VERSION), "",
                       true),
      cool::UnsupportedSpecification);
  EXPECT_EQ(db->listAllNodes(), (std::vector<std::string>{"/", "/f"}));

  cool::RecordSpecification spec;
  spec.extend("data", cool::StorageType::String16M);
  EXPECT_THROW(spec.extend("data", cool::StorageType::Int32), cool::UnsupportedSpecification);
  EXPECT_THROW(spec.extend("x", static_cast<cool::StorageType::TypeId>(99)),
               cool::UnsupportedSpecification);
}

TEST_P(CoolTest, SingleVersionRuleClosesTheLatestObjectAndRefusesThePast) {
  auto f = db->createFolder("/f", textSpec(), "", false);
  f->storeObject(10, cool::ValidityKeyMax, textRecord("a"), 0);
  f->storeObject(20, 30, textRecord("b"), 0);
  f->storeObject(40, cool::ValidityKeyMax, textRecord("c"), 0);  // after a gap: b is not touched
  f->storeObject(5, cool::ValidityKeyMax, textRecord("other channel"), 7);
  EXPECT_EQ(contents(*f), "(0:10-20=a)(0:20-30=b)(0:40-max=c)(7:5-max=other channel)");

  for (cool::ValidityKey since : {40, 39, 0}) {
    EXPECT_THROW(f->storeObject(since, cool::ValidityKeyMax, textRecord("x"), 0),
                 cool::InsertionIntoPast)
        << since;
  }
  struct Bad {
    cool::ValidityKey since, until;
  };
  for (const Bad b : {Bad{-1, 100}, Bad{100, 100}, Bad{200, 100},
                      Bad{cool::ValidityKeyMax, cool::ValidityKeyMax}}) {
    EXPECT_THROW(f->storeObject(b.since, b.until, textRecord("x"), 0), cool::InvalidInterval)
        << b.since << "," << b.until;
  }
  EXPECT_THROW(f->storeObject(100, 200, textRecord("x"), 0, "tag"), cool::InvalidTag);
  cool::RecordSpecification otherSpec;
  otherSpec.extend("value", cool::StorageType::Int32);
  EXPECT_THROW(f->storeObject(100, 200, cool::Record(otherSpec), 0), cool::InvalidPayload);
  EXPECT_EQ(contents(*f), "(0:10-20=a)(0:20-30=b)(0:40-max=c)(7:5-max=other channel)");
}

TEST_P(CoolTest, BrowseSelectsOverlapsAndOrders) {
  auto f = db->createFolder("/f", textSpec(), "", false);
  f->storeObject(100, 200, textRecord("c2a"), 2);
  f->storeObject(0, 50, textRecord("c1a"), 1);
  f->storeObject(50, 300, textRecord("c1b"), 1);
  f->storeObject(10, 20, textRecord("top"), 4294967295u);
  EXPECT_EQ(contents(*f), "(1:0-50=c1a)(1:50-300=c1b)(2:100-200=c2a)(4294967295:10-20=top)");
  EXPECT_EQ(contents(*f, cool::ChannelSelection::all(cool::ChannelSelection::sinceBeforeChannel)),
            "(1:0-50=c1a)(4294967295:10-20=top)(1:50-300=c1b)(2:100-200=c2a)");
  EXPECT_EQ(contents(*f, cool::ChannelSelection(2)), "(2:100-200=c2a)");

  auto overlapping = [&](cool::ValidityKey s, cool::ValidityKey u) {
    std::string out;
    auto it = f->browseObjects(s, u, cool::ChannelSelection::all());
    while (auto o = it->next()) out += value(*o) + " ";
    return out;
  };
  EXPECT_EQ(overlapping(50, 50), "c1b ");  // [0,50) ends where 50 starts
  EXPECT_EQ(overlapping(150, 400), "c1b c2a ");
  // One channel is browsed from the object valid at the start on (not from its first): the same
  // answers, gaps and starts before the first object included.
  f->storeObject(10, 20, textRecord("g1"), 3);
  f->storeObject(40, 60, textRecord("g2"), 3);
  f->storeObject(60, cool::ValidityKeyMax, textRecord("g3"), 3);
  struct Case {
    cool::ChannelId channel;
    cool::ValidityKey since, until;
    const char* objects;
  };
  for (const Case& c :
       {Case{1, 49, 49, "c1a "}, Case{1, 50, 60, "c1b "}, Case{1, 0, 400, "c1a c1b "},
        Case{3, 0, 5, ""}, Case{3, 5, 15, "g1 "}, Case{3, 25, 30, ""}, Case{3, 19, 45, "g1 g2 "},
        Case{3, 59, 60, "g2 g3 "}, Case{3, cool::ValidityKeyMax - 1, cool::ValidityKeyMax, "g3 "},
        Case{5, 0, cool::ValidityKeyMax, ""}}) {
    std::string out;
    auto it = f->browseObjects(c.since, c.until, cool::ChannelSelection(c.channel));
    while (auto o = it->next()) out += value(*o) + " ";
    EXPECT_EQ(out, c.objects) << "channel " << c.channel << " from " << c.since << " to "
                              << c.until;
  }
  // The end of the iteration is plain, and stays so.
  auto empty = db->createFolder("/e", textSpec(), "", false)
                   ->browseObjects(cool::ValidityKeyMin, cool::ValidityKeyMax,
                                   cool::ChannelSelection::all());
  EXPECT_FALSE(empty->next());
  EXPECT_FALSE(empty->next());
}

TEST_P(CoolTest, TextRoundTripsByteForByteUpToItsLimit) {
  auto f = db->createFolder("/t", textSpec(), "", false);
  std::string big(16777215, 'x');
  big[0] = '\xff';
  big[1] = '\0';
  big[2] = '\xc3';
  f->storeObject(1, cool::ValidityKeyMax, textRecord(big), 0);
  f->storeObject(2, cool::ValidityKeyMax, textRecord(""), 0);
  EXPECT_THROW(textRecord(std::string(16777216, 'x')), cool::InvalidValue);

  auto reopened = svc().openDatabase(connect(), true);
  auto it = reopened->getFolder("/t")->browseObjects(0, cool::ValidityKeyMax,
                                                     cool::ChannelSelection::all());
  auto first = it->next();
  ASSERT_TRUE(first);
  EXPECT_TRUE(value(*first) == big);
  EXPECT_EQ(value(*it->next()), "");
  EXPECT_FALSE(it->next());

  std::ostringstream printed;
  first->payload()["data"].print(printed);
  EXPECT_EQ(printed.str().substr(0, 22), std::string("data (String16M) : \xff\0\xc3", 22));
  EXPECT_THROW(first->payload()["nope"], cool::FieldNotFound);
}

// The storage types a build knows: the same ids for isSupported and name, never others.
TEST(StorageTypeTest, SupportedIdsAreExactlyTheNamedOnes) {
  int supported = 0;
  for (int id = -300; id < 300; ++id) {
    // Only the enumeration's own range may be held by a TypeId.
    bool named = false;
    if (id >= 0 && id < 16) {
      try {
        cool::StorageType::name(static_cast<cool::StorageType::TypeId>(id));
        named = true;
      } catch (const cool::UnsupportedSpecification&) {
      }
    }
    EXPECT_EQ(cool::StorageType::isSupported(id), named) << id;
    supported += named ? 1 : 0;
  }
  EXPECT_EQ(supported, 9);
}

TEST_P(CoolTest, FieldTypesAreCheckedOnSet) {
  cool::RecordSpecification spec;
  spec.extend("n", cool::StorageType::Int32);
  spec.extend("s", cool::StorageType::String255);
  spec.extend("b", cool::StorageType::Bool);
  cool::Record r(spec);
  EXPECT_THROW(r["n"].setValue(std::string("1")), cool::InvalidValue);
  EXPECT_THROW(r["s"].setValue(std::int32_t{1}), cool::InvalidValue);
  EXPECT_THROW(r["s"].setValue(std::string(256, 'x')), cool::InvalidValue);
  EXPECT_THROW(r["n"].setValue(std::int64_t{1} << 40), cool::InvalidValue);
  r["n"].setValue(std::int32_t{-42});
  r["b"].setValue(true);
  std::ostringstream os;
  r["n"].print(os);
  os << "|";
  r["b"].printValue(os);
  EXPECT_EQ(os.str(), "n (Int32) : -42|true");

  cool::FolderSpecification fs;
  fs.payloadSpecification() = spec;
  auto f = db->createFolder("/typed", fs, "", false);
  f->storeObject(0, 10, r, 0);
  auto obj = f->browseObjects(0, 10, cool::ChannelSelection::all())->next();
  EXPECT_EQ(value(*obj, "n") + value(*obj, "b") + "[" + value(*obj, "s") + "]", "-42true[]");
}

// A node as a read sees it: its kind, description, fields and first object with every value
// (long texts by their size and ends).
std::string describeNode(cool::IDatabase& db, const std::string& path) {
  if (db.existsFolderSet(path)) return path + " set\n";
  if (!db.existsFolder(path)) return path + " missing\n";
  auto f = db.getFolder(path);
  std::string out = path + " folder '" + f->description() + "'";
  const auto& spec = f->folderSpecification().payloadSpecification();
  for (std::size_t i = 0; i < spec.size(); ++i) {
    out += " " + spec[i].name + ":" + cool::StorageType::name(spec[i].type);
  }
  auto it =
      f->browseObjects(cool::ValidityKeyMin, cool::ValidityKeyMax, cool::ChannelSelection::all());
  if (auto o = it->next()) {
    out += " first " + std::to_string(o->channelId()) + ":" + std::to_string(o->since()) + "-" +
           std::to_string(o->until());
    for (std::size_t i = 0; i < spec.size(); ++i) {
      const std::string v = value(*o, spec[i].name);
      out += " " + (v.size() > 100
                        ? std::to_string(v.size()) + "B " + v.substr(0, 4) + v.substr(v.size() - 4)
                        : v);
    }
  } else {
    out += " empty";
  }
  return out + "\n";
}

TEST_P(CoolTest, AWalkAnswersAsFreshReadsDo) {
  for (int i = 0; i < 150; ++i) {  // more than a batch of rows
    db->createFolder("/many/f" + std::to_string(i), textSpec(), "", true)
        ->storeObject(i, cool::ValidityKeyMax, textRecord("v" + std::to_string(i)), 0);
  }
  db->createFolder("/many/empty", textSpec(), "no objects", true);
  db->createFolderSet("/sets/a/b", "", true);
  auto channels = db->createFolder("/channels", textSpec(), "", false);
  channels->storeObject(0, 10, textRecord("channel 2"), 2);
  channels->storeObject(3, 4, textRecord("channel 1"), 1);
  channels->storeObject(5, 7, textRecord("channel 1, later"), 1);
  cool::FolderSpecification mixed;
  auto& fields = mixed.payloadSpecification();
  fields.extend("n", cool::StorageType::Int32);
  fields.extend("x", cool::StorageType::Double);
  fields.extend("b", cool::StorageType::Bool);
  fields.extend("s", cool::StorageType::String255);
  fields.extend("long", cool::StorageType::String16M);
  cool::Record r(fields);
  r["n"].setValue(std::int32_t{-7});
  r["x"].setValue(2.5);
  r["b"].setValue(true);
  r["s"].setValue(std::string("short \xff"));
  std::string longText(100000, 'L');  // longer than the backends read in one row
  longText.front() = '\x01';
  longText.back() = '\xfe';
  r["long"].setValue(longText);
  db->createFolder("/mixed", mixed, "desc \xc3\xa9\x01", false)
      ->storeObject(1, cool::ValidityKeyMax, r, 0);
  db->createFolder("/long", textSpec(), "", false)
      ->storeObject(0, cool::ValidityKeyMax, textRecord(longText), 0);
  db->createFolder("/bare", cool::FolderSpecification(), "", false)  // a payload of no fields
      ->storeObject(0, 5, cool::Record(cool::RecordSpecification()), 0);
  // Written by another tool: the folder's earliest object lies before the key range a browse
  // from ValidityKeyMin covers, so the browse's first object is the one after it.
  db->createFolder("/foreign", textSpec(), "", false)->storeObject(3, 9, textRecord("in range"), 0);
  ASSERT_EQ(store
                .sql("INSERT INTO cool_objects(node_id, channel, since, until, inserted)"
                     " SELECT node_id, 0, -10, -5, 'x' FROM cool_nodes WHERE path = '/foreign'")
                .status,
            0);

  std::string walked, fresh;
  const cool::NodeList paths = db->listAllNodes();
  for (const auto& path : paths) walked += describeNode(*db, path);
  auto other = svc().openDatabase(connect(), true);  // never listed: every read is fresh
  for (const auto& path : paths) fresh += describeNode(*other, path);
  EXPECT_EQ(walked, fresh);
  EXPECT_NE(walked.find("/channels folder '' data:String16M first 1:3-4 channel 1\n"),
            std::string::npos)
      << walked;
  EXPECT_NE(walked.find("/mixed folder 'desc \xc3\xa9\x01' n:Int32 x:Double b:Bool s:String255 "
                        "long:String16M first 0:1-9223372036854775807 -7 2.5 true short \xff "
                        "100000B \x01LLLLLL\xfe\n"),
            std::string::npos)
      << walked;
  EXPECT_NE(walked.find("/many/empty folder 'no objects' data:String16M empty\n"),
            std::string::npos);
  EXPECT_NE(walked.find("/sets/a set\n/sets/a/b set\n"), std::string::npos);
  EXPECT_NE(walked.find("/bare folder '' first 0:0-5\n"), std::string::npos) << walked;
  EXPECT_NE(walked.find("/foreign folder '' data:String16M first 0:3-9 in range\n"),
            std::string::npos)
      << walked;
}

// A listing is handed out as its walk reads it. Whatever ends the walk half way (a write, a
// read out of its order, another listing), the listing goes on and gives each of its paths
// once, in order: in the listing's own state while its walk lasts, and after an end with what
// another writer added since ahead of it (nodes are never removed, so nothing is lost). Every
// read on the way answers as a fresh read does.
TEST_P(CoolTest, AListingGivesEachPathOnceWhateverEndsItsWalkHalfWay) {
  const std::vector<std::string> made{"/a", "/b", "/c", "/d", "/e", "/f"};
  for (const std::string& path : made) {
    db->createFolder(path, textSpec(), "", false)
        ->storeObject(1, cool::ValidityKeyMax, textRecord(path), 0);
  }
  struct Case {
    const char* name;
    std::function<void(cool::IDatabase&)> interrupt;  // at "/c"
    bool walkEnds;
  };
  const Case cases[] = {
      {"nothing", [](cool::IDatabase&) {}, false},
      {"a write",
       [](cool::IDatabase& d) {
         d.getFolder("/a")->storeObject(2, cool::ValidityKeyMax, textRecord("a2"), 0);
       },
       true},
      {"a read out of order", [](cool::IDatabase& d) { d.existsFolder("/a"); }, true},
      {"another listing", [](cool::IDatabase& d) { d.listAllNodes(); }, true},
      {"another listing read through",
       [](cool::IDatabase& d) {
         for (const auto& path : d.listAllNodes()) describeNode(d, path);
       },
       true},
  };
  auto other = svc().openDatabase(connect(), false);
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Made by another writer once the listing began: one behind where the walk will be, one
    // ahead of it.
    const std::string behind = "/b" + std::to_string(round), ahead = "/d" + std::to_string(round);
    ++round;
    std::vector<std::string> given;
    std::string walked, fresh;
    const cool::NodeList paths = db->listAllNodes();
    for (const std::string& path : paths) {
      given.push_back(path);
      walked += describeNode(*db, path);
      auto reader = svc().openDatabase(connect(), true);
      fresh += describeNode(*reader, path);
      if (path == "/c") {
        other->createFolder(behind, textSpec(), "", false);
        other->createFolder(ahead, textSpec(), "", false)
            ->storeObject(1, cool::ValidityKeyMax, textRecord("ahead"), 0);
        c.interrupt(*db);
      }
    }
    std::vector<std::string> expected{"/"};
    for (int r = 0; r < round - 1; ++r) {
      expected.push_back("/b" + std::to_string(r));
      expected.push_back("/d" + std::to_string(r));
    }
    expected.insert(expected.end(), made.begin(), made.end());
    if (c.walkEnds) expected.push_back(ahead);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(given, expected);
    EXPECT_EQ(walked, fresh);
  }
  // Read whole after its pass and the end of its walk, a listing holds every path the
  // database has now.
  const cool::NodeList paths = db->listAllNodes();
  std::size_t passed = 0;
  for (auto it = paths.begin(); it != paths.end(); ++it) ++passed;
  db->getFolder("/a")->storeObject(3, cool::ValidityKeyMax, textRecord("a3"), 0);
  other->createFolder("/z", textSpec(), "", false);
  EXPECT_EQ(paths.size(), passed + 1);
  EXPECT_EQ(paths.view(paths.size() - 1), "/z");
}

// A listing left half read, or read beside another, frees what it reads: the next listings see
// every node, another process's checkpoint is not held up once the idle limit has passed, and
// the listing itself can still be read on.
TEST_P(CoolTest, AListingLeftHalfReadFreesItsWalk) {
  for (int i = 0; i < 40; ++i) {
    db->createFolder("/n/f" + std::to_string(10 + i), textSpec(), "", true)
        ->storeObject(1, cool::ValidityKeyMax, textRecord("v"), 0);
  }
  cool::Settings settings;
  settings.snapshotIdle = std::chrono::milliseconds(50);
  auto walker = svc().openDatabase(connect(), true, settings);
  const cool::NodeList all = svc().openDatabase(connect(), true)->listAllNodes();
  std::vector<std::string> expected(all.begin(), all.end());
  ASSERT_EQ(expected.size(), 42u);
  for (const bool ascending : {true, false, true}) {
    const cool::NodeList half = walker->listAllNodes(ascending);
    auto it = half.begin();
    for (int i = 0; i < 10; ++i) walker->existsFolder(*it++);
  }
  const cool::NodeList first = walker->listAllNodes();
  std::vector<std::string> read;
  auto it = first.begin();
  for (int i = 0; i < 20; ++i) read.push_back(*it++);
  {
    const cool::NodeList second = walker->listAllNodes();
    EXPECT_EQ(std::vector<std::string>(second.begin(), second.end()), expected);
  }
  for (; it != first.end(); ++it) read.push_back(*it);
  EXPECT_EQ(read, expected);
  if (GetParam() == BackendKind::sqlite) {
    // A walk left on a node: once idle past its limit, it holds no old state of the log.
    const cool::NodeList left = walker->listAllNodes();
    walker->existsFolder(*left.begin());
    db->getFolder("/n/f10")->storeObject(2, cool::ValidityKeyMax, textRecord("w"), 0);
    EXPECT_TRUE(
        eventually([&] { return store.sql("PRAGMA wal_checkpoint(TRUNCATE)").out == "0|0|0\n"; }));
  }
}

// A folder whose fields this build cannot read (a storage type another tool wrote) is listed
// like any other: its reads throw what a fresh read of it says, and the walk reads on past it,
// so every other folder is read as a fresh read reads it. Wherever the broken folders are:
// first, in the middle, next to each other, last; with one field or several.
TEST_P(CoolTest, AWalkReadsOnPastFoldersWhoseFieldsCannotBeRead) {
  cool::FolderSpecification twoFields = textSpec();
  twoFields.payloadSpecification().extend("count", cool::StorageType::Int32);
  const std::vector<std::string> made{"/a", "/b", "/c", "/d", "/e"};
  for (const std::string& path : made) {
    cool::Record r(twoFields.payloadSpecification());
    r["data"].setValue(path);
    r["count"].setValue(std::int32_t{7});
    db->createFolder(path, path == "/c" ? textSpec() : twoFields, "", false)
        ->storeObject(1, cool::ValidityKeyMax, path == "/c" ? textRecord(path) : r, 0);
  }
  const std::vector<std::vector<std::string>> cases{
      {"/c"}, {"/a"}, {"/b", "/c"}, {"/e"}, {"/a", "/d"}};
  std::set<std::string> broken;
  for (const auto& c : cases) {
    for (const std::string& path : c) {
      broken.insert(path);
      // Only the first field's type: the folder's other rows stay readable.
      const Result r = store.sql(
          "UPDATE cool_fields SET type_id = 99 WHERE position = 0 AND node_id IN"
          " (SELECT node_id FROM cool_nodes WHERE path = '" +
          path + "')");
      ASSERT_EQ(r.status, 0) << r.err;
    }
    SCOPED_TRACE(::testing::PrintToString(broken));
    auto handle = svc().openDatabase(connect(), true);
    for (int attempt = 0; attempt < 2; ++attempt) {
      std::vector<std::string> reached;
      std::string walked, fresh;
      for (const auto& path : handle->listAllNodes()) {
        reached.push_back(path);
        auto reader = svc().openDatabase(connect(), true);
        if (broken.count(path) == 0) {
          walked += describeNode(*handle, path);
          fresh += describeNode(*reader, path);
          continue;
        }
        std::string freshMessage;
        try {
          reader->getFolder(path);
        } catch (const cool::UnsupportedSpecification& e) {
          freshMessage = e.what();
        }
        EXPECT_NE(freshMessage.find("storage type 99 is not supported"), std::string::npos);
        try {
          describeNode(*handle, path);
          ADD_FAILURE() << path << " was read with an unknown field type";
        } catch (const cool::UnsupportedSpecification& e) {
          EXPECT_EQ(e.what(), freshMessage);
        }
      }
      std::vector<std::string> expected{"/"};
      expected.insert(expected.end(), made.begin(), made.end());
      EXPECT_EQ(reached, expected);
      EXPECT_EQ(walked, fresh);
    }
  }
}

// A walk hands out each folder, the iterator of its browse and its first object as handles that
// share what they hold: whichever of them is kept, alone or with others, past the walk, a write
// and the database handle, keeps its values and reads on as a fresh read would.
TEST_P(CoolTest, AWalksHandlesOutliveItAndEachOtherWithTheirValues) {
  struct Kept {
    const char* path;
    bool folder, objects, object;
  };
  const Kept cases[] = {
      {"/k/a", false, false, true},  // the object alone
      {"/k/b", false, true, false},  // the iterator alone
      {"/k/c", true, false, false},  // the folder alone
      {"/k/d", true, true, true},    // all three
      {"/k/e", false, true, true},   // the iterator and its object
  };
  for (const Kept& k : cases) {
    auto f = db->createFolder(k.path, textSpec(), "", true);
    f->storeObject(1, cool::ValidityKeyMax, textRecord(std::string(k.path) + " 1"), 0);
    f->storeObject(5, cool::ValidityKeyMax, textRecord(std::string(k.path) + " 2"), 0);
  }
  std::vector<cool::IFolderPtr> folders;
  std::vector<cool::IObjectIteratorPtr> iterators;
  std::vector<cool::IObjectPtr> objects;
  std::vector<std::string> times;
  const auto all = cool::ChannelSelection::all();
  for (const auto& path : db->listAllNodes()) {
    if (!db->existsFolder(path)) continue;
    const Kept& k = *std::find_if(std::begin(cases), std::end(cases),
                                  [&](const Kept& c) { return path == c.path; });
    cool::IFolderPtr folder = db->getFolder(path);
    cool::IObjectIteratorPtr it =
        folder->browseObjects(cool::ValidityKeyMin, cool::ValidityKeyMax, all);
    cool::IObjectPtr first = it->next();
    ASSERT_TRUE(first) << path;
    times.push_back(first->insertionTime());
    folders.push_back(k.folder ? folder : nullptr);
    iterators.push_back(k.objects ? it : nullptr);
    objects.push_back(k.object ? first : nullptr);
  }
  ASSERT_EQ(folders.size(), std::size(cases));
  // The walk ends at a write; the database handle goes too.
  db->getFolder("/k/a")->storeObject(9, cool::ValidityKeyMax, textRecord("/k/a 3"), 0);
  db.reset();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const std::string path = cases[i].path;
    SCOPED_TRACE(path);
    if (objects[i]) {
      EXPECT_EQ(objects[i]->channelId(), 0u);
      EXPECT_EQ(objects[i]->since(), 1);
      EXPECT_EQ(objects[i]->until(), 5);
      EXPECT_EQ(objects[i]->insertionTime(), times[i]);
      EXPECT_EQ(value(*objects[i]), path + " 1");
      // Still a record of the folder's fields: it stores as it was read.
      cool::Record copy(dynamic_cast<const cool::Record&>(objects[i]->payload()));
      EXPECT_EQ(value(*objects[i]), path + " 1");
      objects[i].reset();
    }
    if (iterators[i]) {
      cool::IObjectPtr second = iterators[i]->next();
      ASSERT_TRUE(second);
      EXPECT_EQ(second->since(), 5);
      EXPECT_EQ(value(*second), path + " 2");
      iterators[i].reset();
      EXPECT_EQ(value(*second), path + " 2");
    }
    if (folders[i]) {
      EXPECT_EQ(folders[i]->fullPath(), path);
      EXPECT_EQ(contents(*folders[i]), "(0:1-5=" + path + " 1)(0:5-max=" + path + " 2)");
    }
  }
}

// A value that does not fit its field's type (written by another tool) is refused by the walk
// with the very error a fresh read gives.
TEST_P(CoolTest, AWalkRefusesAValueThatDoesNotFitItsFieldAsAFreshReadDoes) {
  cool::FolderSpecification spec;
  spec.payloadSpecification().extend("n", cool::StorageType::Int32);
  spec.payloadSpecification().extend("s", cool::StorageType::String255);
  for (const char* path : {"/a", "/b"}) {
    cool::Record r(spec.payloadSpecification());
    r["n"].setValue(std::int32_t{1});
    r["s"].setValue(std::string("fits"));
    db->createFolder(path, spec, "", false)->storeObject(1, cool::ValidityKeyMax, r, 0);
  }
  const std::string column = GetParam() == BackendKind::sqlite ? "value" : "int_value";
  const Result bad = store.sql("UPDATE cool_values SET " + column +
                               " = 5000000000 WHERE position = 0 AND object_id IN"
                               " (SELECT object_id FROM cool_objects o JOIN cool_nodes n"
                               " ON n.node_id = o.node_id WHERE n.path = '/b')");
  ASSERT_EQ(bad.status, 0) << bad.err;
  auto firstOf = [](cool::IDatabase& d, const std::string& path) {
    return d.getFolder(path)
        ->browseObjects(cool::ValidityKeyMin, cool::ValidityKeyMax, cool::ChannelSelection::all())
        ->next();
  };
  std::string fresh;
  try {
    firstOf(*svc().openDatabase(connect(), true), "/b");
    FAIL() << "a fresh read gave a value out of its field's range";
  } catch (const cool::InvalidValue& e) {
    fresh = e.what();
  }
  EXPECT_NE(fresh.find("field 'n' (Int32): value 5000000000 is out of range"), std::string::npos)
      << fresh;
  std::string walked;
  for (const auto& path : db->listAllNodes()) {
    if (!db->existsFolder(path)) continue;
    try {
      EXPECT_EQ(value(*firstOf(*db, path), "s"), "fits");
    } catch (const cool::InvalidValue& e) {
      EXPECT_EQ(path, "/b");
      walked = e.what();
    }
  }
  EXPECT_EQ(walked, fresh);
}

cool::FolderSpecification oneField(const std::string& name, cool::StorageType::TypeId type) {
  cool::FolderSpecification spec;
  spec.payloadSpecification().extend(name, type);
  return spec;
}

// Every node of a listing as this handle's walk reads it, and as a handle that never lists
// reads it afresh.
std::pair<std::string, std::string> walkedAndFresh(cool::IDatabase& db, const std::string& cs) {
  std::string walked, fresh;
  const cool::NodeList paths = db.listAllNodes();
  for (const auto& path : paths) walked += describeNode(db, path);
  auto other = svc().openDatabase(cs, true);
  for (const auto& path : paths) fresh += describeNode(*other, path);
  return {walked, fresh};
}

// A walk knows each folder's fields from the walks before it and reads only those of the nodes
// made since: whoever made them (this handle, alone or in a batch whose refused step took an id
// first, another handle, another process), the next walk gives each its own fields, a folder
// without fields apart from a folder set.
TEST_P(CoolTest, FoldersMadeBetweenWalksAreWalkedWithTheirOwnFields) {
  db->createFolder("/old/t", textSpec(), "", true)
      ->storeObject(1, cool::ValidityKeyMax, textRecord("t"), 0);
  auto other = svc().openDatabase(connect(), false);
  struct Case {
    const char* name;
    std::function<void()> make;
    std::vector<std::string> lines;  // of the next walk
  };
  const Case cases[] = {
      {"this handle",
       [&] {
         db->createFolder("/h/int", oneField("n", cool::StorageType::Int32), "", true)
             ->storeObject(
                 0, cool::ValidityKeyMax,
                 [] {
                   cool::Record r(oneField("n", cool::StorageType::Int32).payloadSpecification());
                   r["n"].setValue(std::int32_t{7});
                   return r;
                 }(),
                 0);
         db->createFolder("/h/none", cool::FolderSpecification(), "", false);
         db->createFolderSet("/h/set", "", false);
         db->createFolder("/h/text", textSpec(), "", false);
       },
       {"/h/int folder '' n:Int32 first 0:0-9223372036854775807 7\n", "/h/none folder '' empty\n",
        "/h/set set\n", "/h/text folder '' data:String16M empty\n"}},
      {"a batch",
       [&] {
         auto batch = db->beginBatch();
         EXPECT_THROW(batch->step([&] {
           db->createFolder("/b/gone", oneField("x", cool::StorageType::Double), "", true);
           throw std::runtime_error("refused");
         }),
                      std::runtime_error);
         batch->step([&] { db->createFolder("/b/kept", textSpec(), "", true); });
         batch->commit();
       },
       {"/b/kept folder '' data:String16M empty\n"}},
      {"another handle",
       [&] { other->createFolder("/o/x", oneField("x", cool::StorageType::Double), "", true); },
       {"/o/x folder '' x:Double empty\n"}},
      {"another process",
       [&] {
         const Result r =
             run({binDir() + "/conddb", "store", connect(), "/p/d", "1", "--text", "theirs"});
         ASSERT_EQ(r.status, 0) << r.err;
       },
       {"/p/d folder 'Test Folder <storage_type=7>' data:String16M first 0:1-9223372036854775807 "
        "theirs\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    walkedAndFresh(*db, connect());
    c.make();
    const auto [walked, fresh] = walkedAndFresh(*db, connect());
    EXPECT_EQ(walked, fresh);
    for (const std::string& line : c.lines)
      EXPECT_NE(walked.find(line), std::string::npos) << walked;
  }
  EXPECT_FALSE(db->existsFolder("/b/gone"));
}

// The databases of one file or schema share its node ids: interleaved, each walk gives its own
// database's folders their own fields, the same path holding other fields in the other.
TEST_P(CoolTest, NamedDatabasesSharingTheIdsWalkWithTheirOwnFields) {
  auto second = svc().createDatabase(connect("SECOND"));
  for (int round = 0; round < 3; ++round) {
    const std::string f = "/f" + std::to_string(round);
    db->createFolder(f, textSpec(), "", false);
    second->createFolder(f, oneField("n", cool::StorageType::Int64), "", false);
    db->createFolder(f + "none", cool::FolderSpecification(), "", false);
    second->createFolderSet(f + "none", "", false);
    for (auto [handle, cs] : {std::pair{db, connect()}, std::pair{second, connect("SECOND")}}) {
      const auto [walked, fresh] = walkedAndFresh(*handle, cs);
      EXPECT_EQ(walked, fresh);
    }
  }
  const auto [walked, fresh] = walkedAndFresh(*second, connect("SECOND"));
  EXPECT_NE(walked.find("/f2 folder '' n:Int64 empty\n/f2none set\n"), std::string::npos) << walked;
}

// A walk reads the state of its snapshot: a folder another writer commits once the walk has
// begun is not in it, and the next walk gives it its own fields, not those of the folders before.
TEST_P(CoolTest, AFolderCommittedDuringAWalkIsWalkedNextWithItsOwnFields) {
  for (int i = 0; i < 20; ++i) db->createFolder("/a" + std::to_string(i), textSpec(), "", false);
  auto other = svc().openDatabase(connect(), false);
  const cool::NodeList paths = db->listAllNodes();
  auto it = paths.begin();
  std::string walked;
  for (int i = 0; i < 5; ++i) walked += describeNode(*db, *it++);
  other->createFolder("/b", oneField("n", cool::StorageType::Int32), "", false);
  other->createFolder("/z/c", oneField("s", cool::StorageType::String255), "", true);
  std::size_t given = 5;
  for (; it != paths.end(); ++it, ++given) walked += describeNode(*db, *it);
  EXPECT_EQ(walked.find("/b"), std::string::npos) << walked;
  EXPECT_EQ(given, 21u);
  const auto [next, fresh] = walkedAndFresh(*db, connect());
  EXPECT_EQ(next, fresh);
  EXPECT_NE(next.find("/z/c folder '' s:String255 empty\n"), std::string::npos) << next;
  EXPECT_NE(next.find("/b folder '' n:Int32 empty\n"), std::string::npos) << next;
}

TEST_P(CoolTest, ConcurrentWritersOnTwoConnectionsKeepTheSingleVersionRule) {
  const int stores = 40;
  std::atomic<int> stored{0};
  auto writer = [&](const std::string& name) {
    auto mine = svc().openDatabase(connect(), false);
    cool::IFolderPtr f;
    try {
      f = mine->createFolder("/race/f", textSpec(), "", true);
    } catch (const cool::NodeExists&) {
      f = mine->getFolder("/race/f");  // the other writer made it first
    }
    for (int since = 1; since <= stores; ++since) {
      try {
        f->storeObject(since, cool::ValidityKeyMax, textRecord(name), 0);
        ++stored;
      } catch (const cool::InsertionIntoPast&) {
      }
    }
  };
  std::thread a(writer, "a"), b(writer, "b");
  a.join();
  b.join();
  EXPECT_EQ(stored, stores);
  // Each since once, each object closed where the next starts.
  auto it = db->getFolder("/race/f")->browseObjects(cool::ValidityKeyMin, cool::ValidityKeyMax,
                                                    cool::ChannelSelection::all());
  cool::ValidityKey expected = 1;
  while (auto o = it->next()) {
    EXPECT_EQ(o->since(), expected);
    EXPECT_EQ(o->until(), expected == stores ? cool::ValidityKeyMax : expected + 1);
    ++expected;
  }
  EXPECT_EQ(expected, stores + 1);
}

// A batch: one commit for many writes, each write and each step under a savepoint of its own,
// so that a refused one (a store into the past, a taken path, a step that throws half way)
// undoes only itself. Nobody else sees anything before the commit; an uncommitted batch leaves
// nothing, not even in the handle's own node cache.
TEST_P(CoolTest, ABatchCommitsOnceAndARefusalUndoesOnlyItself) {
  db->createFolder("/A/f", textSpec(), "", true)
      ->storeObject(10, cool::ValidityKeyMax, textRecord("old"), 0);
  auto other = svc().openDatabase(connect(), false);
  {
    auto batch = db->beginBatch();
    EXPECT_THROW(db->beginBatch(), cool::StorageError);
    EXPECT_THROW(db->listAllNodes(), cool::StorageError);  // lists read once it is committed
    batch->step([&] {
      db->createFolder("/B/new", textSpec(), "", true)
          ->storeObject(0, cool::ValidityKeyMax, textRecord("n0"), 0);
    });
    auto f = db->getFolder("/A/f");
    EXPECT_THROW(batch->step([&] { f->storeObject(5, cool::ValidityKeyMax, textRecord("x"), 0); }),
                 cool::InsertionIntoPast);
    batch->step([&] { f->storeObject(20, cool::ValidityKeyMax, textRecord("a20"), 0); });
    // A step that fails after a write undoes that write too.
    EXPECT_THROW(batch->step([&] {
      db->createFolder("/C/x", textSpec(), "", true);
      throw std::runtime_error("refused after its folder");
    }),
                 std::runtime_error);
    EXPECT_FALSE(db->existsFolder("/C/x"));
    EXPECT_THROW(batch->step([&] { db->createFolder("/B/new", textSpec(), "", true); }),
                 cool::NodeExists);
    EXPECT_TRUE(db->existsFolder("/B/new"));  // the batch sees its own writes
    batch->step([&] {
      db->getFolder("/B/new")->storeObject(1, cool::ValidityKeyMax, textRecord("n1"), 0);
    });
    // A write outside any step is a step of its own.
    f->storeObject(30, cool::ValidityKeyMax, textRecord("a30"), 0);
    EXPECT_THROW(f->storeObject(30, cool::ValidityKeyMax, textRecord("again"), 0),
                 cool::InsertionIntoPast);
    EXPECT_FALSE(other->existsFolder("/B/new"));
    EXPECT_EQ(contents(*other->getFolder("/A/f")), "(0:10-max=old)");
    batch->commit();
    EXPECT_THROW(batch->commit(), cool::StorageError);
  }
  for (const auto& h : {db, other}) {
    EXPECT_EQ(contents(*h->getFolder("/A/f")), "(0:10-20=old)(0:20-30=a20)(0:30-max=a30)");
    EXPECT_EQ(contents(*h->getFolder("/B/new")), "(0:0-1=n0)(0:1-max=n1)");
    EXPECT_FALSE(h->existsFolder("/C/x"));
    EXPECT_EQ(h->listAllNodes(), (std::vector<std::string>{"/", "/A", "/A/f", "/B", "/B/new"}));
  }

  {
    auto batch = db->beginBatch();
    batch->step([&] { db->createFolder("/D/gone", textSpec(), "", true); });
    db->getFolder("/A/f")->storeObject(40, cool::ValidityKeyMax, textRecord("gone"), 0);
    EXPECT_TRUE(db->existsFolder("/D/gone"));
  }  // never committed
  for (const auto& h : {db, other}) {
    EXPECT_FALSE(h->existsFolder("/D/gone"));
    EXPECT_FALSE(h->existsFolderSet("/D"));
    EXPECT_EQ(contents(*h->getFolder("/A/f")), "(0:10-20=old)(0:20-30=a20)(0:30-max=a30)");
  }
  // The handle writes on its own again, one commit a write.
  db->createFolder("/D/back", textSpec(), "", true);
  EXPECT_TRUE(other->existsFolder("/D/back"));
  EXPECT_THROW(svc().openDatabase(connect(), true)->beginBatch(), cool::ReadOnlyDatabase);
}

TEST_P(CoolTest, ReadOnlyHandleRefusesEveryWrite) {
  db->createFolder("/f", textSpec(), "", false);
  auto ro = svc().openDatabase(connect(), true);
  EXPECT_TRUE(ro->isReadOnly());
  EXPECT_THROW(ro->createFolder("/g", textSpec(), "", true), cool::ReadOnlyDatabase);
  EXPECT_THROW(ro->createFolderSet("/h", "", true), cool::ReadOnlyDatabase);
  EXPECT_THROW(ro->getFolder("/f")->storeObject(0, 1, textRecord("x"), 0), cool::ReadOnlyDatabase);
  EXPECT_EQ(contents(*db->getFolder("/f")), "");
}

// What a handle is told of other handles' commits: their new nodes and the folders they stored
// into, none of another database's, and nothing at all while nobody writes.
TEST_P(CoolTest, ChangesTellWhatOthersCommittedAndNothingWhileIdle) {
  EXPECT_TRUE(db->changes().empty());
  auto other = svc().openDatabase(connect(), false);
  auto elsewhere = svc().createDatabase(connect("ELSEWHERE"));
  other->createFolder("/a/f", textSpec(), "", true)
      ->storeObject(1, cool::ValidityKeyMax, textRecord("x"), 0);
  elsewhere->createFolder("/z", textSpec(), "", false)
      ->storeObject(1, cool::ValidityKeyMax, textRecord("x"), 0);
  std::set<std::string> nodes, folders;
  EXPECT_TRUE(eventually([&] {
    const cool::DatabaseChanges c = db->changes();
    EXPECT_FALSE(c.unknown);
    nodes.insert(c.nodes.begin(), c.nodes.end());
    folders.insert(c.folders.begin(), c.folders.end());
    return folders.count("/a/f") == 1;
  }));
  EXPECT_EQ(nodes, (std::set<std::string>{"/a", "/a/f"}));
  EXPECT_EQ(folders, (std::set<std::string>{"/a/f"}));
  // Idle: several looks, then a sentinel write that is told.
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(db->changes().empty());
  other->getFolder("/a/f")->storeObject(2, cool::ValidityKeyMax, textRecord("y"), 0);
  EXPECT_TRUE(eventually([&] {
    const cool::DatabaseChanges c = db->changes();
    return c.folders == std::vector<std::string>{"/a/f"} && c.nodes.empty();
  }));
}

TEST_P(CoolTest, TwoProcessesShareOneDatabaseAndALongLockFailsClearly) {
  auto f = db->createFolder("/shared", textSpec(), "", false);
  f->storeObject(1, cool::ValidityKeyMax, textRecord("mine"), 0);
  // Another process writes while this one holds the database open.
  const Result r =
      run({binDir() + "/conddb", "store", connect(), "/shared", "2", "--text", "theirs"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(contents(*f), "(0:1-2=mine)(0:2-max=theirs)");

  // The backend's own client holds the write lock for two seconds; a writer that waits 300 ms
  // gives up.
  Process locker(store.clientArgs(), {}, store.lockScript(2));
  ASSERT_TRUE(locker.waitForOutput("locked")) << locker.err();
  cool::Settings shortWait;
  shortWait.busyTimeout = std::chrono::milliseconds(300);
  auto impatient = svc().openDatabase(connect(), false, shortWait);
  try {
    impatient->getFolder("/shared")->storeObject(3, cool::ValidityKeyMax, textRecord("late"), 0);
    ADD_FAILURE() << "stored through a lock";
  } catch (const cool::DatabaseBusy& e) {
    EXPECT_NE(std::string(e.what()).find("locked by another process"), std::string::npos)
        << e.what();
  }
  ASSERT_EQ(locker.wait(), 0) << locker.err();
  impatient->getFolder("/shared")->storeObject(3, cool::ValidityKeyMax, textRecord("late"), 0);
  EXPECT_EQ(contents(*f), "(0:1-2=mine)(0:2-3=theirs)(0:3-max=late)");
}

TEST_P(CoolTest, ReadsAfterAListingStillSeeWhatOtherProcessesWrote) {
  db->createFolder("/a", textSpec(), "", false)
      ->storeObject(1, cool::ValidityKeyMax, textRecord("a1"), 0);
  db->createFolder("/c", textSpec(), "", false);
  auto conddb = [&](const std::vector<std::string>& args) {
    std::vector<std::string> argv{binDir() + "/conddb", "store", connect()};
    argv.insert(argv.end(), args.begin(), args.end());
    ASSERT_EQ(run(argv).status, 0);
  };
  ASSERT_EQ(db->listAllNodes(), (std::vector<std::string>{"/", "/a", "/c"}));
  EXPECT_TRUE(db->existsFolder("/a"));  // walking the listing
  conddb({"/b", "1", "--text", "theirs"});
  EXPECT_TRUE(db->existsFolder("/b"));  // not listed: read afresh
  EXPECT_EQ(contents(*db->getFolder("/b")), "(0:1-max=theirs)");

  ASSERT_EQ(db->listAllNodes().size(), 4u);
  EXPECT_TRUE(db->existsFolder("/a"));
  conddb({"/a", "5", "--text", "a5"});
  db->getFolder("/c")->storeObject(1, cool::ValidityKeyMax, textRecord("c1"),
                                   0);  // a write mid-walk
  EXPECT_EQ(contents(*db->getFolder("/a")), "(0:1-5=a1)(0:5-max=a5)");
  // A later listing reads whole what it has not seen before, payload fields included.
  conddb({"/new/d", "1", "--text", "d1"});
  EXPECT_EQ(db->listAllNodes(),
            (std::vector<std::string>{"/", "/a", "/b", "/c", "/new", "/new/d"}));
  EXPECT_EQ(db->getFolder("/new/d")->folderSpecification().payloadSpecification().size(), 1u);
  EXPECT_EQ(contents(*db->getFolder("/new/d")), "(0:1-max=d1)");
  // The other process is never blocked by a listing left half walked. The walk reads the
  // listing's state; a read out of its order ends it and reads afresh.
  db->listAllNodes();
  db->existsFolder("/a");
  conddb({"/c", "7", "--text", "c7"});
  EXPECT_EQ(contents(*db->getFolder("/c")), "(0:1-max=c1)");
  EXPECT_TRUE(db->existsFolder("/a"));
  EXPECT_EQ(contents(*db->getFolder("/c")), "(0:1-7=c1)(0:7-max=c7)");
}

TEST_P(CoolTest, ReopenedDatabaseHoldsWhatWasStoredAndItsOwnClientReadsIt) {
  db->createFolder("/a/b", textSpec(), "d", true)->storeObject(5, 9, textRecord("kept"), 3);
  db.reset();
  auto again = svc().openDatabase(connect(), false);
  EXPECT_EQ(again->listAllNodes(), (std::vector<std::string>{"/", "/a", "/a/b"}));
  EXPECT_EQ(contents(*again->getFolder("/a/b")), "(3:5-9=kept)");
  const Result q = store.sql("SELECT n.path, o.channel, o.since, o.until, " + store.textColumn() +
                             " FROM cool_objects o JOIN cool_nodes n USING (node_id)"
                             " JOIN cool_values v USING (object_id)");
  EXPECT_EQ(q.out, "/a/b|3|5|9|kept\n") << q.err;
  if (GetParam() == BackendKind::sqlite) {
    EXPECT_EQ(store.sql("PRAGMA journal_mode; PRAGMA integrity_check;").out, "wal\nok\n");
  }
}

// "(channel:since-until=value)..." of a folder's latest objects.
std::string latest(cool::IFolder& folder, const cool::ChannelSelection& sel) {
  std::string out;
  auto it = folder.latestObjects(sel);
  while (auto obj = it->next()) {
    const std::string v = value(*obj);
    out +=
        "(" + std::to_string(obj->channelId()) + ":" + std::to_string(obj->since()) + "-" +
        (obj->until() == cool::ValidityKeyMax ? std::string("max") : std::to_string(obj->until())) +
        "=" + (v.size() > 20 ? std::to_string(v.size()) + " bytes" : v) + ")";
  }
  return out;
}

TEST_P(CoolTest, LatestObjectsAreEachChannelsGreatestSinceWhateverItsHistory) {
  auto f = db->createFolder("/l/f", textSpec(), "", true);
  db->createFolder("/l/empty", textSpec(), "", true);
  for (int since = 0; since < 300; since += 10) {
    f->storeObject(since, cool::ValidityKeyMax, textRecord("c0-" + std::to_string(since)), 0);
  }
  f->storeObject(5, 15, textRecord("c3-old"), 3);
  f->storeObject(30, 40, textRecord("c3-closed"), 3);  // the latest ends: still the latest
  f->storeObject(1, cool::ValidityKeyMax, textRecord(std::string(100000, 'x')), 7);  // long text
  struct Case {
    const char* name;
    cool::ChannelSelection sel;
    std::string expected;
  };
  const Case cases[] = {
      {"every channel", cool::ChannelSelection::all(),
       "(0:290-max=c0-290)(3:30-40=c3-closed)(7:1-max=100000 bytes)"},
      {"by since", cool::ChannelSelection::all(cool::ChannelSelection::sinceBeforeChannel),
       "(7:1-max=100000 bytes)(3:30-40=c3-closed)(0:290-max=c0-290)"},
      {"one channel", cool::ChannelSelection(3), "(3:30-40=c3-closed)"},
      {"a channel without objects", cool::ChannelSelection(4), ""},
      {"a range", cool::ChannelSelection(1, 7, cool::ChannelSelection::channelBeforeSince),
       "(3:30-40=c3-closed)(7:1-max=100000 bytes)"},
      {"past every channel",
       cool::ChannelSelection(8, 100, cool::ChannelSelection::channelBeforeSince), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(latest(*f, c.sel), c.expected) << c.name;
  EXPECT_EQ(latest(*db->getFolder("/l/empty"), cool::ChannelSelection::all()), "");
  // Read as the database holds it now: another handle's store is seen at once, by a read-only
  // handle too, through a folder handle taken before the store.
  auto reader = svc().openDatabase(connect(), true);
  auto before = reader->getFolder("/l/f");
  svc()
      .openDatabase(connect(), false)
      ->getFolder("/l/f")
      ->storeObject(500, cool::ValidityKeyMax, textRecord("c0-other"), 0);
  EXPECT_EQ(latest(*before, cool::ChannelSelection(0)), "(0:500-max=c0-other)");
  EXPECT_EQ(latest(*reader->getFolder("/l/f"), cool::ChannelSelection::all()),
            "(0:500-max=c0-other)(3:30-40=c3-closed)(7:1-max=100000 bytes)");
}

// What only a database server has: logins, connections that can be lost.
class PostgresTest : public ::testing::Test {
 protected:
  // This test's connections go by a name of their own, so that it can cut them.
  PostgresTest() : app_("cool_test_" + PgCluster::uniqueSchema()) {
    setenv("PGAPPNAME", app_.c_str(), 1);
  }
  ~PostgresTest() override { unsetenv("PGAPPNAME"); }
  // Cuts every connection of this test, as a server restart or a network fault would.
  void cut() {
    const Result r = pg().psql(
        "SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity WHERE application_name = '" +
        app_ + "'");
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_NE(r.out, "0\n");
  }
  std::string tcp(int port) const {
    return "postgresql://127.0.0.1:" + std::to_string(port) + ";schema=" + store.schema() +
           ";dbname=COND;user=" + PgCluster::user();
  }
  static const PgCluster& pg() { return PgCluster::shared(); }
  std::string app_;
  TestStore store{BackendKind::postgresql};
};

TEST_F(PostgresTest, ALostConnectionIsMadeAgainForReadsAndAStoreCutShortWritesNothing) {
  auto db = svc().createDatabase(store.connect());
  auto f = db->createFolder("/f", textSpec(), "", false);
  f->storeObject(1, cool::ValidityKeyMax, textRecord("one"), 0);
  cut();
  EXPECT_EQ(db->listAllNodes(), (std::vector<std::string>{"/", "/f"}));
  cut();
  EXPECT_EQ(contents(*f), "(0:1-max=one)");
  cut();
  f->storeObject(2, cool::ValidityKeyMax, textRecord("two"), 0);  // nothing was sent yet

  // A store waiting for a lock when its connection goes.
  Process locker(store.clientArgs(), {}, store.lockScript(3));
  ASSERT_TRUE(locker.waitForOutput("locked")) << locker.err();
  std::string failure;
  std::thread writer([&] {
    try {
      f->storeObject(3, cool::ValidityKeyMax, textRecord("three"), 0);
    } catch (const cool::StorageUnavailable& e) {
      failure = e.what();
    }
  });
  EXPECT_TRUE(eventually([&] {
    return pg().psql("SELECT count(*) FROM pg_stat_activity WHERE application_name = '" + app_ +
                     "' AND wait_event_type = 'Lock'")
               .out == "1\n";
  }));
  cut();
  writer.join();
  EXPECT_NE(failure.find("lost the connection"), std::string::npos) << failure;
  EXPECT_NE(failure.find("nothing of this change was written"), std::string::npos) << failure;
  ASSERT_EQ(locker.wait(), 0);
  EXPECT_EQ(contents(*f), "(0:1-2=one)(0:2-max=two)");
  f->storeObject(3, cool::ValidityKeyMax, textRecord("three"), 0);
  EXPECT_EQ(contents(*f), "(0:1-2=one)(0:2-3=two)(0:3-max=three)");
}

// Node ids come from a sequence: a writer that took its id first may commit after a walk has read
// the ids above it. That folder is walked with its own fields all the same.
TEST_F(PostgresTest, AFolderCommittedBelowAnIdAWalkHasReadIsWalkedWithItsOwnFields) {
  auto db = svc().createDatabase(store.connect());
  db->createFolder("/a", textSpec(), "", false)
      ->storeObject(0, cool::ValidityKeyMax, textRecord("a"), 0);
  const Result taken = store.sql("SELECT nextval(pg_get_serial_sequence('cool_nodes', 'node_id'))");
  ASSERT_EQ(taken.status, 0) << taken.err;
  const std::string id = taken.out.substr(0, taken.out.find('\n'));
  db->createFolder("/c", textSpec(), "", false)
      ->storeObject(0, cool::ValidityKeyMax, textRecord("c"), 0);
  for (const auto& path : db->listAllNodes()) describeNode(*db, path);  // walks past /c
  const Result late = store.sql(
      "INSERT INTO cool_nodes(node_id, db_id, path, parent_id, is_folder, description,"
      " versioning, created) OVERRIDING SYSTEM VALUE SELECT " +
      id + ", db_id, '/b', node_id, true, '', 0, 'x' FROM cool_nodes WHERE path = '/';" +
      " INSERT INTO cool_fields VALUES (" + id + ", 0, 'n', " +
      std::to_string(cool::StorageType::Int32) + ");" +
      " INSERT INTO cool_objects(node_id, channel, since, until, inserted) VALUES (" + id +
      ", 0, 0, 9223372036854775807, 'x');" +
      " INSERT INTO cool_values(object_id, position, int_value) SELECT object_id, 0, 42"
      " FROM cool_objects WHERE node_id = " +
      id);
  ASSERT_EQ(late.status, 0) << late.err;

  std::string walked, fresh;
  const cool::NodeList paths = db->listAllNodes();
  for (const auto& path : paths) walked += describeNode(*db, path);
  auto other = svc().openDatabase(store.connect(), true);
  for (const auto& path : paths) fresh += describeNode(*other, path);
  EXPECT_EQ(walked, fresh);
  EXPECT_NE(walked.find("/b folder '' n:Int32 first 0:0-9223372036854775807 42\n"),
            std::string::npos)
      << walked;
}

// Folders committed late wherever their ids fall among those a walk has read and kept: below all
// of them, inside a run of folders of one field list, at either end of one, without fields. Each
// is walked with its own fields, its neighbours with theirs, at once and in the walks after.
TEST_F(PostgresTest, FoldersCommittedLateAmongIdsAWalkKeptKeepTheirOwnAndTheirNeighboursFields) {
  auto db = svc().createDatabase(store.connect());
  auto reserve = [&] {
    const Result r = store.sql("SELECT nextval(pg_get_serial_sequence('cool_nodes', 'node_id'))");
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out.substr(0, r.out.find('\n'));
  };
  const std::string first = reserve();
  for (const char* path : {"/t1", "/t2"}) db->createFolder(path, textSpec(), "", false);
  const std::string inside = reserve();
  db->createFolder("/t3", textSpec(), "", false);
  const std::string atEnd = reserve();
  db->createFolder("/u1", oneField("u", cool::StorageType::UInt32), "", false);
  const std::string none = reserve();
  db->createFolder("/u2", oneField("u", cool::StorageType::UInt32), "", false);
  walkedAndFresh(*db, store.connect());
  struct Late {
    std::string id;
    const char* path;
    const char* field;  // nullptr: none
    cool::StorageType::TypeId type;
  };
  const Late late[] = {{first, "/lfirst", "i", cool::StorageType::Int32},
                       {inside, "/linside", "d", cool::StorageType::Double},
                       {atEnd, "/latEnd", "b", cool::StorageType::Bool},
                       {none, "/lnone", nullptr, cool::StorageType::Bool}};
  std::string sql;
  for (const Late& l : late) {
    sql +=
        "INSERT INTO cool_nodes(node_id, db_id, path, parent_id, is_folder, description,"
        " versioning, created) OVERRIDING SYSTEM VALUE SELECT " +
        l.id + ", db_id, '" + l.path + "', node_id, true, '', 0, 'x' FROM cool_nodes" +
        " WHERE path = '/';";
    if (l.field != nullptr) {
      sql += " INSERT INTO cool_fields VALUES (" + l.id + ", 0, '" + l.field + "', " +
             std::to_string(l.type) + ");";
    }
  }
  const Result made = store.sql(sql);
  ASSERT_EQ(made.status, 0) << made.err;
  for (int walk = 0; walk < 2; ++walk) {
    SCOPED_TRACE(walk);
    const auto [walked, fresh] = walkedAndFresh(*db, store.connect());
    EXPECT_EQ(walked, fresh);
    for (const char* line :
         {"/lfirst folder '' i:Int32 empty\n", "/linside folder '' d:Double empty\n",
          "/latEnd folder '' b:Bool empty\n", "/lnone folder '' empty\n",
          "/t3 folder '' data:String16M empty\n", "/u1 folder '' u:UInt32 empty\n"}) {
      EXPECT_NE(walked.find(line), std::string::npos) << line << walked;
    }
  }
}

// Folders of two fields committed between walks in the reverse order of their ids: the next walk
// reads them together, and gives each both its fields, in their order.
TEST_F(PostgresTest, FoldersOfSeveralFieldsCommittedOutOfOrderBetweenWalksKeepTheirFields) {
  auto db = svc().createDatabase(store.connect());
  cool::FolderSpecification two;
  two.payloadSpecification().extend("x", cool::StorageType::Int64);
  two.payloadSpecification().extend("y", cool::StorageType::String255);
  db->createFolder("/a", two, "", false);
  walkedAndFresh(*db, store.connect());
  const Result taken = store.sql("SELECT nextval(pg_get_serial_sequence('cool_nodes', 'node_id'))");
  ASSERT_EQ(taken.status, 0) << taken.err;
  const std::string id = taken.out.substr(0, taken.out.find('\n'));
  db->createFolder("/c", two, "", false);
  const Result late = store.sql(
      "INSERT INTO cool_nodes(node_id, db_id, path, parent_id, is_folder, description,"
      " versioning, created) OVERRIDING SYSTEM VALUE SELECT " +
      id + ", db_id, '/b', node_id, true, '', 0, 'x' FROM cool_nodes WHERE path = '/';" +
      " INSERT INTO cool_fields VALUES (" + id + ", 1, 'y', " +
      std::to_string(cool::StorageType::String255) + "), (" + id + ", 0, 'x', " +
      std::to_string(cool::StorageType::Int64) + ")");
  ASSERT_EQ(late.status, 0) << late.err;
  const auto [walked, fresh] = walkedAndFresh(*db, store.connect());
  EXPECT_EQ(walked, fresh);
  for (const char* path : {"/a", "/b", "/c"}) {
    EXPECT_NE(walked.find(std::string(path) + " folder '' x:Int64 y:String255 empty\n"),
              std::string::npos)
        << path << "\n"
        << walked;
  }
}

TEST_F(PostgresTest, TheLoopbackPortTakesThePasswordFileAndARefusedLoginNeverShowsIt) {
  const std::string conddb = binDir() + "/conddb";
  const std::string cs = tcp(pg().port());
  const Env good{{"PGPASSFILE", pg().passFile()}};
  ASSERT_EQ(run({conddb, "create", cs}, good).status, 0);
  EXPECT_EQ(run({conddb, "ls", cs}, good).out, "/\tfolderset\n");

  const std::string real = readFile(pg().passFile());
  const std::string wrongFile = store.dir().file("wrong.pgpass");
  writeFile(wrongFile, "127.0.0.1:" + std::to_string(pg().port()) + ":*:" + PgCluster::user() +
                           ":Wrong-Secret-4417\n");
  chmod(wrongFile.c_str(), 0600);
  const Result refused = run({conddb, "ls", cs}, {{"PGPASSFILE", wrongFile}});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("password authentication failed"), std::string::npos) << refused.err;
  const Result none = run({conddb, "ls", cs}, {{"PGPASSFILE", store.dir().file("none")}});
  EXPECT_EQ(none.status, 1);
  EXPECT_NE(none.err.find("no password supplied"), std::string::npos) << none.err;
  const Result unreachable = run({conddb, "ls", tcp(freePort())}, good);
  EXPECT_EQ(unreachable.status, 1);
  EXPECT_NE(unreachable.err.find("cannot connect to the PostgreSQL server at 127.0.0.1:"),
            std::string::npos)
      << unreachable.err;
  for (const Result& r : {refused, none, unreachable}) {
    EXPECT_EQ(r.err.find("Wrong-Secret-4417"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(real.substr(real.rfind(':') + 1, 32)), std::string::npos) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }
}

// A host list: a host that is down is passed over; an empty entry is refused.
TEST_F(PostgresTest, AHostListPassesOverAHostThatIsDown) {
  svc().createDatabase(store.connect())->createFolder("/f", textSpec(), "", false);
  const std::string list = "postgresql://127.0.0.1:" + std::to_string(freePort()) + "," +
                           pg().socketDir() + ":" + std::to_string(pg().port()) +
                           ";schema=" + store.schema() + ";dbname=COND;user=" + PgCluster::user();
  auto db = svc().openDatabase(list, false);
  EXPECT_FALSE(db->isReadOnly()) << db->readOnlyReason();
  EXPECT_EQ(db->listAllNodes(), (std::vector<std::string>{"/", "/f"}));
  db->getFolder("/f")->storeObject(1, cool::ValidityKeyMax, textRecord("x"), 0);
  for (const std::string host : {"a,,b", ",a", "a,", "a,b:0", "a,b:x"}) {
    try {
      svc().openDatabase("postgresql://" + host + ";schema=s;dbname=COND", false);
      ADD_FAILURE() << host << " was taken";
    } catch (const cool::InvalidConnectionString& e) {
      EXPECT_EQ(std::string(e.what()).find(host), std::string::npos) << e.what();
    }
  }
}

// A schema made without the change notices (an older build): followed by the log position
// until conddb upgrade adds them, which it does once.
TEST_F(PostgresTest, UpgradeAddsTheChangeNoticesToAnOlderSchemaOnce) {
  svc().createDatabase(store.connect());
  ASSERT_EQ(store
                .sql("DROP TRIGGER cool_nodes_notify ON cool_nodes;"
                     " DROP TRIGGER cool_objects_notify ON cool_objects")
                .status,
            0);
  auto db = svc().openDatabase(store.connect(), false);
  svc().openDatabase(store.connect(), false)->createFolder("/f", textSpec(), "", false);
  EXPECT_TRUE(eventually([&] { return db->changes().unknown; }));
  const Result first = run({binDir() + "/conddb", "upgrade", store.connect()});
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_NE(first.out.find("added the change notices"), std::string::npos) << first.out;
  const Result again = run({binDir() + "/conddb", "upgrade", store.connect()});
  EXPECT_EQ(again.out, "the schema is up to date: nothing to do\n") << again.err;
  auto now = svc().openDatabase(store.connect(), false);
  svc().openDatabase(store.connect(), false)->createFolder("/g", textSpec(), "", false);
  EXPECT_TRUE(eventually([&] {
    const cool::DatabaseChanges c = now->changes();
    EXPECT_FALSE(c.unknown);
    return c.nodes == std::vector<std::string>{"/g"};
  }));
}

// A user who may read but not insert: the handle says it is read-only and refuses stores.
TEST_F(PostgresTest, AUserWithoutTheRightToInsertGetsAReadOnlyHandle) {
  svc().createDatabase(store.connect())->createFolder("/f", textSpec(), "", false);
  const std::string role = "ro_" + store.schema();
  ASSERT_EQ(
      pg().psql("CREATE ROLE \"" + role + "\" LOGIN; GRANT USAGE ON SCHEMA \"" + store.schema() +
                "\" TO \"" + role + "\"; GRANT SELECT ON ALL TABLES IN SCHEMA \"" + store.schema() +
                "\" TO \"" + role + "\"")
          .status,
      0);
  {
    setenv("PGDATABASE", "postgres", 1);  // not the default, the role's name
    std::string cs = store.connect();
    cs = cs.substr(0, cs.find(";user=")) + ";user=" + role;
    auto db = svc().openDatabase(cs, false);
    EXPECT_TRUE(db->isReadOnly());
    EXPECT_NE(db->readOnlyReason().find("read-only"), std::string::npos) << db->readOnlyReason();
    EXPECT_NE(db->readOnlyReason().find("may not insert"), std::string::npos);
    EXPECT_THROW(db->getFolder("/f")->storeObject(1, cool::ValidityKeyMax, textRecord("x"), 0),
                 cool::ReadOnlyDatabase);
    EXPECT_THROW(db->createFolder("/g", textSpec(), "", false), cool::ReadOnlyDatabase);
  }
  unsetenv("PGDATABASE");
  pg().psql("DROP OWNED BY \"" + role + "\"; DROP ROLE \"" + role + "\"");
}

}  // namespace
