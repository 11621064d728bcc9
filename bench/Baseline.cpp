#include "Baseline.h"

#include <sqlite3.h>

#include <cstring>
#include <memory>
#include <stdexcept>
#include <string_view>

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

}  // namespace bench
