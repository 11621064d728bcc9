/*
 * Runs the snapshot and the store directly on the tables with sqlite3. The reading half walks the
 * nodes in path order, echoes each path and grows two lists in step, so that entry k of both
 * belongs to the same node. The writing half keeps a connection with prepared statements, which
 * each store binds, steps and resets inside a transaction of its own. rawStores drives it,
 * resolving the folder ids before its clock starts.
 */
#include "Baseline.h"

#include <sqlite3.h>

#include <chrono>
#include <cstring>
#include <vector>

#include <memory>
#include <stdexcept>
#include <string_view>
#include "BenchData.h"

namespace bench {

namespace {
// The lengths are passed explicitly because a string_view need not end in a NUL; an empty b adds
// nothing.
void line(std::FILE* console, std::string_view a, std::string_view b = {}) {
  std::fwrite(a.data(), 1, a.size(), console);
  std::fwrite(b.data(), 1, b.size(), console);
  std::fputc('\n', console);
  std::fflush(console);
}

// Payload 4 begins with the 17-character marker, so start is 17, the quote is found at 22 and the
// result is Cond4. Without the marker the result is a dash, without an end quote the rest of the
// text. Except for the dash, the view points into text and must not outlive it.
std::string_view marked(std::string_view text) {
  constexpr std::string_view marker = "<condition name=\"";
  const std::size_t at = text.find(marker);
  if (at == std::string_view::npos) return "-";
  const std::size_t start = at + marker.size();
  const std::size_t quote = text.find('"', start);
  return text.substr(start,
                     quote == std::string_view::npos ? std::string_view::npos : quote - start);
}
}  // namespace

BaselineLists baselineSnapshot(const std::string& file, std::FILE* console) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    throw std::runtime_error("cannot open " + file);
  }
  sqlite3_stmt* q = nullptr;
  // The inner query picks the value of the lowest channel and, within it, the earliest since: a
  // folder with objects only in channels 1 and 2 yields that of channel 1. A node without such a
  // value still gives a row, with NULL in column 2.
  sqlite3_prepare_v2(db,
                     "SELECT n.path, n.is_folder, (SELECT v.value FROM cool_objects o"
                     " JOIN cool_values v ON v.object_id = o.object_id AND v.position = 0"
                     " WHERE o.node_id = n.node_id ORDER BY o.channel, o.since LIMIT 1)"
                     " FROM cool_nodes n WHERE n.db_id = 1 ORDER BY n.path",
                     -1, &q, nullptr);
  line(console, "Conditions DB: ");
  std::string folders, conditions;
  while (sqlite3_step(q) == SQLITE_ROW) {
    // This view and the one given to marked point into memory that SQLite owns until the next
    // step, so both are copied into the lists within the same pass.
    const std::string_view path(reinterpret_cast<const char*>(sqlite3_column_text(q, 0)),
                                static_cast<std::size_t>(sqlite3_column_bytes(q, 0)));
    line(console, "    NODE:", path);
    // The comparison covers the first 18 characters, so longer paths with this beginning are left
    // out too. Such a node has been printed by now but enters neither list.
    if (path.substr(0, 18) == "/DTD/structure.dtd") continue;
    folders.append(path);
    folders += '\0';
    std::string_view name = "-";
    // Folder sets and folders without a value keep the dash, which holds their place in the second
    // list.
    if (sqlite3_column_int(q, 1) == 1 && sqlite3_column_type(q, 2) != SQLITE_NULL) {
      name = marked(std::string_view(reinterpret_cast<const char*>(sqlite3_column_text(q, 2)),
                                     static_cast<std::size_t>(sqlite3_column_bytes(q, 2))));
    }
    conditions.append(name);
    conditions += '\0';
  }
  sqlite3_finalize(q);
  sqlite3_close(db);
  // The lists in buffers of their exact length, as the server hands them to its services.
  BaselineLists lists;
  // The length is given because the text contains NULs, at which a plain C string copy would stop.
  lists.folders.assign(folders.data(), folders.size());
  lists.conditions.assign(conditions.data(), conditions.size());
  return lists;
}

struct RawStore::Statements {
  sqlite3* db = nullptr;
  sqlite3_stmt *node = nullptr, *latest = nullptr, *close = nullptr, *object = nullptr,
               *value = nullptr;
};

RawStore::RawStore(const std::string& file) : s_(std::make_unique<Statements>()) {
  sqlite3_open(file.c_str(), &s_->db);
  // This setting belongs to the connection and is not stored in the file, so it has to be made on
  // each open.
  sqlite3_exec(s_->db, "PRAGMA synchronous = FULL", nullptr, nullptr, nullptr);
  sqlite3_prepare_v2(s_->db, "SELECT node_id FROM cool_nodes WHERE db_id = 1 AND path = ?1", -1,
                     &s_->node, nullptr);
  sqlite3_prepare_v2(s_->db,
                     "SELECT object_id, since, until FROM cool_objects WHERE node_id = ?1 AND"
                     " channel = 0 ORDER BY since DESC LIMIT 1",
                     -1, &s_->latest, nullptr);
  sqlite3_prepare_v2(s_->db, "UPDATE cool_objects SET until = ?1 WHERE object_id = ?2", -1,
                     &s_->close, nullptr);
  // The new object's until is the largest signed 64-bit value, which leaves it open until a later
  // store closes it.
  sqlite3_prepare_v2(s_->db,
                     "INSERT INTO cool_objects(node_id, channel, since, until, inserted)"
                     " VALUES (?1, 0, ?2, 9223372036854775807, '2026-01-01T00:00:00.000000Z')",
                     -1, &s_->object, nullptr);
  sqlite3_prepare_v2(s_->db, "INSERT INTO cool_values VALUES (?1, 0, ?2)", -1, &s_->value, nullptr);
}

RawStore::~RawStore() {
  // Statements go first: sqlite3_close refuses a connection that still has unfinalized ones.
  for (auto* st : {s_->node, s_->latest, s_->close, s_->object, s_->value}) sqlite3_finalize(st);
  sqlite3_close(s_->db);
}

long long RawStore::folder(const std::string& path) {
  sqlite3_bind_text(s_->node, 1, path.c_str(), -1, SQLITE_TRANSIENT);
  if (sqlite3_step(s_->node) != SQLITE_ROW) throw std::runtime_error("no folder " + path);
  // The id is read before the reset, which ends access to the row.
  const long long id = sqlite3_column_int64(s_->node, 0);
  sqlite3_reset(s_->node);
  return id;
}

void RawStore::store(long long folder, long long since, const std::string& text) {
  // IMMEDIATE takes the write lock at the start, so no other writer can get between reading the
  // latest object and replacing it.
  sqlite3_exec(s_->db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
  sqlite3_bind_int64(s_->latest, 1, folder);
  // Column 2 is until. If the latest object runs from 0 to the maximum and since is 5, it is cut
  // to end at 5 and the new one starts there. An object that already ends at or before since stays
  // as it is.
  if (sqlite3_step(s_->latest) == SQLITE_ROW && sqlite3_column_int64(s_->latest, 2) > since) {
    const sqlite3_int64 last = sqlite3_column_int64(s_->latest, 0);
    sqlite3_reset(s_->latest);
    sqlite3_bind_int64(s_->close, 1, since);
    sqlite3_bind_int64(s_->close, 2, last);
    sqlite3_step(s_->close);
    sqlite3_reset(s_->close);
  }
  sqlite3_reset(s_->latest);
  sqlite3_bind_int64(s_->object, 1, folder);
  sqlite3_bind_int64(s_->object, 2, since);
  sqlite3_step(s_->object);
  sqlite3_reset(s_->object);
  // The rowid must be taken before the value is inserted, as that insert may change it; it links
  // the value to its object.
  sqlite3_bind_int64(s_->value, 1, sqlite3_last_insert_rowid(s_->db));
  sqlite3_bind_text(s_->value, 2, text.c_str(), -1, SQLITE_STATIC);
  sqlite3_step(s_->value);
  sqlite3_reset(s_->value);
  if (sqlite3_exec(s_->db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
    throw std::runtime_error(std::string("raw store failed: ") + sqlite3_errmsg(s_->db));
  }
}

// folders must be at least 1 for a store to be made, since i is divided by it.
double rawStores(const std::string& file, int folders, int count, int firstStart) {
  RawStore raw(file);
  std::vector<long long> ids;
  for (int f = 0; f < folders; ++f) ids.push_back(raw.folder(folderPath(f)));
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < count; ++i) {
    // With 10 folders and firstStart 3, store 25 goes to folder 5 with start (3 + 2) * 1000000000.
    // Starts thus rise within a folder, and each store after its first closes the one before.
    raw.store(ids[static_cast<std::size_t>(i % folders)], (firstStart + i / folders) * 1000000000LL,
              payloadText(i));
  }
  return count / std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace bench
