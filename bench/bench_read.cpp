// Reading a folder over the network (COND_DB_READ): the history of a folder of 100,000 objects
// paged to its end, beside the same reads with the sqlite3 C API in one process; and commands
// stored while a reader pages through it, beside the command rate without readers. Prints its
// rows of the benchmark table (markdown).
#include <sqlite3.h>

#include <atomic>
#include <filesystem>
#include <iostream>
#include <nlohmann/json.hpp>
#include <thread>

#include "BenchData.h"
#include "Whole.h"
#include "conditions/CommandPayload.h"
#include "conditions/Condition.h"
#include "conditions/ReadProtocol.h"
#include "cool/DatabaseSvcFactory.h"
#include "dim/Client.h"
#include "support/Support.h"

using namespace testing_support;
using namespace bench;
using nlohmann::json;

namespace {

// The file name in historyFile and the text of the printed row spell this number out, so they
// change together with it; a file already made under that name is used again with the count it
// has.
constexpr int kObjects = 100000;
const std::string kFolder = "/History/f";

// SQLITE_ROW and SQLITE_DONE pass too, because the results of sqlite3_step also come through here.
void check(int rc, sqlite3* db, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    throw std::runtime_error(std::string(what) + ": " + sqlite3_errmsg(db));
  }
}

// A database whose folder kFolder holds kObjects objects in channel 0, made once: the folder
// by the database layer, its objects with the C API in one transaction.
std::string historyFile() {
  const std::string file = std::string(BENCH_DATA_DIR) + "/history-100000.db";
  // The final name appears only through the rename at the end, so a file found here was filled and
  // committed.
  if (std::filesystem::exists(file)) return file;
  std::filesystem::create_directories(BENCH_DATA_DIR);
  const std::string making = file + ".making";
  // An interrupted run can leave a half-filled file under this name; building on it would mix its
  // rows with the new ones.
  std::filesystem::remove(making);
  {
    // The inner block closes this connection before the C API opens the same file. These calls
    // create both folders and store object 0, which is why the insert loop starts at 1.
    auto db = cool::DatabaseSvcFactory::databaseService().createDatabase(
        "sqlite://;schema=" + making + ";dbname=BENCH");
    cond::storeCondition(*db, kFolder, 0, payloadText(0));
    cond::storeCondition(*db, "/History/commands", 0, payloadText(0));
  }
  sqlite3* db = nullptr;
  check(sqlite3_open(making.c_str(), &db), db, "open");
  // Object 0 now ends at 1000000000, exactly where object 1 begins. The BEGIN stays open until the
  // COMMIT below, so the inserts don't each pay for a commit of their own.
  check(sqlite3_exec(db, "BEGIN; UPDATE cool_objects SET until = 1000000000", nullptr, nullptr,
                     nullptr),
        db, "begin");
  sqlite3_stmt *object = nullptr, *value = nullptr;
  // The node id is looked up by path, so the folder must exist already: without a match the
  // statement inserts no row and still ends with SQLITE_DONE.
  check(sqlite3_prepare_v2(db,
                           "INSERT INTO cool_objects(node_id, channel, since, until, inserted)"
                           " SELECT node_id, 0, ?1, ?2, '2026-01-01T00:00:00.000000Z' FROM"
                           " cool_nodes WHERE path = ?3",
                           -1, &object, nullptr),
        db, "prepare");
  check(sqlite3_prepare_v2(db, "INSERT INTO cool_values VALUES (?1, 0, ?2)", -1, &value, nullptr),
        db, "prepare");
  for (int i = 1; i < kObjects; ++i) {
    // The product needs 64 bits: the last object starts at 99,999 * 1000000000, far beyond a
    // 32-bit int.
    const std::int64_t since = std::int64_t{i} * 1000000000;
    sqlite3_bind_int64(object, 1, since);
    // Each interval ends where the next begins: object 1 covers 1000000000 to 2000000000, and
    // object 99,999 stays open up to ValidityKeyMax.
    sqlite3_bind_int64(object, 2, i + 1 == kObjects ? cool::ValidityKeyMax : since + 1000000000);
    sqlite3_bind_text(object, 3, kFolder.c_str(), -1, SQLITE_STATIC);
    check(sqlite3_step(object), db, "insert object");
    sqlite3_reset(object);
    const std::string text = payloadText(i);
    // Ties the value to the object just inserted, so it must be read before the next insert on
    // this connection.
    sqlite3_bind_int64(value, 1, sqlite3_last_insert_rowid(db));
    // SQLite takes its own copy, since text dies with this iteration while the binding outlives
    // sqlite3_reset; kFolder lives on and is bound without a copy.
    sqlite3_bind_text(value, 2, text.c_str(), -1, SQLITE_TRANSIENT);
    check(sqlite3_step(value), db, "insert value");
    sqlite3_reset(value);
  }
  sqlite3_finalize(object);
  sqlite3_finalize(value);
  check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db, "commit");
  sqlite3_close(db);
  std::filesystem::rename(making, file);
  return file;
}

// The same history with the C API in one process: pages of 1000 by (channel, since), each
// object's fields and the head of its text, as the server reads them.
double baselineSeconds(const std::string& file, std::size_t& objects) {
  sqlite3* db = nullptr;
  check(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), db, "open");
  sqlite3_stmt* page = nullptr;
  // The row comparison resumes just after the last object read, so later pages don't step over
  // earlier rows as an OFFSET would.
  check(sqlite3_prepare_v2(
            db,
            "SELECT o.channel, o.since, o.until, o.inserted, v.value FROM cool_objects o JOIN"
            " cool_values v USING (object_id) WHERE o.node_id = (SELECT node_id FROM cool_nodes"
            " WHERE path = ?1) AND (o.channel, o.since) > (?2, ?3)"
            " ORDER BY o.channel, o.since LIMIT 1000",
            -1, &page, nullptr),
        db, "prepare");
  // Opening the file and preparing the statement stay outside the measured time.
  const auto t0 = Clock::now();
  // The pair (-1, -1) sorts before channel 0 at time 0, so the first page includes the first
  // object.
  std::int64_t channel = -1, since = -1;
  objects = 0;
  std::size_t bytes = 0;
  for (;;) {
    sqlite3_bind_text(page, 1, kFolder.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_int64(page, 2, channel);
    sqlite3_bind_int64(page, 3, since);
    int rows = 0;
    while (sqlite3_step(page) == SQLITE_ROW) {
      channel = sqlite3_column_int64(page, 0);
      since = sqlite3_column_int64(page, 1);
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(page, 4));
      const std::string head(
          text, std::min<std::size_t>(sqlite3_column_bytes(page, 4), cond::kReadHeadBytes));
      bytes +=
          head.size() + std::strlen(reinterpret_cast<const char*>(sqlite3_column_text(page, 3)));
      ++rows;
    }
    sqlite3_reset(page);
    objects += rows;
    // A page that is not full ends the history. With 100,000 objects all 100 pages are full, so a
    // further query that finds no row ends the loop.
    if (rows < 1000) break;
  }
  const double s = seconds(Clock::now() - t0);
  sqlite3_finalize(page);
  sqlite3_close(db);
  if (bytes == 0) throw std::runtime_error("the baseline read nothing");
  return s;
}

// Pages the whole history through the server; the objects read.
std::size_t pageAll(dim::Client& client) {
  json request{{"folder", kFolder}, {"limit", 1000}};
  std::size_t objects = 0;
  for (;;) {
    const json page =
        json::parse(client.request("COND_DB_READ", request.dump(), std::chrono::seconds(60)));
    if (page.contains("error")) throw std::runtime_error(page.dump());
    objects += page["objects"].size();
    if (page["next"].is_null()) return objects;
    // The server's position goes back unchanged; folder and limit stay in the request from page to
    // page.
    request["after"] = page["next"];
  }
}

// Commands (each awaited: call) into one folder for a while; commands per second.
double commandRate(dim::Client& client, int& start, int count) {
  const auto t0 = Clock::now();
  for (int i = 0; i < count; ++i) {
    // One command is in flight at a time, so the rate includes the whole round trip: 300 commands
    // in 1.5 s give 200 per second. The caller's start keeps counting across rounds, so no number
    // repeats.
    const json answer = json::parse(client.call(
        "COND_DB_COMMAND", cond::encodeCommandPayload({++start, "/History/commands", "c"}),
        std::chrono::seconds(60)));
    if (answer["outcome"] != "stored") throw std::runtime_error(answer.dump());
  }
  return count / seconds(Clock::now() - t0);
}

}  // namespace

int main() {
  const std::string source = historyFile();
  TempDir dir;
  const std::string file = dir.file("history.db");
  // The server stores commands in this copy, so the kept history file stays the same for later
  // runs.
  std::filesystem::copy_file(source, file);
  Broker broker;
  // Set before the clients are made and before the reader thread starts, as setenv must not run
  // beside threads that read the environment.
  for (const auto& [k, v] : broker.env()) setenv(k.c_str(), v.c_str(), 1);
  Process server({binDir() + "/conditions_server", "sqlite://;schema=" + file + ";dbname=BENCH"},
                 broker.env());
  if (!server.waitForOutput("DIM SERVER: START", std::chrono::seconds(120))) {
    std::cerr << "the server did not start: " << server.err() << std::endl;
    return 1;
  }
  dim::Client client;
  std::vector<double> network, baseline, ratios;
  for (int round = 0; round < 3; ++round) {
    std::size_t base = 0;
    baseline.push_back(baselineSeconds(file, base));
    const auto t0 = Clock::now();
    const std::size_t read = pageAll(client);
    network.push_back(seconds(Clock::now() - t0));
    // Times compare only if both sides read the whole history.
    if (read != static_cast<std::size_t>(kObjects) || base != read) {
      std::cerr << "read " << read << " objects over the network, " << base << " by hand"
                << std::endl;
      return 1;
    }
    // Ratios are taken per round, so their median can differ from the quotient of the printed
    // medians: 2, 3, 4 s against 1, 1, 4 s gives 2, not 3.
    ratios.push_back(network.back() / baseline.back());
  }
  std::cout << "| history of a folder of 100,000 objects, 100 pages of 1000, median of 3 | "
            << fmt("%.2f s", median(network)) << " | " << fmt("%.3f s", median(baseline))
            << " sqlite3 C API, one process | " << fmt("%.1f", median(ratios)) << "x time | |\n";

  // Commands alone, then with a reader paging the history again and again; taking turns.
  int start = 0;
  std::vector<double> alone, beside, pageCounts;
  for (int round = 0; round < 3; ++round) {
    alone.push_back(commandRate(client, start, 300));
    std::atomic<bool> done{false};
    std::atomic<int> pages{0};
    // The thread uses done and pages by reference, so it must be joined before the round ends.
    std::thread reader([&] {
      dim::Client readerClient;
      json request{{"folder", kFolder}, {"limit", 1000}};
      while (!done) {
        const json page = json::parse(
            readerClient.request("COND_DB_READ", request.dump(), std::chrono::seconds(60)));
        ++pages;
        if (page["next"].is_null()) {
          // Without a position the next request starts again at the first page.
          request.erase("after");
        } else {
          request["after"] = page["next"];
        }
      }
    });
    while (pages == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The reader has finished at least one page by now; subtracting this count leaves the pages
    // read during the commands.
    const int before = pages;
    beside.push_back(commandRate(client, start, 300));
    pageCounts.push_back(pages - before);
    // The reader looks at this only between pages, so join waits for the request in flight.
    done = true;
    reader.join();
  }
  // Here the factor is the quotient of the two medians, not a median of ratios per round.
  std::cout << "| 300 awaited commands while a reader pages that history, median of 3 | "
            << fmt("%.0f commands/s", median(beside)) << " (" << fmt("%.0f", median(pageCounts))
            << " pages read meanwhile) | " << fmt("%.0f commands/s", median(alone))
            << " without readers | " << fmt("%.2f", median(beside) / median(alone))
            << "x rate | |\n";
  return 0;
}
