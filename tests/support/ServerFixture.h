// A fixture for end-to-end tests of conditions_server: a database made with conddb in a
// temporary folder, a private broker, the server process, and outside clients.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>

#include "conditions/CommandPayload.h"
#include "support/Support.h"
#include "support/TestStore.h"

namespace testing_support {

// The wire's bytes of an integer, written out here so that the codec is checked, not used.
inline std::string bytesOf(std::int32_t n) {
  const auto u = static_cast<std::uint32_t>(n);
  return std::string{static_cast<char>(u & 0xff), static_cast<char>(u >> 8 & 0xff),
                     static_cast<char>(u >> 16 & 0xff), static_cast<char>(u >> 24 & 0xff)};
}

inline std::string list(const std::vector<std::string>& entries) {
  std::string out;
  for (const auto& e : entries) out += e + std::string(1, '\0');
  return out;
}

class ServerTest : public ::testing::Test {
 protected:
  //! On SQLite the database is the file cond.db in dir; on PostgreSQL a schema of the test's own.
  explicit ServerTest(BackendKind kind = BackendKind::sqlite) {
    if (kind == BackendKind::postgresql) pg = std::make_unique<TestStore>(kind);
  }
  std::string connect() const {
    return pg ? pg->connect() : "sqlite://;schema=" + dir.file("cond.db") + ";dbname=COND";
  }
  //! Runs SQL on the database with its backend's own client: rows as lines, fields by '|'.
  Result query(const std::string& sql) const {
    return pg ? pg->sql(sql) : run({"sqlite3", dir.file("cond.db"), sql});
  }
  //! A client of the backend holding the write lock for the given seconds (see TestStore).
  std::unique_ptr<Process> locker(int seconds) const {
    if (pg) return std::make_unique<Process>(pg->clientArgs(), Env{}, pg->lockScript(seconds));
    return std::make_unique<Process>(std::vector<std::string>{"sqlite3", dir.file("cond.db")},
                                     Env{}, sqliteLockScript("sleep " + std::to_string(seconds)));
  }

  void conddb(const std::vector<std::string>& args) {
    std::vector<std::string> argv{binDir() + "/conddb"};
    argv.insert(argv.end(), args.begin(), args.end());
    const Result r = run(argv);
    ASSERT_EQ(r.status, 0) << r.err;
  }
  void store(const std::string& folder, const std::string& text, const std::string& since = "0") {
    conddb({"store", connect(), folder, since, "--text", text});
  }
  std::string show(const std::string& folder) {
    return run({binDir() + "/conddb", "show", connect(), folder}).out;
  }
  // Channel, since, until and payload of each object (conddb show's columns 1, 2, 4 and 6),
  // without the interval start and the insertion time.
  std::string objects(const std::string& folder) {
    std::string out;
    std::istringstream lines(show(folder));
    for (std::string line; std::getline(lines, line);) {
      std::vector<std::string> cols;
      std::istringstream fields(line);
      for (std::string col; std::getline(fields, col, '\t');) cols.push_back(col);
      out += "(" + cols[0] + ":" + cols[1] + "-" + cols[3] + "=" +
             (cols.size() > 5 ? cols[5] : "") + ")";
    }
    return out;
  }

  //! Starts the server (again, after a kill) and waits for its banner; extra: more environment;
  //! cs: another database than connect()'s.
  Process& startServer(const Env& extra = {}, const std::string& cs = "") {
    Env env = broker.env();
    env.insert(extra.begin(), extra.end());
    server.reset();  // one server of a name at a time
    server = std::make_unique<Process>(
        std::vector<std::string>{binDir() + "/conditions_server", cs.empty() ? connect() : cs},
        env);
    EXPECT_TRUE(server->waitForOutput("CONDITIONS DB INTERFACE ... DIM SERVER: START\n\n"))
        << server->out() << server->err();
    return *server;
  }

  //! One line per object of the database: "path since".
  std::string allObjects() {
    return query(
               "SELECT n.path || ' ' || o.since FROM cool_objects o JOIN cool_nodes n USING "
               "(node_id) ORDER BY n.path, o.since")
        .out;
  }

  //! Runs SQL on the database with its backend's own client, as another tool would.
  void sql(const std::string& statements) {
    const Result r = query(statements);
    ASSERT_EQ(r.status, 0) << r.err;
  }
  //! SQL that makes a folder under an existing folder set without any object, with one
  //! payload field of the given name and storage type.
  static std::string emptyFolderSql(const std::string& parent, const std::string& name,
                                    const std::string& field = "data", int type = 13) {
    const std::string path = parent + "/" + name;
    return "INSERT INTO cool_nodes(db_id, path, parent_id, is_folder, description, versioning,"
           " created) SELECT db_id, '" +
           path +
           "', node_id, 1, '', 0, 'x' FROM cool_nodes"
           " WHERE path = '" +
           parent + "'; INSERT INTO cool_fields SELECT node_id, 0, '" + field + "', " +
           std::to_string(type) + " FROM cool_nodes WHERE path = '" + path + "';";
  }
  //! SQL that adds an object valid from 0 on in channel 0 with one value (an SQL literal).
  static std::string objectSql(const std::string& path, const std::string& value) {
    return "INSERT INTO cool_objects(node_id, channel, since, until, inserted) SELECT node_id, 0,"
           " 0, 9223372036854775807, 'x' FROM cool_nodes WHERE path = '" +
           path +
           "';"
           " INSERT INTO cool_values SELECT last_insert_rowid(), 0, " +
           value + ";";
  }

  std::optional<std::string> service(const std::string& name) {
    return retained(broker, "dim/services/" + name);
  }

  // Sends a command as an outside client would: mosquitto_pub with the bytes from a file.
  void send(const std::string& bytes) {
    const std::string file = dir.file("payload-" + std::to_string(sent++));
    writeFile(file, bytes);
    std::vector<std::string> argv{"mosquitto_pub"};
    for (const auto& a : broker.clientArgs()) argv.push_back(a);
    argv.insert(argv.end(), {"-t", "dim/commands/COND_DB_COMMAND", "-q", "2", "-f", file});
    ASSERT_EQ(run(argv).status, 0);
  }
  void update(std::int32_t start, const std::string& folder, const std::string& text) {
    send(cond::encodeCommandPayload({start, folder, text}));
  }
  // Waits until the server's output holds text n times.
  bool printed(const std::string& text, std::size_t n = 1) {
    return eventually([&] { return count(server->out(), text) >= n; });
  }

  TempDir dir;
  std::unique_ptr<TestStore> pg;  // postgresql only
  Broker broker;
  std::unique_ptr<Process> server;
  int sent = 0;
};

//! The end-to-end tests that run on both backends.
class ServerOnBackendsTest : public ServerTest, public ::testing::WithParamInterface<BackendKind> {
 protected:
  ServerOnBackendsTest() : ServerTest(GetParam()) {}
};

}  // namespace testing_support
