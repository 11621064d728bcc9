// A client's reading of read answers (conditions/ReadAnswer.h): the one-pass reader gives what
// the JSON library's reading gives, on the server's own answers and on any other JSON.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "Read.h"
#include "conditions/Condition.h"
#include "conditions/ReadAnswer.h"
#include "conditions/ReadProtocol.h"
#include "conditions/WireError.h"
#include "cool/ChannelSelection.h"
#include "cool/DatabaseSvcFactory.h"
#include "support/Support.h"

namespace {

using namespace testing_support;
using nlohmann::json;

// Both readings of text: equal answers, or the same refusal (WireError).
void expectSameReading(const std::string& text) {
  std::optional<cond::ReadAnswer> fast, library;
  std::string fastError = "none", libraryError = "none";
  try {
    fast = cond::parseReadAnswer(text);
  } catch (const cond::WireError& e) {
    fastError = e.what();
  }
  try {
    library = cond::parseReadAnswerByLibrary(text);
  } catch (const cond::WireError& e) {
    libraryError = e.what();
  }
  EXPECT_EQ(fastError, libraryError) << text;
  EXPECT_TRUE(fast == library) << text;
}

const std::string kObject =
    R"({"channel":3,"condition":"C","inserted":"2026-01-01T00:00:00.000000Z","since":5,)"
    R"("size":2,"text":"ab","truncated":false,"until":9})";

// The server's form and its neighbours: each read alike by both, whichever reads it.
TEST(ReadAnswerTest, BothReadingsAgreeOnEveryForm) {
  const auto pageOf = [](const std::string& objects, const std::string& next) {
    return R"({"folder":"/A/f","isFolder":true,"objects":[)" + objects + R"(],"next":)" + next +
           "}";
  };
  const auto with = [](const std::string& from, const std::string& to) {
    std::string o = kObject;
    o.replace(o.find(from), from.size(), to);
    return o;
  };
  const std::vector<std::string> texts{
      pageOf(kObject, "null"),
      pageOf(kObject + "," + kObject, R"("0:5:/A/f")"),
      pageOf("", "null"),
      R"({"folder":"/A/f","isFolder":true,"next":null,"objects":[)" + kObject + "]}",  // full
      // Every escape the server writes, and those it does not (\/, \u past ASCII, a pair).
      pageOf(with(R"("ab")", R"("\"\\\b\f\n\r\t\u0000\u001f\u007f\/")"), "null"),
      pageOf(with(R"("ab")", R"("caf\u00e9 \ud83d\ude00")"), "null"),
      pageOf(with(R"("C")", "\"caf\xc3\xa9 \xf0\x9f\x98\x80\""), "null"),
      pageOf(with(R"("text":"ab")", R"("textBase64":"/wA=")"), "null"),
      // Spaces, another key order, a key more, a cursor of the library's escapes.
      " { \"folder\" : \"/A/f\" , \"objects\" : [ " + kObject +
          " ] , \"isFolder\" : true , "
          "\"next\" : null } ",
      pageOf(with(R"("until":9)", R"("until":9,"more":[1,{"x":2}])"), R"("0:5:\/A\/f")"),
      pageOf(with(R"("size":2)", R"("size":18446744073709551615)"), "null"),
      pageOf(with(R"("since":5)", R"("since":-0)"), "null"),
      // Errors.
      R"({"error":"no-such-node","folder":"/A/g","reason":"no node /A/g"})",
      R"({"error":"folder-set","folder":"/A","isFolder":false,"reason":"a set"})",
      R"({"error":"busy","reason":"later"})",
      // Neither JSON nor an answer: refused by both alike.
      "",
      "[]",
      "{}",
      "null",
      pageOf(kObject, "null").substr(0, 80),
      pageOf(kObject, "7"),
      pageOf(kObject, "null") + "x",
      pageOf(with(R"("since":5)", R"("since":05)"), "null"),
      pageOf(with(R"("since":5)", R"("since":5.0)"), "null"),
      pageOf(with(R"("since":5)", R"("since":5e0)"), "null"),
      pageOf(with(R"("since":5)", R"("since":9223372036854775808)"), "null"),
      pageOf(with(R"("channel":3)", R"("channel":-1)"), "null"),
      pageOf(with(R"("channel":3)", R"("channel":4294967296)"), "null"),
      pageOf(with(R"("truncated":false)", R"("truncated":0)"), "null"),
      pageOf(with(R"("text":"ab")", R"("textBase64":"/wA")"), "null"),
      pageOf(with(R"("text":"ab")", R"("text":7)"), "null"),
      pageOf(with(R"("text":"ab",)", ""), "null"),
      pageOf(with(R"("ab")", "\"a\nb\""), "null"),     // a raw control character
      pageOf(with(R"("ab")", "\"a\xff\""), "null"),    // not UTF-8
      pageOf(with(R"("ab")", R"("a\x")"), "null"),     // no such escape
      pageOf(with(R"("ab")", R"("\ud83d")"), "null"),  // half a pair
      pageOf("[" + kObject + "]", "null"),
  };
  for (const std::string& text : texts) expectSameReading(text);
  // What the reading says, for one of each.
  const cond::ReadAnswer page = cond::parseReadAnswer(pageOf(kObject + "," + kObject, R"("c")"));
  EXPECT_EQ(page.folder, "/A/f");
  EXPECT_TRUE(page.isFolder);
  EXPECT_EQ(page.next, "c");
  ASSERT_EQ(page.objects.size(), 2u);
  EXPECT_EQ(page.objects[1],
            (cond::ReadObject{3, "C", "2026-01-01T00:00:00.000000Z", 5, 9, 2, "ab", false, false}));
  const cond::ReadAnswer error = cond::parseReadAnswer(texts[12]);
  EXPECT_EQ(error.error, "no-such-node");
  EXPECT_EQ(error.reason, "no node /A/g");
  EXPECT_TRUE(error.objects.empty());
}

// The server's own answers, written by its code on a real database, paged by their cursors:
// both readings agree, and give back every text (or its head) whatever it holds.
TEST(ReadAnswerTest, TheServersAnswersReadBackToTheirTexts) {
  TempDir dir;
  const std::string connect = "sqlite://;schema=" + dir.file("db") + ";dbname=T";
  std::string controls;
  for (int c = 1; c < 0x20; ++c) controls += static_cast<char>(c);
  const std::vector<std::string> texts{
      "",
      "<condition name=\"Plain\">x</condition>",
      controls + "\x7f\"\\/ <condition name=\"q\\\"x\t\"/>",
      "caf\xc3\xa9 \xf0\x9f\x98\x80 \xe2\x82\xac <condition name=\"\xc3\xa9\"/>",
      std::string(65535, 'a') + "\xe2\x82\xac" + std::string(10, 'z'),  // cut before the euro
      std::string("<condition name=\"\xff\xfe\"/>") + "\xc3(",          // not UTF-8: base64
      std::string(70000, '"'),                                          // escapes past base64
      std::string(cond::kReadHeadBytes + 1, 'h'),
  };
  {
    auto db = cool::DatabaseSvcFactory::databaseService().createDatabase(connect);
    for (std::size_t i = 0; i < texts.size(); ++i) {
      cond::storeCondition(*db, "/J/f", static_cast<cool::ValidityKey>(i) * 10, texts[i]);
    }
  }
  auto db = cool::DatabaseSvcFactory::databaseService().openDatabase(connect, true);
  json request{{"folder", "/J/f"}, {"limit", 3}};
  std::vector<cond::ReadObject> read;
  for (int pages = 0; pages < 10; ++pages) {
    const std::string text = readAnswer(*db, request.dump());
    const cond::ReadAnswer page = cond::parseReadAnswer(text);
    EXPECT_TRUE(page == cond::parseReadAnswerByLibrary(text)) << text.substr(0, 200);
    EXPECT_EQ(page.folder, "/J/f");
    read.insert(read.end(), page.objects.begin(), page.objects.end());
    if (!page.next) break;
    request["after"] = *page.next;
  }
  ASSERT_EQ(read.size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const cond::ReadObject& o = read[i];
    EXPECT_EQ(o.since, static_cast<std::int64_t>(i) * 10) << i;
    EXPECT_EQ(o.size, texts[i].size()) << i;
    EXPECT_EQ(o.truncated, texts[i].size() > cond::kReadHeadBytes) << i;
    EXPECT_TRUE(texts[i].compare(0, o.text.size(), o.text) == 0 &&
                (o.truncated || o.text.size() == texts[i].size()))
        << i;
  }
  // The full form of each, read back whole.
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const std::string text =
        readAnswer(*db, json{{"folder", "/J/f"}, {"text", "full"}, {"since", i * 10}}.dump());
    const cond::ReadAnswer full = cond::parseReadAnswer(text);
    EXPECT_TRUE(full == cond::parseReadAnswerByLibrary(text)) << i;
    ASSERT_EQ(full.objects.size(), 1u) << i;
    EXPECT_TRUE(full.objects[0].text == texts[i]) << i;
  }
}

// Pages from a key across several channels, browsed a channel at a time, hold what one browse
// of every channel holds, in its order, whatever the page size.
TEST(ReadAnswerTest, PagesFromAKeyAcrossChannelsHoldWhatOneBrowseHolds) {
  TempDir dir;
  const std::string connect = "sqlite://;schema=" + dir.file("db") + ";dbname=T";
  {
    auto db = cool::DatabaseSvcFactory::databaseService().createDatabase(connect);
    for (const cool::ChannelId channel : {0u, 2u, 5u, 9u}) {
      for (int i = 0; i < (channel == 9 ? 1 : 20); ++i) {
        cond::storeCondition(*db, "/M/f", (i + channel) * 10,
                             "c" + std::to_string(channel) + " " + std::to_string(i), {}, channel);
      }
    }
  }
  auto db = cool::DatabaseSvcFactory::databaseService().openDatabase(connect, true);
  for (const cool::ValidityKey from : {0, 1, 95, 150, 205, 100000}) {
    std::vector<std::pair<std::uint32_t, std::int64_t>> expected;
    const auto all = db->getFolder("/M/f")->browseObjects(
        from, cool::ValidityKeyMax,
        cool::ChannelSelection(0, 1000, cool::ChannelSelection::channelBeforeSince));
    for (auto o = all->next(); o; o = all->next())
      expected.emplace_back(o->channelId(), o->since());
    for (const int limit : {1, 7, 1000}) {
      json request{{"folder", "/M/f"}, {"limit", limit}, {"from", from}};
      std::vector<std::pair<std::uint32_t, std::int64_t>> read;
      for (int pages = 0; pages < 200; ++pages) {
        const cond::ReadAnswer page = cond::parseReadAnswer(readAnswer(*db, request.dump()));
        for (const auto& o : page.objects) read.emplace_back(o.channel, o.since);
        if (!page.next) break;
        request["after"] = *page.next;
      }
      EXPECT_EQ(read, expected) << "from " << from << ", limit " << limit;
    }
  }
}

}  // namespace
