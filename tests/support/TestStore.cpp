#include "TestStore.h"

#include <filesystem>

namespace testing_support {

std::string backendName(BackendKind kind) {
  return kind == BackendKind::sqlite ? "sqlite" : "postgresql";
}

TestStore::TestStore(BackendKind kind) : kind_(kind) {
  if (kind_ == BackendKind::postgresql) schema_ = PgCluster::uniqueSchema();
}

TestStore::~TestStore() {
  if (kind_ == BackendKind::postgresql) {
    PgCluster::shared().psql("DROP SCHEMA IF EXISTS \"" + schema_ + "\" CASCADE");
  }
}

std::string TestStore::connect(const std::string& dbname) const {
  if (kind_ == BackendKind::sqlite) {
    return "sqlite://;schema=" + dir_.file("cond.db") + ";dbname=" + dbname;
  }
  const PgCluster& pg = PgCluster::shared();
  return "postgresql://" + pg.socketDir() + ":" + std::to_string(pg.port()) + ";schema=" + schema_ +
         ";dbname=" + dbname + ";user=" + PgCluster::user();
}

Result TestStore::sql(const std::string& query) const {
  if (kind_ == BackendKind::sqlite) return run({"sqlite3", dir_.file("cond.db"), query});
  return PgCluster::shared().psql(query, schema_);
}

std::vector<std::string> TestStore::clientArgs() const {
  if (kind_ == BackendKind::sqlite) return {"sqlite3", dir_.file("cond.db")};
  std::vector<std::string> args = PgCluster::shared().psqlArgs();
  args.insert(args.end(), {"-c", "SET search_path TO \"" + schema_ + "\"", "-f", "-"});
  return args;
}

std::string sqliteLockScript(const std::string& hold, const std::string& first) {
  return "BEGIN IMMEDIATE;\n" + first + "\nSELECT 'locked';\n.shell " + hold + "\nCOMMIT;\n";
}

std::string TestStore::lockScript(int seconds) const {
  const std::string s = std::to_string(seconds);
  if (kind_ == BackendKind::sqlite) return sqliteLockScript("sleep " + s);
  return "BEGIN;\nLOCK TABLE cool_nodes IN EXCLUSIVE MODE;\nSELECT 'locked';\nSELECT pg_sleep(" +
         s + ");\nCOMMIT;\n";
}

void TestStore::makeJunk() const {
  if (kind_ == BackendKind::sqlite) {
    writeFile(dir_.file("cond.db"), "this is not sqlite at all, just some text to fill a page");
  } else {
    PgCluster::shared().psql("CREATE SCHEMA \"" + schema_ + "\"; CREATE TABLE \"" + schema_ +
                             "\".other(x integer)");
  }
}

bool TestStore::exists() const {
  if (kind_ == BackendKind::sqlite) return std::filesystem::exists(dir_.file("cond.db"));
  return PgCluster::shared()
             .psql("SELECT count(*) FROM pg_catalog.pg_namespace WHERE nspname = '" + schema_ + "'")
             .out == "1\n";
}

std::string TestStore::textColumn() const {
  return kind_ == BackendKind::sqlite ? "v.value" : "convert_from(v.text_value, 'UTF8')";
}

}  // namespace testing_support
