// Reading a folder over the network (COND_DB_READ): 100 pages of 1000 of the history of a folder
// of 100,000 objects (the whole of it) and, with --large, of 1,000,000 (its first pages and its
// last), beside the same keyset paging with the sqlite3 C API in one process; and commands
// stored while a reader pages through it, beside the command rate without readers. Prints its
// rows of the benchmark table (markdown).
//   bench_read [--large]
//   bench_read history   (the history rows at 100,000 objects only)
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <iostream>
#include <nlohmann/json.hpp>
#include <thread>

#include "BenchData.h"
#include "BulkRows.h"
#include "Read.h"
#include "Whole.h"
#include "conditions/CommandPayload.h"
#include "conditions/Condition.h"
#include "conditions/ReadAnswer.h"
#include "conditions/ReadProtocol.h"
#include "cool/DatabaseSvcFactory.h"
#include "dim/Client.h"
#include "support/Support.h"

using namespace testing_support;
using namespace bench;
using nlohmann::json;

namespace {

constexpr int kObjects = 100000;
constexpr int kLargeObjects = 1000000;
constexpr int kPages = 100, kPageSize = 1000;
const std::string kFolder = "/History/f";

// A database whose folder kFolder holds count objects in channel 0, made once: the folder by the
// database layer, its objects with the C API in one transaction.
std::string historyFile(int count) {
  const std::string file =
      std::string(BENCH_DATA_DIR) + "/history-" + std::to_string(count) + ".db";
  if (std::filesystem::exists(file)) return file;
  std::filesystem::create_directories(BENCH_DATA_DIR);
  const std::string making = file + ".making";
  std::filesystem::remove(making);
  {
    auto db = cool::DatabaseSvcFactory::databaseService().createDatabase(
        "sqlite://;schema=" + making + ";dbname=BENCH");
    cond::storeCondition(*db, kFolder, 0, payloadText(0));
    cond::storeCondition(*db, "/History/commands", 0, payloadText(0));
  }
  sqlite3* db = nullptr;
  check(sqlite3_open(making.c_str(), &db), db, "open");
  check(sqlite3_exec(db, "BEGIN; UPDATE cool_objects SET until = 1000000000", nullptr, nullptr,
                     nullptr),
        db, "begin");
  sqlite3_stmt* object =
      prepare(db,
              "INSERT INTO cool_objects(node_id, channel, since, until, inserted)"
              " SELECT node_id, 0, ?1, ?2, '2026-01-01T00:00:00.000000Z' FROM"
              " cool_nodes WHERE path = ?3");
  sqlite3_stmt* value = prepare(db, kInsertValue);
  for (int i = 1; i < count; ++i) {
    const std::int64_t since = std::int64_t{i} * 1000000000;
    sqlite3_bind_int64(object, 1, since);
    sqlite3_bind_int64(object, 2, i + 1 == count ? cool::ValidityKeyMax : since + 1000000000);
    sqlite3_bind_text(object, 3, kFolder.c_str(), -1, SQLITE_STATIC);
    insertObject(db, object, value, payloadText(i));
  }
  sqlite3_finalize(object);
  sqlite3_finalize(value);
  check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db, "commit");
  sqlite3_close(db);
  std::filesystem::rename(making, file);
  return file;
}

// The interval start of object i of a history file.
std::int64_t sinceOf(int i) {
  return std::int64_t{i} * 1000000000;
}

// The same pages with the C API in one process: kPages pages of kPageSize by (channel, since)
// from the object starting at from, each object's fields and the head of its text, as the server
// reads them.
double baselineSeconds(const std::string& file, std::int64_t from, std::size_t& objects) {
  sqlite3* db = nullptr;
  check(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), db, "open");
  sqlite3_stmt* page = nullptr;
  check(sqlite3_prepare_v2(
            db,
            "SELECT o.channel, o.since, o.until, o.inserted, v.value FROM cool_objects o JOIN"
            " cool_values v USING (object_id) WHERE o.node_id = (SELECT node_id FROM cool_nodes"
            " WHERE path = ?1) AND (o.channel, o.since) > (?2, ?3)"
            " ORDER BY o.channel, o.since LIMIT 1000",
            -1, &page, nullptr),
        db, "prepare");
  const auto t0 = Clock::now();
  std::int64_t channel = 0, since = from - 1;
  objects = 0;
  std::size_t bytes = 0;
  for (int pages = 0; pages < kPages; ++pages) {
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
    if (rows < 1000) break;
  }
  const double s = seconds(Clock::now() - t0);
  sqlite3_finalize(page);
  sqlite3_close(db);
  if (bytes == 0) throw std::runtime_error("the baseline read nothing");
  return s;
}

// Each page's objects and cursor without parsing the page: its objects counted by their key
// "since" (which no text can hold unescaped), the cursor read from the page's end.
std::size_t cursorOnly(dim::Client& client, json& request, int pages) {
  std::size_t objects = 0;
  for (int read = 0; read < pages; ++read) {
    const std::string page =
        client.request("COND_DB_READ", request.dump(), std::chrono::seconds(60));
    for (auto at = page.find("\"since\":"); at != std::string::npos;
         at = page.find("\"since\":", at + 8)) {
      ++objects;
    }
    const auto next = page.rfind("\"next\":");
    if (next == std::string::npos) throw std::runtime_error(page.substr(0, 200));
    const json cursor = json::parse(page.substr(next + 7, page.size() - next - 8));
    if (cursor.is_null()) break;
    request["after"] = cursor;
  }
  return objects;
}

// pages pages of kPageSize through the server from the object valid at from; the objects read.
// Each page is read whole into its objects (cond::parseReadAnswer), as a client that uses it
// does, unless cheap.
std::size_t pageFrom(dim::Client& client, std::int64_t from, int pages = kPages,
                     bool cheap = false) {
  json request{{"folder", kFolder}, {"limit", kPageSize}, {"from", from}};
  if (cheap) return cursorOnly(client, request, pages);
  std::size_t objects = 0;
  for (int read = 0; read < pages; ++read) {
    const cond::ReadAnswer page = cond::parseReadAnswer(
        client.request("COND_DB_READ", request.dump(), std::chrono::seconds(60)));
    if (!page.error.empty()) throw std::runtime_error(page.error + ": " + page.reason);
    objects += page.objects.size();
    if (!page.next) break;
    request["after"] = *page.next;
  }
  return objects;
}

// The same pages answered in this process by the server's own code (readAnswer), no network and
// no parse: what the answers themselves cost.
double inProcessSeconds(const std::string& file, std::size_t& objects) {
  const auto db = cool::DatabaseSvcFactory::databaseService().openDatabase(
      "sqlite://;schema=" + file + ";dbname=BENCH", true);
  json request{{"folder", kFolder}, {"limit", kPageSize}, {"from", 0}};
  objects = 0;
  const auto t0 = Clock::now();
  for (int read = 0; read < kPages; ++read) {
    const std::string page = readAnswer(*db, request.dump());
    for (auto at = page.find("\"since\":"); at != std::string::npos;
         at = page.find("\"since\":", at + 8)) {
      ++objects;
    }
    const auto next = page.rfind("\"next\":");
    const json cursor = json::parse(page.substr(next + 7, page.size() - next - 8));
    if (cursor.is_null()) break;
    request["after"] = cursor;
  }
  return seconds(Clock::now() - t0);
}

struct Figures {
  std::vector<double> network, baseline, ratios;
};

// kPages pages from the object valid at from, through the server and by hand, taking turns.
Figures pagesFrom(dim::Client& client, const std::string& file, std::int64_t from,
                  bool cheap = false) {
  Figures f;
  for (int round = 0; round < 3; ++round) {
    std::size_t base = 0;
    f.baseline.push_back(baselineSeconds(file, from, base));
    const auto t0 = Clock::now();
    const std::size_t read = pageFrom(client, from, kPages, cheap);
    f.network.push_back(seconds(Clock::now() - t0));
    if (read != static_cast<std::size_t>(kPages * kPageSize) || base != read) {
      throw std::runtime_error("read " + std::to_string(read) + " objects over the network, " +
                               std::to_string(base) + " by hand");
    }
    f.ratios.push_back(f.network.back() / f.baseline.back());
  }
  return f;
}

// The median and the range of a few runs.
std::string spread(const char* f, std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return fmt(f, median(v)) + " (" + fmt(f, v.front()) + "-" + fmt(f, v.back()) + ")";
}

std::string row(const std::string& what, const Figures& f) {
  return "| " + what + ", 3 runs | " + spread("%.2f s", f.network) + " | " +
         spread("%.3f s", f.baseline) + " keyset paging, sqlite3 C API, one process | " +
         spread("%.1f", f.ratios) + "x time | |\n";
}

// Pages per second read by count readers at once, each a client of its own paging 25 pages of
// the history from a place of its own.
double readRate(int count) {
  constexpr int kEach = 25;
  std::vector<std::unique_ptr<dim::Client>> clients;
  for (int i = 0; i < count; ++i) clients.push_back(std::make_unique<dim::Client>());
  std::vector<std::thread> readers;
  std::atomic<bool> go{false};
  std::atomic<std::size_t> objects{0};
  for (int i = 0; i < count; ++i) {
    readers.emplace_back([&, i] {
      while (!go) std::this_thread::yield();
      objects += pageFrom(*clients[i], sinceOf(i * 3 * kEach * kPageSize % kObjects), kEach);
    });
  }
  const auto t0 = Clock::now();
  go = true;
  for (auto& r : readers) r.join();
  const double s = seconds(Clock::now() - t0);
  if (objects != static_cast<std::size_t>(count) * kEach * kPageSize) {
    throw std::runtime_error("the readers read " + std::to_string(objects) + " objects");
  }
  return count * kEach / s;
}

// A server on a copy of the history of count objects.
struct HistoryServer {
  explicit HistoryServer(int count) {
    std::filesystem::copy_file(historyFile(count), file);
    server = std::make_unique<Process>(
        std::vector<std::string>{binDir() + "/conditions_server",
                                 "sqlite://;schema=" + file + ";dbname=BENCH"},
        broker.env());
    if (!server->waitForOutput("DIM SERVER: START", std::chrono::seconds(300))) {
      throw std::runtime_error("the server did not start: " + server->err());
    }
    for (const auto& [k, v] : broker.env()) setenv(k.c_str(), v.c_str(), 1);
    client = std::make_unique<dim::Client>();
  }
  TempDir dir;
  const std::string file = dir.file("history.db");
  Broker broker;
  std::unique_ptr<Process> server;
  std::unique_ptr<dim::Client> client;
};

// The first and the last kPages pages of the history of a million objects.
void largeRows() {
  HistoryServer h(kLargeObjects);
  const Figures first = pagesFrom(*h.client, h.file, 0);
  const Figures last = pagesFrom(*h.client, h.file, sinceOf(kLargeObjects - kPages * kPageSize));
  std::cout << row("history of a folder of 1,000,000 objects, its first 100 pages of 1000", first)
            << row("the same folder's last 100 pages of 1000 (last / first: " +
                       fmt("%.2f", median(last.network) / median(first.network)) + ")",
                   last);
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

int main(int argc, char** argv) {
  const bool large = argc > 1 && std::string(argv[1]) == "--large";
  const bool historyOnly = argc > 1 && std::string(argv[1]) == "history";
  HistoryServer h(kObjects);
  dim::Client& client = *h.client;
  std::cout << row("history of a folder of 100,000 objects, 100 pages of 1000 (all of it)",
                   pagesFrom(client, h.file, 0));
  std::cout << row("the same pages, the client parsing none (it counts objects, reads the cursor)",
                   pagesFrom(client, h.file, 0, true));
  if (historyOnly) {
    Figures f;
    for (int round = 0; round < 3; ++round) {
      std::size_t base = 0, read = 0;
      f.baseline.push_back(baselineSeconds(h.file, 0, base));
      f.network.push_back(inProcessSeconds(h.file, read));
      if (read != base) throw std::runtime_error("in process: " + std::to_string(read));
      f.ratios.push_back(f.network.back() / f.baseline.back());
    }
    std::cout << row("the same pages answered in this process by the server's code", f);
    return 0;
  }

  // 16 readers at once against one alone, taking turns.
  std::vector<double> one, many, gains;
  for (int round = 0; round < 3; ++round) {
    one.push_back(readRate(1));
    many.push_back(readRate(16));
    gains.push_back(many.back() / one.back());
  }
  std::cout << "| pages of 1000 of that history read by 16 readers at once (25 each), 3 runs | "
            << spread("%.0f pages/s", many)
            << " | one reader alone: " << spread("%.0f pages/s", one) << " | "
            << spread("%.1f", gains) << "x rate | |\n";

  // Commands alone, then with a reader paging the history again and again; taking turns.
  int start = 0;
  std::vector<double> alone, beside, pageCounts;
  for (int round = 0; round < 3; ++round) {
    alone.push_back(commandRate(client, start, 300));
    std::atomic<bool> done{false};
    std::atomic<int> pages{0};
    std::thread reader([&] {
      dim::Client readerClient;
      json request{{"folder", kFolder}, {"limit", 1000}};
      while (!done) {
        const json page = json::parse(
            readerClient.request("COND_DB_READ", request.dump(), std::chrono::seconds(60)));
        ++pages;
        if (page["next"].is_null()) {
          request.erase("after");
        } else {
          request["after"] = page["next"];
        }
      }
    });
    while (pages == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const int before = pages;
    beside.push_back(commandRate(client, start, 300));
    pageCounts.push_back(pages - before);
    done = true;
    reader.join();
  }
  std::cout << "| 300 awaited commands while a reader pages that history, median of 3 | "
            << fmt("%.0f commands/s", median(beside)) << " (" << fmt("%.0f", median(pageCounts))
            << " pages read meanwhile) | " << fmt("%.0f commands/s", median(alone))
            << " without readers | " << fmt("%.2f", median(beside) / median(alone))
            << "x rate | |\n";
  if (large) largeRows();
  return 0;
}
