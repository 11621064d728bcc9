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
void line(std::FILE* console, std::string_view a, std::string_view b = {}) {
  std::fwrite(a.data(), 1, a.size(), console);
  std::fwrite(b.data(), 1, b.size(), console);
  std::fputc('\n', console);
  std::fflush(console);
}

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
  sqlite3_prepare_v2(db,
                     "SELECT n.path, n.is_folder, (SELECT v.value FROM cool_objects o"
                     " JOIN cool_values v ON v.object_id = o.object_id AND v.position = 0"
                     " WHERE o.node_id = n.node_id ORDER BY o.channel, o.since LIMIT 1)"
                     " FROM cool_nodes n WHERE n.db_id = 1 ORDER BY n.path",
                     -1, &q, nullptr);
  line(console, "Conditions DB: ");
  std::string folders, conditions;
  while (sqlite3_step(q) == SQLITE_ROW) {
    const std::string_view path(reinterpret_cast<const char*>(sqlite3_column_text(q, 0)),
                                static_cast<std::size_t>(sqlite3_column_bytes(q, 0)));
    line(console, "    NODE:", path);
    if (path.substr(0, 18) == "/DTD/structure.dtd") continue;
    folders.append(path);
    folders += '\0';
    std::string_view name = "-";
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
  lists.folders.assign(folders.data(), folders.size());
  lists.conditions.assign(conditions.data(), conditions.size());
  return lists;
}

double rawStores(const std::string& file, int folders, int count, int firstStart) {
  sqlite3* db = nullptr;
  sqlite3_open(file.c_str(), &db);
  sqlite3_exec(db, "PRAGMA synchronous = FULL", nullptr, nullptr, nullptr);
  sqlite3_stmt *node, *latest, *close, *object, *value;
  sqlite3_prepare_v2(db, "SELECT node_id FROM cool_nodes WHERE db_id = 1 AND path = ?1", -1, &node,
                     nullptr);
  sqlite3_prepare_v2(db,
                     "SELECT object_id, since, until FROM cool_objects WHERE node_id = ?1 AND"
                     " channel = 0 ORDER BY since DESC LIMIT 1",
                     -1, &latest, nullptr);
  sqlite3_prepare_v2(db, "UPDATE cool_objects SET until = ?1 WHERE object_id = ?2", -1, &close,
                     nullptr);
  sqlite3_prepare_v2(db,
                     "INSERT INTO cool_objects(node_id, channel, since, until, inserted)"
                     " VALUES (?1, 0, ?2, 9223372036854775807, '2026-01-01T00:00:00.000000Z')",
                     -1, &object, nullptr);
  sqlite3_prepare_v2(db, "INSERT INTO cool_values VALUES (?1, 0, ?2)", -1, &value, nullptr);
  std::vector<sqlite3_int64> ids;
  for (int f = 0; f < folders; ++f) {
    const std::string path = folderPath(f);
    sqlite3_bind_text(node, 1, path.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(node) != SQLITE_ROW) throw std::runtime_error("no folder " + path);
    ids.push_back(sqlite3_column_int64(node, 0));
    sqlite3_reset(node);
  }
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < count; ++i) {
    const sqlite3_int64 id = ids[static_cast<std::size_t>(i % folders)];
    const sqlite3_int64 since = (firstStart + i / folders) * 1000000000LL;
    const std::string text = payloadText(i);
    sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    sqlite3_bind_int64(latest, 1, id);
    if (sqlite3_step(latest) == SQLITE_ROW && sqlite3_column_int64(latest, 2) > since) {
      const sqlite3_int64 last = sqlite3_column_int64(latest, 0);
      sqlite3_reset(latest);
      sqlite3_bind_int64(close, 1, since);
      sqlite3_bind_int64(close, 2, last);
      sqlite3_step(close);
      sqlite3_reset(close);
    }
    sqlite3_reset(latest);
    sqlite3_bind_int64(object, 1, id);
    sqlite3_bind_int64(object, 2, since);
    sqlite3_step(object);
    sqlite3_reset(object);
    sqlite3_bind_int64(value, 1, sqlite3_last_insert_rowid(db));
    sqlite3_bind_text(value, 2, text.c_str(), -1, SQLITE_STATIC);
    sqlite3_step(value);
    sqlite3_reset(value);
    if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
      throw std::runtime_error(std::string("raw store failed: ") + sqlite3_errmsg(db));
    }
  }
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  for (auto* st : {node, latest, close, object, value}) sqlite3_finalize(st);
  sqlite3_close(db);
  return count / s;
}

}  // namespace bench
