/*
 * Makes a database file of synthetic condition folders once and hands out its connection string
 * from then on. The cool service creates the schema, prepared statements fill it in a single
 * transaction, and the rename to the final name comes last, so a file under that name holds a
 * finished load. Paths and payloads depend on the folder number alone, so they can be worked out
 * again without reading the file. A small guard, separate from this, points descriptor 1 at
 * /dev/null for its lifetime.
 */
#include "BenchData.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <stdexcept>

#include "BulkRows.h"
#include "cool/DatabaseSvcFactory.h"

namespace bench {

std::string databaseFile(int folders) {
  const std::filesystem::path dir = std::filesystem::path(BENCH_DATA_DIR);
  std::filesystem::create_directories(dir);
  // The name says what the file holds: a file made by an earlier layout is not reused.
  return (dir / ("folders-v2-" + std::to_string(folders) + ".db")).string();
}

std::string folderPath(int i) {
  return "/Conditions/S" + std::to_string(i / 100) + "/F" + std::to_string(i);
}

std::string payloadText(int i) {
  const std::string params =
      "<param name=\"offset\" type=\"double\">0.1 0.2 0.3</param>"
      "<param name=\"tilt\" type=\"double\">0.001 0.002 0.003</param>"
      "<param name=\"run\">" +
      std::to_string(100000 + i) + "</param>";
  // Folders 3, 10, 17 and so on get the other root element around the same params.
  if (i % 7 == 3) return "<note id=\"" + std::to_string(i) + "\">" + params + "</note>";
  return "<condition name=\"Cond" + std::to_string(i) + "\">" + params + "</condition>";
}

std::string database(int folders) {
  const std::string file = databaseFile(folders);
  const std::string connect = "sqlite://;schema=" + file + ";dbname=BENCH";
  if (std::filesystem::exists(file)) return connect;
  std::cerr << "making " << file << " (" << folders << " folders)..." << std::endl;
  // A load cut short leaves its rows under this name, and the next call starts over.
  const std::string tmp = file + ".tmp";
  std::filesystem::remove(tmp);
  cool::DatabaseSvcFactory::databaseService().createDatabase("sqlite://;schema=" + tmp +
                                                             ";dbname=BENCH");

  // Bulk load in one transaction, straight into the documented schema.
  sqlite3* db = nullptr;
  check(sqlite3_open(tmp.c_str(), &db), db, "open");
  check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db, "begin");
  sqlite3_stmt* node = prepare(
      db,
      "INSERT INTO cool_nodes(db_id, path, parent_id, is_folder, description,"
      " versioning, created) VALUES (1, ?1, ?2, ?3, '', ?4, '2026-01-01T00:00:00.000000Z')");
  sqlite3_stmt* field = prepare(db, "INSERT INTO cool_fields VALUES (?1, 0, 'data', 13)");
  sqlite3_stmt* object =
      prepare(db,
              "INSERT INTO cool_objects(node_id, channel, since, until, inserted)"
              " VALUES (?1, ?2, 0, 9223372036854775807, '2026-01-01T00:00:00.000000Z')");
  sqlite3_stmt* value = prepare(db, kInsertValue);
  // Returns the new node's rowid, which serves as parent_id for the level below. Versioning is 0
  // for a folder and NULL for a folder set.
  auto insertNode = [&](const std::string& path, sqlite3_int64 parent, bool folder) {
    sqlite3_bind_text(node, 1, path.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(node, 2, parent);
    sqlite3_bind_int(node, 3, folder ? 1 : 0);
    if (folder)
      sqlite3_bind_int(node, 4, 0);
    else
      sqlite3_bind_null(node, 4);
    check(sqlite3_step(node), db, "insert node");
    sqlite3_reset(node);
    return sqlite3_last_insert_rowid(db);
  };
  const sqlite3_int64 top = insertNode("/Conditions", 1, false);
  sqlite3_int64 set = 0;
  for (int i = 0; i < folders; ++i) {
    // A new set starts at 0, 100, 200; folder 250 thus lands in S2, as folderPath(250) says.
    if (i % 100 == 0) set = insertNode("/Conditions/S" + std::to_string(i / 100), top, false);
    const sqlite3_int64 id = insertNode(folderPath(i), set, true);
    sqlite3_bind_int64(field, 1, id);
    check(sqlite3_step(field), db, "insert field");
    sqlite3_reset(field);
    // Folder 1 gets channel 0 only, folder 10 channels 0 to 2, folder 5 channels 1 and 2. Folder
    // 70 meets both rules and starts at 1.
    const int first = i % 13 == 5 ? 1 : 0;
    const int last = i % 10 == 0 || first == 1 ? 2 : 0;
    for (int channel = first; channel <= last; ++channel) {
      sqlite3_bind_int64(object, 1, id);
      sqlite3_bind_int64(object, 2, channel);
      // Steps of 7 keep the remainder, so all channels of a folder share one root element: folder
      // 10 uses texts 10, 17 and 24.
      insertObject(db, object, value,
                   channel == first ? payloadText(i) : payloadText(i + channel * 7));
    }
    if ((i + 1) % 100000 == 0) std::cerr << "  " << i + 1 << " folders" << std::endl;
  }
  // sqlite3_close refuses while statements are still open.
  for (auto* s : {node, field, object, value}) sqlite3_finalize(s);
  check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db, "commit");
  // Only the main file is renamed below, so the log's content has to be in it by then.
  check(sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr), db,
        "checkpoint");
  sqlite3_close(db);
  std::filesystem::rename(tmp, file);
  return connect;
}

QuietStdout::QuietStdout() {
  std::cout.flush();
  saved_ = dup(1);
  const int null = open("/dev/null", O_WRONLY);
  dup2(null, 1);
  close(null);
}

QuietStdout::~QuietStdout() {
  // What was buffered during the guard's life goes to /dev/null, before descriptor 1 is put back.
  std::cout.flush();
  dup2(saved_, 1);
  close(saved_);
}

}  // namespace bench
