// The conditions-database layer on both backends: real SQLite files in a temporary folder, and
// schemas of their own in the run's private PostgreSQL cluster.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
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

TEST_P(CoolTest, ReadOnlyHandleRefusesEveryWrite) {
  db->createFolder("/f", textSpec(), "", false);
  auto ro = svc().openDatabase(connect(), true);
  EXPECT_TRUE(ro->isReadOnly());
  EXPECT_THROW(ro->createFolder("/g", textSpec(), "", true), cool::ReadOnlyDatabase);
  EXPECT_THROW(ro->createFolderSet("/h", "", true), cool::ReadOnlyDatabase);
  EXPECT_THROW(ro->getFolder("/f")->storeObject(0, 1, textRecord("x"), 0), cool::ReadOnlyDatabase);
  EXPECT_EQ(contents(*db->getFolder("/f")), "");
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
  setenv("COOL_BUSY_TIMEOUT_MS", "300", 1);
  auto impatient = svc().openDatabase(connect(), false);
  unsetenv("COOL_BUSY_TIMEOUT_MS");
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

}  // namespace
