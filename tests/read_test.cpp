// The read request COND_DB_READ end to end: a database, a private broker, the server process,
// and a client asking what folders hold; condctl history and show over it.
#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>

#include "conditions/Condition.h"
#include "conditions/ReadProtocol.h"
#include "cool/DatabaseSvcFactory.h"
#include "dim/Client.h"
#include "dim/Exception.h"
#include "support/ClientSettings.h"
#include "support/ServerFixture.h"

using namespace testing_support;
using nlohmann::json;

namespace {

// Sets up a database, starts the conditions server on a private broker and compares its answers to
// read requests with what was stored. In the server cases the database is created and filled
// first, mostly past the server through the database layer, and the server is started after that.
// Requests travel as JSON text; a page's next value goes back as after until it is null, so the
// paging loops here share one shape. The condctl case checks the same reads as printed text, and
// the last case needs neither a database nor a broker.
class ReadTest : public ServerOnBackendsTest {};
// For the cases that run once, without a backend parameter.
class ReadServerTest : public ServerTest {};
// Runs each TEST_P of ReadTest once per backend, with the backend's name as the suffix of the test
// name.
INSTANTIATE_TEST_SUITE_P(Backends, ReadTest,
                         ::testing::Values(BackendKind::sqlite, BackendKind::postgresql),
                         [](const auto& info) { return backendName(info.param); });

// Stores texts into a folder through the database layer, as the server's command does.
void fill(const std::string& connect, const std::string& folder,
          const std::vector<std::pair<cool::ValidityKey, std::string>>& objects,
          cool::ChannelId channel = 0) {
  // The database must already exist, so callers run conddb create first. The flag is false because
  // this connection writes; a reading one passes true.
  auto db = cool::DatabaseSvcFactory::databaseService().openDatabase(connect, false);
  for (const auto& [since, text] : objects) {
    // A later since ends the object before it in the same channel: after 0 and 5000000000 are
    // stored, the first is read back with until 5000000000, and the last stays open until
    // ValidityKeyMax. So objects are listed in rising order of since.
    cond::storeCondition(*db, folder, since, text, {}, channel);
  }
}

// Gives the stored bytes whichever form the answer chose: text for what JSON carries well,
// textBase64 for the rest. Comparisons through it do not depend on that choice.
std::string textOf(const json& o) {
  if (o.contains("text")) return o["text"].get<std::string>();
  // Bad base64 becomes a marker text, so the caller's comparison fails and prints it instead of an
  // exception ending the test.
  try {
    return cond::fromBase64(o["textBase64"].get<std::string>());
  } catch (const cond::WireError&) {
    return "<not base64>";
  }
}

TEST_P(ReadTest, RequestsAndTheirAnswers) {
  conddb({"create", connect()});
  const std::string big(cond::kTextLimit, 'b');
  // The zero byte is added as a string of length one, because a literal converted to std::string
  // would end at it. The \xc3 opens a two-byte UTF-8 sequence that the bracket after it does not
  // complete.
  const std::string invalid = std::string("<a>\xff\xfe") + std::string(1, '\0') + "\xc3(" +
                              std::string(70000, 'i');  // cut after its head too
  // Markup, an entity and a terminal escape must come back unchanged: the read answer carries the
  // text as stored and leaves any escaping for display to the client.
  const std::string hostile = "<script>alert(1)</script><condition name=\"H&amp;\"/>\x1b[2J\n";
  fill(connect(), "/R/few",
       {{0, "<condition name=\"A\"/>"}, {5000000000, "two"}, {9000000000, hostile}});
  // Since 7 lies between the keys of channel 0, yet this object is expected last, which tells an
  // order by channel then since from an order by since alone.
  fill(connect(), "/R/few", {{7, "other channel"}}, 2);
  std::vector<std::pair<cool::ValidityKey, std::string>> many;
  for (int i = 0; i < 250; ++i) many.push_back({i * 1000, "object " + std::to_string(i)});
  fill(connect(), "/R/many", many);
  fill(connect(), "/R/big", {{0, big}, {10, "after"}});
  const bool pg = GetParam() == BackendKind::postgresql;
  // The text holds a zero byte, which a PostgreSQL text value cannot hold, so this folder and the
  // checks on it are left to sqlite.
  if (!pg) fill(connect(), "/R/invalid", {{0, invalid}});
  startServer();
  dim::Client client(settingsOf(broker));
  // Parsing throws on an answer that is not JSON, so even an error answer has to be well formed to
  // get past here.
  auto ask = [&](const json& request) {
    return json::parse(client.request("COND_DB_READ", request.dump(), 60s));
  };

  // A folder with a few objects, by channel then since.
  const json few = ask({{"folder", "/R/few"}});
  EXPECT_EQ(few["folder"], "/R/few");
  EXPECT_EQ(few["isFolder"], true);
  EXPECT_TRUE(few["next"].is_null());
  ASSERT_EQ(few["objects"].size(), 4u) << few.dump();
  // Since, until, channel, text and condition. The condition is the name as written in the text,
  // its entity not decoded (H&amp;), and "-" where the text names none.
  const std::vector<std::tuple<long long, long long, int, std::string, std::string>> expected{
      {0, 5000000000, 0, "<condition name=\"A\"/>", "A"},
      {5000000000, 9000000000, 0, "two", "-"},
      {9000000000, cool::ValidityKeyMax, 0, hostile, "H&amp;"},
      {7, cool::ValidityKeyMax, 2, "other channel", "-"}};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const json& o = few["objects"][i];
    const auto& [since, until, channel, text, condition] = expected[i];
    EXPECT_EQ(o["since"], since) << o.dump();
    EXPECT_EQ(o["until"], until) << o.dump();
    EXPECT_EQ(o["channel"], channel) << o.dump();
    EXPECT_EQ(o["text"], text) << o.dump();
    EXPECT_EQ(o["size"], text.size()) << o.dump();
    EXPECT_EQ(o["condition"], condition) << o.dump();
    EXPECT_EQ(o["truncated"], false) << o.dump();
    // The form 2026-01-01T00:00:00.000000Z has 27 characters: 10 for the date, 8 for the time, 6
    // for the microseconds, and T, the point and Z.
    EXPECT_EQ(o["inserted"].get<std::string>().size(), 27u) << o.dump();
  }
  // One channel, a key range.
  const json ranged = ask({{"folder", "/R/few"}, {"channel", 0}, {"from", 6000000000}});
  // The key 6000000000 falls inside the object from 5000000000 to 9000000000, so that one counts
  // although it starts before the range. The one from 9000000000 is the second, and channel 2 is
  // left out.
  ASSERT_EQ(ranged["objects"].size(), 2u) << ranged.dump();
  EXPECT_EQ(ranged["objects"][0]["since"], 5000000000);

  // 250 objects, paged through the cursor: every one once, in order.
  for (const int limit : {100, 7, 1000}) {
    json request{{"folder", "/R/many"}, {"limit", limit}};
    std::vector<long long> seen;
    int pages = 0;
    for (;; ++pages) {
      const json page = ask(request);
      // An error answer has neither objects nor next, so the test stops here before the loop reads
      // them.
      ASSERT_TRUE(page.contains("objects")) << page.dump();
      EXPECT_LE(page["objects"].size(), static_cast<std::size_t>(limit));
      for (const auto& o : page["objects"]) {
        // The number of objects seen so far is the index of the next one, so a skipped or repeated
        // object fails at the first place it shows.
        EXPECT_EQ(o["text"], "object " + std::to_string(seen.size()));
        seen.push_back(o["since"]);
      }
      if (page["next"].is_null()) break;
      request["after"] = page["next"];
    }
    EXPECT_EQ(seen.size(), 250u) << limit;
    // The break leaves before the last page is counted, hence pages + 1. The right side rounds up:
    // limit 100 gives 349 / 100 = 3 pages, limit 7 gives 256 / 7 = 36, and limit 1000 gives 1.
    EXPECT_EQ(pages + 1, (250 + limit - 1) / limit) << limit;
    for (std::size_t i = 0; i < seen.size(); ++i)
      EXPECT_EQ(seen[i], static_cast<long long>(i) * 1000);
  }
  // With no limit in the request, the page stops at the default although the folder holds 250
  // objects.
  EXPECT_EQ(ask({{"folder", "/R/many"}})["objects"].size(), cond::kReadDefaultLimit);

  // A folder set, a missing node.
  const json set = ask({{"folder", "/R"}});
  EXPECT_EQ(set["error"], "folder-set") << set.dump();
  EXPECT_EQ(set["isFolder"], false);
  EXPECT_EQ(ask({{"folder", "/R/none"}})["error"], "no-such-node");
  EXPECT_EQ(ask({{"folder", "/R/few/deeper"}})["error"], "no-such-node");

  // 16 MiB: the head says it is cut, the full form holds it whole.
  const std::string headText =
      client.request("COND_DB_READ", json{{"folder", "/R/big"}}.dump(), 60s);
  EXPECT_LT(headText.size(), cond::kReadHeadAnswerBytes);
  const json head = json::parse(headText);
  ASSERT_EQ(head["objects"].size(), 2u) << headText.substr(0, 300);
  // The size is that of the whole stored text, not of the head, so a client can tell how much is
  // missing.
  EXPECT_EQ(head["objects"][0]["size"], cond::kTextLimit);
  EXPECT_EQ(head["objects"][0]["truncated"], true);
  // The text is plain ASCII, so the cut falls exactly at kReadHeadBytes. A cut that would split a
  // UTF-8 character comes before it instead, which the euro texts further down exercise.
  EXPECT_EQ(head["objects"][0]["text"], big.substr(0, cond::kReadHeadBytes));
  EXPECT_EQ(head["objects"][1]["truncated"], false);
  const json full = ask({{"folder", "/R/big"}, {"text", "full"}, {"since", 0}});
  ASSERT_EQ(full["objects"].size(), 1u);
  EXPECT_EQ(full["objects"][0]["truncated"], false);
  // Compared with == inside EXPECT_TRUE, so a failure does not print two texts of 16 MiB.
  EXPECT_TRUE(full["objects"][0]["text"] == big);
  // The full form wants the exact start of an object: key 1 lies inside the one from 0 to 10 and
  // still finds nothing.
  EXPECT_EQ(ask({{"folder", "/R/big"}, {"text", "full"}, {"since", 1}})["error"], "no-such-object");

  // Bytes that are not UTF-8 come back exactly, in base64.
  if (!pg) {
    const json bad = ask({{"folder", "/R/invalid"}});
    const json& o = bad["objects"][0];
    EXPECT_FALSE(o.contains("text"));
    // Base64 carries bytes that need not form characters, so here the head is exactly the first
    // kReadHeadBytes bytes.
    EXPECT_EQ(textOf(o), invalid.substr(0, cond::kReadHeadBytes));
    EXPECT_EQ(o["truncated"], true);
    const json whole = ask({{"folder", "/R/invalid"}, {"text", "full"}, {"since", 0}});
    EXPECT_EQ(textOf(whole["objects"][0]), invalid);
  }

  // Every malformed request: an error answer, and the server goes on.
  const std::string cursor = few["objects"].empty() ? "" : ask({{"folder", "/R/many"}})["next"];
  // The numeric cases sit just past an edge where there is one: 1001 for limit, 2^63
  // (9223372036854775808) for from and 2^32 (4294967296) for channel. Others have the wrong JSON
  // type or combine fields that do not go together, such as full with a limit.
  const std::vector<std::pair<std::string, std::string>> malformed{
      {"not JSON", "{\"folder\":"},
      {"not an object", "[\"/R/few\"]"},
      {"a string", "\"/R/few\""},
      {"empty", ""},
      {"no folder", "{}"},
      {"folder a number", R"({"folder":7})"},
      {"folder null", R"({"folder":null})"},
      {"empty folder", R"({"folder":""})"},
      {"bad path", R"({"folder":"/R/a b"})"},
      {"relative path", R"({"folder":"R/few"})"},
      {"negative limit", R"({"folder":"/R/few","limit":-1})"},
      {"zero limit", R"({"folder":"/R/few","limit":0})"},
      {"huge limit", R"({"folder":"/R/few","limit":1001})"},
      {"enormous limit", R"({"folder":"/R/few","limit":1e300})"},
      {"limit past 64 bits", R"({"folder":"/R/few","limit":99999999999999999999999})"},
      {"fractional limit", R"({"folder":"/R/few","limit":1.5})"},
      {"limit a string", R"({"folder":"/R/few","limit":"5"})"},
      {"negative from", R"({"folder":"/R/few","from":-1})"},
      {"from past the keys", R"({"folder":"/R/few","from":9223372036854775808})"},
      {"from after to", R"({"folder":"/R/few","from":5,"to":4})"},
      {"to a string", R"({"folder":"/R/few","to":"4"})"},
      {"negative channel", R"({"folder":"/R/few","channel":-1})"},
      {"channel past 32 bits", R"({"folder":"/R/few","channel":4294967296})"},
      {"channel a bool", R"({"folder":"/R/few","channel":true})"},
      {"cursor of another folder", json{{"folder", "/R/few"}, {"after", cursor}}.dump()},
      {"cursor of garbage", R"({"folder":"/R/few","after":"x:y:/R/few"})"},
      {"cursor a number", R"({"folder":"/R/few","after":5})"},
      {"cursor of another channel",
       json{{"folder", "/R/many"}, {"after", cursor}, {"channel", 3}}.dump()},
      {"unknown text form", R"({"folder":"/R/few","text":"tail"})"},
      {"full without since", R"({"folder":"/R/few","text":"full"})"},
      {"full with a limit", R"({"folder":"/R/few","text":"full","since":0,"limit":1})"},
      {"since without full", R"({"folder":"/R/few","since":0})"},
      {"unknown field", R"({"folder":"/R/few","colour":"red"})"},
      {"too long", json{{"folder", "/R/few"}, {"pad", std::string(9000, 'p')}}.dump()},
      {"nested deeply", std::string(5000, '[') + std::string(5000, ']')},
  };
  for (const auto& [name, request] : malformed) {
    const json answer = json::parse(client.request("COND_DB_READ", request, 20s));
    // value() gives the empty default when the key is absent, so a wrongly accepted request shows
    // up as a failed check with its name, not as an exception.
    EXPECT_EQ(answer.value("error", ""), "bad-request") << name << ": " << answer.dump();
    EXPECT_FALSE(answer.value("reason", "").empty()) << name;
    EXPECT_FALSE(answer.contains("objects")) << name;
  }
  EXPECT_EQ(ask({{"folder", "/R/few"}})["objects"].size(), 4u);  // still serving
}

// Heads of many large texts are paged so that no answer reaches 1 MiB.
TEST_F(ReadServerTest, AHeadAnswerStaysBelowItsSizeWhateverTheFolderHolds) {
  conddb({"create", connect()});
  std::vector<std::pair<cool::ValidityKey, std::string>> texts;
  for (int i = 0; i < 40; ++i) {
    texts.push_back({i, std::string(200000, static_cast<char>(i % 2 ? '\x01' : '"'))});
  }
  fill(connect(), "/Big/heads", texts);
  startServer();
  dim::Client client(settingsOf(broker));
  json request{{"folder", "/Big/heads"}, {"limit", 1000}};
  std::size_t seen = 0;
  for (;;) {
    const std::string text = client.request("COND_DB_READ", request.dump(), 60s);
    EXPECT_LT(text.size(), cond::kReadHeadAnswerBytes);
    const json page = json::parse(text);
    for (const auto& o : page["objects"]) {
      // Each object was stored at a since equal to its index, so this checks the order and that no
      // page boundary loses or repeats one.
      EXPECT_EQ(o["since"], seen);
      EXPECT_EQ(textOf(o), texts[seen].second.substr(0, cond::kReadHeadBytes));
      EXPECT_EQ(o["truncated"], true);
      ++seen;
    }
    if (page["next"].is_null()) break;
    // The limit of 1000 is above the 40 objects, so any further page comes from the size bound and
    // not from the limit.
    request["after"] = page["next"];
  }
  EXPECT_EQ(seen, texts.size());
}

// A flood of requests: the queue holds what it can, the rest is told busy at once, and every
// request gets exactly one answer.
TEST_F(ReadServerTest, AFloodOfReadsIsBoundedAndEachIsAnswered) {
  conddb({"create", connect()});
  fill(connect(), "/Flood/f", {{0, std::string(cond::kTextLimit, 'f')}});
  startServer();
  // stdbuf makes the subscriber write line by line; into a pipe it would otherwise hold its output
  // back in blocks and the counts below would lag. Version 5 of MQTT is needed for the response
  // topic.
  std::vector<std::string> sub{"stdbuf", "-oL", "mosquitto_sub", "-V", "mqttv5"};
  for (const auto& a : broker.clientArgs()) sub.push_back(a);
  // The %p format prints each payload on a line of its own. JSON escapes newlines inside strings,
  // so one newline in the output stands for one answer.
  sub.insert(sub.end(), {"-t", "dim/replies/anonymous/flood", "-F", "%p"});
  Process listener(sub);
  // Waits for the server's retained interface message, so the requests are not published before it
  // is there to take them.
  eventually([&] { return retained(broker, "dim/servers/COND_DB_INTERFACE", 1s).has_value(); });
  // A subscriber gets only what is published after it has subscribed, and replies sent earlier
  // would be missing from the count.
  std::this_thread::sleep_for(300ms);  // the listener's subscription is made
  constexpr int kRequests = 300;
  std::string lines;
  for (int i = 0; i < kRequests; ++i)
    lines += R"({"folder":"/Flood/f"})"
             "\n";
  std::vector<std::string> pub{"mosquitto_pub", "-V", "mqttv5"};
  for (const auto& a : broker.clientArgs()) pub.push_back(a);
  // With -l each line of the input becomes a message of its own, so one process publishes all 300
  // requests in quick succession. The response-topic property sends their answers to the listener.
  pub.insert(pub.end(), {"-t", "dim/rpc/COND_DB_READ", "-q", "1", "-l", "-D", "publish",
                         "response-topic", "dim/replies/anonymous/flood"});
  ASSERT_EQ(run(pub, {}, lines).status, 0);
  ASSERT_TRUE(eventually([&] { return count(listener.out(), "\n") >= kRequests; }, 120s))
      << count(listener.out(), "\n");
  const std::size_t busy = count(listener.out(), "\"error\":\"busy\"");
  EXPECT_GT(busy, 0u);
  // A request that was read shows the stored text cut to its head, hence "truncated":true, and a
  // refused one says busy. The two add up to 300 only if each answer is one or the other.
  EXPECT_EQ(count(listener.out(), "\"truncated\":true") + busy,
            static_cast<std::size_t>(kRequests));
  // Nothing more comes: a sentinel request of another client is the next thing answered.
  dim::Client client(settingsOf(broker));
  // Asking for a folder set gives an answer unlike those of the flood, and it goes to this
  // client's own topic and not into the listener's count.
  EXPECT_EQ(json::parse(client.request("COND_DB_READ", R"({"folder":"/Flood"})", 60s))["error"],
            "folder-set");
  // Counted again after the sentinel: the earlier wait ends at 300 or more, and this asks for
  // exactly 300, so a second answer to some request would show.
  EXPECT_EQ(count(listener.out(), "\n"), static_cast<std::size_t>(kRequests));
}

// Commands are all stored and answered while a reader pages through a large folder again and
// again: reads are served on their own thread and connection.
TEST_F(ReadServerTest, CommandsAreAnsweredWhileAReaderPagesALargeFolder) {
  conddb({"create", connect()});
  // Storing by the command creates the folder, whose node the SQL below looks up by path.
  store("/Large/f", "first");
  // Adds 20000 objects straight to the tables, x from 1 to 20000 covering x * 10 to x * 10 + 10,
  // each with a value of 500 digits. They go into channel 1, so channel 0 holds only what commands
  // store. At 1000 objects a page, one pass takes at least 21 requests.
  sql("WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 20000)"
      " INSERT INTO cool_objects(node_id, channel, since, until, inserted)"
      " SELECT node_id, 1, x * 10, x * 10 + 10, '2026-01-01T00:00:00.000000Z' FROM n, cool_nodes"
      " WHERE path = '/Large/f';"
      " INSERT INTO cool_values SELECT object_id, 0, printf('%0500d', object_id) FROM cool_objects"
      " WHERE channel = 1;");
  startServer();
  std::atomic<bool> done{false};
  // Written by the reader thread and read by this one, hence atomic, like the done flag that goes
  // the other way.
  std::atomic<int> pages{0}, objects{0};
  std::thread reader([&] {
    dim::Client client(settingsOf(broker));
    json request{{"folder", "/Large/f"}, {"limit", 1000}};
    while (!done) {
      const json page = json::parse(client.request("COND_DB_READ", request.dump(), 60s));
      objects += static_cast<int>(page["objects"].size());
      ++pages;
      if (page["next"].is_null()) {
        // At the end of the folder the cursor is dropped and the next request starts from the
        // beginning, so reading goes on for as long as commands are sent.
        request.erase("after");
      } else {
        request["after"] = page["next"];
      }
    }
  });
  // Commands start once a page has arrived, so that the two overlap.
  eventually([&] { return pages > 0; }, 30s);
  dim::Client writer(settingsOf(broker));
  constexpr int kCommands = 100;
  int stored = 0;
  for (int i = 1; i <= kCommands; ++i) {
    // Each call waits for its answer before the next command is sent, so a command held up by the
    // reads would delay all those after it.
    const json answer = json::parse(
        writer.call("COND_DB_COMMAND", cond::encodeCommandPayload({i, "/Large/f", "c"}), 60s));
    stored += answer["outcome"] == "stored";
  }
  // Set before the join, since the reader leaves its loop only when it sees this flag. The join
  // comes before the locals that the thread uses by reference go away.
  done = true;
  reader.join();
  EXPECT_EQ(stored, kCommands);
  // The hundred commands and the first store; the bulk objects are in channel 1 and do not count.
  EXPECT_EQ(query("SELECT count(*) FROM cool_objects WHERE channel = 0").out,
            std::to_string(kCommands + 1) + "\n");
  EXPECT_GT(pages.load(), 1);
  std::cout << pages << " pages (" << objects << " objects) read while " << kCommands
            << " commands were stored" << std::endl;
}

// On several brokers, a request is answered on the broker it came on, to each asker alone.
TEST_F(ReadServerTest, ARequestIsAnsweredOnTheBrokerItCameOn) {
  conddb({"create", connect()});
  fill(connect(), "/Two/f", {{0, "on both"}});
  Broker second;
  Env env = broker.env();
  // One server process serves both brokers, named in a single setting with a comma between them.
  env["DIM_BROKER"] = broker.address() + "," + second.address();
  Process both({binDir() + "/conditions_server", connect()}, env);
  ASSERT_TRUE(both.waitForOutput("DIM SERVER: START")) << both.err();
  // Each client knows only its own broker, so an answer sent to the other one would leave this
  // request to time out.
  for (const Broker* b : {&broker, &second}) {
    dim::Client client(settingsOf(*b));
    const json answer = json::parse(client.request("COND_DB_READ", R"({"folder":"/Two/f"})", 20s));
    ASSERT_EQ(answer["objects"].size(), 1u) << b->address() << ": " << answer.dump();
    EXPECT_EQ(answer["objects"][0]["text"], "on both");
  }
}

// condctl history and show: every object by the cursor, the payload escaped.
TEST_P(ReadTest, CondctlHistoryAndShow) {
  conddb({"create", connect()});
  std::vector<std::pair<cool::ValidityKey, std::string>> objects;
  for (int i = 0; i < 120; ++i) {
    objects.push_back({static_cast<cool::ValidityKey>(i) * 1000000000,
                       "<condition name=\"C" + std::to_string(i) + "\"/>"});
  }
  // The only key that is not a whole second, and a text with a newline, an escape and a tab, to
  // show how both are printed.
  objects.push_back({150000000000 + 5, "last\n\x1b[31mred\t<b>"});
  fill(connect(), "/H/f", objects);
  fill(connect(), "/H/big", {{0, std::string(cond::kTextLimit - 1, 'z') + "!"}});
  startServer();
  const Result history =
      run({binDir() + "/condctl", "history", "/H/f", "--limit", "50"}, broker.env());
  ASSERT_EQ(history.status, 0) << history.err;
  // One line for each of the 121 objects although --limit is 50: the limit sizes the pages, and
  // condctl follows the cursor to the end.
  EXPECT_EQ(count(history.out, "\n"), objects.size());
  // The line starts with since in seconds, then since and until as keys, then the channel.
  EXPECT_EQ(history.out.rfind("0\t0\t1000000000\t0\t", 0), 0u) << history.out.substr(0, 200);
  // The text <condition name="C0"/> is 22 bytes long, and its condition name ends the line.
  EXPECT_NE(history.out.find("\t22\tC0\n"), std::string::npos);
  // Key 150000000005 is 150 seconds and 5 nanoseconds. An object still open prints end in place of
  // ValidityKeyMax.
  EXPECT_NE(history.out.find("\n150.000000005\t150000000005\tend\t0\t"), std::string::npos);
  const Result from =
      run({binDir() + "/condctl", "history", "/H/f", "--from", "100"}, broker.env());
  // --from is in seconds: objects 100 to 119 make 20, and the one just past 150 makes 21.
  EXPECT_EQ(count(from.out, "\n"), 21u) << from.out;
  EXPECT_EQ(from.out.rfind("100\t", 0), 0u) << from.out;

  const Result latest = run({binDir() + "/condctl", "show", "/H/f"}, broker.env());
  // Without a key the last object is shown. Its control characters come out as visible escapes, so
  // a stored text can neither break the line nor drive the terminal.
  EXPECT_EQ(latest.out, "last\\n\\x1b[31mred\\t<b>\n");
  // The key is in seconds too: 7 falls in the object from 7000000000 to 8000000000.
  EXPECT_EQ(run({binDir() + "/condctl", "show", "/H/f", "7"}, broker.env()).out,
            "<condition name=\"C7\"/>\n");
  const Result whole = run({binDir() + "/condctl", "show", "/H/big"}, broker.env());
  // The whole text and the newline condctl adds. The final ! is the last stored byte, so finding
  // it shows that the end was not cut.
  EXPECT_EQ(whole.out.size(), cond::kTextLimit + 1);
  EXPECT_EQ(whole.out.substr(whole.out.size() - 2), "!\n");

  for (const auto& [args, message] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"show", "/H/none"}, "no node /H/none"},
           {{"history", "/H"}, "is a folder set"},
           {{"show", "/H/f", "-1"}, "not a 32-bit integer"},
           {{"show", "/H/f", "200", "--channel", "3"}, "no object of channel 3"}}) {
    std::vector<std::string> argv{binDir() + "/condctl"};
    argv.insert(argv.end(), args.begin(), args.end());
    const Result r = run(argv, broker.env());
    // Refusals exit with 1 and give their reason on the error stream.
    EXPECT_EQ(r.status, 1) << args[0];
    EXPECT_NE(r.err.find(message), std::string::npos) << r.err;
  }
}

}  // namespace

namespace {

// The answers' bytes are the JSON library's own (sorted keys, its escapes), as clients and the
// tests of earlier answers had them, whatever the texts hold: each answer equals the library's
// writing of what it says.
TEST_P(ReadTest, AnswersAreWrittenAsTheJsonLibraryWritesThem) {
  conddb({"create", connect()});
  std::string controls;
  for (int c = 1; c < 0x20; ++c) controls += static_cast<char>(c);
  const std::vector<std::string> texts{
      "", "plain <condition name=\"Plain\"/>",
      controls + "\x7f\"\\/ <condition name=\"q\\\"x\t\"/>",
      "caf\xc3\xa9 \xf0\x9f\x98\x80 \xe2\x82\xac",
      // One escape of each kind, in text long enough to travel as text, not base64.
      "<condition name=\"a\x02\x1f\tb\"/>" + std::string(200, 'p') + controls + "\x7f\"\\",
      std::string(65535, 'a') + "\xe2\x82\xac" + std::string(10, 'z'),  // cut before the euro
      std::string("<condition name=\"\xff\xfe\"/>") + "\xc3(",          // not UTF-8: base64
      std::string(70000, '"'),                                          // escapes past base64
  };
  std::vector<std::pair<cool::ValidityKey, std::string>> objects;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    objects.push_back({static_cast<cool::ValidityKey>(i) * 10, texts[i]});
  }
  fill(connect(), "/J/f", objects);
  startServer();
  dim::Client client(settingsOf(broker));
  // Compact and with non-ASCII characters left as they are. Bytes that are not UTF-8 would be
  // replaced instead of making dump throw.
  const auto library = [](const json& j) {
    return j.dump(-1, ' ', false, json::error_handler_t::replace);
  };
  // A page: the folder's head, its objects, then next.
  const std::string page = client.request("COND_DB_READ", R"({"folder":"/J/f"})", 60s);
  const json parsed = json::parse(page);
  // The page is put together in pieces because the library sorts keys and would write next before
  // objects, while a page ends with next. Dropping the closing brace leaves the head open for the
  // rest.
  std::string expected = library(json{{"folder", "/J/f"}, {"isFolder", true}});
  expected.pop_back();
  expected += ",\"objects\":[";
  for (std::size_t i = 0; i < parsed["objects"].size(); ++i) {
    expected += (i ? "," : "") + library(parsed["objects"][i]);
  }
  expected += "],\"next\":null}";
  // The objects were parsed from this same page, so this checks how they are written and not what
  // they say; the loop below compares the texts themselves.
  EXPECT_EQ(page, expected);
  ASSERT_EQ(parsed["objects"].size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const std::string full = client.request(
        "COND_DB_READ", json{{"folder", "/J/f"}, {"text", "full"}, {"since", i * 10}}.dump(), 60s);
    // The full form has its keys in the library's order throughout, so the entire answer can be
    // parsed and written back in one go.
    EXPECT_EQ(full, library(json::parse(full))) << "text " << i;
    EXPECT_EQ(textOf(json::parse(full)["objects"][0]), texts[i]) << "text " << i;
  }
}

// CONDITIONS_READ_CONNECTIONS is checked before anything else is done, and a bad value named.
TEST(ReadSettingTest, BadConnectionCountsAreRefusedAtTheStart) {
  // 0 and 65 lie just outside the range, "4x" and " 4" show that the whole value must be a number,
  // and the last one is too large for any integer type.
  for (const char* bad : {"0", "65", "-1", "four", "4x", " 4", "99999999999999999999999"}) {
    const Result r =
        run({binDir() + "/conditions_server", "sqlite://;schema=/nonexistent.db;dbname=X"},
            {{"CONDITIONS_READ_CONNECTIONS", bad}, {"DIM_BROKER", "127.0.0.1:1"}});
    EXPECT_EQ(r.status, 1) << bad;
    // The database does not exist, so the server could not have run anyway. Finding the setting's
    // name in the error is what shows that it was checked first.
    EXPECT_NE(r.err.find("CONDITIONS_READ_CONNECTIONS='"), std::string::npos) << bad << r.err;
    EXPECT_NE(r.err.find("from 1 to 64"), std::string::npos) << r.err;
  }
}

}  // namespace
